// Bodies of the 256-bit sets' random-stream kernels (the 128-bit two-lane
// scheme in VEX encoding); the AVX and AVX2 sets each instantiate their own
// copy.
#pragma once
#include "kernels/rand_impl.h"
#include "kernels/shared256/kernels.h"

template <int Set>
void avx_rand<Set>::srand_fill_avx(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add,
                                   float* x) {
  srand_fill_pairs(n, s0, mul, add, x);
}
template <int Set>
void avx_rand<Set>::drand_fill_avx(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add,
                                   double* x) {
  drand_fill_pairs(n, s0, mul, add, x);
}
template <int Set>
void avx_rand<Set>::srand_axpy_avx(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add,
                                   float* y, float alpha) {
  srand_axpy_pairs(n, s0, mul, add, y, alpha);
}
template <int Set>
void avx_rand<Set>::drand_axpy_avx(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add,
                                   double* y, double alpha) {
  drand_axpy_pairs(n, s0, mul, add, y, alpha);
}

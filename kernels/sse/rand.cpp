/*
 * Exports the four random fill and axpy kernels as plain functions the kernel table can point to.
 * Each passes every argument unchanged to the matching _pairs template, so the generation itself
 * lives entirely there.
 */
#include "kernels/rand_impl.h"
#include "kernels/sse/kernels.h"

void srand_fill_sse(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, float* x) {
  srand_fill_pairs(n, s0, mul, add, x);
}
void drand_fill_sse(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, double* x) {
  drand_fill_pairs(n, s0, mul, add, x);
}
void srand_axpy_sse(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, float* y,
                    float alpha) {
  srand_axpy_pairs(n, s0, mul, add, y, alpha);
}
void drand_axpy_sse(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, double* y,
                    double alpha) {
  drand_axpy_pairs(n, s0, mul, add, y, alpha);
}

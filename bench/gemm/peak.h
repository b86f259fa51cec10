// Tight loops that bound what a single-precision kernel of each set can reach
// on one core, one per built set (peak.cpp). Each returns the number of
// floating-point operations it performed.
#pragma once
#include <cstdint>

#define KRT_PEAK_CHAINS 7

// Multiplies and adds of one vector width, in independent chains of each
// (seven multiply chains and seven add chains fill the sixteen registers
// with the two constants, and hide both latencies): the throughput of
// separately rounded multiply-add.
template <class V, class Mul, class Add>
inline double mul_add_peak(int64_t iterations, int lanes, V one, V tiny, Mul mul, Add add) {
  V m[KRT_PEAK_CHAINS], a[KRT_PEAK_CHAINS];
  for (int i = 0; i < KRT_PEAK_CHAINS; ++i) m[i] = a[i] = one;
  for (int64_t it = 0; it < iterations; ++it) {
#pragma GCC unroll 8
    for (int i = 0; i < KRT_PEAK_CHAINS; ++i) {
      m[i] = mul(m[i], one);
      a[i] = add(a[i], tiny);
    }
  }
  for (int i = 0; i < KRT_PEAK_CHAINS; ++i) asm volatile("" : : "x"(m[i]), "x"(a[i]));
  return double(iterations) * KRT_PEAK_CHAINS * 2 * lanes;
}

// peak_loop_<folder> of every built set, and peak_upd_loop_<folder>, the
// bound of its update kernel: the same loop where the update multiplies
// single precision, the bf16 pair dot product where it multiplies bf16.
#define KRT_KERNEL_SET(folder, ...)                     \
  double peak_loop_##folder(int64_t iterations); \
  double peak_upd_loop_##folder(int64_t iterations);
#include "kernels/built_sets.def"
#undef KRT_KERNEL_SET

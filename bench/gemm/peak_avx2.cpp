#include <immintrin.h>

#include "bench/gemm/peak.h"

// Twelve independent fused chains: enough to hide the latency on two units.
double peak_loop_avx2(int64_t iterations) {
  __m256 acc[12];
  for (__m256& a : acc) a = _mm256_setzero_ps();
  const __m256 x = _mm256_set1_ps(0.999f), y = _mm256_set1_ps(1.0e-4f);
  for (int64_t i = 0; i < iterations; ++i) {
#pragma GCC unroll 12
    for (__m256& a : acc) a = _mm256_fmadd_ps(a, x, y);
  }
  for (__m256& a : acc) asm volatile("" : : "x"(a));
  return double(iterations) * 12 * 8 * 2;
}

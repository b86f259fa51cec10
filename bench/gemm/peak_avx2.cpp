#include <immintrin.h>

#include "bench/gemm/peak.h"

double peak_loop_avx2(int64_t iterations) {
  __m256 acc[12];
  for (__m256& a : acc) a = _mm256_setzero_ps();
  __m256 x = _mm256_set1_ps(1.0e-3f), y = _mm256_set1_ps(1.0e-4f);
  asm volatile("" : "+x"(x), "+x"(y));
  for (int64_t i = 0; i < iterations; ++i) {
#pragma GCC unroll 12
    for (__m256& a : acc) a = _mm256_fmadd_ps(x, y, a);
    asm volatile("" : "+x"(x));
  }
  for (__m256& a : acc) asm volatile("" : : "x"(a));
  return double(iterations) * 12 * 8 * 2;
}

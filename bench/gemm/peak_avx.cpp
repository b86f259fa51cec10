/*
 * Bounds the AVX set's single-precision rate with separately rounded 256-bit multiplies and adds.
 */
#include <immintrin.h>

#include "bench/gemm/peak.h"

double peak_loop_avx(int64_t iterations) {
  return mul_add_peak(iterations, 8, _mm256_set1_ps(1.0f), _mm256_set1_ps(1.0e-7f),
                      [](__m256 x, __m256 y) { return _mm256_mul_ps(x, y); },
                      [](__m256 x, __m256 y) { return _mm256_add_ps(x, y); });
}

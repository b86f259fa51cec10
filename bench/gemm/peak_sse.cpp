/*
 * Bounds the SSE set's single-precision rate with separately rounded 128-bit multiplies and adds.
 */
#include <immintrin.h>

#include "bench/gemm/peak.h"

double peak_loop_sse(int64_t iterations) {
  return mul_add_peak(iterations, 4, _mm_set1_ps(1.0f), _mm_set1_ps(1.0e-7f),
                      [](__m128 x, __m128 y) { return _mm_mul_ps(x, y); },
                      [](__m128 x, __m128 y) { return _mm_add_ps(x, y); });
}

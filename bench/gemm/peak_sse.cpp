#include <immintrin.h>

#include "bench/gemm/peak.h"

// Twelve independent sums, each taking one rounded product per iteration:
// enough chains to hide the add latency, so the loop runs at the multiply
// and add throughput.
double peak_loop_sse(int64_t iterations) {
  __m128 acc[12];
  for (__m128& a : acc) a = _mm_setzero_ps();
  __m128 x = _mm_set1_ps(1.0e-3f), y = _mm_set1_ps(1.0e-4f);
  asm volatile("" : "+x"(x), "+x"(y));
  for (int64_t i = 0; i < iterations; ++i) {
#pragma GCC unroll 12
    for (__m128& a : acc) {
      asm volatile("" : "+x"(x));  // a fresh product each time, not one shared
      a = _mm_add_ps(a, _mm_mul_ps(x, y));
    }
  }
  for (__m128& a : acc) asm volatile("" : : "x"(a));
  return double(iterations) * 12 * 4 * 2;
}

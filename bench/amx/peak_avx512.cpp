#include <immintrin.h>

#include <cstdint>

// Twelve independent chains of 16-float fused multiply-adds: enough to hide
// the latency on two units. Returns the floating-point operations done.
double peak_loop_avx512(int64_t iterations) {
  __m512 acc[12];
  for (__m512& a : acc) a = _mm512_setzero_ps();
  const __m512 x = _mm512_set1_ps(0.999f), y = _mm512_set1_ps(1.0e-4f);
  for (int64_t i = 0; i < iterations; ++i) {
#pragma GCC unroll 12
    for (__m512& a : acc) a = _mm512_fmadd_ps(a, x, y);
  }
  for (__m512& a : acc) asm volatile("" : : "v"(a));
  return double(iterations) * 12 * 16 * 2;
}

// The multiply-add peak of one kernel set's vector width and rounding. Built
// once per set with that set's instruction flags (CMakeLists.txt beside
// this names the loop peak_loop_<folder>): 512-bit fused multiply-adds for
// the AVX-512 sets, 256-bit ones where the flags offer FMA, else separate
// multiplies and adds.
#include <immintrin.h>

#include "bench/gemm/peak.h"
#include "bench/measure.h"

double KRT_PEAK_LOOP(int64_t iterations) {
#if defined(__AVX512F__)
  return krt_bench::fma_chains(
      iterations, 16, _mm512_setzero_ps(), _mm512_set1_ps(0.999f), _mm512_set1_ps(1.0e-4f),
      [](__m512 a, __m512 x, __m512 y) { return _mm512_fmadd_ps(a, x, y); });
#elif defined(__FMA__)
  return krt_bench::fma_chains(
      iterations, 8, _mm256_setzero_ps(), _mm256_set1_ps(0.999f), _mm256_set1_ps(1.0e-4f),
      [](__m256 a, __m256 x, __m256 y) { return _mm256_fmadd_ps(a, x, y); });
#elif defined(__AVX__)
  return mul_add_peak(
      iterations, 8, _mm256_set1_ps(1.0f), _mm256_set1_ps(1.0e-7f),
      [](__m256 x, __m256 y) { return _mm256_mul_ps(x, y); },
      [](__m256 x, __m256 y) { return _mm256_add_ps(x, y); });
#else
  return mul_add_peak(
      iterations, 4, _mm_set1_ps(1.0f), _mm_set1_ps(1.0e-7f),
      [](__m128 x, __m128 y) { return _mm_mul_ps(x, y); },
      [](__m128 x, __m128 y) { return _mm_add_ps(x, y); });
#endif
}

double KRT_PEAK_UPD_LOOP(int64_t iterations) {
#if defined(__AVX512BF16__)
  // Independent pair dot products, 16 lanes of two bf16 products and their
  // sum each (64 flops an instruction); twelve chains do not hide the
  // latency on two units, sixteen do.
  constexpr int chains = 16;
  __m512 acc[chains];
  for (__m512& a : acc) a = _mm512_setzero_ps();
  const __m512bh x = (__m512bh)_mm512_set1_epi32(0x3F803F80);  // 1.0 twice
  const __m512bh y = (__m512bh)_mm512_set1_epi32(0x38D138D1);  // 1e-4 twice
  for (int64_t i = 0; i < iterations; ++i) {
#pragma GCC unroll 16
    for (__m512& a : acc) a = _mm512_dpbf16_ps(a, x, y);
  }
  for (__m512& a : acc) asm volatile("" : : "v"(a));
  return double(iterations) * chains * 16 * 4;
#else
  return KRT_PEAK_LOOP(iterations);
#endif
}

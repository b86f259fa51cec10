/*
 * Feeds fma_chains 16 chains of a*0.999 + 1e-4, which settle toward 0.1 and never overflow.
 */
#include "bench/common/peak_avx512.h"

#include <immintrin.h>

#include "bench/measure.h"

double peak_loop_avx512(int64_t iterations) {
  return krt_bench::fma_chains(
      iterations, 16, _mm512_setzero_ps(), _mm512_set1_ps(0.999f), _mm512_set1_ps(1.0e-4f),
      [](__m512 a, __m512 x, __m512 y) { return _mm512_fmadd_ps(a, x, y); });
}

// The random-stream kernels, 64 generator lanes in eight 512-bit registers.
// Lane t of a group holds the state of element 64r + t: it starts at
// mul[t] s0 + add[t] and moves on by the 64-step jump after each group.
//
// The value of a state s is 0.5 - d(s) 2^-64, d(s) the unsigned conversion
// of s to the nearest double: the product with 2^-64 is exact, so the fused
// multiply-add rounds once, as the two-lane kernels' multiply and subtract
// do, and every level gives the same bits.
#include "kernels/avx512/intrin.h"
#include "kernels/avx512/kernels.h"

namespace {

// Runs the stream over n elements: full(i, v) for the eight values of
// elements i .. i+7, tail(i, v, mask) for the last n mod 8 of them.
template <class Full, class Tail>
[[gnu::always_inline]] inline void rand_stream(int64_t n, uint64_t s0, const uint64_t* mul,
                                               const uint64_t* add, Full&& full, Tail&& tail) {
  const __mmask8 mask = static_cast<__mmask8>(0xFF >> (8 - (n & 7)));
  const __m512d half = _mm512_set1_pd(0.5), scale = _mm512_set1_pd(-0x1p-64);
  const __m512i s = _mm512_set1_epi64(static_cast<long long>(s0));
  __m512i lane[8];
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j)
    lane[j] = _mm512_add_epi64(_mm512_mullo_epi64(s, _mm512_loadu_si512(mul + 8 * j)),
                               _mm512_loadu_si512(add + 8 * j));
  const __m512i mul64 = _mm512_set1_epi64(static_cast<long long>(mul[64]));
  const __m512i add64 = _mm512_set1_epi64(static_cast<long long>(add[64]));
  auto value = [&](__m512i st) { return _mm512_fmadd_pd(_mm512_cvtepu64_pd(st), scale, half); };

  int64_t i = 0;
  for (; n - i >= 64; i += 64) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      // The next state's product first: its latency hides behind the values.
      const __m512i next = _mm512_mullo_epi64(lane[j], mul64);
      full(i + 8 * j, value(lane[j]));
      lane[j] = _mm512_add_epi64(next, add64);
    }
  }
  const int64_t q = n - i;
  if (q <= 0) return;
  __m512d v0 = value(lane[0]), v1 = value(lane[1]), v2 = value(lane[2]), v3 = value(lane[3]);
  const __m512d v4 = value(lane[4]), v5 = value(lane[5]), v6 = value(lane[6]), v7 = value(lane[7]);
  // Blocks of 32, 16 and 8 as q's bits say, the vectors left moving up.
  if (q & 32) {
    full(i, v0);
    full(i + 8, v1);
    full(i + 16, v2);
    full(i + 24, v3);
    v0 = v4, v1 = v5, v2 = v6, v3 = v7;
    i += 32;
  }
  if (q & 16) {
    full(i, v0);
    full(i + 8, v1);
    v0 = v2, v1 = v3;
    i += 16;
  }
  if (q & 8) {
    full(i, v0);
    v0 = v1;
    i += 8;
  }
  if (q & 7) tail(i, v0, mask);
}

}  // namespace

void drand_fill_avx512(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add,
                       double* x) {
  rand_stream(
      n, s0, mul, add, [=](int64_t i, __m512d v) { _mm512_storeu_pd(x + i, v); },
      [=](int64_t i, __m512d v, __mmask8 m) { _mm512_mask_storeu_pd(x + i, m, v); });
}

void srand_fill_avx512(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, float* x) {
  rand_stream(
      n, s0, mul, add, [=](int64_t i, __m512d v) { _mm256_storeu_ps(x + i, _mm512_cvtpd_ps(v)); },
      [=](int64_t i, __m512d v, __mmask8 m) {
        _mm256_mask_storeu_ps(x + i, m, _mm512_cvtpd_ps(v));
      });
}

// Product and sum rounded apart, in the two-lane kernels' operand order.
void drand_axpy_avx512(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, double* y,
                       double alpha) {
  const __m512d a = _mm512_set1_pd(alpha);
  rand_stream(
      n, s0, mul, add,
      [=](int64_t i, __m512d v) {
        _mm512_storeu_pd(y + i, _mm512_add_pd(_mm512_mul_pd(v, a), _mm512_loadu_pd(y + i)));
      },
      [=](int64_t i, __m512d v, __mmask8 m) {
        const __m512d yv = _mm512_maskz_loadu_pd(m, y + i);
        _mm512_mask_storeu_pd(y + i, m, _mm512_add_pd(_mm512_mul_pd(v, a), yv));
      });
}

// The value is rounded to single precision before it is scaled.
void srand_axpy_avx512(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, float* y,
                       float alpha) {
  const __m256 a = _mm256_set1_ps(alpha);
  rand_stream(
      n, s0, mul, add,
      [=](int64_t i, __m512d v) {
        const __m256 p = _mm256_mul_ps(_mm512_cvtpd_ps(v), a);
        _mm256_storeu_ps(y + i, _mm256_add_ps(p, _mm256_loadu_ps(y + i)));
      },
      [=](int64_t i, __m512d v, __mmask8 m) {
        const __m256 p = _mm256_mul_ps(_mm512_cvtpd_ps(v), a);
        _mm256_mask_storeu_ps(y + i, m, _mm256_add_ps(p, _mm256_maskz_loadu_ps(m, y + i)));
      });
}

// The random-stream kernels, two generator lanes in one 128-bit register.
// The SSE4_2 set compiles this with legacy encodings, the AVX sets with VEX
// encodings; the operations, and so the values, are the same.
//
// The value of a state s is v(s) = 0.5 - d(s) 2^-64, d(s) the nearest double
// of s: its 32-bit halves convert exactly, hi 2^32 + lo rounds once, the
// scaling by 2^-64 is exact and the subtraction rounds once.
#pragma once
#include <cstdint>

#include "kernels/simd.h"

namespace {

struct rand_lanes {
  __m128i s;     // lane 0: state of the even element, lane 1: of the odd one
  __m128i mul2;  // the two-step jump
  __m128i add2;

  rand_lanes(uint64_t s0, const uint64_t* mul, const uint64_t* add) {
    const uint64_t s1 = mul[1] * s0 + add[1];
    s = _mm_set_epi64x(static_cast<int64_t>(s1), static_cast<int64_t>(s0));
    mul2 = _mm_set1_epi64x(static_cast<int64_t>(mul[2]));
    add2 = _mm_set1_epi64x(static_cast<int64_t>(add[2]));
  }

  // s := mul2 s + add2 (mod 2^64) from 32 x 32-bit products.
  void advance() {
    const __m128i lo = _mm_mul_epu32(s, mul2);
    const __m128i c1 = _mm_mul_epu32(_mm_srli_epi64(s, 32), mul2);
    const __m128i c2 = _mm_mul_epu32(s, _mm_srli_epi64(mul2, 32));
    const __m128i cross = _mm_slli_epi64(_mm_add_epi64(c1, c2), 32);
    s = _mm_add_epi64(_mm_add_epi64(lo, cross), add2);
  }

  // The two lanes' values.
  __m128d values() const {
    // An unsigned 32-bit integer in the low mantissa bits of 2^52, less 2^52.
    const __m128i magic = _mm_set1_epi64x(0x4330000000000000ll);
    const __m128d two52 = _mm_set1_pd(4503599627370496.0);
    const __m128i low32 = _mm_set1_epi64x(0xFFFFFFFFll);
    const __m128d hi = _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(_mm_srli_epi64(s, 32), magic)), two52);
    const __m128d lo =
        _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(_mm_and_si128(s, low32), magic)), two52);
    const __m128d d = _mm_add_pd(_mm_mul_pd(hi, _mm_set1_pd(4294967296.0)), lo);
    return _mm_sub_pd(_mm_set1_pd(0.5), _mm_mul_pd(d, _mm_set1_pd(0x1p-64)));
  }
};

// Runs the stream over n elements: emit(i, values, ic<2>) for each pair,
// emit(n-1, values, ic<1>) for an odd last element (lane 0's value).
template <class E>
inline void rand_stream(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add, E&& emit) {
  if (n <= 0) return;
  rand_lanes r(s0, mul, add);
  int64_t i = 0;
  for (; n - i >= 4; i += 4) {
    emit(i, r.values(), ic<2>{});
    r.advance();
    emit(i + 2, r.values(), ic<2>{});
    r.advance();
  }
  if (n & 2) {
    emit(i, r.values(), ic<2>{});
    r.advance();
    i += 2;
  }
  if (n & 1) emit(i, r.values(), ic<1>{});
}

inline void drand_fill_pairs(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add,
                             double* x) {
  rand_stream(n, s0, mul, add,
              [&]<int W>(int64_t i, __m128d v, ic<W>) { vd<W>::store(x + i, v); });
}

inline void srand_fill_pairs(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add,
                             float* x) {
  rand_stream(n, s0, mul, add,
              [&]<int W>(int64_t i, __m128d v, ic<W>) { vd<W>::store(x + i, v); });
}

inline void drand_axpy_pairs(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add,
                             double* y, double alpha) {
  rand_stream(n, s0, mul, add, [&]<int W>(int64_t i, __m128d v, ic<W>) {
    vd<W>::store(y + i, vd<W>::add(vd<W>::mul(v, vd<W>::set1(alpha)), vd<W>::load(y + i)));
  });
}

// The value is rounded to single precision before it is scaled.
inline void srand_axpy_pairs(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add,
                             float* y, float alpha) {
  rand_stream(n, s0, mul, add, [&]<int W>(int64_t i, __m128d v, ic<W>) {
    const __m128 f = _mm_cvtpd_ps(v);
    vf<W>::store(y + i, _mm_add_ps(_mm_mul_ps(f, _mm_set1_ps(alpha)), vf<W>::load(y + i)));
  });
}

}  // namespace

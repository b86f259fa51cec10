// 512-bit pieces beside the narrower ones of kernels/simd.h: vd<8> (eight
// doubles) and vf<16> (sixteen floats). Only AVX-512 Foundation forms are
// used (integer and/xor, 256-bit halves through extractf64x4), so the code
// runs on processors without AVX-512VL, DQ or BW; the narrower pieces keep
// their VEX encodings, which reach only the low sixteen registers.
#pragma once
#include "kernels/simd.h"

// GCC 12's 512-bit intrinsics start many results from a deliberately
// undefined vector, which its uninitialised-use warning then reports at
// every inlined call, wherever the caller is instantiated.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

template <>
struct vd<8> {
  using t = __m512d;
  static t load(const double* p) { return _mm512_loadu_pd(p); }
  static t load(const float* p) { return _mm512_cvtps_pd(_mm256_loadu_ps(p)); }
  static void store(double* p, t v) { _mm512_storeu_pd(p, v); }
  static void store(float* p, t v) { _mm256_storeu_ps(p, _mm512_cvtpd_ps(v)); }
  static t set1(double a) { return _mm512_set1_pd(a); }
  static t zero() { return _mm512_setzero_pd(); }
  static t add(t a, t b) { return _mm512_add_pd(a, b); }
  static t abs(t a) { return _mm512_abs_pd(a); }
};

template <>
struct vf<16> {
  using t = __m512;
  static t load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, t v) { _mm512_storeu_ps(p, v); }
  static t set1(float a) { return _mm512_set1_ps(a); }
  static t mul(t a, t b) { return _mm512_mul_ps(a, b); }
  static t bxor(t a, t b) {
    return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), _mm512_castps_si512(b)));
  }
  static uint32_t hxor(t a) {
    const __m256 hi = _mm256_castsi256_ps(_mm512_extracti64x4_epi64(_mm512_castps_si512(a), 1));
    return vf<8>::hxor(_mm256_xor_ps(_mm512_castps512_ps256(a), hi));
  }
};

// c - a*b with a single rounding, at every piece width.
inline __m128d fnmadd(__m128d a, __m128d b, __m128d c) { return _mm_fnmadd_pd(a, b, c); }
inline __m256d fnmadd(__m256d a, __m256d b, __m256d c) { return _mm256_fnmadd_pd(a, b, c); }
inline __m512d fnmadd(__m512d a, __m512d b, __m512d c) { return _mm512_fnmadd_pd(a, b, c); }
inline __m128 fnmadd(__m128 a, __m128 b, __m128 c) { return _mm_fnmadd_ps(a, b, c); }
inline __m256 fnmadd(__m256 a, __m256 b, __m256 c) { return _mm256_fnmadd_ps(a, b, c); }
inline __m512 fnmadd(__m512 a, __m512 b, __m512 c) { return _mm512_fnmadd_ps(a, b, c); }

// The low W lanes of a broadcast 512-bit value, as the register type of a
// W-element piece; a broadcast thus serves every row piece of a pass.
template <int W>
inline typename vd<W>::t low(__m512d v) {
  if constexpr (W == 8)
    return v;
  else if constexpr (W == 4)
    return _mm512_castpd512_pd256(v);
  else
    return _mm512_castpd512_pd128(v);
}
template <int W>
inline typename vf<W>::t low(__m512 v) {
  if constexpr (W == 16)
    return v;
  else if constexpr (W == 8)
    return _mm512_castps512_ps256(v);
  else
    return _mm512_castps512_ps128(v);
}

}  // namespace

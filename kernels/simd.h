// Vector pieces of W elements for the kernel sets' shared code. Each set's
// translation units include this with their own instruction flags, so every
// name here has internal linkage: the SSE4_2 set's copy never mixes with the
// AVX sets' copies at link time.
//
// vd<W>: W doubles (1, 2, or 4 with AVX); vf<W>: W floats (1, 2, 4, or 8 with
// AVX). Loads and stores touch exactly W elements, unaligned; arithmetic on a
// 1- or 2-element piece may run in a wider register whose spare lanes are
// never stored.
#pragma once
#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "kernels/unroll.h"

namespace {

using krt_unroll::ic;

template <int W>
struct vd;
template <int W>
struct vf;

// Arithmetic of 1- and 2-double pieces, both held in a 128-bit register.
struct vd128 {
  using t = __m128d;
  static t set1(double a) { return _mm_set1_pd(a); }
  static t zero() { return _mm_setzero_pd(); }
  static t add(t a, t b) { return _mm_add_pd(a, b); }
  static t sub(t a, t b) { return _mm_sub_pd(a, b); }
  static t mul(t a, t b) { return _mm_mul_pd(a, b); }
  static t max(t a, t b) { return _mm_max_pd(a, b); }
  static t abs(t a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
#ifdef __FMA__
  static t fnmadd(t a, t b, t c) { return _mm_fnmadd_pd(a, b, c); }
#endif
  static double first(t a) { return _mm_cvtsd_f64(a); }
};

template <>
struct vd<1> : vd128 {
  static t load(const double* p) { return _mm_load_sd(p); }
  static t load(const float* p) { return _mm_cvtss_sd(_mm_setzero_pd(), _mm_load_ss(p)); }
  static void store(double* p, t v) { _mm_store_sd(p, v); }
  static void store(float* p, t v) { _mm_store_ss(p, _mm_cvtsd_ss(_mm_setzero_ps(), v)); }
  static double hmax(t a) { return _mm_cvtsd_f64(a); }
};

template <>
struct vd<2> : vd128 {
  static t load(const double* p) { return _mm_loadu_pd(p); }
  static t load(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
  static void store(double* p, t v) { _mm_storeu_pd(p, v); }
  static void store(float* p, t v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
  }
  static double second(t a) { return _mm_cvtsd_f64(_mm_unpackhi_pd(a, a)); }
  static double hmax(t a) { return _mm_cvtsd_f64(_mm_max_sd(a, _mm_unpackhi_pd(a, a))); }
};

// Arithmetic of 1-, 2- and 4-float pieces in a 128-bit register.
struct vf128 {
  using t = __m128;
  static t set1(float a) { return _mm_set1_ps(a); }
  static t sub(t a, t b) { return _mm_sub_ps(a, b); }
  static t mul(t a, t b) { return _mm_mul_ps(a, b); }
  static t bxor(t a, t b) { return _mm_xor_ps(a, b); }
};

template <>
struct vf<1> : vf128 {
  static t load(const float* p) { return _mm_load_ss(p); }
  static void store(float* p, t v) { _mm_store_ss(p, v); }
  static uint32_t hxor(t a) { return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_castps_si128(a))); }
};

template <>
struct vf<2> : vf128 {
  static t load(const float* p) {
    return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  static void store(float* p, t v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(v));
  }
  static uint32_t hxor(t a) {
    __m128i i = _mm_castps_si128(a);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_xor_si128(i, _mm_srli_epi64(i, 32))));
  }
};

template <>
struct vf<4> : vf128 {
  static t load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, t v) { _mm_storeu_ps(p, v); }
  static uint32_t hxor(t a) { return vf<2>::hxor(_mm_xor_ps(a, _mm_movehl_ps(a, a))); }
};

#ifdef __AVX__
template <>
struct vd<4> {
  using t = __m256d;
  static t load(const double* p) { return _mm256_loadu_pd(p); }
  static t load(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
  static void store(double* p, t v) { _mm256_storeu_pd(p, v); }
  static void store(float* p, t v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
  static t set1(double a) { return _mm256_set1_pd(a); }
  static t zero() { return _mm256_setzero_pd(); }
  static t add(t a, t b) { return _mm256_add_pd(a, b); }
  static t sub(t a, t b) { return _mm256_sub_pd(a, b); }
  static t mul(t a, t b) { return _mm256_mul_pd(a, b); }
  static t max(t a, t b) { return _mm256_max_pd(a, b); }
  static t abs(t a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
#ifdef __FMA__
  static t fnmadd(t a, t b, t c) { return _mm256_fnmadd_pd(a, b, c); }
#endif
  static double hmax(t a) {
    return vd<2>::hmax(_mm_max_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1)));
  }
};

template <>
struct vf<8> {
  using t = __m256;
  static t load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, t v) { _mm256_storeu_ps(p, v); }
  static t set1(float a) { return _mm256_set1_ps(a); }
  static t sub(t a, t b) { return _mm256_sub_ps(a, b); }
  static t mul(t a, t b) { return _mm256_mul_ps(a, b); }
  static t bxor(t a, t b) { return _mm256_xor_ps(a, b); }
  static uint32_t hxor(t a) {
    return vf<4>::hxor(_mm_xor_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1)));
  }
};
#endif

// Walks an extent of n elements in address order: whole blocks of Block
// elements, then one piece each of Block/2, Block/4, ..., 1 elements for the
// set bits of the remainder. f(i, ic<Len>) handles elements i .. i+Len-1;
// start(i) runs before each whole block (prefetches).
template <int H, class F>
inline void halves(int64_t n, int64_t& i, F& f) {
  if constexpr (H >= 1) {
    if (n & H) {
      f(i, ic<H>{});
      i += H;
    }
    halves<H / 2>(n, i, f);
  }
}

template <int Block, class F, class S>
inline void for_blocks(int64_t n, F&& f, S&& start) {
  int64_t i = 0;
  for (; n - i >= Block; i += Block) {
    start(i);
    f(i, ic<Block>{});
  }
  halves<Block / 2>(n, i, f);
}

template <int Block, class F>
inline void for_blocks(int64_t n, F&& f) {
  for_blocks<Block>(n, f, [](int64_t) {});
}

// Calls g(offset, ic<W>) for the vector pieces of a run of Len elements,
// W = min(Len, VW).
template <int Len, int VW, class G>
inline void for_pieces(G&& g) {
  constexpr int W = Len < VW ? Len : VW;
  for (int v = 0; v < Len; v += W) g(v, ic<W>{});
}

}  // namespace

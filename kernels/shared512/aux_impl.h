// Bodies of the AVX-512 auxiliary kernels; a set's aux.cpp includes this and
// instantiates avx512_aux<Set>. The row sums and the scaling are the
// portable sets' code at 512-bit width; the other kernels fix their own
// blocking, and dmaxabs and dcolsum_abs their own order of folds, which
// decides what a NaN does and how a column sum rounds.
#pragma once
#include "kernels/aux_impl.h"
#include "kernels/shared512/kernels.h"
#include "kernels/shared512/simd512.h"

namespace {

// Eight doubles or sixteen floats per vector; row sums 32 rows, copies 32
// elements, scaling 64.
using avx512_aux_k = aux_kernels<aux_shape<8, 16, 32, 32, 64, 8>>;

// Running maxima as the fold order names them: (P > Q) ? P : Q is exactly
// the maximum instructions' rule, first operand P.
inline __m512d max_abs(__m512d r, const double* p) {
  return _mm512_max_pd(r, _mm512_abs_pd(_mm512_loadu_pd(p)));
}

// Eight partial sums in row order, then P(l) + P(l+4) with the next four
// rows, T(l) + T(l+2) with the next two, the two halves, the last row. C
// columns share the row steps, each with its own sums.
template <int C>
inline void column_abs_sums8(int64_t m, const double* a, int64_t lda, double* s) {
  __m512d p[C];
  for (int c = 0; c < C; ++c) p[c] = _mm512_setzero_pd();
  int64_t i = 0;
  for (; m - i >= 8; i += 8)
    for (int c = 0; c < C; ++c)
      p[c] = _mm512_add_pd(p[c], _mm512_abs_pd(vd<8>::load(a + c * lda + i)));
  for (int c = 0; c < C; ++c) {
    const double* col = a + c * lda;
    int64_t r = i;
    __m256d t = _mm256_add_pd(_mm512_castpd512_pd256(p[c]), _mm512_extractf64x4_pd(p[c], 1));
    if (m & 4) {
      t = _mm256_add_pd(t, vd<4>::abs(vd<4>::load(col + r)));
      r += 4;
    }
    __m128d u = _mm_add_pd(_mm256_castpd256_pd128(t), _mm256_extractf128_pd(t, 1));
    if (m & 2) {
      u = _mm_add_pd(u, vd<2>::abs(vd<2>::load(col + r)));
      r += 2;
    }
    __m128d v = _mm_add_sd(u, _mm_unpackhi_pd(u, u));
    if (m & 1) v = _mm_add_sd(v, vd<1>::abs(vd<1>::load(col + r)));
    s[c] = _mm_cvtsd_f64(v);
  }
}

// Columns four at a time, then the remaining one to three as one group:
// f(j, ic<C>) takes columns j .. j+C-1.
template <class F>
inline void for_column_groups(int64_t n, F&& f) {
  int64_t j = 0;
  for (; n - j >= 4; j += 4) f(j, ic<4>{});
  switch (n - j) {
    case 3: f(j, ic<3>{}); break;
    case 2: f(j, ic<2>{}); break;
    case 1: f(j, ic<1>{}); break;
    default: break;
  }
}

// Copy-like passes: a block's pieces are all loaded before any is stored.
template <int Block, class F>
inline void for_vector_groups(int64_t n, F&& f) {
  for_blocks<Block>(n, [&]<int L>(int64_t i, ic<L>) {
    constexpr int W = L < 8 ? L : 8;
    f(i, ic<W>{}, ic<L / W>{});
  });
}

// One group of columns, each column's y value broadcast once; rows in
// blocks of 64 taken as two halves of 32, then 32, 16, 8, 4, 2, 1. One
// fused multiply-add per element.
template <int C>
inline void sger_group(int64_t m, const float* x, const float* y, float* A, int64_t lda) {
  __m512 yb[C];
  for (int c = 0; c < C; ++c) yb[c] = _mm512_set1_ps(y[c * lda]);
  auto rows = [&]<int R>(int64_t i, ic<R>) {
    constexpr int W = R < 16 ? R : 16, NV = R / W;
    typename vf<W>::t xv[NV];
    for (int v = 0; v < NV; ++v) xv[v] = vf<W>::load(x + i + v * W);
    for (int c = 0; c < C; ++c)
      for (int v = 0; v < NV; ++v) {
        float* a = A + c * lda + i + v * W;
        vf<W>::store(a, fnmadd(xv[v], low<W>(yb[c]), vf<W>::load(a)));
      }
  };
  for_blocks<64>(m, [&]<int L>(int64_t i, ic<L>) {
    if constexpr (L == 64) {
      rows(i, ic<32>{});
      rows(i + 32, ic<32>{});
    } else {
      rows(i, ic<L>{});
    }
  });
}

// Four columns at a time, then two, then one; their rows go in the same
// steps: eight doubles to eight floats, then 4, 2, 1.
template <int C>
inline void d2s_group(int64_t m, const double* A, int64_t lda, float* B, int64_t ldb) {
  for_blocks<8>(m, [&]<int L>(int64_t i, ic<L>) {
    for (int c = 0; c < C; ++c) vd<L>::store(B + c * ldb + i, vd<L>::load(A + c * lda + i));
  });
}

}  // namespace

template <int Set>
double avx512_aux<Set>::dmaxabs_avx512(int64_t n, const double* x) {
  if (n <= 0) return 0.0;
  __m512d r = _mm512_setzero_pd();
  // Whole blocks of 32: the next block is loaded in the step that folds the
  // current one in, and the four lines 896 bytes past the current block's
  // start are prefetched.
  const int64_t blocks = n / 32;
  if (blocks > 0) {
    __m512d c0 = _mm512_loadu_pd(x), c1 = _mm512_loadu_pd(x + 8);
    __m512d c2 = _mm512_loadu_pd(x + 16), c3 = _mm512_loadu_pd(x + 24);
    for (int64_t b = 1; b <= blocks; ++b) {
      const double* p = x + 32 * b;
      const bool more = b < blocks;
      const __m512d n0 = more ? _mm512_loadu_pd(p) : c0, n1 = more ? _mm512_loadu_pd(p + 8) : c1;
      const __m512d n2 = more ? _mm512_loadu_pd(p + 16) : c2,
                    n3 = more ? _mm512_loadu_pd(p + 24) : c3;
      for (int l = 0; l < 4; ++l)
        _mm_prefetch(reinterpret_cast<const char*>(p - 32) + 896 + 64 * l, _MM_HINT_T0);
      r = _mm512_max_pd(r, _mm512_abs_pd(c0));
      r = _mm512_max_pd(r, _mm512_abs_pd(c1));
      r = _mm512_max_pd(r, _mm512_abs_pd(c2));
      r = _mm512_max_pd(r, _mm512_abs_pd(c3));
      c0 = n0, c1 = n1, c2 = n2, c3 = n3;
    }
  }
  const double* p = x + 32 * blocks;
  if (n & 16) {
    r = max_abs(r, p);
    r = max_abs(r, p + 8);
    p += 16;
  }
  if (n & 8) {
    r = max_abs(r, p);
    p += 8;
  }
  // R(l) := (R(l+4) > R(l)) ? R(l+4) : R(l)
  __m256d r4 = _mm256_max_pd(_mm512_extractf64x4_pd(r, 1), _mm512_castpd512_pd256(r));
  if (n & 4) {
    r4 = _mm256_max_pd(r4, vd<4>::abs(vd<4>::load(p)));
    p += 4;
  }
  // R(l) := (R(l) > R(l+2)) ? R(l) : R(l+2)
  __m128d r2 = _mm_max_pd(_mm256_castpd256_pd128(r4), _mm256_extractf128_pd(r4, 1));
  if (n & 2) {
    r2 = _mm_max_pd(r2, vd<2>::abs(vd<2>::load(p)));
    p += 2;
  }
  // R := (R0 > R1) ? R0 : R1
  __m128d r1 = _mm_max_sd(r2, _mm_unpackhi_pd(r2, r2));
  if (n & 1) r1 = _mm_max_sd(r1, vd<1>::abs(vd<1>::load(p)));
  return _mm_cvtsd_f64(r1);
}

template <int Set>
void avx512_aux<Set>::dcolsum_abs_avx512(int64_t m, int64_t n, const double* A, int64_t lda,
                                         double* s) {
  if (m < 0) m = 0;
  for_column_groups(
      n, [&]<int C>(int64_t j, ic<C>) { column_abs_sums8<C>(m, A + j * lda, lda, s + j); });
}

template <int Set>
void avx512_aux<Set>::drowsum_abs_avx512(int64_t m, int64_t n, const double* A, int64_t lda,
                                         double* s) {
  avx512_aux_k::drowsum_abs(m, n, A, lda, s);
}

// Column by column; 64-word blocks go into two accumulators in turn.
template <int Set>
uint32_t avx512_aux<Set>::sxor_check_avx512(int64_t m, int64_t n, const float* A, int64_t lda) {
  if (m <= 0 || n <= 0) return 0;
  __m512 acc[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
  uint32_t r = 0;
  for (int64_t j = 0; j < n; ++j)
    for_blocks<64>(m, [&]<int L>(int64_t i, ic<L>) {
      const float* a = A + j * lda + i;
      if constexpr (L >= 16) {
        for (int q = 0; q < L / 16; ++q)
          acc[q & 1] = vf<16>::bxor(acc[q & 1], vf<16>::load(a + 16 * q));
      } else {
        r ^= vf<L>::hxor(vf<L>::load(a));
      }
    });
  return r ^ vf<16>::hxor(vf<16>::bxor(acc[0], acc[1]));
}

template <int Set>
void avx512_aux<Set>::dcopy_avx512(int64_t n, const double* x, double* y) {
  if (n <= 0) return;
  for_vector_groups<32>(n, [&]<int W, int NV>(int64_t i, ic<W>, ic<NV>) {
    typename vd<W>::t v[NV];
    for (int q = 0; q < NV; ++q) v[q] = vd<W>::load(x + i + q * W);
    for (int q = 0; q < NV; ++q) vd<W>::store(y + i + q * W, v[q]);
  });
}

template <int Set>
void avx512_aux<Set>::dadd_avx512(int64_t n, const double* x, double* y) {
  if (n <= 0) return;
  for_vector_groups<32>(n, [&]<int W, int NV>(int64_t i, ic<W>, ic<NV>) {
    typename vd<W>::t v[NV];
    for (int q = 0; q < NV; ++q)
      v[q] = vd<W>::add(vd<W>::load(y + i + q * W), vd<W>::load(x + i + q * W));
    for (int q = 0; q < NV; ++q) vd<W>::store(y + i + q * W, v[q]);
  });
}

template <int Set>
void avx512_aux<Set>::sscal_avx512(int64_t n, float* x, float alpha) {
  avx512_aux_k::sscal(n, x, alpha);
}

template <int Set>
void avx512_aux<Set>::sger_sub_avx512(int64_t m, int64_t n, const float* x, const float* y,
                                      float* A, int64_t lda) {
  if (m < 0) m = 0;
  for_column_groups(
      n, [&]<int C>(int64_t j, ic<C>) { sger_group<C>(m, x, y + j * lda, A + j * lda, lda); });
}

template <int Set>
void avx512_aux<Set>::d2s_copy_avx512(int64_t m, int64_t n, const double* A, int64_t lda, float* B,
                                      int64_t ldb) {
  if (m <= 0 || n <= 0) return;
  int64_t j = 0;
  for (; n - j >= 4; j += 4) d2s_group<4>(m, A + j * lda, lda, B + j * ldb, ldb);
  if (n & 2) {
    d2s_group<2>(m, A + j * lda, lda, B + j * ldb, ldb);
    j += 2;
  }
  if (n & 1) d2s_group<1>(m, A + j * lda, lda, B + j * ldb, ldb);
}

// floor(n/2) steps of 256 bytes, four aligned lines each loaded and stored
// back; an odd last 128-byte unit stays untouched. The empty asm keeps the
// compiler from dropping a store of the value it has just loaded.
template <int Set>
void avx512_aux<Set>::mem_touch_avx512(int64_t n, void* buf) {
  if (n <= 1) return;
  __m512i* p = static_cast<__m512i*>(buf);
  for (int64_t step = 0; step < n / 2; ++step, p += 4) {
    __m512i v[4];
    for (int q = 0; q < 4; ++q) {
      v[q] = _mm512_load_si512(p + q);
      asm volatile("" : "+v"(v[q]));
    }
    for (int q = 0; q < 4; ++q) _mm512_store_si512(p + q, v[q]);
  }
}

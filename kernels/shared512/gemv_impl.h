// Bodies of the AVX-512 matrix-vector kernels; a set's gemv.cpp includes
// this and instantiates avx512_gemv<Set>. Columns go in groups of 4, then 2,
// then 1, in increasing order; each group's x values stay broadcast in
// registers for one pass over y, in blocks of 16 rows, then 8, 4, 2, 1. Every
// product is one fused multiply-add, y := y - A(i,j) x[j], so y(i) is the
// plain sequence of fused updates over j whatever the grouping and whatever
// rows one call covers.
#pragma once
#include "kernels/shared512/kernels.h"
#include "kernels/shared512/simd512.h"

namespace {

// One pass of C columns over the m rows of y. In the 16-row loop y and each
// column get two T0 prefetches, 160 and 168 bytes past the block (float
// columns: 96 and 104 bytes, the same number of rows ahead).
template <int C, class AT>
inline void gemv512_pass(int64_t m, const AT* a, int64_t lda, const double* x, double* y) {
  constexpr int ahead = sizeof(AT) == 8 ? 160 : 96;
  __m512d xb[C];
  for (int c = 0; c < C; ++c) xb[c] = _mm512_set1_pd(x[c]);
  for_blocks<16>(
      m,
      [&]<int L>(int64_t i, ic<L>) {
        constexpr int W = L < 8 ? L : 8;
        for (int v = 0; v < L; v += W) {
          typename vd<W>::t acc = vd<W>::load(y + i + v);
          for (int c = 0; c < C; ++c)
            acc = fnmadd(vd<W>::load(a + c * lda + i + v), low<W>(xb[c]), acc);
          vd<W>::store(y + i + v, acc);
        }
      },
      [&](int64_t i) {
        const char* py = reinterpret_cast<const char*>(y + i);
        _mm_prefetch(py + 160, _MM_HINT_T0);
        _mm_prefetch(py + 168, _MM_HINT_T0);
        for (int c = 0; c < C; ++c) {
          const char* pa = reinterpret_cast<const char*>(a + c * lda + i);
          _mm_prefetch(pa + ahead, _MM_HINT_T0);
          _mm_prefetch(pa + ahead + 8, _MM_HINT_T0);
        }
      });
}

template <bool Neg, class AT>
inline void gemv512(int64_t m, int64_t n, const AT* A, int64_t lda, const double* x, double* y) {
  if (m < 0) m = 0;
  if (n < 0) n = 0;
  if constexpr (Neg)
    for_blocks<16>(m, [&]<int L>(int64_t i, ic<L>) {
      for_pieces<L, 8>([&]<int W>(int v, ic<W>) { vd<W>::store(y + i + v, vd<W>::zero()); });
    });
  int64_t j = 0;
  for (; n - j >= 4; j += 4) gemv512_pass<4>(m, A + j * lda, lda, x + j, y);
  if (n & 2) {
    gemv512_pass<2>(m, A + j * lda, lda, x + j, y);
    j += 2;
  }
  if (n & 1) gemv512_pass<1>(m, A + j * lda, lda, x + j, y);
}

}  // namespace

template <int Set>
void avx512_gemv<Set>::dgemv_sub_avx512(int64_t m, int64_t n, const double* A, int64_t lda,
                                        const double* x, double* y) {
  gemv512<false>(m, n, A, lda, x, y);
}

template <int Set>
void avx512_gemv<Set>::dgemv_neg_avx512(int64_t m, int64_t n, const double* A, int64_t lda,
                                        const double* x, double* y) {
  gemv512<true>(m, n, A, lda, x, y);
}

template <int Set>
void avx512_gemv<Set>::sdgemv_sub_avx512(int64_t m, int64_t n, const float* A, int64_t lda,
                                         const double* x, double* y) {
  gemv512<false>(m, n, A, lda, x, y);
}

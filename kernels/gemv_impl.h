// Matrix-vector kernels y := y - A x (and y := -A x), written once over a
// set's rounding rules. Columns go in passes of 4, then 2, then 1; each pass
// walks the rows in blocks of 8, then 4, 2, 1, reading and writing y once.
// Within a row the rounding order is fixed by the rules: products subtracted
// one at a time (rounded, then subtracted), or fused, or in a four-column
// pass added in pairs first, (y - (p0 + p1)) - (p2 + p3).
#pragma once
#include "kernels/simd.h"

namespace {

struct gemv_rules {
  int vd;          // doubles per vector
  bool fused;      // every product a fused negative multiply-add
  bool pair4;      // four-column passes: pair sums on the 4-row block,
  bool pair2;      // the 2-row block,
  bool pair1;      // the single last row
  int prefetch_a;  // bytes ahead of each A column in the 8-row loop, 0 for none
  int prefetch_y;  // bytes ahead of y
};

template <int W, int C, bool Pair, bool Fused, class AT>
inline void gemv_rows(const AT* a, int64_t lda, const double* x, double* y) {
  using V = vd<W>;
  typename V::t acc = V::load(y);
  if constexpr (Fused) {
    for (int c = 0; c < C; ++c) acc = V::fnmadd(V::load(a + c * lda), V::set1(x[c]), acc);
  } else if constexpr (Pair && C == 4) {
    typename V::t p[4];
    for (int c = 0; c < 4; ++c) p[c] = V::mul(V::load(a + c * lda), V::set1(x[c]));
    acc = V::sub(V::sub(acc, V::add(p[0], p[1])), V::add(p[2], p[3]));
  } else {
    for (int c = 0; c < C; ++c) acc = V::sub(acc, V::mul(V::load(a + c * lda), V::set1(x[c])));
  }
  V::store(y, acc);
}

// One pass of C columns over all m rows.
template <gemv_rules R, int C, class AT>
inline void gemv_pass(int64_t m, const AT* a, int64_t lda, const double* x, double* y) {
  constexpr int VD = R.vd;
  int64_t i = 0;
  for (; m - i >= 8; i += 8) {
    if constexpr (C == 4 && R.prefetch_a > 0) {
      for (int c = 0; c < 4; ++c)
        _mm_prefetch(reinterpret_cast<const char*>(a + c * lda + i) + R.prefetch_a, _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(y + i) + R.prefetch_y, _MM_HINT_T0);
    }
    for (int v = 0; v < 8; v += VD) gemv_rows<VD, C, false, R.fused>(a + i + v, lda, x, y + i + v);
  }
  if (m & 4) {
    for (int v = 0; v < 4; v += VD < 4 ? VD : 4)
      gemv_rows<(VD < 4 ? VD : 4), C, R.pair4, R.fused>(a + i + v, lda, x, y + i + v);
    i += 4;
  }
  if (m & 2) {
    gemv_rows<2, C, R.pair2, R.fused>(a + i, lda, x, y + i);
    i += 2;
  }
  if (m & 1) gemv_rows<1, C, R.pair1, R.fused>(a + i, lda, x, y + i);
}

template <gemv_rules R, bool Neg, class AT>
inline void gemv(int64_t m, int64_t n, const AT* A, int64_t lda, const double* x, double* y) {
  if (m <= 0) return;
  if (n < 0) n = 0;
  if constexpr (Neg)
    for_blocks<8>(m, [&]<int L>(int64_t i, ic<L>) {
      for_pieces<L, R.vd>([&]<int W>(int v, ic<W>) { vd<W>::store(y + i + v, vd<W>::zero()); });
    });
  int64_t j = 0;
  for (; n - j >= 4; j += 4) gemv_pass<R, 4>(m, A + j * lda, lda, x + j, y);
  if (n & 2) {
    gemv_pass<R, 2>(m, A + j * lda, lda, x + j, y);
    j += 2;
  }
  if (n & 1) gemv_pass<R, 1>(m, A + j * lda, lda, x + j, y);
}

}  // namespace

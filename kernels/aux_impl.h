// The auxiliary vector kernels, written once over a set's vector shape. The
// SSE4_2 set instantiates them with 128-bit pieces, the AVX and AVX2 sets with
// 256-bit pieces. Only dcolsum_abs changes its rounding with the shape (its
// partial-sum lanes); every other kernel gives the same bits in every shape.
#pragma once
#include <algorithm>

#include "kernels/simd.h"

namespace {

// Shape of a set: doubles and floats per vector, loop blocks, partial sums of
// a column sum.
template <int VD_, int VF_, int RowsumBlock_, int CopyBlock_, int ScalBlock_, int ColsumLanes_>
struct aux_shape {
  static constexpr int VD = VD_, VF = VF_;
  static constexpr int rowsum_block = RowsumBlock_, copy_block = CopyBlock_;
  static constexpr int scal_block = ScalBlock_, colsum_lanes = ColsumLanes_;
};

template <class S>
struct aux_kernels {
  static constexpr int VD = S::VD, VF = S::VF;

  static double dmaxabs(int64_t n, const double* x) {
    if (n <= 0) return 0.0;
    typename vd<VD>::t acc = vd<VD>::set1(0.0);
    double m = 0.0;
    for_blocks<16>(
        n,
        [&]<int L>(int64_t i, ic<L>) {
          for_pieces<L, VD>([&]<int W>(int v, ic<W>) {
            auto a = vd<W>::abs(vd<W>::load(x + i + v));
            if constexpr (W == VD)
              acc = vd<VD>::max(acc, a);
            else
              m = std::max(m, vd<W>::hmax(a));
          });
        },
        [&](int64_t i) { _mm_prefetch(reinterpret_cast<const char*>(x + i) + 768, _MM_HINT_T0); });
    return std::max(m, vd<VD>::hmax(acc));
  }

  // Rows i with the same i mod L go into L partial sums; with four lanes the
  // partial sums pair up (0 with 2, 1 with 3) and take the next row pair; the
  // two then add, and an odd last row comes last. C columns side by side.
  template <int C>
  static void column_abs_sums(int64_t m, const double* a, int64_t lda, double* s) {
    constexpr int L = S::colsum_lanes;
    typename vd<L>::t acc[C];
    for (int c = 0; c < C; ++c) acc[c] = vd<L>::set1(0.0);
    int64_t i = 0;
    for (; m - i >= L; i += L)
      for (int c = 0; c < C; ++c)
        acc[c] = vd<L>::add(acc[c], vd<L>::abs(vd<L>::load(a + c * lda + i)));
    for (int c = 0; c < C; ++c) {
      const double* col = a + c * lda;
      int64_t r = i;
      __m128d pair;
      if constexpr (L == 4) {
        pair = _mm_add_pd(_mm256_castpd256_pd128(acc[c]), _mm256_extractf128_pd(acc[c], 1));
        if (m & 2) {
          pair = _mm_add_pd(pair, vd<2>::abs(vd<2>::load(col + r)));
          r += 2;
        }
      } else {
        pair = acc[c];
      }
      double sum = vd<2>::first(pair) + vd<2>::second(pair);
      if (m & 1) sum += vd<1>::first(vd<1>::abs(vd<1>::load(col + r)));
      s[c] = sum;
    }
  }

  // Four columns at a time, then the remaining one to three as one group.
  static void dcolsum_abs(int64_t m, int64_t n, const double* A, int64_t lda, double* s) {
    if (m < 0) m = 0;
    int64_t j = 0;
    for (; n - j >= 4; j += 4) column_abs_sums<4>(m, A + j * lda, lda, s + j);
    switch (n - j) {
      case 3: column_abs_sums<3>(m, A + j * lda, lda, s + j); break;
      case 2: column_abs_sums<2>(m, A + j * lda, lda, s + j); break;
      case 1: column_abs_sums<1>(m, A + j * lda, lda, s + j); break;
      default: break;
    }
  }

  // One row per lane, columns added in order.
  static void drowsum_abs(int64_t m, int64_t n, const double* A, int64_t lda, double* s) {
    if (m <= 0) return;
    for_blocks<S::rowsum_block>(m, [&]<int L>(int64_t i, ic<L>) {
      constexpr int W = L < VD ? L : VD, NV = L / W;
      typename vd<W>::t acc[NV];
      for (int v = 0; v < NV; ++v) acc[v] = vd<W>::set1(0.0);
      for (int64_t j = 0; j < n; ++j)
        for (int v = 0; v < NV; ++v)
          acc[v] = vd<W>::add(acc[v], vd<W>::abs(vd<W>::load(A + i + v * W + j * lda)));
      for (int v = 0; v < NV; ++v) vd<W>::store(s + i + v * W, acc[v]);
    });
  }

  static uint32_t sxor_check(int64_t m, int64_t n, const float* A, int64_t lda) {
    if (m <= 0 || n <= 0) return 0;
    typename vf<VF>::t acc;
    if constexpr (VF == 8)
      acc = _mm256_setzero_ps();
    else
      acc = _mm_setzero_ps();
    uint32_t r = 0;
    for (int64_t j = 0; j < n; ++j)
      for_blocks<64>(m, [&]<int L>(int64_t i, ic<L>) {
        for_pieces<L, VF>([&]<int W>(int v, ic<W>) {
          auto a = vf<W>::load(A + j * lda + i + v);
          if constexpr (W == VF)
            acc = vf<VF>::bxor(acc, a);
          else
            r ^= vf<W>::hxor(a);
        });
      });
    return r ^ vf<VF>::hxor(acc);
  }

  static void dcopy(int64_t n, const double* x, double* y) {
    if (n <= 0) return;
    for_blocks<S::copy_block>(n, [&]<int L>(int64_t i, ic<L>) {
      for_pieces<L, VD>([&]<int W>(int v, ic<W>) { vd<W>::store(y + i + v, vd<W>::load(x + i + v)); });
    });
  }

  static void dadd(int64_t n, const double* x, double* y) {
    if (n <= 0) return;
    for_blocks<S::copy_block>(n, [&]<int L>(int64_t i, ic<L>) {
      for_pieces<L, VD>([&]<int W>(int v, ic<W>) {
        vd<W>::store(y + i + v, vd<W>::add(vd<W>::load(y + i + v), vd<W>::load(x + i + v)));
      });
    });
  }

  static void sscal(int64_t n, float* x, float alpha) {
    if (n <= 0) return;
    for_blocks<S::scal_block>(n, [&]<int L>(int64_t i, ic<L>) {
      for_pieces<L, VF>([&]<int W>(int v, ic<W>) {
        vf<W>::store(x + i + v, vf<W>::mul(vf<W>::load(x + i + v), vf<W>::set1(alpha)));
      });
    });
  }

  // Four columns share one pass over x; the product is rounded before the
  // difference.
  static void sger_sub(int64_t m, int64_t n, const float* x, const float* y, float* A,
                       int64_t lda) {
    if (m <= 0) return;
    for (int64_t j0 = 0; j0 < n; j0 += 4) {
      const int nc = n - j0 < 4 ? static_cast<int>(n - j0) : 4;
      // Each column's y value broadcast once, at the full width and at 128 bits.
      typename vf<VF>::t yb[4];
      __m128 yb4[4];
      for (int c = 0; c < nc; ++c) {
        yb[c] = vf<VF>::set1(y[(j0 + c) * lda]);
        yb4[c] = _mm_set1_ps(y[(j0 + c) * lda]);
      }
      for_blocks<S::scal_block>(m, [&]<int L>(int64_t i, ic<L>) {
        for_pieces<L, VF>([&]<int W>(int v, ic<W>) {
          auto xv = vf<W>::load(x + i + v);
          for (int c = 0; c < nc; ++c) {
            float* a = A + (j0 + c) * lda + i + v;
            typename vf<W>::t yv;
            if constexpr (W == VF)
              yv = yb[c];
            else
              yv = yb4[c];
            vf<W>::store(a, vf<W>::sub(vf<W>::load(a), vf<W>::mul(xv, yv)));
          }
        });
      });
    }
  }

  static void d2s_copy(int64_t m, int64_t n, const double* A, int64_t lda, float* B, int64_t ldb) {
    if (m <= 0) return;
    for (int64_t j = 0; j < n; ++j)
      for_blocks<8>(m, [&]<int L>(int64_t i, ic<L>) {
        for_pieces<L, VD>([&]<int W>(int v, ic<W>) {
          vd<W>::store(B + j * ldb + i + v, vd<W>::load(A + j * lda + i + v));
        });
      });
  }

  // Aligned moves; the empty asm keeps the compiler from dropping a store of
  // the value it just loaded.
  static void mem_touch(int64_t n, void* buf) {
    if (n <= 0) return;
    float* p = static_cast<float*>(buf);
    const int64_t pieces = n * 128 / (VF * 4);
    for (int64_t q = 0; q < pieces; ++q) {
      if constexpr (VF == 8) {
        __m256 v = _mm256_load_ps(p + q * 8);
        asm volatile("" : "+x"(v));
        _mm256_store_ps(p + q * 8, v);
      } else {
        __m128 v = _mm_load_ps(p + q * 4);
        asm volatile("" : "+x"(v));
        _mm_store_ps(p + q * 4, v);
      }
    }
  }
};

}  // namespace

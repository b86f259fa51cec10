// Packers of the single-precision A-side and B-side formats. An A-side
// sliver of h rows keeps each depth step's h column elements together; a
// B-side sliver of w columns holds its k x w block row by row, so the B
// packer transposes in registers. Loads and stores cover exactly the block.
#pragma once
#include "kernels/simd.h"
#include "kernels/sliver.h"

namespace {

// A-side pack with full slivers of MR rows, copied with VF-float moves.
template <int MR, int VF>
inline void pack_a_slivers(int64_t k, int64_t m, const float* A, int64_t lda, float* dst) {
  if (k <= 0 || m <= 0) return;
  KRT_for_each_sliver<MR>(m, [&]<int H>(int64_t r0, ic<H>) {
    const float* a = A + r0;
    float* d = dst + r0 * k;
    for (int64_t p = 0; p < k; ++p)
      for_pieces<H, VF>([&]<int W>(int v, ic<W>) {
        vf<W>::store(d + p * H + v, vf<W>::load(a + p * lda + v));
      });
  });
}

// Four columns' rows p .. p+3 into four depth steps of four floats.
inline void transpose4(const float* b, int64_t ldb, float* d) {
  __m128 c0 = _mm_loadu_ps(b), c1 = _mm_loadu_ps(b + ldb);
  __m128 c2 = _mm_loadu_ps(b + 2 * ldb), c3 = _mm_loadu_ps(b + 3 * ldb);
  _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
  _mm_storeu_ps(d, c0);
  _mm_storeu_ps(d + 4, c1);
  _mm_storeu_ps(d + 8, c2);
  _mm_storeu_ps(d + 12, c3);
}

#ifdef __AVX__
// Four columns' rows p .. p+7 into eight depth steps of four floats.
inline void transpose8x4(const float* b, int64_t ldb, float* d) {
  const __m256 c0 = _mm256_loadu_ps(b), c1 = _mm256_loadu_ps(b + ldb);
  const __m256 c2 = _mm256_loadu_ps(b + 2 * ldb), c3 = _mm256_loadu_ps(b + 3 * ldb);
  const __m256 t0 = _mm256_unpacklo_ps(c0, c1), t1 = _mm256_unpackhi_ps(c0, c1);
  const __m256 t2 = _mm256_unpacklo_ps(c2, c3), t3 = _mm256_unpackhi_ps(c2, c3);
  const __m256 r04 = _mm256_shuffle_ps(t0, t2, 0x44), r15 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 r26 = _mm256_shuffle_ps(t1, t3, 0x44), r37 = _mm256_shuffle_ps(t1, t3, 0xEE);
  _mm256_storeu_ps(d, _mm256_permute2f128_ps(r04, r15, 0x20));
  _mm256_storeu_ps(d + 8, _mm256_permute2f128_ps(r26, r37, 0x20));
  _mm256_storeu_ps(d + 16, _mm256_permute2f128_ps(r04, r15, 0x31));
  _mm256_storeu_ps(d + 24, _mm256_permute2f128_ps(r26, r37, 0x31));
}
#endif

// A full B-side sliver of four columns: depth in groups of 16 rows, then 8,
// 4, 2, 1, with 4 x 4 (Wide false) or 8 x 4 (Wide true) transposes.
template <bool Wide>
inline void pack_b_sliver4(int64_t k, const float* b, int64_t ldb, float* d) {
  for_blocks<16>(k, [&]<int L>(int64_t p, ic<L>) {
    if constexpr (L >= 4) {
      constexpr int T = Wide && L >= 8 ? 8 : 4;
      for (int q = 0; q < L; q += T) {
        if constexpr (T == 8) {
#ifdef __AVX__
          transpose8x4(b + p + q, ldb, d + (p + q) * 4);
#endif
        } else {
          transpose4(b + p + q, ldb, d + (p + q) * 4);
        }
      }
    } else {
      for (int q = 0; q < L; ++q)
        for (int j = 0; j < 4; ++j) d[(p + q) * 4 + j] = b[p + q + j * ldb];
    }
  });
}

// Two columns interleave four rows at a time.
inline void pack_b_sliver2(int64_t k, const float* b, int64_t ldb, float* d) {
  int64_t p = 0;
  for (; k - p >= 4; p += 4) {
    const __m128 c0 = _mm_loadu_ps(b + p), c1 = _mm_loadu_ps(b + ldb + p);
    _mm_storeu_ps(d + 2 * p, _mm_unpacklo_ps(c0, c1));
    _mm_storeu_ps(d + 2 * p + 4, _mm_unpackhi_ps(c0, c1));
  }
  for (; p < k; ++p) {
    d[2 * p] = b[p];
    d[2 * p + 1] = b[ldb + p];
  }
}

// B-side pack with slivers of four columns, then two, then one.
template <bool Wide>
inline void pack_b_slivers(int64_t k, int64_t n, const float* B, int64_t ldb, float* dst) {
  if (k <= 0 || n <= 0) return;
  KRT_for_each_sliver<4>(n, [&]<int W>(int64_t c0, ic<W>) {
    const float* b = B + c0 * ldb;
    float* d = dst + c0 * k;
    if constexpr (W == 4) {
      pack_b_sliver4<Wide>(k, b, ldb, d);
    } else if constexpr (W == 2) {
      pack_b_sliver2(k, b, ldb, d);
    } else {
      for_blocks<16>(k, [&]<int L>(int64_t p, ic<L>) {
        for_pieces<L, 4>([&]<int V>(int v, ic<V>) { vf<V>::store(d + p + v, vf<V>::load(b + p + v)); });
      });
    }
  });
}

}  // namespace

// Packers of the 16 x 28 tiles. The A form keeps row slivers of 16 rows
// (then 8, 4, 2, 1 for the set bits of the rest), each column of a sliver h
// consecutive floats; the B form keeps column slivers of 28 columns (then 16,
// 8, 4, 2, 1), each row of a sliver w consecutive floats. Values are copied
// bit for bit; loads and stores cover exactly the block and the pack.
#include "kernels/manycore/kernels.h"
#include "kernels/shared512/simd512.h"
#include "kernels/sliver.h"

namespace {

// Four columns' rows p .. p+T-1 of a B sliver into T packed rows of four
// floats, row q at d + q * W: transposed in registers, each packed row
// written by one 128-bit store (one row: two 64-bit stores).
template <int T, int W>
inline void transpose_rows(const float* b, int64_t ldb, float* d) {
  const float *b0 = b, *b1 = b + ldb, *b2 = b + 2 * ldb, *b3 = b + 3 * ldb;
  if constexpr (T == 16) {
    const __m512 c0 = _mm512_loadu_ps(b0), c1 = _mm512_loadu_ps(b1);
    const __m512 c2 = _mm512_loadu_ps(b2), c3 = _mm512_loadu_ps(b3);
    const __m512d t0 = _mm512_castps_pd(_mm512_unpacklo_ps(c0, c1));
    const __m512d t1 = _mm512_castps_pd(_mm512_unpackhi_ps(c0, c1));
    const __m512d t2 = _mm512_castps_pd(_mm512_unpacklo_ps(c2, c3));
    const __m512d t3 = _mm512_castps_pd(_mm512_unpackhi_ps(c2, c3));
    // Lane L of s[q] holds row 4L + q.
    const __m512 s0 = _mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2));
    const __m512 s1 = _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2));
    const __m512 s2 = _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3));
    const __m512 s3 = _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3));
    // Transpose the 4 x 4 lanes: r[q] holds rows 4q .. 4q+3 in lanes 0 .. 3.
    const __m512 a0 = _mm512_shuffle_f32x4(s0, s1, 0x44), a1 = _mm512_shuffle_f32x4(s0, s1, 0xEE);
    const __m512 a2 = _mm512_shuffle_f32x4(s2, s3, 0x44), a3 = _mm512_shuffle_f32x4(s2, s3, 0xEE);
    const __m512 r[4] = {_mm512_shuffle_f32x4(a0, a2, 0x88), _mm512_shuffle_f32x4(a0, a2, 0xDD),
                         _mm512_shuffle_f32x4(a1, a3, 0x88), _mm512_shuffle_f32x4(a1, a3, 0xDD)};
    for (int q = 0; q < 4; ++q) {
      __m512 v = r[q];
      for (int l = 0; l < 4; ++l) {
        _mm_storeu_ps(d + (4 * q + l) * W, _mm512_castps512_ps128(v));
        if (l < 3) v = _mm512_shuffle_f32x4(v, v, 0x39);  // next lane down
      }
    }
  } else if constexpr (T == 8) {
    const __m256 c0 = _mm256_loadu_ps(b0), c1 = _mm256_loadu_ps(b1);
    const __m256 c2 = _mm256_loadu_ps(b2), c3 = _mm256_loadu_ps(b3);
    const __m256d t0 = _mm256_castps_pd(_mm256_unpacklo_ps(c0, c1));
    const __m256d t1 = _mm256_castps_pd(_mm256_unpackhi_ps(c0, c1));
    const __m256d t2 = _mm256_castps_pd(_mm256_unpacklo_ps(c2, c3));
    const __m256d t3 = _mm256_castps_pd(_mm256_unpackhi_ps(c2, c3));
    // Half L of s[q] holds row 4L + q.
    const __m256 s[4] = {
        _mm256_castpd_ps(_mm256_unpacklo_pd(t0, t2)), _mm256_castpd_ps(_mm256_unpackhi_pd(t0, t2)),
        _mm256_castpd_ps(_mm256_unpacklo_pd(t1, t3)), _mm256_castpd_ps(_mm256_unpackhi_pd(t1, t3))};
    for (int q = 0; q < 4; ++q) {
      _mm_storeu_ps(d + q * W, _mm256_castps256_ps128(s[q]));
      _mm_storeu_ps(d + (4 + q) * W, _mm256_extractf128_ps(s[q], 1));
    }
  } else if constexpr (T == 4) {
    __m128 c0 = _mm_loadu_ps(b0), c1 = _mm_loadu_ps(b1);
    __m128 c2 = _mm_loadu_ps(b2), c3 = _mm_loadu_ps(b3);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    _mm_storeu_ps(d, c0);
    _mm_storeu_ps(d + W, c1);
    _mm_storeu_ps(d + 2 * W, c2);
    _mm_storeu_ps(d + 3 * W, c3);
  } else if constexpr (T == 2) {
    // Columns 0 and 2 in one vector, 1 and 3 in the other, interleaved.
    const __m128 e = _mm_movelh_ps(vf<2>::load(b0), vf<2>::load(b2));
    const __m128 o = _mm_movelh_ps(vf<2>::load(b1), vf<2>::load(b3));
    const __m128 lo = _mm_unpacklo_ps(e, o), hi = _mm_unpackhi_ps(e, o);
    _mm_storeu_ps(d, _mm_movelh_ps(lo, hi));
    _mm_storeu_ps(d + W, _mm_movehl_ps(hi, lo));
  } else {
    vf<2>::store(d, _mm_unpacklo_ps(_mm_load_ss(b0), _mm_load_ss(b1)));
    vf<2>::store(d + 2, _mm_unpacklo_ps(_mm_load_ss(b2), _mm_load_ss(b3)));
  }
}

// Two columns' rows p .. p+T-1 interleaved into T pairs, in row order.
template <int T>
inline void interleave_rows(const float* b, int64_t ldb, float* d) {
  if constexpr (T == 16) {
    const __m512 c0 = _mm512_loadu_ps(b), c1 = _mm512_loadu_ps(b + ldb);
    // Lane L of lo holds pairs 4L, 4L+1; of hi pairs 4L+2, 4L+3.
    const __m512 lo = _mm512_unpacklo_ps(c0, c1), hi = _mm512_unpackhi_ps(c0, c1);
    const __m512 first = _mm512_shuffle_f32x4(lo, hi, 0x44),
                 second = _mm512_shuffle_f32x4(lo, hi, 0xEE);
    _mm512_storeu_ps(d, _mm512_shuffle_f32x4(first, first, 0xD8));
    _mm512_storeu_ps(d + 16, _mm512_shuffle_f32x4(second, second, 0xD8));
  } else if constexpr (T == 8) {
    const __m256 c0 = _mm256_loadu_ps(b), c1 = _mm256_loadu_ps(b + ldb);
    const __m256 lo = _mm256_unpacklo_ps(c0, c1), hi = _mm256_unpackhi_ps(c0, c1);
    _mm256_storeu_ps(d, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(d + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  } else if constexpr (T == 4) {
    const __m128 c0 = _mm_loadu_ps(b), c1 = _mm_loadu_ps(b + ldb);
    _mm_storeu_ps(d, _mm_unpacklo_ps(c0, c1));
    _mm_storeu_ps(d + 4, _mm_unpackhi_ps(c0, c1));
  } else if constexpr (T == 2) {
    _mm_storeu_ps(d, _mm_unpacklo_ps(vf<2>::load(b), vf<2>::load(b + ldb)));
  } else {
    vf<2>::store(d, _mm_unpacklo_ps(_mm_load_ss(b), _mm_load_ss(b + ldb)));
  }
}

// Rows p .. p+T-1 of a B sliver of width W into the next T x W floats.
template <int W, int T>
inline void pack_b_rows(const float* b, int64_t ldb, float* d) {
  if constexpr (W >= 4) {
    for (int g = 0; g < W / 4; ++g) transpose_rows<T, W>(b + 4 * g * ldb, ldb, d + 4 * g);
  } else if constexpr (W == 2) {
    interleave_rows<T>(b, ldb, d);
  } else {
    vf<T>::store(d, vf<T>::load(b));
  }
}

}  // namespace

// Slivers of 16 rows, then 8, 4, 2, 1; a sliver's columns in groups of
// eight, then four, two, one, each column one move of h floats.
void pack_a_avx512_trq(int64_t k, int64_t m, const float* A, int64_t lda, float* dst) {
  if (k <= 0 || m <= 0) return;
  KRT_for_each_sliver<16>(m, [&]<int H>(int64_t r0, ic<H>) {
    const float* a = A + r0;
    float* d = dst + r0 * k;
    for_blocks<8>(k, [&]<int G>(int64_t p, ic<G>) {
      for (int q = 0; q < G; ++q) vf<H>::store(d + (p + q) * H, vf<H>::load(a + (p + q) * lda));
    });
  });
}

// Slivers of 28 columns, then 16, 8, 4, 2, 1; a sliver's rows in blocks of
// 16, then 8, 4, 2, 1.
void pack_b_avx512_trq(int64_t k, int64_t n, const float* B, int64_t ldb, float* dst) {
  if (k <= 0 || n <= 0) return;
  KRT_for_each_sliver<28>(n, [&]<int W>(int64_t c0, ic<W>) {
    const float* b = B + c0 * ldb;
    float* d = dst + c0 * k;
    for_blocks<16>(k, [&]<int T>(int64_t p, ic<T>) { pack_b_rows<W, T>(b + p, ldb, d + p * W); });
  });
}

// The update path's packs are the same single-precision forms.
void pack_a_upd_avx512_trq(int64_t k, int64_t m, const float* A, int64_t lda, void* dst) {
  pack_a_avx512_trq(k, m, A, lda, static_cast<float*>(dst));
}
void pack_b_upd_avx512_trq(int64_t k, int64_t n, const float* B, int64_t ldb, void* dst) {
  pack_b_avx512_trq(k, n, B, ldb, static_cast<float*>(dst));
}

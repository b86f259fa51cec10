// Tile-column and tile-row moves on eight-float vectors, shared by the AVX
// and AVX2 level-3 kernels. A template on the set's traits, so that each set
// gets its own copy built with its own flags.
#pragma once
#include <immintrin.h>

#include <cstdint>

#define KRT_INLINE inline __attribute__((always_inline))

namespace krt_vec8 {

template <class Set>
struct Vec8 {
  using Vec = __m256;
  template <int H>
  static constexpr int vp = (H + 7) / 8;
  // Tile rows of the lower solve: four columns in a 128-bit register, at
  // least one 4 x 4 block.
  using Row = __m128;
  static constexpr int row_width = 4;
  template <int H>
  static constexpr int rows = H < 4 ? 4 : H;

  static KRT_INLINE Vec bcast(const float* p) { return _mm256_broadcast_ss(p); }
  static KRT_INLINE Vec div(Vec t, Vec u) { return _mm256_div_ps(t, u); }

  // H rows of one column; short columns touch only their own rows (the
  // lanes above them are zero).
  template <int H>
  static KRT_INLINE void load_col(const float* p, Vec* v) {
    if constexpr (H >= 8) {
#pragma GCC unroll 4
      for (int i = 0; i < H / 8; ++i) v[i] = _mm256_loadu_ps(p + 8 * i);
    } else if constexpr (H == 4) {
      v[0] = _mm256_zextps128_ps256(_mm_loadu_ps(p));
    } else if constexpr (H == 2) {
      v[0] = _mm256_zextps128_ps256(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)));
    } else {
      v[0] = _mm256_zextps128_ps256(_mm_load_ss(p));
    }
  }

  template <int H>
  static KRT_INLINE void store_col(float* p, const Vec* v) {
    if constexpr (H >= 8) {
#pragma GCC unroll 4
      for (int i = 0; i < H / 8; ++i) _mm256_storeu_ps(p + 8 * i, v[i]);
    } else if constexpr (H == 4) {
      _mm_storeu_ps(p, _mm256_castps256_ps128(v[0]));
    } else if constexpr (H == 2) {
      _mm_storel_pi(reinterpret_cast<__m64*>(p), _mm256_castps256_ps128(v[0]));
    } else {
      _mm_store_ss(p, _mm256_castps256_ps128(v[0]));
    }
  }

  // 4 x 4 transposes inside each 128-bit half: columns 0..3 of rows 8p..8p+7
  // become registers holding rows i and i+4 in their two halves.
  static KRT_INLINE void transpose_halves(Vec& c0, Vec& c1, Vec& c2, Vec& c3) {
    const Vec t0 = _mm256_unpacklo_ps(c0, c1);
    const Vec t1 = _mm256_unpackhi_ps(c0, c1);
    const Vec t2 = _mm256_unpacklo_ps(c2, c3);
    const Vec t3 = _mm256_unpackhi_ps(c2, c3);
    c0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    c1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    c2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    c3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  }

  template <int H>
  static KRT_INLINE void to_rows(Vec (*col)[vp<H>], __m128* rows) {
#pragma GCC unroll 4
    for (int p = 0; p < vp<H>; ++p) {
      Vec r0 = col[0][p], r1 = col[1][p], r2 = col[2][p], r3 = col[3][p];
      transpose_halves(r0, r1, r2, r3);
      const Vec r[4] = {r0, r1, r2, r3};
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        rows[8 * p + i] = _mm256_castps256_ps128(r[i]);
        if constexpr (H >= 8) rows[8 * p + 4 + i] = _mm256_extractf128_ps(r[i], 1);
      }
    }
  }

  template <int H>
  static KRT_INLINE void from_rows(const __m128* rows, Vec (*col)[vp<H>]) {
#pragma GCC unroll 4
    for (int p = 0; p < vp<H>; ++p) {
      Vec r[4];
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        r[i] = _mm256_zextps128_ps256(rows[8 * p + i]);
        if constexpr (H >= 8) r[i] = _mm256_insertf128_ps(r[i], rows[8 * p + 4 + i], 1);
      }
      transpose_halves(r[0], r[1], r[2], r[3]);
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) col[j][p] = r[j];
    }
  }

  // One tile row of W floats into a B-side pack row.
  template <int W>
  static KRT_INLINE void store_row(float* p, __m128 r) {
    if constexpr (W == 4)
      _mm_storeu_ps(p, r);
    else if constexpr (W == 2)
      _mm_storel_pi(reinterpret_cast<__m64*>(p), r);
    else
      _mm_store_ss(p, r);
  }
};

}  // namespace krt_vec8

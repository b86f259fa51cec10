// Register tiles of the AVX set: 16 x 4 with eight accumulators of eight
// floats in the rotated layout. Lane i of accumulator (q, p) holds tile
// element (8q + i, (i mod 4) xor p): one B row, repeated in both halves, is
// loaded per step and used in four lane orders instead of four broadcasts.
// Each product is rounded before it is added.
#pragma once
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "kernels/shared256/vec8.h"

namespace krt_avx {

struct Set : krt_vec8::Vec8<Set> {
  static constexpr int mr = 16;
  static constexpr int nr = 4;

  static KRT_INLINE Vec finish(Vec c, Vec s) { return _mm256_sub_ps(c, s); }
  static KRT_INLINE Vec nmsub(Vec t, Vec u, Vec x) { return _mm256_sub_ps(t, _mm256_mul_ps(u, x)); }
  static KRT_INLINE __m128 row_nmsub(__m128 r, const float* l, __m128 rj) {
    return _mm_sub_ps(r, _mm_mul_ps(_mm_broadcast_ss(l), rj));
  }

  // Every height runs the 16-row code, the A position advancing by the
  // sliver's height per step; rows past the height are discarded. Narrow
  // tiles read 16 bytes from their B row (2 columns: this step's pair and
  // the next; 1 column: four steps) and keep only their own columns.
  template <int H, int W>
  struct Acc {
    // Groups of four steps; the closing prefetch of C 30 groups before the
    // end of the k loop.
    static constexpr int group = 4;
    static constexpr std::array<int, 1> tail{30};
    Vec c[2][4];

    // Written out so that the compiler cannot interleave the steps of a
    // group (it would hoist all their lane orders and spill accumulators).
    // Orders 1, 2 and 3 (adjacent pairs swapped, pairs of pairs swapped,
    // reversed, within each half) are each made by one permutation of the
    // loaded row, so that they do not wait on one another.
    template <int S>
    KRT_INLINE void step(const float* a, const float* b) {
      Vec a0, a1, o0, o1, o2, o3, t;
      asm("vmovups (%[a]), %[a0]\n\t"
          "vmovups 32(%[a]), %[a1]\n\t"
          "vbroadcastf128 (%[b]), %[o0]\n\t"
          "vpermilps $0xb1, %[o0], %[o1]\n\t"
          "vpermilps $0x4e, %[o0], %[o2]\n\t"
          "vpermilps $0x1b, %[o0], %[o3]\n\t"
          "vmulps %[o0], %[a0], %[t]\n\t"
          "vaddps %[t], %[c00], %[c00]\n\t"
          "vmulps %[o0], %[a1], %[t]\n\t"
          "vaddps %[t], %[c10], %[c10]\n\t"
          "vmulps %[o1], %[a0], %[t]\n\t"
          "vaddps %[t], %[c01], %[c01]\n\t"
          "vmulps %[o1], %[a1], %[t]\n\t"
          "vaddps %[t], %[c11], %[c11]\n\t"
          "vmulps %[o2], %[a0], %[t]\n\t"
          "vaddps %[t], %[c02], %[c02]\n\t"
          "vmulps %[o2], %[a1], %[t]\n\t"
          "vaddps %[t], %[c12], %[c12]\n\t"
          "vmulps %[o3], %[a0], %[t]\n\t"
          "vaddps %[t], %[c03], %[c03]\n\t"
          "vmulps %[o3], %[a1], %[t]\n\t"
          "vaddps %[t], %[c13], %[c13]"
          : [c00] "+x"(c[0][0]), [c01] "+x"(c[0][1]), [c02] "+x"(c[0][2]), [c03] "+x"(c[0][3]),
            [c10] "+x"(c[1][0]), [c11] "+x"(c[1][1]), [c12] "+x"(c[1][2]), [c13] "+x"(c[1][3]),
            [a0] "=&x"(a0), [a1] "=&x"(a1), [o0] "=&x"(o0), [o1] "=&x"(o1), [o2] "=&x"(o2),
            [o3] "=&x"(o3), [t] "=&x"(t)
          : [a] "r"(a), [b] "r"(b), "m"(*reinterpret_cast<const float(*)[16]>(a)),
            "m"(*reinterpret_cast<const float(*)[4]>(b)));
    }

    // Once a group, ahead of its first step.
    template <int P, int S, class St>
    KRT_INLINE void prefetch(const St& st) {
      if constexpr (S == 0) {
        const char* pa = reinterpret_cast<const char*>(st.a);
#pragma GCC unroll 4
        for (int l = 0; l < 4; ++l) _mm_prefetch(pa + 512 + 64 * l, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(st.b) + 384, _MM_HINT_T0);
        _mm_prefetch(st.next + 16 * st.g, _MM_HINT_T0);
      }
    }

    template <class St>
    KRT_INLINE void start(const St&) {
#pragma GCC unroll 4
      for (int p = 0; p < 4; ++p) c[0][p] = c[1][p] = _mm256_setzero_ps();
    }

    // As the last 30 groups begin: the line of the tile's last row in each
    // of its columns.
    template <int P, class St>
    KRT_INLINE void enter(const St& st) {
#pragma GCC unroll 4
      for (int j = 0; j < W; ++j)
        _mm_prefetch(reinterpret_cast<const char*>(st.T + j * st.ldt + H - 1), _MM_HINT_T0);
    }

    // Un-rotation: row r of tile column j sits in accumulator
    // (q, (r mod 4) xor j); two passes of lane blends gather each column.
    KRT_INLINE void columns(Vec (*col)[vp<H>]) const {
#pragma GCC unroll 2
      for (int q = 0; q < vp<H>; ++q) {
        const Vec t0 = _mm256_blend_ps(c[q][0], c[q][1], 0xAA);
        const Vec t1 = _mm256_blend_ps(c[q][1], c[q][0], 0xAA);
        const Vec t2 = _mm256_blend_ps(c[q][2], c[q][3], 0xAA);
        const Vec t3 = _mm256_blend_ps(c[q][3], c[q][2], 0xAA);
        const Vec x[4] = {_mm256_blend_ps(t0, t2, 0xCC), _mm256_blend_ps(t1, t3, 0xCC),
                          _mm256_blend_ps(t2, t0, 0xCC), _mm256_blend_ps(t3, t1, 0xCC)};
#pragma GCC unroll 4
        for (int j = 0; j < W; ++j) col[j][q] = x[j];
      }
    }
  };
};

}  // namespace krt_avx

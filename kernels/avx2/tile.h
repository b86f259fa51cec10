// Register tiles of the AVX2 set: 24 x 4 with twelve accumulators of eight
// floats in the straight layout (accumulator (p, j) holds rows 8p..8p+7 of
// tile column j), every product fused into its sum.
#pragma once
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "kernels/shared256/vec8.h"

namespace krt_avx2 {

// A write prefetch; PREFETCHW decodes as a no-op on processors without it.
KRT_INLINE void prefetch_w(const void* p) {
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
}

struct Set : krt_vec8::Vec8<Set> {
  static constexpr int mr = 24;
  static constexpr int nr = 4;

  static KRT_INLINE Vec finish(Vec c, Vec s) { return _mm256_sub_ps(c, s); }
  static KRT_INLINE Vec nmsub(Vec t, Vec u, Vec x) { return _mm256_fnmadd_ps(u, x, t); }
  static KRT_INLINE __m128 row_nmsub(__m128 r, const float* l, __m128 rj) {
    return _mm_fnmadd_ps(_mm_broadcast_ss(l), rj, r);
  }

  // Tiles of 4, 2 and 1 rows load eight floats per step from the sliver's
  // column; the lanes past the height are discarded.
  template <int H, int W>
  struct Acc {
    static constexpr int P = vp<H>;
    // Groups of four steps; the closing prefetches of C 30 groups before
    // the end of the k loop.
    static constexpr int group = 4;
    static constexpr std::array<int, 1> tail{30};
    Vec c[W][P];

    template <int S>
    KRT_INLINE void step(const float* a, const float* b) {
      Vec av[P];
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) av[p] = _mm256_loadu_ps(a + 8 * p);
#pragma GCC unroll 4
      for (int j = 0; j < W; ++j) {
        const Vec bj = _mm256_broadcast_ss(b + j);
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p) c[j][p] = _mm256_fmadd_ps(av[p], bj, c[j][p]);
      }
    }

    // Once a group, ahead of its first step.
    template <int Ph, int S, class St>
    KRT_INLINE void prefetch(const St& st) {
      if constexpr (S == 0) {
        const char* pa = reinterpret_cast<const char*>(st.a);
        const char* pb = reinterpret_cast<const char*>(st.b);
#pragma GCC unroll 6
        for (int l = 0; l < 6; ++l) _mm_prefetch(pa + 640 + 64 * l, _MM_HINT_T0);
        if constexpr (W >= 2) _mm_prefetch(pb + 256, _MM_HINT_T0);
        if constexpr (W == 4) _mm_prefetch(pb + 320, _MM_HINT_T0);
        _mm_prefetch(st.next + 640 + 16 * st.g, _MM_HINT_T2);
      }
    }

    template <class St>
    KRT_INLINE void start(const St& st) {
#pragma GCC unroll 4
      for (int j = 0; j < W; ++j) {
        prefetch_w(reinterpret_cast<const char*>(st.T + j * st.ldt) + 8 * j);
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p) c[j][p] = _mm256_setzero_ps();
      }
    }

    // As the last 30 groups begin.
    template <int Ph, class St>
    KRT_INLINE void enter(const St& st) {
#pragma GCC unroll 4
      for (int j = 0; j < W; ++j) {
        const char* t = reinterpret_cast<const char*>(st.T + j * st.ldt) + 8 * j;
        prefetch_w(t + 64);
        prefetch_w(t + 96);
      }
    }

    KRT_INLINE void columns(Vec (*col)[P]) const {
#pragma GCC unroll 4
      for (int j = 0; j < W; ++j)
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p) col[j][p] = c[j][p];
    }
  };
};

}  // namespace krt_avx2

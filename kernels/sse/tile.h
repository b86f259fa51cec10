// Register tiles of the SSE4_2 set: 8 x 4 with eight accumulators of four
// floats in the rotated layout. Lane i of accumulator (q, p) holds tile
// element (4q + i, i xor p): one aligned B row is loaded per step and used in
// four lane orders. Each product is rounded and subtracted from a negative
// sum T, which is added to C at the end. SSE2 and SSE3 instructions only.
#pragma once
#include <pmmintrin.h>

#include <array>
#include <cstdint>

#define KRT_INLINE inline __attribute__((always_inline))

namespace krt_sse {

struct Set {
  static constexpr int mr = 8;
  static constexpr int nr = 4;
  using Vec = __m128;
  template <int H>
  static constexpr int vp = (H + 3) / 4;
  // Tile rows of the lower solve: four columns, at least one 4 x 4 block.
  using Row = __m128;
  static constexpr int row_width = 4;
  template <int H>
  static constexpr int rows = H < 4 ? 4 : H;

  static KRT_INLINE Vec bcast(const float* p) { return _mm_load1_ps(p); }
  static KRT_INLINE Vec finish(Vec c, Vec t) { return _mm_add_ps(c, t); }
  static KRT_INLINE Vec nmsub(Vec t, Vec u, Vec x) { return _mm_sub_ps(t, _mm_mul_ps(u, x)); }
  static KRT_INLINE Vec div(Vec t, Vec u) { return _mm_div_ps(t, u); }
  static KRT_INLINE __m128 row_nmsub(__m128 r, const float* l, __m128 rj) {
    return _mm_sub_ps(r, _mm_mul_ps(_mm_load1_ps(l), rj));
  }

  // Exactly H floats (2 and 1 with the other lanes zero).
  template <int H>
  static KRT_INLINE Vec load_part(const float* p) {
    if constexpr (H >= 4)
      return _mm_loadu_ps(p);
    else if constexpr (H == 2)
      return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p));
    else
      return _mm_load_ss(p);
  }

  template <int H>
  static KRT_INLINE void store_part(float* p, Vec v) {
    if constexpr (H >= 4)
      _mm_storeu_ps(p, v);
    else if constexpr (H == 2)
      _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
    else
      _mm_store_ss(p, v);
  }

  template <int H>
  static KRT_INLINE void load_col(const float* p, Vec* v) {
#pragma GCC unroll 2
    for (int i = 0; i < vp<H>; ++i) v[i] = load_part<H>(p + 4 * i);
  }

  template <int H>
  static KRT_INLINE void store_col(float* p, const Vec* v) {
#pragma GCC unroll 2
    for (int i = 0; i < vp<H>; ++i) store_part<H>(p + 4 * i, v[i]);
  }

  template <int H>
  static KRT_INLINE void to_rows(Vec (*col)[vp<H>], __m128* rows) {
#pragma GCC unroll 2
    for (int q = 0; q < vp<H>; ++q) {
      Vec r0 = col[0][q], r1 = col[1][q], r2 = col[2][q], r3 = col[3][q];
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      rows[4 * q] = r0;
      rows[4 * q + 1] = r1;
      rows[4 * q + 2] = r2;
      rows[4 * q + 3] = r3;
    }
  }

  template <int H>
  static KRT_INLINE void from_rows(const __m128* rows, Vec (*col)[vp<H>]) {
#pragma GCC unroll 2
    for (int q = 0; q < vp<H>; ++q) {
      Vec r0 = rows[4 * q], r1 = rows[4 * q + 1], r2 = rows[4 * q + 2], r3 = rows[4 * q + 3];
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      col[0][q] = r0;
      col[1][q] = r1;
      col[2][q] = r2;
      col[3][q] = r3;
    }
  }

  // Full rows of a B-side pack are 16-byte aligned (the pack is).
  template <int W>
  static KRT_INLINE void store_row(float* p, __m128 r) {
    if constexpr (W == 4)
      _mm_store_ps(p, r);
    else
      store_part<W>(p, r);
  }

  static KRT_INLINE Vec swap_pairs(Vec v) {
    return _mm_castsi128_ps(_mm_shuffle_epi32(_mm_castps_si128(v), _MM_SHUFFLE(2, 3, 0, 1)));
  }
  static KRT_INLINE Vec reverse(Vec v) {
    return _mm_castsi128_ps(_mm_shuffle_epi32(_mm_castps_si128(v), _MM_SHUFFLE(0, 1, 2, 3)));
  }

  template <int H, int W>
  struct Acc {
    static constexpr int Q = vp<H>;
    // Groups of four steps; the closing prefetch of C 30 groups before the
    // end of the k loop.
    static constexpr int group = 4;
    static constexpr std::array<int, 1> tail{30};
    Vec c[Q][4];

    // Loads and arithmetic are written out so that the compiler cannot
    // interleave the steps of a group (it would hoist all their lane orders
    // and spill accumulators); volatile keeps the statements in order.
    template <int S>
    KRT_INLINE void step(const float* a, const float* b) {
      Vec a0, a1, o, t;
      const auto* am = reinterpret_cast<const float(*)[H]>(a);
      const auto* bm = reinterpret_cast<const float(*)[W]>(b);
      if constexpr (H == 8)
        asm volatile("movups (%[a]), %[a0]\n\tmovups 16(%[a]), %[a1]"
                     : [a0] "=x"(a0), [a1] "=x"(a1)
                     : [a] "r"(a), "m"(*am));
      else if constexpr (H == 4)
        asm volatile("movups (%[a]), %[a0]" : [a0] "=x"(a0) : [a] "r"(a), "m"(*am));
      else if constexpr (H == 2)
        asm volatile("movsd (%[a]), %[a0]" : [a0] "=x"(a0) : [a] "r"(a), "m"(*am));
      else
        asm volatile("movss (%[a]), %[a0]" : [a0] "=x"(a0) : [a] "r"(a), "m"(*am));
      if constexpr (W == 4)
        asm volatile("movaps (%[b]), %[o]" : [o] "=x"(o) : [b] "r"(b), "m"(*bm));
      else if constexpr (W == 2)
        asm volatile("movddup (%[b]), %[o]" : [o] "=x"(o) : [b] "r"(b), "m"(*bm));
      else
        asm volatile("movss (%[b]), %[o]" : [o] "=x"(o) : [b] "r"(b), "m"(*bm));
      // Lane orders 1, 2 and 3 are the loaded row with adjacent pairs
      // swapped, halves swapped and reversed: each made by one copying
      // shuffle of the row itself, so that they do not wait on one another
      // and only the first product of an order needs a copy.
      Vec n, m, u;
      if constexpr (Q == 2)
        asm volatile(
            "pshufd $0xb1, %[o], %[n]\n\t"
            "pshufd $0x4e, %[o], %[m]\n\t"
            "pshufd $0x1b, %[o], %[u]\n\t"
            "movaps %[a0], %[t]\n\tmulps %[o], %[t]\n\tsubps %[t], %[c00]\n\t"
            "mulps %[a1], %[o]\n\tsubps %[o], %[c10]\n\t"
            "movaps %[a0], %[t]\n\tmulps %[n], %[t]\n\tsubps %[t], %[c01]\n\t"
            "mulps %[a1], %[n]\n\tsubps %[n], %[c11]\n\t"
            "movaps %[a0], %[t]\n\tmulps %[m], %[t]\n\tsubps %[t], %[c02]\n\t"
            "mulps %[a1], %[m]\n\tsubps %[m], %[c12]\n\t"
            "mulps %[u], %[a0]\n\tsubps %[a0], %[c03]\n\t"
            "mulps %[u], %[a1]\n\tsubps %[a1], %[c13]"
            : [c00] "+x"(c[0][0]), [c01] "+x"(c[0][1]), [c02] "+x"(c[0][2]), [c03] "+x"(c[0][3]),
              [c10] "+x"(c[1][0]), [c11] "+x"(c[1][1]), [c12] "+x"(c[1][2]), [c13] "+x"(c[1][3]),
              [a0] "+x"(a0), [a1] "+x"(a1), [o] "+x"(o), [n] "=&x"(n), [m] "=&x"(m), [u] "=&x"(u),
              [t] "=&x"(t));
      else
        asm volatile(
            "pshufd $0xb1, %[o], %[n]\n\t"
            "pshufd $0x4e, %[o], %[m]\n\t"
            "pshufd $0x1b, %[o], %[u]\n\t"
            "mulps %[a0], %[o]\n\tsubps %[o], %[c00]\n\t"
            "mulps %[a0], %[n]\n\tsubps %[n], %[c01]\n\t"
            "mulps %[a0], %[m]\n\tsubps %[m], %[c02]\n\t"
            "mulps %[u], %[a0]\n\tsubps %[a0], %[c03]"
            : [c00] "+x"(c[0][0]), [c01] "+x"(c[0][1]), [c02] "+x"(c[0][2]), [c03] "+x"(c[0][3]),
              [a0] "+x"(a0), [o] "+x"(o), [n] "=&x"(n), [m] "=&x"(m), [u] "=&x"(u));
      (void)t;
      (void)a1;
    }

    // Once a group, ahead of its first step.
    template <int P, int S, class St>
    KRT_INLINE void prefetch(const St& st) {
      if constexpr (S == 0) {
        const char* pa = reinterpret_cast<const char*>(st.a);
        _mm_prefetch(pa + 512, _MM_HINT_T0);
        if constexpr (H == 8) _mm_prefetch(pa + 576, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(st.b) + 384, _MM_HINT_T0);
        _mm_prefetch(st.next + 8 + 8 * st.g, _MM_HINT_T0);
      }
    }

    template <class St>
    KRT_INLINE void start(const St&) {
#pragma GCC unroll 4
      for (int p = 0; p < 4; ++p)
#pragma GCC unroll 2
        for (int q = 0; q < Q; ++q) c[q][p] = _mm_setzero_ps();
    }

    // As the last 30 groups begin: the line of the tile's last row in each
    // of its columns.
    template <int P, class St>
    KRT_INLINE void enter(const St& st) {
#pragma GCC unroll 4
      for (int j = 0; j < W; ++j)
        _mm_prefetch(reinterpret_cast<const char*>(st.T + j * st.ldt + H - 1), _MM_HINT_T0);
    }

    // Un-rotation: row r of tile column j sits in accumulator (q, r xor j);
    // interleave accumulator pairs, then pick each column with one shuffle.
    KRT_INLINE void columns(Vec (*col)[Q]) const {
#pragma GCC unroll 2
      for (int q = 0; q < Q; ++q) {
        const Vec u0 = _mm_unpacklo_ps(c[q][0], c[q][1]);
        const Vec u1 = _mm_unpackhi_ps(c[q][0], c[q][1]);
        const Vec u2 = _mm_unpacklo_ps(c[q][2], c[q][3]);
        const Vec u3 = _mm_unpackhi_ps(c[q][2], c[q][3]);
        const Vec x[4] = {_mm_shuffle_ps(u0, u3, _MM_SHUFFLE(3, 0, 3, 0)),
                          _mm_shuffle_ps(u0, u3, _MM_SHUFFLE(2, 1, 2, 1)),
                          _mm_shuffle_ps(u2, u1, _MM_SHUFFLE(3, 0, 3, 0)),
                          _mm_shuffle_ps(u2, u1, _MM_SHUFFLE(2, 1, 2, 1))};
#pragma GCC unroll 4
        for (int j = 0; j < W; ++j) col[j][q] = x[j];
      }
    }
  };
};

}  // namespace krt_sse

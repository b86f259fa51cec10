// The 48 x 8 register tile of this set, as traits of the level-3 sweep
// (kernels/level3_sweep.h): 24 accumulators of sixteen floats for a 48 x 8
// tile, each B element broadcast once per step into its three multiply-
// subtracts, the k loop in groups of four steps with two C passes of W
// groups and eight closing groups.
//
// Per element the sum starts at +0.0, takes one fused multiply-subtract per
// k in increasing order and is added to C once, so tile class and phase
// split never change a bit.
//
// Reads stay inside the operands: tiles of fewer than 16 rows load only
// their own R floats of each A group (the lanes above are zero, computed
// along and never stored), and nothing is loaded ahead of the step that
// uses it; only prefetches look further.
#pragma once
#include <array>
#include <cstdint>

#include "kernels/avx512/intrin.h"
#include "kernels/level3_sweep.h"

#define KRT_AVX512_INLINE inline __attribute__((always_inline))

namespace krt_avx512 {

using krt_level3::ic;
using krt_level3::unrolled;

KRT_AVX512_INLINE void prefetch_l1(const void* p) {
  _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
}
KRT_AVX512_INLINE void prefetch_l2(const void* p) {
  _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T1);
}
KRT_AVX512_INLINE void prefetch_w(const void* p) { _m_prefetchw(const_cast<void*>(p)); }

// acc - a*b with one rounding, always in the form that keeps the sum in
// its register: left to choose, the compiler rotates the 24 sums of a
// 48 x 8 tile through other registers and spills.
KRT_AVX512_INLINE __m512 nmadd(__m512 acc, __m512 a, __m512 b) {
  asm("vfnmadd231ps %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
  return acc;
}

// The low R floats of p in the low lanes of a vector, the others zero.
template <int R>
KRT_AVX512_INLINE __m512 load_low(const float* p) {
  if constexpr (R == 16)
    return _mm512_loadu_ps(p);
  else if constexpr (R == 8)
    return _mm512_zextps256_ps512(_mm256_loadu_ps(p));
  else if constexpr (R == 4)
    return _mm512_zextps128_ps512(_mm_loadu_ps(p));
  else if constexpr (R == 2)
    return _mm512_zextps128_ps512(
        _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  else
    return _mm512_zextps128_ps512(_mm_load_ss(p));
}

// The low R lanes of v to p.
template <int R>
KRT_AVX512_INLINE void store_low(float* p, __m512 v) {
  if constexpr (R == 16)
    _mm512_storeu_ps(p, v);
  else if constexpr (R == 8)
    _mm256_storeu_ps(p, _mm512_castps512_ps256(v));
  else if constexpr (R == 4)
    _mm_storeu_ps(p, _mm512_castps512_ps128(v));
  else if constexpr (R == 2)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm512_castps512_ps128(v)));
  else
    _mm_store_ss(p, _mm512_castps512_ps128(v));
}

// Lanes 8 .. 8+R-1 of v (R <= 4) to p.
template <int R>
KRT_AVX512_INLINE void store_high(float* p, __m512 v) {
  const __m128 h = _mm512_extractf32x4_ps(v, 2);
  if constexpr (R == 4)
    _mm_storeu_ps(p, h);
  else if constexpr (R == 2)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(h));
  else
    _mm_store_ss(p, h);
}

// Sixteen rows of eight columns c[j] to eight row pairs and back (the map is
// its own inverse): r[q] holds row q of the sixteen in lanes 0-7 and row
// q + 8 in lanes 8-15, each row as its eight column values in order.
KRT_AVX512_INLINE void pair_transpose(const __m512 (&c)[8], __m512 (&r)[8]) {
  __m512d u[8];
  unrolled<2>([&]<int H>(ic<H>) KRT_L3_ALWAYS {
    const __m512 a = c[4 * H], b = c[4 * H + 1], x = c[4 * H + 2], y = c[4 * H + 3];
    // Neighbouring columns interleaved by single floats, then by pairs:
    // 128-bit lane L of u[4H + t] holds row 4L + t, columns 4H .. 4H+3.
    const __m512d lo01 = _mm512_castps_pd(_mm512_unpacklo_ps(a, b));
    const __m512d hi01 = _mm512_castps_pd(_mm512_unpackhi_ps(a, b));
    const __m512d lo23 = _mm512_castps_pd(_mm512_unpacklo_ps(x, y));
    const __m512d hi23 = _mm512_castps_pd(_mm512_unpackhi_ps(x, y));
    u[4 * H + 0] = _mm512_unpacklo_pd(lo01, lo23);
    u[4 * H + 1] = _mm512_unpackhi_pd(lo01, lo23);
    u[4 * H + 2] = _mm512_unpacklo_pd(hi01, hi23);
    u[4 * H + 3] = _mm512_unpackhi_pd(hi01, hi23);
  });
  unrolled<4>([&]<int T>(ic<T>) KRT_L3_ALWAYS {
    const __m512 left = _mm512_castpd_ps(u[T]), right = _mm512_castpd_ps(u[4 + T]);
    // Rows T, T+8 (lanes 0 and 2) and rows T+4, T+12 (lanes 1 and 3) of both
    // halves, then the halves put side by side.
    const __m512 even = _mm512_shuffle_f32x4(left, right, 0x88);
    const __m512 odd = _mm512_shuffle_f32x4(left, right, 0xdd);
    r[T] = _mm512_shuffle_f32x4(even, even, 0xd8);
    r[T + 4] = _mm512_shuffle_f32x4(odd, odd, 0xd8);
  });
}

// Element `Lane` (0 to 7) of a column segment of L in lanes 0-7 and element
// Lane + 8 in lanes 8-15.
template <int Lane>
KRT_AVX512_INLINE __m512 pair_multiplier(__m512 l) {
  const __m512 halves = _mm512_shuffle_f32x4(l, l, Lane < 4 ? 0xa0 : 0xf5);
  return _mm512_permute_ps(halves, (Lane % 4) * 0x55);
}

struct Set {
  static constexpr int mr = 48;
  static constexpr int nr = 8;
  using Vec = __m512;
  template <int H>
  static constexpr int vp = (H + 15) / 16;

  static KRT_AVX512_INLINE Vec bcast(const float* p) { return _mm512_set1_ps(*p); }
  static KRT_AVX512_INLINE Vec div(Vec t, Vec u) { return _mm512_div_ps(t, u); }
  static KRT_AVX512_INLINE Vec nmsub(Vec t, Vec u, Vec x) { return _mm512_fnmadd_ps(u, x, t); }
  // C + S: the sums are accumulated negatively from +0.0.
  static KRT_AVX512_INLINE Vec finish(Vec c, Vec s) { return _mm512_add_ps(c, s); }

  // H rows of one tile column; short columns touch only their own rows.
  template <int H>
  static KRT_AVX512_INLINE void load_col(const float* p, Vec* v) {
    unrolled<vp<H>>([&]<int P>(ic<P>)
                        KRT_L3_ALWAYS { v[P] = load_low<(H < 16 ? H : 16)>(p + 16 * P); });
  }
  template <int H>
  static KRT_AVX512_INLINE void store_col(float* p, const Vec* v) {
    unrolled<vp<H>>([&]<int P>(ic<P>)
                        KRT_L3_ALWAYS { store_low<(H < 16 ? H : 16)>(p + 16 * P, v[P]); });
  }

  // The upper solve streams its own output sliver into the second-level
  // cache, not the next one.
  static constexpr bool run_walks_own_sliver = true;

  // ---- Lower solve: tile rows --------------------------------------------
  // Strips of 16 rows or more hold row pairs, rows q and q + 8 of each group
  // of 16 in one vector; shorter strips one row a vector. Each row's tile
  // columns stand in lanes 0 to W-1 of its half.
  using Row = __m512;
  static constexpr int row_width = 8;
  template <int H>
  static constexpr int rows = H >= 16 ? H / 2 : H;

  template <int H>
  static KRT_AVX512_INLINE void to_rows(Vec (*col)[vp<H>], Row* r) {
    unrolled<vp<H>>([&]<int G>(ic<G>) KRT_L3_ALWAYS {
      __m512 c[8], t[8];
      unrolled<8>([&]<int J>(ic<J>) KRT_L3_ALWAYS { c[J] = col[J][G]; });
      pair_transpose(c, t);
      unrolled<(H >= 16 ? 8 : H)>([&]<int Q>(ic<Q>) KRT_L3_ALWAYS { r[8 * G + Q] = t[Q]; });
    });
  }
  template <int H>
  static KRT_AVX512_INLINE void from_rows(const Row* r, Vec (*col)[vp<H>]) {
    unrolled<vp<H>>([&]<int G>(ic<G>) KRT_L3_ALWAYS {
      __m512 t[8], c[8];
      unrolled<8>([&]<int Q>(ic<Q>)
                      KRT_L3_ALWAYS { t[Q] = Q < rows<H> ? r[8 * G + Q] : _mm512_setzero_ps(); });
      pair_transpose(t, c);
      unrolled<8>([&]<int J>(ic<J>) KRT_L3_ALWAYS { col[J][G] = c[J]; });
    });
  }

  // Strips of fewer than 16 rows: row i -= L(i, j) row j, the element
  // broadcast from the diagonal block.
  static KRT_AVX512_INLINE Row row_nmsub(Row r, const float* l, Row rj) {
    return _mm512_fnmadd_ps(_mm512_set1_ps(*l), rj, r);
  }

  // Strips of 16 rows or more, pivot by pivot: the pivot row copied into
  // both halves, each later row pair updated by one fused multiply-subtract
  // with a multiplier of its two rows' elements of the pivot's column; a
  // pair whose lower row is the pivot or above it updates its upper row
  // alone, under a mask, and a pair above the pivot not at all. So the
  // diagonal and everything above it, which stand in the masked lanes of
  // those multipliers, never reach a result. L(i, p) lies at ld[p*H + i].
  template <int H>
  requires(H >= 16) static KRT_AVX512_INLINE void solve_rows(Row* r, const float* ld) {
    constexpr int G = H / 16;
    unrolled<H>([&]<int P>(ic<P>) KRT_L3_ALWAYS {
      constexpr int gp = P / 16, q0 = P % 16;
      const __m512 half = r[8 * gp + q0 % 8];
      const __m512 pivot = _mm512_shuffle_f32x4(half, half, q0 < 8 ? 0x44 : 0xee);
      unrolled<G - gp>([&]<int D>(ic<D>) KRT_L3_ALWAYS {
        constexpr int g = gp + D;
        const __m512 l = _mm512_loadu_ps(ld + P * H + 16 * g);
        unrolled<8>([&]<int Q>(ic<Q>) KRT_L3_ALWAYS {
          constexpr int lower = 16 * g + Q, upper = lower + 8;
          if constexpr (upper > P) {
            const __m512 mult = pair_multiplier<Q>(l);
            Row& v = r[8 * g + Q];
            if constexpr (lower > P)
              v = _mm512_fnmadd_ps(mult, pivot, v);
            else
              v = _mm512_mask3_fnmadd_ps(mult, pivot, v, 0xff00);
          }
        });
      });
    });
  }

  // The tile's H packed rows of WB values, row i at xr + i*W. Eight-wide
  // rows of two neighbouring vectors go out joined, sixteen floats a store.
  template <int H, int WB>
  static KRT_AVX512_INLINE void store_rows(float* xr, int64_t W, const Row* r) {
    if constexpr (H >= 16) {
      unrolled<H / 16>([&]<int G>(ic<G>) KRT_L3_ALWAYS {
        float* x = xr + 16 * G * W;
        if constexpr (WB == 8) {
          unrolled<4>([&]<int Q2>(ic<Q2>) KRT_L3_ALWAYS {
            const __m512 a = r[8 * G + 2 * Q2], b = r[8 * G + 2 * Q2 + 1];
            _mm512_storeu_ps(x + 2 * Q2 * W, _mm512_shuffle_f32x4(a, b, 0x44));
            _mm512_storeu_ps(x + (2 * Q2 + 8) * W, _mm512_shuffle_f32x4(a, b, 0xee));
          });
        } else {
          unrolled<8>([&]<int Q>(ic<Q>) KRT_L3_ALWAYS {
            store_low<WB>(x + Q * W, r[8 * G + Q]);
            store_high<WB>(x + (Q + 8) * W, r[8 * G + Q]);
          });
        }
      });
    } else if constexpr (WB == 8 && H >= 2) {
      unrolled<H / 2>([&]<int I>(ic<I>) KRT_L3_ALWAYS {
        _mm512_storeu_ps(xr + 2 * I * W, _mm512_shuffle_f32x4(r[2 * I], r[2 * I + 1], 0x44));
      });
    } else {
      unrolled<H>([&]<int I>(ic<I>) KRT_L3_ALWAYS { store_low<WB>(xr + I * W, r[I]); });
    }
  }

  // ---- The k loop of one H x W tile ----------------------------------------
  template <int H, int W>
  struct Acc {
    static constexpr int P = vp<H>;
    // Groups of four steps; counted from the end: the first C pass (W
    // groups), the second (W groups) and the closing phase (8 groups).
    static constexpr int group = 4;
    static constexpr std::array<int, 3> tail{W, W, 8};
    // The next-sliver stream moves on 64 bytes a group in 8-column tiles
    // and holds still in narrower ones.
    static constexpr int walk_step = W == 8 ? 1 : 0;
    // C lines prefetched per column in a C pass: rows 15, 31 and 47 of the
    // tile for 32 rows and more, rows 15 and 31 for 16, row 15 below.
    static constexpr int c_lines = H >= 32 ? 3 : H == 16 ? 2 : 1;
    Vec c[W][P];

    template <class St>
    KRT_AVX512_INLINE void start(const St&) {
      unrolled<W>([&]<int J>(ic<J>) KRT_L3_ALWAYS {
        unrolled<P>([&]<int V>(ic<V>) KRT_L3_ALWAYS { c[J][V] = _mm512_setzero_ps(); });
      });
    }

    template <int S>
    KRT_AVX512_INLINE void step(const float* a, const float* b) {
      Vec av[P];
      load_col<H>(a, av);
      unrolled<W>([&]<int J>(ic<J>) KRT_L3_ALWAYS {
        const Vec bj = _mm512_set1_ps(b[J]);
        unrolled<P>([&]<int V>(ic<V>) KRT_L3_ALWAYS { c[J][V] = nmadd(c[J][V], av[V], bj); });
      });
    }

    // A step after the groups, with the B look-ahead of a group's first.
    KRT_AVX512_INLINE void single(const float* a, const float* b) {
      if constexpr (W >= 2) prefetch_l1(reinterpret_cast<const char*>(b) + 1536);
      step<0>(a, b);
    }

    // B look-ahead in steps 0 and 2 (48 and 50 steps ahead in an 8-column
    // sliver), the C pass lines in steps 0 to 2, the next-sliver line in
    // step 3.
    template <int Ph, int S, class St>
    KRT_AVX512_INLINE void prefetch(const St& st) {
      const char* b = reinterpret_cast<const char*>(st.b);
      if constexpr (W >= 2 && S == 0) prefetch_l1(b + 1536);
      if constexpr (W >= 2 && S == 2) prefetch_l1(b + 1536 + 8 * W);
      if constexpr ((Ph == 1 || Ph == 2) && S < c_lines)
        prefetch_w(reinterpret_cast<const char*>(st.T + st.i * st.ldt) + 60 + 64 * S);
      if constexpr (S == 3) prefetch_l2(st.next + 64 * st.g);
    }

    KRT_AVX512_INLINE void columns(Vec (*col)[P]) const {
      unrolled<W>([&]<int J>(ic<J>) KRT_L3_ALWAYS {
        unrolled<P>([&]<int V>(ic<V>) KRT_L3_ALWAYS { col[J][V] = c[J][V]; });
      });
    }
  };
};

}  // namespace krt_avx512

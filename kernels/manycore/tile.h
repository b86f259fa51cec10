// The 16 x 28 register tile of the many-core set, as traits of the level-3
// sweep (kernels/level3_sweep.h). A tile of h rows and w columns keeps w
// accumulators of sixteen floats (accumulator j is tile column j, lane i row
// i) and four registers of A columns, loaded four k steps ahead: 28 + 4 are
// all 32 vector registers, so B never takes one and every multiply-add
// broadcasts its B element from memory. Tiles of fewer than 16 rows compute
// all sixteen lanes and store only their own rows.
//
// Every sum starts at +0.0 and takes one fused negated multiply-add per k in
// increasing order; C (or B in the solves) is added once at the end.
//
// Only AVX-512 Foundation at 512 bits: the narrow moves of C, B and the
// packs use the VEX forms of AVX (which reach only the low sixteen
// registers), and a short column is added at full width and its low lanes
// stored, so nothing needs AVX-512VL.
//
// Reads ahead: every tile loads A columns 0 to 3 whatever k is and each group
// loads four columns past its own, 64 bytes each whatever h is: up to 256
// bytes past a packed A block (the update; the lower solve's L pack reaches
// 72), and up to 192 bytes past the upper solve's output pack.
#pragma once
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "kernels/level3_sweep.h"

// GCC 12's 512-bit intrinsics start many results from a deliberately
// undefined vector, which its uninitialised-use warnings then report at every
// inlined call of the tiles.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace krt_manycore {

#define KRT_MC_INLINE inline __attribute__((always_inline))

KRT_MC_INLINE void prefetch_t0(const void* p) {
  _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
}
KRT_MC_INLINE void prefetch_t1(const void* p) {
  _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T1);
}
KRT_MC_INLINE void prefetch_w(const void* p) { _m_prefetchw(const_cast<void*>(p)); }

// acc - x * b[0] in one rounding, b broadcast from memory. Written out so
// that the sum keeps its register: left to itself the compiler sometimes
// writes the sum over the A register that dies in the step and then has to
// shuffle (and spill) accumulators around the k loop.
KRT_MC_INLINE __m512 nmadd(__m512 acc, __m512 x, const float* b) {
  asm("vfnmadd231ps %[b]%{1to16%}, %[x], %[acc]" : [acc] "+v"(acc) : [x] "v"(x), [b] "m"(*b));
  return acc;
}

// Prefetch distances in bytes from the first element a group of eight k
// steps uses: packed B by tile width, packed A (28-column tiles only) by
// tile height.
template <int W>
constexpr auto b_ahead() {
  if constexpr (W == 28) {
    std::array<int, 14> d{};
    for (int i = 0; i < 14; ++i) d[i] = 2432 + 64 * i;
    return d;
  } else if constexpr (W == 16) {
    return std::array<int, 8>{2432, 2560, 2688, 2816, 2880, 3008, 3136, 3264};
  } else if constexpr (W == 8) {
    return std::array<int, 4>{2432, 2560, 2880, 3008};
  } else {
    return std::array<int, 2>{2432, 2880};
  }
}
template <int H, int W>
constexpr auto a_ahead() {
  if constexpr (W != 28)
    return std::array<int, 0>{};
  else if constexpr (H == 16)
    return std::array<int, 8>{1408, 1472, 1536, 1600, 1664, 1728, 2304, 2368};
  else if constexpr (H == 8)
    return std::array<int, 4>{1408, 1472, 1536, 1600};
  else if constexpr (H == 4)
    return std::array<int, 2>{1408, 1472};
  else
    return std::array<int, 1>{1408};
}

struct Set {
  static constexpr int mr = 16;
  static constexpr int nr = 28;
  using Vec = __m512;
  template <int H>
  static constexpr int vp = 1;
  // Tile rows of the lower solve: sixteen tile columns to a row, every
  // column block transposed as a whole 16 x 16.
  using Row = __m512;
  static constexpr int row_width = 16;
  template <int H>
  static constexpr int rows = 16;
  // The upper solve's second-level walk runs over its own output sliver.
  static constexpr bool run_walks_own_sliver = true;

  static KRT_MC_INLINE Vec bcast(const float* p) { return _mm512_set1_ps(*p); }
  // C + s, C the first operand (a NaN of C is the one that comes out).
  // Written out so that the addition stays with the load of C: sunk to the
  // store, it would keep every loaded column of a short tile live across
  // the others' stores (which the loads cannot pass) and spill them.
  static KRT_MC_INLINE Vec finish(Vec c, Vec s) {
    asm("vaddps %[s], %[c], %[s]" : [s] "+v"(s) : [c] "v"(c));
    return s;
  }
  static KRT_MC_INLINE Vec nmsub(Vec t, Vec u, Vec x) { return _mm512_fnmadd_ps(u, x, t); }
  static KRT_MC_INLINE Vec div(Vec t, Vec u) { return _mm512_div_ps(t, u); }
  static KRT_MC_INLINE Row row_nmsub(Row r, const float* l, Row rj) {
    return _mm512_fnmadd_ps(_mm512_set1_ps(*l), rj, r);
  }

  // H floats of a column in the low lanes; the lanes above them are never
  // stored. (GCC 12 builds the zero-extending casts through memory.)
  template <int H>
  static KRT_MC_INLINE void load_col(const float* p, Vec* v) {
    if constexpr (H == 16)
      v[0] = _mm512_loadu_ps(p);
    else if constexpr (H == 8)
      v[0] = _mm512_castps256_ps512(_mm256_loadu_ps(p));
    else if constexpr (H == 4)
      v[0] = _mm512_castps128_ps512(_mm_loadu_ps(p));
    else if constexpr (H == 2)
      v[0] = _mm512_castps128_ps512(
          _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    else
      v[0] = _mm512_castps128_ps512(_mm_load_ss(p));
  }

  // The low H lanes only.
  template <int H>
  static KRT_MC_INLINE void store_col(float* p, const Vec* v) {
    if constexpr (H == 16)
      _mm512_storeu_ps(p, v[0]);
    else if constexpr (H == 8)
      _mm256_storeu_ps(p, _mm512_castps512_ps256(v[0]));
    else if constexpr (H == 4)
      _mm_storeu_ps(p, _mm512_castps512_ps128(v[0]));
    else if constexpr (H == 2)
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p),
                       _mm_castps_si128(_mm512_castps512_ps128(v[0])));
    else
      _mm_store_ss(p, _mm512_castps512_ps128(v[0]));
  }

  // 16 x 16 transpose: 32- and 64-bit interleaves of rows 4g .. 4g+3 first
  // transpose the 4 x 4 blocks inside each 128-bit lane, then 128-bit lane
  // shuffles move the blocks to their places.
  static KRT_MC_INLINE void transpose16(const __m512* in, __m512* out) {
    __m512 t[16], u[16];
    krt_level3::unrolled<8>([&](auto q) KRT_L3_ALWAYS {
      constexpr int Q = decltype(q)::value;
      t[2 * Q] = _mm512_unpacklo_ps(in[2 * Q], in[2 * Q + 1]);
      t[2 * Q + 1] = _mm512_unpackhi_ps(in[2 * Q], in[2 * Q + 1]);
    });
    // Lane L of u[4g + s] holds rows 4g .. 4g+3 of column 4L + s.
    krt_level3::unrolled<4>([&](auto g) KRT_L3_ALWAYS {
      constexpr int G = decltype(g)::value;
      const __m512d t0 = _mm512_castps_pd(t[4 * G]), t1 = _mm512_castps_pd(t[4 * G + 1]);
      const __m512d t2 = _mm512_castps_pd(t[4 * G + 2]), t3 = _mm512_castps_pd(t[4 * G + 3]);
      u[4 * G] = _mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2));
      u[4 * G + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2));
      u[4 * G + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3));
      u[4 * G + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3));
    });
    krt_level3::unrolled<4>([&](auto s) KRT_L3_ALWAYS {
      constexpr int S = decltype(s)::value;
      const __m512 a = _mm512_shuffle_f32x4(u[S], u[4 + S], 0x44);
      const __m512 b = _mm512_shuffle_f32x4(u[S], u[4 + S], 0xEE);
      const __m512 c = _mm512_shuffle_f32x4(u[8 + S], u[12 + S], 0x44);
      const __m512 d = _mm512_shuffle_f32x4(u[8 + S], u[12 + S], 0xEE);
      out[S] = _mm512_shuffle_f32x4(a, c, 0x88);
      out[4 + S] = _mm512_shuffle_f32x4(a, c, 0xDD);
      out[8 + S] = _mm512_shuffle_f32x4(b, d, 0x88);
      out[12 + S] = _mm512_shuffle_f32x4(b, d, 0xDD);
    });
    // Whole vectors out: seeing through the shuffles, GCC 12 takes single
    // lanes of short strips with 256-bit EVEX extracts, which need VL.
    krt_level3::unrolled<16>([&](auto i) KRT_L3_ALWAYS { asm("" : "+v"(out[i])); });
  }

  template <int H>
  static KRT_MC_INLINE void to_rows(Vec (*col)[1], Row* r) {
    __m512 in[16];
    krt_level3::unrolled<16>([&](auto j) KRT_L3_ALWAYS { in[j] = col[j][0]; });
    transpose16(in, r);
  }

  template <int H>
  static KRT_MC_INLINE void from_rows(const Row* r, Vec (*col)[1]) {
    __m512 out[16];
    transpose16(r, out);
    krt_level3::unrolled<16>([&](auto j) KRT_L3_ALWAYS { col[j][0] = out[j]; });
  }

  // Row i := row i - L(i, c) row c for c < i, by columns c, every element of
  // L broadcast from the sliver's column c; the diagonal is one and unread.
  template <int H>
  static KRT_MC_INLINE void solve_rows(Row* r, const float* l) {
    krt_level3::unrolled<H - 1>([&](auto c) KRT_L3_ALWAYS {
      constexpr int C = decltype(c)::value;
      krt_level3::unrolled<H - 1 - C>([&](auto i) KRT_L3_ALWAYS {
        constexpr int I = C + 1 + decltype(i)::value;
        r[I] = row_nmsub(r[I], l + C * H + I, r[C]);
      });
    });
  }

  // The first W lanes of a row into a B-side pack row.
  template <int W>
  static KRT_MC_INLINE void store_row(float* p, Row r) {
    if constexpr (W == 16)
      _mm512_storeu_ps(p, r);
    else
      _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << W) - 1), r);
  }

  // Hooks of the sweep. Once per call: the first 14 lines of both operands.
  static KRT_MC_INLINE void enter(const void* a, const void* b) {
    krt_level3::unrolled<14>([&](auto i) KRT_L3_ALWAYS {
      prefetch_t0(static_cast<const char*>(a) + 64 * decltype(i)::value);
      prefetch_t0(static_cast<const char*>(b) + 64 * decltype(i)::value);
    });
  }
  // Each row sliver: the B side's next 12 lines.
  static KRT_MC_INLINE void sliver_begin(const void* b) {
    krt_level3::unrolled<12>([&](auto i) KRT_L3_ALWAYS {
      prefetch_t0(static_cast<const char*>(b) + 896 + 64 * decltype(i)::value);
    });
  }
  // After tile column j is stored: the lines the next row sliver reads first
  // of B (j < 14), then those the next tile of this sliver reads of A.
  static KRT_MC_INLINE void stored(int j, const void* b, const void* a) {
    if (j < 14)
      prefetch_t0(static_cast<const char*>(b) + 64 * j);
    else if (j < 28)
      prefetch_t0(static_cast<const char*>(a) + 64 * (j - 14));
  }

  template <int H, int W>
  struct Acc {
    // Groups of eight k steps; the last P groups prefetch the tile's C (or
    // B) columns with write intent, the P before them into the second-level
    // cache, two columns a group (one in tiles of 8, 4 and 2 columns).
    static constexpr int group = 8;
    static constexpr int P = W / 2;
    static constexpr std::array<int, 2> tail{P, P};
    __m512 c[W];
    __m512 x[4];  // A columns p .. p+3, or the next four

    template <class St>
    KRT_MC_INLINE void start(const St& st) {
      krt_level3::unrolled<W>([&](auto j) KRT_L3_ALWAYS { c[j] = _mm512_setzero_ps(); });
      krt_level3::unrolled<4>([&](auto r) KRT_L3_ALWAYS { x[r] = _mm512_loadu_ps(st.a + r * H); });
    }

    // Step S uses A register S mod 4 and then loads it with the column four
    // steps ahead.
    template <int S>
    KRT_MC_INLINE void step(const float* a, const float* b) {
      constexpr int R = S % 4;
      krt_level3::unrolled<W>([&](auto j) KRT_L3_ALWAYS { c[j] = nmadd(c[j], x[R], b + j); });
      x[R] = _mm512_loadu_ps(a + 4 * H);
    }

    // The steps after the groups use the first register, then load the
    // next column into it.
    KRT_MC_INLINE void single(const float* a, const float* b) {
      krt_level3::unrolled<W>([&](auto j) KRT_L3_ALWAYS { c[j] = nmadd(c[j], x[0], b + j); });
      x[0] = _mm512_loadu_ps(a + H);
    }

    // The prefetches of a group, spread over its steps: B lines ahead, A
    // lines ahead, one line of the second-level walk, then the phase's
    // columns of the tile (at byte 60, the sixteenth row of a full one).
    static constexpr int nb = int(b_ahead<W>().size());
    static constexpr int na = int(a_ahead<H, W>().size());
    static constexpr int nwalk = W == 28 ? 1 : 0;
    static constexpr int ncol = W >= 16 ? 2 : P > 0 ? 1 : 0;
    template <int Ph>
    static constexpr int slots = nb + na + nwalk + (Ph > 0 ? ncol : 0);

    template <int Ph, int Q, class St>
    KRT_MC_INLINE void slot(const St& st) {
      const char* pa = reinterpret_cast<const char*>(st.a);
      const char* pb = reinterpret_cast<const char*>(st.b);
      if constexpr (Q < nb) {
        prefetch_t0(pb + b_ahead<W>()[Q]);
      } else if constexpr (Q < nb + na) {
        prefetch_t0(pa + a_ahead<H, W>()[Q - nb]);
      } else if constexpr (Q < nb + na + nwalk) {
        prefetch_t1(st.next + 64 * st.g);
      } else {
        const int64_t col = 2 * st.i + (ncol == 2 ? Q - (nb + na + nwalk) : 1);
        const char* t = reinterpret_cast<const char*>(st.T + col * st.ldt) + 60;
        if constexpr (Ph == 1)
          prefetch_t1(t);
        else
          prefetch_w(t);
      }
    }

    template <int Ph, int S, class St>
    KRT_MC_INLINE void prefetch(const St& st) {
      constexpr int N = slots<Ph>;
      constexpr int from = S * N / group, to = (S + 1) * N / group;
      krt_level3::unrolled<to - from>(
          [&](auto q) KRT_L3_ALWAYS { slot<Ph, from + decltype(q)::value>(st); });
    }

    KRT_MC_INLINE void columns(Vec (*col)[1]) const {
      krt_level3::unrolled<W>([&](auto j) KRT_L3_ALWAYS { col[j][0] = c[j]; });
    }
  };
};

}  // namespace krt_manycore

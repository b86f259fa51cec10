// Register tiles of the bf16 update for the generic level-3 sweep: 48 x 8,
// held in 24 accumulators of 16 singles (three row groups by eight columns),
// and the 27 shapes of the edges. A step of the sweep is one pair group
// (two k values): one VDPBF16PS per accumulator with a vector of 16 A pair
// words and a broadcast B pair word; a group is four pair groups.
//
// Every C element has one accumulator lane, which starts at +0 and takes the
// pair groups in increasing k, the odd k's last value last with a zero
// partner; C - sum is formed once. So the result of an element depends only
// on its row of A, its column of B and its value of C, never on the tile.
//
// Reads stay inside the operands: A is loaded in the step that uses it, and
// slivers of fewer than 16 rows load exactly their h pair words (and their
// h tail values), so neither the end of a pack nor the end of a mapping is
// crossed; B is read word by word. Lanes past a short sliver's h rows carry
// values that are never stored.
#pragma once
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "kernels/level3_sweep.h"
#include "kernels/shared512/simd512.h"

// As in simd512.h: GCC 12's undefined starting vectors of the 512-bit
// intrinsics, here also reported as certainly uninitialised.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#define KRT_BF16_INLINE inline __attribute__((always_inline))

namespace krt_bf16 {

KRT_BF16_INLINE const char* bytes(const uint16_t* p) { return reinterpret_cast<const char*>(p); }

// The pair words of one pair group of an H-row sliver, row group g (16 rows)
// of it, in the low lanes.
template <int H>
KRT_BF16_INLINE __m512i pair_words(const uint16_t* a, int g) {
  const char* p = bytes(a) + 64 * g;
  if constexpr (H >= 16)
    return _mm512_loadu_si512(p);
  else if constexpr (H == 8)
    return _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  else if constexpr (H == 4)
    return _mm512_zextsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  else if constexpr (H == 2)
    return _mm512_zextsi128_si512(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  else
    return _mm512_zextsi128_si512(_mm_loadu_si32(p));
}

// The tail column of an odd k, row group g: each A value in the low half of
// its pair word, zero in the high half.
template <int H>
KRT_BF16_INLINE __m512i tail_words(const uint16_t* a, int g) {
  const char* p = bytes(a) + 32 * g;
  __m256i h;
  if constexpr (H >= 16)
    h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  else if constexpr (H == 8)
    h = _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  else if constexpr (H == 4)
    h = _mm256_zextsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  else if constexpr (H == 2)
    h = _mm256_zextsi128_si256(_mm_loadu_si32(p));
  else
    h = _mm256_zextsi128_si256(_mm_loadu_si16(p));
  return _mm512_cvtepu16_epi32(h);
}

KRT_BF16_INLINE __m512 dot(__m512 acc, __m512i a, __m512i b) {
  return _mm512_dpbf16_ps(acc, (__m512bh)a, (__m512bh)b);
}

KRT_BF16_INLINE void prefetch_t0(const char* p) { _mm_prefetch(p, _MM_HINT_T0); }
KRT_BF16_INLINE void prefetch_w(const char* p) { _m_prefetchw(const_cast<char*>(p)); }

struct Set {
  static constexpr int mr = 48;
  static constexpr int nr = 8;
  using Vec = __m512;
  template <int H>
  static constexpr int vp = H >= 16 ? H / 16 : 1;
  // Half-words, two k values to a pair word.
  using form = krt_level3::pack_form<uint16_t, 2>;

  static KRT_BF16_INLINE Vec finish(Vec c, Vec s) { return _mm512_sub_ps(c, s); }

  // H rows of one C column; short columns move exactly their own rows.
  template <int H>
  static KRT_BF16_INLINE void load_col(const float* p, Vec* v) {
    if constexpr (H >= 16) {
#pragma GCC unroll 4
      for (int i = 0; i < H / 16; ++i) v[i] = vf<16>::load(p + 16 * i);
    } else if constexpr (H == 8) {
      v[0] = _mm512_zextps256_ps512(vf<8>::load(p));
    } else {
      v[0] = _mm512_zextps128_ps512(vf<H>::load(p));
    }
  }

  template <int H>
  static KRT_BF16_INLINE void store_col(float* p, const Vec* v) {
    if constexpr (H >= 16) {
#pragma GCC unroll 4
      for (int i = 0; i < H / 16; ++i) vf<16>::store(p + 16 * i, v[i]);
    } else {
      vf<H>::store(p, low<H>(v[0]));
    }
  }

  template <int H, int W>
  struct Acc {
    static constexpr int P = vp<H>;
    // Four pair groups (eight k values) a group; the last 2 W groups
    // prefetch C for writing, one tile column a group, twice over.
    static constexpr int group = 4;
    static constexpr std::array<int, 2> tail{W, W};
    Vec c[W][P];

    template <class St>
    KRT_BF16_INLINE void start(const St&) {
#pragma GCC unroll 8
      for (int j = 0; j < W; ++j)
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p) c[j][p] = _mm512_setzero_ps();
    }

    // One pair group at a (its h pair words) and b (its w pair words).
    template <int S>
    KRT_BF16_INLINE void step(const uint16_t* a, const uint16_t* b) {
      __m512i av[P];
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) av[p] = pair_words<H>(a, p);
#pragma GCC unroll 8
      for (int j = 0; j < W; ++j) {
        const __m512i bj = _mm512_broadcastd_epi32(_mm_loadu_si32(bytes(b) + 4 * j));
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p) c[j][p] = dot(c[j][p], av[p], bj);
      }
    }

    // The last k of an odd depth: the tail column of A against the tail
    // row of B, whose half-word fills both halves of every lane, so each
    // product a*b enters with the partner 0*b.
    KRT_BF16_INLINE void partial(const uint16_t* a, const uint16_t* b, int) {
      __m512i av[P];
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) av[p] = tail_words<H>(a, p);
#pragma GCC unroll 8
      for (int j = 0; j < W; ++j) {
        const __m512i bj = _mm512_set1_epi16(static_cast<short>(b[j]));
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p) c[j][p] = dot(c[j][p], av[p], bj);
      }
    }

    // Before pair group S of a group: A lines a little ahead (three, two or
    // one by the width), a B line in pair groups 0 and 2, and once a group
    // the next row sliver's walk and, in the closing phases, the group's
    // column of C for writing (the line of each row group's last element).
    template <int Ph, int S, class St>
    KRT_BF16_INLINE void prefetch(const St& st) {
      constexpr int lines = W == 8 ? 3 : W == 4 ? 2 : 1;
      const char* a = bytes(st.a) + 4 * H * S;
#pragma GCC unroll 3
      for (int l = 0; l < lines; ++l) prefetch_t0(a + 320 + 64 * l);
      if constexpr (W >= 2 && S % 2 == 0) prefetch_t0(bytes(st.b) + 4 * W * S + 256);
      if constexpr (S == 0) {
        prefetch_t0(st.next + 320 + 64 * st.g);
        if constexpr (Ph >= 1) {
          const char* col = reinterpret_cast<const char*>(st.T + st.i * st.ldt);
          if constexpr (H >= 16) {
#pragma GCC unroll 3
            for (int g = 0; g < H / 16; ++g) prefetch_w(col + 64 * g + 60);
          } else {
            prefetch_w(col + 4 * H - 4);
          }
        }
      }
    }

    KRT_BF16_INLINE void columns(Vec (*col)[P]) const {
#pragma GCC unroll 8
      for (int j = 0; j < W; ++j)
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p) col[j][p] = c[j][p];
    }
  };
};

}  // namespace krt_bf16

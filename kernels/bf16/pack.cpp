// The bf16 panel packers of the update path. One pass in address order with
// vectors of at most 256 bits and no masks: short slivers take narrower loads
// and stores, so no access leaves the block or the pack. The conversion
// instruction rounds to nearest even whatever MXCSR holds and raises nothing.
#include <immintrin.h>

#include <cstring>

#include "kernels/bf16/kernels.h"
#include "kernels/simd.h"
#include "kernels/sliver.h"

namespace {

inline __m128i bits_of(__m128bh v) { return (__m128i)v; }
inline __m256i bits_of(__m256bh v) { return (__m256i)v; }

// bf16 of R consecutive singles (R = 8, 4, 2, 1) in the low R half-words.
template <int R>
inline __m128i to_bf16(const float* a) {
  if constexpr (R == 8) {
    return bits_of(_mm256_cvtneps_pbh(_mm256_loadu_ps(a)));
  } else if constexpr (R == 4) {
    return bits_of(_mm_cvtneps_pbh(_mm_loadu_ps(a)));
  } else if constexpr (R == 2) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
    return bits_of(_mm_cvtneps_pbh(_mm_castsi128_ps(v)));
  } else {
    return bits_of(_mm_cvtneps_pbh(_mm_load_ss(a)));
  }
}

// bf16 of L rows (8, 4, 2) of column a in the low 128-bit lane and of column
// b in the high one, L / 2 pair words at the bottom of each.
template <int L>
inline __m256i to_bf16_lanes(const float* a, const float* b) {
  if constexpr (L == 8)
    return bits_of(_mm256_cvtne2ps_pbh(_mm256_loadu_ps(b), _mm256_loadu_ps(a)));
  else
    return _mm256_set_m128i(to_bf16<L>(b), to_bf16<L>(a));
}

// Stores the low Bytes (16, 8, 4) of v.
template <int Bytes>
inline void store(char* d, __m128i v) {
  if constexpr (Bytes == 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
  else if constexpr (Bytes == 8)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
  else
    _mm_storeu_si32(d, v);
}

inline void store32(char* d, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v); }

// The one value of a pack that is cut rather than rounded: the upper half of
// the single's bit pattern.
inline void store_truncated(const float* a, char* d) {
  uint32_t u;
  std::memcpy(&u, a, 4);
  const uint16_t h = static_cast<uint16_t>(u >> 16);
  std::memcpy(d, &h, 2);
}

// ---- A panel: row slivers, pair words per row ----

// Pair words of R < 8 rows from columns a and a + lda, in the low 4R bytes.
template <int R>
inline __m128i a_pair_words(const float* a, int64_t lda) {
  return _mm_unpacklo_epi16(to_bf16<R>(a), to_bf16<R>(a + lda));
}

// One pair group of an H-row sliver from columns a and a + lda: 8 rows to a
// 32-byte store, or all H < 8 rows in one store.
template <int H>
inline void a_pair_group(const float* a, int64_t lda, char* d) {
  if constexpr (H >= 8) {
    for (int g = 0; g < H; g += 8) {
      const __m128i lo = to_bf16<8>(a + g), hi = to_bf16<8>(a + lda + g);
      store32(d + 4 * g, _mm256_set_m128i(_mm_unpackhi_epi16(lo, hi), _mm_unpacklo_epi16(lo, hi)));
    }
  } else {
    store<4 * H>(d, a_pair_words<H>(a, lda));
  }
}

// Two consecutive pair groups of a sliver of H < 8 rows (columns a to
// a + 3 lda) in one store of 8H bytes.
template <int H>
inline void a_two_pair_groups(const float* a, int64_t lda, char* d) {
  const __m128i p0 = a_pair_words<H>(a, lda), p1 = a_pair_words<H>(a + 2 * lda, lda);
  if constexpr (H == 4)
    store32(d, _mm256_set_m128i(p1, p0));
  else if constexpr (H == 2)
    store<16>(d, _mm_unpacklo_epi64(p0, p1));
  else
    store<8>(d, _mm_unpacklo_epi32(p0, p1));
}

// The tail column of an odd k: H half-words, 8 rows at a time.
template <int H>
inline void a_tail(const float* a, char* d) {
  if constexpr (H == 1) {
    store_truncated(a, d);
  } else {
    constexpr int R = H < 8 ? H : 8;
    for (int g = 0; g < H; g += R) store<2 * R>(d + 2 * g, to_bf16<R>(a + g));
  }
}

// One row sliver: columns in steps of 4 (H >= 16) or 8, then the rest by
// halves. Short slivers join two pair groups into one store in their steps
// (H = 4 only in full steps).
template <int H>
inline void pack_a_sliver(int64_t k, const float* a, int64_t lda, char* d) {
  constexpr int Step = H >= 16 ? 4 : 8;
  for_blocks<Step>(k, [&]<int L>(int64_t j, ic<L>) {
    const float* c = a + j * lda;
    char* o = d + 2 * H * j;
    if constexpr (L == 1) {
      a_tail<H>(c, o);
    } else if constexpr (H < 8 && (L == 8 || (L == 4 && H < 4))) {
      for (int q = 0; q < L; q += 4) a_two_pair_groups<H>(c + q * lda, lda, o + 2 * H * q);
    } else {
      for (int q = 0; q < L; q += 2) a_pair_group<H>(c + q * lda, lda, o + 2 * H * q);
    }
  });
}

// ---- B panel: column slivers, pair words per column ----

// L rows (8, 4 or 2, that is L / 2 pair groups) of a W-column sliver, W >= 2:
// each column converted on its own, then transposed so that the words of one
// pair group lie side by side.
template <int W, int L>
inline void b_rows(const float* b, int64_t ldb, char* d) {
  if constexpr (W == 8) {
    // Columns j and j + 4 share a register; two stages of 32-bit interleaves
    // leave one pair group in each.
    __m256i r[4];
    for (int j = 0; j < 4; ++j) r[j] = to_bf16_lanes<L>(b + j * ldb, b + (j + 4) * ldb);
    const __m256i s0 = _mm256_unpacklo_epi32(r[0], r[2]), s1 = _mm256_unpacklo_epi32(r[1], r[3]);
    store32(d, _mm256_unpacklo_epi32(s0, s1));
    if constexpr (L >= 4) store32(d + 32, _mm256_unpackhi_epi32(s0, s1));
    if constexpr (L == 8) {
      const __m256i s2 = _mm256_unpackhi_epi32(r[0], r[2]), s3 = _mm256_unpackhi_epi32(r[1], r[3]);
      store32(d + 64, _mm256_unpacklo_epi32(s2, s3));
      store32(d + 96, _mm256_unpackhi_epi32(s2, s3));
    }
  } else if constexpr (W == 4) {
    // Columns j and j + 2 share a register; one interleave and a reordering
    // of 64-bit quarters give pair groups 2q and 2q+1 in one register.
    const __m256i r0 = to_bf16_lanes<L>(b, b + 2 * ldb);
    const __m256i r1 = to_bf16_lanes<L>(b + ldb, b + 3 * ldb);
    const __m256i g01 = _mm256_permute4x64_epi64(_mm256_unpacklo_epi32(r0, r1), 0xD8);
    if constexpr (L == 2)
      store<16>(d, _mm256_castsi256_si128(g01));
    else
      store32(d, g01);
    if constexpr (L == 8)
      store32(d + 32, _mm256_permute4x64_epi64(_mm256_unpackhi_epi32(r0, r1), 0xD8));
  } else {
    const __m128i c0 = to_bf16<L>(b), c1 = to_bf16<L>(b + ldb);
    store<L == 2 ? 8 : 16>(d, _mm_unpacklo_epi32(c0, c1));
    if constexpr (L == 8) store<16>(d + 16, _mm_unpackhi_epi32(c0, c1));
  }
}

// The tail row of an odd k in a W-column sliver, W >= 2: one single of each
// column.
template <int W>
inline void b_tail(const float* b, int64_t ldb, char* d) {
  if constexpr (W == 8) {
    const __m256 v = _mm256_setr_ps(b[0], b[ldb], b[2 * ldb], b[3 * ldb], b[4 * ldb], b[5 * ldb],
                                    b[6 * ldb], b[7 * ldb]);
    store<16>(d, bits_of(_mm256_cvtneps_pbh(v)));
  } else if constexpr (W == 4) {
    store<8>(d, bits_of(_mm_cvtneps_pbh(_mm_setr_ps(b[0], b[ldb], b[2 * ldb], b[3 * ldb]))));
  } else {
    store<4>(d, bits_of(_mm_cvtneps_pbh(_mm_setr_ps(b[0], b[ldb], 0.0f, 0.0f))));
  }
}

// L rows of a one-column sliver: the converted values as they are.
template <int L>
inline void b_column(const float* b, char* d) {
  if constexpr (L == 16)
    store32(d, bits_of(_mm256_cvtne2ps_pbh(_mm256_loadu_ps(b + 8), _mm256_loadu_ps(b))));
  else if constexpr (L == 1)
    store_truncated(b, d);
  else
    store<2 * L>(d, to_bf16<L>(b));
}

// One column sliver: rows in steps of 8 (16 for one column), then the rest
// by halves.
template <int W>
inline void pack_b_sliver(int64_t k, const float* b, int64_t ldb, char* d) {
  constexpr int Step = W == 1 ? 16 : 8;
  for_blocks<Step>(k, [&]<int L>(int64_t r, ic<L>) {
    const float* c = b + r;
    char* o = d + 2 * W * r;
    if constexpr (W == 1)
      b_column<L>(c, o);
    else if constexpr (L == 1)
      b_tail<W>(c, ldb, o);
    else
      b_rows<W, L>(c, ldb, o);
  });
}

}  // namespace

void pack_a_upd_bf16(int64_t k, int64_t m, const float* A, int64_t lda, void* dst) {
  if (m <= 0) return;
  char* d = static_cast<char*>(dst);
  KRT_for_each_sliver<48>(m, [&]<int H>(int64_t r0, ic<H>) {
    pack_a_sliver<H>(k, A + r0, lda, d + 2 * k * r0);
  });
}

void pack_b_upd_bf16(int64_t k, int64_t n, const float* B, int64_t ldb, void* dst) {
  if (n <= 0) return;
  char* d = static_cast<char*>(dst);
  KRT_for_each_sliver<8>(n, [&]<int W>(int64_t c0, ic<W>) {
    pack_b_sliver<W>(k, B + c0 * ldb, ldb, d + 2 * k * c0);
  });
}

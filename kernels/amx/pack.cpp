// The tile packers. Each float becomes bf16 by the two-source conversion
// (round to nearest even whatever MXCSR holds, denormals to signed zero,
// NaN made quiet); every chunk body is straight-line code for its number of
// data columns (A side) or of columns (B side), picked from a table, so the
// loops test nothing per column. Short rows and the k tail go through
// zeroing masked loads and masked stores, which touch no memory outside
// the operands.
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <utility>

#include "kernels/amx/kernels.h"
#include "kernels/unroll.h"

namespace {

constexpr int kChunk = 32;       // k values per chunk
constexpr int kSecondTile = 1024;  // byte offset of a chunk's second tile

using krt_unroll::ic;
using krt_unroll::unrolled;

inline __mmask16 low_lanes(int n) { return static_cast<__mmask16>((1u << n) - 1u); }

// The 32 values of one column of a block's rows (A side) or of a chunk's k
// (B side) as bf16, value q in halfword q. Masked lanes read no memory and
// give +0.0, hence 0x0000.
template <bool Masked>
inline __m512i to_bf16(const float* p, __mmask16 lo, __mmask16 hi) {
  __m512 v0, v1;
  if constexpr (Masked) {
    v0 = _mm512_maskz_loadu_ps(lo, p);
    v1 = _mm512_maskz_loadu_ps(hi, p + 16);
  } else {
    v0 = _mm512_loadu_ps(p);
    v1 = _mm512_loadu_ps(p + 16);
  }
  return (__m512i)_mm512_cvtne2ps_pbh(v1, v0);
}

// ---- A side -------------------------------------------------------------

// Rows of one row block: all 32, or the tail's t.
struct a_rows_t {
  __mmask16 lo, hi;  // rows 0-15 and 16-31 present
  int w0, w1;        // pair words per tile row of tile 0 and tile 1
};

// One chunk of one row block with KC data columns (the rest zero fill,
// never negated). Pair p takes columns 2p (low halves) and 2p + 1 (high
// halves); 16-bit unpacks interleave them within 128-bit lanes and one
// two-source qword permutation each gathers rows 0-15 and rows 16-31.
template <int KC, bool Tail>
void a_chunk(const float* a, int64_t lda, char* out, const a_rows_t& rows) {
  const __m512i sign = _mm512_set1_epi16(static_cast<int16_t>(0x8000));
  const __m512i first = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
  const __m512i second = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
  unrolled<kChunk / 2>([&]<int P>(ic<P>) {
    __m512i t0 = _mm512_setzero_si512(), t1 = t0;
    if constexpr (2 * P < KC) {
      const __m512i u = _mm512_xor_si512(to_bf16<Tail>(a + 2 * P * lda, rows.lo, rows.hi), sign);
      __m512i v = _mm512_setzero_si512();
      if constexpr (2 * P + 1 < KC)
        v = _mm512_xor_si512(to_bf16<Tail>(a + (2 * P + 1) * lda, rows.lo, rows.hi), sign);
      const __m512i lo = _mm512_unpacklo_epi16(u, v), hi = _mm512_unpackhi_epi16(u, v);
      t0 = _mm512_permutex2var_epi64(lo, first, hi);
      t1 = _mm512_permutex2var_epi64(lo, second, hi);
    }
    if constexpr (Tail) {
      _mm512_mask_storeu_epi32(out + 4 * rows.w0 * P, rows.lo, t0);
      if (rows.w1 > 0) _mm512_mask_storeu_epi32(out + kSecondTile + 4 * rows.w1 * P, rows.hi, t1);
    } else {
      _mm512_storeu_si512(out + 64 * P, t0);
      _mm512_storeu_si512(out + kSecondTile + 64 * P, t1);
    }
  });
}

using a_chunk_fn = void (*)(const float*, int64_t, char*, const a_rows_t&);

// Entry kc - 1 for kc = 1 to 32 data columns.
template <bool Tail, int... I>
constexpr std::array<a_chunk_fn, sizeof...(I)> a_chunks(std::integer_sequence<int, I...>) {
  return {&a_chunk<I + 1, Tail>...};
}
constexpr auto kFullBlockChunk = a_chunks<false>(std::make_integer_sequence<int, kChunk>{});
constexpr auto kTailBlockChunk = a_chunks<true>(std::make_integer_sequence<int, kChunk>{});

// ---- B side -------------------------------------------------------------

// One chunk of a column block of NB columns: one 64-byte row per column.
template <int NB, bool Last>
void b_chunk(const float* b, int64_t ldb, char* out, __mmask16 lo, __mmask16 hi) {
  unrolled<NB>([&]<int J>(ic<J>) { _mm512_storeu_si512(out + 64 * J, to_bf16<Last>(b + J * ldb, lo, hi)); });
}

// All chunks of one column block: the full ones, then the masked k tail.
template <int NB>
void b_block(int64_t k, const float* b, int64_t ldb, char* out, __mmask16 lo, __mmask16 hi) {
  int64_t left = k;
  for (; left >= kChunk; left -= kChunk, b += kChunk, out += 64 * NB)
    b_chunk<NB, false>(b, ldb, out, lo, hi);
  if (left > 0) b_chunk<NB, true>(b, ldb, out, lo, hi);
}

using b_block_fn = void (*)(int64_t, const float*, int64_t, char*, __mmask16, __mmask16);

// Entry nb - 1 for nb = 1 to 32 columns.
template <int... I>
constexpr std::array<b_block_fn, sizeof...(I)> b_blocks(std::integer_sequence<int, I...>) {
  return {&b_block<I + 1>...};
}
constexpr auto kBlock = b_blocks(std::make_integer_sequence<int, kChunk>{});

}  // namespace

void pack_a_upd_amx(int64_t k, int64_t m, const float* A, int64_t lda, void* dst) {
  if (k <= 0 || m <= 0) return;
  const int64_t k32 = (k + kChunk - 1) / kChunk * kChunk;
  const int64_t full_blocks = m / kChunk, full_chunks = k / kChunk;
  const int t = static_cast<int>(m % kChunk), kr = static_cast<int>(k % kChunk);
  const a_rows_t all{0xFFFF, 0xFFFF, 16, 16};
  const a_rows_t tail{low_lanes(t < 16 ? t : 16), low_lanes(t > 16 ? t - 16 : 0), t < 16 ? t : 16,
                      t > 16 ? t - 16 : 0};
  auto* out = static_cast<char*>(dst);
  const float* a_tail = A + kChunk * full_blocks;
  char* out_tail = out + 64 * k32 * full_blocks;
  // Chunks outer, row blocks inner: each 32 columns of A are read top to
  // bottom once.
  auto chunk = [&](int64_t c, int kc) {
    const float* a = A + kChunk * c * lda;
    for (int64_t b = 0; b < full_blocks; ++b)
      kFullBlockChunk[kc - 1](a + kChunk * b, lda, out + 64 * k32 * b + 2048 * c, all);
    if (t > 0) kTailBlockChunk[kc - 1](a_tail + kChunk * c * lda, lda, out_tail + 64 * t * c, tail);
  };
  for (int64_t c = 0; c < full_chunks; ++c) chunk(c, kChunk);
  if (kr > 0) chunk(full_chunks, kr);
}

void pack_b_upd_amx(int64_t k, int64_t n, const float* B, int64_t ldb, void* dst) {
  if (k <= 0 || n <= 0) return;
  const int r = static_cast<int>(k % kChunk);
  const uint32_t tail = (1u << r) - 1u;
  const __mmask16 lo = static_cast<__mmask16>(tail), hi = static_cast<__mmask16>(tail >> 16);
  const int64_t k32 = (k + kChunk - 1) / kChunk * kChunk;
  auto* out = static_cast<char*>(dst);
  int64_t j = 0;
  for (; n - j >= kChunk; j += kChunk) kBlock[kChunk - 1](k, B + j * ldb, ldb, out + 2 * k32 * j, lo, hi);
  if (j < n) kBlock[n - j - 1](k, B + j * ldb, ldb, out + 2 * k32 * j, lo, hi);
}

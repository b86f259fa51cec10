// The trailing update on the tile unit, written once against the tile layer
// (the instructions or their model, whichever the layer chose). A 32 x 32
// block of C lives in tiles 4 to 7 for all k steps; a tile row is one column
// of C, its fp32 elements rows of C. B tiles are the dot product's first
// source, A tiles (which hold -A) its second, so the sums subtract A B.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "kernels/amx/level3.h"
#include "platform/tiles.h"

namespace {

// Tiles of one block: A rows 0-15 and 16-31, B columns 0-15 and 16-31, and
// C by (row half, column half).
constexpr int32_t kA0 = 0, kA1 = 1, kB0 = 2, kB1 = 3;
constexpr int32_t kC00 = 4, kC01 = 5, kC10 = 6, kC11 = 7;

constexpr int kSecondTile = 1024;  // byte offset of a chunk's second tile
constexpr int kLine = 64;

// The record for a block of m1 + m2 rows and n1 + n2 columns; a tile of an
// empty half gets 0 rows and 0 bytes.
void shape(amx_tile_config_t& c, int m1, int m2, int n1, int n2) {
  const int a1 = m2 > 0 ? 16 : 0;
  const uint16_t colsb[8] = {uint16_t(4 * m1), uint16_t(4 * m2), 64, uint16_t(n2 > 0 ? 64 : 0),
                             uint16_t(4 * m1), uint16_t(n2 > 0 ? 4 * m1 : 0), uint16_t(4 * m2),
                             uint16_t(n2 > 0 ? 4 * m2 : 0)};
  const uint8_t rows[8] = {16, uint8_t(a1), uint8_t(n1), uint8_t(n2), uint8_t(n1), uint8_t(n2),
                           uint8_t(m2 > 0 ? n1 : 0), uint8_t(m2 > 0 ? n2 : 0)};
  std::memcpy(c.colsb, colsb, sizeof colsb);
  std::memcpy(c.rows, rows, sizeof rows);
}

// The change test: the XOR fold of the record's colsb of tiles 0-7 and rows
// of tiles 0-7 against the words of the last block. It tells apart every two
// shapes that follow each other within a call, and the first block always
// differs from the zero words.
bool shape_changed(const amx_tile_config_t& c, uint64_t last[3]) {
  uint64_t w[3];
  std::memcpy(&w[0], &c.colsb[0], 8);
  std::memcpy(&w[1], &c.colsb[4], 8);
  std::memcpy(&w[2], &c.rows[0], 8);
  const uint64_t fold = (last[0] ^ w[0]) ^ (last[1] ^ w[1]) ^ (last[2] ^ w[2]);
  std::memcpy(last, w, sizeof w);
  return fold != 0;
}

// Hints only: none of them faults, wherever it points.
inline void read_ahead(const char* p) {
  for (int i = 0; i < 16; ++i) _mm_prefetch(p + kLine * i, _MM_HINT_T0);
}
inline void write_ahead(const char* p, int64_t stride) {
  for (int j = 0; j < 16; ++j) _m_prefetchw(const_cast<char*>(p) + stride * j);
}

}  // namespace

void gemm_sub_upd_amx(int64_t m, int64_t n, int64_t k, const void* Ap, const void* Bp, float* C,
                      int64_t ldc) {
  const KRT_tile_ops_t& tiles = KRT_tiles();
  if (m <= 0 || n <= 0 || k <= 0) {
    tiles.release();
    return;
  }
  const int64_t steps = (k + 31) / 32;
  const int64_t c_stride = 4 * ldc;  // bytes from one column of C to the next
  amx_tile_config_t cfg{};
  cfg.palette_id = 1;
  uint64_t last[3] = {0, 0, 0};

  const char* a_block = static_cast<const char*>(Ap);
  char* c_rows = reinterpret_cast<char*>(C);
  for (int64_t i0 = 0; i0 < m; i0 += 32) {
    const int mb = static_cast<int>(std::min<int64_t>(32, m - i0));
    const int m1 = std::min(16, mb), m2 = mb - m1;
    const char* far = a_block + 66 * k;  // runs on through all column blocks
    const char* b = static_cast<const char*>(Bp);
    char* c = c_rows;
    for (int64_t j0 = 0; j0 < n; j0 += 32) {
      const int nb = static_cast<int>(std::min<int64_t>(32, n - j0));
      const int n1 = std::min(16, nb), n2 = nb - n1;
      shape(cfg, m1, m2, n1, n2);
      if (shape_changed(cfg, last)) tiles.loadconfig(&cfg);

      char* const c01 = c + 16 * c_stride;
      // Each C tile load follows the write hints for the same tile of the
      // next row block.
      write_ahead(c + 128, c_stride);
      tiles.load(kC00, c, c_stride);
      if (n2 > 0) {
        write_ahead(c01 + 128, c_stride);
        tiles.load(kC01, c01, c_stride);
      }
      if (m2 > 0) {
        write_ahead(c + 192, c_stride);
        tiles.load(kC10, c + 64, c_stride);
      }
      if (m2 > 0 && n2 > 0) {
        write_ahead(c01 + 192, c_stride);
        tiles.load(kC11, c01 + 64, c_stride);
      }

      const char* a = a_block;
      for (int64_t s = 0; s < steps; ++s) {
        tiles.load(kA0, a, 4 * m1);
        tiles.load(kB0, b, 64);
        read_ahead(a + 4096);
        read_ahead(b + 2048);
        tiles.dpbf16ps(kC00, kB0, kA0);
        _mm_prefetch(far, _MM_HINT_T2);
        if (m2 > 0) {
          tiles.load(kA1, a + kSecondTile, 4 * m2);
          read_ahead(a + 5120);
          tiles.dpbf16ps(kC10, kB0, kA1);
          _mm_prefetch(far + 64, _MM_HINT_T2);
        }
        if (n2 > 0) {
          tiles.load(kB1, b + kSecondTile, 64);
          read_ahead(b + 3072);
          tiles.dpbf16ps(kC01, kB1, kA0);
          _mm_prefetch(far + 128, _MM_HINT_T2);
          if (m2 > 0) tiles.dpbf16ps(kC11, kB1, kA1);
        }
        far += 192;
        a += 64 * mb;
        b += 64 * nb;
      }

      tiles.store(kC00, c, c_stride);
      if (n2 > 0) tiles.store(kC01, c01, c_stride);
      if (m2 > 0) tiles.store(kC10, c + 64, c_stride);
      if (m2 > 0 && n2 > 0) tiles.store(kC11, c01 + 64, c_stride);
      c += 32 * c_stride;  // b already stands at the next column block
    }
    a_block += 64 * 32 * steps;
    c_rows += 128;
  }
  tiles.release();
}

// The software model of the tile unit: each thread's tile state as plain
// memory, checked as the instructions check it. The dot product runs on
// 512-bit fused multiply-adds over the 16 fp32 elements of a row of d, under
// an MXCSR of its own (round to nearest even, denormals as zero, results
// flushed to zero, no exceptions), which is how the instruction rounds
// whatever the caller's MXCSR holds.
#include <immintrin.h>

#include <cstring>

#include "platform/tiles.h"
#include "platform/tiles_internal.h"

namespace {

constexpr int kRowWords = KRT_TILE_MAX_COLSB / 4;
constexpr unsigned kTileMxcsr = 0x9FC0;

struct tile_unit_t {
  bool configured;
  uint8_t palette, start_row;
  uint16_t colsb[KRT_TILE_COUNT];
  uint8_t rows[KRT_TILE_COUNT];
  // Bytes outside a tile's rows x colsb are always zero.
  alignas(64) uint32_t data[KRT_TILE_COUNT][KRT_TILE_MAX_ROWS][kRowWords];
};

// Zero, the released state, in every new thread.
thread_local tile_unit_t t_unit;

void reset(tile_unit_t& u) { std::memset(&u, 0, sizeof u); }

// A tile that an operation may use: the unit configured, the tile present
// in palette 1 and given a shape.
void check_tile(const tile_unit_t& u, const char* op, int32_t t) {
  if (!u.configured) KRT_tiles_fault("%s: the tiles are not configured", op);
  if (t < 0 || t >= KRT_TILE_COUNT) KRT_tiles_fault("%s: no tile %d", op, t);
  if (u.rows[t] == 0) KRT_tiles_fault("%s: tile %d has no shape (0 rows)", op, t);
}

void model_loadconfig(const amx_tile_config_t* cfg) {
  KRT_tiles_note_config_load();
  tile_unit_t& u = t_unit;
  amx_tile_config_t c;
  std::memcpy(&c, cfg, sizeof c);
  if (c.palette_id == 0) {
    reset(u);
    return;
  }
  if (c.palette_id != 1) KRT_tiles_fault("LDTILECFG: palette %u is not supported", c.palette_id);
  for (int i = 0; i < 14; ++i)
    if (c.reserved[i] != 0)
      KRT_tiles_fault("LDTILECFG: reserved byte %d is %u, not 0", i + 2, c.reserved[i]);
  for (int t = 0; t < 16; ++t) {
    const unsigned rows = c.rows[t], colsb = c.colsb[t];
    if (t >= KRT_TILE_COUNT) {
      if (rows != 0 || colsb != 0)
        KRT_tiles_fault("LDTILECFG: tile %d is not in palette 1 but has %u rows of %u bytes", t,
                        rows, colsb);
      continue;
    }
    if (colsb > KRT_TILE_MAX_COLSB)
      KRT_tiles_fault("LDTILECFG: tile %d has %u bytes per row, at most %d", t, colsb,
                      KRT_TILE_MAX_COLSB);
    if (rows > KRT_TILE_MAX_ROWS)
      KRT_tiles_fault("LDTILECFG: tile %d has %u rows, at most %d", t, rows, KRT_TILE_MAX_ROWS);
    if ((rows == 0) != (colsb == 0))
      KRT_tiles_fault("LDTILECFG: tile %d has %u rows of %u bytes: both or neither must be 0", t,
                      rows, colsb);
  }
  reset(u);
  u.configured = true;
  u.palette = c.palette_id;
  u.start_row = c.start_row;
  for (int t = 0; t < KRT_TILE_COUNT; ++t) {
    u.colsb[t] = c.colsb[t];
    u.rows[t] = c.rows[t];
  }
}

void model_storeconfig(amx_tile_config_t* cfg) {
  const tile_unit_t& u = t_unit;
  amx_tile_config_t c{};
  if (u.configured) {
    c.palette_id = u.palette;
    c.start_row = u.start_row;
    for (int t = 0; t < KRT_TILE_COUNT; ++t) {
      c.colsb[t] = u.colsb[t];
      c.rows[t] = u.rows[t];
    }
  }
  std::memcpy(cfg, &c, sizeof c);
}

void model_release() { reset(t_unit); }

// Rows before start_row were moved before the interruption it records.
void model_load(int32_t t, const void* base, int64_t stride) {
  tile_unit_t& u = t_unit;
  check_tile(u, "TILELOADD", t);
  const auto* src = static_cast<const char*>(base);
  for (int r = u.start_row; r < KRT_TILE_MAX_ROWS; ++r) {
    char* row = reinterpret_cast<char*>(u.data[t][r]);
    const int n = r < u.rows[t] ? u.colsb[t] : 0;
    if (n > 0) std::memcpy(row, src + r * stride, n);
    std::memset(row + n, 0, KRT_TILE_MAX_COLSB - n);
  }
  u.start_row = 0;
}

void model_store(int32_t t, void* base, int64_t stride) {
  tile_unit_t& u = t_unit;
  check_tile(u, "TILESTORED", t);
  auto* dst = static_cast<char*>(base);
  for (int r = u.start_row; r < u.rows[t]; ++r) std::memcpy(dst + r * stride, u.data[t][r], u.colsb[t]);
  u.start_row = 0;
}

// The even (low) and odd (high) bf16 halves of 32-bit words, as floats.
// (The zero-masked shift spares a false warning of the compiler's header.)
inline __m512 even_half(__m512i w) {
  return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(0xFFFF, w, 16));
}
inline __m512 odd_half(__m512i w) {
  return _mm512_castsi512_ps(_mm512_and_si512(w, _mm512_set1_epi32(int32_t(0xFFFF0000u))));
}

struct dot_operands_t {
  __m512 ye[KRT_TILE_MAX_ROWS], yo[KRT_TILE_MAX_ROWS];  // row q of y: halves 2n, 2n + 1
  float xe[KRT_TILE_MAX_ROWS][kRowWords], xo[KRT_TILE_MAX_ROWS][kRowWords];  // x[m]: 2q, 2q + 1
};

// R rows of d from row m0: the two sums of each element in their own
// registers, R rows at a time so that the chains of fused multiply-adds
// overlap.
template <int R>
inline void dot_row_group(uint32_t (*d)[kRowWords], const dot_operands_t& s, int m0, int k,
                          __mmask16 lanes) {
  __m512 e[R], o[R];
  for (int r = 0; r < R; ++r) e[r] = o[r] = _mm512_setzero_ps();
  for (int q = 0; q < k; ++q)
    for (int r = 0; r < R; ++r) {
      e[r] = _mm512_fmadd_ps(_mm512_set1_ps(s.xe[m0 + r][q]), s.ye[q], e[r]);
      o[r] = _mm512_fmadd_ps(_mm512_set1_ps(s.xo[m0 + r][q]), s.yo[q], o[r]);
    }
  for (int r = 0; r < R; ++r) {
    float* row = reinterpret_cast<float*>(d[m0 + r]);
    const __m512 sum = _mm512_add_ps(_mm512_loadu_ps(row), _mm512_add_ps(e[r], o[r]));
    _mm512_mask_storeu_ps(row, lanes, sum);
  }
}

// Kept out of line, so that none of its arithmetic can move across the
// MXCSR switch around the call.
__attribute__((noinline)) void dot_rows(uint32_t (*d)[kRowWords], const uint32_t (*x)[kRowWords],
                                        const uint32_t (*y)[kRowWords], int m, int n, int k) {
  dot_operands_t s;
  for (int q = 0; q < k; ++q) {
    const __m512i w = _mm512_load_si512(y[q]);
    s.ye[q] = even_half(w);
    s.yo[q] = odd_half(w);
  }
  for (int r = 0; r < m; ++r) {
    const __m512i w = _mm512_load_si512(x[r]);
    _mm512_storeu_ps(s.xe[r], even_half(w));
    _mm512_storeu_ps(s.xo[r], odd_half(w));
  }
  // Lanes at and beyond n stay zero, as the bytes beyond colsb must.
  const __mmask16 lanes = static_cast<__mmask16>((1u << n) - 1u);
  int m0 = 0;
  for (; m - m0 >= 8; m0 += 8) dot_row_group<8>(d, s, m0, k, lanes);
  if (m - m0 >= 4) {
    dot_row_group<4>(d, s, m0, k, lanes);
    m0 += 4;
  }
  if (m - m0 >= 2) {
    dot_row_group<2>(d, s, m0, k, lanes);
    m0 += 2;
  }
  if (m - m0 >= 1) dot_row_group<1>(d, s, m0, k, lanes);
}

void model_dpbf16ps(int32_t d, int32_t x, int32_t y) {
  tile_unit_t& u = t_unit;
  const char* op = "TDPBF16PS";
  check_tile(u, op, d);
  check_tile(u, op, x);
  check_tile(u, op, y);
  if (d == x || d == y || x == y)
    KRT_tiles_fault("%s: tiles %d, %d and %d are not three different tiles", op, d, x, y);
  if (u.colsb[d] % 4 != 0 || u.colsb[x] % 4 != 0)
    KRT_tiles_fault("%s: tiles %d and %d have %u and %u bytes per row, not whole 32-bit elements",
                    op, d, x, u.colsb[d], u.colsb[x]);
  if (u.rows[x] != u.rows[d])
    KRT_tiles_fault("%s: tile %d has %u rows but tile %d has %u", op, d, u.rows[d], x, u.rows[x]);
  if (u.colsb[x] / 4 != u.rows[y])
    KRT_tiles_fault("%s: tile %d has %u pairs per row but tile %d has %u rows", op, x,
                    u.colsb[x] / 4u, y, u.rows[y]);
  if (u.colsb[y] != u.colsb[d])
    KRT_tiles_fault("%s: tile %d has %u bytes per row but tile %d has %u", op, d, u.colsb[d], y,
                    u.colsb[y]);
  const unsigned caller = _mm_getcsr();
  _mm_setcsr(kTileMxcsr);
  dot_rows(u.data[d], u.data[x], u.data[y], u.rows[d], u.colsb[d] / 4, u.rows[y]);
  _mm_setcsr(caller);
  u.start_row = 0;
}

}  // namespace

const KRT_tile_ops_t KRT_tiles_model = {
    "model", model_loadconfig, model_storeconfig, model_release, model_load, model_store,
    model_dpbf16ps,
};

/*
 * Builds the full-tile configuration and runs the TDPBF16PS peak loop on it: four accumulators
 * zeroed, operands loaded once, then only dot products until release.
 */
#include "bench/common/peak_tiles.h"

#include <immintrin.h>

amx_tile_config_t full_tiles_config() {
  amx_tile_config_t cfg{};
  cfg.palette_id = 1;
  // Every tile gets the largest shape the palette allows.
  for (int t = 0; t < KRT_TILE_COUNT; ++t) {
    cfg.rows[t] = KRT_TILE_MAX_ROWS;
    cfg.colsb[t] = KRT_TILE_MAX_COLSB;
  }
  return cfg;
}

double peak_loop_tiles(int64_t iterations) {
  const amx_tile_config_t cfg = full_tiles_config();
  // Operands 1.0 and 1e-4 in every bf16 element: the sums stay small
  // ordinary numbers however long the loop runs.
  alignas(64) uint32_t ones[16 * 16], tiny[16 * 16];
  for (int i = 0; i < 16 * 16; ++i) {
    ones[i] = 0x3F803F80u;
    tiny[i] = 0x38D138D1u;
  }
  _tile_loadconfig(&cfg);
  _tile_zero(0);
  _tile_zero(1);
  _tile_zero(2);
  _tile_zero(3);
  _tile_loadd(4, ones, 64);
  _tile_loadd(5, ones, 64);
  _tile_loadd(6, tiny, 64);
  _tile_loadd(7, tiny, 64);
  for (int64_t i = 0; i < iterations; ++i) {
    _tile_dpbf16ps(0, 4, 6);
    _tile_dpbf16ps(1, 4, 7);
    _tile_dpbf16ps(2, 5, 6);
    _tile_dpbf16ps(3, 5, 7);
  }
  _tile_release();
  // Four instructions an iteration, each 16 x 16 x 32 products of two flops: 65536 flops per
  // iteration.
  return double(iterations) * 4 * 16 * 16 * 32 * 2;
}

// The tile unit (eight tile registers of at most 16 rows of 64 bytes, palette
// 1, with bf16 dot products into fp32 tiles) behind one interface with two
// backends: the processor's own tile instructions, and an exact software
// model of them for processors without the unit. The tile kernels are
// written once against KRT_tiles(), which picks the backend at its first
// call: the instructions when the processor itself (never a simulated one)
// has AMX-TILE and AMX-BF16 and the process holds the tile-data permission,
// unless the model is kept for a run that measures it; the model otherwise.
// The permission is the level selection's to obtain; the layer only looks
// whether it is held.
//
// Every operation acts on the calling thread's tile state, as the registers
// do. The model stops the process with a message on standard error where
// the instruction would fault: a bad configuration, a tile used while
// unconfigured, or tiles whose shapes do not fit the operation.
#pragma once
#include <cstdint>

// The 64-byte record of the tile-configuration load and store.
struct amx_tile_config_t {
  uint8_t palette_id;    // 0: release; 1: eight tiles of at most 16 x 64 bytes
  uint8_t start_row;     // row at which an interrupted load or store resumes
  uint8_t reserved[14];  // must be zero
  uint16_t colsb[16];    // bytes per row of each tile
  uint8_t rows[16];      // rows of each tile
};
static_assert(sizeof(amx_tile_config_t) == 64);

// Limits of palette 1.
constexpr int32_t KRT_TILE_COUNT = 8;
constexpr int32_t KRT_TILE_MAX_ROWS = 16;
constexpr int32_t KRT_TILE_MAX_COLSB = 64;

// One backend. Tile numbers run from 0 to 7; strides are in bytes.
struct KRT_tile_ops_t {
  const char* name;
  // Tile-configuration load: shapes all tiles and zeroes their data;
  // palette 0 releases.
  void (*loadconfig)(const amx_tile_config_t* cfg);
  // Tile-configuration store: the current record, all zero when released.
  void (*storeconfig)(amx_tile_config_t* cfg);
  // Tile release: back to the unconfigured state, data zeroed.
  void (*release)();
  // Tile load: rows x colsb bytes from base + r * stride, rest of the tile zero.
  void (*load)(int32_t t, const void* base, int64_t stride);
  // Tile store: exactly rows x colsb bytes to base + r * stride.
  void (*store)(int32_t t, void* base, int64_t stride);
  // bf16 dot product d += x . y: for row m of d and fp32 element n, even
  // and odd products are summed apart over the rows k of y (the bf16 pairs
  // of a row of x), each with fused multiply-adds from +0, and d[m][n]
  // gains their sum; denormals read as zero and results flush to zero,
  // whatever MXCSR says, and MXCSR is left as it was.
  void (*dpbf16ps)(int32_t d, int32_t x, int32_t y);
};

extern const KRT_tile_ops_t KRT_tiles_hardware;  // the instructions: only where usable
extern const KRT_tile_ops_t KRT_tiles_model;     // the software model: any AVX-512F processor

// True when the processor itself reports AMX-TILE and AMX-BF16 and the
// process holds the tile-data permission.
bool KRT_tiles_hardware_usable();

// Keeps the model even where the instructions are usable (runs that measure
// the model). Only a call made before the first KRT_tiles() has an effect.
void KRT_tiles_keep_model(bool keep);

// The backend the rule picks at this moment.
const KRT_tile_ops_t& KRT_tiles_pick();

// The backend in use: KRT_tiles_pick() at the first call, kept after it.
const KRT_tile_ops_t& KRT_tiles();

// Tile-configuration loads the calling thread has made through either
// backend (palette 0 included).
uint64_t KRT_tiles_config_loads();

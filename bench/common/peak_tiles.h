// The tile unit's bf16 dot-product peak: TDPBF16PS on full tiles held in
// registers, four accumulator tiles over two tiles of each operand, no loads
// in the loop. Runs the instructions themselves, so only where
// KRT_tiles_hardware_usable(); the calling thread's tiles are configured
// for the loop and released after it. Returns the floating-point operations
// done (16 x 16 sums of 32 products per instruction).
#pragma once
#include <cstdint>

#include "platform/tiles.h"

double peak_loop_tiles(int64_t iterations);

// Palette 1 with every tile at its largest: 16 rows of 64 bytes.
amx_tile_config_t full_tiles_config();

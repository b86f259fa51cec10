// Instruction-set levels and the selection that runs once at start-up and
// fills KRT_global.kernels. The levels this build has kernel sets for, and
// their initialisers, are in the registry (kernels/registry.h).
#pragma once
#include <cstdint>

struct KRT_global_t;

// Level codes (arch_level); kernel sets 1 to 8 in this order: SSE4_2, AVX,
// AVX2, AVX512_TRQ, 4FMAPS, AVX512, AVX512_E3, AVX512_E4.
constexpr int32_t KRT_LEVEL_SSE4_2 = 1;
constexpr int32_t KRT_LEVEL_AVX = 2;
constexpr int32_t KRT_LEVEL_AVX2 = 4;
constexpr int32_t KRT_LEVEL_AVX512 = 8;
constexpr int32_t KRT_LEVEL_AVX512_TRQ = 16;
constexpr int32_t KRT_LEVEL_4FMAPS = 32;
constexpr int32_t KRT_LEVEL_AVX512_E3 = 64;
constexpr int32_t KRT_LEVEL_AVX512_E4 = 128;
constexpr int32_t KRT_LEVEL_ALL = 255;

// What the probe found and what it chose.
struct KRT_arch_choice_t {
  int32_t mask;    // capability mask of the processor, tile permission included
  int32_t usable;  // the mask restricted to the built levels
  int32_t level;   // the chosen level code
};

// Checks the vendor, probes the processor, obtains the tile-data permission,
// applies ZNK_ENABLE_INSTRUCTIONS and the family rule, counting only the
// levels in `built`; ends the process (status 1) on an unknown vendor or
// when no level is found. Touches no field of KRT_global but reads host_name.
KRT_arch_choice_t KRT_arch_choose(int32_t built);

// Where the processor reports AMX-TILE and AMX-BF16, obtains the tile-data
// permission as KRT_arch_choose does; true when the process then holds it.
// For programs that measure the tile unit without choosing a level.
bool KRT_arch_tile_permission();

// KRT_arch_choose(KRT_kernel_sets_built()), then the level's initialiser; writes
// arch_level, kernels, row_chunk and col_chunk of KRT_global. Returns 0.
int32_t KRT_select_arch();

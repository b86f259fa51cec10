// KRT_global_t: the one process-wide record. The main thread clears and fills
// it during start-up (driver, level selection and kernel-set initialiser,
// node runtime), before any worker exists; afterwards every thread reads it
// without locks. Only the per-node scratch entries change later, written by
// the main thread at the start and end of each test while no task reads them.
#pragma once
#include <cstdint>

#include "base/kernel_table.h"

// One core-table entry; the node runtime defines it (node/core.h).
struct KRT_core_t;

struct KRT_global_t {
  char host_name[64];
  int32_t world_rank;
  int32_t world_size;
  int32_t ht_mode;
  int32_t lookahead;
  int32_t use_hbm;
  int32_t second_status;
  int32_t matrix_free;
  int32_t row_chunk;
  int32_t col_chunk;
  int32_t whole_panel_send;
  int32_t arch_level;
  KRT_kernel_table_t kernels;
  int32_t hugepage_mode;
  int32_t max_threads;
  int32_t nthreads;
  int32_t nnodes;
  KRT_core_t* core_table;
  float** node_scratch;
  int64_t* node_scratch_len;
  uint64_t swap_free_start;
  // Depth granularity of the selected set's update packs as they lie in
  // memory (its registry row; selection copies it): packed panel chunks lie
  // roundup(width, it) elements per row or column apart.
  int32_t upd_pack_kstride;
};

extern KRT_global_t KRT_global;

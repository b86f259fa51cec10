// The P x Q process grid over the first P*Q processes of a communicator, with
// communicators for the whole grid, the own process row, the own process
// column and the grid processes on the own node. Written by KRT_grid_init
// and KRT_grid_release only, on the main thread; read without locks in
// between.
#pragma once
#include <cstdint>

#include "comm/mpi.h"

inline constexpr int32_t KRT_ROW_MAJOR = 201;     // rank r at (r / Q, r mod Q)
inline constexpr int32_t KRT_COLUMN_MAJOR = 202;  // rank r at (r mod P, r / P)

struct KRT_grid_t {
  mpishim_handle_t comm_all;  // grid members ranked as in the parent; null outside
  mpishim_handle_t comm_row;  // own process row; rank in it = my_col
  mpishim_handle_t comm_col;  // own process column; rank in it = my_row
  mpishim_handle_t comm_node;  // grid members on this process's node, ranked as in comm_all
  int32_t pmap;
  int32_t rank;  // rank in the parent communicator (and in comm_all)
  int32_t my_row;
  int32_t my_col;
  int32_t p;
  int32_t q;
  int32_t size;  // P*Q
  int32_t row_pow2;
  int32_t row_log2;
  int32_t row_pow2_below;
  int32_t row_below_mask;
  int32_t col_pow2;
  int32_t col_log2;
  int32_t col_pow2_below;
  int32_t col_below_mask;
};

// Collective over comm. A grid larger than comm or with P or Q below 1 aborts
// every process ("Illegal Grid"). Returns the status of the splits.
int32_t KRT_grid_init(mpishim_handle_t comm, int32_t pmap, int32_t p, int32_t q,
                      KRT_grid_t* grid);

// Copies P, Q and the coordinates; always 0. A process outside the grid has a
// coordinate outside 0..P-1 or 0..Q-1.
int32_t KRT_grid_query(const KRT_grid_t* grid, int32_t* p, int32_t* q, int32_t* my_row,
                       int32_t* my_col);

// Rank in comm_all of the process at (prow, pcol).
int32_t KRT_grid_rank(const KRT_grid_t* grid, int32_t prow, int32_t pcol);

// Frees the communicators (members only) and resets the record.
int32_t KRT_grid_release(KRT_grid_t* grid);

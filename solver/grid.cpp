/*
 * Builds a P x Q process grid over a communicator. Each process derives its row and column from
 * its rank and the chosen mapping, and records power-of-two helpers for P and Q. It then splits
 * the parent into a grid communicator and, from that, row, column and node communicators. Release
 * frees those communicators (the derived ones before comm_all) and sets every integer field to -1.
 * Rank and query only read the filled record.
 */
#include "solver/grid.h"

#include <initializer_list>

#include "solver/error.h"

namespace {

// Largest power of two not above v (v >= 2) and its logarithm: the value
// tested is the one before halving.
void pow2_floor(int32_t v, int32_t* pow, int32_t* log) {
  int32_t count = 0, p = 1;
  for (;;) {
    ++count;
    p *= 2;
    // Trace v=5: count 1, p 2, v becomes 2; count 2, p 4, 2 <= 3 breaks, giving pow 4, log 2. With
    // v=3 the first pass breaks, giving 2 and 1.
    if (v <= 3) break;
    v /= 2;
  }
  *pow = p;
  *log = count;
}

void pow2_fields(int32_t n, int32_t* pow2, int32_t* log2, int32_t* below, int32_t* mask) {
  if (n < 2) {
    *pow2 = 1, *log2 = 0, *below = 1, *mask = 1;
    return;
  }
  pow2_floor(n, pow2, log2);
  // n=2 is handled here because pow2_floor(1) would still return 2, which breaks its v >= 2
  // precondition.
  if (n == 2) {
    *below = 1, *mask = 1;
    return;
  }
  int32_t lg;
  // below is the largest power of two not above n-1. For n=5 it is 4 with mask 7; for n=4 and n=3
  // it is 2 with mask 3.
  pow2_floor(n - 1, below, &lg);
  *mask = 2 * *below - 1;
}

}  // namespace

int32_t KRT_grid_init(mpishim_handle_t comm, int32_t pmap, int32_t p, int32_t q, KRT_grid_t* grid) {
  int32_t r = 0, s = 0;
  znk_mptarvola_xMPI_Comm_rank(comm, &r);
  znk_mptarvola_xMPI_Comm_size(comm, &s);
  // The product is formed in 64 bits, so a huge P*Q cannot wrap below s and slip past the check.
  if (p <= 0 || q <= 0 || (int64_t)s < (int64_t)p * q) {
    KRT_fatal_error(139, "KRT_grid_init", "Illegal Grid");
  }
  if (pmap == KRT_ROW_MAJOR) {
    grid->my_row = r / q;
    grid->my_col = r % q;
    grid->pmap = KRT_ROW_MAJOR;
  } else {
    grid->my_row = r % p;
    grid->my_col = r / p;
    grid->pmap = KRT_COLUMN_MAJOR;
  }
  grid->rank = r;
  grid->p = p;
  grid->q = q;
  grid->size = p * q;
  pow2_fields(p, &grid->row_pow2, &grid->row_log2, &grid->row_pow2_below, &grid->row_below_mask);
  pow2_fields(q, &grid->col_pow2, &grid->col_log2, &grid->col_pow2_below, &grid->col_below_mask);

  // Ranks at P*Q and above take the undefined colour and are left out of the grid communicator.
  // Keying by r keeps the parent's order inside comm_all.
  int32_t colour = r < p * q ? 0 : (int32_t)MPISHIM_UNDEFINED;
  int32_t rc = znk_mptarvola_xMPI_Comm_split(comm, colour, r, &grid->comm_all);
  if (grid->comm_all == MPISHIM_COMM_NULL) return rc;
  int32_t rc_row =
      znk_mptarvola_xMPI_Comm_split(grid->comm_all, grid->my_row, grid->my_col, &grid->comm_row);
  int32_t rc_col =
      znk_mptarvola_xMPI_Comm_split(grid->comm_all, grid->my_col, grid->my_row, &grid->comm_col);
  int32_t rc_node = znk_mptarvola_xMPI_Comm_split_shared(grid->comm_all, r, &grid->comm_node);
  // The first non-zero status is returned, checked in the order node, column, row.
  return rc_node != 0 ? rc_node : rc_col != 0 ? rc_col : rc_row;
}

int32_t KRT_grid_query(const KRT_grid_t* grid, int32_t* p, int32_t* q, int32_t* my_row,
                       int32_t* my_col) {
  *p = grid->p;
  *q = grid->q;
  *my_row = grid->my_row;
  *my_col = grid->my_col;
  return 0;
}

int32_t KRT_grid_rank(const KRT_grid_t* grid, int32_t prow, int32_t pcol) {
  if (grid->pmap == KRT_ROW_MAJOR) return prow * grid->q + pcol;
  return prow + pcol * grid->p;
}

int32_t KRT_grid_release(KRT_grid_t* grid) {
  int32_t status = 0;
  if (grid->comm_all != MPISHIM_COMM_NULL) {
    int32_t rc_row = znk_mptarvola_xMPI_Comm_free(&grid->comm_row);
    int32_t rc_col = znk_mptarvola_xMPI_Comm_free(&grid->comm_col);
    int32_t rc_node = znk_mptarvola_xMPI_Comm_free(&grid->comm_node);
    int32_t rc_all = znk_mptarvola_xMPI_Comm_free(&grid->comm_all);
    // On release the first non-zero status is returned, checked in the order comm_all, node,
    // column, row.
    status = rc_all != 0 ? rc_all : rc_node != 0 ? rc_node : rc_col != 0 ? rc_col : rc_row;
  }
  grid->pmap = KRT_COLUMN_MAJOR;
  for (int32_t* f :
       {&grid->rank, &grid->my_row, &grid->my_col, &grid->p, &grid->q, &grid->size, &grid->row_pow2,
        &grid->row_log2, &grid->row_pow2_below, &grid->row_below_mask, &grid->col_pow2,
        &grid->col_log2, &grid->col_pow2_below, &grid->col_below_mask})
    *f = -1;
  return status;
}

// Distributed norms: local sums over the thread pool's fan-outs, sums to the
// first process row or column, the maximum to process (0,0), and its value
// broadcast to the grid.
#include "solver/norms.h"

#include "base/global.h"
#include "node/node.h"
#include "solver/collectives.h"
#include "solver/grid.h"
#include "solver/index.h"

double KRT_pdnorm(KRT_grid_t* grid, int32_t code, int32_t M, int32_t N, int32_t NB, const double* A,
                  int32_t lda, double* vec) {
  int32_t P, Q, my_row, my_col;
  KRT_grid_query(grid, &P, &Q, &my_row, &my_col);
  const int32_t mp = P == 1 ? M : KRT_local_extent(M, NB, NB, my_row, 0, P);
  const int32_t nq = Q == 1 ? N : KRT_local_extent(N, NB, NB, my_col, 0, Q);
  if (M <= 0 || N <= 0) return 0.0;
  const auto dmaxabs = KRT_global.kernels.dmaxabs;

  // 801 and 803 work along columns: column sums over the process column,
  // the maximum over process row 0. 802 and 804 (and every other code) work
  // along rows: row sums over the process row, the maximum over process
  // column 0.
  const bool by_cols = code == KRT_NORM_COLSUM || code == KRT_NORM_COLVEC;
  const bool sums = code == KRT_NORM_COLSUM || code == KRT_NORM_ROWSUM;
  const int32_t count = by_cols ? nq : mp;
  const bool first = by_cols ? my_row == 0 : my_col == 0;
  const mpishim_handle_t sum_comm = by_cols ? grid->comm_col : grid->comm_row;
  const mpishim_handle_t max_comm = by_cols ? grid->comm_row : grid->comm_col;
  double v = 0.0;
  if (sums) {
    if (count > 0) {
      if (by_cols)
        KRT_threaded_dcolsum_abs(mp, nq, A, lda, vec);
      else
        KRT_threaded_drowsum_abs(mp, nq, A, lda, vec);
      KRT_reduce(vec, count, KRT_TYPE_DOUBLE, KRT_op_sum, 0, sum_comm);
      if (first) v = dmaxabs(count, vec);
    }
  } else if (first && count > 0) {
    v = 2.0 * dmaxabs(count, vec);
  }
  if (first) KRT_reduce(&v, 1, KRT_TYPE_DOUBLE, KRT_op_max, 0, max_comm);
  KRT_tree_bcast(&v, 1, KRT_TYPE_DOUBLE, 0, grid->comm_all);
  return v;
}

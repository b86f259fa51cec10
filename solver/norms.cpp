// Distributed norms: local sums over the thread pool's fan-outs, sums to the
// first process row or column, the maximum to process (0,0), and its value
// broadcast to the grid.
#include "solver/norms.h"

#include "driver/global.h"
#include "node/node.h"
#include "solver/collectives.h"
#include "solver/grid.h"
#include "solver/index.h"

namespace {

// Largest of v over comm onto its rank 0; the value as combined there.
double max_to_root(double v, mpishim_handle_t comm) {
  KRT_reduce(&v, 1, KRT_TYPE_DOUBLE, KRT_op_max, 0, comm);
  return v;
}

}  // namespace

double KRT_pdnorm(KRT_grid_t* grid, int32_t code, int32_t M, int32_t N, int32_t NB,
                  const double* A, int32_t lda, double* vec) {
  int32_t P, Q, my_row, my_col;
  KRT_grid_query(grid, &P, &Q, &my_row, &my_col);
  const int32_t mp = P == 1 ? M : KRT_local_extent(M, NB, NB, my_row, 0, P);
  const int32_t nq = Q == 1 ? N : KRT_local_extent(N, NB, NB, my_col, 0, Q);
  if (M <= 0 || N <= 0) return 0.0;
  const auto dmaxabs = KRT_global.kernels.dmaxabs;

  double v = 0.0;
  switch (code) {
    case KRT_NORM_COLSUM:
      if (nq > 0) {
        KRT_threaded_dcolsum_abs(mp, nq, A, lda, vec);
        KRT_reduce(vec, nq, KRT_TYPE_DOUBLE, KRT_op_sum, 0, grid->comm_col);
        if (my_row == 0) v = dmaxabs(nq, vec);
      }
      if (my_row == 0) v = max_to_root(v, grid->comm_row);
      break;
    case KRT_NORM_COLVEC:
      if (my_row == 0) {
        if (nq > 0) v = 2.0 * dmaxabs(nq, vec);
        v = max_to_root(v, grid->comm_row);
      }
      break;
    case KRT_NORM_ROWSUM:
      if (mp > 0) {
        KRT_threaded_drowsum_abs(mp, nq, A, lda, vec);
        KRT_reduce(vec, mp, KRT_TYPE_DOUBLE, KRT_op_sum, 0, grid->comm_row);
        if (my_col == 0) v = dmaxabs(mp, vec);
      }
      if (my_col == 0) v = max_to_root(v, grid->comm_col);
      break;
    default:  // KRT_NORM_ROWVEC and every unknown code
      if (my_col == 0) {
        if (mp > 0) v = 2.0 * dmaxabs(mp, vec);
        v = max_to_root(v, grid->comm_col);
      }
      break;
  }
  KRT_tree_bcast(&v, 1, KRT_TYPE_DOUBLE, 0, grid->comm_all);
  return v;
}

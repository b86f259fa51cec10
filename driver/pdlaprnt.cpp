// Diagnostic print of a block-cyclically distributed matrix.
#include "driver/pdlaprnt.h"

#include <cstdio>

#include "base/report.h"
#include "service/service.h"
#include "solver/collectives.h"
#include "solver/grid.h"

void KRT_print_column(int32_t m, int32_t n, const double* a, int32_t first_row, int32_t first_col,
                      int32_t lda, const char* name) {
  if (m <= 0 || n <= 0) return;
  int64_t err = reinterpret_cast<int64_t>(stderr);
  // Element (i, j) is at a[i + j*lda], with the product taken in 64 bits.
  for (int32_t j = 0; j < n; ++j)
    for (int32_t i = 0; i < m; ++i)
      KRT_print(err, "%s(%6d,%6d)=%30.18f\n", name, first_row + i, first_col + j,
                a[i + (int64_t)j * lda]);
}

void KRT_pdlaprnt(const KRT_grid_t* grid, int32_t m, int32_t n, int32_t nb, const double* a,
                  int32_t lda, int32_t first_prow, int32_t first_pcol, const char* name) {
  int32_t p, q, my_row, my_col;
  KRT_grid_query(grid, &p, &q, &my_row, &my_col);
  const mpishim_handle_t comm = grid->comm_all;
  const bool printer = my_row == 0 && my_col == 0;
  double* buf = nullptr;
  if (printer) {
    // Only the printer holds a buffer: one block column of nb values, or one value when nb is zero
    // or less.
    buf = static_cast<double*>(mem_malloc((uint64_t)(nb > 0 ? nb : 1) * sizeof(double), 16));
    if (!buf) {
      KRT_print(1, "KRT memory allocation failure in %s at %d.\n", "KRT_pdlaprnt", 158);
      service_exit(1);
    }
  }
  int32_t jloc = 0;
  int32_t pcol = first_pcol;
  // Walks global column blocks. pcol follows the block-cyclic owner, and jloc advances only on
  // processes of that column.
  for (int32_t jj = 0; n > 0 && jj < n; jj += nb) {
    const int32_t jb = nb < n - jj ? nb : n - jj;
    for (int32_t h = 0; h < jb; ++h) {
      // The barriers let one piece move at a time, so lines come out in global column order.
      KRT_sync(comm);
      int32_t iloc = 0;
      int32_t prow = first_prow;
      for (int32_t ii = 0; ii < m; ii += nb) {
        const int32_t ib = nb < m - ii ? nb : m - ii;
        const bool owner = my_row == prow && my_col == pcol;
        const double* col = a + iloc + (int64_t)(jloc + h) * lda;
        // A piece owned by (0,0) itself is printed straight from a with stride lda. Any other
        // piece is received into buf, a single column, so the nb stride given with it is never
        // stepped.
        if (prow == 0 && pcol == 0) {
          if (printer) KRT_print_column(ib, 1, col, ii + 1, jj + h + 1, lda, name);
        } else {
          // The tag is distinct per piece: for m=100, global column 2 and block row start 64, it
          // is 9264.
          const int32_t tag = 9000 + (jj + h) * m + ii;
          if (owner) KRT_send_typed(col, ib, KRT_TYPE_DOUBLE, 0, tag, comm);
          if (printer) {
            KRT_recv_typed(buf, ib, KRT_TYPE_DOUBLE, KRT_grid_rank(grid, prow, pcol), tag, comm);
            KRT_print_column(ib, 1, buf, ii + 1, jj + h + 1, nb, name);
          }
        }
        KRT_sync(comm);
        // Local row offset grows only on the owning process row, mirroring jloc.
        if (my_row == prow) iloc += ib;
        prow = (prow + 1) % p;
      }
    }
    KRT_sync(comm);
    if (my_col == pcol) jloc += jb;
    pcol = (pcol + 1) % q;
  }
  mem_free(buf);
}

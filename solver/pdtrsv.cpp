// The correction solve over the process grid, and the in-block solvers.
//
// Forward pass: the right-hand side travels along the diagonal. The process
// column that owns block column j holds the still unsolved rows of b; the
// owner of the diagonal block solves its piece, the piece goes once around
// the process column (tag 2002) while every process of the column updates
// its rows below the block, then the unsolved rest moves on to the next
// process column and the solved piece to the home column (tag 2001).
// Backward pass: the same from the last block upward, the rest of b moving
// to the previous process column, and every solved piece going around its
// process column into x.
#include "solver/pdtrsv.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/global.h"
#include "comm/mpi.h"
#include "node/node.h"
#include "solver/index.h"

namespace {

// The in-block kernels do one step of at most this many rows in straight-line
// code and hand everything else to the matrix-vector slot.
constexpr int32_t kStep = 8;
// Rows of a sub-block of the in-block solvers.
constexpr int32_t kSubBlock = 32;

// Rows 1 .. S-1 of a unit lower step at a (the step's diagonal element),
// each sum taken in double from the step's first column on and subtracted
// once.
template <int S>
void lower_step(const float* a, int64_t lda, double* y) {
#pragma GCC unroll 8
  for (int i = 1; i < S; ++i) {
    double sum = (double)a[i] * y[0];
#pragma GCC unroll 8
    for (int m = 1; m < i; ++m) sum += (double)a[i + m * lda] * y[m];
    y[i] -= sum;
  }
}

// Rows S-1 down to 0 of an upper step at a, each sum taken from the step's
// last column backward, then one division by the widened diagonal.
template <int S>
void upper_step(const float* a, int64_t lda, double* y) {
#pragma GCC unroll 8
  for (int i = S - 1; i >= 0; --i) {
    double t = y[i];
    if (i < S - 1) {
      double sum = (double)a[i + (S - 1) * lda] * y[S - 1];
#pragma GCC unroll 8
      for (int m = S - 2; m > i; --m) sum += (double)a[i + m * lda] * y[m];
      t -= sum;
    }
    y[i] = t / (double)a[i + i * lda];
  }
}

using step_fn = void (*)(const float*, int64_t, double*);

template <int... S>
constexpr std::array<step_fn, sizeof...(S) + 1> make_lower(std::integer_sequence<int, S...>) {
  return {nullptr, &lower_step<S + 1>...};
}
template <int... S>
constexpr std::array<step_fn, sizeof...(S) + 1> make_upper(std::integer_sequence<int, S...>) {
  return {nullptr, &upper_step<S + 1>...};
}
// Indexed by the step's row count, 1 .. 8.
constexpr auto kLowerStep = make_lower(std::make_integer_sequence<int, kStep>{});
constexpr auto kUpperStep = make_upper(std::make_integer_sequence<int, kStep>{});

void sdgemv_sub(int64_t m, int64_t n, const float* a, int64_t lda, const double* x, double* y) {
  if (m > 0 && n > 0) KRT_global.kernels.sdgemv_sub(m, n, a, lda, x, y);
}

// The grid process's view of one solve.
struct solve_view_t {
  int32_t P, Q, my_row, my_col;
  int32_t row_prev, row_next, col_prev, col_next;
  mpishim_handle_t comm_row, comm_col;
};

// Blocking and non-blocking messages of doubles; a status is never wanted.
void send(const double* buf, int32_t count, int32_t dest, int32_t tag, mpishim_handle_t comm) {
  znk_mptarvola_xMPI_Send(buf, count, MPISHIM_DOUBLE, dest, tag, comm);
}
void recv(double* buf, int32_t count, int32_t source, int32_t tag, mpishim_handle_t comm) {
  znk_mptarvola_xMPI_Recv(buf, count, MPISHIM_DOUBLE, source, tag, comm, nullptr);
}
mpishim_handle_t isend(const double* buf, int32_t count, int32_t dest, int32_t tag,
                       mpishim_handle_t comm) {
  mpishim_handle_t req = MPISHIM_REQUEST_NULL;
  znk_mptarvola_xMPI_Isend(buf, count, MPISHIM_DOUBLE, dest, tag, comm, &req);
  return req;
}
void wait(mpishim_handle_t* req) { znk_mptarvola_xMPI_Wait(req, nullptr); }

// One block in the process column that owns it: the owner of the diagonal
// block solves its piece and starts it around the column (to the neighbour
// `to`), every other process receives it from `from` and passes it on unless
// the next one is the owner; each updates its rows with the piece while the
// piece is on its way, and waits for its send only afterwards.
template <class Solve, class Update>
void solve_in_column(const solve_view_t& v, int32_t prow, int32_t from, int32_t to, double* piece,
                     int32_t jb, double* work, Solve solve, Update update) {
  mpishim_handle_t req = MPISHIM_REQUEST_NULL;
  bool sending;
  if (v.my_row == prow) {
    solve();
    sending = v.P >= 2;
    if (sending) req = isend(piece, jb, to, KRT_SOLVE_ROW_TAG, v.comm_col);
    update(piece);
  } else {
    recv(work, jb, from, KRT_SOLVE_ROW_TAG, v.comm_col);
    sending = to != prow;
    if (sending) req = isend(work, jb, to, KRT_SOLVE_ROW_TAG, v.comm_col);
    update(work);
  }
  if (sending) wait(&req);
}

}  // namespace

void KRT_lower_solve_kernel(int32_t n, const float* a, int32_t lda, double* y) {
  for (int32_t k = 0; k < n; k += kStep) {
    const int32_t s = std::min(kStep, n - k);
    kLowerStep[s](a + k + (int64_t)k * lda, lda, y + k);
    if (k + kStep < n)
      sdgemv_sub(n - k - kStep, kStep, a + (k + kStep) + (int64_t)k * lda, lda, y + k,
                 y + k + kStep);
  }
}

void KRT_upper_solve_kernel(int32_t n, const float* a, int32_t lda, double* y) {
  for (int32_t e = n - 1; e >= 0; e -= kStep) {
    const int32_t s = std::min(kStep, e + 1), first = e - s + 1;
    kUpperStep[s](a + first + (int64_t)first * lda, lda, y + first);
    if (first > 0) sdgemv_sub(first, s, a + (int64_t)first * lda, lda, y + first, y);
  }
}

void KRT_lower_solve(int32_t n, const float* a, int32_t lda, double* y) {
  const bool threads = KRT_global.nthreads > 1;
  for (int32_t off = 0; off < n; off += kSubBlock) {
    const int32_t cur = std::min(kSubBlock, n - off), below = n - off - cur;
    const int32_t next = std::min(kSubBlock, below);
    const float* col = a + (int64_t)off * lda;
    // With look-ahead every sub-block after the first was solved in the
    // previous iteration.
    if (!threads || off == 0) KRT_lower_solve_kernel(cur, col + off, lda, y + off);
    if (below <= 0) continue;
    if (!threads) {
      sdgemv_sub(below, cur, col + off + cur, lda, y + off, y + off + cur);
      continue;
    }
    // The workers update the rows under the next sub-block while this thread
    // brings the next sub-block up to date and solves it.
    const bool posted = off + cur + next < n;
    if (posted)
      KRT_post_sdgemv_sub(below - next, cur, col + off + cur + next, lda, y + off,
                          y + off + cur + next);
    sdgemv_sub(next, cur, col + off + cur, lda, y + off, y + off + cur);
    KRT_lower_solve_kernel(next, a + (int64_t)(off + cur) * (lda + 1), lda, y + off + cur);
    if (posted) KRT_wait_sdgemv_sub();
  }
}

void KRT_upper_solve(int32_t n, const float* a, int32_t lda, double* y) {
  const bool threads = KRT_global.nthreads > 1;
  for (int32_t end = n; end > 0;) {
    const int32_t top = std::max(0, end - kSubBlock), cur = end - top;
    const int32_t next = std::min(kSubBlock, top);
    const float* col = a + (int64_t)top * lda;
    if (!threads || end == n) KRT_upper_solve_kernel(cur, col + top, lda, y + top);
    end = top;
    if (top <= 0) break;
    if (!threads) {
      sdgemv_sub(top, cur, col, lda, y + top, y);
      continue;
    }
    const bool posted = top - next > 0;
    if (posted) KRT_post_sdgemv_sub(top - next, cur, col, lda, y + top, y);
    sdgemv_sub(next, cur, col + top - next, lda, y + top, y + top - next);
    KRT_upper_solve_kernel(next, a + (int64_t)(top - next) * (lda + 1), lda, y + top - next);
    if (posted) KRT_wait_sdgemv_sub();
  }
}

void KRT_lu_solve(const KRT_grid_t* grid, KRT_matrix_t* mat) {
  const int32_t N = mat->n, NB = mat->nb;
  if (N <= 0) return;
  solve_view_t v;
  KRT_grid_query(grid, &v.P, &v.Q, &v.my_row, &v.my_col);
  v.comm_row = grid->comm_row;
  v.comm_col = grid->comm_col;
  v.row_prev = (v.my_row - 1 + v.P) % v.P;
  v.row_next = (v.my_row + 1) % v.P;
  v.col_prev = (v.my_col - 1 + v.Q) % v.Q;
  v.col_next = (v.my_col + 1) % v.Q;
  const int32_t mp = KRT_local_extent(N, NB, NB, v.my_row, 0, v.P);
  const int32_t home = (N / NB) % v.Q;
  const int32_t lda = mat->ld_flt;
  const float* a = mat->a;
  double* b = mat->b;
  double* x = mat->x;
  double* work = mat->work;
  const bool rows = v.P >= 2, cols = v.Q >= 2;
  constexpr int32_t kCol = KRT_SOLVE_COLUMN_TAG, kRow = KRT_SOLVE_ROW_TAG;

  // The right-hand side starts from process column 0.
  if (home != 0 && mp > 0) {
    if (v.my_col == home)
      send(b, mp, 0, kCol, v.comm_row);
    else if (v.my_col == 0)
      recv(b, mp, home, kCol, v.comm_row);
  }

  int32_t ii, jj, prow, pcol;
  for (int32_t j = 0; j < N; j += NB) {
    const int32_t jb = std::min(NB, N - j);
    KRT_index_global_to_local(j, j, NB, NB, NB, NB, 0, 0, v.my_row, v.my_col, v.P, v.Q, &ii, &jj,
                              &prow, &pcol);
    const int32_t ib = v.my_row == prow ? ii + jb : ii;
    const float* blk = a + (int64_t)jj * lda;
    if (v.my_col == pcol)
      solve_in_column(
          v, prow, v.row_prev, v.row_next, b + ii, jb, work,
          [&] { KRT_lower_solve(jb, blk + ii, lda, b + ii); },
          [&](const double* piece) {
            KRT_threaded_sdgemv_sub(mp - ib, jb, blk + ib, lda, piece, b + ib);
          });
    // The unsolved rest follows the diagonal into the next process column.
    if (cols && mp - ib > 0) {
      if (v.my_col == pcol)
        send(b + ib, mp - ib, v.col_next, kCol, v.comm_row);
      else if (v.col_prev == pcol)
        recv(b + ib, mp - ib, pcol, kCol, v.comm_row);
    }
    // The home column gathers the whole of y.
    if (v.my_row == prow && pcol != home) {
      if (v.my_col == pcol)
        send(b + ii, jb, home, kCol, v.comm_row);
      else if (v.my_col == home)
        recv(b + ii, jb, pcol, kCol, v.comm_row);
    }
  }

  for (int32_t j = N - N % NB; j >= 0; j -= NB) {
    const int32_t jb = std::min(NB, N - j);
    KRT_index_global_to_local(j, j, NB, NB, NB, NB, 0, 0, v.my_row, v.my_col, v.P, v.Q, &ii, &jj,
                              &prow, &pcol);
    const float* blk = a + (int64_t)jj * lda;
    if (jb > 0 && v.my_col == pcol)
      solve_in_column(
          v, prow, v.row_next, v.row_prev, b + ii, jb, work,
          [&] { KRT_upper_solve(jb, blk + ii, lda, b + ii); },
          [&](const double* piece) { KRT_threaded_sdgemv_sub(ii, jb, blk, lda, piece, b); });
    // The rows above move on to the previous process column.
    if (cols && ii > 0) {
      if (v.my_col == pcol)
        send(b, ii, v.col_prev, kCol, v.comm_row);
      else if (v.col_next == pcol)
        recv(b, ii, pcol, kCol, v.comm_row);
    }
    // The solved piece goes once down the process column into x.
    if (jb > 0 && v.my_col == pcol) {
      if (v.my_row == prow) {
        if (rows) send(b + ii, jb, v.row_next, kRow, v.comm_col);
        KRT_threaded_dcopy(jb, b + ii, x + jj);
      } else {
        recv(x + jj, jb, v.row_prev, kRow, v.comm_col);
        if (v.row_next != prow) send(x + jj, jb, v.row_next, kRow, v.comm_col);
      }
    }
  }
}

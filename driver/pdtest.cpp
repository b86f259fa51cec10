// One test: allocation, generation, norms, the timed factorization, solve
// and refinement, the report lines of process (0,0), release and the
// residual check.
#include "driver/pdtest.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "driver/global.h"
#include "driver/report.h"
#include "driver/timer.h"
#include "node/node.h"
#include "platform/cpuid.h"
#include "service/service.h"
#include "solver/collectives.h"
#include "solver/index.h"
#include "solver/matgen.h"
#include "solver/matrix.h"
#include "solver/norms.h"
#include "solver/panel.h"
#include "solver/pdtrsv.h"

namespace {

// Set once the result header has been printed in a run without residual
// checks, which prints it only once.
uint8_t header_printed = 0;

constexpr int32_t kSeed = 100;
// Residual evaluations of the refinement, at most.
constexpr int32_t kMaxSteps = 50;

const char kEquals[] = "========================================";
const char kDashes[] = "----------------------------------------";

// A processor of another vendor ends the test (and the run).
void check_vendor() {
  if (!KRT_cpuid_vendor_expected()) {
    KRT_print(1, "KRT[%s] Unknown architecture.\n", KRT_global.host_name);
    service_exit(1);
  }
}

// The two large buffers of a test, with the sizes they were asked for.
struct test_buffers_t {
  double* work = nullptr;
  float* matrix = nullptr;
  size_t work_bytes = 0, matrix_bytes = 0;

  void release() {
    if (work) KRT_ialloc_free(work, work_bytes);
    if (matrix) KRT_ialloc_free(matrix, matrix_bytes);
    work = nullptr;
    matrix = nullptr;
  }
};

// Per-node scratch of the 16-bit panel path: one area per core-table entry
// of the node, each sized for what its chunk operations use.
int32_t largest_node() {
  int32_t maxnode = -1;
  for (int32_t t = 0; t < KRT_global.nthreads; ++t)
    maxnode = std::max(maxnode, KRT_global.core_table[t].node);
  return maxnode;
}
bool scratch_wanted() { return KRT_global.kernels.upd_bf16 && KRT_global.nthreads >= 1; }

// Returns false when a node with entries got no buffer.
bool scratch_alloc(int32_t NB) {
  if (!scratch_wanted()) return true;
  bool ok = true;
  const int32_t maxnode = largest_node();
  for (int32_t k = 0; k <= maxnode; ++k) {
    int64_t c = 0;
    for (int32_t t = 0; t < KRT_global.nthreads; ++t) c += KRT_global.core_table[t].node == k;
    KRT_global.node_scratch_len[k] = c ? c * KRT_panel_scratch_len(NB) : 0;
    KRT_global.node_scratch[k] =
        c ? static_cast<float*>(KRT_ialloc_alloc(KRT_IALLOC_NODE, k,
                                                 4 * (size_t)KRT_global.node_scratch_len[k]))
          : nullptr;
    if (c && !KRT_global.node_scratch[k]) ok = false;
  }
  return ok;
}
void scratch_release() {
  if (!scratch_wanted()) return;
  const int32_t maxnode = largest_node();
  for (int32_t k = 0; k <= maxnode; ++k) {
    if (KRT_global.node_scratch[k] && KRT_global.node_scratch_len[k] > 0)
      KRT_ialloc_free(KRT_global.node_scratch[k], 4 * (size_t)KRT_global.node_scratch_len[k]);
    KRT_global.node_scratch[k] = nullptr;
    KRT_global.node_scratch_len[k] = 0;
  }
}

char factor_letter(int32_t code) { return code == 301 ? 'L' : code == 302 ? 'C' : 'R'; }

const char* step_format(int32_t i) {
  switch (i) {
    case 1: return "\t1st iteration. Residual : %16.8e, time = %6.2f sec\n";
    case 2: return "\t2nd iteration. Residual : %16.8e, time = %6.2f sec\n";
    case 3: return "\t3rd iteration. Residual : %16.8e, time = %6.2f sec\n";
    default: return nullptr;
  }
}

}  // namespace

void KRT_pdtest(KRT_test_t* test, KRT_grid_t* grid, KRT_algo_t* algo, int32_t N, int32_t NB) {
  int32_t P, Q, my_row, my_col;
  KRT_grid_query(grid, &P, &Q, &my_row, &my_col);
  const bool root = my_row == 0 && my_col == 0;
  const int64_t out = reinterpret_cast<int64_t>(test->out);
  const int32_t mp = KRT_local_extent(N, NB, NB, my_row, 0, P);
  const int32_t nq = KRT_local_extent(N, NB, NB, my_col, 0, Q);
  const int32_t home = KRT_index_owner(N, NB, NB, 0, Q);

  // The two large buffers. Sizes are 64-bit: an order in the
  // millions asks for terabytes, which the allocator refuses.
  test_buffers_t buf;
  buf.work_bytes = KRT_matrix_workspace_bytes(mp, nq);
  buf.matrix_bytes = KRT_matrix_bytes(mp, nq);
  KRT_check_page_swap();
  buf.work = static_cast<double*>(
      KRT_ialloc_alloc(KRT_IALLOC_SPREAD | KRT_IALLOC_DDR_ONLY, -1, buf.work_bytes));
  KRT_check_page_swap();
  buf.matrix = static_cast<float*>(KRT_ialloc_alloc(KRT_IALLOC_SPREAD, -1, buf.matrix_bytes));
  KRT_check_page_swap();
  // A process without local columns asks for no matrix; every process needs
  // its workspace.
  int32_t failed = !buf.work || (nq != 0 && !buf.matrix);
  // The per-node scratch before the agreement, so that one flag covers
  // every buffer.
  const bool scratch_ok = failed ? true : scratch_alloc(NB);
  if (!scratch_ok) failed = 1;
  int32_t flags[3] = {failed, my_row, my_col};
  KRT_reduce_all(flags, 3, KRT_TYPE_INT, KRT_op_max, grid->comm_all);
  auto skip = [&](int32_t nrec, KRT_panel_t* rec, KRT_matrix_t* mat) {
    if (root)
      KRT_print_error(out, 208, "KRT_pdtest", "[%d,%d] %s", flags[1], flags[2],
                      "Memory allocation failed for A, x and b. Skip.");
    for (int32_t r = nrec - 1; r >= 0; --r)
      KRT_panel_release(grid, N, N, std::min(N, NB), mat, &rec[r]);
    scratch_release();
    buf.release();
    test->skipped++;
  };
  if (flags[0] == 1) {
    skip(0, nullptr, nullptr);
    return;
  }

  // Panel records in a ring, the workspace carved.
  KRT_matrix_t mat{};
  KRT_matrix_layout(&mat, N, NB, mp, nq, buf.work, buf.matrix);
  KRT_panel_t rec[3]{};
  const int32_t nrec = KRT_global.lookahead > 0 ? 3 : 2;
  for (int32_t r = 0; r < nrec; ++r)
    if (KRT_panel_alloc(grid, N, N, std::min(N, NB), &mat, &rec[r]) != 0) {
      // Agreed over the grid, so every process skips here.
      skip(r, rec, &mat);
      return;
    }
  for (int32_t r = 0; r < nrec; ++r) {
    rec[r].next = &rec[(r + 1) % nrec];
    rec[r].prev = &rec[(r + nrec - 1) % nrec];
  }

  // The system and its norms.
  KRT_pdmatgen(grid, N, N + 1, NB, mat.a_dbl, mat.ld_dbl, mat.a, mat.ld_flt, kSeed, mat.b,
               mat.row_sums, mat.col_sums);
  KRT_threaded_dcopy(mp, mat.b, mat.b_saved);
  const double normA_inf =
      KRT_pdnorm(grid, KRT_NORM_ROWVEC, N, N, NB, nullptr, mat.ld_dbl, mat.row_sums);
  const double normA_1 =
      KRT_pdnorm(grid, KRT_NORM_COLVEC, N, N, NB, nullptr, mat.ld_dbl, mat.col_sums);
  double normb = 0.0;
  if (my_col == home) {
    normb = mp > 0 ? KRT_global.kernels.dmaxabs(mp, mat.b) : 0.0;
    KRT_reduce_all(&normb, 1, KRT_TYPE_DOUBLE, KRT_op_max, grid->comm_col);
  }
  KRT_tree_bcast(&normb, 1, KRT_TYPE_DOUBLE, home, grid->comm_row);

  // Before the timed phase.
  check_vendor();

  // Factorization, first solve and refinement, timed together.
  KRT_stimer_reset();
  KRT_sync(grid->comm_all);
  const time_t start = std::time(nullptr);
  KRT_stimer(0);
  KRT_lu_factor(grid, algo, &mat, &rec[0]);
  double t0 = KRT_timer_walltime();
  KRT_lu_solve(grid, &mat);
  const double eps = test->eps, threshold = test->threshold;
  double normx = 0.0, normr = 0.0, xa = 0.0;
  for (int32_t i = 1;; ++i) {
    KRT_threaded_dcopy(nq, mat.x, mat.x_prev);
    KRT_threaded_dcopy(mp, mat.b_saved, mat.b);
    normx = KRT_pdnorm(grid, KRT_NORM_COLSUM, 1, N, NB, mat.x, 1, mat.work);
    // r = b - A x: the home column starts from b, the others from zero, and
    // the process row adds up its parts.
    if (my_col == home) {
      KRT_pdmatgemv(grid, N, N + 1, NB, kSeed, mat.col_sums, mat.x, mat.b);
    } else {
      if (mp > 0) std::fill(mat.b, mat.b + mp, 0.0);
      if (nq >= 1) KRT_pdmatgemv(grid, N, N + 1, NB, kSeed, mat.col_sums, mat.x, mat.b);
    }
    if (mp > 0) KRT_reduce_all(mat.b, mp, KRT_TYPE_DOUBLE, KRT_op_sum, grid->comm_row);
    normr = KRT_pdnorm(grid, KRT_NORM_ROWSUM, N, 1, NB, mat.b, mat.ld_dbl, mat.work);
    xa = normx * normA_inf;
    const double resid = normr / ((eps * (double)N) * (normb + xa));
    const double t = KRT_timer_walltime();
    if (root) {
      if (const char* f = step_format(i))
        KRT_print(out, f, resid, t - t0);
      else
        KRT_print(out, "\t%dth iteration. Residual : %16.8e, time = %6.2f sec\n", i, resid,
                  t - t0);
    }
    if (threshold > resid || i >= kMaxSteps) break;
    t0 = KRT_timer_walltime();
    KRT_lu_solve(grid, &mat);
    KRT_threaded_dadd(nq, mat.x_prev, mat.x);
  }
  KRT_stimer(0);
  const time_t end = std::time(nullptr);
  double time = 0.0;
  KRT_stimer_combine(grid->comm_all, KRT_STIMER_MAX, KRT_STIMER_WALL, 1, 0, &time);

  // The report of process (0,0).
  if (root) {
    if (!header_printed) {
      KRT_print(out, "%s%s\n", kEquals, kEquals);
      KRT_print(out, "%s%s\n", "T/V                N    NB     P     Q",
                "               Time                 Gflops");
      KRT_print(out, "%s%s\n", kDashes, kDashes);
      if (!(threshold > 0.0)) header_printed = 1;
    }
    if (time > 0.0) {
      const double n = (double)N;
      const double gflops = (0.6666666666666666 * n + 1.5) * (n * n * 1e-9) / time;
      const char bcast =
          algo->bcast >= 401 && algo->bcast <= 405 ? (char)('0' + algo->bcast - 401) : '5';
      KRT_print(out, "W");
      KRT_print(out, "%c%1d%c%c%1d%c%1d%12d %5d %5d %5d %18.2f   %20.5e\n",
                grid->pmap == KRT_ROW_MAJOR ? 'R' : 'C', algo->depth, bcast,
                factor_letter(algo->rfact), algo->ndiv, factor_letter(algo->pfact), algo->nbmin,
                N, NB, P, Q, time, gflops);
      KRT_print(out, "KRT_psgesv() start time %s\n", std::ctime(&start));
      KRT_print(out, "KRT_psgesv() end time   %s\n", std::ctime(&end));
    }
  }

  for (int32_t r = nrec - 1; r >= 0; --r)
    KRT_panel_release(grid, N, N, std::min(N, NB), &mat, &rec[r]);
  scratch_release();

  // The residual check.
  if (!(threshold > 0.0)) {
    test->passed++;
    buf.release();
    return;
  }
  check_vendor();
  const double resid_final = N > 0 ? normr / (((double)N * eps) * (xa + normb)) : 0.0;
  double normx1 = 0.0;
  if (resid_final >= threshold)
    normx1 = KRT_pdnorm(grid, KRT_NORM_ROWSUM, 1, N, NB, mat.x, 1, mat.work);
  const bool passed = threshold > resid_final;
  if (passed)
    test->passed++;
  else
    test->failed++;
  if (root) {
    KRT_print(out, "%s%s\n", kDashes, kDashes);
    KRT_print(out, "%s%16.8e%s%s\n", "||Ax-b||_oo/(eps*(||A||_oo*||x||_oo+||b||_oo)*N)= ",
              resid_final, " ...... ", passed ? "PASSED" : "FAILED");
    if (resid_final >= threshold) {
      KRT_print(out, "%s%18.6f\n", "||Ax-b||_oo  . . . . . . . . . . . . . . . . . = ", normr);
      KRT_print(out, "%s%18.6f\n", "||A||_oo . . . . . . . . . . . . . . . . . . . = ", normA_inf);
      KRT_print(out, "%s%18.6f\n", "||A||_1  . . . . . . . . . . . . . . . . . . . = ", normA_1);
      KRT_print(out, "%s%18.6f\n", "||x||_oo . . . . . . . . . . . . . . . . . . . = ", normx);
      KRT_print(out, "%s%18.6f\n", "||x||_1  . . . . . . . . . . . . . . . . . . . = ", normx1);
      KRT_print(out, "%s%18.6f\n", "||b||_oo . . . . . . . . . . . . . . . . . . . = ", normb);
    }
  }
  buf.release();
  // Every grid process reaches the same verdict. The launcher ends the
  // processes outside the grid when these exit without finalizing.
  if (test->failed != 0) service_exit(1);
}

// One test, step by step: the two large buffers and the per-node scratch,
// the panel ring, generation of the system, its norms, the timed
// factorization, solve and refinement, the report lines of process (0,0),
// release and the residual check.
#include "driver/pdtest.h"

#include <algorithm>
#include <ctime>

#include "base/global.h"
#include "base/report.h"
#include "driver/seams.h"
#include "driver/timer.h"
#include "node/node.h"
#include "platform/cpuid.h"
#include "service/service.h"
#include "solver/collectives.h"
#include "solver/error.h"
#include "solver/index.h"
#include "solver/matgen.h"
#include "solver/matrix.h"
#include "solver/norms.h"
#include "solver/panel.h"
#include "solver/pdtrsv.h"

#ifdef KRT_TEST_SEAMS
KRT_pdtest_seam_t KRT_pdtest_seam = nullptr;
#endif

namespace {

// Set once the result header has been printed in a run without residual
// checks, which prints it only once.
uint8_t header_printed = 0;

constexpr int32_t kSeed = 100;
// Residual evaluations of the refinement, at most.
constexpr int32_t kMaxSteps = 50;

const char kEquals[] = "========================================";
const char kDashes[] = "----------------------------------------";

// Where this process stands in the test.
struct test_place_t {
  int32_t N, NB;
  int32_t P, Q, my_row, my_col;
  int32_t mp, nq;  // local rows and columns
  int32_t home;    // the process column that owns global column N, where b lives
  bool root;       // grid process (0,0), which prints on out
  int64_t out;
};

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

// What a test holds from allocation to release.
struct test_state_t {
  test_buffers_t buf;
  KRT_matrix_t mat{};
  KRT_panel_t rec[3]{};
  int32_t nrec = 0;  // panel records allocated
};

struct test_norms_t {
  double normA_inf, normA_1, normb;
};

// The timed phase: its time agreed over the grid, its calendar bounds, and
// the norms of the last refinement step.
struct test_result_t {
  double time;
  time_t start, end;
  double normx, normr;
  double xa;  // normx * normA_inf
};

test_place_t test_place(const KRT_test_t* test, KRT_grid_t* grid, int32_t N, int32_t NB) {
  test_place_t t;
  t.N = N;
  t.NB = NB;
  KRT_grid_query(grid, &t.P, &t.Q, &t.my_row, &t.my_col);
  t.mp = KRT_local_extent(N, NB, NB, t.my_row, 0, t.P);
  t.nq = KRT_local_extent(N, NB, NB, t.my_col, 0, t.Q);
  t.home = KRT_index_owner(N, NB, NB, 0, t.Q);
  t.root = t.my_row == 0 && t.my_col == 0;
  t.out = reinterpret_cast<int64_t>(test->out);
  return t;
}

// A processor of another vendor ends the test (and the run).
void check_vendor() {
  if (!KRT_cpuid_vendor_expected()) {
    KRT_print(1, "KRT[%s] Unknown architecture.\n", KRT_global.host_name);
    service_exit(1);
  }
}

// The workspace and the matrix; returns 1 when this process lacks one it
// needs. Sizes are 64-bit: an order in the millions asks for terabytes, which
// the allocator refuses.
int32_t alloc_buffers(const test_place_t& t, test_buffers_t* buf) {
  buf->work_bytes = KRT_matrix_workspace_bytes(t.mp, t.nq);
  buf->matrix_bytes = KRT_matrix_bytes(t.mp, t.nq);
  KRT_check_page_swap();
  buf->work = static_cast<double*>(
      KRT_ialloc_alloc(KRT_IALLOC_SPREAD | KRT_IALLOC_DDR_ONLY, -1, buf->work_bytes));
  KRT_check_page_swap();
  buf->matrix = static_cast<float*>(KRT_ialloc_alloc(KRT_IALLOC_SPREAD, -1, buf->matrix_bytes));
  KRT_check_page_swap();
  // A process without local columns asks for no matrix; every process needs
  // its workspace.
  return !buf->work || (t.nq != 0 && !buf->matrix);
}

// Per-node scratch of the 16-bit panel path: one area per core-table entry
// of the node, each sized for what its chunk operations use.
int32_t largest_node() {
  int32_t maxnode = -1;
  for (int32_t t = 0; t < KRT_global.nthreads; ++t)
    maxnode = std::max(maxnode, KRT_global.core_table[t].node);
  return maxnode;
}
bool scratch_wanted() { return KRT_global.kernels.upd_bf16 && KRT_global.nthreads >= 1; }
// Floats of node k's buffer: a share for each of its core-table entries.
int64_t node_scratch_floats(int32_t k, int32_t NB) {
  int64_t c = 0;
  for (int32_t t = 0; t < KRT_global.nthreads; ++t) c += KRT_global.core_table[t].node == k;
  return c ? c * KRT_panel_scratch_len(NB) : 0;
}

// Returns false when a node with entries got no buffer.
bool alloc_scratch(int32_t NB) {
  if (!scratch_wanted()) return true;
  bool ok = true;
  const int32_t maxnode = largest_node();
  for (int32_t k = 0; k <= maxnode; ++k) {
    const int64_t len = node_scratch_floats(k, NB);
    KRT_global.node_scratch_len[k] = len;
    KRT_global.node_scratch[k] =
        len ? static_cast<float*>(KRT_ialloc_alloc(KRT_IALLOC_NODE, k, 4 * (size_t)len)) : nullptr;
    if (len && !KRT_global.node_scratch[k]) ok = false;
  }
  return ok;
}
void release_scratch() {
  if (!scratch_wanted()) return;
  const int32_t maxnode = largest_node();
  for (int32_t k = 0; k <= maxnode; ++k) {
    if (KRT_global.node_scratch[k] && KRT_global.node_scratch_len[k] > 0)
      KRT_ialloc_free(KRT_global.node_scratch[k], 4 * (size_t)KRT_global.node_scratch_len[k]);
    KRT_global.node_scratch[k] = nullptr;
    KRT_global.node_scratch_len[k] = 0;
  }
}

// Two panel records, three with look-ahead.
int32_t records_wanted() { return KRT_global.lookahead > 0 ? 3 : 2; }

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// What this process maps for the test: the allocations of alloc_buffers,
// alloc_scratch and alloc_panel_ring, each in whole pages. A process whose
// look-ahead is off may be asked for a third record by the others; that
// one record is not counted.
uint64_t mapped_bytes(KRT_grid_t* grid, const test_place_t& t) {
  uint64_t total = KRT_ialloc_mapped_bytes(KRT_matrix_workspace_bytes(t.mp, t.nq));
  total = add_saturating(total, KRT_ialloc_mapped_bytes(KRT_matrix_bytes(t.mp, t.nq)));
  if (scratch_wanted())
    for (int32_t k = 0, maxnode = largest_node(); k <= maxnode; ++k)
      total =
          add_saturating(total, KRT_ialloc_mapped_bytes(4 * (size_t)node_scratch_floats(k, t.NB)));
  const uint64_t record = KRT_panel_mapped_bytes(grid, t.N, t.N, std::min(t.N, t.NB), t.NB);
  for (int32_t r = 0; r < records_wanted(); ++r) total = add_saturating(total, record);
  return total;
}

// Whether the grid processes of this node together ask for more than the
// node can give. Each process's own check compares one request with what is
// free when it maps, so requests that fit one at a time can pass on every
// process and still be more than the node holds together; touching them
// would then bring the out-of-memory killer. One process reads the node's
// figure after all have released the previous test's buffers, and every
// process of the node reaches the same verdict. A process alone on its node
// is left to its own checks.
bool node_memory_short(KRT_grid_t* grid, const test_place_t& t) {
  int32_t on_node = 1, node_rank = 0;
  znk_mptarvola_xMPI_Comm_size(grid->comm_node, &on_node);
  if (on_node < 2) return false;
  znk_mptarvola_xMPI_Comm_rank(grid->comm_node, &node_rank);
  const uint64_t mine = mapped_bytes(grid, t);
  double total = (double)mine;
  KRT_reduce_all(&total, 1, KRT_TYPE_DOUBLE, KRT_op_sum, grid->comm_node);
  double can_give = node_rank == 0 ? (double)KRT_ialloc_available_bytes() : 0.0;
  KRT_tree_bcast(&can_give, 1, KRT_TYPE_DOUBLE, 0, grid->comm_node);
  if (can_give < 0.0 || !(total > can_give)) return false;
  KRT_ialloc_report_refused(mine);
  return true;
}

// want panel records linked into a ring. Collective: false on every process
// when one could not get its buffers; st->nrec counts the records that need
// releasing.
bool alloc_panel_ring(KRT_grid_t* grid, const test_place_t& t, int32_t want, test_state_t* st) {
  for (st->nrec = 0; st->nrec < want; ++st->nrec)
    if (KRT_panel_alloc(grid, t.N, t.N, std::min(t.N, t.NB), &st->mat, &st->rec[st->nrec]) != 0)
      return false;
  for (int32_t r = 0; r < want; ++r) {
    st->rec[r].next = &st->rec[(r + 1) % want];
    st->rec[r].prev = &st->rec[(r + want - 1) % want];
  }
  return true;
}
void release_panel_ring(KRT_grid_t* grid, const test_place_t& t, test_state_t* st) {
  for (int32_t r = st->nrec - 1; r >= 0; --r)
    KRT_panel_release(grid, t.N, t.N, std::min(t.N, t.NB), &st->mat, &st->rec[r]);
  st->nrec = 0;
}

// Memory was missing somewhere: flags holds the agreed flag and the largest
// process row and column. Every process releases what it got.
void skip_test(KRT_test_t* test, KRT_grid_t* grid, const test_place_t& t, const int32_t* flags,
               test_state_t* st) {
  if (t.root)
    KRT_print_error(t.out, 208, "KRT_pdtest", "[%d,%d] %s", flags[1], flags[2],
                    "Memory allocation failed for A, x and b. Skip.");
  release_panel_ring(grid, t, st);
  release_scratch();
  st->buf.release();
  test->skipped++;
}

// [A | b] from the seed, and the copy of b that every refinement step starts
// from.
void generate_system(KRT_grid_t* grid, const test_place_t& t, KRT_matrix_t* mat) {
  KRT_pdmatgen(grid, t.N, t.N + 1, t.NB, mat->a_dbl, mat->ld_dbl, mat->a, mat->ld_flt, kSeed,
               mat->b, mat->row_sums, mat->col_sums);
  KRT_threaded_dcopy(t.mp, mat->b, mat->b_saved);
}

// The norms of A from the generator's sums, and of b, on every process.
test_norms_t system_norms(KRT_grid_t* grid, const test_place_t& t, const KRT_matrix_t& mat) {
  test_norms_t n;
  n.normA_inf =
      KRT_pdnorm(grid, KRT_NORM_ROWVEC, t.N, t.N, t.NB, nullptr, mat.ld_dbl, mat.row_sums);
  n.normA_1 = KRT_pdnorm(grid, KRT_NORM_COLVEC, t.N, t.N, t.NB, nullptr, mat.ld_dbl, mat.col_sums);
  n.normb = 0.0;
  if (t.my_col == t.home) {
    n.normb = t.mp > 0 ? KRT_global.kernels.dmaxabs(t.mp, mat.b) : 0.0;
    KRT_reduce_all(&n.normb, 1, KRT_TYPE_DOUBLE, KRT_op_max, grid->comm_col);
  }
  KRT_tree_bcast(&n.normb, 1, KRT_TYPE_DOUBLE, t.home, grid->comm_row);
  return n;
}

// r = b - A x into b for the local rows: the home column starts from b, the
// others from zero, and the process row adds up its parts.
void form_residual(KRT_grid_t* grid, const test_place_t& t, KRT_matrix_t* mat) {
  if (t.my_col == t.home) {
    KRT_pdmatgemv(grid, t.N, t.N + 1, t.NB, kSeed, mat->col_sums, mat->x, mat->b);
  } else {
    if (t.mp > 0) std::fill(mat->b, mat->b + t.mp, 0.0);
    if (t.nq >= 1) KRT_pdmatgemv(grid, t.N, t.N + 1, t.NB, kSeed, mat->col_sums, mat->x, mat->b);
  }
  if (t.mp > 0) KRT_reduce_all(mat->b, t.mp, KRT_TYPE_DOUBLE, KRT_op_sum, grid->comm_row);
}

void print_step(int64_t out, int32_t i, double resid, double seconds) {
  switch (i) {
    case 1:
      KRT_print(out, "\t1st iteration. Residual : %16.8e, time = %6.2f sec\n", resid, seconds);
      break;
    case 2:
      KRT_print(out, "\t2nd iteration. Residual : %16.8e, time = %6.2f sec\n", resid, seconds);
      break;
    case 3:
      KRT_print(out, "\t3rd iteration. Residual : %16.8e, time = %6.2f sec\n", resid, seconds);
      break;
    default:
      KRT_print(out, "\t%dth iteration. Residual : %16.8e, time = %6.2f sec\n", i, resid, seconds);
      break;
  }
}

// Refines the first solve's x until the threshold exceeds the scaled
// residual or kMaxSteps residuals have been taken; t0 is when that solve
// began. Leaves the last step's norms in res.
void refine(const KRT_test_t* test, KRT_grid_t* grid, const test_place_t& t, KRT_matrix_t* mat,
            const test_norms_t& norms, double t0, test_result_t* res) {
  const double eps = test->eps, threshold = test->threshold;
  for (int32_t i = 1;; ++i) {
    KRT_seam(KRT_SEAM_STEP, grid, mat);
    KRT_threaded_dcopy(t.nq, mat->x, mat->x_prev);
    KRT_threaded_dcopy(t.mp, mat->b_saved, mat->b);
    res->normx = KRT_pdnorm(grid, KRT_NORM_COLSUM, 1, t.N, t.NB, mat->x, 1, mat->work);
    form_residual(grid, t, mat);
    res->normr = KRT_pdnorm(grid, KRT_NORM_ROWSUM, t.N, 1, t.NB, mat->b, mat->ld_dbl, mat->work);
    res->xa = res->normx * norms.normA_inf;
    const double resid = res->normr / ((eps * (double)t.N) * (norms.normb + res->xa));
    const double now = KRT_timer_walltime();
    if (t.root) print_step(t.out, i, resid, now - t0);
    if (threshold > resid || i >= kMaxSteps) break;
    t0 = KRT_timer_walltime();
    KRT_lu_solve(grid, mat);
    KRT_threaded_dadd(t.nq, mat->x_prev, mat->x);
  }
}

// Factorization, first solve and refinement under section timer 0; the time
// is the largest over the grid.
test_result_t timed_solve(const KRT_test_t* test, KRT_grid_t* grid, KRT_algo_t* algo,
                          const test_place_t& t, test_state_t* st, const test_norms_t& norms) {
  test_result_t res{};
  KRT_stimer_reset();
  KRT_seam(KRT_SEAM_BEFORE_TIMING, grid, &st->mat);
  KRT_sync(grid->comm_all);
  res.start = std::time(nullptr);
  KRT_stimer(0);
  KRT_lu_factor(grid, algo, &st->mat, &st->rec[0]);
  const double t0 = KRT_timer_walltime();
  KRT_lu_solve(grid, &st->mat);
  refine(test, grid, t, &st->mat, norms, t0, &res);
  KRT_seam(KRT_SEAM_TIMING_END, grid, &st->mat);
  KRT_stimer(0);
  res.end = std::time(nullptr);
  KRT_seam(KRT_SEAM_AFTER_TIMING, grid, &st->mat);
  res.time = 0.0;
  KRT_stimer_combine(grid->comm_all, KRT_STIMER_MAX, KRT_STIMER_WALL, 1, 0, &res.time);
  return res;
}

char factor_letter(int32_t code) {
  return code == KRT_FACT_LEFT ? 'L' : code == KRT_FACT_CROUT ? 'C' : 'R';
}

// Process (0,0): the header when due, then the result line with the encoded
// variant, and the start and end times.
void print_result(const test_place_t& t, const KRT_grid_t* grid, const KRT_algo_t* algo,
                  const test_result_t& res, double threshold) {
  if (!header_printed) {
    KRT_print(t.out, "%s%s\n", kEquals, kEquals);
    KRT_print(t.out, "%s%s\n", "T/V                N    NB     P     Q",
              "               Time                 Gflops");
    KRT_print(t.out, "%s%s\n", kDashes, kDashes);
    if (!(threshold > 0.0)) header_printed = 1;
  }
  if (!(res.time > 0.0)) return;
  const double n = (double)t.N;
  const double gflops = (0.6666666666666666 * n + 1.5) * (n * n * 1e-9) / res.time;
  const char bcast = algo->bcast >= KRT_BCAST_1RING && algo->bcast <= KRT_BCAST_LONG
                         ? (char)('0' + algo->bcast - KRT_BCAST_1RING)
                         : '5';
  KRT_print(t.out, "W");
  KRT_print(t.out, "%c%1d%c%c%1d%c%1d%12d %5d %5d %5d %18.2f   %20.5e\n",
            grid->pmap == KRT_ROW_MAJOR ? 'R' : 'C', algo->depth, bcast, factor_letter(algo->rfact),
            algo->ndiv, factor_letter(algo->pfact), algo->nbmin, t.N, t.NB, t.P, t.Q, res.time,
            gflops);
  KRT_print(t.out, "KRT_psgesv() start time %s\n", std::ctime(&res.start));
  KRT_print(t.out, "KRT_psgesv() end time   %s\n", std::ctime(&res.end));
}

// Process (0,0): the verdict, and the norms behind it when the check failed.
void print_check(int64_t out, double resid_final, bool passed, bool with_norms,
                 const test_norms_t& norms, const test_result_t& res, double normx1) {
  KRT_print(out, "%s%s\n", kDashes, kDashes);
  KRT_print(out, "%s%16.8e%s%s\n",
            "||Ax-b||_oo/(eps*(||A||_oo*||x||_oo+||b||_oo)*N)= ", resid_final, " ...... ",
            passed ? "PASSED" : "FAILED");
  if (!with_norms) return;
  const struct {
    const char* label;
    double value;
  } lines[] = {
      {"||Ax-b||_oo  . . . . . . . . . . . . . . . . . = ", res.normr},
      {"||A||_oo . . . . . . . . . . . . . . . . . . . = ", norms.normA_inf},
      {"||A||_1  . . . . . . . . . . . . . . . . . . . = ", norms.normA_1},
      {"||x||_oo . . . . . . . . . . . . . . . . . . . = ", res.normx},
      {"||x||_1  . . . . . . . . . . . . . . . . . . . = ", normx1},
      {"||b||_oo . . . . . . . . . . . . . . . . . . . = ", norms.normb},
  };
  for (const auto& l : lines) KRT_print(out, "%s%18.6f\n", l.label, l.value);
}

// The final scaled residual against the threshold: counts the test as passed
// or failed. Collective: every process reaches the same verdict.
void check_residual(KRT_test_t* test, KRT_grid_t* grid, const test_place_t& t,
                    const KRT_matrix_t& mat, const test_norms_t& norms, const test_result_t& res) {
  const double eps = test->eps, threshold = test->threshold;
  const double resid_final =
      t.N > 0 ? res.normr / (((double)t.N * eps) * (res.xa + norms.normb)) : 0.0;
  const bool with_norms = resid_final >= threshold;
  double normx1 = 0.0;
  if (with_norms) normx1 = KRT_pdnorm(grid, KRT_NORM_ROWSUM, 1, t.N, t.NB, mat.x, 1, mat.work);
  const bool passed = threshold > resid_final;
  if (passed)
    test->passed++;
  else
    test->failed++;
  if (t.root) print_check(t.out, resid_final, passed, with_norms, norms, res, normx1);
}

}  // namespace

uint64_t KRT_pdtest_mapped_bytes(KRT_grid_t* grid, int32_t N, int32_t NB) {
  KRT_test_t none{};
  return mapped_bytes(grid, test_place(&none, grid, N, NB));
}

void KRT_pdtest(KRT_test_t* test, KRT_grid_t* grid, KRT_algo_t* algo, int32_t N, int32_t NB) {
  const test_place_t t = test_place(test, grid, N, NB);
  test_state_t st;
  KRT_seam(KRT_SEAM_TEST_START, grid, &st.mat);

  int32_t failed = node_memory_short(grid, t) ? 1 : alloc_buffers(t, &st.buf);
  // The per-node scratch before the agreement, so that one flag covers
  // every buffer.
  if (!failed && !alloc_scratch(NB)) failed = 1;
  // The record count is agreed with the flags: each record's allocation is
  // an agreement over the grid, and a process with one thread (look-ahead
  // off) would otherwise make one fewer than the others. With and without
  // look-ahead a process exchanges the same messages (only the thread that
  // drives the U ring differs), and three records serve where two would do.
  int32_t flags[4] = {failed, t.my_row, t.my_col, records_wanted()};
  KRT_reduce_all(flags, 4, KRT_TYPE_INT, KRT_op_max, grid->comm_all);
  if (flags[0] == 1) {
    skip_test(test, grid, t, flags, &st);
    return;
  }

  KRT_matrix_layout(&st.mat, N, NB, t.mp, t.nq, st.buf.work, st.buf.matrix);
  if (!alloc_panel_ring(grid, t, flags[3], &st)) {
    // Agreed over the grid, so every process skips here.
    skip_test(test, grid, t, flags, &st);
    return;
  }

  generate_system(grid, t, &st.mat);
  const test_norms_t norms = system_norms(grid, t, st.mat);
  check_vendor();  // before the timed phase
  const test_result_t res = timed_solve(test, grid, algo, t, &st, norms);
  if (t.root) print_result(t, grid, algo, res, test->threshold);
  release_panel_ring(grid, t, &st);
  release_scratch();

  if (!(test->threshold > 0.0)) {
    test->passed++;
    st.buf.release();
    return;
  }
  check_vendor();
  check_residual(test, grid, t, st.mat, norms, res);
  st.buf.release();
  // Every grid process reaches the same verdict and ends the run.
  if (test->failed != 0) KRT_grid_verdict(1, grid);
}

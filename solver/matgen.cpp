// The generator of the random system [A | b]: every thread of every process
// fills its own columns through the kernel table's drand_fill, keeps private
// absolute sums, and adds them into the shared ones in thread order; the
// process sums are then reduced over the process rows and columns.
#include <alloca.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/global.h"
#include "node/node.h"
#include "solver/collectives.h"
#include "solver/grid.h"
#include "solver/matgen.h"
#include "solver/matgen_walk.h"

namespace {

constexpr const char* kSource = "KRT_pdmatgen";

using namespace krt_matgen;

// Sum of |x[0 .. n)| in a fixed order: four interleaved partial sums, then
// the tail.
double abs_sum(const double* x, int32_t n) {
  double p[4] = {0.0, 0.0, 0.0, 0.0};
  int32_t t = 0;
  for (; t + 4 <= n; t += 4)
    for (int k = 0; k < 4; ++k) p[k] += std::fabs(x[t + k]);
  double s = (p[0] + p[1]) + (p[2] + p[3]);
  for (; t < n; ++t) s += std::fabs(x[t]);
  return s;
}

}  // namespace

void KRT_pdmatgen_worker(int32_t tid, int32_t nt, int32_t, void* argp) {
  auto* g = static_cast<KRT_pdmatgen_args_t*>(argp);
  walk_t w;
  walk_init(&w, g->m, g->n, g->nb, g->seed, g->p, g->q, g->my_row, g->my_col, tid, nt);
  const int32_t mp = w.ext.mp, nq = w.ext.nq;
  if (mp <= 0 || w.tq <= 0) return;

  auto* tmp = static_cast<double*>(alloca(sizeof(double) * std::min(g->nb, mp)));
  auto* trow = static_cast<double*>(alloc_or_exit(sizeof(double) * (uint64_t)mp, kSource, 181));
  auto* tcol = static_cast<double*>(alloc_or_exit(sizeof(double) * (uint64_t)nq, kSource, 183));
  std::memset(trow, 0, sizeof(double) * (uint64_t)mp);
  std::memset(tcol, 0, sizeof(double) * (uint64_t)nq);

  const auto drand_fill = KRT_global.kernels.drand_fill;
  const int64_t ld = g->ld_flt;
  walk(
      w, diag_list_t{g->diag ? g->diag + 1 : nullptr, g->nowned, 3},
      [&](const segment_t& s) {
        drand_fill(s.h, s.s, w.mul, w.add, tmp);
        float* a = g->a + (int64_t)s.lj * ld + s.li0;
        double* r = trow + s.li0;
        for (int32_t t = 0; t < s.h; ++t) {
          a[t] = (float)tmp[t];
          r[t] += std::fabs(tmp[t]);
        }
        tcol[s.lj] += abs_sum(tmp, s.h);
        // The diagonal element entered both sums; take it out again.
        if (s.diag >= 0) {
          r[s.diag] -= std::fabs(tmp[s.diag]);
          tcol[s.lj] -= std::fabs(tmp[s.diag]);
        }
      },
      [&](const segment_t& s) { drand_fill(s.h, s.s, w.mul, w.add, g->b + s.li0); });

  KRT_ticket_wait_turn(&g->ticket, tid);
  for (int32_t i = 0; i < mp; ++i) g->row_sums[i] += trow[i];
  for (int32_t j = 0; j < nq; ++j) g->col_sums[j] += tcol[j];
  KRT_ticket_pass(&g->ticket);
  mem_free(trow);
  mem_free(tcol);
}

void KRT_pdmatgen(KRT_grid_t* grid, int32_t M, int32_t N, int32_t NB, double* a_dbl, int32_t ld_dbl,
                  float* a, int32_t ld_flt, int32_t seed, double* b, double* row_sums,
                  double* col_sums) {
  KRT_pdmatgen_args_t args;
  task_record_init(&args, grid, M, N, NB, seed, true, kSource, 385);
  const extents_t e = extents_of(M, N, NB, args.p, args.q, args.my_row, args.my_col);
  if (e.mp > 0) std::memset(row_sums, 0, sizeof(double) * (uint64_t)e.mp);
  if (e.nq > 0) std::memset(col_sums, 0, sizeof(double) * (uint64_t)e.nq);
  args.a_dbl = a_dbl;
  args.b = b;
  args.row_sums = row_sums;
  args.col_sums = col_sums;
  args.a = a;
  args.ld_dbl = ld_dbl;
  args.ld_flt = ld_flt;
  KRT_thread_run(KRT_pdmatgen_worker, &args);

  KRT_reduce_all(row_sums, e.mp, KRT_TYPE_DOUBLE, KRT_op_sum, grid->comm_row);
  KRT_reduce_all(col_sums, e.nq, KRT_TYPE_DOUBLE, KRT_op_sum, grid->comm_col);

  // Order 1 keeps its generated value; order 2 adds 1.0 on the owner; from
  // order 3 each diagonal element is its column's off-diagonal sum, which
  // makes A diagonally dominant by columns.
  const int32_t K = std::min(M, N);
  if (K >= 2) {
    for (int32_t k = 0; k < args.nowned; ++k) {
      const int32_t* d = args.diag + 3 * (int64_t)k;
      const int32_t len = std::min(K - d[0], NB);
      for (int32_t t = 0; t < len; ++t) {
        float* aii = a + (int64_t)(d[2] + t) * ld_flt + d[1] + t;
        if (K == 2)
          *aii += 1.0f;
        else
          *aii = (float)col_sums[d[2] + t];
      }
    }
  }
  mem_free(args.diag);
}

int32_t KRT_local_to_global_index(int32_t il, int32_t inb, int32_t nb, int32_t proc, int32_t src,
                                  int32_t nprocs) {
  if (src == -1 || nprocs == 1) return il;
  if (proc == src) {
    if (il < inb) return il;
    return il + (nprocs - 1) * nb * ((il - inb) / nb + 1);
  }
  int32_t g = (il / nb) * (nprocs - 1) + proc - src - 1;
  if (proc < src) g += nprocs;
  return inb + il + g * nb;
}

// The matrix-free residual: b := b - A x over this process's local rows and
// columns, with A regenerated in double precision from the generator's
// sequence on every thread. Off-diagonal segments are generated and
// accumulated in one pass by drand_axpy; only the diagonal blocks go through
// a scratch vector for the diagonal element.
#include <alloca.h>

#include <algorithm>
#include <cstring>

#include "base/global.h"
#include "node/node.h"
#include "solver/grid.h"
#include "solver/matgen.h"
#include "solver/matgen_walk.h"

namespace {

constexpr const char* kSource = "KRT_pdmatgemv";

using namespace krt_matgen;

}  // namespace

void KRT_pdmatgemv_worker(int32_t tid, int32_t nt, int32_t, void* argp) {
  auto* g = static_cast<KRT_pdmatgemv_args_t*>(argp);
  walk_t w;
  walk_init(&w, g->m, g->n, g->nb, g->seed, g->p, g->q, g->my_row, g->my_col, tid, nt);
  const int32_t mp = w.ext.mp;
  if (mp <= 0 || w.tq <= 0) return;

  auto* tmp = static_cast<double*>(alloca(sizeof(double) * std::min(g->nb, mp)));
  auto* y = static_cast<double*>(alloc_or_exit(sizeof(double) * (uint64_t)mp, kSource, 163));
  std::memset(y, 0, sizeof(double) * (uint64_t)mp);

  const KRT_kernel_table_t& kt = KRT_global.kernels;
  const int32_t K = std::min(g->m, g->n);
  walk(
      w, diag_list_t{g->diag, g->nowned, 2},
      [&](const segment_t& s) {
        const double xj = g->x[s.lj];
        double* ys = y + s.li0;
        if (s.diag < 0) {
          kt.drand_axpy(s.h, s.s, w.mul, w.add, ys, xj);
          return;
        }
        kt.drand_fill(s.h, s.s, w.mul, w.add, tmp);
        for (int32_t t = 0; t < s.h; ++t) ys[t] += tmp[t] * xj;
        // The diagonal element is the double-precision column sum (order 3
        // or more) or the generated value plus 1.0 (order 2).
        if (K >= 3)
          ys[s.diag] += (g->col_sums[s.lj] - tmp[s.diag]) * xj;
        else if (K == 2)
          ys[s.diag] += xj;
      },
      [](const segment_t&) {});

  KRT_ticket_wait_turn(&g->ticket, tid);
  for (int32_t i = 0; i < mp; ++i) g->b[i] -= y[i];
  KRT_ticket_pass(&g->ticket);
  mem_free(y);
}

void KRT_pdmatgemv(KRT_grid_t* grid, int32_t M, int32_t N, int32_t NB, int32_t seed,
                   const double* col_sums, const double* x, double* b) {
  KRT_pdmatgemv_args_t args;
  task_record_init(&args, grid, M, N, NB, seed, false, kSource, 351);
  args.x = x;
  args.b = b;
  args.col_sums = col_sums;
  KRT_thread_run(KRT_pdmatgemv_worker, &args);
  mem_free(args.diag);
}

void KRT_global_to_local_index(int32_t* local, int32_t* proc, int32_t ig, int32_t inb, int32_t nb,
                               int32_t src, int32_t nprocs) {
  if (ig < inb || src == -1 || nprocs == 1) {
    *local = ig;
    *proc = src;
    return;
  }
  const int32_t f = (ig - inb) / nb, q = f / nprocs;
  *proc = (src + f + 1) % nprocs;
  // The index lies on src, which also holds the first block, when its block
  // number f + 1 is a multiple of nprocs.
  if ((q + 1) * nprocs == f + 1)
    *local = ig + (q - f) * nb;
  else
    *local = ig - inb + (q - f) * nb;
}

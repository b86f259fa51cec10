// The LU panel loop on the main thread and the worker task of one panel.
#include <cstdint>

#include "base/global.h"
#include "base/report.h"
#include "node/node.h"
#include "solver/error.h"
#include "solver/index.h"
#include "solver/matrix.h"
#include "solver/panel.h"
#include "solver/panel_queue.h"

using namespace krt_panel;

namespace {

// Worker 1 drives the U ring only when there are workers at all.
bool lookahead() { return KRT_global.lookahead > 0 && KRT_global.nthreads > 1; }

void print_progress(int32_t j, double frac, int32_t N, int32_t rem, int32_t last_rem,
                    double elapsed, double last_elapsed) {
  const double n3 = (double)N * N * N, r3 = (double)rem * rem * rem;
  const double l3 = (double)last_rem * last_rem * last_rem;
  const double kernel = (2.0 / 3.0) * (l3 - r3) / ((elapsed - last_elapsed) * 1e6);
  const double mflops = (2.0 / 3.0) * (n3 - r3) / (elapsed * 1e6);
  KRT_print(1, "%-15s : Column=%06d Fraction=%4.3f Kernel=%9.0f Mflops=%9.0f\n",
            KRT_global.host_name, j, frac, kernel, mflops);
}

}  // namespace

double KRT_progress_next(double frac, int32_t j, int32_t N) {
  do {
    if (frac < 0.495)
      frac += 0.005;
    else if (frac < 0.695)
      frac += 0.02;
    else
      frac += 0.1;
  } while (frac * N < j);
  return frac;
}

void KRT_lu_factor(KRT_grid_t* grid, KRT_algo_t* algo, KRT_matrix_t* mat, KRT_panel_t* panel) {
  if (mat->n <= 0) return;
  // In the fp32 mode a chunk's solved K blocks follow each other inside the
  // chunk's region, which is the update's packed panel only when the panel
  // is one K block deep; the deck keeps NB at or below upd_kb, not kb.
  const KRT_kernel_table_t& k = KRT_global.kernels;
  if (!k.upd_bf16 && mat->nb > k.kb)
    KRT_fatal_error(__LINE__, "KRT_lu_factor", "NB %d exceeds the kernel block kb %d", mat->nb,
                    k.kb);
  mat->status = 0;
  KRT_lu_panel_loop(grid, algo, mat, panel);
}

void KRT_lu_panel_loop(KRT_grid_t* grid, KRT_algo_t* algo, KRT_matrix_t* mat, KRT_panel_t* panel) {
  const int32_t N = mat->n, NB = mat->nb;
  const double t_start = KRT_timer_walltime();
  double frac = 0.005, last_elapsed = 0.0;
  int32_t last_rem = N;
  KRT_panel_t* p = panel;
  for (int32_t j = 0; j < N; j += NB) {
    const int32_t rem = N - j, jb = rem < NB ? rem : NB;
    if ((double)j > frac * N) {
      const double elapsed = KRT_timer_walltime() - t_start;
      const int32_t prow = KRT_index_owner(j, NB, NB, 0, grid->p);
      const int32_t pcol = KRT_index_owner(j, NB, NB, 0, grid->q);
      if (grid->my_row == prow && grid->my_col == pcol)
        print_progress(j, frac, N, rem, last_rem, elapsed, last_elapsed);
      frac = KRT_progress_next(frac, j, N);
      last_rem = rem;
      last_elapsed = elapsed;
    }
    KRT_panel_setup(grid, algo, rem, rem, jb, mat, j, j, p);
    KRT_panel_t* prev = p->prev;
    // The previous panel's update of this panel's columns comes first.
    while (unfinished(&prev->upd_queue) > unfinished(&p->upd_queue)) KRT_update_chunk(0, prev);
    KRT_diag_lu(p);
    KRT_diag_bcast(p);
    KRT_panel_post(p);
    KRT_ring_pipeline(0, KRT_L_RING, p);
    if (lookahead()) {
      while (untaken(&prev->upd_queue) > 0) KRT_update_chunk(0, prev);
    } else {
      KRT_ring_pipeline(0, KRT_U_RING, p);
    }
    if (j > 0) KRT_panel_wait(p);
    p = p->next;
  }
  KRT_panel_wait(p);
}

void KRT_panel_post(KRT_panel_t* panel) {
  if (KRT_global.nthreads > 1) KRT_thread_post(KRT_panel_task, panel);
}

void KRT_panel_wait(KRT_panel_t*) {
  if (KRT_global.nthreads > 1) KRT_thread_wait();
}

void KRT_panel_task(int32_t tid, int32_t, int32_t buffer, void* arg) {
  auto* panel = static_cast<KRT_panel_t*>(arg);
  const bool ring_worker = tid == 1 && lookahead();
  const int32_t nc = KRT_global.kernels.upd_nc;
  KRT_chunk_queue_t* lq = &panel->l_queue;
  KRT_chunk_queue_t* uq = &panel->u_queue;
  KRT_chunk_queue_t* upd = &panel->upd_queue;

  if (ring_worker) KRT_ring_pipeline(1, KRT_U_RING, panel);
  if (panel->in_panel_col)
    while (untaken(lq) > 0) KRT_l_chunk(tid, panel);
  if (panel->in_panel_row && untaken(uq) > 0) {
    // While L is being solved every worker helps with U; afterwards worker t
    // goes on only while more than t - 1 chunks' worth of columns are left.
    for (;;) {
      if (unfinished(lq) > 0)
        KRT_u_chunk(tid, panel);
      else if (ring_worker)
        break;
      else if (untaken(uq) > (tid - 1) * nc)
        KRT_u_chunk(tid, panel);
      else
        break;
      if (untaken(uq) <= 0) break;
    }
  }
  // Outside the panel's process column the L ring fills the queue.
  while (unfinished(lq) > 0) {
  }
  if (untaken(upd) <= 0) return;
  KRT_panel_t* next = nullptr;
  for (;;) {
    if (!next) next = static_cast<KRT_panel_t*>(KRT_thread_peek(tid, buffer));
    if (next) {
      // Worker 1's next task drives the next panel's U ring.
      if (ring_worker) return;
      if (next->in_panel_col && untaken(&next->l_queue) > 0) KRT_l_chunk(tid, next);
      if (next->in_panel_row && untaken(&next->u_queue) > unfinished(upd)) KRT_u_chunk(tid, next);
    }
    KRT_update_chunk(tid, panel);
    if (untaken(upd) <= 0) return;
  }
}

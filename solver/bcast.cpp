// Panel broadcasts: the packed diagonal block along the panel's process row
// and column, and the chunked, pipelined rings of the L and U panels.
#include <cstdint>

#include "base/global.h"
#include "base/report.h"
#include "comm/mpi.h"
#include "solver/panel.h"
#include "solver/panel_queue.h"

using namespace krt_panel;

namespace {

mpishim_status_t* const kNoStatus = reinterpret_cast<mpishim_status_t*>(1);

constexpr int32_t kRowDiagTag = 1001;
constexpr int32_t kColDiagTag = 1002;

int32_t wrap(int32_t x, int32_t n) { return ((x % n) + n) % n; }

// Completes a pending request of a ring. Until a test has seen one complete
// (or the previous panel has no update chunk left) the wait is filled with
// update chunks of the previous panel; after that, for the rest of the call,
// a plain wait: done is the test's own completion flag and stays set.
void finish(int32_t tid, mpishim_handle_t* req, int32_t* done, KRT_panel_t* prev) {
  while (!*done) {
    znk_mptarvola_xMPI_Test(req, done, kNoStatus);
    if (*done) break;
    KRT_update_chunk(tid, prev);
    if (untaken(&prev->upd_queue) <= 0) *done = 1;
  }
  znk_mptarvola_xMPI_Wait(req, kNoStatus);
}

// A process of the ring that does not own the block: receive it from the
// neighbour before, pass it on unless the next one is the owner. Returns the
// bytes moved.
double relay(float* buf, int32_t len, int32_t from, int32_t to, int32_t owner, int32_t tag,
             mpishim_handle_t comm) {
  znk_mptarvola_xMPI_Recv(buf, len, MPISHIM_FLOAT, from, tag, comm, kNoStatus);
  if (to == owner) return 4.0 * len;
  znk_mptarvola_xMPI_Send(buf, len, MPISHIM_FLOAT, to, tag, comm);
  return 8.0 * len;
}

}  // namespace

int32_t KRT_diag_bcast(KRT_panel_t* panel) {
  if (!panel->in_panel_col && !panel->in_panel_row) return 1;
  const KRT_grid_t* g = panel->grid;
  const int32_t P = g->p, Q = g->q, len = panel->diag_pack_len;
  const int32_t left = wrap(g->my_col - 1, Q), right = wrap(g->my_col + 1, Q);
  const int32_t up = wrap(g->my_row - 1, P), down = wrap(g->my_row + 1, P);
  const double bytes = 4.0 * len;
  double t0 = KRT_timer_walltime();
  double row_bytes = 0, col_bytes = 0;

  if (panel->in_panel_col && panel->in_panel_row) {
    if (Q >= 2 && P >= 2) {
      mpishim_handle_t req;
      znk_mptarvola_xMPI_Isend(panel->l11_pack, len, MPISHIM_FLOAT, right, kRowDiagTag, g->comm_row,
                               &req);
      znk_mptarvola_xMPI_Send(panel->u11_pack, len, MPISHIM_FLOAT, down, kColDiagTag, g->comm_col);
      znk_mptarvola_xMPI_Wait(&req, kNoStatus);
      row_bytes += bytes;
      col_bytes += bytes;
    } else if (Q >= 2) {
      znk_mptarvola_xMPI_Send(panel->l11_pack, len, MPISHIM_FLOAT, right, kRowDiagTag, g->comm_row);
      row_bytes += bytes;
    } else if (P >= 2) {
      znk_mptarvola_xMPI_Send(panel->u11_pack, len, MPISHIM_FLOAT, down, kColDiagTag, g->comm_col);
      col_bytes += bytes;
    }
  } else if (panel->in_panel_col) {
    col_bytes += relay(panel->u11_pack, len, up, down, panel->diag_row, kColDiagTag, g->comm_col);
  } else {
    row_bytes +=
        relay(panel->l11_pack, len, left, right, panel->diag_col, kRowDiagTag, g->comm_row);
  }
  const double secs = KRT_timer_walltime() - t0;
  add(panel->row_bytes, row_bytes);
  add(panel->col_bytes, col_bytes);
  add(panel->row_secs, secs);
  add(panel->col_secs, secs);
  return 1;
}

int32_t KRT_ring_pipeline(int32_t tid, int32_t which, KRT_panel_t* panel) {
  const bool u_ring = which == KRT_U_RING;
  KRT_ring_t* r = u_ring ? &panel->u_ring : &panel->l_ring;
  mpishim_handle_t* req = u_ring ? panel->u_ring_req : panel->l_ring_req;
  KRT_chunk_queue_t* q = u_ring ? &panel->u_queue : &panel->l_queue;
  int32_t (*solve)(int32_t, KRT_panel_t*) = u_ring ? KRT_u_chunk : KRT_l_chunk;
  KRT_panel_stat_t& bytes = u_ring ? panel->col_bytes : panel->row_bytes;
  KRT_panel_stat_t& secs = u_ring ? panel->col_secs : panel->row_secs;
  KRT_panel_t* prev = panel->prev;

  const KRT_kernel_table_t& k = KRT_global.kernels;
  const mpishim_handle_t type = k.upd_bf16 ? MPISHIM_UNSIGNED_SHORT : MPISHIM_FLOAT;
  const int64_t row_bytes = (int64_t)r->width * k.upd_elem_size;
  int32_t send_done = 0, recv_done = 0;
  double t_send = 0, t_recv = 0;

  while (r->remaining > 0) {
    if (u_ring) {
      // The columns about to pass must be updated by the previous panel here
      // first, on the root and on every receiver alike.
      for (;;) {
        const int32_t v = unfinished(&prev->upd_queue);
        if (v <= 0 || r->remaining - v >= r->chunk_len) break;
        KRT_update_chunk(tid, prev);
      }
    }
    r->chunk = r->remaining < r->chunk_len ? r->remaining : r->chunk_len;
    if (!u_ring && KRT_global.whole_panel_send) r->chunk = r->remaining;
    const int32_t count = r->chunk * r->width;
    const double chunk_bytes = (double)r->chunk * row_bytes;

    if (r->me != r->root) {
      znk_mptarvola_xMPI_Irecv(r->buf, count, type, r->prev, r->tag, r->comm, &req[0]);
      r->recv_active = 1;
      t_recv = KRT_timer_walltime();
      add(bytes, chunk_bytes);
    } else {
      while (r->remaining - unfinished(q) < r->chunk) solve(tid, panel);
    }
    if (r->send_active) {
      finish(tid, &req[1], &send_done, prev);
      r->send_active = 0;
      add(secs, KRT_timer_walltime() - t_send);
    }
    if (r->recv_active) {
      finish(tid, &req[0], &recv_done, prev);
      received(q, r->chunk, r->chunk_len);
      r->recv_active = 0;
      add(secs, KRT_timer_walltime() - t_recv);
    }
    if (r->next != r->root) {
      znk_mptarvola_xMPI_Isend(r->buf, count, type, r->next, r->tag, r->comm, &req[1]);
      r->send_active = 1;
      t_send = KRT_timer_walltime();
      add(bytes, chunk_bytes);
    }
    r->buf += (int64_t)r->chunk * row_bytes;
    r->remaining -= r->chunk;
  }
  if (r->send_active) {
    znk_mptarvola_xMPI_Wait(&req[1], kNoStatus);
    r->send_active = 0;
    add(secs, KRT_timer_walltime() - t_send);
  }
  return 1;
}

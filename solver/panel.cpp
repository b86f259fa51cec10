// Panel records: buffers, queues and rings of one panel in flight.
#include "solver/panel.h"

#include <initializer_list>
#include <new>

#include "base/global.h"
#include "node/node.h"
#include "solver/collectives.h"
#include "solver/index.h"
#include "solver/matrix.h"

namespace {

int64_t round_up(int64_t x, int64_t m) { return (x + m - 1) / m * m; }
int32_t ceil_div(int32_t x, int32_t m) { return (x + m - 1) / m; }

// The furthest any set's update kernel reads past the end of a packed A
// panel (whole vectors loaded ahead, their extra lanes discarded): 256 bytes
// with 16 x 28 tiles; the 48 x 8 ones read nothing past it. The L panel's
// spare sliver holds at least that much, also for the narrowest panels.
constexpr int64_t kUpdateReadAhead = 256;

// Local row and column counts of the whole matrix on this process and the
// byte sizes of the three buffers of one record.
struct buffer_sizes_t {
  int32_t mloc, nloc;
  uint64_t diag, l, u;
};

buffer_sizes_t buffer_sizes(const KRT_grid_t* grid, int32_t M, int32_t N, int32_t w, int32_t nb) {
  const KRT_kernel_table_t& k = KRT_global.kernels;
  const int32_t mloc = KRT_local_extent(M, nb, nb, grid->my_row, 0, grid->p);
  const int32_t nloc = KRT_local_extent(N, nb, nb, grid->my_col, 0, grid->q);
  const int64_t kw = round_up(w, k.upd_kpack);
  buffer_sizes_t s;
  s.mloc = mloc;
  s.nloc = nloc;
  s.diag = (uint64_t)(16 * kw * (round_up(w, k.mr) + k.mr));
  const int64_t spare = k.upd_elem_size * kw * k.upd_mr;
  s.l = (uint64_t)(k.upd_elem_size * kw * round_up(mloc, k.upd_mr) +
                   (spare > kUpdateReadAhead ? spare : kUpdateReadAhead));
  s.u = (uint64_t)(k.upd_elem_size * (kw + k.upd_kpack) * round_up(nloc, k.nr));
  return s;
}

void* panel_buffer(uint64_t bytes) { return KRT_ialloc_alloc(KRT_IALLOC_FAST, -1, bytes); }

void free_buffer(void* p, uint64_t bytes) {
  if (p) KRT_ialloc_free(p, bytes);
}

// Status words come from the node allocator like the buffers; the words are
// atomics of the same size as the int32 they replace.
std::atomic<int32_t>* status_array(int32_t words) {
  void* p = panel_buffer(4 * (uint64_t)words);
  if (!p) return nullptr;
  return new (p) std::atomic<int32_t>[words];
}

void init_queue(KRT_chunk_queue_t* q, int32_t total, int32_t size, int* failed) {
  q->nchunks = ceil_div(total, size);
  q->untaken.store(0, std::memory_order_relaxed);
  q->unfinished.store(0, std::memory_order_relaxed);
  q->lock.store(0, std::memory_order_relaxed);
  q->status = status_array(q->nchunks);
  q->status2 = KRT_global.second_status >= 0 ? status_array(q->nchunks) : nullptr;
  if (q->nchunks > 0 && (!q->status || (KRT_global.second_status >= 0 && !q->status2))) *failed = 1;
  for (int32_t c = 0; c < q->nchunks && q->status; ++c)
    q->status[c].store(0, std::memory_order_relaxed);
}

void free_queue(KRT_chunk_queue_t* q, int32_t total, int32_t size, bool second) {
  uint64_t bytes = 4 * (uint64_t)ceil_div(total, size);
  free_buffer(q->status, bytes);
  if (second) free_buffer(q->status2, bytes);
  q->status = nullptr;
  q->status2 = nullptr;
}

void setup_queue(KRT_chunk_queue_t* q, int32_t total, int32_t size, void* src, void* dst,
                 KRT_panel_t* owner) {
  q->nchunks = ceil_div(total, size);
  q->untaken.store(total, std::memory_order_relaxed);
  q->unfinished.store(total, std::memory_order_relaxed);
  q->src = static_cast<char*>(src);
  q->dst = static_cast<char*>(dst);
  for (int32_t c = 0; c < q->nchunks; ++c) q->status[c].store(2, std::memory_order_relaxed);
  q->owner = owner;
}

void setup_ring(KRT_ring_t* r, int32_t chunk_len, int32_t width, int32_t remaining, void* buf,
                int32_t tag, mpishim_handle_t comm, int32_t root, int32_t me, int32_t size) {
  r->chunk_len = chunk_len;
  r->width = width;
  r->remaining = remaining;
  r->buf = static_cast<char*>(buf);
  r->tag = tag;
  r->comm = comm;
  r->root = root;
  r->me = me;
  r->ring_size = size;
  r->recv_active = 0;
  r->send_active = 0;
  r->next = (me + 1) % size;
  r->prev = me == 0 ? size - 1 : me - 1;
}

}  // namespace

KRT_panel_bytes_t KRT_panel_buffer_bytes(const KRT_grid_t* grid, int32_t M, int32_t N, int32_t w,
                                         const KRT_matrix_t* mat) {
  const buffer_sizes_t s = buffer_sizes(grid, M, N, w, mat->nb);
  return {s.diag, s.l, s.u};
}

uint64_t KRT_panel_mapped_bytes(const KRT_grid_t* grid, int32_t M, int32_t N, int32_t w,
                                int32_t nb) {
  const KRT_kernel_table_t& k = KRT_global.kernels;
  const buffer_sizes_t s = buffer_sizes(grid, M, N, w, nb);
  uint64_t total = 0;
  for (uint64_t b : {s.diag, s.l, s.u}) total += KRT_ialloc_mapped_bytes(b);
  // The status words of the three queues, twice with second status words.
  const uint64_t copies = KRT_global.second_status >= 0 ? 2 : 1;
  for (uint64_t words : {(uint64_t)ceil_div(s.mloc, k.upd_mc), (uint64_t)ceil_div(s.nloc, k.upd_nc),
                         (uint64_t)ceil_div(s.nloc, k.upd_nc)})
    total += copies * KRT_ialloc_mapped_bytes(4 * words);
  return total;
}

int32_t KRT_panel_depth(int32_t jb) {
  // A record that selection did not fill (0) counts as packs of exactly jb.
  const int32_t s = KRT_global.upd_pack_kstride > 1 ? KRT_global.upd_pack_kstride : 1;
  return (jb + s - 1) / s * s;
}

int64_t KRT_panel_scratch_len(int32_t nb) {
  const KRT_kernel_table_t& k = KRT_global.kernels;
  // The fp32 output of one solve block (chunk x min(kb, nb) floats). Only a
  // panel wider than kb updates its own columns from that block, through
  // the update-form copy behind it, whose depth the packer rounds up and
  // whose slivers may round the chunk up; a spare sliver for read-ahead.
  const int64_t chunk =
      KRT_global.row_chunk > KRT_global.col_chunk ? KRT_global.row_chunk : KRT_global.col_chunk;
  const int64_t w = nb < k.kb ? nb : k.kb;
  const int64_t kpack = k.upd_kpack > 1 ? k.upd_kpack : 1;
  int64_t used = round_up(chunk * w, 16);
  if (nb > k.kb) {
    const int64_t sliver = k.upd_mr > k.upd_nr ? k.upd_mr : k.upd_nr;
    const int64_t copy_bytes =
        k.upd_elem_size * round_up(w, kpack) * (round_up(chunk, sliver) + sliver);
    used += round_up((copy_bytes + 3) / 4, 16) + 32;
  }
  // Never below the share of RU(nb, upd_kpack) x chunk floats that every
  // thread is promised, which up to kb holds the output alone; that share
  // is too small for full chunks when nb lies between kb and about 1.5 kb
  // (385 to 574 at the bf16 level).
  const int64_t share = round_up(round_up(nb, kpack) * chunk, 16);
  return used > share ? used : share;
}

int32_t KRT_panel_alloc(KRT_grid_t* grid, int32_t M, int32_t N, int32_t w, KRT_matrix_t* mat,
                        KRT_panel_t* panel) {
  const KRT_kernel_table_t& k = KRT_global.kernels;
  const buffer_sizes_t s = buffer_sizes(grid, M, N, w, mat->nb);
  int failed = 0;
  panel->u11_pack = static_cast<float*>(panel_buffer(s.diag));
  panel->l_buf = panel_buffer(s.l);
  panel->u_buf = panel_buffer(s.u);
  if ((s.diag && !panel->u11_pack) || (s.l && !panel->l_buf) || (s.u && !panel->u_buf)) failed = 1;
  panel->l11_pack = panel->u11_pack;
  init_queue(&panel->l_queue, s.mloc, k.upd_mc, &failed);
  init_queue(&panel->u_queue, s.nloc, k.upd_nc, &failed);
  init_queue(&panel->upd_queue, s.nloc, k.upd_nc, &failed);

  // A missing buffer on any process skips the test everywhere.
  int32_t any = failed;
  if (grid->size > 1) KRT_reduce_all(&any, 1, KRT_TYPE_INT, KRT_op_max, grid->comm_all);
  if (any) {
    KRT_panel_release(grid, M, N, w, mat, panel);
    return 1;
  }
  return 0;
}

void KRT_panel_setup(KRT_grid_t* grid, KRT_algo_t* algo, int32_t m, int32_t n, int32_t jb,
                     KRT_matrix_t* mat, int32_t i, int32_t j, KRT_panel_t* panel) {
  const int32_t nb = mat->nb, P = grid->p, Q = grid->q;
  panel->grid = grid;
  panel->algo = algo;
  panel->mat = mat;
  int32_t ii, jj, prow, pcol;
  KRT_index_global_to_local(i, j, nb, nb, nb, nb, 0, 0, grid->my_row, grid->my_col, P, Q, &ii, &jj,
                            &prow, &pcol);
  const int32_t mp = KRT_local_extent_at(m, i, nb, nb, grid->my_row, 0, P);
  const int32_t nq = KRT_local_extent_at(n, j, nb, nb, grid->my_col, 0, Q);
  const int64_t lda = mat->ld_flt;
  panel->a_panel = mat->a ? mat->a + ii + (int64_t)jj * lda : nullptr;
  panel->nb = nb;
  panel->width = jb;
  panel->m = m;
  panel->n = n;
  panel->local_rows = mp;
  panel->local_cols = nq;
  panel->lda = mat->ld_flt;
  panel->diag_row = prow;
  panel->diag_col = pcol;
  panel->panel_index = j / nb;
  panel->in_panel_col = grid->my_col == pcol;
  panel->in_panel_row = grid->my_row == prow;
  panel->l11_pack = panel->u11_pack + (int64_t)jb * jb;
  panel->diag_pack_len = 0;

  const KRT_kernel_table_t& k = KRT_global.kernels;
  const int32_t r = panel->in_panel_row ? jb : 0;
  const int32_t c = panel->in_panel_col ? jb : 0;
  panel->l21_rows = mp - r;
  panel->u12_cols = nq - c;
  panel->l_buf_len = round_up(panel->l21_rows, k.upd_mr) * round_up(jb, k.upd_kpack);
  if (panel->a_panel) {
    panel->a21 = panel->a_panel + r;
    panel->a12 = panel->a_panel + c * lda;
    panel->a22 = panel->a12 + r;
  } else {
    panel->a21 = panel->a12 = panel->a22 = nullptr;
  }

  setup_queue(&panel->l_queue, panel->l21_rows, k.upd_mc, panel->a21, panel->l_buf, panel);
  setup_queue(&panel->u_queue, panel->u12_cols, k.upd_nc, panel->a12, panel->u_buf, panel);
  setup_queue(&panel->upd_queue, panel->u12_cols, k.upd_nc, panel->u_buf, panel->a22, panel);

  const int32_t depth = KRT_panel_depth(jb);
  setup_ring(&panel->u_ring, KRT_global.col_chunk, depth, panel->u12_cols, panel->u_buf, 6001,
             grid->comm_col, prow, grid->my_row, P);
  setup_ring(&panel->l_ring, KRT_global.row_chunk, depth, panel->l21_rows, panel->l_buf, 4001,
             grid->comm_row, pcol, grid->my_col, Q);

  for (KRT_panel_stat_t* s :
       {&panel->diag_flops, &panel->diag_secs, &panel->solve_flops, &panel->solve_secs,
        &panel->row_bytes, &panel->row_secs, &panel->col_bytes, &panel->col_secs,
        &panel->update_flops, &panel->update_secs})
    s->store(0.0, std::memory_order_relaxed);
}

void KRT_panel_release(KRT_grid_t* grid, int32_t M, int32_t N, int32_t w, KRT_matrix_t* mat,
                       KRT_panel_t* panel) {
  const KRT_kernel_table_t& k = KRT_global.kernels;
  const buffer_sizes_t s = buffer_sizes(grid, M, N, w, mat->nb);
  free_buffer(panel->u11_pack, s.diag);
  free_buffer(panel->l_buf, s.l);
  free_buffer(panel->u_buf, s.u);
  const bool second = KRT_global.second_status >= 0;
  free_queue(&panel->l_queue, s.mloc, k.upd_mc, second);
  free_queue(&panel->u_queue, s.nloc, k.upd_nc, second);
  free_queue(&panel->upd_queue, s.nloc, k.upd_nc, second);
  panel->l11_pack = panel->u11_pack = nullptr;
  panel->l_buf = panel->u_buf = nullptr;
}

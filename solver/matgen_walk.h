// The walk of one thread over its share of the random system, common to the
// generator and the residual: which local columns the thread takes, the
// generator state of each column segment, and where the owned diagonal
// blocks are. Private to the generator and the residual.
//
// A process's local column blocks are dealt to its threads in turn: thread
// tid of nt takes local column blocks tid, tid + nt, ..., that is the global
// column blocks J with J mod Q = my_col and (J div Q) mod nt = tid. Each
// thread jumps straight to its first element and from segment to segment
// with precomputed maps, so no value is generated twice.
#pragma once
#include <algorithm>
#include <cstdint>

#include "base/report.h"
#include "service/service.h"
#include "solver/grid.h"
#include "solver/index.h"
#include "solver/lcg.h"

namespace krt_matgen {

// Local extents of one process: mp rows of M, nq columns of N (b's column
// included), and whether the process column is the home of b, whose local
// column is then nq - 1.
struct extents_t {
  int32_t mp, nq;
  bool home;
};

inline extents_t extents_of(int32_t M, int32_t N, int32_t NB, int32_t P, int32_t Q, int32_t my_row,
                            int32_t my_col) {
  extents_t e;
  e.mp = P == 1 ? M : KRT_local_extent(M, NB, NB, my_row, 0, P);
  e.nq = Q == 1 ? N : KRT_local_extent(N, NB, NB, my_col, 0, Q);
  e.home = KRT_index_owner(M, NB, NB, 0, Q) == my_col;
  return e;
}

// The owned diagonal blocks, (li, lj) at li_lj[k * stride], lj increasing.
struct diag_list_t {
  const int32_t* li_lj;
  int32_t count;
  int32_t stride;
};

// Bookkeeping memory; without it the process cannot go on.
inline void* alloc_or_exit(uint64_t bytes, const char* name, int32_t line) {
  void* p = mem_malloc(bytes, 16);
  if (!p && bytes > 0) {
    KRT_print(1, "KRT memory allocation failure in %s at %d.\n", name, line);
    service_exit(1);
  }
  return p;
}

// The diagonal blocks of the order-min(M, N) matrix that this process owns,
// in increasing global index g: (g, li, lj) of each block's first diagonal
// element with with_g, else (li, lj). Null when there is no diagonal block.
inline int32_t* owned_diagonal_blocks(int32_t M, int32_t N, int32_t NB, int32_t P, int32_t Q,
                                      int32_t my_row, int32_t my_col, bool with_g, const char* name,
                                      int32_t line, int32_t* ndiag, int32_t* nowned) {
  const int32_t K = std::min(M, N), stride = with_g ? 3 : 2;
  *ndiag = K > 0 ? (K + NB - 1) / NB : 0;
  *nowned = 0;
  auto* list =
      static_cast<int32_t*>(alloc_or_exit((uint64_t)*ndiag * stride * sizeof(int32_t), name, line));
  for (int64_t g64 = 0; g64 < K; g64 += NB) {
    const int32_t g = (int32_t)g64;
    int32_t li, lj, prow, pcol;
    KRT_index_global_to_local(g, g, NB, NB, NB, NB, 0, 0, my_row, my_col, P, Q, &li, &lj, &prow,
                              &pcol);
    if (prow != my_row || pcol != my_col) continue;
    int32_t* e = list + (int64_t)*nowned * stride;
    if (with_g) *e++ = g;
    e[0] = li;
    e[1] = lj;
    ++*nowned;
  }
  return list;
}

// The fields both task records share: sizes, seed, grid coordinates, the
// owned diagonal blocks, and a ticket at its start.
template <typename Args>
void task_record_init(Args* a, KRT_grid_t* grid, int32_t M, int32_t N, int32_t NB, int32_t seed,
                      bool with_g, const char* name, int32_t line) {
  KRT_grid_query(grid, &a->p, &a->q, &a->my_row, &a->my_col);
  a->ticket.value.store(0, std::memory_order_relaxed);
  a->m = M;
  a->n = N;
  a->nb = NB;
  a->seed = seed;
  a->diag = owned_diagonal_blocks(M, N, NB, a->p, a->q, a->my_row, a->my_col, with_g, name, line,
                                  &a->ndiag, &a->nowned);
}

// One thread's share and the maps that walk it.
struct walk_t {
  extents_t ext;
  int32_t M, NB, tid, nt;
  int32_t tq;         // local columns of this thread
  uint64_t start;     // state of the thread's first element
  KRT_lcg_jump_t rj;  // to the next local row block: F^(P NB)
  KRT_lcg_jump_t cj;  // to the next column: F^M
  KRT_lcg_jump_t bj;  // to the thread's next column block: cj^(Q nt NB)
  uint64_t mul[KRT_LCG_TABLE_LEN], add[KRT_LCG_TABLE_LEN];
};

inline void walk_init(walk_t* w, int32_t M, int32_t N, int32_t NB, int32_t seed, int32_t P,
                      int32_t Q, int32_t my_row, int32_t my_col, int32_t tid, int32_t nt) {
  w->ext = extents_of(M, N, NB, P, Q, my_row, my_col);
  w->M = M;
  w->NB = NB;
  w->tid = tid;
  w->nt = nt;
  const int32_t qt = Q * nt;
  w->tq = qt == 1 ? N : KRT_local_extent(N, NB, NB, Q * tid + my_col, 0, qt);
  if (w->ext.mp <= 0 || w->tq <= 0) return;
  w->rj = KRT_lcg_jump((uint64_t)P * NB);
  w->cj = KRT_lcg_jump((uint64_t)M);
  w->bj = KRT_lcg_power(w->cj, (uint64_t)qt * NB);
  // The seed is widened with its sign; element (0, 0) is one step after it.
  uint64_t s = KRT_lcg_step((uint64_t)(int64_t)seed);
  s = KRT_lcg_apply(KRT_lcg_power(w->cj, ((uint64_t)Q * tid + my_col) * NB), s);
  w->start = KRT_lcg_apply(KRT_lcg_jump((uint64_t)my_row * NB), s);
  KRT_lcg_tables(w->mul, w->add);
}

// One column segment of at most NB rows.
struct segment_t {
  int32_t lj;    // local column
  int32_t li0;   // first local row
  int32_t h;     // rows
  int32_t diag;  // row within the segment of the column's diagonal element, -1 when none
  uint64_t s;    // state of the first element
};

// Calls column_b(seg) for the segments of b's column and column_a(seg) for
// those of A, in the thread's order: column block by column block, column by
// column, row block by row block.
template <typename ColumnA, typename ColumnB>
void walk(const walk_t& w, diag_list_t d, ColumnA&& column_a, ColumnB&& column_b) {
  const int32_t NB = w.NB, mp = w.ext.mp, tq = w.tq;
  if (mp <= 0 || tq <= 0) return;
  const int32_t mblks = (mp + NB - 1) / NB, last_h = (mp - 1) % NB + 1;
  const int32_t ncb = (tq + NB - 1) / NB, last_w = (tq - 1) % NB + 1;
  const int32_t b_col = w.ext.home ? w.ext.nq - 1 : -1;
  int32_t cursor = 0;
  uint64_t s = w.start;
  for (int32_t kb = 0; kb < ncb; ++kb, s = KRT_lcg_apply(w.bj, s)) {
    const int32_t lj0 = (kb * w.nt + w.tid) * NB;
    const int32_t width = kb == ncb - 1 ? last_w : NB;
    while (cursor < d.count && d.li_lj[cursor * d.stride + 1] < lj0) ++cursor;
    const int32_t diag_rb = cursor < d.count && d.li_lj[cursor * d.stride + 1] == lj0
                                ? d.li_lj[cursor * d.stride] / NB
                                : -1;
    uint64_t cs = s;
    for (int32_t c = 0; c < width; ++c, cs = KRT_lcg_apply(w.cj, cs)) {
      segment_t seg;
      seg.lj = lj0 + c;
      seg.s = cs;
      const bool is_b = seg.lj == b_col;
      for (int32_t rb = 0; rb < mblks; ++rb, seg.s = KRT_lcg_apply(w.rj, seg.s)) {
        seg.li0 = rb * NB;
        seg.h = rb == mblks - 1 ? last_h : NB;
        seg.diag = rb == diag_rb && c < seg.h ? c : -1;
        if (is_b)
          column_b(seg);
        else
          column_a(seg);
      }
    }
  }
}

}  // namespace krt_matgen

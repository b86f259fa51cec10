// The diagonal-block LU and the three chunk tasks of a panel: L21 and U12
// solves into the packed panels, and the trailing update from them.
#include <alloca.h>

#include <cstdint>

#include "base/global.h"
#include "base/report.h"
#include "node/core.h"
#include "solver/panel.h"
#include "solver/panel_queue.h"

using namespace krt_panel;

namespace {

const KRT_kernel_table_t& K() { return KRT_global.kernels; }

bool sixteen_bit() { return K().upd_bf16 != 0; }

int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }

// Float offset of the packed region of the kb-wide column block that starts
// at column u of a jb-wide diagonal block: the regions of the blocks before
// it, w x (jb - o) floats each.
int64_t diag_region(int32_t u, int32_t jb) {
  int64_t off = 0;
  for (int32_t o = 0; o < u; o += K().kb) off += (int64_t)min32(K().kb, jb - o) * (jb - o);
  return off;
}

// Stack buffer of n floats on a 64-byte boundary, with room for the kernels'
// read-ahead behind it.
#define KRT_STACK_FLOATS(n)                                                             \
  reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(alloca(4 * ((n) + 48))) + 63) & \
                           ~uintptr_t{63})

// Thread tid's scratch area in the 16-bit mode: the fp32 output of one solve
// block, then the update-form copy of that block, which only a panel wider
// than kb makes (the area has no room for it otherwise).
struct scratch_t {
  float* out;
  void* copy;
};

scratch_t thread_scratch(int32_t tid, int32_t nb) {
  const KRT_core_t& e = KRT_global.core_table[tid];
  const int64_t len = KRT_panel_scratch_len(nb);
  float* area = KRT_global.node_scratch[e.node] + e.node_index * len;
  const int32_t chunk =
      KRT_global.row_chunk > KRT_global.col_chunk ? KRT_global.row_chunk : KRT_global.col_chunk;
  const int64_t w = nb < K().kb ? nb : K().kb;
  return {area, area + ((chunk * w + 15) / 16) * 16};
}

char* elems(void* p, int64_t n) { return static_cast<char*>(p) + n * K().upd_elem_size; }

}  // namespace

void KRT_diag_lu(KRT_panel_t* panel) {
  const KRT_kernel_table_t& k = K();
  const int32_t jb = panel->width;
  const int64_t lda = panel->lda;
  int32_t len = 0;
  for (int32_t o = 0; o < jb; o += k.kb) len += min32(k.kb, jb - o) * (jb - o);
  panel->diag_pack_len = len;
  if (!panel->in_panel_col || !panel->in_panel_row) return;

  float* A = panel->a_panel;
  auto at = [&](int64_t i, int64_t j) {
    return A + i + j * lda;
  };
  const int32_t step = 2 * k.nr;
  float* LA = KRT_STACK_FLOATS(step * step);
  float* UB = KRT_STACK_FLOATS(step * step);
  float* PA = KRT_STACK_FLOATS((int64_t)step * jb);
  float* PB = KRT_STACK_FLOATS((int64_t)step * jb);

  double t0 = KRT_timer_walltime();
  for (int32_t f = 0, w; f < jb; f += w) {
    w = min32(step, jb - f);
    const int32_t r = jb - f - w;
    for (int32_t c = f; c < f + w; ++c) {
      const int32_t t = f + w - 1 - c;
      k.sscal(t, at(c + 1, c), 1.0f / *at(c, c));
      k.sger_sub(t, t, at(c + 1, c), at(c, c + 1), at(c + 1, c + 1), lda);
    }
    k.pack_a(w, w, at(f, f), lda, LA);
    k.pack_b(w, w, at(f, f), lda, UB);
    k.trsm_run_pack(r, w, w, PA, UB, at(f + w, f), lda);
    k.trsm_llu_pack(w, r, w, LA, PB, at(f, f + w), lda);
    k.gemm_sub(r, r, w, PA, PB, at(f + w, f + w), lda);
  }
  double t1 = KRT_timer_walltime();
  add(panel->diag_flops, (2.0 / 3.0) * jb * (double)jb * jb);
  add(panel->diag_secs, t1 - t0);

  int64_t u = 0;
  for (int32_t o = 0; o < jb; o += k.kb) {
    const int32_t w = min32(k.kb, jb - o);
    if (!sixteen_bit()) {
      k.pack_a(w, jb - o, at(o, o), lda, panel->l11_pack + u);
      k.pack_b(w, jb - o, at(o, o), lda, panel->u11_pack + u);
    } else {
      const int64_t ww = (int64_t)w * w;
      k.pack_a(w, w, at(o, o), lda, panel->l11_pack + u);
      k.pack_b(w, w, at(o, o), lda, panel->u11_pack + u);
      k.pack_a_upd(w, jb - o - w, at(o + w, o), lda, panel->l11_pack + u + ww);
      k.pack_b_upd(w, jb - o - w, at(o, o + w), lda, panel->u11_pack + u + ww);
    }
    u += (int64_t)w * (jb - o);
  }
  add(panel->solve_secs, KRT_timer_walltime() - t1);
}

namespace {

// The two panel solves are mirror images: a chunk of L21 rows is solved from
// the right with U11 and delivered as an A-side pack, a chunk of U12 columns
// from the left with L11 as a B-side pack.
//
// In the fp32 mode kb equals upd_kb, which bounds NB, so the solve runs one
// column block and writes the chunk's packed region directly; in the 16-bit
// mode it works in the thread's scratch and the finished chunk is packed into
// its region afterwards.
int32_t solve_chunk(int32_t tid, KRT_panel_t* panel, bool lower) {
  if (!(lower ? panel->in_panel_col : panel->in_panel_row)) return 0;
  const KRT_kernel_table_t& k = K();
  const int32_t jb = panel->width, size = lower ? k.upd_mc : k.upd_nc;
  const int64_t lda = panel->lda;
  // Floats from one row (column) of the chunk to the next, and from one
  // step of the panel's depth to the next.
  const int64_t along = lower ? 1 : lda, across = lower ? lda : 1;
  KRT_chunk_queue_t* q = lower ? &panel->l_queue : &panel->u_queue;
  // The U12 columns are the last columns of the previous panel's trailing
  // matrix: counted from the end, the two queues agree.
  const KRT_chunk_queue_t* dep = lower ? nullptr : &panel->prev->upd_queue;
  const chunk_t ch =
      take(q, size, dep, sizeof(float) * along, KRT_panel_depth(jb) * k.upd_elem_size);
  if (ch.size <= 0) return ch.size;

  const int32_t m = ch.size;
  float* first = reinterpret_cast<float*>(ch.src);
  const float* diag = lower ? panel->u11_pack : panel->l11_pack;
  const KRT_pack_upd_fn pack_upd = lower ? k.pack_a_upd : k.pack_b_upd;
  const bool half = sixteen_bit();
  scratch_t s{nullptr, nullptr};
  if (half) s = thread_scratch(tid, panel->nb);
  float* c = half ? s.out : reinterpret_cast<float*>(ch.dst);
  double t0 = KRT_timer_walltime();
  for (int32_t u = 0; u < jb; u += k.kb) {
    const int32_t d = jb - u, w = min32(k.kb, d);
    const float* o = diag + diag_region(u, jb);
    const float* rest_pack = o + (int64_t)w * w;
    float* B = first + u * across;
    float* rest = B + w * across;
    if (lower)
      k.trsm_run_pack(m, w, w, c, o, B, lda);
    else
      k.trsm_llu_pack(w, m, w, o, c, B, lda);
    if (d > w) {
      if (!half) {
        if (lower)
          k.gemm_sub(m, d - w, w, c, rest_pack, rest, lda);
        else
          k.gemm_sub(d - w, m, w, rest_pack, c, rest, lda);
      } else {
        pack_upd(w, m, B, lda, s.copy);
        if (lower)
          k.gemm_sub_upd(m, d - w, w, s.copy, rest_pack, rest, lda);
        else
          k.gemm_sub_upd(d - w, m, w, rest_pack, s.copy, rest, lda);
      }
    }
    if (!half) c += (int64_t)m * w;
  }
  double t1 = KRT_timer_walltime();
  add(panel->solve_flops, (double)jb * jb * m);
  add(panel->solve_secs, t1 - t0);
  if (half) {
    for (int32_t k0 = 0; k0 < jb; k0 += k.upd_kb) {
      const int32_t kk = min32(k.upd_kb, jb - k0);
      pack_upd(kk, m, first + k0 * across, lda, elems(ch.dst, (int64_t)m * k0));
    }
    add(panel->update_secs, KRT_timer_walltime() - t1);
  }
  complete(q, ch, size);
  return m;
}

}  // namespace

int32_t KRT_l_chunk(int32_t tid, KRT_panel_t* panel) { return solve_chunk(tid, panel, true); }

int32_t KRT_u_chunk(int32_t tid, KRT_panel_t* panel) { return solve_chunk(tid, panel, false); }

int32_t KRT_update_chunk(int32_t, KRT_panel_t* panel) {
  const KRT_kernel_table_t& k = K();
  const int32_t jb = panel->width, size = k.upd_nc;
  const int64_t lda = panel->lda;
  const int64_t depth = KRT_panel_depth(jb);
  KRT_chunk_queue_t* q = &panel->upd_queue;
  const chunk_t ch = take(q, size, &panel->u_queue, depth * k.upd_elem_size, sizeof(float) * lda);
  if (ch.size <= 0) return ch.size;

  const int32_t n = ch.size, m = panel->l21_rows;
  if (m > 0) {
    double t0 = KRT_timer_walltime();
    for (int32_t k0 = 0; k0 < jb; k0 += k.upd_kb) {
      const int32_t kk = min32(k.upd_kb, jb - k0);
      k.gemm_sub_upd(m, n, kk, elems(panel->l_buf, (int64_t)k0 * m), elems(ch.src, (int64_t)k0 * n),
                     reinterpret_cast<float*>(ch.dst), lda);
    }
    add(panel->update_flops, 2.0 * m * n * jb);
    add(panel->update_secs, KRT_timer_walltime() - t0);
  }
  complete(q, ch, size);
  return n;
}

// Loops around the register-tile micro-kernels of the level-3 kernels,
// written once for every kernel set. A set supplies a traits struct `Set`
// (its own namespace, compiled with its own instruction flags) with:
//   mr, nr                      full sliver height of the A side and width
//                               of the B side; both extents are cut into
//                               full slivers, then one sliver per set bit
//                               of the rest, largest first
//   Vec, vp<H>                  vector type, vectors per tile column of H
//                               rows
//   form (optional)             the packed form gemm_sub_upd reads with these
//                               traits, pack_form<element, kpack>; fp32 when
//                               absent (a 16-bit update form comes with
//                               traits of its own: its Acc steps differ)
//   Acc<H, W>                   the accumulators of one tile and its k loop:
//     group                     steps per group (the unit of the k loop)
//     tail                      lengths of the closing phases of the k loop,
//                               counted from the end: phase 0 takes the
//                               groups before them, and when fewer groups
//                               remain the earliest phases lose theirs
//     start(st)                 clears the sums before the first step
//     enter<P>(st)              optional: once, as phase P >= 1 begins with
//                               at least one group
//     prefetch<P, S>(st)        optional: before step S of each group of
//                               phase P
//     walk_step                 optional: how far each group moves the
//                               per-group stream on (st.g); 1 when absent
//     step<S>(a, b)             step S of a group: one kpack-deep step of
//                               the product at A and B
//     single(a, b)              optional: a step after the groups (default
//                               step<0>)
//     partial(a, b, r)          when kpack > 1: the last r < kpack k values
//     columns(col)              hands the sums out as plain tile columns
//   finish(c, s)                the value of C - A*B from C and the sums
//   nmsub(t, u, x), div(t, u)   t - u*x and t / u with the set's rounding
//   bcast, load_col<H>, store_col<H>
//   Row, row_width, rows<H>     tile rows of the lower solve: the row vector,
//                               the tile columns it holds, and how many of
//                               them to_rows<H> makes of one column block
//   to_rows<H>, from_rows<H>, row_nmsub, store_row<W>
//   solve_rows<H>(rows, l)      optional: the in-register unit lower solve
//                               of one column block (default: one row_nmsub
//                               per element below the diagonal, by columns)
//   store_rows<H, W>(x, ld, rows) optional: the H packed rows of W values
//                               of one column block, row i at x + i*ld
//                               (default: store_row<W> row by row)
//   enter(a, b)                 optional: once per call, with the A-side and
//                               B-side operands (update: Ap, Bp; upper solve:
//                               Ap_out, Up; lower solve: Lp, Bp_out)
//   sliver_begin(b)             optional: as each row sliver begins, with the
//                               B-side operand
//   stored(j, b, a)             optional: right after tile column j of C (of
//                               B in the lower solve) is stored, with the
//                               B-side operand and the row sliver's A side
//   run_walks_own_sliver        optional, false when absent: the per-group
//                               stream of the upper solve walks the row
//                               sliver's own output from its start instead
//                               of the next sliver
// Loops over the columns of a tile unroll completely (up to 32), so that
// the accumulators of wide tiles stay in registers.
// Everything here is a template on Set, so each set's instantiations are
// distinct symbols built with that set's flags.
#pragma once
#include <immintrin.h>

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "kernels/sliver.h"
#include "kernels/unroll.h"

namespace krt_level3 {

#define KRT_L3_NOINLINE __attribute__((noinline))
#define KRT_L3_INLINE inline __attribute__((always_inline))
// Lambdas of unrolled loops, inlined like the code they stand for.
#define KRT_L3_ALWAYS __attribute__((always_inline))

using krt_unroll::ic;
using krt_unroll::unrolled;

// A packed form of the update path: its element type and its depth
// granularity (kpack consecutive k values make one step's element group).
// A sliver of h rows (w columns) at depth k holds h*k (w*k) elements.
template <class Elem, int KPack>
struct pack_form {
  using elem = Elem;
  static constexpr int kpack = KPack;
};
using fp32_form = pack_form<float, 1>;

template <class Set>
struct form_of {
  using type = fp32_form;
};
template <class Set>
requires requires { typename Set::form; }
struct form_of<Set> {
  using type = typename Set::form;
};

// Where the k loop of one tile stands, as its hooks see it.
template <class E>
struct stream_t {
  const E* a;        // first element of the current group of A
  const E* b;        // and of B
  const char* next;  // the stream aimed by the per-group prefetch
  int64_t g;         // groups run so far in the row sliver, across its tiles
  int64_t i;         // groups run so far in the current phase
  const float* T;    // the tile of C (or B) updated at the end
  int64_t ldt;
};

// The running state of the k loop. The hooks get a stream_t made afresh
// for each call, so that nothing of it has to live in memory.
template <class E>
struct loop_t {
  const E* a;
  const E* b;
  const char* next;
  int64_t g;
  const float* T;
  int64_t ldt;
  KRT_L3_INLINE stream_t<E> at(int64_t i) const { return {a, b, next, g, i, T, ldt}; }
};

template <class Acc>
constexpr int tail_after(int p) {  // groups of the phases from phase p on
  int s = 0;
  for (int q = p - 1; q < int(Acc::tail.size()); ++q) s += Acc::tail[q];
  return s;
}

// Steps S .. group-1 of a group of phase P, each after its prefetches.
template <int P, int S, int H, int W, int KP, class Acc, class E>
KRT_L3_INLINE void group_steps(Acc& acc, const stream_t<E>& st) {
  if constexpr (S < Acc::group) {
    if constexpr (requires { acc.template prefetch<P, S>(st); }) acc.template prefetch<P, S>(st);
    acc.template step<S>(st.a + S * H * KP, st.b + S * W * KP);
    group_steps<P, S + 1, H, W, KP>(acc, st);
  }
}

template <class Acc>
constexpr int walk_step_of() {
  if constexpr (requires { Acc::walk_step; })
    return Acc::walk_step;
  else
    return 1;
}

// `count` groups of phase P.
template <int P, int H, int W, int KP, class Acc, class E>
KRT_L3_INLINE void groups(Acc& acc, int64_t count, loop_t<E>& l) {
  constexpr int G = Acc::group;
  for (int64_t i = 0; i < count; ++i) {
    group_steps<P, 0, H, W, KP>(acc, l.at(i));
    l.g += walk_step_of<Acc>();
    l.a += G * H * KP;
    l.b += G * W * KP;
  }
}

// Phases P .. n of the k loop, `left` groups among them.
template <int P, int H, int W, int KP, class Acc, class E>
KRT_L3_INLINE void tail_phases(Acc& acc, int64_t left, loop_t<E>& l) {
  if constexpr (P <= int(Acc::tail.size())) {
    constexpr int after = tail_after<Acc>(P + 1);
    const int64_t count = left > after ? left - after : 0;
    if (count > 0) {
      if constexpr (requires { acc.template enter<P>(l.at(0)); }) acc.template enter<P>(l.at(0));
      groups<P, H, W, KP>(acc, count, l);
    }
    tail_phases<P + 1, H, W, KP>(acc, left - count, l);
  }
}

// The product part of a tile over k: the groups in their phases, then the
// steps left over, then (kpack > 1) the last k values short of a step.
template <int H, int W, int KP, class Acc, class E>
KRT_L3_INLINE void product(Acc& acc, int64_t k, loop_t<E>& l) {
  constexpr int G = Acc::group;
  acc.start(l.at(0));
  // Counts are never negative.
  const int64_t steps = int64_t(uint64_t(k) / KP);
  const int64_t R = int64_t(uint64_t(steps) / G);
  constexpr int tail = tail_after<Acc>(1);
  const int64_t first = R > tail ? R - tail : 0;
  groups<0, H, W, KP>(acc, first, l);
  tail_phases<1, H, W, KP>(acc, R - first, l);
  const E* a = l.a;
  const E* b = l.b;
  for (int64_t i = 0; i < int64_t(uint64_t(steps) % G); ++i) {
    if constexpr (requires { acc.single(a, b); })
      acc.single(a, b);
    else
      acc.template step<0>(a, b);
    a += H * KP;
    b += W * KP;
  }
  if constexpr (KP > 1)
    if (k % KP) acc.partial(a, b, int(k % KP));
}

// The tile at T minus A*B over k, by the set's rule (C - S, or C + T for a
// negatively accumulated T), as W plain columns of H rows in s; packs of
// elements E, kpack KP.
template <class Set, int H, int W, int KP = 1, class E>
KRT_L3_INLINE void tile_update(int64_t k, const E* a, const E* b, const char* next, int64_t& g,
                               const float* T, int64_t ldt,
                               typename Set::Vec (*s)[Set::template vp<H>]) {
  constexpr int VP = Set::template vp<H>;
  typename Set::template Acc<H, W> acc;
  // g is kept in a register through the loop.
  loop_t<E> l{a, b, next, g, T, ldt};
  product<H, W, KP>(acc, k, l);
  g = l.g;
  acc.columns(s);
#pragma GCC unroll 32
  for (int j = 0; j < W; ++j) {
    typename Set::Vec t[VP];
    Set::template load_col<H>(T + j * ldt, t);
#pragma GCC unroll 4
    for (int v = 0; v < VP; ++v) s[j][v] = Set::finish(t[v], s[j][v]);
  }
}

// The sets' optional hooks; nothing where a set has none.
template <class Set>
KRT_L3_INLINE void enter_hook(const void* a, const void* b) {
  if constexpr (requires { Set::enter(a, b); }) Set::enter(a, b);
}
template <class Set>
KRT_L3_INLINE void sliver_hook(const void* b) {
  if constexpr (requires { Set::sliver_begin(b); }) Set::sliver_begin(b);
}
template <class Set>
KRT_L3_INLINE void stored_hook(int j, const void* b, const void* a) {
  if constexpr (requires { Set::stored(j, b, a); }) Set::stored(j, b, a);
}
template <class Set>
constexpr bool run_walks_own_sliver() {
  if constexpr (requires { Set::run_walks_own_sliver; })
    return Set::run_walks_own_sliver;
  else
    return false;
}

// Row slivers in packed-A order (mr while that many rows remain, then one
// per set bit of the rest, largest first), and within each the column tiles
// in packed-B order (nr wide, then one per set bit of the rest).
template <class Set, class Op>
inline void sweep(Op& op, int64_t m, int64_t n) {
  op.enter();
  KRT_for_each_sliver<Set::mr>(m, [&](int64_t r0, auto h) {
    constexpr int H = decltype(h)::value;
    op.template begin<H>(r0);
    KRT_for_each_sliver<Set::nr>(
        n, [&](int64_t c0, auto w) { op.template tile<H, decltype(w)::value>(r0, c0); });
  });
}

// C := C - Ap*Bp on packs of the given form (single precision for slot
// gemm_sub, the update path's form for gemm_sub_upd).
template <class Set, class Form = fp32_form>
struct GemmOp {
  using Vec = typename Set::Vec;
  using E = typename Form::elem;
  int64_t k;
  const E* Ap;
  const E* Bp;
  float* C;
  int64_t ldc;
  const E* a = nullptr;  // current A sliver
  int64_t g = 0;         // groups run in this row sliver

  void enter() { enter_hook<Set>(Ap, Bp); }

  template <int H>
  void begin(int64_t r0) {
    a = Ap + r0 * k;
    g = 0;
    sliver_hook<Set>(Bp);
  }

  template <int H, int W>
  KRT_L3_NOINLINE void tile(int64_t r0, int64_t c0) {
    constexpr int VP = Set::template vp<H>;
    float* Ct = C + r0 + c0 * ldc;
    Vec s[W][VP];
    tile_update<Set, H, W, Form::kpack>(k, a, Bp + c0 * k, reinterpret_cast<const char*>(a + H * k),
                                        g, Ct, ldc, s);
#pragma GCC unroll 32
    for (int j = 0; j < W; ++j) {
      Set::template store_col<H>(Ct + j * ldc, s[j]);
      stored_hook<Set>(j, Bp, a);
    }
  }
};

// Slot gemm_sub: single-precision packs.
template <class Set>
inline void gemm_sub(int64_t m, int64_t n, int64_t k, const float* Ap, const float* Bp, float* C,
                     int64_t ldc) {
  GemmOp<Set> op{k, Ap, Bp, C, ldc};
  sweep<Set>(op, m, n);
}

// Slot gemm_sub_upd: packs of the set's update form, reached through the
// table's untyped pointers.
template <class Set>
inline void gemm_sub_upd(int64_t m, int64_t n, int64_t k, const void* Ap, const void* Bp, float* C,
                         int64_t ldc) {
  using Form = typename form_of<Set>::type;
  using E = typename Form::elem;
  GemmOp<Set, Form> op{k, static_cast<const E*>(Ap), static_cast<const E*>(Bp), C, ldc};
  sweep<Set>(op, m, n);
}

// B := B*inv(U), X also written as an A-side pack (pack_a form, depth n).
template <class Set>
struct RunOp {
  using Vec = typename Set::Vec;
  int64_t n;
  int64_t k;  // aims only the prefetch of the next output sliver
  float* Ap_out;
  const float* Up;
  float* B;
  int64_t ldb;
  float* out = nullptr;  // current output sliver, its solved columns feed the product
  int64_t g = 0;

  void enter() { enter_hook<Set>(Ap_out, Up); }

  template <int H>
  void begin(int64_t r0) {
    out = Ap_out + r0 * n;
    g = 0;
    sliver_hook<Set>(Up);
  }

  template <int H, int W>
  KRT_L3_NOINLINE void tile(int64_t r0, int64_t c0) {
    constexpr int VP = Set::template vp<H>;
    const int64_t d = c0;
    const float* us = Up + c0 * n;  // U sliver of the tile's columns
    float* Bt = B + r0 + c0 * ldb;
    Vec t[W][VP];
    // The per-group stream: the next output sliver, k rows ahead, or the
    // tile's own sliver where the set aims it there.
    constexpr int64_t ahead = run_walks_own_sliver<Set>() ? 0 : H;
    tile_update<Set, H, W>(d, static_cast<const float*>(out), us,
                           reinterpret_cast<const char*>(out + k * ahead), g, Bt, ldb, t);
    // Diagonal block: U(d+c, d+c2) lies at ud[c*W + c2]; only c2 >= c is read.
    const float* ud = us + d * W;
#pragma GCC unroll 32
    for (int c = 0; c < W; ++c) {
      const Vec u = Set::bcast(ud + c * W + c);
#pragma GCC unroll 4
      for (int v = 0; v < VP; ++v) t[c][v] = Set::div(t[c][v], u);
#pragma GCC unroll 32
      for (int c2 = c + 1; c2 < W; ++c2) {
        const Vec u2 = Set::bcast(ud + c * W + c2);
#pragma GCC unroll 4
        for (int v = 0; v < VP; ++v) t[c2][v] = Set::nmsub(t[c2][v], u2, t[c][v]);
      }
    }
#pragma GCC unroll 32
    for (int j = 0; j < W; ++j) {
      Set::template store_col<H>(out + (d + j) * H, t[j]);
      Set::template store_col<H>(Bt + j * ldb, t[j]);
    }
  }
};

// B := inv(L)*B for unit lower L, X also written as a B-side pack (depth m).
template <class Set>
struct LluOp {
  using Vec = typename Set::Vec;
  using Row = typename Set::Row;
  static constexpr int RW = Set::row_width;
  int64_t m;
  const float* Lp;
  float* Bp_out;
  float* B;
  int64_t ldb;
  const float* ls = nullptr;  // current L sliver
  int64_t g = 0;

  void enter() { enter_hook<Set>(Lp, Bp_out); }

  template <int H>
  void begin(int64_t r0) {
    ls = Lp + r0 * m;
    g = 0;
    sliver_hook<Set>(Bp_out);
  }

  template <int H, int W>
  KRT_L3_NOINLINE void tile(int64_t r0, int64_t c0) {
    constexpr int VP = Set::template vp<H>;
    constexpr int NB = (W + RW - 1) / RW;  // column blocks of the tile rows
    const int64_t d = r0;
    float* xs = Bp_out + c0 * m;  // column sliver of the packed output
    float* Bt = B + r0 + c0 * ldb;
    const float* ld = ls + d * H;  // diagonal block of the L sliver
    Vec t[NB * RW][VP] = {};       // columns past W stay zero for the transposes
    tile_update<Set, H, W>(d, ls, static_cast<const float*>(xs), reinterpret_cast<const char*>(ld),
                           g, Bt, ldb, t);
    // Forward substitution on tile rows; the unit diagonal and everything on
    // or above it is never touched: L(d+i, d+j) lies at ld[j*H + i], i > j.
#pragma GCC unroll 2
    for (int cb = 0; cb < NB; ++cb) {
      constexpr int RH = Set::template rows<H>;
      constexpr int last = W - (NB - 1) * RW;  // columns of the last block
      Row rows[RH];
      Set::template to_rows<H>(t + cb * RW, rows);
      if constexpr (requires { Set::template solve_rows<H>(rows, ld); }) {
        Set::template solve_rows<H>(rows, ld);
      } else {
        for (int j = 0; j < H - 1; ++j)
          for (int i = j + 1; i < H; ++i)
            rows[i] = Set::row_nmsub(rows[i], ld + j * H + i, rows[j]);
      }
      float* xr = xs + d * W + cb * RW;
      if constexpr (requires { Set::template store_rows<H, last>(xr, W, rows); }) {
        if (cb < NB - 1)
          Set::template store_rows<H, RW>(xr, W, rows);
        else
          Set::template store_rows<H, last>(xr, W, rows);
      } else {
        for (int i = 0; i < H; ++i) {
          if (cb < NB - 1)
            Set::template store_row<RW>(xr + i * W, rows[i]);
          else
            Set::template store_row<last>(xr + i * W, rows[i]);
        }
      }
      Set::template from_rows<H>(rows, t + cb * RW);
      // The columns of a block that another follows go to B at once, before
      // the next block's rows take the registers.
      if (cb < NB - 1) {
#pragma GCC unroll 32
        for (int j = cb * RW; j < (cb + 1) * RW; ++j) {
          Set::template store_col<H>(Bt + j * ldb, t[j]);
          stored_hook<Set>(j, Bp_out, ls);
        }
      }
    }
#pragma GCC unroll 32
    for (int j = (NB - 1) * RW; j < W; ++j) {
      Set::template store_col<H>(Bt + j * ldb, t[j]);
      stored_hook<Set>(j, Bp_out, ls);
    }
  }
};

}  // namespace krt_level3

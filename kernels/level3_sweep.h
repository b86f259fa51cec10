// Loops around the register-tile micro-kernels of the level-3 kernels,
// written once for every kernel set. A set supplies a traits struct `Set`
// (its own namespace, compiled with its own instruction flags) with:
//   mr, Vec, vp<H>              full sliver height, vector type, vectors per
//                               tile column of H rows
//   Acc<H, W>                   the accumulators of one tile: start(T, ldt)
//                               clears them (T: the tile of C or B updated
//                               at the end), step(a, b) adds one step of the
//                               product, prefetch_group(a, b, next, g) and
//                               prefetch_end(T, ldt) issue the set's
//                               prefetches (next: the stream aimed by the
//                               per-group prefetch, g: groups run so far in
//                               the row sliver); columns(col) hands the sums
//                               out as plain tile columns
//   finish(c, s)                the value of C - A*B from C and the sums
//   nmsub(t, u, x), div(t, u)   t - u*x and t / u with the set's rounding
//   bcast, load_col<H>, store_col<H>
//   to_rows<H>, from_rows<H>, row_nmsub, store_row<W>
//                               tile rows as 4-float vectors (lower solve)
// Everything here is a template on Set, so each set's instantiations are
// distinct symbols built with that set's flags.
#pragma once
#include <immintrin.h>

#include <cstdint>

#include "kernels/sliver.h"

namespace krt_level3 {

#define KRT_L3_NOINLINE __attribute__((noinline))
#define KRT_L3_INLINE inline __attribute__((always_inline))

// `count` groups of four steps, each with the set's prefetches; g counts the
// groups of the row sliver across its tiles.
template <int H, int W, class Acc>
KRT_L3_INLINE void groups(Acc& acc, int64_t count, const float*& a, const float*& b,
                          const char* next, int64_t& g) {
  for (int64_t i = 0; i < count; ++i) {
    acc.prefetch_group(a, b, next, g);
    ++g;
    acc.step(a, b);
    acc.step(a + H, b + W);
    acc.step(a + 2 * H, b + 2 * W);
    acc.step(a + 3 * H, b + 3 * W);
    a += 4 * H;
    b += 4 * W;
  }
}

// The product part of a tile over k steps: groups of four, the tile's
// closing prefetch placed 30 groups (120 steps) before the end, then the
// k mod 4 single steps.
template <int H, int W, class Acc>
KRT_L3_INLINE void product(Acc& acc, int64_t k, const float* a, const float* b, const char* next,
                           int64_t& g, const float* T, int64_t ldt) {
  acc.start(T, ldt);
  const int64_t R = k >> 2;
  const int64_t first = R > 30 ? R - 30 : 0;
  groups<H, W>(acc, first, a, b, next, g);
  if (R >= 1) acc.prefetch_end(T, ldt);
  groups<H, W>(acc, R - first, a, b, next, g);
  for (int64_t i = 0; i < (k & 3); ++i) {
    acc.step(a, b);
    a += H;
    b += W;
  }
}

// The tile at T minus A*B over k steps, by the set's rule (C - S, or C + T
// for a negatively accumulated T), as W plain columns of H rows in s.
template <class Set, int H, int W>
KRT_L3_INLINE void tile_update(int64_t k, const float* a, const float* b, const char* next,
                               int64_t& g, const float* T, int64_t ldt,
                               typename Set::Vec (*s)[Set::template vp<H>]) {
  constexpr int VP = Set::template vp<H>;
  typename Set::template Acc<H, W> acc;
  int64_t gg = g;  // kept in a register through the loop
  product<H, W>(acc, k, a, b, next, gg, T, ldt);
  g = gg;
  acc.columns(s);
#pragma GCC unroll 4
  for (int j = 0; j < W; ++j) {
    typename Set::Vec t[VP];
    Set::template load_col<H>(T + j * ldt, t);
#pragma GCC unroll 4
    for (int v = 0; v < VP; ++v) s[j][v] = Set::finish(t[v], s[j][v]);
  }
}

// Row slivers in packed-A order (mr while that many rows remain, then one
// per set bit of the rest, largest first), and within each the column tiles
// in packed-B order (4 wide, then 2, then 1).
template <int MR, class Op>
inline void sweep(Op& op, int64_t m, int64_t n) {
  KRT_for_each_sliver<MR>(m, [&](int64_t r0, auto h) {
    constexpr int H = decltype(h)::value;
    op.template begin<H>(r0);
    KRT_for_each_sliver<4>(n, [&](int64_t c0, auto w) {
      op.template tile<H, decltype(w)::value>(r0, c0);
    });
  });
}

// C := C - Ap*Bp.
template <class Set>
struct GemmOp {
  using Vec = typename Set::Vec;
  int64_t k;
  const float* Ap;
  const float* Bp;
  float* C;
  int64_t ldc;
  const float* a = nullptr;  // current A sliver
  int64_t g = 0;             // groups run in this row sliver

  template <int H>
  void begin(int64_t r0) {
    a = Ap + r0 * k;
    g = 0;
  }

  template <int H, int W>
  KRT_L3_NOINLINE void tile(int64_t r0, int64_t c0) {
    constexpr int VP = Set::template vp<H>;
    float* Ct = C + r0 + c0 * ldc;
    Vec s[W][VP];
    tile_update<Set, H, W>(k, a, Bp + c0 * k, reinterpret_cast<const char*>(a + H * k), g, Ct, ldc,
                           s);
#pragma GCC unroll 4
    for (int j = 0; j < W; ++j) Set::template store_col<H>(Ct + j * ldc, s[j]);
  }
};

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

  template <int H>
  void begin(int64_t r0) {
    out = Ap_out + r0 * n;
    g = 0;
  }

  template <int H, int W>
  KRT_L3_NOINLINE void tile(int64_t r0, int64_t c0) {
    constexpr int VP = Set::template vp<H>;
    const int64_t d = c0;
    const float* us = Up + c0 * n;  // U sliver of the tile's columns
    float* Bt = B + r0 + c0 * ldb;
    Vec t[W][VP];
    tile_update<Set, H, W>(d, out, us, reinterpret_cast<const char*>(out + k * H), g, Bt, ldb, t);
    // Diagonal block: U(d+c, d+c2) lies at ud[c*W + c2]; only c2 >= c is read.
    const float* ud = us + d * W;
#pragma GCC unroll 4
    for (int c = 0; c < W; ++c) {
      const Vec u = Set::bcast(ud + c * W + c);
#pragma GCC unroll 4
      for (int v = 0; v < VP; ++v) t[c][v] = Set::div(t[c][v], u);
#pragma GCC unroll 4
      for (int c2 = c + 1; c2 < W; ++c2) {
        const Vec u2 = Set::bcast(ud + c * W + c2);
#pragma GCC unroll 4
        for (int v = 0; v < VP; ++v) t[c2][v] = Set::nmsub(t[c2][v], u2, t[c][v]);
      }
    }
#pragma GCC unroll 4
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
  int64_t m;
  const float* Lp;
  float* Bp_out;
  float* B;
  int64_t ldb;
  const float* ls = nullptr;  // current L sliver
  int64_t g = 0;

  template <int H>
  void begin(int64_t r0) {
    ls = Lp + r0 * m;
    g = 0;
  }

  template <int H, int W>
  KRT_L3_NOINLINE void tile(int64_t r0, int64_t c0) {
    constexpr int VP = Set::template vp<H>;
    constexpr int RH = H < 4 ? 4 : H;
    const int64_t d = r0;
    float* xs = Bp_out + c0 * m;  // column sliver of the packed output
    float* Bt = B + r0 + c0 * ldb;
    const float* ld = ls + d * H;  // diagonal block of the L sliver
    Vec t[4][VP] = {};  // columns past W stay zero for the transposes
    tile_update<Set, H, W>(d, ls, xs, reinterpret_cast<const char*>(ld), g, Bt, ldb, t);
    // Forward substitution on tile rows; the unit diagonal and everything on
    // or above it is never touched: L(d+i, d+j) lies at ld[j*H + i], i > j.
    __m128 rows[RH];
    Set::template to_rows<H>(t, rows);
    for (int j = 0; j < H - 1; ++j)
      for (int i = j + 1; i < H; ++i) rows[i] = Set::row_nmsub(rows[i], ld + j * H + i, rows[j]);
    for (int i = 0; i < H; ++i) Set::template store_row<W>(xs + (d + i) * W, rows[i]);
    Set::template from_rows<H>(rows, t);
#pragma GCC unroll 4
    for (int j = 0; j < W; ++j) Set::template store_col<H>(Bt + j * ldb, t[j]);
  }
};

}  // namespace krt_level3

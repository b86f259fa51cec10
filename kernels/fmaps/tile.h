// The 16 x 28 register tile of the quad-grouped update, written once over the
// four-step multiply-add layer (quad.h): gemm<Q> is the whole kernel for the
// form Q. A tile of h rows and w columns keeps w accumulators of 16 lanes and
// four A columns in registers (28 + 4 = all 32 vector registers) and takes
// every B value from memory: a column's quad for the four-step form, one
// broadcast float in the tail.
//
// Per element the sum starts at +0.0 and takes one fused s - a*b per k in
// increasing order (the four steps of a quad included), then C + s once; so
// tile class, phase split and quad grouping never change a bit.
//
// Reads: each tile loads four A columns before it looks at k and four ahead
// in each iteration, 64 bytes each whatever h is, up to 12 h + 64 bytes past
// its sliver (256 bytes past the packed A block at most); B exactly.
#pragma once
#include <immintrin.h>

#include <cstdint>
#include <utility>

#include "kernels/fmaps/quad.h"
#include "kernels/sliver.h"
#include "kernels/unroll.h"

namespace krt_fmaps {

using krt_unroll::ic;
using krt_unroll::unrolled;

KRT_FMAPS_INLINE void prefetch_t0(const char* p) { _mm_prefetch(p, _MM_HINT_T0); }
KRT_FMAPS_INLINE void prefetch_t1(const char* p) { _mm_prefetch(p, _MM_HINT_T1); }
KRT_FMAPS_INLINE void prefetch_w(const char* p) { _m_prefetchw(const_cast<char*>(p)); }
// The first N lines from p into every cache level.
template <int N>
KRT_FMAPS_INLINE void prefetch_lines(const float* p) {
  unrolled<N>([&](auto i) KRT_FMAPS_ALWAYS {
    prefetch_t0(reinterpret_cast<const char*>(p) + 64 * decltype(i)::value);
  });
}

// The single-k step of the tail, the same in both forms.
KRT_FMAPS_INLINE __m512 nmadd1(__m512 acc, __m512 x, const char* b) {
  return _mm512_fnmadd_ps(x, _mm512_set1_ps(*reinterpret_cast<const float*>(b)), acc);
}

// What differs by column class.
template <int W>
struct cols {
  // Full iterations of phases 1 and 3, and the threshold of phase 2.
  static constexpr int P = W == 28 ? 7 : W == 16 ? 4 : W == 8 ? 2 : W == 4 ? 1 : 0;
  static constexpr int X = 2 * P + 2;
  // B lines prefetched per half at each distance.
  static constexpr int L = W == 28 ? 7 : W == 16 ? 4 : W == 8 ? 2 : 1;
  // C columns prefetched per half in phases 1 and 3.
  static constexpr int CPF = W == 28 ? 2 : P > 0 ? 1 : 0;
  // A look-ahead lines per half, and line s of half E.
  static constexpr int NA = W == 28 ? 4 : W == 16 ? 3 : 2;
  static constexpr int a_line(int E, int s) {
    if (W == 28) return 4 * E + s;
    if (W == 16) return 4 * E + (s == 2 ? 3 : s);
    return 4 * E + 3 * s;
  }
  // Sliver columns brought back during the C update (28 and 16 columns).
  static constexpr bool refetch_a = W >= 16;
};

// C prefetch kind of a phase.
enum { c_none, c_t1, c_w };

// Pointers a tile's iterations carry: A and B positions at the iteration's
// first byte, the next-sliver walk, the C prefetch column and its stride.
struct stream {
  const char* a;
  const char* b;
  const char* walk;
  const char* cpf;
  int64_t ldc_bytes;
};

// Prefetch S of half E: near B lines, far B lines, A look-ahead lines, the
// walk (first half only), then the phase's C columns.
template <int W, int E, int PH, int S>
KRT_FMAPS_INLINE void prefetch_slot(stream& s) {
  using c = cols<W>;
  constexpr int L = c::L, NA = c::NA;
  if constexpr (S < L) {
    prefetch_t0(s.b + 900 + 448 * E + 64 * S);
  } else if constexpr (S < 2 * L) {
    prefetch_t0(s.b + 5636 + 448 * E + 64 * (S - L));
  } else if constexpr (S < 2 * L + NA) {
    prefetch_t0(s.a + 580 + 64 * c::a_line(E, S - 2 * L));
  } else if constexpr (E == 0 && S == 2 * L + NA) {
    prefetch_t1(s.walk);
    s.walk += 64;
  } else {
    if constexpr (PH == c_t1)
      prefetch_t1(s.cpf);
    else
      prefetch_w(s.cpf);
    s.cpf += s.ldc_bytes;
  }
}

template <int W, int E, int PH>
constexpr int prefetch_slots() {
  using c = cols<W>;
  return 2 * c::L + c::NA + (E == 0) + (PH == c_none ? 0 : c::CPF);
}

template <int H>
KRT_FMAPS_INLINE __m512 load_a(const char* a, int column) {
  return _mm512_loadu_ps(reinterpret_cast<const float*>(a + 4 * H * column));
}

// Half E of an iteration: one four-step multiply-add per tile column with
// the column's quad in quad block E, the half's prefetches spread between.
template <class Q, int W, int E, int PH>
KRT_FMAPS_INLINE void half(__m512 (&acc)[W], const __m512 (&x)[4], stream& s) {
  constexpr int N = prefetch_slots<W, E, PH>();
  unrolled<W>([&](auto j) KRT_FMAPS_ALWAYS {
    constexpr int J = decltype(j)::value;
    acc[J] = Q::nmadd4(acc[J], x[0], x[1], x[2], x[3],
                       reinterpret_cast<const float*>(s.b + 16 * W * E + 16 * J));
    constexpr int from = J * N / W, to = (J + 1) * N / W;
    unrolled<to - from>(
        [&](auto i) KRT_FMAPS_ALWAYS { prefetch_slot<W, E, PH, from + decltype(i)::value>(s); });
  });
}

// count iterations of eight k values; x holds the first four A columns and
// is left holding the four after the last iteration.
template <class Q, int H, int W, int PH>
KRT_FMAPS_INLINE void iterations(int64_t count, __m512 (&acc)[W], __m512 (&x)[4], stream& s) {
  for (int64_t i = 0; i < count; ++i) {
    half<Q, W, 0, PH>(acc, x, s);
    unrolled<4>([&](auto r) KRT_FMAPS_ALWAYS { x[r] = load_a<H>(s.a, 4 + r); });
    half<Q, W, 1, PH>(acc, x, s);
    unrolled<4>([&](auto r) KRT_FMAPS_ALWAYS { x[r] = load_a<H>(s.a, 8 + r); });
    s.a += 32 * H;
    s.b += 32 * W;
  }
}

// The h floats of one C column segment plus the low h lanes of the sum. The
// sum is added at full width and only h lanes are moved, so no VL form is
// needed; the lanes above h are never stored.
KRT_FMAPS_INLINE __m256 low8(__m512 v) {
  return __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
}
KRT_FMAPS_INLINE __m128 low4(__m512 v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3); }

template <int H>
KRT_FMAPS_INLINE void add_to_column(float* p, __m512 acc) {
  if constexpr (H == 16) {
    _mm512_storeu_ps(p, _mm512_add_ps(_mm512_loadu_ps(p), acc));
  } else if constexpr (H == 8) {
    _mm256_storeu_ps(p, low8(_mm512_add_ps(_mm512_castps256_ps512(_mm256_loadu_ps(p)), acc)));
  } else if constexpr (H == 4) {
    _mm_storeu_ps(p, low4(_mm512_add_ps(_mm512_castps128_ps512(_mm_loadu_ps(p)), acc)));
  } else if constexpr (H == 2) {
    const __m128 c = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    const __m128 r = low4(_mm512_add_ps(_mm512_castps128_ps512(c), acc));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(r));
  } else {
    _mm_store_ss(p, low4(_mm512_add_ps(_mm512_castps128_ps512(_mm_load_ss(p)), acc)));
  }
}

// One tile of H rows and W columns: a is its A sliver, b its B sliver, Ct
// its top-left element of C; walk runs on across the row tile's tiles.
template <class Q, int H, int W>
__attribute__((noinline)) void tile(int64_t k, const char* a, const char* b, float* Ct, int64_t ldc,
                                    const char*& walk) {
  using c = cols<W>;
  __m512 acc[W];
  unrolled<W>([&](auto j) KRT_FMAPS_ALWAYS { acc[j] = _mm512_setzero_ps(); });
  __m512 x[4];
  unrolled<4>([&](auto r) KRT_FMAPS_ALWAYS { x[r] = load_a<H>(a, r); });

  stream s{a, b, walk, nullptr, 4 * ldc};
  const char* c_first = reinterpret_cast<const char*>(Ct + (H - 1));
  const int64_t t = k >> 3;
  if (t >= 1) {
    const int64_t p2 = t - c::X;
    const int64_t p4 = (p2 < 0 ? p2 : 0) + 2;
    const int64_t p3 = (p4 < 0 ? p4 : 0) + c::P;
    const int64_t p1 = (p3 < 0 ? p3 : 0) + c::P;
    s.cpf = c_first;
    iterations<Q, H, W, c_t1>(p1, acc, x, s);
    iterations<Q, H, W, c_none>(p2, acc, x, s);
    s.cpf = c_first;
    iterations<Q, H, W, c_w>(p3, acc, x, s);
    iterations<Q, H, W, c_none>(p4, acc, x, s);
  }
  walk = s.walk;

  // Tail: a quad block, a pair block, a single block, as k's low bits say;
  // each step loads exactly the A columns the next one uses.
  const char* ap = s.a;
  const char* bp = s.b;
  if (k & 4) {
    unrolled<W>([&](auto j) KRT_FMAPS_ALWAYS {
      acc[j] = Q::nmadd4(acc[j], x[0], x[1], x[2], x[3],
                         reinterpret_cast<const float*>(bp + 16 * decltype(j)::value));
    });
    x[0] = load_a<H>(ap, 4);
    x[1] = load_a<H>(ap, 5);
    ap += 16 * H;
    bp += 16 * W;
  }
  if (k & 2) {
    unrolled<W>([&](auto j) KRT_FMAPS_ALWAYS {
      acc[j] = nmadd1(acc[j], x[0], bp + 8 * decltype(j)::value);
    });
    x[0] = load_a<H>(ap, 2);
    unrolled<W>([&](auto j) KRT_FMAPS_ALWAYS {
      acc[j] = nmadd1(acc[j], x[1], bp + 8 * decltype(j)::value + 4);
    });
    bp += 8 * W;
  }
  if (k & 1)
    unrolled<W>([&](auto j) KRT_FMAPS_ALWAYS {
      acc[j] = nmadd1(acc[j], x[0], bp + 4 * decltype(j)::value);
    });

  unrolled<W>([&](auto j) KRT_FMAPS_ALWAYS {
    constexpr int J = decltype(j)::value;
    if constexpr (c::refetch_a && J >= 8) prefetch_t0(a + 4 * H * (J - 8));
    add_to_column<H>(Ct + J * ldc, acc[J]);
  });
}

// C := C - A*B on the 16-row A panel and the quad-grouped B panel.
template <class Q>
void gemm(int64_t m, int64_t n, int64_t k, const float* Ap, const float* Bp, float* C,
          int64_t ldc) {
  prefetch_lines<28>(Ap);
  KRT_for_each_sliver<16>(m, [&](int64_t r0, auto h) KRT_FMAPS_ALWAYS {
    constexpr int H = decltype(h)::value;
    const char* a = reinterpret_cast<const char*>(Ap + r0 * k);
    prefetch_lines<14>(Bp);
    const char* walk = a + 4 * H * k;
    KRT_for_each_sliver<28>(n, [&](int64_t c0, auto w) KRT_FMAPS_ALWAYS {
      tile<Q, H, decltype(w)::value>(k, a, reinterpret_cast<const char*>(Bp + c0 * k),
                                     C + r0 + c0 * ldc, ldc, walk);
    });
  });
  _mm256_zeroupper();
}

}  // namespace krt_fmaps

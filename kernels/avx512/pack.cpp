// The 48 x 8 packers. They only move data, so every bit arrives as it was:
// signed zeros, denormals under flush-to-zero and NaN payloads. Loads and
// stores are unaligned and cover exactly the block and the panel; nothing is
// padded and nothing is written behind the panel.
#include <utility>

#include "kernels/avx512/intrin.h"
#include "kernels/avx512/kernels.h"
#include "kernels/simd.h"
#include "kernels/sliver.h"

namespace {

// A full run of 16 floats, one 512-bit move.
template <>
struct vf<16> {
  using t = __m512;
  static t load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, t v) { _mm512_storeu_ps(p, v); }
};

using krt_unroll::unrolled;

// A sliver of H rows: each of its k columns is H contiguous floats, copied
// in steps of eight columns, then four, two and one.
template <int H>
inline void pack_a_sliver(int64_t k, const float* a, int64_t lda, float* d) {
  for_blocks<8>(k, [&]<int L>(int64_t p, ic<L>) {
    unrolled<L>([&]<int C>(ic<C>) {
      for_pieces<H, 16>([&]<int W>(int v, ic<W>) {
        vf<W>::store(d + (p + C) * H + v, vf<W>::load(a + (p + C) * lda + v));
      });
    });
  });
}

// Rows 0-15 of four columns b + j ldb: register t gets packed rows 4t .. 4t+3.
inline void transpose16x4(const float* b, int64_t ldb, __m512 r[4]) {
  const __m512 c0 = _mm512_loadu_ps(b), c1 = _mm512_loadu_ps(b + ldb);
  const __m512 c2 = _mm512_loadu_ps(b + 2 * ldb), c3 = _mm512_loadu_ps(b + 3 * ldb);
  const __m512d t0 = _mm512_castps_pd(_mm512_unpacklo_ps(c0, c1));
  const __m512d t1 = _mm512_castps_pd(_mm512_unpackhi_ps(c0, c1));
  const __m512d t2 = _mm512_castps_pd(_mm512_unpacklo_ps(c2, c3));
  const __m512d t3 = _mm512_castps_pd(_mm512_unpackhi_ps(c2, c3));
  // Lane L of u_t now holds packed row 4L + t; transpose the 4 x 4 lanes.
  const __m512 u0 = _mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2));
  const __m512 u1 = _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2));
  const __m512 u2 = _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3));
  const __m512 u3 = _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3));
  const __m512 v0 = _mm512_shuffle_f32x4(u0, u1, 0x44), v1 = _mm512_shuffle_f32x4(u0, u1, 0xEE);
  const __m512 v2 = _mm512_shuffle_f32x4(u2, u3, 0x44), v3 = _mm512_shuffle_f32x4(u2, u3, 0xEE);
  r[0] = _mm512_shuffle_f32x4(v0, v2, 0x88);
  r[1] = _mm512_shuffle_f32x4(v0, v2, 0xDD);
  r[2] = _mm512_shuffle_f32x4(v1, v3, 0x88);
  r[3] = _mm512_shuffle_f32x4(v1, v3, 0xDD);
}

inline __m128 load_pair(const float* p) {
  return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
// The low pair of v to p, the high pair to q.
inline void store_pairs(float* p, float* q, __m128 v) {
  _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
  _mm_storeh_pi(reinterpret_cast<__m64*>(q), v);
}

// Packed rows 0 .. G-1 of the four columns b + j ldb, j < 4: row r's four
// values go to d + r S (S = 8 for a half of an 8-wide sliver, 4 for a 4-wide
// one).
template <int S, int G>
inline void pack_quad(const float* b, int64_t ldb, float* d) {
  if constexpr (G == 16) {
    __m512 r[4];
    transpose16x4(b, ldb, r);
    unrolled<4>([&]<int T>(ic<T>) {
      if constexpr (S == 4) {
        _mm512_storeu_ps(d + 16 * T, r[T]);
      } else {
        unrolled<4>([&]<int L>(ic<L>) {
          _mm_storeu_ps(d + (4 * T + L) * S, _mm512_extractf32x4_ps(r[T], L));
        });
      }
    });
  } else if constexpr (G == 8) {
    const __m256 c0 = _mm256_loadu_ps(b), c1 = _mm256_loadu_ps(b + ldb);
    const __m256 c2 = _mm256_loadu_ps(b + 2 * ldb), c3 = _mm256_loadu_ps(b + 3 * ldb);
    const __m256 t0 = _mm256_unpacklo_ps(c0, c1), t1 = _mm256_unpackhi_ps(c0, c1);
    const __m256 t2 = _mm256_unpacklo_ps(c2, c3), t3 = _mm256_unpackhi_ps(c2, c3);
    // Rows (0, 4), (1, 5), (2, 6), (3, 7), then combined into rows in order.
    const __m256 r04 = _mm256_shuffle_ps(t0, t2, 0x44), r15 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 r26 = _mm256_shuffle_ps(t1, t3, 0x44), r37 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 q[4] = {
        _mm256_permute2f128_ps(r04, r15, 0x20), _mm256_permute2f128_ps(r26, r37, 0x20),
        _mm256_permute2f128_ps(r04, r15, 0x31), _mm256_permute2f128_ps(r26, r37, 0x31)};
    for (int t = 0; t < 4; ++t) {
      _mm_storeu_ps(d + 2 * t * S, _mm256_castps256_ps128(q[t]));
      _mm_storeu_ps(d + (2 * t + 1) * S, _mm256_extractf128_ps(q[t], 1));
    }
  } else if constexpr (G == 4) {
    __m128 c0 = _mm_loadu_ps(b), c1 = _mm_loadu_ps(b + ldb);
    __m128 c2 = _mm_loadu_ps(b + 2 * ldb), c3 = _mm_loadu_ps(b + 3 * ldb);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    _mm_storeu_ps(d, c0);
    _mm_storeu_ps(d + S, c1);
    _mm_storeu_ps(d + 2 * S, c2);
    _mm_storeu_ps(d + 3 * S, c3);
  } else if constexpr (G == 2) {
    // Columns 0 and 2, and 1 and 3, share a register.
    const __m128 x02 = _mm_loadh_pi(load_pair(b), reinterpret_cast<const __m64*>(b + 2 * ldb));
    const __m128 x13 =
        _mm_loadh_pi(load_pair(b + ldb), reinterpret_cast<const __m64*>(b + 3 * ldb));
    const __m128 lo = _mm_unpacklo_ps(x02, x13), hi = _mm_unpackhi_ps(x02, x13);
    _mm_storeu_ps(d, _mm_movelh_ps(lo, hi));
    _mm_storeu_ps(d + S, _mm_movehl_ps(hi, lo));
  } else {
    const __m128 p01 = _mm_unpacklo_ps(_mm_load_ss(b), _mm_load_ss(b + ldb));
    const __m128 p23 = _mm_unpacklo_ps(_mm_load_ss(b + 2 * ldb), _mm_load_ss(b + 3 * ldb));
    _mm_storel_pi(reinterpret_cast<__m64*>(d), p01);
    _mm_storel_pi(reinterpret_cast<__m64*>(d + 2), p23);
  }
}

// Packed rows 0 .. G-1 of the two columns b and b + ldb: row r's pair goes
// to d + 2r, one 8-byte store each.
template <int G>
inline void pack_pair(const float* b, int64_t ldb, float* d) {
  if constexpr (G == 16) {
    const __m512 c0 = _mm512_loadu_ps(b), c1 = _mm512_loadu_ps(b + ldb);
    // Lane L: rows (4L, 4L+1) in lo, (4L+2, 4L+3) in hi; the lane shuffles
    // put rows 0-7 in x[0], rows 8-15 in x[1].
    const __m512 lo = _mm512_unpacklo_ps(c0, c1), hi = _mm512_unpackhi_ps(c0, c1);
    const __m512 w0 = _mm512_shuffle_f32x4(lo, hi, 0x44), w1 = _mm512_shuffle_f32x4(lo, hi, 0xEE);
    const __m512 x[2] = {_mm512_shuffle_f32x4(w0, w0, 0xD8), _mm512_shuffle_f32x4(w1, w1, 0xD8)};
    unrolled<2>([&]<int X>(ic<X>) {
      unrolled<4>([&]<int L>(ic<L>) {
        const int r = 8 * X + 2 * L;
        store_pairs(d + 2 * r, d + 2 * r + 2, _mm512_extractf32x4_ps(x[X], L));
      });
    });
  } else if constexpr (G == 8) {
    const __m256 c0 = _mm256_loadu_ps(b), c1 = _mm256_loadu_ps(b + ldb);
    const __m256 lo = _mm256_unpacklo_ps(c0, c1), hi = _mm256_unpackhi_ps(c0, c1);
    const __m256 x0 = _mm256_permute2f128_ps(lo, hi, 0x20),
                 x1 = _mm256_permute2f128_ps(lo, hi, 0x31);
    store_pairs(d, d + 2, _mm256_castps256_ps128(x0));
    store_pairs(d + 4, d + 6, _mm256_extractf128_ps(x0, 1));
    store_pairs(d + 8, d + 10, _mm256_castps256_ps128(x1));
    store_pairs(d + 12, d + 14, _mm256_extractf128_ps(x1, 1));
  } else if constexpr (G == 4) {
    const __m128 c0 = _mm_loadu_ps(b), c1 = _mm_loadu_ps(b + ldb);
    store_pairs(d, d + 2, _mm_unpacklo_ps(c0, c1));
    store_pairs(d + 4, d + 6, _mm_unpackhi_ps(c0, c1));
  } else if constexpr (G == 2) {
    store_pairs(d, d + 2, _mm_unpacklo_ps(load_pair(b), load_pair(b + ldb)));
  } else {
    _mm_storel_pi(reinterpret_cast<__m64*>(d),
                  _mm_unpacklo_ps(_mm_load_ss(b), _mm_load_ss(b + ldb)));
  }
}

// A sliver of W columns: its k rows in groups of 16, then 8, 4, 2 and 1.
template <int W>
inline void pack_b_sliver(int64_t k, const float* b, int64_t ldb, float* d) {
  for_blocks<16>(k, [&]<int G>(int64_t p, ic<G>) {
    if constexpr (W == 8) {
      // Columns 0-3 of the group first, then columns 4-7.
      pack_quad<8, G>(b + p, ldb, d + 8 * p);
      pack_quad<8, G>(b + 4 * ldb + p, ldb, d + 8 * p + 4);
    } else if constexpr (W == 4) {
      pack_quad<4, G>(b + p, ldb, d + 4 * p);
    } else if constexpr (W == 2) {
      pack_pair<G>(b + p, ldb, d + 2 * p);
    } else {
      vf<G>::store(d + p, vf<G>::load(b + p));
    }
  });
}

}  // namespace

// Flattened: every sliver and group template is inlined, so a packer calls
// nothing.
[[gnu::flatten]] void pack_a_avx512(int64_t k, int64_t m, const float* A, int64_t lda, float* dst) {
  if (k <= 0 || m <= 0) return;
  KRT_for_each_sliver<48>(
      m, [&]<int H>(int64_t r0, ic<H>) { pack_a_sliver<H>(k, A + r0, lda, dst + r0 * k); });
}

[[gnu::flatten]] void pack_b_avx512(int64_t k, int64_t n, const float* B, int64_t ldb, float* dst) {
  if (k <= 0 || n <= 0) return;
  KRT_for_each_sliver<8>(
      n, [&]<int W>(int64_t c0, ic<W>) { pack_b_sliver<W>(k, B + c0 * ldb, ldb, dst + c0 * k); });
}

void pack_a_upd_avx512(int64_t k, int64_t m, const float* A, int64_t lda, void* dst) {
  pack_a_avx512(k, m, A, lda, static_cast<float*>(dst));
}

void pack_b_upd_avx512(int64_t k, int64_t n, const float* B, int64_t ldb, void* dst) {
  pack_b_avx512(k, n, B, ldb, static_cast<float*>(dst));
}

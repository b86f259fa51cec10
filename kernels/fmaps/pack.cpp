// The quad-grouped B panel. Every move is an unaligned AVX load or store of
// at most 32 bytes: a column's four consecutive k values are already
// contiguous in the source, so the main steps only trade 128-bit halves
// between two columns' loads.
#include <immintrin.h>

#include "kernels/fmaps/kernels.h"
#include "kernels/sliver.h"

namespace {

#define KRT_PACK_INLINE inline __attribute__((always_inline))

// Two floats as one 8-byte move; the integer forms take any alignment.
KRT_PACK_INLINE __m128 load2(const float* p) {
  return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
KRT_PACK_INLINE void store2(float* p, __m128 v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(v));
}

// Copies for a run of R adjacent columns (R = 4, or the whole of a 2- or
// 1-wide sliver) starting at source s; d is the run's place in the block it
// fills, W the sliver width.

// Eight k values: the run's quads in two consecutive quad blocks.
template <int R, int W>
KRT_PACK_INLINE void eight(const float* s, int64_t ldb, float* d) {
  if constexpr (R == 1) {
    _mm256_storeu_ps(d, _mm256_loadu_ps(s));
  } else {
    const __m256 v0 = _mm256_loadu_ps(s), v1 = _mm256_loadu_ps(s + ldb);
    _mm256_storeu_ps(d, _mm256_permute2f128_ps(v0, v1, 0x20));
    _mm256_storeu_ps(d + 4 * W, _mm256_permute2f128_ps(v0, v1, 0x31));
    if constexpr (R == 4) {
      const __m256 v2 = _mm256_loadu_ps(s + 2 * ldb), v3 = _mm256_loadu_ps(s + 3 * ldb);
      _mm256_storeu_ps(d + 8, _mm256_permute2f128_ps(v2, v3, 0x20));
      _mm256_storeu_ps(d + 4 * W + 8, _mm256_permute2f128_ps(v2, v3, 0x31));
    }
  }
}

// Four k values: one quad block.
template <int R>
KRT_PACK_INLINE void quad(const float* s, int64_t ldb, float* d) {
  if constexpr (R == 1) {
    _mm_storeu_ps(d, _mm_loadu_ps(s));
  } else {
    _mm256_storeu_ps(d, _mm256_set_m128(_mm_loadu_ps(s + ldb), _mm_loadu_ps(s)));
    if constexpr (R == 4)
      _mm256_storeu_ps(d + 8,
                       _mm256_set_m128(_mm_loadu_ps(s + 3 * ldb), _mm_loadu_ps(s + 2 * ldb)));
  }
}

// Two k values: the pair block, each column's two side by side.
template <int R>
KRT_PACK_INLINE void pair(const float* s, int64_t ldb, float* d) {
  if constexpr (R == 1) {
    store2(d, load2(s));
  } else {
    const __m128 p01 = _mm_movelh_ps(load2(s), load2(s + ldb));
    if constexpr (R == 2) {
      _mm_storeu_ps(d, p01);
    } else {
      const __m128 p23 = _mm_movelh_ps(load2(s + 2 * ldb), load2(s + 3 * ldb));
      _mm256_storeu_ps(d, _mm256_set_m128(p23, p01));
    }
  }
}

// The last k value: the single block, one value per column.
template <int R>
KRT_PACK_INLINE void single(const float* s, int64_t ldb, float* d) {
  if constexpr (R == 1) {
    _mm_store_ss(d, _mm_load_ss(s));
  } else {
    const __m128 v01 = _mm_unpacklo_ps(_mm_load_ss(s), _mm_load_ss(s + ldb));
    if constexpr (R == 2) {
      store2(d, v01);
    } else {
      const __m128 v23 = _mm_unpacklo_ps(_mm_load_ss(s + 2 * ldb), _mm_load_ss(s + 3 * ldb));
      _mm_storeu_ps(d, _mm_castpd_ps(_mm_unpacklo_pd(_mm_castps_pd(v01), _mm_castps_pd(v23))));
    }
  }
}

// One sliver of W columns: steps of eight k values (sixteen for slivers
// narrower than eight), then k's lower bits; every copy is laid out by
// runs of R columns. Only the steps prefetch: each source column 240 bytes
// ahead, the step's destination from 384 bytes ahead.
template <int W>
KRT_PACK_INLINE void sliver(int64_t k, const float* B, int64_t ldb, float* d) {
  constexpr int R = W < 4 ? W : 4;
  constexpr int STEP = W >= 8 ? 8 : 16;
  auto runs = [&](int64_t p, int h, auto fill) {
    for (int c = 0; c < W; c += R) fill(B + c * ldb + p, d + p * W + h * c);
  };
  int64_t p = 0;
  for (; k - p >= STEP; p += STEP) {
    for (int j = 0; j < W; ++j)
      _mm_prefetch(reinterpret_cast<const char*>(B + j * ldb + p) + 240, _MM_HINT_T0);
    for (int i = 0; i < W * STEP * 4 / 64; ++i)
      _mm_prefetch(reinterpret_cast<const char*>(d + p * W) + 384 + 64 * i, _MM_HINT_T0);
    for (int q = 0; q < STEP; q += 8)
      runs(p + q, 4, [&](const float* s, float* t) { eight<R, W>(s, ldb, t); });
  }
  if (STEP == 16 && (k & 8)) {
    runs(p, 4, [&](const float* s, float* t) { eight<R, W>(s, ldb, t); });
    p += 8;
  }
  if (k & 4) {
    runs(p, 4, [&](const float* s, float* t) { quad<R>(s, ldb, t); });
    p += 4;
  }
  if (k & 2) {
    runs(p, 2, [&](const float* s, float* t) { pair<R>(s, ldb, t); });
    p += 2;
  }
  if (k & 1) runs(p, 1, [&](const float* s, float* t) { single<R>(s, ldb, t); });
}

}  // namespace

void pack_b_4fmaps(int64_t k, int64_t n, const float* B, int64_t ldb, float* dst) {
  if (k <= 0 || n <= 0) return;
  KRT_for_each_sliver<28>(n, [&](int64_t c0, auto w) {
    sliver<decltype(w)::value>(k, B + c0 * ldb, ldb, dst + c0 * k);
  });
  _mm256_zeroupper();
}

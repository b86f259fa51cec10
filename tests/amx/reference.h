// Scalar oracles of the AMX set: the bf16 conversion, the two packed tile
// formats element by element from their offset formulas, the tile dot
// product as its definition reads, and the whole update in the dot
// product's order. Run under MXCSR 0x9FC0 (round to nearest even, flush to
// zero, denormals as zero), the mode the benchmark runs in.
#pragma once
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/kernels/guard.h"

namespace ref {

constexpr unsigned kMxcsr = 0x9FC0;

inline float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Both NaN, or the same bits: the definition fixes no NaN payload.
inline bool same(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b);
}

// The hardware's fused multiply-add, so that MXCSR's flush-to-zero and
// denormals-are-zero apply as they do to the kernels.
__attribute__((target("fma"), noinline)) inline float fma32(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

// The two-source conversion: denormals to signed zero, infinities kept, NaN
// made quiet, else round to nearest even on the bit pattern.
inline uint16_t bf16(float f) {
  const uint32_t u = bits(f), exponent = (u >> 23) & 0xFF, mantissa = u & 0x7FFFFF;
  if (exponent == 0) return static_cast<uint16_t>((u >> 16) & 0x8000);
  if (exponent == 0xFF) return static_cast<uint16_t>((u >> 16) | (mantissa ? 0x40 : 0));
  return static_cast<uint16_t>((u + 0x7FFF + ((u >> 16) & 1)) >> 16);
}
inline uint16_t neg_bf16(float f) { return bf16(f) ^ 0x8000; }
inline float widen(uint16_t h) { return from_bits(uint32_t(h) << 16); }

inline int64_t roundup32(int64_t k) { return (k + 31) / 32 * 32; }

// Byte offset of element (i, j), j < roundup(k, 32), in the A-side format.
inline int64_t a_offset(int64_t m, int64_t k, int64_t i, int64_t j) {
  const int64_t k32 = roundup32(k), full = m / 32, t = m % 32;
  const int64_t b = i / 32, h = b < full ? 32 : t, c = j / 32, p = (j % 32) / 2, s = j % 2;
  const int64_t r = i % 32;
  const int64_t tile = r < 16 ? 0 : 1024, w = r < 16 ? std::min<int64_t>(16, h) : h - 16;
  return 64 * k32 * b + 64 * h * c + tile + 4 * w * p + 4 * (r % 16) + 2 * s;
}

// Byte offset of element (i, j), i < roundup(k, 32), in the B-side format.
inline int64_t b_offset(int64_t n, int64_t k, int64_t i, int64_t j) {
  const int64_t q = roundup32(k) / 32, b = j / 32, nb = std::min<int64_t>(32, n - 32 * b);
  return 2048 * q * b + 64 * nb * (i / 32) + 64 * (j % 32) + 2 * (i % 32);
}

// The packed halfwords of an extent (rows of A, columns of B) of k values
// each, every one placed once: a second write or one never made fails
// `dense`.
struct pack_t {
  std::vector<uint16_t> halves;
  bool dense = true;
};

// place(e, q, put) puts value q (q < roundup(k, 32)) of extent index e.
template <class Place>
inline pack_t pack(int64_t k, int64_t extent, Place&& place) {
  pack_t p;
  if (k <= 0 || extent <= 0) return p;
  p.halves.assign(extent * roundup32(k), 0);
  std::vector<char> seen(p.halves.size(), 0);
  auto put = [&](int64_t off, uint16_t v) {
    if (off % 2 != 0 || off < 0 || off / 2 >= int64_t(p.halves.size()) || seen[off / 2]) {
      p.dense = false;
      return;
    }
    seen[off / 2] = 1;
    p.halves[off / 2] = v;
  };
  for (int64_t e = 0; e < extent; ++e)
    for (int64_t q = 0; q < roundup32(k); ++q) place(e, q, put);
  for (char s : seen) p.dense = p.dense && s;
  return p;
}

inline pack_t pack_a(int64_t k, int64_t m, const float* A, int64_t lda) {
  return pack(k, m, [&](int64_t i, int64_t j, auto& put) {
    put(a_offset(m, k, i, j), j < k ? neg_bf16(A[i + j * lda]) : 0);
  });
}

inline pack_t pack_b(int64_t k, int64_t n, const float* B, int64_t ldb) {
  return pack(k, n, [&](int64_t j, int64_t i, auto& put) {
    put(b_offset(n, k, i, j), i < k ? bf16(B[i + j * ldb]) : 0);
  });
}

// A tile as 16 rows of 16 32-bit words.
using tile_t = uint32_t[16][16];

inline float low_half(uint32_t w) { return from_bits(w << 16); }
inline float high_half(uint32_t w) { return from_bits(w & 0xFFFF0000u); }

// d += x . y for d of m rows and n fp32 elements, x of m rows of k pairs,
// y of k rows of n pairs.
inline void tile_dot(tile_t& d, const tile_t& x, const tile_t& y, int m, int n, int k) {
  for (int r = 0; r < m; ++r)
    for (int c = 0; c < n; ++c) {
      float even = 0.0f, odd = 0.0f;
      for (int q = 0; q < k; ++q) {
        even = fma32(low_half(x[r][q]), low_half(y[q][c]), even);
        odd = fma32(high_half(x[r][q]), high_half(y[q][c]), odd);
      }
      d[r][c] = bits(from_bits(d[r][c]) + (even + odd));
    }
}

// C := C - A B as the tile update forms it: per 32-deep step, the even and
// odd k of the step summed apart from +0 over B(k, j) (-A(i, k)), both
// rounded to bf16, the positions beyond k zero; then C gains the step's sum.
inline void update(int64_t m, int64_t n, int64_t k, const float* A, int64_t lda, const float* B,
                   int64_t ldb, float* C, int64_t ldc) {
  auto a = [&](int64_t i, int64_t q) { return q < k ? widen(neg_bf16(A[i + q * lda])) : 0.0f; };
  auto b = [&](int64_t q, int64_t j) { return q < k ? widen(bf16(B[q + j * ldb])) : 0.0f; };
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < m; ++i) {
      float c = C[i + j * ldc];
      for (int64_t s = 0; s < roundup32(k); s += 32) {
        float even = 0.0f, odd = 0.0f;
        for (int64_t p = 0; p < 32; p += 2) {
          even = fma32(b(s + p, j), a(i, s + p), even);
          odd = fma32(b(s + p + 1, j), a(i, s + p + 1), odd);
        }
        c = c + (even + odd);
      }
      C[i + j * ldc] = c;
    }
}

}  // namespace ref

// Scalar oracles of the AMX set: the bf16 conversion, the two packed tile
// formats element by element from their offset formulas, the tile dot
// product as its definition reads (once on the floating-point unit, once
// in exact integer arithmetic), and the whole update in the dot product's
// order. The ones on the floating-point unit run under MXCSR 0x9FC0 (round
// to nearest even, flush to zero, denormals as zero), the mode the
// benchmark runs in.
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

// The tile dot product without the floating-point unit. A product of two
// bf16 values has at most 16 significant bits, so it is exact; the tile
// unit rounds only where a product joins its even or odd sum, where the
// two sums are added and where d gains their sum. Here every such sum is
// formed exactly and rounded to fp32 by hand: round to nearest even, a
// result at or beyond 2^128 infinite, one below 2^-126 after rounding a
// zero of its sign; denormal operands read as zero.
namespace exact {

// A finite value is an integer number of 2^-266, the lowest bit a product
// of normal bf16 values can have. No product reaches 2^256 and no float
// 2^128, so 576 bits hold any of them and any sum of two.
constexpr int kLimbs = 9;
constexpr int kUnitExponent = -266;

struct value_t {
  bool nan = false, inf = false, neg = false;  // a zero keeps its sign too
  uint64_t mag[kLimbs] = {};                   // little-endian limbs
};

// m * 2^shift, m below 2^32.
inline void set_shifted(value_t& v, uint64_t m, int shift) {
  const int limb = shift / 64, s = shift % 64;
  v.mag[limb] = m << s;
  if (s != 0 && limb + 1 < kLimbs) v.mag[limb + 1] = m >> (64 - s);
}

inline value_t of_fp32(uint32_t u) {
  value_t v;
  v.neg = u >> 31;
  const uint32_t e = u >> 23 & 0xFF, f = u & 0x7FFFFF;
  if (e == 0xFF) {
    (f != 0 ? v.nan : v.inf) = true;
  } else if (e != 0) {
    // (2^23 + f) 2^(e - 150), in units of 2^-266.
    set_shifted(v, (1u << 23) | f, int(e) - 150 - kUnitExponent);
  }
  return v;
}

inline value_t product(uint16_t a, uint16_t b) {
  value_t p;
  p.neg = ((a ^ b) >> 15) != 0;
  const int ea = a >> 7 & 0xFF, eb = b >> 7 & 0xFF;
  const uint32_t ma = ea == 0 ? 0 : 0x80u | (a & 0x7F), mb = eb == 0 ? 0 : 0x80u | (b & 0x7F);
  if (ea == 0xFF || eb == 0xFF) {
    const bool a_nan = ea == 0xFF && (a & 0x7F) != 0, b_nan = eb == 0xFF && (b & 0x7F) != 0;
    (a_nan || b_nan || ma == 0 || mb == 0 ? p.nan : p.inf) = true;
  } else if (ma != 0 && mb != 0) {
    // ma 2^(ea - 134) times mb 2^(eb - 134).
    set_shifted(p, ma * mb, ea + eb - 268 - kUnitExponent);
  }
  return p;
}

inline int compare_magnitudes(const value_t& a, const value_t& b) {
  for (int i = kLimbs - 1; i >= 0; --i)
    if (a.mag[i] != b.mag[i]) return a.mag[i] > b.mag[i] ? 1 : -1;
  return 0;
}

inline value_t sum(const value_t& a, const value_t& b) {
  value_t s;
  if (a.nan || b.nan || (a.inf && b.inf && a.neg != b.neg)) {
    s.nan = true;
  } else if (a.inf || b.inf) {
    s.inf = true;
    s.neg = a.inf ? a.neg : b.neg;
  } else if (a.neg == b.neg) {
    s.neg = a.neg;
    unsigned carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
      const uint64_t t = a.mag[i] + carry;
      carry = t < carry;
      s.mag[i] = t + b.mag[i];
      carry += s.mag[i] < t;
    }
  } else if (const int order = compare_magnitudes(a, b); order != 0) {
    // Opposite signs: the larger magnitude less the smaller (x - x stays +0).
    const value_t& big = order > 0 ? a : b;
    const value_t& small = order > 0 ? b : a;
    s.neg = big.neg;
    unsigned borrow = 0;
    for (int i = 0; i < kLimbs; ++i) {
      const uint64_t t = big.mag[i] - small.mag[i];
      const unsigned under = big.mag[i] < small.mag[i];
      s.mag[i] = t - borrow;
      borrow = under | (t < borrow);
    }
  }
  return s;
}

inline bool bit_at(const value_t& v, int i) { return (v.mag[i / 64] >> (i % 64)) & 1u; }

// Any bit below position i.
inline bool any_below(const value_t& v, int i) {
  if (i <= 0) return false;
  if (v.mag[i / 64] & ((uint64_t{1} << (i % 64)) - 1)) return true;
  for (int l = i / 64 - 1; l >= 0; --l)
    if (v.mag[l] != 0) return true;
  return false;
}

inline uint32_t to_fp32(const value_t& v) {
  const uint32_t sign = v.neg ? 0x80000000u : 0u;
  if (v.nan) return 0x7FC00000u;
  if (v.inf) return sign | 0x7F800000u;
  int top = -1;
  for (int l = kLimbs - 1; l >= 0 && top < 0; --l)
    if (v.mag[l] != 0) top = 64 * l + 63 - __builtin_clzll(v.mag[l]);
  if (top < 23) return sign;  // zero, or far below 2^-126
  // Keep 24 bits, from `top` down to `low`, and round on the ones below.
  int low = top - 23;
  uint32_t mant = 0;
  for (int i = top; i >= low; --i) mant = mant << 1 | uint32_t(bit_at(v, i));
  const bool half = low > 0 && bit_at(v, low - 1), beyond = any_below(v, low - 1);
  if (half && (beyond || (mant & 1u))) ++mant;
  if (mant >> 24) {
    mant >>= 1;
    ++low;
  }
  // mant 2^(low - 266), with mant in [2^23, 2^24).
  const int biased = low + kUnitExponent + 23 + 127;
  if (biased >= 0xFF) return sign | 0x7F800000u;
  if (biased <= 0) return sign;
  return sign | uint32_t(biased) << 23 | (mant & 0x7FFFFFu);
}

// acc + a b and a + b, each rounded once.
inline uint32_t fused(uint16_t a, uint16_t b, uint32_t acc) {
  return to_fp32(sum(product(a, b), of_fp32(acc)));
}
inline uint32_t added(uint32_t a, uint32_t b) { return to_fp32(sum(of_fp32(a), of_fp32(b))); }

}  // namespace exact

// d += x . y as tile_dot, in the exact arithmetic above: the even sum over
// all k first, then the odd one, each from +0; then d gains their sum.
inline void tile_dot_exact(tile_t& d, const tile_t& x, const tile_t& y, int m, int n, int k) {
  for (int r = 0; r < m; ++r)
    for (int c = 0; c < n; ++c) {
      uint32_t even = 0, odd = 0;
      for (int q = 0; q < k; ++q) even = exact::fused(x[r][q] & 0xFFFF, y[q][c] & 0xFFFF, even);
      for (int q = 0; q < k; ++q) odd = exact::fused(x[r][q] >> 16, y[q][c] >> 16, odd);
      d[r][c] = exact::added(d[r][c], exact::added(even, odd));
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

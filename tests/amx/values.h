// Test data of the AMX set: random floats and bf16 words, of modest range
// for sums that stay finite, tiny for sums that flush, or awkward (denormals,
// huge magnitudes, signed zeros, infinities, NaN) for conversions that
// treat each value alone; and the floating-point mode the tests run in.
#pragma once
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cstdint>
#include <random>

#include "tests/amx/reference.h"

// A float drawn by kind: mostly ordinary, some whose products overflow or
// fall below the normal range, some denormal, zero, infinite or NaN.
inline float awkward_float(std::mt19937& gen) {
  const uint32_t r = gen();
  const uint32_t sign = (r & 1u) << 31, mantissa = (r >> 1) & 0x7FFFFF;
  uint32_t exponent;
  switch (gen() % 20) {
    case 0: return ref::from_bits(sign | mantissa);                          // denormal or zero
    case 1: return ref::from_bits(sign);                                     // signed zero
    case 2: return ref::from_bits(sign | 0x7F800000u);                       // infinity
    case 3: return ref::from_bits(sign | 0x7F810000u | mantissa);           // NaN, also in bf16
    case 4: case 5: exponent = 58 + gen() % 16; break;                       // products near 2^-126
    case 6: exponent = 236 + gen() % 18; break;                              // products overflow
    default: exponent = 118 + gen() % 20; break;                             // ordinary
  }
  return ref::from_bits(sign | exponent << 23 | mantissa);
}

// A float of random sign and mantissa with an exponent field in [lo, hi].
inline float float_between(std::mt19937& gen, uint32_t lo, uint32_t hi) {
  const uint32_t r = gen();
  return ref::from_bits((r & 1u) << 31 | (lo + gen() % (hi - lo + 1)) << 23 | (r >> 1 & 0x7FFFFF));
}

// Floats of random sign and mantissa in [2^-7, 2^8): products of two lie
// within 2^±16, so sums of thousands of them neither overflow nor reach the
// denormal range, while products of such different size still round and
// cancel in their sums.
inline float modest_float(std::mt19937& gen) { return float_between(gen, 120, 134); }

// Floats whose products with each other fall about the bottom of the normal
// range, and floats just above it: sums of the one added to the other
// cancel into denormals, which only flush-to-zero removes.
inline float tiny_float(std::mt19937& gen) { return float_between(gen, 56, 72); }
inline float smallest_normal(std::mt19937& gen) { return float_between(gen, 1, 8); }

// Two values cut to bf16 (so denormals stay), as one pair word.
inline uint32_t pair_of(float (*draw)(std::mt19937&), std::mt19937& gen) {
  const uint32_t lo = bits(draw(gen)) >> 16, hi = bits(draw(gen)) >> 16;
  return lo | hi << 16;
}

// Sets MXCSR for a scope and puts the old value back.
class mxcsr_scope {
 public:
  explicit mxcsr_scope(unsigned v) : saved_(_mm_getcsr()) { _mm_setcsr(v); }
  ~mxcsr_scope() { _mm_setcsr(saved_); }
  mxcsr_scope(const mxcsr_scope&) = delete;
  mxcsr_scope& operator=(const mxcsr_scope&) = delete;

 private:
  unsigned saved_;
};

// The set's kernels and the tile model need AVX-512 (F, BW, VL) with bf16.
inline bool amx_set_runs_here() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bf16");
}

#define SKIP_WITHOUT_AMX_SET()                                                   \
  do {                                                                           \
    if (!amx_set_runs_here()) GTEST_SKIP() << "processor lacks AVX-512 with bf16"; \
  } while (0)

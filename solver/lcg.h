// KRT_lcg: the 64-bit linear congruential sequence of the random system,
// F(s) = 6364136223846793005 s + 1 (mod 2^64), with jump-ahead. F applied k
// times is the affine map s -> mul_k s + add_k, so any element's state is
// reached directly from the seed.
#pragma once
#include <cstdint>

constexpr uint64_t KRT_LCG_MUL = 6364136223846793005ull;
constexpr uint64_t KRT_LCG_ADD = 1;
constexpr int32_t KRT_LCG_TABLE_LEN = 65;

// An affine map s -> mul s + add (mod 2^64): a jump of the sequence.
struct KRT_lcg_jump_t {
  uint64_t mul, add;
};

// One step of the sequence.
constexpr uint64_t KRT_lcg_step(uint64_t s) { return KRT_LCG_MUL * s + KRT_LCG_ADD; }

constexpr uint64_t KRT_lcg_apply(KRT_lcg_jump_t j, uint64_t s) { return j.mul * s + j.add; }

// a after b: s -> a(b(s)).
constexpr KRT_lcg_jump_t KRT_lcg_compose(KRT_lcg_jump_t a, KRT_lcg_jump_t b) {
  return {a.mul * b.mul, a.mul * b.add + a.add};
}

// j applied n times, by repeated squaring: long jumps (a column block of a
// large matrix) in 64 compositions at most.
constexpr KRT_lcg_jump_t KRT_lcg_power(KRT_lcg_jump_t j, uint64_t n) {
  KRT_lcg_jump_t r{1, 0};
  for (; n; n >>= 1) {
    if (n & 1) r = KRT_lcg_compose(j, r);
    j = KRT_lcg_compose(j, j);
  }
  return r;
}

// F^k, built from eight-step jumps and single steps.
KRT_lcg_jump_t KRT_lcg_jump(uint64_t k);

// The jump tables of the random-stream kernels: mul[j], add[j] = F^j for
// j = 0 .. 64 (entry 0 the identity).
void KRT_lcg_tables(uint64_t mul[KRT_LCG_TABLE_LEN], uint64_t add[KRT_LCG_TABLE_LEN]);

/*
 * Builds jumps of the sequence by composing affine maps from a single step and a fixed eight-step
 * map. A compile-time check ties the eight-step constant to eight composed steps. KRT_lcg_jump
 * therefore costs k/8 + k%8 compositions. The tables are filled with the powers 0 through 64 in
 * order, each one the previous composed with one step.
 */
#include "solver/lcg.h"

namespace {

constexpr KRT_lcg_jump_t kStep{KRT_LCG_MUL, KRT_LCG_ADD};
constexpr KRT_lcg_jump_t kEight{0xB59DDA5F38413D21ull, 0x9A8B7F78DA6EF4D8ull};

constexpr KRT_lcg_jump_t power(KRT_lcg_jump_t j, int n) {
  KRT_lcg_jump_t r{1, 0};
  for (int i = 0; i < n; ++i) r = KRT_lcg_compose(j, r);
  return r;
}
static_assert(power(kStep, 8).mul == kEight.mul && power(kStep, 8).add == kEight.add);

}  // namespace

KRT_lcg_jump_t KRT_lcg_jump(uint64_t k) {
  KRT_lcg_jump_t r{1, 0};
  for (uint64_t i = 0; i < k / 8; ++i) r = KRT_lcg_compose(kEight, r);
  for (uint64_t i = 0; i < k % 8; ++i) r = KRT_lcg_compose(kStep, r);
  return r;
}

void KRT_lcg_tables(uint64_t mul[KRT_LCG_TABLE_LEN], uint64_t add[KRT_LCG_TABLE_LEN]) {
  KRT_lcg_jump_t r{1, 0};
  for (int32_t j = 0; j < KRT_LCG_TABLE_LEN; ++j) {
    mul[j] = r.mul;
    add[j] = r.add;
    r = KRT_lcg_compose(kStep, r);
  }
}

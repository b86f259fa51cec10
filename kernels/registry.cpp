/*
 * Expands each row of built_sets.def through KRT_KERNEL_SET into a constant table, then answers
 * queries over it: the table itself, the OR of its level codes, lookup by level, and a
 * processor-feature check.
 */
#include "kernels/registry.h"

namespace {

#define KRT_KERNEL_SET(folder, name, level, init, stride, flags, ...) \
  {#folder, #name, level, init, stride, flags, KRT_cpu_bits({__VA_ARGS__})},
constexpr KRT_kernel_set_t kSets[] = {
#include "kernels/built_sets.def"
};
#undef KRT_KERNEL_SET

constexpr int32_t built_mask() {
  int32_t mask = 0;
  for (const KRT_kernel_set_t& s : kSets) mask |= s.level;
  return mask;
}

}  // namespace

std::span<const KRT_kernel_set_t> KRT_kernel_sets() { return kSets; }

int32_t KRT_kernel_sets_built() { return built_mask(); }

// Returns the first row whose level equals the code exactly, so a code that combines several level
// bits finds no row and yields null.
const KRT_kernel_set_t* KRT_kernel_set_of_level(int32_t level) {
  for (const KRT_kernel_set_t& s : kSets)
    if (s.level == level) return &s;
  return nullptr;
}

bool KRT_kernel_set_runs_here(const KRT_kernel_set_t& s) { return KRT_cpu_has_all(s.needs); }

// The kernel sets as the tests see them: the registry's rows, each joined
// with what the oracles must know of its kernels. A set of the registry
// without a row here has no oracle; kernels_test reports it.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "base/global.h"
#include "kernels/registry.h"

namespace krt_test {

// How a set rounds its level-3 sums: SSE4_2 subtracts each rounded product
// from a negative sum and adds that to C; AVX adds each rounded product and
// subtracts the sum; AVX2 fuses every product into the sum and subtracts it;
// the AVX-512 sets fuse every product into a sum from +0.0 by multiply-
// subtract and add that to C once.
enum class Rule { sse, avx, avx2, fused };

struct set_oracle_t {
  const char* name;  // the registry's name of the set
  Rule rule;
  bool b_aligned;  // B-side packs of the level-3 kernels start on 16 bytes
  // Read-ahead the level-3 kernels may do, in bytes: past the A-side and
  // B-side packs of gemm_sub, past the output pack and the U pack of
  // trsm_run_pack.
  size_t gemm_a, gemm_b, run_out, run_u;
  int colsum_lanes;  // partial sums of dcolsum_abs
  // dgemv rules: fused products; pair sums in four-column passes on the
  // 4-row block, the 2-row block, the last row (dgemv_*, then sdgemv_sub).
  bool fused;
  bool pair4, pair2, pair1, spair1;
  bool sger_fused = false;  // sger_sub subtracts each product in one rounding
  size_t llu_l = 96;        // read-ahead of trsm_llu_pack past the L pack
};

inline constexpr set_oracle_t kOracles[] = {
    {"SSE4_2", Rule::sse, true, 32, 16, 32, 4, 2, false, false, true, true, true},
    {"AVX", Rule::avx, false, 64, 16, 60, 12, 4, false, true, true, true, false},
    {"AVX2", Rule::avx2, false, 96, 4, 92, 0, 4, true, false, false, false, false},
    {"AVX512", Rule::fused, false, 0, 0, 0, 0, 8, true, false, false, false, false, true, 0},
    // Levels 16 and 32 run the same kernels.
    {"AVX512_TRQ", Rule::fused, false, 256, 0, 192, 0, 8, true, false, false, false, false, true,
     72},
    {"4FMAPS", Rule::fused, false, 256, 0, 192, 0, 8, true, false, false, false, false, true, 72},
    // The AVX512 set's kernels outside the bf16 update path.
    {"AVX512_E3", Rule::fused, false, 0, 0, 0, 0, 8, true, false, false, false, false, true, 0},
    // The AVX512 set's kernels outside the tile update path.
    {"AVX512_E4", Rule::fused, false, 0, 0, 0, 0, 8, true, false, false, false, false, true, 0},
};

inline const set_oracle_t* oracle_of(const KRT_kernel_set_t& s) {
  for (const set_oracle_t& o : kOracles)
    if (std::string(o.name) == s.name) return &o;
  return nullptr;
}

// One built set with its oracle.
struct test_set_t : set_oracle_t {
  const KRT_kernel_set_t* set;
};

// The built sets that have an oracle, in registry order.
inline const std::vector<test_set_t>& test_sets() {
  static const std::vector<test_set_t> sets = [] {
    std::vector<test_set_t> v;
    for (const KRT_kernel_set_t& s : KRT_kernel_sets())
      if (const set_oracle_t* o = oracle_of(s)) v.push_back({*o, &s});
    return v;
  }();
  return sets;
}

inline bool runs_here(const KRT_kernel_set_t& s) { return KRT_kernel_set_runs_here(s); }

// The table the set's initialiser fills.
inline KRT_kernel_table_t table_of(const KRT_kernel_set_t& s) {
  KRT_global_t g{};
  s.init(&g);
  return g.kernels;
}

}  // namespace krt_test

// The three portable kernel sets as the tests see them: the table each
// initialiser fills, whether this processor can run it, and the few ways in
// which the sets' rounding differs.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/global.h"
#include "kernels/select.h"

struct test_set_t {
  const char* name;
  void (*init)(KRT_global_t* g);
  const char* cpu_feature;  // __builtin_cpu_supports name, null for none
  int colsum_lanes;         // partial sums of dcolsum_abs
  // dgemv rules: fused products; pair sums in four-column passes on the
  // 4-row block, the 2-row block, the last row (dgemv_*, then sdgemv_sub).
  bool fused;
  bool pair4, pair2, pair1, spair1;
};

inline void PrintTo(const test_set_t& s, std::ostream* os) { *os << s.name; }

inline const std::vector<test_set_t>& test_sets() {
  static const std::vector<test_set_t> sets = {
      {"sse4_2", init_kernel_table_sse4_2, nullptr, 2, false, false, true, true, true},
      {"avx", init_kernel_table_avx, "avx", 4, false, true, true, true, false},
      {"avx2", init_kernel_table_avx2, "fma", 4, true, false, false, false, false},
  };
  return sets;
}

inline bool set_runs_here(const test_set_t& s) {
  if (!s.cpu_feature) return true;
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx")) return false;
  return s.cpu_feature[0] != 'f' || __builtin_cpu_supports("fma");
}

inline KRT_kernel_table_t table_of(const test_set_t& s) {
  KRT_global_t g{};
  s.init(&g);
  return g.kernels;
}

// A test run once per set, skipped where the processor lacks the set; k is
// the table the set's initialiser fills.
class KernelSetTest : public ::testing::TestWithParam<test_set_t> {
 protected:
  void SetUp() override {
    if (!set_runs_here(GetParam())) GTEST_SKIP() << "processor lacks the set";
    k = table_of(GetParam());
  }
  KRT_kernel_table_t k{};
};

inline std::string set_name(const ::testing::TestParamInfo<test_set_t>& info) {
  return info.param.name;
}

// The fixture of the per-set kernel tests: one instance per built set with
// an oracle, skipped where the processor lacks the set.
#pragma once
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/kernel_sets.h"

using krt_test::test_set_t;
using krt_test::test_sets;

inline void PrintTo(const test_set_t& s, std::ostream* os) { *os << s.name; }

// k is the table the set's initialiser fills.
class KernelSetTest : public ::testing::TestWithParam<test_set_t> {
 protected:
  void SetUp() override {
    if (!krt_test::runs_here(*GetParam().set)) GTEST_SKIP() << "processor lacks the set";
    k = krt_test::table_of(*GetParam().set);
  }
  KRT_kernel_table_t k{};
};

inline std::string set_name(const ::testing::TestParamInfo<test_set_t>& info) {
  return info.param.name;
}

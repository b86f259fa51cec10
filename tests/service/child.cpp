#include "tests/service/child.h"

#include <cstdio>
#include <cstdlib>

int g_child_failures = 0;

void child_done() {
  std::fflush(nullptr);
  std::_Exit(g_child_failures == 0 ? 0 : 1);
}

namespace {
// Every child starts the test program anew, so once-per-process state is
// fresh in it. Set when the tests start (a flag set before the framework's
// start is not kept).
class FreshChildren : public ::testing::Environment {
 public:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
::testing::Environment* const g_fresh_children = ::testing::AddGlobalTestEnvironment(new FreshChildren);
}  // namespace

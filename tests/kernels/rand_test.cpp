// The random-stream kernels and the generator's jump tables: the stream of
// every set equals the scalar stream value of each state, bit for bit, and
// so every set gives the same bits.
#include <gtest/gtest.h>

#include "solver/lcg.h"
#include "tests/kernels/guard.h"
#include "tests/kernels/reference.h"

namespace {

// Entry j of the two tables is the jump of j steps as a multiplier and an increment, so mul[j] * s
// + add[j], wrapping modulo 2^64, is the state j steps after s. The constructor fills both arrays
// before any kernel reads them.
struct tables_t {
  uint64_t mul[KRT_LCG_TABLE_LEN], add[KRT_LCG_TABLE_LEN];
  tables_t() { KRT_lcg_tables(mul, add); }
};

TEST(JumpTables, EntriesAreStepCounts) {
  const tables_t t;
  // Entry 0 must be the identity jump: multiplier 1 and increment 0 leave any state unchanged.
  EXPECT_EQ(t.mul[0], 1u);
  EXPECT_EQ(t.add[0], 0u);
  // Entry 8 is pinned to fixed words, so any change in how the tables are built fails here as well
  // as in the walk below.
  EXPECT_EQ(t.mul[8], 0xB59DDA5F38413D21ull);
  EXPECT_EQ(t.add[8], 0x9A8B7F78DA6EF4D8ull);
  const uint64_t s0 = 0x0123456789ABCDEFull;
  uint64_t s = s0;
  // s advances one KRT_lcg_step per iteration, so at index j it is the state j steps from s0, and
  // both the table entry and KRT_lcg_jump(j) must reach it.
  for (int j = 0; j < KRT_LCG_TABLE_LEN; ++j) {
    ASSERT_EQ(t.mul[j] * s0 + t.add[j], s) << j;
    ASSERT_EQ(KRT_lcg_apply(KRT_lcg_jump(j), s0), s) << j;
    s = KRT_lcg_step(s);
  }
  // Long jumps compose: F^1000 = F^999 after F^1.
  const KRT_lcg_jump_t j1000 = KRT_lcg_jump(1000);
  const KRT_lcg_jump_t c = KRT_lcg_compose(KRT_lcg_jump(999), KRT_lcg_jump(1));
  EXPECT_EQ(j1000.mul, c.mul);
  EXPECT_EQ(j1000.add, c.add);
}

// Each test of the suite builds its own tables_t, whose constructor has filled mul and add before
// the body runs.
class RandKernels : public KernelSetTest {
 protected:
  tables_t t;
};

struct stream_case_t {
  int64_t n;
  uint64_t s0;
};

TEST_P(RandKernels, StreamsFollowTheStates) {
  const uint64_t f100 = KRT_lcg_step(100);
  // Lengths 0 to 8 and 17 cover the empty case and short, odd remainders. The one-value cases at 0
  // and ~0 reach both ends of the state range, and ~0 - 2 and 1 << 63 start near the wrap and at
  // its midpoint.
  const stream_case_t cases[] = {{0, f100},  {1, f100},  {2, f100},  {3, f100},
                                 {4, f100},  {5, f100},  {7, f100},  {8, f100},
                                 {17, f100}, {100, 77},  {1, 0},     {1, ~0ull},
                                 {6, ~0ull - 2}, {33, 1ull << 63}};
  for (const stream_case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " from " << c.s0);
    std::vector<double> want(c.n);
    uint64_t s = c.s0;
    // The value of each state is taken before the step, so want[i] belongs to the state i steps
    // after s0.
    for (int64_t i = 0; i < c.n; ++i, s = KRT_lcg_step(s)) want[i] = ref::stream_value(s);

    guarded<double> d(c.n), y(c.n), y0(c.n);
    guarded<float> f(c.n), fy(c.n), fy0(c.n);
    k.drand_fill(c.n, c.s0, t.mul, t.add, d.get());
    k.srand_fill(c.n, c.s0, t.mul, t.add, f.get());
    for (int64_t i = 0; i < c.n; ++i) {
      ASSERT_EQ(bits(d[i]), bits(want[i])) << i;
      // The float fill must equal the double stream value rounded once to float.
      ASSERT_EQ(bits(f[i]), bits(static_cast<float>(want[i]))) << i;
      y0[i] = y[i] = 0.25 * static_cast<double>(i) - 3.0;
      fy0[i] = fy[i] = static_cast<float>(y0[i]);
    }
    const double alpha = -1.7;
    const float falpha = 2.3f;
    k.drand_axpy(c.n, c.s0, t.mul, t.add, y.get(), alpha);
    k.srand_axpy(c.n, c.s0, t.mul, t.add, fy.get(), falpha);
    for (int64_t i = 0; i < c.n; ++i) {
      // Each expected element is a rounded product followed by a rounded sum, matching the double
      // and float axpy bit for bit.
      ASSERT_EQ(bits(y[i]), bits(want[i] * alpha + y0[i])) << i;
      ASSERT_EQ(bits(fy[i]), bits(static_cast<float>(want[i]) * falpha + fy0[i])) << i;
    }
    // alpha 0 leaves y alone; alpha 1 on zeros writes the fill's values.
    k.drand_axpy(c.n, c.s0, t.mul, t.add, y0.get(), 0.0);
    // y0 still holds 0.25 i - 3 from the loop above; with alpha 0 it must come back with exactly
    // the same bits.
    for (int64_t i = 0; i < c.n; ++i) ASSERT_EQ(bits(y0[i]), bits(0.25 * double(i) - 3.0));
    // On zeros, alpha 1 must reproduce the fill values exactly.
    for (int64_t i = 0; i < c.n; ++i) y[i] = 0.0;
    k.drand_axpy(c.n, c.s0, t.mul, t.add, y.get(), 1.0);
    for (int64_t i = 0; i < c.n; ++i) ASSERT_EQ(bits(y[i]), bits(want[i]));
  }
}

TEST_P(RandKernels, KnownValuesAndSplitStreams) {
  double x[3];
  k.drand_fill(3, KRT_lcg_step(100), t.mul, t.add, x);
  EXPECT_EQ(x[0], -5.1599441937666413e-05);
  EXPECT_EQ(x[1], 0.38413122531282284);
  EXPECT_EQ(x[2], 0.44368366759894268);
  // State 0 gives 0.5 exactly. The all-ones state rounds to 2^64 as a double, so it gives 0.5 - 1
  // = -0.5.
  k.drand_fill(1, 0, t.mul, t.add, x);
  EXPECT_EQ(x[0], 0.5);
  k.drand_fill(1, ~0ull, t.mul, t.add, x);
  EXPECT_EQ(x[0], -0.5);

  // n values, then m from s_n, equal one call of n + m; also on odd splits.
  const uint64_t s0 = KRT_lcg_step(100);
  // KRT_lcg_jump(n) applied to s0 is the state after n values, so the second fill has to continue
  // the first one exactly; n 0 makes the first part empty.
  for (int64_t n : {0, 1, 2, 3, 5, 8}) {
    for (int64_t m : {1, 2, 3, 6, 9}) {
      std::vector<double> whole(n + m), parts(n + m);
      k.drand_fill(n + m, s0, t.mul, t.add, whole.data());
      k.drand_fill(n, s0, t.mul, t.add, parts.data());
      k.drand_fill(m, KRT_lcg_apply(KRT_lcg_jump(n), s0), t.mul, t.add, parts.data() + n);
      for (int64_t i = 0; i < n + m; ++i) ASSERT_EQ(bits(whole[i]), bits(parts[i])) << n << "+" << m;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, RandKernels, ::testing::ValuesIn(test_sets()),
                         set_name);

}  // namespace

// The 16 x 28 packers against the element formulas of the two packed forms:
// every sliver height and width, with full slivers before them, over depths
// that reach every group and block remainder; any bit pattern is copied as
// it is, sources end at guard pages with NaN between their columns, and a
// pack ends at a guard page with NaN canaries before it.
#include <vector>

#include "kernels/manycore/kernels.h"
#include "tests/manycore/fixture.h"
#include "tests/manycore/reference.h"

namespace {

constexpr int64_t kFront = 16;  // canary floats before each pack

class Packers : public ManycoreTest {
 protected:
  // Packs the e x k (A side) or k x e (B side) block both ways and compares
  // the packs bit for bit, and the canaries.
  void check(bool a_side, int64_t k, int64_t e) {
    const int64_t rows = a_side ? e : k, cols = a_side ? k : e, ld = rows + 1;
    guarded<float> src(block_len(rows, cols, ld));
    fill(rows, cols, ld, src.get(), [&] { return pattern<float>(); });
    const int64_t len = e > 0 && k > 0 ? e * k : 0;
    guarded<float> got(kFront + len), want(len);
    if (a_side) {
      pack_a_avx512_trq(k, e, src.get(), ld, got.get() + kFront);
      ref::pack_a(k, e, src.get(), ld, want.get());
    } else {
      pack_b_avx512_trq(k, e, src.get(), ld, got.get() + kFront);
      ref::pack_b(k, e, src.get(), ld, want.get());
    }
    for (int64_t i = 0; i < kFront; ++i)
      ASSERT_EQ(bits(got[i]), bits(std::numeric_limits<float>::quiet_NaN())) << "canary " << i;
    for (int64_t i = 0; i < len; ++i) ASSERT_EQ(bits(got[kFront + i]), bits(want[i])) << i;
  }
};

// The oracle's slivers against the written-out sequences: (height or
// width, start as a multiple of k).
TEST(PackedForms, SliverSequences) {
  struct row_t {
    int64_t extent;
    int full;
    std::vector<std::pair<int64_t, int>> slivers;
  };
  const row_t rows[] = {
      {15, 16, {{0, 8}, {8, 4}, {12, 2}, {14, 1}}},
      {16, 16, {{0, 16}}},
      {17, 16, {{0, 16}, {16, 1}}},
      {37, 16, {{0, 16}, {16, 16}, {32, 4}, {36, 1}}},
      {56, 16, {{0, 16}, {16, 16}, {32, 16}, {48, 8}}},
      {27, 28, {{0, 16}, {16, 8}, {24, 2}, {26, 1}}},
      {28, 28, {{0, 28}}},
      {29, 28, {{0, 28}, {28, 1}}},
      {44, 28, {{0, 28}, {28, 16}}},
      {61, 28, {{0, 28}, {28, 28}, {56, 4}, {60, 1}}},
  };
  for (const row_t& r : rows) {
    std::vector<std::pair<int64_t, int>> got;
    for (int64_t i = 0; i < r.extent; ++i) {
      const auto s = ref::sliver_of(i, r.extent, r.full);
      if (got.empty() || got.back() != s) got.push_back(s);
    }
    EXPECT_EQ(got, r.slivers) << r.extent;
  }
}

// Heights past two full slivers, depths at every remainder of the groups of
// eight columns and past two of them.
TEST_F(Packers, AForm) {
  for (int64_t m = -1; m <= 50; ++m)
    for (int64_t k = 0; k <= 40; ++k) {
      SCOPED_TRACE(testing::Message() << "m " << m << " k " << k);
      check(true, k, m);
    }
}

// Widths past two full slivers, depths at every remainder of the 16-row
// blocks and past two of them.
TEST_F(Packers, BForm) {
  for (int64_t n = -1; n <= 60; ++n)
    for (int64_t k = 0; k <= 40; ++k) {
      SCOPED_TRACE(testing::Message() << "n " << n << " k " << k);
      check(false, k, n);
    }
}

// With k = 1 the A form is the column and the B form the row.
TEST_F(Packers, DepthOneIsContiguous) {
  const int64_t e = 45, ld = 3;
  guarded<float> col(e), row(block_len(1, e, ld)), pa(e), pb(e);
  fill(e, 1, e, col.get());
  fill(1, e, ld, row.get());
  pack_a_avx512_trq(1, e, col.get(), e, pa.get());
  pack_b_avx512_trq(1, e, row.get(), ld, pb.get());
  for (int64_t i = 0; i < e; ++i) {
    ASSERT_EQ(bits(pa[i]), bits(col[i])) << i;
    ASSERT_EQ(bits(pb[i]), bits(row[i * ld])) << i;
  }
}

}  // namespace

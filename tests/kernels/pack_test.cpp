// The panel packers of every portable set: the A-side and B-side formats of
// every sliver remainder, sources with NaN gaps between columns, source and
// destination each ending at a guard page.
#include <gtest/gtest.h>

#include "tests/kernels/guard.h"
#include "tests/kernels/reference.h"

namespace {

class PackKernels : public KernelSetTest {};

float element(int64_t i, int64_t j) {
  return static_cast<float>(i) + 1000.0f * static_cast<float>(j) + 0.5f;
}

struct pack_case_t {
  int64_t depth, extent, pad;  // pad: leading dimension beyond the block's extent
};

std::vector<pack_case_t> pack_cases() {
  std::vector<pack_case_t> c;
  for (int64_t e = 0; e <= 50; ++e)
    for (int64_t d : {0, 1, 3, 17}) c.push_back({d, e, e % 3});
  for (int64_t d : {2, 4, 5, 7, 8, 9, 15, 16, 31, 33}) {
    c.push_back({d, 6, 1});
    c.push_back({d, 47, 0});
    c.push_back({d, 24, 5});
  }
  return c;
}

using pack_ref_fn = void (*)(int64_t, int64_t, const float*, int64_t, float*, int);

// Packs a block of `rows` x `cols` (leading dimension rows + pad, NaN gaps)
// with the kernel and with its update-path slot; both must give the oracle's
// pack. The packers take (depth, extent), so the A side passes (cols, rows).
// A set whose update path packs 16-bit panels passes no update slot here
// (its own tests cover it).
void check_pack(KRT_pack_fn pack, KRT_pack_upd_fn pack_upd, pack_ref_fn oracle, int sliver,
                bool a_side, int64_t rows, int64_t cols, int64_t pad) {
  const int64_t ld = rows + pad;
  const int64_t depth = a_side ? cols : rows, extent = a_side ? rows : cols;
  guarded<float> src(cols == 0 ? 0 : (cols - 1) * ld + rows), dst(rows * cols);
  std::vector<float> want(rows * cols);
  for (int64_t j = 0; j < cols; ++j)
    for (int64_t i = 0; i < rows; ++i) src[i + j * ld] = element(i, j);
  oracle(depth, extent, src.get(), ld, want.data(), sliver);
  pack(depth, extent, src.get(), ld, dst.get());
  for (size_t q = 0; q < want.size(); ++q) ASSERT_EQ(bits(dst[q]), bits(want[q])) << q;
  if (!pack_upd) return;
  dst.fill_nan();
  pack_upd(depth, extent, src.get(), ld, dst.get());
  for (size_t q = 0; q < want.size(); ++q) ASSERT_EQ(bits(dst[q]), bits(want[q])) << "upd " << q;
}

TEST_P(PackKernels, FormatsOfEverySliver) {
  for (const pack_case_t& c : pack_cases()) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " extent " << c.extent);
    {
      SCOPED_TRACE("A side");
      check_pack(k.pack_a, k.upd_bf16 ? nullptr : k.pack_a_upd, ref::pack_a, k.mr, true, c.extent,
                 c.depth, c.pad);
    }
    {
      SCOPED_TRACE("B side");
      check_pack(k.pack_b, k.upd_bf16 ? nullptr : k.pack_b_upd, ref::pack_b, k.nr, false, c.depth,
                 c.extent, c.pad);
    }
  }
}

// The oracle's own decomposition against the worked examples.
TEST(PackFormat, SliverExamples) {
  using v = std::vector<std::pair<int64_t, int>>;
  EXPECT_EQ(ref::slivers(7, 8), (v{{0, 4}, {4, 2}, {6, 1}}));
  EXPECT_EQ(ref::slivers(47, 24), (v{{0, 24}, {24, 16}, {40, 4}, {44, 2}, {46, 1}}));
  EXPECT_EQ(ref::slivers(27, 28), (v{{0, 16}, {16, 8}, {24, 2}, {26, 1}}));
  EXPECT_EQ(ref::slivers(6, 4), (v{{0, 4}, {4, 2}}));
  // Element (p, 5) of a six-column B pack of depth k lies at 4k + 2p + 1.
  const int64_t k = 5;
  std::vector<float> b(k * 6), dst(k * 6);
  for (int64_t j = 0; j < 6; ++j)
    for (int64_t p = 0; p < k; ++p) b[p + j * k] = element(p, j);
  ref::pack_b(k, 6, b.data(), k, dst.data(), 4);
  for (int64_t p = 0; p < k; ++p) EXPECT_EQ(dst[4 * k + 2 * p + 1], element(p, 5));
}

INSTANTIATE_TEST_SUITE_P(Sets, PackKernels, ::testing::ValuesIn(test_sets()),
                         set_name);

}  // namespace

// The 48 x 8 packers against the oracle's panels, bit for bit: every sliver
// height and width, every split of the depth into steps and remainders,
// leading dimensions with NaN gaps, source and panel each ending at a guard
// page, and values that any arithmetic move would change.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernels/avx512/kernels.h"
#include "tests/avx512/fixture.h"
#include "tests/avx512/reference.h"
#include "tests/kernels/guard.h"

namespace {

class Pack48x8 : public Avx512Kernels {};

// A distinct pattern per element: a denormal numbering its place, of either
// sign; every fifth a signalling NaN carrying the number, some negative
// zeros.
uint32_t pattern(int64_t i, int64_t j) {
  const uint32_t id = static_cast<uint32_t>(i * 1024 + j + 1);
  if ((i + j) % 7 == 3) return 0x80000000u;
  if ((i + j) % 5 == 0) return 0x7F800000u | id;
  return ((i + j) & 1 ? 0x80000000u : 0u) | id;
}

struct pack_case_t {
  bool a_side;
  int64_t depth, extent, pad;  // pad: leading dimension beyond the block's rows
};

// Packs the block with the kernel and the oracle; the index of the first
// panel element that differs, -1 when none does. The panel starts as NaNs
// that no pattern has, so an element left unwritten shows.
int64_t first_difference(const pack_case_t& c) {
  const int64_t rows = c.a_side ? c.extent : c.depth, cols = c.a_side ? c.depth : c.extent;
  const int64_t ld = rows + c.pad;
  guarded<float> src(rows == 0 || cols == 0 ? 0 : (cols - 1) * ld + rows), dst(rows * cols);
  for (int64_t j = 0; j < cols; ++j)
    for (int64_t i = 0; i < rows; ++i) {
      const uint32_t b = pattern(i, j);
      std::memcpy(&src[i + j * ld], &b, 4);
    }
  std::vector<uint32_t> want(rows * cols);
  const auto* s = reinterpret_cast<const uint32_t*>(src.get());
  if (c.a_side) {
    ref512::pack_a(c.depth, c.extent, s, ld, want.data());
    pack_a_avx512(c.depth, c.extent, src.get(), ld, dst.get());
  } else {
    ref512::pack_b(c.depth, c.extent, s, ld, want.data());
    pack_b_avx512(c.depth, c.extent, src.get(), ld, dst.get());
  }
  for (int64_t q = 0; q < rows * cols; ++q)
    if (bits(dst[q]) != want[q]) return q;
  return -1;
}

std::vector<pack_case_t> sweep() {
  std::vector<pack_case_t> c;
  // Rows 0 to 100: every remainder sliver set after none, one or two full
  // slivers; depths through every column step and remainder.
  for (int64_t m = 0; m <= 100; ++m)
    for (int64_t k : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 31, 32, 33})
      c.push_back({true, k, m, (m + k) % 3 * 3});
  // Columns 0 to 24 and depths 0 to 40: every sliver width and every split
  // of the depth into 16-row steps and 8, 4, 2, 1-row groups.
  for (int64_t n = 0; n <= 24; ++n)
    for (int64_t k = 0; k <= 40; ++k) c.push_back({false, k, n, (n + k) % 3 * 5});
  // The largest blocks the diagonal-block factorization packs.
  for (bool a : {true, false}) {
    c.push_back({a, 384, 384, 0});
    c.push_back({a, 383, 381, 7});
  }
  return c;
}

TEST_F(Pack48x8, PanelsMatchTheFormat) {
  for (const pack_case_t& c : sweep())
    ASSERT_EQ(first_difference(c), -1) << (c.a_side ? "pack_a" : "pack_b") << " depth " << c.depth
                                       << " extent " << c.extent << " pad " << c.pad;
}

// The worked examples of the format, which also keep the oracle honest.
TEST(PackFormat, SliverExamples) {
  using v = std::vector<std::pair<int64_t, int>>;
  auto pairs = [](const std::vector<ref512::sliver_t>& s) {
    v out;
    for (const ref512::sliver_t& x : s) out.push_back({x.start, x.size});
    return out;
  };
  EXPECT_EQ(pairs(ref512::a_slivers(100)), (v{{0, 48}, {48, 48}, {96, 4}}));
  EXPECT_EQ(pairs(ref512::a_slivers(47)), (v{{0, 32}, {32, 8}, {40, 4}, {44, 2}, {46, 1}}));
  EXPECT_EQ(pairs(ref512::a_slivers(49)), (v{{0, 48}, {48, 1}}));
  EXPECT_EQ(pairs(ref512::b_slivers(13)), (v{{0, 8}, {8, 4}, {12, 1}}));
  EXPECT_EQ(pairs(ref512::b_slivers(7)), (v{{0, 4}, {4, 2}, {6, 1}}));
  EXPECT_EQ(pairs(ref512::b_slivers(16)), (v{{0, 8}, {8, 8}}));
}

// A 16 x 16 block: pack_a gives one sliver, A(i, p) at 16p + i; pack_b two,
// B(p, j) at 8p + j, and at 128 + 8p + (j - 8) for j >= 8.
TEST_F(Pack48x8, SquareBlockBothWays) {
  float block[16 * 16], a[16 * 16], b[16 * 16];
  for (int q = 0; q < 256; ++q) block[q] = static_cast<float>(q);
  pack_a_avx512(16, 16, block, 16, a);
  pack_b_avx512(16, 16, block, 16, b);
  for (int p = 0; p < 16; ++p)
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(a[16 * p + i], block[i + 16 * p]);
      EXPECT_EQ(b[i < 8 ? 8 * p + i : 128 + 8 * p + (i - 8)], block[p + 16 * i]);
    }
}

}  // namespace

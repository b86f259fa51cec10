// The tile packers against the formats' offset formulas, for row and column
// counts and depths on both sides of every multiple of 16 and 32, sources
// with NaN gaps between columns, sources and destinations ending at guard
// pages; the conversion of single values; the documents' worked layouts.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kernels/amx/kernels.h"
#include "tests/amx/values.h"

namespace {

using pack_fn = void (*)(int64_t, int64_t, const float*, int64_t, void*);
using ref_fn = ref::pack_t (*)(int64_t, int64_t, const float*, int64_t);

// Packs a source of `depth` x `extent` values (A side: extent rows, depth
// columns; B side: depth rows, extent columns) whose leading dimension has
// `pad` NaN rows beyond its rows, into a destination of exactly the
// format's size.
void check_pack(pack_fn pack, ref_fn oracle, bool a_side, int64_t depth, int64_t extent,
                int64_t pad, std::mt19937& gen) {
  const int64_t rows = a_side ? extent : depth, cols = a_side ? depth : extent, ld = rows + pad;
  guarded<float> src((cols - 1) * ld + rows);
  for (int64_t j = 0; j < cols; ++j)
    for (int64_t i = 0; i < rows; ++i) src[i + j * ld] = awkward_float(gen);
  const ref::pack_t want = oracle(depth, extent, src.get(), ld);
  ASSERT_TRUE(want.dense);
  ASSERT_EQ(int64_t(want.halves.size()), extent * ref::roundup32(depth));
  guarded<uint16_t> dst(int64_t(want.halves.size()));
  pack(depth, extent, src.get(), ld, dst.get());
  for (size_t h = 0; h < want.halves.size(); ++h)
    ASSERT_EQ(dst[h], want.halves[h]) << "byte " << 2 * h;
}

TEST(AmxPack, FormatsOfEveryShape) {
  SKIP_WITHOUT_AMX_SET();
  std::mt19937 gen(7);
  for (int64_t depth : {1, 2, 3, 15, 16, 17, 31, 32, 33, 40, 45, 63, 64, 65, 100})
    for (int64_t extent : {1, 5, 15, 16, 17, 31, 32, 33, 40, 48, 49, 50, 64, 65, 100}) {
      SCOPED_TRACE(testing::Message() << "depth " << depth << ", extent " << extent);
      const int64_t pad = (depth + extent) % 3;
      {
        SCOPED_TRACE("A side");
        check_pack(pack_a_upd_amx, ref::pack_a, true, depth, extent, pad, gen);
      }
      {
        SCOPED_TRACE("B side");
        check_pack(pack_b_upd_amx, ref::pack_b, false, depth, extent, pad, gen);
      }
    }
}

TEST(AmxPack, EmptyExtentsWriteNothing) {
  SKIP_WITHOUT_AMX_SET();
  const int64_t cases[][2] = {{0, 5}, {5, 0}, {-1, 5}, {5, -3}, {0, 0}};
  uint16_t dst[64];
  for (const auto& c : cases) {
    std::fill(std::begin(dst), std::end(dst), 0x1234);
    pack_a_upd_amx(c[0], c[1], nullptr, 5, dst);
    pack_b_upd_amx(c[0], c[1], nullptr, 5, dst);
    for (uint16_t h : dst) ASSERT_EQ(h, 0x1234) << c[0] << " x " << c[1];
  }
}

// One value packed alone (k = 1): halfword 0 holds it, the rest of the
// 64-byte chunk is zero fill, never negated.
TEST(AmxPack, ConvertsSingleValues) {
  SKIP_WITHOUT_AMX_SET();
  struct value_case_t {
    uint32_t in;
    uint16_t b_side, a_side;
  };
  const value_case_t cases[] = {
      {0x3F800000, 0x3F80, 0xBF80},  // 1.0
      {0x3F808000, 0x3F80, 0xBF80},  // 1.00390625: halfway, lower neighbour even
      {0x3F818000, 0x3F82, 0xBF82},  // 1.01171875: halfway, upper neighbour even
      {0xC0200000, 0xC020, 0x4020},  // -2.5
      {0x7F7FFFFF, 0x7F80, 0xFF80},  // largest finite: rounds to infinity
      {0x7F800000, 0x7F80, 0xFF80},  // infinity
      {0x00000001, 0x0000, 0x8000},  // smallest denormal
      {0x00000000, 0x0000, 0x8000},  // +0.0
      {0x80000000, 0x8000, 0x0000},  // -0.0
      {0x7FC12345, 0x7FC1, 0xFFC1},  // quiet NaN
      {0x7F812345, 0x7FC1, 0xFFC1},  // signalling NaN: made quiet, upper payload kept
  };
  for (const value_case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.in);
    const float v = ref::from_bits(c.in);
    EXPECT_EQ(ref::bf16(v), c.b_side);
    EXPECT_EQ(ref::neg_bf16(v), c.a_side);
    uint16_t a[32], b[32];
    std::fill(std::begin(a), std::end(a), 0xFFFF);
    std::fill(std::begin(b), std::end(b), 0xFFFF);
    pack_a_upd_amx(1, 1, &v, 1, a);
    pack_b_upd_amx(1, 1, &v, 1, b);
    EXPECT_EQ(a[0], c.a_side);
    EXPECT_EQ(b[0], c.b_side);
    for (int h = 1; h < 32; ++h) {
      ASSERT_EQ(a[h], 0) << "A halfword " << h;
      ASSERT_EQ(b[h], 0) << "B halfword " << h;
    }
  }
}

// The offset formulas of the oracle against the layouts the formats'
// descriptions work out.
TEST(AmxPack, WorkedLayouts) {
  struct offset_case_t {
    bool a_side;
    int64_t extent, k, i, j, offset;
  };
  const offset_case_t cases[] = {
      // A side, m = 50, k = 100: full block, then the 18-row tail at 8192
      // in chunks of 1152 bytes, its rows 48 and 49 in tile rows of 8 bytes.
      {true, 50, 100, 0, 0, 0},
      {true, 50, 100, 31, 33, 2048 + 1024 + 15 * 4 + 2},
      {true, 50, 100, 32, 0, 8192},
      {true, 50, 100, 32, 32, 9344},
      {true, 50, 100, 32, 64, 10496},
      {true, 50, 100, 32, 96, 11648},
      {true, 50, 100, 48, 0, 8192 + 1024},
      {true, 50, 100, 49, 2, 8192 + 1024 + 8 + 4},
      // A side, m = 40, k = 40: tail chunks of 512 bytes at 4096 and 4608.
      {true, 40, 40, 32, 0, 4096},
      {true, 40, 40, 32, 32, 4608},
      // Tails of 1, 5, 15, 16, 17 and 31 rows: chunks of 64 t bytes.
      {true, 1, 64, 0, 32, 64},
      {true, 5, 64, 0, 32, 320},
      {true, 15, 64, 0, 32, 960},
      {true, 16, 64, 0, 32, 1024},
      {true, 17, 64, 0, 32, 1088},
      {true, 17, 64, 16, 2, 1028},
      {true, 31, 64, 0, 32, 1984},
      {true, 31, 64, 30, 2, 1024 + 60 + 56},
      // B side, k = 40, n = 40: B(39, 39) at 5070.
      {false, 40, 40, 39, 39, 5070},
      {false, 40, 40, 32, 0, 2048},
      {false, 40, 40, 0, 32, 4096},
      {false, 40, 40, 32, 32, 4608},
      // n = 17: the second tile of each chunk has one row at 1024.
      {false, 17, 64, 0, 16, 1024},
      {false, 17, 64, 32, 0, 1088},
  };
  for (const offset_case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.a_side ? "A" : "B") << " extent " << c.extent << " k "
                                    << c.k << " (" << c.i << ", " << c.j << ")");
    EXPECT_EQ(c.a_side ? ref::a_offset(c.extent, c.k, c.i, c.j)
                       : ref::b_offset(c.extent, c.k, c.i, c.j),
              c.offset);
  }
  // Whole sizes, from the last element: 12800 (A 50 x 100), 5120 (A 40 x
  // 40), 5760 (B k = 64, n = 45), 6400 (B k = 40, n = 50), 3712 (B k = 45,
  // n = 29).
  EXPECT_EQ(ref::a_offset(50, 100, 49, 127) + 2, 12800);
  EXPECT_EQ(ref::a_offset(40, 40, 39, 63) + 2, 5120);
  EXPECT_EQ(ref::b_offset(45, 64, 63, 44) + 2, 5760);
  EXPECT_EQ(ref::b_offset(50, 40, 63, 49) + 2, 6400);
  EXPECT_EQ(ref::b_offset(29, 45, 63, 28) + 2, 3712);
}

// Pieces of rows (columns) packed one behind the other, each 2 x rows x
// roundup(k, 32) bytes after the one before, form the pack of all of them
// when every piece but the last has a multiple of 32: the pipeline's
// chunks, also for a depth that is not a multiple of 32.
TEST(AmxPack, PiecesFormOnePack) {
  SKIP_WITHOUT_AMX_SET();
  std::mt19937 gen(11);
  const int64_t k = 40, k32 = ref::roundup32(k);
  // A: 100 rows as 64 + 36 (ld 100); B: 50 columns as 32 + 18 (ld k).
  auto check = [&](pack_fn pack, int64_t extent, int64_t first, int64_t ld, int64_t step) {
    std::vector<float> src(extent * k);
    for (float& v : src) v = awkward_float(gen);
    std::vector<uint16_t> whole(extent * k32), pieces(extent * k32, 0xFFFF);
    pack(k, extent, src.data(), ld, whole.data());
    pack(k, first, src.data(), ld, pieces.data());
    pack(k, extent - first, src.data() + first * step, ld, pieces.data() + first * k32);
    EXPECT_EQ(pieces, whole);
  };
  check(pack_a_upd_amx, 100, 64, 100, 1);
  check(pack_b_upd_amx, 50, 32, k, k);
}

}  // namespace

// The tile layer: both backends against the scalar definitions of the dot
// product (on finite data, and on special values row by row) and of loads,
// stores and configuration records (the instructions only where the
// processor has them), the model's stops where the instructions fault, the
// per-thread count of configuration loads, and the choice of backend.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <random>
#include <thread>
#include <vector>

#include "platform/cpuid.h"
#include "platform/tiles.h"
#include "platform/xcomp_perm.h"
#include "tests/amx/values.h"

namespace {

bool hardware_reports_amx() {
  return KRT_cpu_hardware_has(KRT_CPU_AMX_TILE) && KRT_cpu_hardware_has(KRT_CPU_AMX_BF16);
}

// The benchmark's floating-point mode for the whole program; with a tile
// unit, the permission the level selection would have obtained.
class AmxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    _mm_setcsr(ref::kMxcsr);
    if (hardware_reports_amx()) KRT_xcomp_perm_request(KRT_XFEATURE_XTILEDATA);
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new AmxEnvironment);

struct tile_shape_t {
  int tile, rows, colsb;
};

amx_tile_config_t config(std::initializer_list<tile_shape_t> tiles, int start_row = 0) {
  amx_tile_config_t c{};
  c.palette_id = 1;
  c.start_row = static_cast<uint8_t>(start_row);
  for (const tile_shape_t& t : tiles) {
    c.rows[t.tile] = static_cast<uint8_t>(t.rows);
    c.colsb[t.tile] = static_cast<uint16_t>(t.colsb);
  }
  return c;
}

bool records_equal(const amx_tile_config_t& a, const amx_tile_config_t& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

const amx_tile_config_t kReleased{};

// Each case runs on the model and, where the processor can, on the
// instructions.
class TileBackend : public ::testing::TestWithParam<const KRT_tile_ops_t*> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_AMX_SET();
    if (GetParam() == &KRT_tiles_hardware && !KRT_tiles_hardware_usable())
      GTEST_SKIP() << "no tile unit, or no tile-data permission: the instructions are not tested here";
  }
  void TearDown() override {
    if (!IsSkipped()) t().release();
  }
  const KRT_tile_ops_t& t() const { return *GetParam(); }
  // out := d + x . y on the tiles the configuration describes (4, 2 and 0).
  void dot(const amx_tile_config_t& cfg, const ref::tile_t& d, const ref::tile_t& x,
           const ref::tile_t& y, ref::tile_t& out) const {
    t().loadconfig(&cfg);
    t().load(4, d, 64);
    t().load(2, x, 64);
    t().load(0, y, 64);
    t().dpbf16ps(4, 2, 0);
    t().store(4, out, 64);
    t().release();
  }
};

// Random shapes with finite data of three kinds: modest values, whose
// sums round at every step; modest values with each element of d set to
// about minus its dot product, so that the result is what the roundings of
// the two sums left over; and values whose sums end about the bottom of the
// normal range, where flushing decides. Every result must be finite, or a
// NaN on both sides would pass. The caller's MXCSR is sometimes the
// benchmark's and sometimes one that rounds towards zero, keeps denormals
// and has every sticky flag set: neither may change the result, and it is
// left as it was. The results are held against both oracles, the one that
// follows the unit's order on the floating-point unit and the exact one.
TEST_P(TileBackend, DotProductFollowsItsDefinition) {
  enum data_t { modest, cancelling, tiny };
  static const char* const kData[] = {"modest", "cancelling", "tiny"};
  std::mt19937 gen(20261216);
  const unsigned odd_caller = 0x7F80 | 0x3F;
  int64_t elements = 0, changed = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const int m = trial == 0 ? 16 : 1 + int(gen() % 16);
    const int n = trial == 0 ? 16 : 1 + int(gen() % 16);
    const int k = trial == 0 ? 16 : 1 + int(gen() % 16);
    const data_t data = data_t(trial / 2 % 3);
    SCOPED_TRACE(testing::Message() << "trial " << trial << ": " << m << " x " << n << " x " << k
                                    << ", " << kData[data] << " values");
    float (*draw)(std::mt19937&) = data == tiny ? tiny_float : modest_float;
    alignas(64) ref::tile_t d{}, x{}, y{}, out, want, exact;
    for (int r = 0; r < m; ++r)
      for (int q = 0; q < k; ++q) x[r][q] = pair_of(draw, gen);
    for (int q = 0; q < k; ++q)
      for (int c = 0; c < n; ++c) y[q][c] = pair_of(draw, gen);
    for (int r = 0; r < m; ++r)
      for (int c = 0; c < n; ++c) {
        double dot = 0.0;
        for (int q = 0; q < k; ++q)
          dot += double(ref::low_half(x[r][q])) * ref::low_half(y[q][c]) +
                 double(ref::high_half(x[r][q])) * ref::high_half(y[q][c]);
        d[r][c] = bits(data == tiny ? smallest_normal(gen)
                       : data == cancelling ? float(-dot)
                                            : modest_float(gen));
      }
    std::memset(out, 0xA5, sizeof out);
    std::memcpy(want, out, sizeof out);
    for (int r = 0; r < m; ++r)
      for (int c = 0; c < n; ++c) want[r][c] = d[r][c];
    std::memcpy(exact, want, sizeof want);
    ref::tile_dot(want, x, y, m, n, k);
    ref::tile_dot_exact(exact, x, y, m, n, k);

    const amx_tile_config_t cfg = config({{4, m, 4 * n}, {2, m, 4 * k}, {0, k, 4 * n}});
    const unsigned caller = trial % 2 ? odd_caller : ref::kMxcsr;
    {
      mxcsr_scope mode(caller);
      dot(cfg, d, x, y, out);
      ASSERT_EQ(_mm_getcsr(), caller);
    }
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) {
        ASSERT_EQ(out[r][c], want[r][c])
            << "row " << r << " element " << c << ": " << std::hex << out[r][c] << " want "
            << want[r][c];
        ASSERT_EQ(out[r][c], exact[r][c]) << "row " << r << " element " << c << ", exactly";
        if (r < m && c < n) {
          ASSERT_TRUE(std::isfinite(ref::from_bits(out[r][c]))) << "row " << r << " element " << c;
          ++elements;
          changed += out[r][c] != d[r][c];
        }
      }
  }
  EXPECT_GT(changed, elements * 19 / 20) << "the products left most elements of d as they were";
}

// Special values through a 1 x 1 dot product of a few pairs, each row with
// its outcome: NaN and infinities, overflow at each of the unit's rounding
// points, the order of those points, denormals read as zero, results
// flushed to zero, and signed zeros. Both oracles must give the same.
constexpr uint16_t bf(float f) { return static_cast<uint16_t>(std::bit_cast<uint32_t>(f) >> 16); }
constexpr uint32_t fp(float f) { return std::bit_cast<uint32_t>(f); }
constexpr uint16_t kInf16 = 0x7F80, kNegInf16 = 0xFF80, kNaN16 = 0x7FC1, kDenormal16 = 0x0001;
constexpr uint32_t kInf = 0x7F800000, kNegInf = 0xFF800000;
constexpr uint32_t kAnyNaN = 0x7FC00000;  // any NaN will do: the payload is not defined

struct dot_special_t {
  const char* what;
  uint32_t d;
  // x_even y_even, x_odd y_odd: the even and odd products of each pair in k order
  std::vector<std::array<uint16_t, 4>> pairs;
  uint32_t want;
};

const dot_special_t kDotSpecials[] = {
    {"a NaN operand", fp(1.0f), {{bf(1.0f), kNaN16, 0, 0}}, kAnyNaN},
    {"a NaN in d", 0x7FC00001, {{bf(1.0f), bf(1.0f), bf(1.0f), bf(1.0f)}}, kAnyNaN},
    {"infinity times a finite value", fp(1.0f), {{kInf16, bf(-2.0f), 0, 0}}, kNegInf},
    {"infinity times zero", fp(1.0f), {{kInf16, 0, 0, 0}}, kAnyNaN},
    {"an infinite even sum and an infinite odd one of the other sign", fp(1.0f),
     {{kInf16, bf(1.0f), kNegInf16, bf(1.0f)}}, kAnyNaN},
    {"an infinite d and an infinite sum of the other sign", kNegInf,
     {{kInf16, bf(1.0f), 0, 0}}, kAnyNaN},
    {"an infinite d and finite products", kNegInf, {{bf(3.0f), bf(5.0f), bf(7.0f), bf(-1.0f)}},
     kNegInf},
    {"one product beyond the float range", 0, {{bf(0x1p100f), bf(0x1p100f), 0, 0}}, kInf},
    {"an even sum that overflows", 0,
     {{bf(0x1p127f), bf(1.0f), 0, 0}, {bf(0x1p127f), bf(1.0f), 0, 0}}, kInf},
    {"even and odd sums that overflow only together", 0,
     {{bf(0x1.8p127f), bf(1.0f), bf(0x1.8p127f), bf(1.0f)}}, kInf},
    {"d and the sum that overflow only together", fp(0x1.8p127f),
     {{bf(0x1.8p127f), bf(1.0f), 0, 0}}, kInf},
    {"the two sums cancel before d gains them", fp(0x1p127f),
     {{bf(0x1p127f), bf(1.0f), bf(0x1p127f), bf(-1.0f)}}, fp(0x1p127f)},
    {"the products are summed before d gains them", fp(1.0f),
     {{bf(0x1p-24f), bf(1.0f), 0, 0}, {bf(0x1p-24f), bf(1.0f), 0, 0}}, 0x3F800001},
    {"a denormal operand reads as zero", 0, {{kDenormal16, bf(0x1p100f), 0, 0}}, 0},
    {"a denormal d reads as zero", 0x00000123, {{bf(0x1p-63f), bf(0x1p-63f), 0, 0}}, 0x00800000},
    {"a product below the normal range flushes", 0, {{bf(0x1p-70f), bf(0x1p-70f), 0, 0}}, 0},
    {"a sum that cancels below the normal range flushes", fp(0x1.8p-126f),
     {{bf(-0x1p-63f), bf(0x1p-63f), 0, 0}}, 0},
    {"flushed sums keep their sign", fp(-0.0f),
     {{bf(-0x1p-70f), bf(0x1p-70f), bf(-0x1p-70f), bf(0x1p-70f)}}, fp(-0.0f)},
    {"a sum that rounds up to the smallest normal stays", 0,
     {{bf(0x1p-63f), bf(0x1p-63f), 0, 0}, {bf(-0x1p-80f), bf(0x1p-80f), 0, 0}}, 0x00800000},
    {"negative zero products leave the sums +0", fp(-0.0f),
     {{bf(-0.0f), bf(1.0f), bf(-0.0f), bf(1.0f)}}, 0},
};

TEST_P(TileBackend, DotProductOfSpecialValues) {
  for (const dot_special_t& row : kDotSpecials) {
    SCOPED_TRACE(row.what);
    const int k = int(row.pairs.size());
    alignas(64) ref::tile_t d{}, x{}, y{}, out{}, want{}, exact{};
    d[0][0] = want[0][0] = exact[0][0] = row.d;
    for (int q = 0; q < k; ++q) {
      x[0][q] = row.pairs[q][0] | uint32_t(row.pairs[q][2]) << 16;
      y[q][0] = row.pairs[q][1] | uint32_t(row.pairs[q][3]) << 16;
    }
    dot(config({{4, 1, 4}, {2, 1, 4 * k}, {0, k, 4}}), d, x, y, out);
    ref::tile_dot(want, x, y, 1, 1, k);
    ref::tile_dot_exact(exact, x, y, 1, 1, k);
    const float expected = ref::from_bits(row.want);
    EXPECT_TRUE(ref::same(ref::from_bits(out[0][0]), expected)) << std::hex << out[0][0];
    EXPECT_TRUE(ref::same(ref::from_bits(want[0][0]), expected))
        << "oracle: " << std::hex << want[0][0];
    EXPECT_TRUE(ref::same(ref::from_bits(exact[0][0]), expected))
        << "exact oracle: " << std::hex << exact[0][0];
  }
}

// What a configuration store shows: the loaded record, and all zero once
// released by palette 0 or by the release; a configuration load also
// clears the tile data.
TEST_P(TileBackend, ConfigurationRecordAndRelease) {
  const amx_tile_config_t cfg = config({{0, 16, 64}, {3, 2, 12}, {7, 16, 4}});
  amx_tile_config_t seen;
  t().loadconfig(&cfg);
  t().storeconfig(&seen);
  EXPECT_TRUE(records_equal(seen, cfg));

  uint8_t data[16 * 64], back[16 * 64];
  for (int i = 0; i < 16 * 64; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  t().load(0, data, 64);
  t().loadconfig(&cfg);
  std::memset(back, 0xFF, sizeof back);
  t().store(0, back, 64);
  for (uint8_t b : back) ASSERT_EQ(b, 0) << "a configuration load leaves the data zero";

  const amx_tile_config_t palette0{};
  t().loadconfig(&palette0);
  t().storeconfig(&seen);
  EXPECT_TRUE(records_equal(seen, kReleased)) << "palette 0 releases";
  t().loadconfig(&cfg);
  t().release();
  t().storeconfig(&seen);
  EXPECT_TRUE(records_equal(seen, kReleased));
}

// A load reads and a store writes exactly rows x colsb bytes at their
// stride, here up to a guard page; a start row makes both begin there, and
// is 0 again afterwards.
TEST_P(TileBackend, LoadsAndStoresMoveExactlyTheirRows) {
  const int rows = 5, colsb = 12, stride = 100;
  const int64_t span = int64_t(rows - 1) * stride + colsb;
  guarded<uint8_t> src(span), dst(span);
  for (int64_t i = 0; i < span; ++i) src[i] = static_cast<uint8_t>(i % 251 + 1);
  auto row_byte = [&](int r, int c) { return src[int64_t(r) * stride + c]; };

  for (int start : {0, 2}) {
    SCOPED_TRACE(testing::Message() << "start row " << start);
    const amx_tile_config_t cfg = config({{1, rows, colsb}}, start);
    t().loadconfig(&cfg);
    t().load(1, src.get(), stride);
    amx_tile_config_t seen;
    t().storeconfig(&seen);
    EXPECT_EQ(seen.start_row, 0);
    std::memset(dst.get(), 0xEE, span);
    t().store(1, dst.get(), stride);
    for (int64_t i = 0; i < span; ++i) {
      const int r = int(i / stride), c = int(i % stride);
      const uint8_t want = c >= colsb ? 0xEE : r < start ? 0 : row_byte(r, c);
      ASSERT_EQ(dst[i], want) << "byte " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, TileBackend,
                         ::testing::Values(&KRT_tiles_model, &KRT_tiles_hardware),
                         [](const auto& info) { return std::string(info.param->name); });

// The model stops where the instruction faults, saying why.
struct fault_case_t {
  const char* what;
  void (*run)();
  const char* message;
};

alignas(64) uint8_t g_scratch[16 * 64];

void load_config(amx_tile_config_t c) { KRT_tiles_model.loadconfig(&c); }
amx_tile_config_t dot_shapes(int d_rows, int d_colsb, int x_rows, int x_colsb, int y_rows,
                             int y_colsb) {
  return config({{4, d_rows, d_colsb}, {2, x_rows, x_colsb}, {0, y_rows, y_colsb}});
}

const fault_case_t kFaults[] = {
    {"palette 2",
     [] {
       amx_tile_config_t c = config({{0, 16, 64}});
       c.palette_id = 2;
       load_config(c);
     },
     "tile fault: LDTILECFG: palette 2 is not supported"},
    {"reserved byte",
     [] {
       amx_tile_config_t c = config({{0, 16, 64}});
       c.reserved[3] = 9;
       load_config(c);
     },
     "LDTILECFG: reserved byte 5 is 9, not 0"},
    {"row too wide", [] { load_config(config({{6, 16, 65}})); },
     "LDTILECFG: tile 6 has 65 bytes per row, at most 64"},
    {"too many rows", [] { load_config(config({{1, 17, 64}})); },
     "LDTILECFG: tile 1 has 17 rows, at most 16"},
    {"rows without bytes", [] { load_config(config({{3, 4, 0}})); },
     "LDTILECFG: tile 3 has 4 rows of 0 bytes: both or neither must be 0"},
    {"tile outside the palette", [] { load_config(config({{9, 1, 4}})); },
     "LDTILECFG: tile 9 is not in palette 1 but has 1 rows of 4 bytes"},
    {"load before any configuration",
     [] {
       KRT_tiles_model.release();
       KRT_tiles_model.load(0, g_scratch, 64);
     },
     "TILELOADD: the tiles are not configured"},
    {"store after release",
     [] {
       load_config(config({{0, 16, 64}}));
       KRT_tiles_model.release();
       KRT_tiles_model.store(0, g_scratch, 64);
     },
     "TILESTORED: the tiles are not configured"},
    {"tile without a shape",
     [] {
       load_config(config({{0, 16, 64}}));
       KRT_tiles_model.load(1, g_scratch, 64);
     },
     "TILELOADD: tile 1 has no shape"},
    {"no such tile",
     [] {
       load_config(config({{0, 16, 64}}));
       KRT_tiles_model.store(8, g_scratch, 64);
     },
     "TILESTORED: no tile 8"},
    {"dot product on one tile twice",
     [] {
       load_config(dot_shapes(16, 64, 16, 64, 16, 64));
       KRT_tiles_model.dpbf16ps(4, 2, 2);
     },
     "TDPBF16PS: tiles 4, 2 and 2 are not three different tiles"},
    {"dot product rows", [] {
       load_config(dot_shapes(4, 64, 5, 64, 16, 64));
       KRT_tiles_model.dpbf16ps(4, 2, 0);
     },
     "TDPBF16PS: tile 4 has 4 rows but tile 2 has 5"},
    {"dot product depth", [] {
       load_config(dot_shapes(16, 64, 16, 64, 8, 64));
       KRT_tiles_model.dpbf16ps(4, 2, 0);
     },
     "TDPBF16PS: tile 2 has 16 pairs per row but tile 0 has 8 rows"},
    {"dot product width", [] {
       load_config(dot_shapes(16, 64, 16, 32, 8, 32));
       KRT_tiles_model.dpbf16ps(4, 2, 0);
     },
     "TDPBF16PS: tile 4 has 64 bytes per row but tile 0 has 32"},
    {"dot product of part elements", [] {
       load_config(dot_shapes(16, 62, 16, 64, 16, 62));
       KRT_tiles_model.dpbf16ps(4, 2, 0);
     },
     "TDPBF16PS: tiles 4 and 2 have 62 and 64 bytes per row, not whole 32-bit elements"},
    {"dot product unconfigured", [] {
       KRT_tiles_model.release();
       KRT_tiles_model.dpbf16ps(4, 2, 0);
     },
     "TDPBF16PS: the tiles are not configured"},
};

TEST(TileModelDeathTest, StopsWhereTheInstructionFaults) {
  SKIP_WITHOUT_AMX_SET();
  for (const fault_case_t& f : kFaults) {
    SCOPED_TRACE(f.what);
    EXPECT_DEATH(f.run(), f.message);
  }
}

TEST(TileLayer, CountsConfigurationLoadsPerThread) {
  SKIP_WITHOUT_AMX_SET();
  const amx_tile_config_t cfg = config({{0, 16, 64}});
  const uint64_t before = KRT_tiles_config_loads();
  for (int i = 0; i < 3; ++i) KRT_tiles_model.loadconfig(&cfg);
  KRT_tiles_model.release();
  EXPECT_EQ(KRT_tiles_config_loads() - before, 3u);
  uint64_t other_start = 99, other_end = 99;
  std::thread([&] {
    other_start = KRT_tiles_config_loads();
    KRT_tiles_model.loadconfig(&cfg);
    KRT_tiles_model.release();
    other_end = KRT_tiles_config_loads();
  }).join();
  EXPECT_EQ(other_start, 0u);
  EXPECT_EQ(other_end, 1u);
  EXPECT_EQ(KRT_tiles_config_loads() - before, 3u);
}

// The instructions only where the processor itself has them, the permission
// is held and the model is not kept: a simulated processor with tiles does
// not count, nor does a processor whose permission is refused; a kept model
// stays even where the instructions would run.
TEST(TileLayer, ChoosesTheInstructionsOnlyWhereTheyRun) {
  const KRT_tile_ops_t* chosen = &KRT_tiles();
  EXPECT_EQ(chosen, KRT_tiles_hardware_usable() ? &KRT_tiles_hardware : &KRT_tiles_model);
  EXPECT_EQ(&KRT_tiles_pick(), chosen) << "nothing kept: the same rule";

  static const KRT_cpuid_leaf_t leaves[] = {
      {0, 0, {7, 0, 0, 0}},
      {7, 0, {0, (1u << 16) | (1u << 31), 0, (1u << 24) | (1u << 22)}},
  };
  static const KRT_sim_cpu_t tiled{leaves, 2};
  struct row_t {
    const KRT_sim_cpu_t* cpu;  // null: the processor itself
    bool granted, keep_model, instructions;
  };
  const bool hw = hardware_reports_amx();
  const row_t rows[] = {
      {&tiled, true, false, hw},   {&tiled, false, false, false},
      {&tiled, true, true, false}, {&tiled, false, true, false},
      {nullptr, true, false, hw},  {nullptr, true, true, false},
  };
  for (const row_t& r : rows) {
    SCOPED_TRACE(testing::Message() << (r.cpu ? "simulated tiles" : "this processor")
                                    << (r.granted ? ", granted" : ", refused")
                                    << (r.keep_model ? ", model kept" : ""));
    KRT_xcomp_script_t script{r.granted ? 0 : -1, r.granted ? 0 : -1,
                              r.granted ? uint64_t{1} << KRT_XFEATURE_XTILEDATA : 0, {}, 0};
    KRT_cpuid_simulate(r.cpu);
    KRT_xcomp_simulate(&script);
    KRT_tiles_keep_model(r.keep_model);
    EXPECT_EQ(KRT_tiles_hardware_usable(), r.granted && hw);
    EXPECT_EQ(&KRT_tiles_pick(), r.instructions ? &KRT_tiles_hardware : &KRT_tiles_model);
    EXPECT_EQ(&KRT_tiles(), chosen) << "chosen once";
  }
  KRT_tiles_keep_model(false);
  KRT_xcomp_simulate(nullptr);
  KRT_cpuid_simulate(nullptr);
}

}  // namespace

// The tile update on the backend the layer chose (the model here, the
// instructions on a processor with the unit): known answers with special
// values, every block shape bit for bit against the scalar update on
// finite data, C written only inside its m x n block, configuration loads
// per call, tiles released on every return, threads with tiles of their
// own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "kernels/amx/kernels.h"
#include "kernels/amx/level3.h"
#include "platform/tiles.h"
#include "tests/amx/values.h"

namespace {

// One update of an m x n block with leading dimension m + pad, on operands
// of modest range: packs of exactly their size and C each ending at a guard
// page, C's gaps NaN. Returns whether C came out as the scalar update says
// and finite (a NaN would match a NaN), untouched outside the block.
bool update_matches(int64_t m, int64_t n, int64_t k, int64_t pad, std::mt19937& gen) {
  const int64_t k32 = ref::roundup32(k), ldc = m + pad;
  std::vector<float> a(m * k), b(k * n);
  for (float& v : a) v = modest_float(gen);
  for (float& v : b) v = modest_float(gen);
  guarded<uint16_t> ap(m * k32), bp(n * k32);
  pack_a_upd_amx(k, m, a.data(), m, ap.get());
  pack_b_upd_amx(k, n, b.data(), k, bp.get());
  guarded<float> c((n - 1) * ldc + m);
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < m; ++i) c[i + j * ldc] = modest_float(gen);
  std::vector<float> want(c.get(), c.get() + c.size());
  ref::update(m, n, k, a.data(), m, b.data(), k, want.data(), ldc);
  gemm_sub_upd_amx(m, n, k, ap.get(), bp.get(), c.get(), ldc);
  for (int64_t q = 0; q < c.size(); ++q) {
    const bool inside = q % ldc < m;
    if (bits(c[q]) != bits(want[q]) || (inside && !std::isfinite(c[q]))) {
      ADD_FAILURE() << m << " x " << n << " x " << k << ": element (" << q % ldc << ", "
                    << q / ldc << ") is " << c[q] << ", want " << want[q];
      return false;
    }
  }
  return true;
}

class AmxUpdate : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_AMX_SET(); }
};

// C := C - A B for one element of C with the sums of the tile dot product:
// even and odd k apart within each 32-deep step, from +0, then added to C.
// The bf16 level, which accumulates all of k in one lane, gives the other
// answer in the first two cases. The special values go through the packers'
// conversion before the dot product sees them.
TEST_F(AmxUpdate, KnownAnswers) {
  const float e = std::ldexp(1.0f, -12);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  const float big = std::numeric_limits<float>::max(), denormal = std::ldexp(1.0f, -130);
  const uint32_t any_nan = 0x7FC00000;  // the payload is not defined
  struct answer_case_t {
    const char* what;
    int64_t k;
    std::vector<std::pair<int64_t, float>> a, b;  // nonzero A(0, q) and B(q, 0)
    float c;
    uint32_t want;
  };
  const answer_case_t cases[] = {
      {"odd k summed apart from even k", 3, {{0, e}, {1, 1.0f}, {2, e}},
       {{0, -e}, {1, -1.0f}, {2, -e}}, 0.0f, 0x3F800001},
      {"each step added to C on its own", 33, {{0, e}, {32, e}}, {{0, -e}, {32, -e}}, 1.0f,
       0x3F800000},
      {"small integers exactly", 1, {{0, 2.0f}}, {{0, 3.0f}}, 10.0f, 0x40800000},
      {"a NaN in A", 2, {{0, 1.0f}, {1, nan}}, {{0, 1.0f}, {1, 1.0f}}, 1.0f, any_nan},
      {"infinity in B times zero in A", 1, {}, {{0, inf}}, 1.0f, any_nan},
      {"the largest float rounds to an infinite bf16", 1, {{0, big}}, {{0, 1.0f}}, 1.0f,
       0xFF800000},
      {"a denormal packs as zero", 1, {{0, denormal}}, {{0, 0x1p100f}}, 0.0f, 0x00000000},
  };
  for (const answer_case_t& t : cases) {
    SCOPED_TRACE(t.what);
    std::vector<float> a(t.k, 0.0f), b(t.k, 0.0f);
    for (auto [q, v] : t.a) a[q] = v;
    for (auto [q, v] : t.b) b[q] = v;
    std::vector<uint16_t> ap(ref::roundup32(t.k)), bp(ref::roundup32(t.k));
    pack_a_upd_amx(t.k, 1, a.data(), 1, ap.data());
    pack_b_upd_amx(t.k, 1, b.data(), t.k, bp.data());
    float c = t.c, oracle = t.c;
    gemm_sub_upd_amx(1, 1, t.k, ap.data(), bp.data(), &c, 1);
    ref::update(1, 1, t.k, a.data(), 1, b.data(), t.k, &oracle, 1);
    EXPECT_TRUE(ref::same(c, ref::from_bits(t.want))) << std::hex << bits(c);
    EXPECT_TRUE(ref::same(oracle, ref::from_bits(t.want)))
        << "oracle: " << std::hex << bits(oracle);
  }
}

TEST_F(AmxUpdate, MatchesTheScalarUpdateOnEveryBlockShape) {
  std::mt19937 gen(5);
  const int64_t shapes[][3] = {
      {1, 1, 1},    {1, 1, 32},  {17, 17, 5},  {16, 16, 32}, {16, 17, 33},  {32, 32, 33},
      {40, 20, 40}, {48, 17, 64}, {33, 65, 1}, {31, 47, 31}, {64, 64, 100}, {100, 70, 45},
      {5, 96, 17},  {96, 5, 64},  {50, 50, 96},
  };
  for (const auto& s : shapes)
    for (int64_t pad : {0, 3}) {
      SCOPED_TRACE(testing::Message() << s[0] << " x " << s[1] << " x " << s[2] << ", pad " << pad);
      if (!update_matches(s[0], s[1], s[2], pad, gen)) return;
    }
}

// Once per call while the block shape stays; again at every change of it.
TEST_F(AmxUpdate, LoadsTheConfigurationOncePerBlockShape) {
  struct loads_case_t {
    int64_t m, n;
    uint64_t loads;  // 32 x 32, then the shapes at the edges, in order
  };
  const loads_case_t cases[] = {
      {384, 384, 1}, {40, 40, 4}, {100, 384, 2}, {48, 17, 2}, {16, 16, 1}, {32, 33, 2},
  };
  const int64_t k = 40, k32 = ref::roundup32(k);
  for (const loads_case_t& t : cases) {
    SCOPED_TRACE(testing::Message() << t.m << " x " << t.n);
    std::vector<uint16_t> ap(t.m * k32, 0), bp(t.n * k32, 0);
    std::vector<float> c(t.m * t.n, 0.0f);
    const uint64_t before = KRT_tiles_config_loads();
    gemm_sub_upd_amx(t.m, t.n, k, ap.data(), bp.data(), c.data(), t.m);
    EXPECT_EQ(KRT_tiles_config_loads() - before, t.loads);
    gemm_sub_upd_amx(t.m, t.n, k, ap.data(), bp.data(), c.data(), t.m);
    EXPECT_EQ(KRT_tiles_config_loads() - before, 2 * t.loads) << "a second call loads again";
  }
}

// Whatever the tiles held before, none of the kernel's returns leaves them
// configured; with a count of 0 or below it reads and writes nothing (the
// null operands would fault).
TEST_F(AmxUpdate, ReleasesTheTilesOnEveryReturn) {
  const KRT_tile_ops_t& tiles = KRT_tiles();
  amx_tile_config_t busy{}, seen;
  busy.palette_id = 1;
  busy.rows[0] = 16;
  busy.colsb[0] = 64;
  const amx_tile_config_t released{};
  const int64_t empty[][3] = {{0, 5, 5}, {5, 0, 5}, {5, 5, 0}, {-1, 5, 5}, {5, -2, 5}, {5, 5, -3}};
  for (const auto& e : empty) {
    tiles.loadconfig(&busy);
    const uint64_t loads = KRT_tiles_config_loads();
    gemm_sub_upd_amx(e[0], e[1], e[2], nullptr, nullptr, nullptr, 5);
    EXPECT_EQ(KRT_tiles_config_loads(), loads);
    tiles.storeconfig(&seen);
    EXPECT_EQ(std::memcmp(&seen, &released, sizeof seen), 0) << e[0] << " x " << e[1] << " x " << e[2];
  }
  std::mt19937 gen(3);
  tiles.loadconfig(&busy);
  EXPECT_TRUE(update_matches(40, 20, 40, 1, gen));
  tiles.storeconfig(&seen);
  EXPECT_EQ(std::memcmp(&seen, &released, sizeof seen), 0);
}

// The update threads run the kernel at the same time, each on its own tiles.
TEST_F(AmxUpdate, ThreadsUseTilesOfTheirOwn) {
  bool ok[2] = {false, false};
  auto work = [&](int id) {
    std::mt19937 gen(100 + id);
    bool all = true;
    for (int round = 0; round < 20 && all; ++round)
      all = id == 0 ? update_matches(40, 20, 40, 1, gen) : update_matches(17, 48, 33, 2, gen);
    ok[id] = all;
  };
  std::thread t0(work, 0), t1(work, 1);
  t0.join();
  t1.join();
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
}

// The oracle itself, against the product of the bf16 operands in double.
TEST(AmxReference, UpdateIsCloseToTheExactProduct) {
  std::mt19937 gen(9);
  const int64_t m = 40, n = 30, k = 100;
  std::vector<float> a(m * k), b(k * n), c(m * n);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float& v : a) v = u(gen);
  for (float& v : b) v = u(gen);
  for (float& v : c) v = u(gen);
  std::vector<float> got = c;
  ref::update(m, n, k, a.data(), m, b.data(), k, got.data(), m);
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < m; ++i) {
      double exact = c[i + j * m];
      for (int64_t q = 0; q < k; ++q)
        exact -= double(ref::widen(ref::bf16(a[i + q * m]))) * ref::widen(ref::bf16(b[q + j * k]));
      ASSERT_NEAR(got[i + j * m], exact, 1e-5) << i << ", " << j;
    }
}

}  // namespace

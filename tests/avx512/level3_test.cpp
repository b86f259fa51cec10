// The 48 x 8 update and fused solves bit for bit against the scalar oracles
// of their operation order (sums fused from +0.0 in increasing k and added
// to their target once): all 28 tile shapes, every split of the depth into
// phases and remainder steps, the worked sizes of the formats and the
// callers' largest blocks. Every operand ends at a guard page, so a load
// past any of them faults; the unread triangles, the gaps between the
// columns of C and B and the never-written parts of the outputs hold NaN;
// the kernels run in the benchmark's flush-to-zero, denormals-are-zero mode.
//
// The update's order is also that of the many-core set's update
// (gemm_sub_avx512_trq): its oracle is the same Rule::fused one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/avx512/level3.h"
#include "tests/avx512/fixture.h"
#include "tests/kernels/guard.h"
#include "tests/level3/reference.h"

namespace {

class Level3_48x8 : public Avx512Kernels {};

constexpr int64_t kMr = 48, kNr = 8;

// Values in [-1, 1), every fifth of them -0.0 (which a sum added from +0.0
// turns into +0.0).
std::vector<float> values(int64_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(size_t(std::max<int64_t>(n, 0)));
  for (size_t i = 0; i < v.size(); ++i) v[i] = i % 5 == 3 ? -0.0f : d(gen);
  return v;
}

// An m x n block with leading dimension m + pad whose last element ends at a
// guard page; the rows between the block and the leading dimension are NaN.
struct block_t {
  int64_t m, n, ld;
  guarded<float> g;
  block_t(int64_t rows, int64_t cols, int64_t pad, const std::vector<float>& v)
      : m(rows), n(cols), ld(rows + pad), g(cols == 0 ? 0 : (cols - 1) * (rows + pad) + rows) {
    for (int64_t j = 0; j < n; ++j)
      for (int64_t i = 0; i < m; ++i) g[i + j * ld] = v[i + j * m];
  }
  std::vector<float> storage() const { return std::vector<float>(g.get(), g.get() + g.size()); }
};

// Index of the first element whose bits differ, -1 when none does.
int64_t first_difference(const float* got, const float* want, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (bits(got[i]) != bits(want[i])) return i;
  return -1;
}

std::string where(int64_t m, int64_t n, int64_t k) {
  return "m " + std::to_string(m) + " n " + std::to_string(n) + " k " + std::to_string(k);
}

// ---- Update ------------------------------------------------------------------

struct gemm_case_t {
  int64_t m, n, k;
};

std::vector<gemm_case_t> gemm_cases() {
  std::vector<gemm_case_t> c;
  // Every row class alone and after full slivers (47: 32, 8, 4, 2, 1; 63:
  // 48, 8, 4, 2, 1; 111: 48, 48, 8, 4, 2, 1), every column class; depths
  // of remainder steps only, the closing phase alone and one C-pass group.
  for (int64_t m : {0, 1, 2, 4, 8, 16, 31, 32, 47, 48, 49, 63, 95, 96, 111})
    for (int64_t n : {0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 23})
      for (int64_t k : {0, 1, 3, 4, 5, 36}) c.push_back({m, n, k});
  // Phase splits (q = k/4 groups): closing phase alone (q 8), one C-pass
  // group (9), q 15 (for one column 5, 1, 1, 8), 20 (0, 4, 8, 8), 30 (6,
  // 8, 8, 8), with remainder steps, and the panel width of the update.
  for (int64_t k : {35, 60, 80, 120, 123, 384})
    for (int64_t m : {47, 48, 95})
      for (int64_t n : {1, 2, 4, 8, 15}) c.push_back({m, n, k});
  // The update chunk's shape.
  c.push_back({191, 96, 384});
  return c;
}

TEST_F(Level3_48x8, UpdateMatchesTheFusedOrder) {
  int serial = 0;
  for (const gemm_case_t& c : gemm_cases()) {
    const int64_t m = c.m, n = c.n, k = c.k;
    const std::vector<float> A = values(m * k, uint32_t(m + 7 * k)),
                             B = values(k * n, uint32_t(3 * n + k + 1));
    // Panels ending at their guard page, or followed by NaN.
    const int64_t tail = serial++ % 2 ? 0 : 16;
    guarded<float> Ap(m * k + tail), Bp(k * n + tail);
    ref_pack_a(k, m, A.data(), m, kMr, Ap.get());
    ref_pack_b(k, n, B.data(), k, kNr, Bp.get());
    block_t C(m, n, serial % 3, values(m * n, uint32_t(m * n + k)));
    std::vector<float> want = C.storage();
    ref_gemm_sub(Rule::fused, m, n, k, A.data(), m, B.data(), k, want.data(), C.ld);
    gemm_sub_avx512(m, n, k, Ap.get(), Bp.get(), C.g.get(), C.ld);
    ASSERT_EQ(first_difference(C.g.get(), want.data(), C.g.size()), -1) << where(m, n, k);
  }
}

// k = 0 rewrites the block as C + 0.0: a negative zero and (under
// denormals-are-zero) a denormal come back as +0.0; NaN gaps stay.
TEST_F(Level3_48x8, EmptyDepthAddsPositiveZero) {
  const int64_t m = 21, n = 11;
  std::vector<float> v(m * n);
  for (int64_t i = 0; i < m * n; ++i)
    v[i] = i % 3 == 0 ? -0.0f : i % 3 == 1 ? -std::numeric_limits<float>::denorm_min() : 1.5f;
  block_t C(m, n, 2, v);
  float none = 0;
  gemm_sub_avx512(m, n, 0, &none, &none, C.g.get(), C.ld);
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < C.ld && i + j * C.ld < C.g.size(); ++i) {
      const float got = C.g[i + j * C.ld];
      if (i >= m)
        EXPECT_TRUE(std::isnan(got));
      else
        EXPECT_EQ(bits(got), bits(v[i + j * m] == 1.5f ? 1.5f : 0.0f)) << i << "," << j;
    }
}

// ---- Fused lower solve ---------------------------------------------------------

std::vector<float> unit_lower(int64_t m, uint32_t seed) {
  std::vector<float> L = values(m * m, seed);
  ref_make_unit_lower(m, L.data());
  return L;
}

struct solve_case_t {
  int64_t m, n, k;
};

std::vector<solve_case_t> lower_cases() {
  std::vector<solve_case_t> c;
  // Strips of every height (47: 32, 8, 4, 2, 1 with k = 0, 32, 40, 44, 46),
  // tiles of every width (13: 8, 4, 1); k has no effect.
  int i = 0;
  for (int64_t m : {0, 1, 2, 3, 4, 8, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 95, 96, 143})
    for (int64_t n : {0, 1, 2, 3, 4, 7, 8, 9, 13, 15, 16}) {
      const int64_t ks[] = {m, 0, 1000};
      c.push_back({m, n, ks[i++ % 3]});
    }
  // The largest U-chunk call (eight 48-row strips, twelve 8-column tiles),
  // the first inner block of a 384-wide diagonal block.
  c.push_back({384, 96, 384});
  c.push_back({16, 368, 16});
  return c;
}

TEST_F(Level3_48x8, LowerSolveMatchesTheOracleAndPacksItsOutput) {
  int serial = 0;
  for (const solve_case_t& c : lower_cases()) {
    const int64_t m = c.m, n = c.n;
    const std::vector<float> L = unit_lower(m, uint32_t(m + 5));
    guarded<float> Lp(m * m), out(m * n);  // out starts as NaN
    ref_pack_a(m, m, L.data(), m, kMr, Lp.get());
    block_t B(m, n, serial++ % 3, values(m * n, uint32_t(m + 7 * n)));
    std::vector<float> want = B.storage();
    ref_trsm_llu(Rule::fused, kMr, m, n, L.data(), m, want.data(), B.ld);
    trsm_llu_pack_avx512(m, n, c.k, Lp.get(), out.get(), B.g.get(), B.ld);
    ASSERT_EQ(first_difference(B.g.get(), want.data(), B.g.size()), -1) << where(m, n, c.k);
    std::vector<float> packed(m * n);
    ref_pack_b(m, n, want.data(), B.ld, kNr, packed.data());
    ASSERT_EQ(first_difference(out.get(), packed.data(), m * n), -1) << where(m, n, c.k) << " pack";
  }
}

// ---- Fused upper solve ---------------------------------------------------------

std::vector<float> upper(int64_t n, uint32_t seed) {
  std::vector<float> U = values(n * n, seed);
  ref_make_upper(n, U.data());
  return U;
}

std::vector<solve_case_t> upper_cases() {
  std::vector<solve_case_t> c;
  // Row tiles of every height (47: Ap_out slivers at 0, 32n, 40n, 44n,
  // 46n), column tiles of every width (15: Up slivers at 0, 8n, 12n, 14n);
  // k has no effect.
  int i = 0;
  for (int64_t m : {0, 1, 2, 3, 4, 8, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 95, 96, 143})
    for (int64_t n : {0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31}) {
      const int64_t ks[] = {n, 0, 1000};
      c.push_back({m, n, ks[i++ % 3]});
    }
  // The largest L-chunk call.
  c.push_back({192, 384, 384});
  return c;
}

TEST_F(Level3_48x8, UpperSolveMatchesTheOracleAndPacksItsOutput) {
  int serial = 0;
  for (const solve_case_t& c : upper_cases()) {
    const int64_t m = c.m, n = c.n;
    const std::vector<float> U = upper(n, uint32_t(n + 17));
    guarded<float> Up(n * n), out(m * n);  // out starts as NaN
    ref_pack_b(n, n, U.data(), n, kNr, Up.get());
    block_t B(m, n, serial++ % 3, values(m * n, uint32_t(3 * m + n)));
    std::vector<float> want = B.storage();
    ref_trsm_run(Rule::fused, kNr, m, n, U.data(), n, want.data(), B.ld);
    trsm_run_pack_avx512(m, n, c.k, out.get(), Up.get(), B.g.get(), B.ld);
    ASSERT_EQ(first_difference(B.g.get(), want.data(), B.g.size()), -1) << where(m, n, c.k);
    std::vector<float> packed(m * n);
    ref_pack_a(n, m, want.data(), B.ld, kMr, packed.data());
    ASSERT_EQ(first_difference(out.get(), packed.data(), m * n), -1) << where(m, n, c.k) << " pack";
  }
}

}  // namespace

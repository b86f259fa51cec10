// The 16 x 28 update and fused solves where the registry-driven level-3
// tests (tests/level3) do not look: signed zeros bit for bit, solves deep
// enough for every prefetch phase of their 28-column tiles, and empty
// extents, which must touch no operand. Operands end at guard pages, the
// packs at the kernels' read-ahead (NaN there and in the unread triangles
// and the output packs before the call).
#include <cmath>
#include <vector>

#include "kernels/manycore/level3.h"
#include "tests/level3/reference.h"
#include "tests/manycore/fixture.h"

namespace {

constexpr int64_t kLowerReadAhead = 72 / 4;   // floats past the L pack
constexpr int64_t kUpperReadAhead = 192 / 4;  // floats past the output pack

class Level3 : public ManycoreTest {
 protected:
  // In [-1, 1): factors built of these keep the solutions bounded.
  float unit() { return float(std::uniform_real_distribution<double>(-1.0, 1.0)(rng)); }

  // B of m x n with a -0.0 in every third element, the rest mixed values.
  std::vector<float> block(int64_t m, int64_t n) {
    std::vector<float> b(size_t(m * n));
    for (size_t i = 0; i < b.size(); ++i) b[i] = i % 3 ? float(value()) : -0.0f;
    return b;
  }

  // One solve of an m x n block B against the oracle, bit for bit, in B and
  // in the output pack: X U = B (upper), U with a diagonal of 1 to 2 and NaN
  // below it, or L X = B, L unit lower with NaN on and above its diagonal.
  void solve(bool upper, int64_t m, int64_t n) {
    const int64_t t = upper ? n : m;  // order of the factor
    std::vector<float> F(size_t(t * t));
    for (int64_t j = 0; j < t; ++j)
      for (int64_t i = 0; i < t; ++i) {
        const bool unread = upper ? i > j : i <= j;
        F[i + j * t] = unread            ? std::nanf("")
                       : upper && i == j ? 1.0f + std::fabs(unit())
                                         : unit() / t;
      }
    guarded<float> Fp(t * t + (upper ? 0 : kLowerReadAhead));
    guarded<float> out(m * n + (upper ? kUpperReadAhead : 0));
    std::vector<float> want = block(m, n), packed(size_t(m * n));
    guarded<float> B(m * n);
    for (int64_t i = 0; i < m * n; ++i) B[i] = want[size_t(i)];
    if (upper) {
      ref_pack_b(t, t, F.data(), t, 28, Fp.get());
      ref_trsm_run(Rule::fused, 28, m, n, F.data(), t, want.data(), m);
      trsm_run_pack_avx512_trq(m, n, n, out.get(), Fp.get(), B.get(), m);
      ref_pack_a(n, m, want.data(), m, 16, packed.data());
    } else {
      ref_pack_a(t, t, F.data(), t, 16, Fp.get());
      ref_trsm_llu(Rule::fused, 16, m, n, F.data(), t, want.data(), m);
      trsm_llu_pack_avx512_trq(m, n, m, Fp.get(), out.get(), B.get(), m);
      ref_pack_b(m, n, want.data(), m, 28, packed.data());
    }
    for (int64_t i = 0; i < m * n; ++i) {
      ASSERT_EQ(bits(B[i]), bits(want[size_t(i)])) << i;
      ASSERT_EQ(bits(out[i]), bits(packed[size_t(i)])) << "pack " << i;
    }
    for (int64_t i = m * n; i < out.size(); ++i) ASSERT_TRUE(std::isnan(out[i])) << "past " << i;
  }
  void upper(int64_t m, int64_t n) { solve(true, m, n); }
  void lower(int64_t m, int64_t n) { solve(false, m, n); }
};

// A negative zero of B comes out positive: the sum starts at +0.0 and B is
// added to it (m = 1 and n = 1: X = B + 0, then / U(0, 0)); the update's
// k = 0 rewrites C as C + 0.
TEST_F(Level3, SignedZeros) {
  for (int64_t n : {1, 2, 27, 29}) lower(1, n);
  for (int64_t m : {1, 15, 17}) upper(m, 1);
  for (auto [m, n] : {std::pair<int64_t, int64_t>{17, 29}, {47, 63}, {37, 61}}) {
    SCOPED_TRACE(testing::Message() << m << " x " << n);
    lower(m, n);
    upper(m, n);
  }
  guarded<float> Ap(17 * 0 + 64), Bp(0), C(17 * 29);
  for (int64_t i = 0; i < C.size(); ++i) C[i] = i % 2 ? -0.0f : 1.5f;
  gemm_sub_avx512_trq(17, 29, 0, Ap.get(), Bp.get(), C.get(), 17);
  for (int64_t i = 0; i < C.size(); ++i) ASSERT_EQ(bits(C[i]), bits(i % 2 ? 0.0f : 1.5f)) << i;
}

// Depths past twice the tile's half width: the 28-column tiles of both
// solves run groups in all three phases (the lower solve's last strips at
// depth 240 of 250, the upper solve's tile at column 252 of 290).
TEST_F(Level3, DeepSolvesReachEveryPhase) {
  lower(250, 57);
  upper(37, 290);
}

// Nothing is read or written with an empty extent: every operand points at
// an inaccessible page.
TEST_F(Level3, EmptyExtentsTouchNothing) {
  guarded<float> none(0);
  float* p = none.get();
  for (auto [m, n] : {std::pair<int64_t, int64_t>{0, 0}, {0, 28}, {0, 1}, {16, 0}, {37, 0}})
    for (int64_t k : {0, 8, 13}) {
      gemm_sub_avx512_trq(m, n, k, p, p, p, 16);
      trsm_llu_pack_avx512_trq(m, n, k, p, p, p, 40);
      trsm_run_pack_avx512_trq(m, n, k, p, p, p, 40);
    }
}

}  // namespace

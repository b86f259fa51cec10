// The bf16 update bit for bit against the pair-dot-product oracle, under the
// benchmark's flush-to-zero and denormals-are-zero mode: every tile shape,
// every remainder of k and both closing phases, odd m, n and k, values of
// every kind. Both packs are read-only and end at a guard page, C's block
// ends at one too, and rows past m keep their bits.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/bf16/kernels.h"
#include "kernels/bf16/level3.h"
#include "tests/bf16/reference.h"
#include "tests/bf16/support.h"
#include "tests/kernels/guard.h"

namespace {

uint16_t half_of(float x) { return static_cast<uint16_t>(bits(x) >> 16); }

// bf16 values drawn by kind: mostly ordinary magnitudes about 1, and at
// `rare` (per mille) the values that decide rounding: tiny ones whose
// products fall below the normal range, denormals, huge ones whose products
// overflow, signed zeros, infinities and NaNs.
uint16_t draw(std::mt19937& gen, unsigned rare) {
  const uint32_t r = gen();
  const uint16_t sign = static_cast<uint16_t>((r & 1u) << 15), frac = (r >> 1) & 0x7F;
  if (r % 1000 >= rare) return sign | static_cast<uint16_t>((120 + (r >> 8) % 15) << 7) | frac;
  switch ((r >> 10) % 8) {
    case 0:
      return sign | static_cast<uint16_t>((58 + (r >> 13) % 12) << 7) | frac;  // tiny
    case 1:
      return sign | (frac ? frac : 1);  // denormal
    case 2:
      return sign | static_cast<uint16_t>((190 + (r >> 13) % 60) << 7) | frac;  // huge
    case 3:
      return sign;  // zero
    case 4:
      return sign | 0x7F80;  // infinity
    case 5:
      return sign | 0x7FC0 | frac;  // NaN
    case 6:
      return sign | 0x7F80 | (frac ? frac : 1);  // signalling NaN
    default:
      return sign | static_cast<uint16_t>(1 << 7) | frac;  // least normal
  }
}

// A pack of exactly `count` half-words, read-only, ending at a guard page.
class read_only_pack {
 public:
  explicit read_only_pack(const std::vector<uint16_t>& v) : buf_(static_cast<int64_t>(v.size())) {
    if (v.empty()) return;
    std::memcpy(buf_.get(), v.data(), 2 * v.size());
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t end = reinterpret_cast<uintptr_t>(buf_.get() + v.size());
    const uintptr_t first = reinterpret_cast<uintptr_t>(buf_.get()) & ~(page - 1);
    mprotect(reinterpret_cast<void*>(first), end - first, PROT_READ);
  }
  const uint16_t* get() const { return buf_.get(); }

 private:
  guarded<uint16_t> buf_;
};

// A known answer: any NaN where a NaN is wanted, else bit for bit.
bool same(float got, float want) {
  if (std::isnan(want)) return std::isnan(got);
  return bits(got) == bits(want);
}

struct shape_t {
  int64_t m, n, k;
};

// One update of an m x n block with ldc = m + pad, against the oracle.
// rare: per mille of awkward A and B values (C gets ten times as many).
bool update_matches(const shape_t& s, int64_t pad, unsigned rare, std::mt19937& gen) {
  const int64_t m = s.m, n = s.n, k = s.k, ldc = m + pad;
  std::vector<uint16_t> a(m * k), b(k * n);
  for (uint16_t& h : a) h = draw(gen, rare);
  for (uint16_t& h : b) h = draw(gen, rare);
  const read_only_pack ap(a), bp(b);
  guarded<float> c(n > 0 && m > 0 ? (n - 1) * ldc + m : 0);
  for (int64_t q = 0; q < c.size(); ++q)
    if (q % ldc < m) c[q] = ref::widen(draw(gen, 10 * rare)) * 7.0f;
  std::vector<float> want(c.get(), c.get() + c.size());
  ref::update(m, n, k, a.data(), b.data(), want.data(), ldc);
  gemm_sub_upd_bf16(m, n, k, ap.get(), bp.get(), c.get(), ldc);
  for (int64_t q = 0; q < c.size(); ++q) {
    // NaNs too carry the oracle's payload.
    const bool inside = q % ldc < m;
    if (bits(c[q]) != bits(want[q])) {
      ADD_FAILURE() << m << " x " << n << " x " << k << ", ldc " << ldc << ": element (" << q % ldc
                    << ", " << q / ldc << ") is " << std::hex << bits(c[q]) << ", want "
                    << bits(want[q]) << (inside ? "" : " (outside the block)");
      return false;
    }
  }
  return true;
}

class Bf16Update : public testing::Test {
 protected:
  void SetUp() override {
    if (!bf16_runs_here()) GTEST_SKIP() << "processor lacks AVX512_BF16";
  }
  mxcsr_scope mode_{kBenchmarkMxcsr};
};

// Every row-sliver combination below 49 against every column-sliver
// combination, with every remainder of k up to two groups and the first
// closing-phase splits (q = 1, 2); the long depths of the solver (the
// in-panel k of 384, odd and full panel widths) on chunk-sized blocks, and
// the phase splits of w = 8 (q = 9, 16, 17).
std::vector<shape_t> shapes() {
  std::vector<shape_t> v;
  for (int64_t m = 0; m <= 49; ++m)
    for (int64_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16})
      for (int64_t k : {0, 1, 2, 3, 5, 6, 7, 8, 9, 13, 16, 17, 31}) v.push_back({m, n, k});
  for (int64_t n = 0; n <= 17; ++n)
    for (int64_t m : {1, 2, 16, 47, 48})
      for (int64_t k : {4, 11, 72, 128, 136}) v.push_back({m, n, k});
  for (int64_t m : {95, 96, 97, 192})
    for (int64_t n : {7, 8, 96}) {
      for (int64_t k : {72, 143, 384, 385}) v.push_back({m, n, k});
      if (n == 96) v.push_back({m, n, 768}), v.push_back({m, n, 767});
    }
  return v;
}

TEST_F(Bf16Update, MatchesThePairDotProductOnEveryShape) {
  std::mt19937 gen(17);
  for (const shape_t& s : shapes())
    for (int64_t pad : {0, 3}) {
      SCOPED_TRACE(testing::Message() << s.m << " x " << s.n << " x " << s.k << ", pad " << pad);
      // Awkward values at a rate that leaves most sums finite.
      const unsigned rare = s.k > 100 ? 1 : 30;
      if (!update_matches(s, pad, rare, gen)) return;
    }
}

// Blocks made only of awkward values: NaN and infinity patterns, FTZ and
// DAZ on every path of the tile, the tail included.
TEST_F(Bf16Update, AwkwardValuesEverywhere) {
  std::mt19937 gen(23);
  for (int64_t m : {1, 3, 16, 17, 48, 49})
    for (int64_t n : {1, 3, 8, 9})
      for (int64_t k : {1, 2, 3, 9}) {
        SCOPED_TRACE(testing::Message() << m << " x " << n << " x " << k);
        if (!update_matches({m, n, k}, 1, 1000, gen)) return;
      }
}

// An empty extent touches no memory (the null operands would fault).
TEST_F(Bf16Update, EmptyBlocksTouchNothing) {
  gemm_sub_upd_bf16(0, 5, 5, nullptr, nullptr, nullptr, 1);
  gemm_sub_upd_bf16(5, 0, 5, nullptr, nullptr, nullptr, 5);
  SUCCEED();
}

// One element, the known answers of the sum's order and mode.
TEST_F(Bf16Update, KnownAnswers) {
  const float t12 = std::ldexp(1.0f, -12);
  struct answer_t {
    const char* what;
    std::vector<float> a, b;  // row of A and column of B
    float c;
    float want;
  };
  const answer_t cases[] = {
      // Pair 0 leaves 2^-24; pair 1 adds its odd product 2^-24 first (2^-23),
      // then 1: 1 + 2^-23. Even first, 1 + 2^-24 would round to 1 twice.
      {"odd index first, each product rounded",
       {t12, 0.0f, 1.0f, t12},
       {t12, 0.0f, 1.0f, t12},
       0.0f,
       -(1.0f + std::ldexp(1.0f, -23))},
      {"k = 1: C - a*b", {3.0f}, {5.0f}, 1.0f, -14.0f},
      {"an infinite tail value meets its zero partner",
       {1.0f, 1.0f, 2.0f},
       {1.0f, 1.0f, INFINITY},
       0.0f,
       NAN},
      {"products below the normal range flush",
       {std::ldexp(1.0f, -70)},
       {std::ldexp(1.0f, -70)},
       0.0f,
       0.0f},
      {"a denormal input counts as zero",
       {std::ldexp(1.0f, -130), 1.0f},
       {std::ldexp(1.0f, 100), 0.0f},
       1.0f,
       1.0f},
      {"k = 0 leaves C", {}, {}, -2.5f, -2.5f},
  };
  for (const answer_t& t : cases) {
    SCOPED_TRACE(t.what);
    const int64_t k = static_cast<int64_t>(t.a.size());
    std::vector<uint16_t> a(k), b(k);
    for (int64_t p = 0; p < k; ++p) {
      a[ref::place(k, 1, 48, 0, p).byte / 2] = half_of(t.a[p]);
      b[ref::place(k, 1, 8, 0, p).byte / 2] = half_of(t.b[p]);
    }
    float c = t.c, oracle = t.c;
    gemm_sub_upd_bf16(1, 1, k, a.data(), b.data(), &c, 1);
    ref::update(1, 1, k, a.data(), b.data(), &oracle, 1);
    EXPECT_TRUE(same(c, t.want)) << c;
    EXPECT_TRUE(same(oracle, t.want)) << oracle;
  }
}

// The packers and the update together: C - A*B for the blocks themselves,
// the operands packed in place from column-major singles.
TEST_F(Bf16Update, OnThePackersOutput) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const shape_t& s : std::vector<shape_t>{{97, 96, 385}, {192, 13, 768}, {49, 7, 9}}) {
    SCOPED_TRACE(testing::Message() << s.m << " x " << s.n << " x " << s.k);
    std::vector<float> A(s.m * s.k), B(s.k * s.n), C(s.m * s.n);
    for (float& x : A) x = u(gen);
    for (float& x : B) x = u(gen);
    for (float& x : C) x = u(gen);
    std::vector<uint16_t> ap(s.m * s.k), bp(s.k * s.n);
    pack_a_upd_bf16(s.k, s.m, A.data(), s.m, ap.data());
    pack_b_upd_bf16(s.k, s.n, B.data(), s.k, bp.data());
    std::vector<float> want = C;
    ref::update(s.m, s.n, s.k, ap.data(), bp.data(), want.data(), s.m);
    gemm_sub_upd_bf16(s.m, s.n, s.k, ap.data(), bp.data(), C.data(), s.m);
    EXPECT_EQ(std::memcmp(C.data(), want.data(), 4 * C.size()), 0);
  }
}

// The oracle itself, against the exact products of its bf16 operands summed
// in double.
TEST(Bf16Reference, UpdateIsCloseToTheExactProduct) {
  mxcsr_scope mode(kBenchmarkMxcsr);
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const int64_t m = 50, n = 11, k = 101;
  std::vector<uint16_t> a(m * k), b(k * n);
  for (uint16_t& h : a) h = half_of(u(gen));
  for (uint16_t& h : b) h = half_of(u(gen));
  std::vector<float> c(m * n);
  for (float& x : c) x = u(gen);
  std::vector<float> got = c;
  ref::update(m, n, k, a.data(), b.data(), got.data(), m);
  const std::vector<int64_t> ai = ref::offsets(k, m, 48), bi = ref::offsets(k, n, 8);
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < m; ++i) {
      double exact = c[i + j * m];
      for (int64_t p = 0; p < k; ++p)
        exact -= double(ref::widen(a[ai[i * k + p]])) * ref::widen(b[bi[j * k + p]]);
      ASSERT_NEAR(got[i + j * m], exact, 2e-5) << i << ", " << j;
    }
}

}  // namespace

// pack_b_4fmaps against the scalar quad-grouped layout over k and n sweeps:
// random bit patterns (every NaN, infinity and subnormal among them) must
// arrive unchanged, the source block is read up to its last element before a
// guard page, and nothing before or after the panel is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kernels/fmaps/kernels.h"
#include "tests/fmaps/reference.h"
#include "tests/kernels/guard.h"

namespace {

bool has_avx() { return __builtin_cpu_supports("avx"); }

// The k x n block in a column-major buffer with leading dimension k + 3,
// its last element the last float before a guard page.
struct Source {
  int64_t k, n, ldb;
  guarded<float> buf;
  Source(int64_t k_, int64_t n_, uint32_t seed)
      : k(k_), n(n_), ldb(k_ + 3), buf(n_ > 0 && k_ > 0 ? ldb * (n_ - 1) + k_ : 0) {
    std::mt19937 gen{seed};
    for (int64_t i = 0; i < buf.size(); ++i) {
      const uint32_t b = gen();
      std::memcpy(&buf[i], &b, 4);
    }
  }
  const float* get() const { return buf.get(); }
};

TEST(PackB4fmaps, MatchesQuadGroupedLayout) {
  if (!has_avx()) GTEST_SKIP() << "processor without AVX";
  bench_fp_mode mode;
  std::vector<int64_t> ks;
  for (int64_t k = 1; k <= 40; ++k) ks.push_back(k);
  for (int64_t k : {63, 64, 67, 129}) ks.push_back(k);
  std::vector<int64_t> ns;
  for (int64_t n = 1; n <= 64; ++n) ns.push_back(n);
  for (int64_t n : {84, 85, 111}) ns.push_back(n);
  constexpr int64_t pad = 16;  // floats watched in front of the panel
  for (int64_t k : ks)
    for (int64_t n : ns) {
      SCOPED_TRACE(testing::Message() << "k=" << k << " n=" << n);
      const Source src(k, n, uint32_t(k * 1000 + n));
      guarded<float> dst(pad + k * n);
      std::vector<float> want(size_t(k * n));
      pack_b_4fmaps(k, n, src.get(), src.ldb, dst.get() + pad);
      ref_pack_b_quad(k, n, src.get(), src.ldb, want.data());
      int64_t wrong = 0;
      for (int64_t i = 0; i < k * n; ++i) wrong += bits(dst[pad + i]) != bits(want[size_t(i)]);
      for (int64_t i = 0; i < pad; ++i)
        wrong += bits(dst[i]) != bits(std::numeric_limits<float>::quiet_NaN());
      ASSERT_EQ(wrong, 0);
    }
}

// Nothing is read or written: source and destination are inaccessible.
TEST(PackB4fmaps, EmptyBlockTouchesNothing) {
  if (!has_avx()) GTEST_SKIP() << "processor without AVX";
  guarded<float> none(0);
  for (auto [k, n] :
       {std::pair<int64_t, int64_t>{0, 0}, {0, 28}, {0, 5}, {7, 0}, {9, -1}, {64, -28}})
    pack_b_4fmaps(k, n, none.get(), k + 1, none.get());
}

// Positions the layout fixes, with B(p, j) = 1000 p + j.
TEST(PackB4fmaps, KnownPositions) {
  if (!has_avx()) GTEST_SKIP() << "processor without AVX";
  struct Row {
    int64_t k, n, p, j, offset;
  };
  const Row rows[] = {
      // k = 1: row 0; k = 2 and 4: column by column, k j + p.
      {1, 30, 0, 29, 29},
      {2, 5, 1, 3, 7},
      {4, 29, 3, 28, 115},
      // k = 3, one 28-wide sliver: a pair block, then a single block.
      {3, 28, 0, 5, 10},
      {3, 28, 1, 5, 11},
      {3, 28, 2, 5, 61},
      // k = 10, n = 30: the 28-wide sliver's pair block at 224, then the
      // 2-wide sliver at 280 with quad blocks at 280, 288 and its pair at 296.
      {10, 30, 8, 3, 230},
      {10, 30, 9, 3, 231},
      {10, 30, 4, 28, 288},
      {10, 30, 8, 28, 296},
      {10, 30, 9, 28, 297},
      {10, 30, 8, 29, 298},
      {10, 30, 9, 29, 299},
      // n = 27: slivers of 16, 8, 2 and 1 at 0, 16 k, 24 k and 26 k.
      {5, 27, 0, 16, 80},
      {5, 27, 0, 24, 120},
      {5, 27, 4, 26, 134},
      // n = 44: the 16-wide sliver at 28 k, its pair block after one quad.
      {6, 44, 5, 28, 28 * 6 + 4 * 16 + 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "k=" << r.k << " n=" << r.n << " p=" << r.p << " j=" << r.j);
    std::vector<float> B(size_t(r.k * r.n)), dst(size_t(r.k * r.n));
    for (int64_t j = 0; j < r.n; ++j)
      for (int64_t p = 0; p < r.k; ++p) B[size_t(p + j * r.k)] = float(1000 * p + j);
    pack_b_4fmaps(r.k, r.n, B.data(), r.k, dst.data());
    EXPECT_EQ(dst[size_t(r.offset)], float(1000 * r.p + r.j));
    ref_pack_b_quad(r.k, r.n, B.data(), r.k, dst.data());
    EXPECT_EQ(dst[size_t(r.offset)], float(1000 * r.p + r.j));
  }
}

// The 16-row A form the update reads: slivers 16, then 8, 4, 2, 1.
TEST(PackA16Reference, KnownPositions) {
  struct Row {
    int64_t k, m, i, p, offset;
  };
  const Row rows[] = {
      {3, 15, 0, 2, 16},  {3, 15, 9, 1, 24 + 4 + 1}, {3, 15, 13, 2, 36 + 4 + 1}, {3, 15, 14, 2, 44},
      {2, 17, 15, 1, 31}, {2, 17, 16, 1, 33},        {1, 37, 36, 0, 36},
  };
  for (const Row& r : rows) {
    std::vector<float> A(size_t(r.k * r.m)), dst(size_t(r.k * r.m));
    for (int64_t p = 0; p < r.k; ++p)
      for (int64_t i = 0; i < r.m; ++i) A[size_t(i + p * r.m)] = float(1000 * p + i);
    ref_pack_a(r.k, r.m, A.data(), r.m, 16, dst.data());
    EXPECT_EQ(dst[size_t(r.offset)], float(1000 * r.p + r.i)) << "m=" << r.m << " i=" << r.i;
  }
}

}  // namespace

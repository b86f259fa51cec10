// The AVX-512 vector kernels of the many-core set against their oracles:
// sizes at every remainder of each kernel's blocks and past two whole
// blocks, every operand ending at a guard page, NaN in the gaps between
// columns, and the folds of dmaxabs and dcolsum_abs bit for bit.
#include <initializer_list>
#include <limits>
#include <vector>

#include "kernels/manycore/kernels.h"
#include "tests/manycore/fixture.h"
#include "tests/manycore/reference.h"

namespace {

using aux = avx512_aux<4>;

// Every remainder of the 32- and 64-element blocks, and more than two blocks.
std::vector<int64_t> lengths() {
  std::vector<int64_t> n;
  for (int64_t i = 0; i <= 140; ++i) n.push_back(i);
  for (int64_t i : {255, 256, 257, 1000, 1027}) n.push_back(i);
  return n;
}

class AuxKernels : public ManycoreTest {};

TEST_F(AuxKernels, DmaxabsFoldsInItsOrder) {
  for (int64_t n : lengths()) {
    SCOPED_TRACE(n);
    guarded<double> x(n);
    fill(n, 1, n, x.get());
    ASSERT_EQ(bits(aux::dmaxabs_avx512(n, x.get())), bits(ref::dmaxabs(n, x.get())));
  }
  // A NaN at each place of each remainder: where it survives depends on
  // which side of every later update and fold it stands.
  for (int64_t n = 1; n <= 72; ++n)
    for (int64_t p = 0; p < n; ++p) {
      SCOPED_TRACE(testing::Message() << "n " << n << " NaN at " << p);
      guarded<double> x(n);
      fill(n, 1, n, x.get());
      x[p] = -std::numeric_limits<double>::quiet_NaN();
      ASSERT_EQ(bits(aux::dmaxabs_avx512(n, x.get())), bits(ref::dmaxabs(n, x.get())));
    }
}

TEST_F(AuxKernels, DmaxabsEdges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct row_t {
    std::vector<double> x;
    int64_t n;
    double want;
  };
  const row_t rows[] = {
      {{}, 0, 0.0},
      {{}, -5, 0.0},
      {{-2.5}, 1, 2.5},
      {{-0.0, -0.0, -0.0}, 3, 0.0},
      {{-3.0, 2.0}, 2, 3.0},
      {{nan, 1, 2, 3, 4, 5, 6, 7}, 8, 7.0},
      {{0, 1, 2, nan, 4, 5, 6, 7}, 8, nan},
  };
  for (const row_t& r : rows) {
    guarded<double> x(static_cast<int64_t>(r.x.size()));
    for (size_t i = 0; i < r.x.size(); ++i) x[i] = r.x[i];
    const double got = aux::dmaxabs_avx512(r.n, x.get());
    if (std::isnan(r.want))
      EXPECT_TRUE(std::isnan(got)) << r.n;
    else
      EXPECT_EQ(bits(got), bits(r.want)) << r.n;
  }
}

struct block_t {
  int64_t m, n;
};

// Rows at every remainder of 8 (dcolsum_abs), 32 (drowsum_abs) or 64
// (sxor_check) and past two blocks; column counts from the caller.
std::vector<block_t> blocks(int64_t max_m, std::initializer_list<int64_t> ns) {
  std::vector<block_t> b;
  for (int64_t m = 0; m <= max_m; ++m)
    for (int64_t n : ns) b.push_back({m, n});
  for (int64_t m : {100, 129, 257})
    for (int64_t n : ns) b.push_back({m, n});
  return b;
}

// Column sums by their tree, row sums column after column, on one block.
TEST_F(AuxKernels, AbsoluteSums) {
  for (const block_t& c : blocks(70, {0, 1, 2, 3, 4, 5, 6, 7, 9})) {
    SCOPED_TRACE(testing::Message() << c.m << " x " << c.n);
    const int64_t lda = c.m + 3;
    guarded<double> a(block_len(c.m, c.n, lda)), cols(c.n), rows(c.m);
    fill(c.m, c.n, lda, a.get());
    aux::dcolsum_abs_avx512(c.m, c.n, a.get(), lda, cols.get());
    for (int64_t j = 0; j < c.n; ++j)
      ASSERT_EQ(bits(cols[j]), bits(ref::column_abs_sum(c.m, a.get() + j * lda))) << j;
    aux::drowsum_abs_avx512(c.m, c.n, a.get(), lda, rows.get());
    for (int64_t i = 0; i < c.m; ++i)
      ASSERT_EQ(bits(rows[i]), bits(ref::row_abs_sum(c.n, a.get() + i, lda))) << i;
  }
}

// The oracle against the written-out sum of 13 rows.
TEST_F(AuxKernels, ColumnSumOfThirteenRows) {
  double a[13];
  for (double& v : a) v = value();
  double t[4];
  for (int l = 0; l < 4; ++l) t[l] = (std::fabs(a[l]) + std::fabs(a[l + 4])) + std::fabs(a[8 + l]);
  const double want = ((t[0] + t[2]) + (t[1] + t[3])) + std::fabs(a[12]);
  EXPECT_EQ(bits(ref::column_abs_sum(13, a)), bits(want));
  guarded<double> s(1);
  aux::dcolsum_abs_avx512(13, 1, a, 13, s.get());
  EXPECT_EQ(bits(s[0]), bits(want));
}

TEST_F(AuxKernels, XorCheck) {
  for (const block_t& c : blocks(140, {0, 1, 3})) {
    SCOPED_TRACE(testing::Message() << c.m << " x " << c.n);
    const int64_t lda = c.m + 2;
    guarded<float> a(block_len(c.m, c.n, lda));
    fill(c.m, c.n, lda, a.get(), [&] { return pattern<float>(); });
    uint32_t want = 0;
    for (int64_t j = 0; j < c.n; ++j)
      for (int64_t i = 0; i < c.m; ++i) want ^= bits(a[i + j * lda]);
    ASSERT_EQ(aux::sxor_check_avx512(c.m, c.n, a.get(), lda), want);
  }
  guarded<float> two(2);
  two[0] = two[1] = 3.25f;
  EXPECT_EQ(aux::sxor_check_avx512(1, 1, two.get(), 1), bits(3.25f));
  EXPECT_EQ(aux::sxor_check_avx512(2, 1, two.get(), 2), 0u);
  EXPECT_EQ(aux::sxor_check_avx512(-1, 1, two.get(), 2), 0u);
}

TEST_F(AuxKernels, CopyAddScale) {
  for (int64_t n : lengths()) {
    SCOPED_TRACE(n);
    guarded<double> x(n), y(n), y0(n);
    fill(n, 1, n, x.get());
    fill(n, 1, n, y.get());
    for (int64_t i = 0; i < n; ++i) y0[i] = y[i];
    aux::dadd_avx512(n, x.get(), y.get());
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(bits(y[i]), bits(y0[i] + x[i])) << i;
    fill(n, 1, n, x.get(), [&] { return pattern<double>(); });
    aux::dcopy_avx512(n, x.get(), y.get());
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(bits(y[i]), bits(x[i])) << i;

    guarded<float> f(n), f0(n);
    const float alpha = static_cast<float>(value());
    fill(n, 1, n, f.get());
    for (int64_t i = 0; i < n; ++i) f0[i] = f[i];
    aux::sscal_avx512(n, f.get(), alpha);
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(bits(f[i]), bits(f0[i] * alpha)) << i;
  }
  // Counts at or below zero touch nothing (the buffers are empty).
  guarded<double> none(0);
  aux::dcopy_avx512(-3, none.get(), none.get());
  aux::dadd_avx512(0, none.get(), none.get());
}

TEST_F(AuxKernels, DoubleToSingleCopy) {
  for (const block_t& c : blocks(20, {0, 1, 2, 3, 4, 5, 6, 7, 9})) {
    SCOPED_TRACE(testing::Message() << c.m << " x " << c.n);
    const int64_t lda = c.m + 1, ldb = c.m + 2;
    guarded<double> a(block_len(c.m, c.n, lda));
    guarded<float> b(block_len(c.m, c.n, ldb));
    fill(c.m, c.n, lda, a.get());
    aux::d2s_copy_avx512(c.m, c.n, a.get(), lda, b.get(), ldb);
    for (int64_t j = 0; j < c.n; ++j)
      for (int64_t i = 0; i < ldb && i + j * ldb < b.size(); ++i) {
        const float want =
            i < c.m ? static_cast<float>(a[i + j * lda]) : std::numeric_limits<float>::quiet_NaN();
        ASSERT_EQ(bits(b[i + j * ldb]), bits(want)) << i << "," << j;
      }
  }
  // A tie rounds to even, overflow gives infinities, and under
  // flush-to-zero a result below the smallest normal float a signed zero.
  const double in[] = {1 + 0x1p-24, 1e39, -1e39, 1e-40, -1e-40};
  const float want[] = {1.0f, std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), 0.0f, -0.0f};
  guarded<double> a(5);
  guarded<float> b(5);
  for (int i = 0; i < 5; ++i) a[i] = in[i];
  aux::d2s_copy_avx512(5, 1, a.get(), 5, b.get(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bits(b[i]), bits(want[i])) << in[i];
}

// The buffer holds exactly the floor(n/2) x 256 bytes the kernel may touch,
// 64-byte aligned at the guard page.
TEST_F(AuxKernels, MemTouchKeepsContents) {
  for (int64_t n : {-1, 0, 1, 2, 3, 4, 5, 8}) {
    SCOPED_TRACE(n);
    const int64_t words = n < 2 ? 0 : n / 2 * 64;
    guarded<uint32_t> buf(words);
    for (int64_t i = 0; i < words; ++i) buf[i] = static_cast<uint32_t>(i * 2654435761u);
    aux::mem_touch_avx512(n, buf.get());
    for (int64_t i = 0; i < words; ++i) ASSERT_EQ(buf[i], static_cast<uint32_t>(i * 2654435761u));
  }
}

}  // namespace

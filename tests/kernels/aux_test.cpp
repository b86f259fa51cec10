// The auxiliary vector kernels of every portable set against their scalar
// oracles: sizes at every remainder of the loop blocks, leading dimensions
// beyond the extent with NaN gaps, and guard pages right after the data.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/kernels/guard.h"
#include "tests/kernels/reference.h"

namespace {

// Values of mixed sign and magnitude, so rounding order shows in sums.
double value(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> e(-20, 20);
  return std::ldexp(u(rng), e(rng));
}

// A column-major m x n block with leading dimension lda whose gaps stay NaN.
template <class T>
void fill_block(std::mt19937_64& rng, int64_t m, int64_t n, int64_t lda, T* a) {
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < m; ++i) a[i + j * lda] = static_cast<T>(value(rng));
}

int64_t block_len(int64_t m, int64_t n, int64_t lda) { return n == 0 ? 0 : (n - 1) * lda + m; }

const int64_t kLengths[] = {0,  1,  2,  3,  4,  5,  7,  8,  9,   15,
                            16, 17, 31, 32, 33, 63, 64, 65, 100, 129};

struct block_case_t {
  int64_t m, n, lda;
};
const block_case_t kBlocks[] = {
    {0, 3, 4}, {1, 1, 1},   {5, 0, 5},   {1, 4, 3},   {2, 2, 2},  {3, 5, 7},   {7, 5, 9},
    {8, 4, 8}, {17, 6, 20}, {33, 9, 40}, {64, 4, 64}, {3, 17, 5}, {71, 3, 71}, {129, 2, 130},
};

class AuxKernels : public KernelSetTest {
 protected:
  std::mt19937_64 rng{42};
};

TEST_P(AuxKernels, VectorKernels) {
  for (int64_t n : kLengths) {
    SCOPED_TRACE(n);
    guarded<double> x(n), y(n), y0(n);
    for (int64_t i = 0; i < n; ++i) x[i] = value(rng);
    EXPECT_EQ(bits(k.dmaxabs(n, x.get())), bits(ref::dmaxabs(n, x.get())));

    for (int64_t i = 0; i < n; ++i) y0[i] = y[i] = value(rng);
    k.dadd(n, x.get(), y.get());
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(bits(y[i]), bits(y0[i] + x[i])) << i;
    k.dcopy(n, x.get(), y.get());
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(bits(y[i]), bits(x[i])) << i;

    guarded<float> f(n), f0(n);
    const float alpha = static_cast<float>(value(rng));
    for (int64_t i = 0; i < n; ++i) f0[i] = f[i] = static_cast<float>(value(rng));
    k.sscal(n, f.get(), alpha);
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(bits(f[i]), bits(f0[i] * alpha)) << i;
    k.sscal(n, f.get(), 1.0f);  // scaling by one changes no bit
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(bits(f[i]), bits(f0[i] * alpha)) << i;
  }
  // Signed zeros only: the maximum magnitude is +0.
  guarded<double> z(5);
  for (int i = 0; i < 5; ++i) z[i] = -0.0;
  EXPECT_EQ(bits(k.dmaxabs(5, z.get())), bits(0.0));
}

TEST_P(AuxKernels, BlockKernels) {
  for (const block_case_t& c : kBlocks) {
    SCOPED_TRACE(testing::Message() << c.m << " x " << c.n << " lda " << c.lda);
    const int64_t len = block_len(c.m, c.n, c.lda);
    guarded<double> a(len);
    fill_block(rng, c.m, c.n, c.lda, a.get());

    guarded<double> s(c.n);
    k.dcolsum_abs(c.m, c.n, a.get(), c.lda, s.get());
    for (int64_t j = 0; j < c.n; ++j)
      ASSERT_EQ(bits(s[j]),
                bits(ref::column_abs_sum(c.m, a.get() + j * c.lda, GetParam().colsum_lanes)))
          << j;

    guarded<double> r(c.m);
    k.drowsum_abs(c.m, c.n, a.get(), c.lda, r.get());
    for (int64_t i = 0; i < c.m; ++i)
      ASSERT_EQ(bits(r[i]), bits(ref::row_abs_sum(c.n, a.get() + i, c.lda))) << i;

    // Converted into a block with a different leading dimension; the gaps
    // keep their NaN bits.
    const int64_t ldb = c.m + 2;
    guarded<float> b(block_len(c.m, c.n, ldb));
    k.d2s_copy(c.m, c.n, a.get(), c.lda, b.get(), ldb);
    for (int64_t j = 0; j < c.n; ++j)
      for (int64_t i = 0; i < ldb && i + j * ldb < b.size(); ++i) {
        const float want = i < c.m ? static_cast<float>(a[i + j * c.lda])
                                   : std::numeric_limits<float>::quiet_NaN();
        ASSERT_EQ(bits(b[i + j * ldb]), bits(want)) << i << "," << j;
      }

    guarded<float> fa(len), fa0(len);
    fill_block(rng, c.m, c.n, c.lda, fa.get());
    uint32_t x = 0;
    for (int64_t j = 0; j < c.n; ++j)
      for (int64_t i = 0; i < c.m; ++i) x ^= bits(fa[i + j * c.lda]);
    EXPECT_EQ(k.sxor_check(c.m, c.n, fa.get(), c.lda), x);

    // Rank-1 update: x a column, y a row with the block's leading dimension.
    guarded<float> xv(c.m), yv(block_len(1, c.n, c.lda));
    fill_block(rng, c.m, 1, c.m, xv.get());
    fill_block(rng, 1, c.n, c.lda, yv.get());
    for (int64_t i = 0; i < len; ++i) fa0[i] = fa[i];
    k.sger_sub(c.m, c.n, xv.get(), yv.get(), fa.get(), c.lda);
    for (int64_t j = 0; j < c.n; ++j)
      for (int64_t i = 0; i < c.lda && i + j * c.lda < len; ++i) {
        const float old = fa0[i + j * c.lda];
        const float y = yv[j * c.lda];
        float want = old;
        if (i < c.m) want = GetParam().sger_fused ? std::fma(-xv[i], y, old) : old - xv[i] * y;
        ASSERT_EQ(bits(fa[i + j * c.lda]), bits(want)) << i << "," << j;
      }
  }
  // A repeated value cancels; a single element is its own check word.
  guarded<float> two(2);
  two[0] = two[1] = 3.25f;
  EXPECT_EQ(k.sxor_check(2, 1, two.get(), 2), 0u);
  EXPECT_EQ(k.sxor_check(1, 1, two.get(), 1), bits(3.25f));
  EXPECT_EQ(k.sxor_check(0, 1, two.get(), 1), 0u);
}

TEST_P(AuxKernels, MemTouchKeepsContents) {
  for (int64_t n : {0, 1, 2, 3, 8}) {
    SCOPED_TRACE(n);
    // The page-end placement keeps the buffer 128-byte aligned.
    guarded<uint32_t> buf(n * 32 + 1);
    for (int64_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint32_t>(i * 2654435761u);
    k.mem_touch(n, buf.get() + 1);  // ends exactly at the guard page
    for (int64_t i = 0; i < buf.size(); ++i)
      ASSERT_EQ(buf[i], static_cast<uint32_t>(i * 2654435761u));
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, AuxKernels, ::testing::ValuesIn(test_sets()), set_name);

}  // namespace

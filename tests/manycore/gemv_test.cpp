// The AVX-512 matrix-vector and rank-1 kernels against the plain sequence
// of fused updates, for rows at every remainder of 16 (64 for the rank-1
// update) and columns at every remainder of the groups of four; operands end
// at guard pages, the gaps between columns and (for dgemv_neg) the old y are
// NaN.
#include <vector>

#include "kernels/manycore/kernels.h"
#include "tests/manycore/fixture.h"
#include "tests/manycore/reference.h"

namespace {

using gemv = avx512_gemv<4>;
using aux = avx512_aux<4>;

class GemvKernels : public ManycoreTest {
 protected:
  // y after kernel f and after the oracle, for one m x n case of element
  // type AT; false where they differ in a bit.
  template <class AT, class F>
  void check(int64_t m, int64_t n, bool neg, F f) {
    const int64_t lda = m + 2;
    guarded<AT> a(block_len(m, n, lda));
    guarded<double> x(n), y(m), want(m);
    fill(m, n, lda, a.get());
    fill(n, 1, n, x.get());
    if (!neg) fill(m, 1, m, y.get());
    for (int64_t i = 0; i < m; ++i) want[i] = y[i];
    f(m, n, a.get(), lda, x.get(), y.get());
    ref::gemv(neg, m, n, a.get(), lda, x.get(), want.get());
    for (int64_t i = 0; i < m; ++i) ASSERT_EQ(bits(y[i]), bits(want[i])) << "row " << i;
  }
};

TEST_F(GemvKernels, FusedInColumnOrder) {
  std::vector<int64_t> ms;
  for (int64_t m = 0; m <= 40; ++m) ms.push_back(m);
  for (int64_t m : {47, 64, 65, 100}) ms.push_back(m);
  for (int64_t m : ms)
    for (int64_t n = 0; n <= 9; ++n) {
      SCOPED_TRACE(testing::Message() << m << " x " << n);
      check<double>(m, n, false, gemv::dgemv_sub_avx512);
      check<double>(m, n, true, gemv::dgemv_neg_avx512);
      check<float>(m, n, false, gemv::sdgemv_sub_avx512);
    }
}

TEST_F(GemvKernels, OneRoundingPerProduct) {
  // 1 + 2^-26 - (1 + 2^-27)^2 is -2^-54 exactly; a rounded product gives 0.
  double y = 1 + 0x1p-26;
  const double a = 1 + 0x1p-27;
  gemv::dgemv_sub_avx512(1, 1, &a, 1, &a, &y);
  EXPECT_EQ(y, -0x1p-54);
  // A float element enters with its exact value.
  double ys = 0.0;
  const float af = 0.1f;
  const double one = 1.0;
  gemv::sdgemv_sub_avx512(1, 1, &af, 1, &one, &ys);
  EXPECT_EQ(ys, -0.100000001490116119384765625);
}

TEST_F(GemvKernels, RowSplitsGiveTheSameBits) {
  const int64_t m = 37, n = 7, lda = 40;
  guarded<double> a(block_len(m, n, lda)), x(n), whole(m), split(m);
  fill(m, n, lda, a.get());
  fill(n, 1, n, x.get());
  fill(m, 1, m, whole.get());
  for (int64_t i = 0; i < m; ++i) split[i] = whole[i];
  gemv::dgemv_sub_avx512(m, n, a.get(), lda, x.get(), whole.get());
  gemv::dgemv_sub_avx512(21, n, a.get(), lda, x.get(), split.get());
  gemv::dgemv_sub_avx512(16, n, a.get() + 21, lda, x.get(), split.get() + 21);
  for (int64_t i = 0; i < m; ++i) ASSERT_EQ(bits(split[i]), bits(whole[i])) << i;
}

TEST_F(GemvKernels, NegativeProductOfNoColumnsIsZero) {
  guarded<double> y(3);
  gemv::dgemv_neg_avx512(3, 0, nullptr, 3, nullptr, y.get());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(y[i]), bits(0.0));
}

// x a column, y a row read with A's leading dimension; rows beyond m in the
// block's columns keep their values.
TEST_F(GemvKernels, RankOneUpdate) {
  for (int64_t m = 0; m <= 140; ++m)
    for (int64_t n = 0; n <= 6; ++n) {
      SCOPED_TRACE(testing::Message() << m << " x " << n);
      const int64_t lda = m + 3;
      guarded<float> x(m), y(block_len(1, n, lda)), a(block_len(m, n, lda)), a0(a.size());
      fill(m, 1, m, x.get());
      fill(1, n, lda, y.get());
      fill(m, n, lda, a.get());
      for (int64_t i = 0; i < a.size(); ++i) a0[i] = a[i];
      aux::sger_sub_avx512(m, n, x.get(), y.get(), a.get(), lda);
      for (int64_t j = 0; j < n; ++j)
        for (int64_t i = 0; i < lda && i + j * lda < a.size(); ++i) {
          const float old = a0[i + j * lda];
          const float want = i < m ? ref::fnma(x[i], y[j * lda], old) : old;
          ASSERT_EQ(bits(a[i + j * lda]), bits(want)) << i << "," << j;
        }
    }
  // 1 + 2^-11 - (1 + 2^-12)^2 is -2^-24 exactly; a rounded product gives 0.
  float a = 1 + 0x1p-11f;
  const float v = 1 + 0x1p-12f;
  aux::sger_sub_avx512(1, 1, &v, &v, &a, 1);
  EXPECT_EQ(a, -0x1p-24f);
}

}  // namespace

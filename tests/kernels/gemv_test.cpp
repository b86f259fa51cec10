// The matrix-vector kernels of every portable set against the oracle of the
// set's rounding rules, over every row and column remainder, with NaN gaps
// below each column and guard pages after A, x and y.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/kernels/guard.h"
#include "tests/kernels/reference.h"

namespace {

class GemvKernels : public KernelSetTest {};

double value(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> e(-12, 12);
  return std::ldexp(u(rng), e(rng));
}

TEST_P(GemvKernels, EveryRemainder) {
  const test_set_t& set = GetParam();
  std::mt19937_64 rng(7);
  for (int64_t m = 0; m <= 19; ++m)
    for (int64_t n = 0; n <= 13; ++n)
      for (int64_t pad : {0, 3}) {
        SCOPED_TRACE(testing::Message() << m << " x " << n << " lda " << m + pad);
        const int64_t lda = m + pad;
        const int64_t len = n == 0 ? 0 : (n - 1) * lda + m;
        guarded<double> a(len), x(n), y(m), want(m), y0(m);
        guarded<float> af(len);
        for (int64_t j = 0; j < n; ++j)
          for (int64_t i = 0; i < m; ++i) {
            af[i + j * lda] = static_cast<float>(value(rng));
            a[i + j * lda] = value(rng);
          }
        for (int64_t j = 0; j < n; ++j) x[j] = value(rng);
        for (int64_t i = 0; i < m; ++i) y0[i] = value(rng);

        auto check = [&](const char* what) {
          for (int64_t i = 0; i < m; ++i) ASSERT_EQ(bits(y[i]), bits(want[i])) << what << " row " << i;
        };
        for (int64_t i = 0; i < m; ++i) want[i] = y[i] = y0[i];
        k.dgemv_sub(m, n, a.get(), lda, x.get(), y.get());
        ref::gemv(set, false, false, m, n, a.get(), lda, x.get(), want.get());
        check("dgemv_sub");

        for (int64_t i = 0; i < m; ++i) want[i] = y0[i];  // y's old contents are not read
        k.dgemv_neg(m, n, a.get(), lda, x.get(), y.get());
        ref::gemv(set, true, false, m, n, a.get(), lda, x.get(), want.get());
        check("dgemv_neg");

        for (int64_t i = 0; i < m; ++i) want[i] = y[i] = y0[i];
        k.sdgemv_sub(m, n, af.get(), lda, x.get(), y.get());
        ref::gemv(set, false, true, m, n, af.get(), lda, x.get(), want.get());
        check("sdgemv_sub");

        // A loose double check keeps the oracle honest.
        for (int64_t i = 0; i < m; ++i) {
          double s = y0[i], scale = std::fabs(y0[i]);
          for (int64_t j = 0; j < n; ++j) {
            s -= static_cast<double>(af[i + j * lda]) * x[j];
            scale += std::fabs(static_cast<double>(af[i + j * lda]) * x[j]);
          }
          ASSERT_NEAR(y[i], s, 1e-14 * scale);
        }
      }
}

INSTANTIATE_TEST_SUITE_P(Sets, GemvKernels, ::testing::ValuesIn(test_sets()),
                         set_name);

}  // namespace

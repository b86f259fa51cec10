#include "kernels/avx2/kernels.h"
#include "kernels/gemv_impl.h"

namespace {
// Every product fused, no pair sums; prefetch A 160 bytes (float A: 96) and
// y 160 bytes ahead.
constexpr gemv_rules kRules{4, true, false, false, false, 160, 160};
constexpr gemv_rules kRulesFloatA{4, true, false, false, false, 96, 160};
}  // namespace

void dgemv_sub_avx2(int64_t m, int64_t n, const double* A, int64_t lda, const double* x,
                    double* y) {
  gemv<kRules, false>(m, n, A, lda, x, y);
}
void dgemv_neg_avx2(int64_t m, int64_t n, const double* A, int64_t lda, const double* x,
                    double* y) {
  gemv<kRules, true>(m, n, A, lda, x, y);
}
void sdgemv_sub_avx2(int64_t m, int64_t n, const float* A, int64_t lda, const double* x,
                     double* y) {
  gemv<kRulesFloatA, false>(m, n, A, lda, x, y);
}

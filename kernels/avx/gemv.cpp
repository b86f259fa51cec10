#include "kernels/avx/kernels.h"
#include "kernels/gemv_impl.h"

namespace {
// Pair sums on the 4-row block, the 2-row block and, except in sdgemv_sub,
// the last row; prefetch A 160 bytes (float A: 96) and y 224 bytes ahead.
constexpr gemv_rules kRules{4, false, true, true, true, 160, 224};
constexpr gemv_rules kRulesFloatA{4, false, true, true, false, 96, 224};
}  // namespace

void dgemv_sub_avx(int64_t m, int64_t n, const double* A, int64_t lda, const double* x, double* y) {
  gemv<kRules, false>(m, n, A, lda, x, y);
}
void dgemv_neg_avx(int64_t m, int64_t n, const double* A, int64_t lda, const double* x, double* y) {
  gemv<kRules, true>(m, n, A, lda, x, y);
}
void sdgemv_sub_avx(int64_t m, int64_t n, const float* A, int64_t lda, const double* x, double* y) {
  gemv<kRulesFloatA, false>(m, n, A, lda, x, y);
}

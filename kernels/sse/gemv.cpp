#include "kernels/gemv_impl.h"
#include "kernels/sse/kernels.h"

namespace {
// Pair sums on the 2-row block and the last row; no prefetches.
constexpr gemv_rules kRules{2, false, false, true, true, 0, 0};
}  // namespace

void dgemv_sub_sse(int64_t m, int64_t n, const double* A, int64_t lda, const double* x, double* y) {
  gemv<kRules, false>(m, n, A, lda, x, y);
}
void dgemv_neg_sse(int64_t m, int64_t n, const double* A, int64_t lda, const double* x, double* y) {
  gemv<kRules, true>(m, n, A, lda, x, y);
}
void sdgemv_sub_sse(int64_t m, int64_t n, const float* A, int64_t lda, const double* x, double* y) {
  gemv<kRules, false>(m, n, A, lda, x, y);
}

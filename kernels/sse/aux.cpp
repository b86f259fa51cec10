/*
 * Gives each auxiliary SSE kernel a plain, non-template entry point. Every function passes its
 * arguments unchanged to the same-named static member of K, the one aux_kernels instantiation
 * whose shape is fixed below. init.cpp stores these addresses in the kernel table, so callers
 * reach them only through KRT_global.kernels.
 */
#include "kernels/aux_impl.h"
#include "kernels/sse/kernels.h"

namespace {
// Two doubles or four floats per vector; row sums 8 rows, copies 8 elements,
// scaling and rank-1 update 16, column sums in two lanes.
using K = aux_kernels<aux_shape<2, 4, 8, 8, 16, 2>>;
}  // namespace

double dmaxabs_sse(int64_t n, const double* x) { return K::dmaxabs(n, x); }
void dcolsum_abs_sse(int64_t m, int64_t n, const double* A, int64_t lda, double* s) {
  K::dcolsum_abs(m, n, A, lda, s);
}
void drowsum_abs_sse(int64_t m, int64_t n, const double* A, int64_t lda, double* s) {
  K::drowsum_abs(m, n, A, lda, s);
}
uint32_t sxor_check_sse(int64_t m, int64_t n, const float* A, int64_t lda) {
  return K::sxor_check(m, n, A, lda);
}
void dcopy_sse(int64_t n, const double* x, double* y) { K::dcopy(n, x, y); }
void dadd_sse(int64_t n, const double* x, double* y) { K::dadd(n, x, y); }
void sscal_sse(int64_t n, float* x, float alpha) { K::sscal(n, x, alpha); }
void sger_sub_sse(int64_t m, int64_t n, const float* x, const float* y, float* A, int64_t lda) {
  K::sger_sub(m, n, x, y, A, lda);
}
// A is double and B is float, so the copy also narrows each element; fanout.cpp splits the work by
// columns.
void d2s_copy_sse(int64_t m, int64_t n, const double* A, int64_t lda, float* B, int64_t ldb) {
  K::d2s_copy(m, n, A, lda, B, ldb);
}
void mem_touch_sse(int64_t n, void* buf) { K::mem_touch(n, buf); }

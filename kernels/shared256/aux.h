// Bodies of the 256-bit auxiliary kernels; the AVX and AVX2 sets each
// instantiate their own copy (avx_aux<2>, avx_aux<3>).
#pragma once
#include "kernels/aux_impl.h"
#include "kernels/shared256/kernels.h"

namespace {
// Four doubles or eight floats per vector; row sums 16 rows, copies 16
// elements, scaling and rank-1 update 32, column sums in four lanes.
using avx_aux_k = aux_kernels<aux_shape<4, 8, 16, 16, 32, 4>>;
}  // namespace

template <int Set>
double avx_aux<Set>::dmaxabs_avx(int64_t n, const double* x) {
  return avx_aux_k::dmaxabs(n, x);
}
template <int Set>
void avx_aux<Set>::dcolsum_abs_avx(int64_t m, int64_t n, const double* A, int64_t lda, double* s) {
  avx_aux_k::dcolsum_abs(m, n, A, lda, s);
}
template <int Set>
void avx_aux<Set>::drowsum_abs_avx(int64_t m, int64_t n, const double* A, int64_t lda, double* s) {
  avx_aux_k::drowsum_abs(m, n, A, lda, s);
}
template <int Set>
uint32_t avx_aux<Set>::sxor_check_avx(int64_t m, int64_t n, const float* A, int64_t lda) {
  return avx_aux_k::sxor_check(m, n, A, lda);
}
template <int Set>
void avx_aux<Set>::dcopy_avx(int64_t n, const double* x, double* y) {
  avx_aux_k::dcopy(n, x, y);
}
template <int Set>
void avx_aux<Set>::dadd_avx(int64_t n, const double* x, double* y) {
  avx_aux_k::dadd(n, x, y);
}
template <int Set>
void avx_aux<Set>::sscal_avx(int64_t n, float* x, float alpha) {
  avx_aux_k::sscal(n, x, alpha);
}
template <int Set>
void avx_aux<Set>::sger_sub_avx(int64_t m, int64_t n, const float* x, const float* y, float* A,
                                int64_t lda) {
  avx_aux_k::sger_sub(m, n, x, y, A, lda);
}
template <int Set>
void avx_aux<Set>::d2s_copy_avx(int64_t m, int64_t n, const double* A, int64_t lda, float* B,
                                int64_t ldb) {
  avx_aux_k::d2s_copy(m, n, A, lda, B, ldb);
}
template <int Set>
void avx_aux<Set>::mem_touch_avx(int64_t n, void* buf) {
  avx_aux_k::mem_touch(n, buf);
}

// The kernel table: sixteen blocking parameters and 25 entry points, filled
// once at start-up by the selected kernel set's initialiser and read without
// locks afterwards.
//
// Calling convention of every kernel: counts and leading dimensions are
// int64 element counts, never negative; matrices are column-major, A(i,j) at
// A[i + j*lda]; a kernel keeps no state, reads no global, allocates nothing
// and never fails; every update computes C := C - A*B.
#pragma once
#include <cstdint>

using KRT_dmaxabs_fn = double (*)(int64_t n, const double* x);
using KRT_dsum_abs_fn = void (*)(int64_t m, int64_t n, const double* A, int64_t lda, double* s);
using KRT_sxor_check_fn = uint32_t (*)(int64_t m, int64_t n, const float* A, int64_t lda);
using KRT_dvec2_fn = void (*)(int64_t n, const double* x, double* y);
using KRT_sscal_fn = void (*)(int64_t n, float* x, float alpha);
using KRT_sger_sub_fn = void (*)(int64_t m, int64_t n, const float* x, const float* y, float* A,
                                 int64_t lda);
using KRT_d2s_copy_fn = void (*)(int64_t m, int64_t n, const double* A, int64_t lda, float* B,
                                 int64_t ldb);
using KRT_mem_touch_fn = void (*)(int64_t n, void* buf);
using KRT_pack_fn = void (*)(int64_t k, int64_t mn, const float* A, int64_t lda, float* dst);
using KRT_pack_upd_fn = void (*)(int64_t k, int64_t mn, const float* A, int64_t lda, void* dst);
using KRT_dgemv_fn = void (*)(int64_t m, int64_t n, const double* A, int64_t lda, const double* x,
                              double* y);
using KRT_sdgemv_fn = void (*)(int64_t m, int64_t n, const float* A, int64_t lda, const double* x,
                               double* y);
using KRT_gemm_sub_fn = void (*)(int64_t m, int64_t n, int64_t k, const float* Ap, const float* Bp,
                                 float* C, int64_t ldc);
using KRT_trsm_llu_pack_fn = void (*)(int64_t m, int64_t n, int64_t k, const float* Lp,
                                      float* Bp_out, float* B, int64_t ldb);
using KRT_trsm_run_pack_fn = void (*)(int64_t m, int64_t n, int64_t k, float* Ap_out,
                                      const float* Up, float* B, int64_t ldb);
using KRT_gemm_sub_upd_fn = void (*)(int64_t m, int64_t n, int64_t k, const void* Ap,
                                     const void* Bp, float* C, int64_t ldc);
using KRT_srand_fill_fn = void (*)(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add,
                                   float* x);
using KRT_drand_fill_fn = void (*)(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add,
                                   double* x);
using KRT_srand_axpy_fn = void (*)(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add,
                                   float* y, float alpha);
using KRT_drand_axpy_fn = void (*)(int64_t n, uint64_t s0, const uint64_t* mul, const uint64_t* add,
                                   double* y, double alpha);

// Each set's initialiser fills the table by slot name (designated
// initialisers, in declaration order), so two slots of one type cannot trade
// places unnoticed. A set that differs from another in a few slots starts
// from that set's initialiser and then writes its own slots and parameters:
//
//   void init_kernel_table_avx512_e3(KRT_global_t* g) {
//     init_kernel_table_avx512(g);
//     KRT_kernel_table_t& k = g->kernels;
//     k.upd_kpack = 2;
//     k.upd_kb = 768;
//     k.upd_bf16 = 1;
//     k.upd_elem_size = 2;
//     k.pack_a_upd = pack_a_upd_bf16;
//     k.pack_b_upd = pack_b_upd_bf16;
//     k.gemm_sub_upd = gemm_sub_upd_bf16;
//   }
//
// The update slots (pack_a_upd, pack_b_upd, gemm_sub_upd) take the update
// path's packs untyped; a set whose update form is its single-precision pack
// fills them with typed entries of its own over the same code.
struct KRT_kernel_table_t {
  // Single-precision group (panel factorization and solves).
  int32_t mr, nr, kpack, mc, nc, kb;
  // Trailing-update group.
  int32_t upd_mr, upd_nr, upd_kpack, upd_mc, upd_nc, upd_kb;
  int32_t upd_bf16, bf16, upd_elem_size, elem_size;

  // Entry points in slot order (slots 1 to 25).
  KRT_dmaxabs_fn dmaxabs;
  KRT_dsum_abs_fn dcolsum_abs;
  KRT_dsum_abs_fn drowsum_abs;
  KRT_sxor_check_fn sxor_check;
  KRT_dvec2_fn dcopy;
  KRT_dvec2_fn dadd;
  KRT_sscal_fn sscal;
  KRT_sger_sub_fn sger_sub;
  KRT_d2s_copy_fn d2s_copy;
  KRT_mem_touch_fn mem_touch;
  KRT_pack_fn pack_a;
  KRT_pack_fn pack_b;
  KRT_pack_upd_fn pack_a_upd;
  KRT_pack_upd_fn pack_b_upd;
  KRT_dgemv_fn dgemv_sub;
  KRT_dgemv_fn dgemv_neg;
  KRT_sdgemv_fn sdgemv_sub;
  KRT_gemm_sub_fn gemm_sub;
  KRT_trsm_llu_pack_fn trsm_llu_pack;
  KRT_trsm_run_pack_fn trsm_run_pack;
  KRT_gemm_sub_upd_fn gemm_sub_upd;
  KRT_srand_fill_fn srand_fill;
  KRT_drand_fill_fn drand_fill;
  KRT_srand_axpy_fn srand_axpy;
  KRT_drand_axpy_fn drand_axpy;
};

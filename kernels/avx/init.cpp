/*
 * Fills the global kernel table for the AVX set with its blocking sizes, element formats and the
 * entry point of every kernel. The update-path values repeat the main ones, because pack_a_upd_avx
 * only forwards to pack_a_avx and so writes the same 4-byte single-precision panels.
 */
#include "base/global.h"
#include "kernels/avx/kernels.h"
#include "kernels/avx/level3.h"
#include "kernels/registry.h"

void init_kernel_table_avx(KRT_global_t* g) {
  using aux = avx_aux<2>;
  using rnd = avx_rand<2>;
  using pack = avx_pack<2>;
  // mr and nr must match the 16 x 4 register tile of krt_avx::Set. mc 192 is twelve slivers of 16
  // rows, and nc 96 is 24 times nr.
  g->kernels = KRT_kernel_table_t{
      .mr = 16,
      .nr = 4,
      .kpack = 1,
      .mc = 192,
      .nc = 96,
      .kb = 256,
      .upd_mr = 16,
      .upd_nr = 4,
      .upd_kpack = 1,
      .upd_mc = 192,
      .upd_nc = 96,
      .upd_kb = 256,
      .upd_bf16 = 0,
      .bf16 = 0,
      .upd_elem_size = 4,
      .elem_size = 4,
      .dmaxabs = aux::dmaxabs_avx,
      .dcolsum_abs = aux::dcolsum_abs_avx,
      .drowsum_abs = aux::drowsum_abs_avx,
      .sxor_check = aux::sxor_check_avx,
      .dcopy = aux::dcopy_avx,
      .dadd = aux::dadd_avx,
      .sscal = aux::sscal_avx,
      .sger_sub = aux::sger_sub_avx,
      .d2s_copy = aux::d2s_copy_avx,
      .mem_touch = aux::mem_touch_avx,
      .pack_a = pack_a_avx,
      .pack_b = pack::pack_b_avx,
      .pack_a_upd = pack_a_upd_avx,
      .pack_b_upd = pack::pack_b_upd_avx,
      .dgemv_sub = dgemv_sub_avx,
      .dgemv_neg = dgemv_neg_avx,
      .sdgemv_sub = sdgemv_sub_avx,
      .gemm_sub = gemm_sub_avx,
      .trsm_llu_pack = trsm_llu_pack_avx,
      .trsm_run_pack = trsm_run_pack_avx,
      .gemm_sub_upd = gemm_sub_upd_avx,
      .srand_fill = rnd::srand_fill_avx,
      .drand_fill = rnd::drand_fill_avx,
      .srand_axpy = rnd::srand_axpy_avx,
      .drand_axpy = rnd::drand_axpy_avx,
  };
}

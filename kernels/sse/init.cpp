/*
 * Installs the SSE4_2 kernels with one call that fills g->kernels with blocking sizes and function
 * pointers. Later code reads those pointers instead of naming any kernel, so this must run before
 * any table slot is used.
 */
#include "base/global.h"
#include "kernels/registry.h"
#include "kernels/sse/kernels.h"
#include "kernels/sse/level3.h"

void init_kernel_table_sse4_2(KRT_global_t* g) {
  // mr 8 and nr 4 are the 8 x 4 register tile of tile.h. The upd_ sizes repeat the main ones, and
  // both element sizes are 4, because the update packs write the plain float pack.
  g->kernels = KRT_kernel_table_t{
      .mr = 8, .nr = 4, .kpack = 1, .mc = 192, .nc = 96, .kb = 256,
      .upd_mr = 8, .upd_nr = 4, .upd_kpack = 1, .upd_mc = 192, .upd_nc = 96, .upd_kb = 256,
      .upd_bf16 = 0, .bf16 = 0, .upd_elem_size = 4, .elem_size = 4,
      .dmaxabs = dmaxabs_sse,
      .dcolsum_abs = dcolsum_abs_sse,
      .drowsum_abs = drowsum_abs_sse,
      .sxor_check = sxor_check_sse,
      .dcopy = dcopy_sse,
      .dadd = dadd_sse,
      .sscal = sscal_sse,
      .sger_sub = sger_sub_sse,
      .d2s_copy = d2s_copy_sse,
      .mem_touch = mem_touch_sse,
      .pack_a = pack_a_sse,
      .pack_b = pack_b_sse,
      .pack_a_upd = pack_a_upd_sse,
      .pack_b_upd = pack_b_upd_sse,
      .dgemv_sub = dgemv_sub_sse,
      .dgemv_neg = dgemv_neg_sse,
      .sdgemv_sub = sdgemv_sub_sse,
      .gemm_sub = gemm_sub_sse,
      .trsm_llu_pack = trsm_llu_pack_sse,
      .trsm_run_pack = trsm_run_pack_sse,
      .gemm_sub_upd = gemm_sub_upd_sse,
      .srand_fill = srand_fill_sse,
      .drand_fill = drand_fill_sse,
      .srand_axpy = srand_axpy_sse,
      .drand_axpy = drand_axpy_sse,
  };
}

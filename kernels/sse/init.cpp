#include "base/global.h"
#include "kernels/select.h"
#include "kernels/sse/kernels.h"
#include "kernels/sse/level3.h"

void init_kernel_table_sse4_2(KRT_global_t* g) {
  g->kernels = KRT_kernel_table_t{
      // mr nr kpack mc nc kb
      8, 4, 1, 192, 96, 256,
      // upd_mr upd_nr upd_kpack upd_mc upd_nc upd_kb
      8, 4, 1, 192, 96, 256,
      // upd_bf16 bf16 upd_elem_size elem_size
      0, 0, 4, 4,
      dmaxabs_sse, dcolsum_abs_sse, drowsum_abs_sse, sxor_check_sse, dcopy_sse, dadd_sse,
      sscal_sse, sger_sub_sse, d2s_copy_sse, mem_touch_sse,
      pack_a_sse, pack_b_sse,
      // The update path shares the factorization's packed format.
      reinterpret_cast<KRT_pack_upd_fn>(pack_a_sse), reinterpret_cast<KRT_pack_upd_fn>(pack_b_sse),
      dgemv_sub_sse, dgemv_neg_sse, sdgemv_sub_sse,
      gemm_sub_sse, trsm_llu_pack_sse, trsm_run_pack_sse,
      reinterpret_cast<KRT_gemm_sub_upd_fn>(gemm_sub_sse),
      srand_fill_sse, drand_fill_sse, srand_axpy_sse, drand_axpy_sse};
}

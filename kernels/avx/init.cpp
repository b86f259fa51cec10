#include "base/global.h"
#include "kernels/avx/kernels.h"
#include "kernels/avx/level3.h"
#include "kernels/select.h"

void init_kernel_table_avx(KRT_global_t* g) {
  using aux = avx_aux<2>;
  using rnd = avx_rand<2>;
  g->kernels = KRT_kernel_table_t{
      // mr nr kpack mc nc kb
      16, 4, 1, 192, 96, 256,
      // upd_mr upd_nr upd_kpack upd_mc upd_nc upd_kb
      16, 4, 1, 192, 96, 256,
      // upd_bf16 bf16 upd_elem_size elem_size
      0, 0, 4, 4,
      aux::dmaxabs_avx, aux::dcolsum_abs_avx, aux::drowsum_abs_avx, aux::sxor_check_avx,
      aux::dcopy_avx, aux::dadd_avx, aux::sscal_avx, aux::sger_sub_avx, aux::d2s_copy_avx,
      aux::mem_touch_avx,
      pack_a_avx, avx_pack<2>::pack_b_avx,
      // The update path shares the factorization's packed format.
      reinterpret_cast<KRT_pack_upd_fn>(pack_a_avx),
      reinterpret_cast<KRT_pack_upd_fn>(avx_pack<2>::pack_b_avx),
      dgemv_sub_avx, dgemv_neg_avx, sdgemv_sub_avx,
      gemm_sub_avx, trsm_llu_pack_avx, trsm_run_pack_avx,
      reinterpret_cast<KRT_gemm_sub_upd_fn>(gemm_sub_avx),
      rnd::srand_fill_avx, rnd::drand_fill_avx, rnd::srand_axpy_avx, rnd::drand_axpy_avx};
}

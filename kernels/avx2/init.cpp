#include "base/global.h"
#include "kernels/avx2/kernels.h"
#include "kernels/avx2/level3.h"
#include "kernels/select.h"

void init_kernel_table_avx2(KRT_global_t* g) {
  using aux = avx_aux<3>;
  using rnd = avx_rand<3>;
  g->kernels = KRT_kernel_table_t{
      // mr nr kpack mc nc kb
      24, 4, 1, 192, 96, 192,
      // upd_mr upd_nr upd_kpack upd_mc upd_nc upd_kb
      24, 4, 1, 192, 96, 192,
      // upd_bf16 bf16 upd_elem_size elem_size
      0, 0, 4, 4,
      aux::dmaxabs_avx, aux::dcolsum_abs_avx, aux::drowsum_abs_avx, aux::sxor_check_avx,
      aux::dcopy_avx, aux::dadd_avx, aux::sscal_avx, aux::sger_sub_avx, aux::d2s_copy_avx,
      aux::mem_touch_avx,
      pack_a_avx2, avx_pack<3>::pack_b_avx,
      // The update path shares the factorization's packed format.
      reinterpret_cast<KRT_pack_upd_fn>(pack_a_avx2),
      reinterpret_cast<KRT_pack_upd_fn>(avx_pack<3>::pack_b_avx),
      dgemv_sub_avx2, dgemv_neg_avx2, sdgemv_sub_avx2,
      gemm_sub_avx2, trsm_llu_pack_avx2, trsm_run_pack_avx2,
      reinterpret_cast<KRT_gemm_sub_upd_fn>(gemm_sub_avx2),
      rnd::srand_fill_avx, rnd::drand_fill_avx, rnd::srand_axpy_avx, rnd::drand_axpy_avx};
}

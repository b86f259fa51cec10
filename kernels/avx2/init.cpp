/*
 * Fills the global kernel table for the AVX2 set with its blocking sizes, element formats and
 * kernel entry points. The slots whose names end in _avx are the 256-bit templates instantiated
 * for this set as avx_aux<3>, avx_rand<3> and avx_pack<3>, not the AVX set's objects.
 */
#include "base/global.h"
#include "kernels/avx2/kernels.h"
#include "kernels/avx2/level3.h"
#include "kernels/registry.h"

void init_kernel_table_avx2(KRT_global_t* g) {
  using aux = avx_aux<3>;
  using rnd = avx_rand<3>;
  using pack = avx_pack<3>;
  // mr and nr match the 24 x 4 tile of krt_avx2::Set. mc 192 is eight slivers of 24 rows, and nc
  // 96 is 24 times nr. kb is 192 here, against 256 for AVX.
  g->kernels = KRT_kernel_table_t{
      .mr = 24,
      .nr = 4,
      .kpack = 1,
      .mc = 192,
      .nc = 96,
      .kb = 192,
      .upd_mr = 24,
      .upd_nr = 4,
      .upd_kpack = 1,
      .upd_mc = 192,
      .upd_nc = 96,
      .upd_kb = 192,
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
      .pack_a = pack_a_avx2,
      .pack_b = pack::pack_b_avx,
      .pack_a_upd = pack_a_upd_avx2,
      .pack_b_upd = pack::pack_b_upd_avx,
      .dgemv_sub = dgemv_sub_avx2,
      .dgemv_neg = dgemv_neg_avx2,
      .sdgemv_sub = sdgemv_sub_avx2,
      .gemm_sub = gemm_sub_avx2,
      .trsm_llu_pack = trsm_llu_pack_avx2,
      .trsm_run_pack = trsm_run_pack_avx2,
      .gemm_sub_upd = gemm_sub_upd_avx2,
      .srand_fill = rnd::srand_fill_avx,
      .drand_fill = rnd::drand_fill_avx,
      .srand_axpy = rnd::srand_axpy_avx,
      .drand_axpy = rnd::drand_axpy_avx,
  };
}

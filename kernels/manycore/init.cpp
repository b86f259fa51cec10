/*
 * Fills the global kernel table for the many-core set. It records the blocking sizes of its 16 x
 * 28 register tiles and points each slot at this set's instances of the shared auxiliary,
 * matrix-vector and random kernels, its own packers and its level-3 kernels.
 */
#include "base/global.h"
#include "kernels/manycore/kernels.h"
#include "kernels/manycore/level3.h"
#include "kernels/registry.h"

void init_kernel_table_avx512_trq(KRT_global_t* g) {
  using aux = avx512_aux<4>;
  using gemv = avx512_gemv<4>;
  using rnd = avx_rand<4>;
  // mr and nr match Set::mr and Set::nr and the 16-row and 28-column packs. The update path
  // repeats every size, with kpack 1, element size 4 and bf16 off, because its packers and
  // gemm_sub_upd use the same single-precision forms.
  g->kernels = KRT_kernel_table_t{
      .mr = 16,
      .nr = 28,
      .kpack = 1,
      .mc = 192,
      .nc = 224,
      .kb = 336,
      .upd_mr = 16,
      .upd_nr = 28,
      .upd_kpack = 1,
      .upd_mc = 192,
      .upd_nc = 224,
      .upd_kb = 336,
      .upd_bf16 = 0,
      .bf16 = 0,
      .upd_elem_size = 4,
      .elem_size = 4,
      .dmaxabs = aux::dmaxabs_avx512,
      .dcolsum_abs = aux::dcolsum_abs_avx512,
      .drowsum_abs = aux::drowsum_abs_avx512,
      .sxor_check = aux::sxor_check_avx512,
      .dcopy = aux::dcopy_avx512,
      .dadd = aux::dadd_avx512,
      .sscal = aux::sscal_avx512,
      .sger_sub = aux::sger_sub_avx512,
      .d2s_copy = aux::d2s_copy_avx512,
      .mem_touch = aux::mem_touch_avx512,
      .pack_a = pack_a_avx512_trq,
      .pack_b = pack_b_avx512_trq,
      .pack_a_upd = pack_a_upd_avx512_trq,
      .pack_b_upd = pack_b_upd_avx512_trq,
      .dgemv_sub = gemv::dgemv_sub_avx512,
      .dgemv_neg = gemv::dgemv_neg_avx512,
      .sdgemv_sub = gemv::sdgemv_sub_avx512,
      .gemm_sub = gemm_sub_avx512_trq,
      .trsm_llu_pack = trsm_llu_pack_avx512_trq,
      .trsm_run_pack = trsm_run_pack_avx512_trq,
      .gemm_sub_upd = gemm_sub_upd_avx512_trq,
      .srand_fill = rnd::srand_fill_avx,
      .drand_fill = rnd::drand_fill_avx,
      .srand_axpy = rnd::srand_axpy_avx,
      .drand_axpy = rnd::drand_axpy_avx,
  };
}

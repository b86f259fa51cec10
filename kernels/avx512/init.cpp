/*
 * Fills the global kernel table for the AVX512 set with the 48 x 8 packers, the 512-bit random
 * streams, and the AVX-512 auxiliary and matrix-vector instances. pack_a_upd_avx512 and
 * pack_b_upd_avx512 only forward to the float packers, so the upd_ values repeat the main ones.
 */
#include "base/global.h"
#include "kernels/avx512/kernels.h"
#include "kernels/avx512/level3.h"
#include "kernels/registry.h"

// Also the first step of the bf16 and tile levels' initialisers, which then
// write their own update slots and parameters.
void init_kernel_table_avx512(KRT_global_t* g) {
  using aux = avx512_aux<6>;
  using gemv = avx512_gemv<6>;
  // mr 48 and nr 8 are the packers' widest slivers; mc 192 is four 48-row slivers and nc 96 is
  // twelve 8-column ones. The assignment replaces the whole table, so any later initialiser must
  // write its own slots after this call.
  g->kernels = KRT_kernel_table_t{
      .mr = 48,
      .nr = 8,
      .kpack = 1,
      .mc = 192,
      .nc = 96,
      .kb = 384,
      .upd_mr = 48,
      .upd_nr = 8,
      .upd_kpack = 1,
      .upd_mc = 192,
      .upd_nc = 96,
      .upd_kb = 384,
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
      .pack_a = pack_a_avx512,
      .pack_b = pack_b_avx512,
      .pack_a_upd = pack_a_upd_avx512,
      .pack_b_upd = pack_b_upd_avx512,
      .dgemv_sub = gemv::dgemv_sub_avx512,
      .dgemv_neg = gemv::dgemv_neg_avx512,
      .sdgemv_sub = gemv::sdgemv_sub_avx512,
      .gemm_sub = gemm_sub_avx512,
      .trsm_llu_pack = trsm_llu_pack_avx512,
      .trsm_run_pack = trsm_run_pack_avx512,
      .gemm_sub_upd = gemm_sub_upd_avx512,
      .srand_fill = srand_fill_avx512,
      .drand_fill = drand_fill_avx512,
      .srand_axpy = srand_axpy_avx512,
      .drand_axpy = drand_axpy_avx512,
  };
}

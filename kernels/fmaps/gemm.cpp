// The start-up choice between the two forms of the update. Built without
// vector flags: the choice runs at load time on any processor.
#include "kernels/fmaps/level3.h"
#include "platform/cpuid.h"

namespace {

const KRT_gemm_sub_fn chosen_form = KRT_fmaps_form();

}  // namespace

KRT_gemm_sub_fn KRT_fmaps_real_form() {
#ifdef KRT_FMAPS_REAL
  return gemm_sub_4fmaps_real;
#else
  return nullptr;
#endif
}

KRT_gemm_sub_fn KRT_fmaps_form() {
  const KRT_gemm_sub_fn real = KRT_fmaps_real_form();
  // The instruction runs only where the hardware has it, whatever processor
  // a test simulates.
  return real && KRT_cpu_hardware_has(KRT_CPU_AVX512_4FMAPS) ? real : gemm_sub_4fmaps_soft;
}

void gemm_sub_4fmaps(int64_t m, int64_t n, int64_t k, const float* Ap, const float* Bp, float* C,
                     int64_t ldc) {
  chosen_form(m, n, k, Ap, Bp, C, ldc);
}

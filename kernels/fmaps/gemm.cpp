// The start-up choice between the two forms of the update. Built without
// vector flags: the choice runs at load time on any processor.
#include "kernels/fmaps/level3.h"
#include "platform/cpuid.h"

namespace {

// AVX512_4FMAPS: CPUID leaf 7, sub-leaf 0, EDX bit 3.
constexpr uint32_t leaf7_edx_4fmaps = 1u << 3;

bool hardware_has_4fmaps() {
  if (KRT_cpuid_hardware(0, 0).eax < 7) return false;
  return (KRT_cpuid_hardware(7, 0).edx & leaf7_edx_4fmaps) != 0;
}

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
  return real && hardware_has_4fmaps() ? real : gemm_sub_4fmaps_soft;
}

void gemm_sub_4fmaps(int64_t m, int64_t n, int64_t k, const float* Ap, const float* Bp, float* C,
                     int64_t ldc) {
  chosen_form(m, n, k, Ap, Bp, C, ldc);
}

// The update kernel of the 4FMAPS set's quad-grouped path: C := C - A*B on an
// A panel of the many-core set's 16-row form and a B panel of pack_b_4fmaps,
// in 16 x 28 register tiles of four-step negated multiply-adds.
//
// The kernel exists in two forms of the four-step multiply-add with the same
// results to the bit: the instruction itself (built only where the compiler
// takes its flag; KRT_FMAPS_REAL is then defined) and fused multiply-adds in
// its order. gemm_sub_4fmaps runs the form chosen once, at start-up, from
// what the processor hardware reports.
//
// A is read up to 256 bytes past the packed block (12 h + 64 past a sliver
// of h rows); those values never reach a result.
#pragma once
#include <cstdint>

#include "base/kernel_table.h"

void gemm_sub_4fmaps(int64_t m, int64_t n, int64_t k, const float* Ap, const float* Bp, float* C,
                     int64_t ldc);

void gemm_sub_4fmaps_soft(int64_t m, int64_t n, int64_t k, const float* Ap, const float* Bp,
                          float* C, int64_t ldc);
#ifdef KRT_FMAPS_REAL
void gemm_sub_4fmaps_real(int64_t m, int64_t n, int64_t k, const float* Ap, const float* Bp,
                          float* C, int64_t ldc);
#endif

// The real form, or null where the compiler could not build it.
KRT_gemm_sub_fn KRT_fmaps_real_form();

// The form this processor calls for: the instruction when it is built and
// the hardware itself (not a simulated processor) reports AVX512_4FMAPS,
// the fused multiply-adds otherwise.
KRT_gemm_sub_fn KRT_fmaps_form();

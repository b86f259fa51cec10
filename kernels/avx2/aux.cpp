/*
 * Instantiates the shared 256-bit auxiliary kernels once, for the AVX2 set.
 */
#include "kernels/shared256/aux.h"
#include "kernels/avx2/kernels.h"

template struct avx_aux<3>;

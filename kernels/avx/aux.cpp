/*
 * Instantiates the shared 256-bit auxiliary kernels once, for the AVX set.
 */
#include "kernels/shared256/aux.h"
#include "kernels/avx/kernels.h"

template struct avx_aux<2>;

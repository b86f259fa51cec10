/*
 * Instantiates the shared 256-bit random-stream kernels once, for the AVX set.
 */
#include "kernels/shared256/rand.h"
#include "kernels/avx/kernels.h"

template struct avx_rand<2>;

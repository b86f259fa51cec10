/*
 * Instantiates the shared 256-bit random-stream kernels once, for the AVX2 set.
 */
#include "kernels/shared256/rand.h"
#include "kernels/avx2/kernels.h"

template struct avx_rand<3>;

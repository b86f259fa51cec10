/*
 * Emits the one instance of the 256-bit sets' avx_rand<4> that kernels.h declares extern.
 */
#include "kernels/shared256/rand.h"
#include "kernels/manycore/kernels.h"

template struct avx_rand<4>;

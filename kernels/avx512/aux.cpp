/*
 * Instantiates the auxiliary kernels shared by every AVX-512 level, for this set.
 */
#include "kernels/avx512/kernels.h"
#include "kernels/shared512/aux_impl.h"

template struct avx512_aux<6>;

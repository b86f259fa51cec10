/*
 * Instantiates the matrix-vector kernels shared by every AVX-512 level, for this set.
 */
#include "kernels/avx512/kernels.h"
#include "kernels/shared512/gemv_impl.h"

template struct avx512_gemv<6>;

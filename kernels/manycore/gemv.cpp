/*
 * Emits the one instance of avx512_gemv<4> that kernels.h declares extern.
 */
#include "kernels/manycore/kernels.h"
#include "kernels/shared512/gemv_impl.h"

template struct avx512_gemv<4>;

/*
 * Emits the one instance of avx512_aux<4> that kernels.h declares extern.
 */
#include "kernels/manycore/kernels.h"
#include "kernels/shared512/aux_impl.h"

template struct avx512_aux<4>;

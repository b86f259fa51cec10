#include "kernels/avx/aux_shared.h"

template struct avx_aux<2>;

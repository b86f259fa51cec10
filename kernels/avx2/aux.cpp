#include "kernels/avx2/kernels.h"
#include "kernels/shared256/aux.h"

template struct avx_aux<3>;

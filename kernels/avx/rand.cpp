#include "kernels/avx/kernels.h"
#include "kernels/shared256/rand.h"

template struct avx_rand<2>;

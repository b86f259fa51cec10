#include "kernels/avx2/kernels.h"
#include "kernels/shared256/rand.h"

template struct avx_rand<3>;

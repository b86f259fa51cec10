#include "kernels/avx/rand_shared.h"

template struct avx_rand<3>;

// The 512-bit single-precision fused multiply-add peak: sixteen independent
// chains for `iterations` steps; returns the floating-point operations done.
#pragma once
#include <cstdint>

double peak_loop_avx512(int64_t iterations);

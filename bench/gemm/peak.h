// Tight multiply-add loops, one per vector width, that bound what a
// single-precision kernel of that set can reach on one core. Each returns the
// number of floating-point operations it performed.
#pragma once
#include <cstdint>

double peak_loop_sse(int64_t iterations);   // four-float multiply, then add
double peak_loop_avx(int64_t iterations);   // eight-float multiply, then add
double peak_loop_avx2(int64_t iterations);  // eight-float fused multiply-add

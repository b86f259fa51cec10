// Level-3 kernel of this set: the trailing update on the tile unit.
#pragma once
#include <cstdint>

// C := C - A B on blocks of 32 x 32, Ap and Bp as the set's packers wrote
// them for the same m, n and k.
void gemm_sub_upd_amx(int64_t m, int64_t n, int64_t k, const void* Ap, const void* Bp, float* C,
                      int64_t ldc);

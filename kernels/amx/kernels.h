// Kernels of the AMX set (level 128) of its own: the bf16 tile packers of the
// trailing update. The A side stores -A, so that the tile update, which only
// adds, subtracts. Both write 2 x (rows or columns) x roundup(k, 32) bytes:
// k runs in chunks of 32, zero-filled beyond k.
#pragma once
#include <cstdint>

// Rows in blocks of 32 (the last one compact), each a run of 32-deep k
// chunks; per chunk one tile of 16 k-pair rows of the block's rows 0-15 and,
// at byte 1024, one of its rows 16 and up.
void pack_a_upd_amx(int64_t k, int64_t m, const float* A, int64_t lda, void* dst);

// Columns in blocks of 32 (the last one compact), each a run of 32-deep k
// chunks; per chunk one 64-byte row per column, columns 16 and up forming a
// second tile at byte 1024.
void pack_b_upd_amx(int64_t k, int64_t n, const float* B, int64_t ldb, void* dst);

// Scalar oracles of the level-3 kernels and of the packed formats they read
// and write, written plainly from the operation order each kernel fixes.
#pragma once
#include <cstdint>
#include <vector>

#include "tests/support/kernel_sets.h"

using krt_test::Rule;

struct Sliver {
  int64_t start;
  int64_t size;
};
// Full slivers of s, then one per set bit of the rest, largest first.
std::vector<Sliver> ref_slivers(int64_t extent, int64_t s);

// A-side pack (slivers of mr rows) of the m x k block A; B-side pack (slivers
// of nr columns) of the k x n block B.
void ref_pack_a(int64_t k, int64_t m, const float* A, int64_t lda, int64_t mr, float* dst);
void ref_pack_b(int64_t k, int64_t n, const float* B, int64_t ldb, int64_t nr, float* dst);

// C := C - A*B from column-major A (m x k) and B (k x n).
void ref_gemm_sub(Rule rule, int64_t m, int64_t n, int64_t k, const float* A, int64_t lda,
                  const float* B, int64_t ldb, float* C, int64_t ldc);
// B := B*inv(U), U upper with its diagonal, column-major n x n; the column
// tiles (slivers of nr) shape the order of operations.
void ref_trsm_run(Rule rule, int64_t nr, int64_t m, int64_t n, const float* U, int64_t ldu, float* B,
                  int64_t ldb);
// B := inv(L)*B, L unit lower, column-major m x m; the row slivers of mr
// shape the order of operations.
void ref_trsm_llu(Rule rule, int64_t mr, int64_t m, int64_t n, const float* L, int64_t ldl,
                  float* B, int64_t ldb);

// Makes the n x n values v (in [-1, 1)) an upper factor: a diagonal of
// magnitude 1 to 2, a small part above it, and below it infinities and NaNs
// that a solve must never read.
void ref_make_upper(int64_t n, float* v);
// Makes the m x m values v a unit lower factor: a small strictly lower
// part, and on and above the diagonal NaN, infinities and huge values that
// would show at once if read.
void ref_make_unit_lower(int64_t m, float* v);

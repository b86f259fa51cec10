// KRT_matrix_t: the local pieces of one test's distributed system, and the
// leading dimensions and layout of the test's two large buffers.
//
// The matrix is distributed block-cyclically in NB x NB blocks from process
// (0,0). b is global column N of [A | b] and lives on the process column that
// owns that column; x lives in local column order on every process row.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

struct KRT_matrix_t {
  double* a_dbl;     // always null: the residual regenerates A instead
  double* x;         // solution by local column (local_cols + 1)
  double* x_prev;    // solution of the previous refinement step (local_cols + 1)
  double* b;         // right-hand side, later the residual, by local row (ld_dbl)
  double* b_saved;   // the generated right-hand side, unchanged (ld_dbl)
  double* work;      // scratch of the norms and the solve (max(rows, cols) + ld_dbl)
  float* a;          // ld_flt x local_cols, column-major; L and U after the factorization
  double* row_sums;  // off-diagonal |a_ij| summed over the whole row (ld_dbl)
  double* col_sums;  // off-diagonal |a_ij| summed over the whole column; for N >= 3
                     // also the diagonal element (local_cols + 1)
  int32_t n;
  int32_t nb;
  int32_t ld_dbl;
  int32_t ld_flt;
  int32_t local_rows;
  int32_t local_cols;  // columns of A only, not the column of b
  int32_t status;
};

// Leading dimensions are kept off multiples of 128 doubles and 256 floats so
// that the columns of a block do not all fall into the same cache sets. In
// 64 bits: from 2147483633 rows on the float one passes INT32_MAX.
constexpr int64_t KRT_matrix_pad_ld(int64_t mp, int64_t align, int64_t pad) {
  const int64_t c = (mp + align - 1) / align * align;
  return c - pad >= mp ? c - pad : c + pad;
}
constexpr int64_t KRT_matrix_ld_dbl(int32_t mp) { return KRT_matrix_pad_ld(mp, 128, 8); }
constexpr int64_t KRT_matrix_ld_flt(int32_t mp) { return KRT_matrix_pad_ld(mp, 256, 16); }

// Whether the record can carry the leading dimensions of mp local rows (its
// fields, and the lda of the panels, are 32-bit).
constexpr bool KRT_matrix_placeable(int32_t mp) {
  return KRT_matrix_ld_dbl(mp) <= INT32_MAX && KRT_matrix_ld_flt(mp) <= INT32_MAX;
}

// Doubles of the workspace: b, b_saved, row_sums (ld_dbl each), x, x_prev,
// col_sums (nq + 1 each), work (the rest).
constexpr int64_t KRT_matrix_workspace_len(int32_t mp, int32_t nq) {
  return (int64_t)std::max(mp, nq) + 3 * (int64_t)nq + 3 + 4 * KRT_matrix_ld_dbl(mp);
}
// Floats of the single-precision matrix.
constexpr int64_t KRT_matrix_len(int32_t mp, int32_t nq) { return (int64_t)nq * KRT_matrix_ld_flt(mp); }

// Bytes of the two buffers as the allocator is asked for them. What the
// record cannot describe asks for SIZE_MAX, which no allocation satisfies,
// so the test takes its allocation-failure path; otherwise the products fit
// 64 bits (below 4 x 2^31 x 2^31).
constexpr size_t KRT_matrix_workspace_bytes(int32_t mp, int32_t nq) {
  return KRT_matrix_placeable(mp) ? 8 * (size_t)KRT_matrix_workspace_len(mp, nq) : SIZE_MAX;
}
constexpr size_t KRT_matrix_bytes(int32_t mp, int32_t nq) {
  return KRT_matrix_placeable(mp) ? 4 * (size_t)KRT_matrix_len(mp, nq) : SIZE_MAX;
}

// Fills the sizes of m for mp local rows and nq local columns of an order-n
// system, and, when given, carves the vectors out of work (of
// KRT_matrix_workspace_len doubles) and points a at matrix. status is 0.
// Only for KRT_matrix_placeable(mp): the buffers of anything else cannot be
// had.
inline void KRT_matrix_layout(KRT_matrix_t* m, int32_t n, int32_t nb, int32_t mp, int32_t nq,
                              double* work, float* matrix) {
  m->n = n;
  m->nb = nb;
  m->local_rows = mp;
  m->local_cols = nq;
  m->ld_dbl = (int32_t)KRT_matrix_ld_dbl(mp);
  m->ld_flt = (int32_t)KRT_matrix_ld_flt(mp);
  m->status = 0;
  m->a_dbl = nullptr;
  m->a = matrix;
  const int64_t ld = m->ld_dbl, cols = (int64_t)nq + 1;
  double* p = work;
  auto take = [&](int64_t len) {
    double* part = p;
    if (p) p += len;
    return part;
  };
  m->b = take(ld);
  m->b_saved = take(ld);
  m->row_sums = take(ld);
  m->x = take(cols);
  m->x_prev = take(cols);
  m->col_sums = take(cols);
  m->work = take(0);
}

// Norms of matrices and vectors distributed block-cyclically over the process
// grid, the same double on every process.
#pragma once
#include <cstdint>

struct KRT_grid_t;

// Norm codes; any code other than the first three acts as KRT_NORM_ROWVEC.
inline constexpr int32_t KRT_NORM_COLSUM = 801;  // largest column sum of |A| (the 1-norm)
inline constexpr int32_t KRT_NORM_ROWSUM = 802;  // largest row sum of |A| (the infinity norm)
inline constexpr int32_t KRT_NORM_COLVEC = 803;  // twice the largest |vec| of a per-column vector
inline constexpr int32_t KRT_NORM_ROWVEC = 804;  // twice the largest |vec| of a per-row vector

// Collective over the grid. A holds the local part of the M x N matrix (NB x
// NB blocks from process (0,0)) with leading dimension lda. For 801 and 802
// vec is scratch of the local column or row count and is overwritten; for
// 803 and 804 it is the input, the same on every process of a process column
// (803) or row (804), and the matrix is not read. M or N zero gives 0.0
// without any message.
double KRT_pdnorm(KRT_grid_t* grid, int32_t code, int32_t M, int32_t N, int32_t NB,
                  const double* A, int32_t lda, double* vec);

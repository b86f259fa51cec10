// The correction solve: L U x = b with the single-precision factors that the
// factorization left in place, in double precision on a double right-hand
// side. Forward substitution with the unit lower triangle, then backward
// substitution with the upper triangle, over the process grid.
#pragma once
#include <cstdint>

#include "solver/grid.h"
#include "solver/matrix.h"

// Message tags of the solve: vector pieces between process columns (on
// comm_row) and solved pieces between process rows (on comm_col).
inline constexpr int32_t KRT_SOLVE_COLUMN_TAG = 2001;
inline constexpr int32_t KRT_SOLVE_ROW_TAG = 2002;

// Every grid process on its main thread, with the same N and NB. On entry b
// holds the right-hand side on the process column that owns global column N
// (other columns' b is overwritten by what they receive); on exit x holds,
// at each local column index, the solution of the block columns that the
// process column owns, on every process row. b is overwritten.
void KRT_lu_solve(const KRT_grid_t* grid, KRT_matrix_t* mat);

// y[0 .. n) := L^-1 y for the unit lower triangle of the n x n block at a.
void KRT_lower_solve(int32_t n, const float* a, int32_t lda, double* y);
// y[0 .. n) := U^-1 y for the upper triangle (diagonal included) at a.
void KRT_upper_solve(int32_t n, const float* a, int32_t lda, double* y);
// The same for n <= 32, on the calling thread only.
void KRT_lower_solve_kernel(int32_t n, const float* a, int32_t lda, double* y);
void KRT_upper_solve_kernel(int32_t n, const float* a, int32_t lda, double* y);

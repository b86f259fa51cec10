// Diagnostic prints of matrices on standard error, element by element.
#pragma once
#include <cstdint>

struct KRT_grid_t;

// Prints an m x n column-major array as name(row,col)=value, rows first_row..
// and columns first_col.. .
void KRT_print_column(int32_t m, int32_t n, const double* a, int32_t first_row, int32_t first_col,
                      int32_t lda, const char* name);

// Prints the m x n matrix distributed block-cyclically in nb x nb blocks over
// the grid (1-based global indices) from grid process (0,0). Collective over
// the grid: every member calls it with the same m, n, nb and first process.
void KRT_pdlaprnt(const KRT_grid_t* grid, int32_t m, int32_t n, int32_t nb, const double* a,
                  int32_t lda, int32_t first_prow, int32_t first_pcol, const char* name);

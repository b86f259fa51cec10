// Report lines, error blocks and the wall clock, used by every subsystem.
//
// A stream value is 1 (standard output), 2 (standard error) or an open FILE*
// carried as a 64-bit value. Every printer formats into a fixed buffer first
// and never writes a cut text: a text that does not fit prints as empty.
#pragma once
#include <cstdint>

struct KRT_grid_t;

// Formats into 256 bytes (at most 255 characters) and writes the result to
// the stream, then flushes it.
void KRT_print(int64_t stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Error block naming the calling process (rank in the world communicator, so
// MPI must be running), the caller's line (none when line <= 0) and function;
// the caller's text is at most 127 characters. Returns to the caller.
void KRT_print_error(int64_t stream, int32_t line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The same block on standard error, then aborts every process and exits with
// status -1.
[[noreturn]] void KRT_fatal_error(int32_t line, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Prints an m x n column-major array element by element on standard error as
// name(row,col)=value, rows first_row.. and columns first_col.. .
void KRT_print_column(int32_t m, int32_t n, const double* a, int32_t first_row, int32_t first_col,
                      int32_t lda, const char* name);

// Prints the m x n matrix distributed block-cyclically in nb x nb blocks over
// the grid (1-based global indices) from grid process (0,0). Collective over
// the grid: every member calls it with the same m, n, nb and first process.
void KRT_pdlaprnt(const KRT_grid_t* grid, int32_t m, int32_t n, int32_t nb, const double* a,
                  int32_t lda, int32_t first_prow, int32_t first_pcol, const char* name);

// Wall-clock seconds since the epoch.
double KRT_timer_walltime();

// Points of one test where a test build of the benchmark steps in, to make a
// process slow or spoil its solution and see what the report makes of it.
// Only a build with KRT_TEST_SEAMS defined has them; in the product every
// call compiles to nothing.
#pragma once
#include <cstdint>

#include "solver/grid.h"
#include "solver/matrix.h"

enum KRT_seam_point_t : int32_t {
  KRT_SEAM_TEST_START = 0,     // first thing in a test, before any buffer is mapped
  KRT_SEAM_BEFORE_TIMING = 1,  // before the barrier that opens the timed phase
  KRT_SEAM_STEP = 2,           // at the start of every refinement step
  KRT_SEAM_TIMING_END = 3,     // the last thing before the timer stops
  KRT_SEAM_AFTER_TIMING = 4,   // after the timer stops, before the times are combined
};

#ifdef KRT_TEST_SEAMS
using KRT_pdtest_seam_t = void (*)(int32_t point, const KRT_grid_t* grid, KRT_matrix_t* mat);
extern KRT_pdtest_seam_t KRT_pdtest_seam;
inline void KRT_seam(int32_t point, const KRT_grid_t* grid, KRT_matrix_t* mat) {
  if (KRT_pdtest_seam) KRT_pdtest_seam(point, grid, mat);
}
#else
inline void KRT_seam(int32_t, const KRT_grid_t*, KRT_matrix_t*) {}
#endif

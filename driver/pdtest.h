// One test of the benchmark: one order N and block size NB on the current
// process grid, from allocation to the residual check.
#pragma once
#include <cstdint>

#include "driver/driver.h"
#include "solver/grid.h"

// Every grid process on its main thread, with the same arguments. Counts the
// test as passed, failed or skipped in test; a failed residual check ends the
// run with status 1 (KRT_grid_verdict).
void KRT_pdtest(KRT_test_t* test, KRT_grid_t* grid, KRT_algo_t* algo, int32_t N, int32_t NB);

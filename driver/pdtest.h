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

// What one test of order N and block size NB maps on this grid process: the
// workspace, the matrix, the per-node scratch of the 16-bit path and the
// panel records, each in whole 2 MB pages (saturating at UINT64_MAX). The
// grid processes of one node compare the sum of these with what the node
// can give before any of them maps its buffers.
uint64_t KRT_pdtest_mapped_bytes(KRT_grid_t* grid, int32_t N, int32_t NB);

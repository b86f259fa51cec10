// Start-up and teardown of the benchmark's runtime for a test program under
// mpiexec, in the driver's order: kernel table, core table, binding, MPI,
// allocator, workers. The exit status is the worst over all processes.
#pragma once
#include <cstdlib>
#include <cstring>

#include "base/global.h"
#include "comm/mpi.h"
#include "kernels/select.h"
#include "node/node.h"
#include "solver/collectives.h"
#include "solver/grid.h"

namespace pdtest {

inline void start_runtime(int* argc, char*** argv) {
  std::memset(&KRT_global, 0, sizeof KRT_global);
  std::strcpy(KRT_global.host_name, "testhost");
  KRT_global.second_status = -1;
  KRT_global.matrix_free = 1;
  const char* size = std::getenv("PMI_SIZE");
  KRT_global.lookahead = size && std::atoi(size) >= 2;
  const char* threads = std::getenv("KRT_NUMTHREADS");
  KRT_global.max_threads = threads ? std::atoi(threads) : 1;
  KRT_select_arch();
  KRT_global_init();
  KRT_bind_to_next_core();
  KRT_mpi_init(argc, argv);
  KRT_ialloc_init();
  KRT_record_free_swap();
  KRT_pdupdate();
}

inline int finish_runtime(int rc) {
  int32_t worst = rc;
  KRT_reduce_all(&worst, 1, KRT_TYPE_INT, KRT_op_max, MPISHIM_COMM_WORLD);
  KRT_sync(MPISHIM_COMM_WORLD);
  KRT_thread_stop();
  KRT_ialloc_finalize();
  KRT_mpi_finalize();
  return worst;
}

// Runs fn on each grid of 1 x 1, 1 x 2, 2 x 1, 2 x 2, 1 x 3 and 3 x 1 that
// uses the whole world, row-major.
template <class F>
void with_grids(F fn) {
  static const int32_t kGrids[][2] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {1, 3}, {3, 1}};
  int32_t size = -1;
  znk_mptarvola_xMPI_Comm_size(MPISHIM_COMM_WORLD, &size);
  for (const auto& pq : kGrids) {
    if (pq[0] * pq[1] != size) continue;
    KRT_grid_t g;
    KRT_grid_init(MPISHIM_COMM_WORLD, KRT_ROW_MAJOR, pq[0], pq[1], &g);
    fn(g);
    KRT_grid_release(&g);
  }
}

}  // namespace pdtest

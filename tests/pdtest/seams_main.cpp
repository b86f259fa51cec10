// The benchmark built with the seams of one test, installed as
// "KRT_TEST_SEAM" asks (a variable of this test build only):
//   pause POINT RANK SECONDS  world rank RANK waits SECONDS at POINT of every
//                             test (POINT: before, end or after; see
//                             driver/seams.h)
//   spoil                     x(0) grows by 1 at every refinement step, so
//                             the residual stays near column 0 of A and the
//                             check fails with large norms
//   memory ROOT               from the first test on, the node's memory is
//                             read from the meminfo files under ROOT, with
//                             no swap (the topology was read already)
#include <xmmintrin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/global.h"
#include "driver/driver.h"
#include "driver/seams.h"
#include "node/seams.h"

namespace {

int32_t pause_point = 0, pause_rank = -1;
double pause_seconds = 0.0;

void pause(int32_t point, const KRT_grid_t*, KRT_matrix_t*) {
  if (point == pause_point && KRT_global.world_rank == pause_rank)
    std::this_thread::sleep_for(std::chrono::duration<double>(pause_seconds));
}

void spoil(int32_t point, const KRT_grid_t* grid, KRT_matrix_t* mat) {
  if (point == KRT_SEAM_STEP && grid->my_col == 0 && mat->local_cols > 0) mat->x[0] += 1.0;
}

char memory_root[256];
uint64_t no_swap() { return 0; }

void read_memory_from(int32_t point, const KRT_grid_t*, KRT_matrix_t*) {
  if (point != KRT_SEAM_TEST_START) return;
  KRT_node_set_root(memory_root);
  KRT_free_swap_reader = no_swap;
  KRT_global.swap_free_start = 0;
}

void install(const char* how) {
  char where[16] = {};
  if (std::strcmp(how, "spoil") == 0) {
    KRT_pdtest_seam = spoil;
  } else if (std::sscanf(how, "memory %255s", memory_root) == 1) {
    KRT_pdtest_seam = read_memory_from;
  } else if (std::sscanf(how, "pause %15s %d %lf", where, &pause_rank, &pause_seconds) == 3) {
    const struct {
      const char* name;
      int32_t point;
    } points[] = {{"before", KRT_SEAM_BEFORE_TIMING},
                  {"end", KRT_SEAM_TIMING_END},
                  {"after", KRT_SEAM_AFTER_TIMING}};
    for (const auto& p : points)
      if (std::strcmp(where, p.name) == 0) pause_point = p.point;
    KRT_pdtest_seam = pause;
  }
  if (!KRT_pdtest_seam || (KRT_pdtest_seam == pause && pause_point == 0)) {
    std::fprintf(stderr, "KRT_TEST_SEAM not understood: %s\n", how);
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  _mm_setcsr(_mm_getcsr() | 0x8040);
  const char* how = std::getenv("KRT_TEST_SEAM");
  if (how && *how) install(how);
  KRT_driver(argc, argv);
}

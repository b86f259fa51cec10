/*
 * Allocates bookkeeping memory for the node runtime, ending the process on failure.
 */
#include "node/internal.h"

#include <cstdlib>

#include "base/report.h"
#include "service/service.h"

void* node_alloc(uint64_t bytes, const char* source, int line) {
  void* p = mem_malloc(bytes, 16);
  if (!p) {
    KRT_print(1, "KRT memory allocation failure in %s at %d.\n", source, line);
    service_exit(1);
    // Ends the process even if service_exit returns.
    std::abort();
  }
  return p;
}

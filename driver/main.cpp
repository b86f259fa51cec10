#include <xmmintrin.h>

#include "driver/global.h"
#include "driver/report.h"
#include "service/service.h"

int main() {
  // Flush-to-zero and denormals-are-zero before any thread starts.
  _mm_setcsr(_mm_getcsr() | 0x8040);
  KRT_print(1, "krt: the benchmark driver is not built yet.\n");
  return service_exit(0);
}

#include <xmmintrin.h>

#include "driver/driver.h"

int main(int argc, char** argv) {
  // Flush-to-zero and denormals-are-zero; worker threads inherit the mode.
  _mm_setcsr(_mm_getcsr() | 0x8040);
  KRT_driver(argc, argv);
}

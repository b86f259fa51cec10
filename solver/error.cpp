/*
 * Formats the caller's message into a 128-byte buffer and prints it as one block that names the
 * world rank and the caller's position. KRT_print_error sends the block to the given stream and
 * returns. KRT_fatal_error sends it to standard error with " Abort ..." appended, then aborts the
 * MPI world and exits. Both paths share the same formatting and block layout.
 */
#include "solver/error.h"

#include <cstdarg>
#include <cstdio>

#include "base/report.h"
#include "comm/mpi.h"
#include "service/service.h"

namespace {

// The caller's text of an error block: empty when it needs 128 characters or
// more, never cut.
void error_text(char (&text)[128], const char* format, va_list ap) {
  if (format_bounded_v(text, sizeof text, format, ap) < 0) text[0] = 0;
}

int32_t world_rank() {
  int32_t rank = -1;
  znk_mptarvola_xMPI_Comm_rank(MPISHIM_COMM_WORLD, &rank);
  return rank;
}

// One error block on the stream; `tail` follows the closing marker.
void error_block(int64_t stream, int32_t line, const char* function, const char* text,
                 const char* tail) {
  int32_t rank = world_rank();
  // A positive line prints "on line N of function F"; zero or a negative line prints only "in
  // function F".
  if (line > 0)
    KRT_print(stream, "%s %s %d, %s %d %s %s:\n>>> %s <<<%s\n\n", "KRT ERROR", "from process #",
              rank, "on line", line, "of function", function, text, tail);
  else
    KRT_print(stream, "%s %s %d, %s %s:\n>>> %s <<<%s\n\n", "KRT ERROR", "from process #", rank,
              "in function", function, text, tail);
}

}  // namespace

void KRT_print_error(int64_t stream, int32_t line, const char* function, const char* format, ...) {
  char text[128];
  va_list ap;
  va_start(ap, format);
  error_text(text, format, ap);
  va_end(ap);
  error_block(stream, line, function, text, "");
}

void KRT_fatal_error(int32_t line, const char* function, const char* format, ...) {
  char text[128];
  va_list ap;
  va_start(ap, format);
  error_text(text, format, ap);
  va_end(ap);
  error_block(reinterpret_cast<int64_t>(stderr), line, function, text, " Abort ...");
  znk_mptarvola_xMPI_Abort(MPISHIM_COMM_WORLD, -1);
  service_exit(-1);
  // The function is declared noreturn, so this marks the point after service_exit as one that
  // control can never reach.
  __builtin_unreachable();
}

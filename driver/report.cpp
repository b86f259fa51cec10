/*
 * Formats report lines and error blocks into fixed stack buffers and writes them to a stream
 * value. KRT_print formats and hands its buffer to write_buffer; the error entries first format
 * the caller's text into 128 bytes, then error_block wraps it with the world rank and location and
 * prints it through KRT_print. The whole block therefore also passes through that 256-byte buffer,
 * so a block over 255 characters prints as empty.
 */
#include "driver/report.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>

#include "comm/mpi.h"
#include "service/service.h"

namespace {

void write_buffer(int64_t stream, const char* buf) {
  // 1 and 2 name the standard streams; any other value is taken as a FILE* carried in the integer.
  if (stream == 2) {
    print_stderr("%s", buf);
    std::fflush(stderr);
  } else if (stream == 1) {
    print_stdout("%s", buf);
    std::fflush(stdout);
  } else {
    FILE* f = reinterpret_cast<FILE*>(stream);
    print_file(f, "%s", buf);
    std::fflush(f);
  }
}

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

}  // namespace

void KRT_print(int64_t stream, const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  // When formatting fails the buffer is emptied, so an empty line is written rather than a cut
  // one.
  if (format_bounded_v(buf, sizeof buf, format, ap) < 0) buf[0] = 0;
  va_end(ap);
  write_buffer(stream, buf);
}

namespace {

// One error block on the stream; `tail` follows the closing marker.
void error_block(int64_t stream, int32_t line, const char* function, const char* text,
                 const char* tail) {
  int32_t rank = world_rank();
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
  // The abort ends every process; service_exit follows so this process still ends with -1 should
  // the abort return.
  znk_mptarvola_xMPI_Abort(MPISHIM_COMM_WORLD, -1);
  service_exit(-1);
  __builtin_unreachable();
}
void KRT_print_column(int32_t m, int32_t n, const double* a, int32_t first_row, int32_t first_col,
                      int32_t lda, const char* name) {
  if (m <= 0 || n <= 0) return;
  int64_t err = reinterpret_cast<int64_t>(stderr);
  // Columns are the outer loop and rows the inner one, matching column-major memory order. The
  // offset is widened to 64 bits so j * lda cannot overflow int32. With first_row 1, i = 2 prints
  // as row 3.
  for (int32_t j = 0; j < n; ++j)
    for (int32_t i = 0; i < m; ++i)
      KRT_print(err, "%s(%6d,%6d)=%30.18f\n", name, first_row + i, first_col + j,
                a[i + (int64_t)j * lda]);
}

double KRT_timer_walltime() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return (double)tv.tv_sec + (double)tv.tv_usec * 1e-6;
}

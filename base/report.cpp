#include "base/report.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>

#include "service/service.h"

namespace {

void write_buffer(int64_t stream, const char* buf) {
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

}  // namespace

void KRT_print(int64_t stream, const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  if (format_bounded_v(buf, sizeof buf, format, ap) < 0) buf[0] = 0;
  va_end(ap);
  write_buffer(stream, buf);
}

double KRT_timer_walltime() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return (double)tv.tv_sec + (double)tv.tv_usec * 1e-6;
}

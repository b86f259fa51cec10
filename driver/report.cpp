#include "driver/report.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>

#include "service/service.h"

void KRT_print(int64_t stream, const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  if (format_bounded_v(buf, sizeof buf, format, ap) < 0) buf[0] = 0;
  va_end(ap);
  FILE* f = stream == 1 ? stdout : stream == 2 ? stderr : reinterpret_cast<FILE*>(stream);
  std::fputs(buf, f);
  std::fflush(f);
}

double KRT_timer_walltime() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return (double)tv.tv_sec + (double)tv.tv_usec * 1e-6;
}

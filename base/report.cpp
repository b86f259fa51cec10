/*
 * Writes report lines to standard output, standard error or a file, and tracks whether the watched
 * report has failed. KRT_report_watch names the report; write_buffer and KRT_report_close call
 * lose_report when a write, flush or close of that stream fails, and only the first such failure
 * is announced on standard error.
 */
#include "base/report.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "base/global.h"
#include "service/service.h"

namespace {

// The report stream and its name; lost once a write to it has failed. Only
// the main thread of the process that holds the report writes to it.
FILE* report_file;
char report_name[256];
bool report_lost;

void lose_report(int error) {
  if (report_lost) return;
  report_lost = true;
  print_stderr("KRT[%s] : the report could not be written to %s: %s\n", KRT_global.host_name,
               report_name, std::strerror(error));
  std::fflush(stderr);
}

void write_buffer(int64_t stream, const char* buf) {
  // Values 1 and 2 are the standard streams; any other value is taken as the FILE* itself.
  FILE* f = stream == 1 ? stdout : stream == 2 ? stderr : reinterpret_cast<FILE*>(stream);
  // errno is cleared first, so a failure that sets no error is reported as EIO.
  errno = 0;
  int32_t written;
  if (stream == 2)
    written = print_stderr("%s", buf);
  else if (stream == 1)
    written = print_stdout("%s", buf);
  else
    written = print_file(f, "%s", buf);
  const bool failed = std::fflush(f) != 0 || written < 0;
  if (failed && f == report_file) lose_report(errno ? errno : EIO);
}

}  // namespace

void KRT_report_watch(FILE* f, const char* name) {
  report_file = f;
  format_bounded(report_name, sizeof report_name, "%s", name);
  report_lost = false;
}

void KRT_report_close(FILE* f) {
  if (!f || f == stdout || f == stderr) return;
  errno = 0;
  const bool failed = std::fclose(f) != 0;
  if (f != report_file) return;
  report_file = nullptr;
  if (failed) lose_report(errno ? errno : EIO);
}

bool KRT_report_lost() { return report_lost; }

void KRT_print(int64_t stream, const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  // A negative result blanks the buffer, so nothing partial is written.
  if (format_bounded_v(buf, sizeof buf, format, ap) < 0) buf[0] = 0;
  va_end(ap);
  write_buffer(stream, buf);
}

double KRT_timer_walltime() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return (double)tv.tv_sec + (double)tv.tv_usec * 1e-6;
}

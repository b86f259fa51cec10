// Thin wrappers over the C library's formatted input and output.
#include <cstring>

#include "service/service.h"

namespace {
constexpr uint64_t kFormatCap = uint64_t{1} << 31;
}

FILE* file_open(const char* path, const char* mode) { return std::fopen(path, mode); }
int32_t file_close(FILE* stream) { return std::fclose(stream); }

int32_t print_stdout_v(const char* format, va_list ap) { return std::vfprintf(stdout, format, ap); }
int32_t print_stderr_v(const char* format, va_list ap) { return std::vfprintf(stderr, format, ap); }
int32_t print_file_v(FILE* stream, const char* format, va_list ap) {
  return std::vfprintf(stream, format, ap);
}

int32_t print_stdout(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t r = print_stdout_v(format, ap);
  va_end(ap);
  return r;
}

int32_t print_stderr(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t r = print_stderr_v(format, ap);
  va_end(ap);
  return r;
}

// Formats into a 1024-byte buffer first. A null format, or output of 1024 bytes or more, prints as
// the empty string.
int32_t print_file(FILE* stream, const char* format, ...) {
  char buf[1024];
  buf[0] = 0;
  if (format) {
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0 || n >= static_cast<int>(sizeof buf)) buf[0] = 0;
  }
  return std::fputs(buf, stream);
}

// Returns the length when the whole output fit with its terminator; otherwise it returns -1 and
// empties the buffer. The write is bounded at 2^31 bytes, and the last byte of that bound is
// forced to 0.
int32_t format_bounded_v(char* buf, uint64_t size, const char* format, va_list ap) {
  if (!format || !buf || size == 0) return -1;
  const uint64_t n = size < kFormatCap ? size : kFormatCap;
  int len = std::vsnprintf(buf, n, format, ap);
  if (len < 0) {
    buf[0] = 0;
    return -1;
  }
  buf[n - 1] = 0;
  if (static_cast<uint64_t>(len) < size) return len;
  buf[0] = 0;
  return -1;
}

int32_t format_bounded(char* buf, uint64_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t r = format_bounded_v(buf, size, format, ap);
  va_end(ap);
  return r;
}

// Writes at most limit characters and returns -1 when more were produced, keeping the cut text:
// size 10, limit 4 and output "abcdefg" leave "abcd". When the limit does not bind, output that
// fits returns its length. Output that does not fit is emptied, except with limit UINT64_MAX,
// where it is kept, cut to size - 1.
int32_t format_bounded_n_v(char* buf, uint64_t size, uint64_t limit, const char* format, va_list ap) {
  if (!format || !buf || size == 0) return -1;
  uint64_t n = size - 1 < limit ? size : limit + 1;
  if (n > kFormatCap) n = kFormatCap;
  int len = std::vsnprintf(buf, n, format, ap);
  if (len < 0) {
    buf[0] = 0;
    return -1;
  }
  buf[n - 1] = 0;
  const auto ulen = static_cast<uint64_t>(len);
  if (size > limit && ulen > limit) return -1;  // kept, cut to the limit
  if (ulen < size) return len;
  if (limit == UINT64_MAX) return -1;  // kept, cut to size - 1
  buf[0] = 0;
  return -1;
}

int32_t format_bounded_n(char* buf, uint64_t size, uint64_t limit, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t r = format_bounded_n_v(buf, size, limit, format, ap);
  va_end(ap);
  return r;
}

// room counts the free characters, not the terminator, so pos must have room + 1 bytes. With room
// 10, writing "abc" returns pos + 3 and leaves room 7. Output that does not fit is cut, pos + room
// is returned and room becomes 0. A null pos or format moves to the end the same way without
// writing.
char* format_advance(char* pos, uint64_t* room, const char* format, ...) {
  if (!room) return pos;
  const uint64_t r = *room;
  if (!format || !pos) {
    *room = 0;
    return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(pos) + r);
  }
  va_list ap;
  va_start(ap, format);
  int len = std::vsnprintf(pos, r + 1, format, ap);
  va_end(ap);
  if (len < 0) pos[0] = 0;
  pos[r] = 0;
  if (len >= 0 && static_cast<uint64_t>(len) <= r) {
    *room = r - len;
    return pos + len;
  }
  *room = 0;
  return pos + r;
}

int32_t scan_string(const char* text, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t r = std::vsscanf(text, format, ap);
  va_end(ap);
  return r;
}

int32_t scan_file(FILE* stream, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t r = std::vfscanf(stream, format, ap);
  va_end(ap);
  return r;
}

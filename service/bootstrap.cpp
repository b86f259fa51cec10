// Provisional forms of the service layer's entry points, so the layers above
// build while the full layer is written.
#include <cstdlib>
#include <cstring>

#include "service/service.h"

// The alignment is rounded as the manager does it, and the size is rounded up to a multiple of it,
// since aligned_alloc expects that: 100 bytes at alignment 8 become 128 bytes at 64. No header is
// kept, so mem_free passes the pointer straight to free.
void* mem_malloc(uint64_t size, int32_t alignment) {
  if (size == 0) return nullptr;
  uint64_t a = (alignment >= 64 && (alignment & (alignment - 1)) == 0) ? alignment : 64;
  return std::aligned_alloc(a, (size + a - 1) / a * a);
}
void mem_free(void* p) { std::free(p); }
void* mem_malloc_entry(uint64_t size, int32_t alignment) { return mem_malloc(size, alignment); }
void* mem_calloc_entry(uint64_t count, uint64_t size, int32_t alignment) {
  // A zero count or size gives null, as does a product that would not fit in 64 bits.
  if (count == 0 || size == 0 || count > UINT64_MAX / size) return nullptr;
  void* p = mem_malloc(count * size, alignment);
  if (p) std::memset(p, 0, count * size);
  return p;
}
void mem_free_entry(void* p) { mem_free(p); }

// Returns the value's length when it was copied. An unset name gives 0 and an empty buffer. A
// value that does not fit with its terminator gives minus its length: a 3-character value with
// size 3 gives -3. Lengths are measured up to 4096 characters.
int32_t env_read(const char* name, char* buf, int32_t size) {
  const char* v = std::getenv(name);
  if (!v) {
    if (size > 0) buf[0] = 0;
    return 0;
  }
  int32_t len = (int32_t)strnlen(v, 4096);
  if (len < size) {
    std::memcpy(buf, v, len + 1);
    return len;
  }
  if (size > 0) buf[0] = 0;
  return -len;
}

int32_t service_exit(int32_t status) { std::exit(status); }

uint64_t strnlen_s(const char* s, uint64_t dmax) { return s ? strnlen(s, dmax) : 0; }
// Copies at most slen characters. A source that leaves no room for the terminator empties dest and
// returns 406 instead of 0.
int32_t strncpy_s(char* dest, uint64_t dmax, const char* src, uint64_t slen) {
  uint64_t n = strnlen(src, slen);
  if (n >= dmax) {
    dest[0] = 0;
    return 406;
  }
  std::memcpy(dest, src, n);
  dest[n] = 0;
  return 0;
}

int32_t format_bounded_v(char* buf, uint64_t size, const char* format, va_list ap) {
  if (!format || !buf || size == 0) return -1;
  int n = vsnprintf(buf, size, format, ap);
  if (n < 0 || (uint64_t)n >= size) {
    buf[0] = 0;
    return -1;
  }
  return n;
}
int32_t format_bounded(char* buf, uint64_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t r = format_bounded_v(buf, size, format, ap);
  va_end(ap);
  return r;
}
int32_t scan_string(const char* text, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vsscanf(text, format, ap);
  va_end(ap);
  return r;
}
int32_t print_stdout(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vfprintf(stdout, format, ap);
  va_end(ap);
  return r;
}
int32_t print_stderr(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vfprintf(stderr, format, ap);
  va_end(ap);
  return r;
}
int32_t print_file(FILE* stream, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // Output of 1024 bytes or more is printed as the empty string.
  if (n < 0 || n >= 1024) buf[0] = 0;
  return fputs(buf, stream);
}

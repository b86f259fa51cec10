// Bounded string and memory functions, and the byte primitives below them.
#include <emmintrin.h>

#include <cstring>

#include "service/service.h"

namespace {

// Installed before other threads start; read without a lock.
constraint_handler_t g_string_handler = nullptr;
constraint_handler_t g_memory_handler = nullptr;

// Reports to the string handler with a null reserved pointer and hands the code back, so each
// check can fail and return in one statement.
int32_t string_fail(const char* message, int32_t code) {
  invoke_string_handler(message, nullptr, code);
  return code;
}

int32_t memory_fail(const char* message, int32_t code) {
  invoke_memory_handler(message, nullptr, code);
  return code;
}

inline uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

void null_constraint_handler(const char*, void*, int32_t) {}

// A null argument installs the no-op handler instead of null; the returned previous handler is
// null if none was set yet.
constraint_handler_t set_string_handler(constraint_handler_t handler) {
  constraint_handler_t old = g_string_handler;
  g_string_handler = handler ? handler : null_constraint_handler;
  return old;
}

constraint_handler_t set_memory_handler(constraint_handler_t handler) {
  constraint_handler_t old = g_memory_handler;
  g_memory_handler = handler ? handler : null_constraint_handler;
  return old;
}

// Both handlers start null, so before any setter runs a failure is reported only through the
// return code.
void invoke_string_handler(const char* message, void* reserved, int32_t code) {
  if (g_string_handler) g_string_handler(message, reserved, code);
}

void invoke_memory_handler(const char* message, void* reserved, int32_t code) {
  if (g_memory_handler) g_memory_handler(message, reserved, code);
}

uint64_t strnlen_s(const char* s, uint64_t dmax) {
  if (!s) return 0;
  // The comma operator drops the failure code: a zero or oversized dmax still returns length 0,
  // like a null s, which reports nothing.
  if (dmax == 0) return string_fail("strnlen_s: dmax is 0", kStrZeroSize), 0;
  if (dmax > kStringLimit) return string_fail("strnlen_s: dmax exceeds max", kStrTooBig), 0;
  uint64_t n = 0;
  while (n < dmax && s[n]) ++n;
  return n;
}

int32_t strncpy_s(char* dest, uint64_t dmax, const char* src, uint64_t slen) {
  if (!dest) return string_fail("strncpy_s: dest is null", kStrNull);
  if (dmax == 0) return string_fail("strncpy_s: dmax is 0", kStrZeroSize);
  if (dmax > kStringLimit) return string_fail("strncpy_s: dmax exceeds max", kStrTooBig);
  if (!src) return dest[0] = 0, string_fail("strncpy_s: src is null", kStrNull);
  if (slen == 0) return dest[0] = 0, string_fail("strncpy_s: slen is zero", kStrZeroSize);
  if (slen > kStringLimit) return dest[0] = 0, string_fail("strncpy_s: slen exceeds max", kStrTooBig);
  // Whichever pointer is lower is stepped toward the other: dest three bytes below src with dmax
  // 10 fails at i equal to 3, before that byte is written.
  const bool below = dest < src;
  for (uint64_t i = 0; i < dmax; ++i) {
    if (below ? dest + i == src : src + i == dest) {
      dest[0] = 0;
      return string_fail("strncpy_s: overlapping objects", kStrOverlap);
    }
    // slen caps the copy: src "hello", slen 3, dmax 10 leaves "hel" terminated.
    if (i == slen) {
      dest[i] = 0;
      return kStrOk;
    }
    if ((dest[i] = src[i]) == 0) return kStrOk;
  }
  // Reached when dmax bytes held no terminator: src "abc" with dmax 3 and slen 5 copies three
  // bytes and then fails, since room for the zero is needed.
  dest[0] = 0;
  return string_fail("strncpy_s: not enough space for src", kStrNoSpace);
}

int32_t strncat_s(char* dest, uint64_t dmax, const char* src, uint64_t slen) {
  if (!dest) return string_fail("strncat_s: dest is null", kStrNull);
  if (!src) return string_fail("strncat_s: src is null", kStrNull);
  // A zero slen is allowed here and appends nothing, writing only the terminator.
  if (slen > kStringLimit) return string_fail("strncat_s: slen exceeds max", kStrTooBig);
  if (dmax == 0) return string_fail("strncat_s: dmax is 0", kStrZeroSize);
  if (dmax > kStringLimit) return string_fail("strncat_s: dmax exceeds max", kStrTooBig);
  const bool below = dest < src;
  uint64_t end = 0;
  // Finds dest's terminator within dmax; during this scan overlap is checked only when dest lies
  // below src.
  for (;; ++end) {
    if (end == dmax) {
      dest[0] = 0;
      return string_fail("strncat_s: dest unterminated", kStrUnterminated);
    }
    if (dest[end] == 0) break;
    if (below && dest + end == src) {
      dest[0] = 0;
      return string_fail("strncat_s: overlapping objects", kStrOverlap);
    }
  }
  char* e = dest + end;
  // Room is at least 1 because a terminator was found before dmax: dmax 8 with "abc" gives room 5,
  // so up to four bytes plus the zero fit.
  const uint64_t room = dmax - end;
  for (uint64_t j = 0; j < room; ++j) {
    if (below ? e + j == src : src + j == dest) {
      dest[0] = 0;
      return string_fail("strncat_s: overlapping objects", kStrOverlap);
    }
    if (j == slen) {
      e[j] = 0;
      return kStrOk;
    }
    if ((e[j] = src[j]) == 0) return kStrOk;
  }
  dest[0] = 0;
  return string_fail("strncat_s: not enough space for src", kStrNoSpace);
}

int32_t memmove_s(void* dest, uint64_t dmax, const void* src, uint64_t smax) {
  if (!dest) return memory_fail("memmove_s: dest is null", kStrNull);
  if (dmax == 0) return memory_fail("memmove_s: dmax is 0", kStrZeroSize);
  if (smax == 0) return memory_fail("memmove_s: smax is 0", kStrZeroSize);
  if (smax > dmax) return memory_fail("memmove_s: smax exceeds max", kStrTooBig);
  if (!src) return memory_fail("memmove_s: src is null", kStrNull);
  move_bytes(dest, src, smax);
  return kStrOk;
}

int32_t memcpy_s(void* dest, uint64_t dmax, const void* src, uint64_t smax) {
  if (!dest) return memory_fail("memcpy_s: dest is NULL", kStrNull);
  if (dmax == 0) return memory_fail("memcpy_s: dmax is 0", kStrZeroSize);
  if (smax == 0) return memory_fail("memcpy_s: smax is 0", kStrZeroSize);
  if (smax > dmax) return memory_fail("memcpy_s: smax exceeds dmax", kStrTooBig);
  if (!src) return memory_fail("memcpy_s: src is NULL", kStrNull);
  // Example: dest at 100 with dmax 16 and src at 110 is refused even when smax is 4.
  const uintptr_t d = addr(dest), s = addr(src);
  // Below the destination the source's own size counts; above it, the whole
  // destination size does.
  if ((s < d && s + smax > d) || (d < s && d + dmax > s))
    return memory_fail("memcpy_s: overlap undefined", kStrOverlap);
  auto* dp = static_cast<unsigned char*>(dest);
  auto* sp = static_cast<const unsigned char*>(src);
  // Eight-byte words through memcpy, so no alignment is assumed, then the remaining bytes: smax 21
  // moves two words and then bytes 16 to 20.
  const uint64_t words = smax / 8;
  for (uint64_t i = 0; i < words; ++i) {
    uint64_t w;
    std::memcpy(&w, sp + 8 * i, 8);
    std::memcpy(dp + 8 * i, &w, 8);
  }
  for (uint64_t i = words * 8; i < smax; ++i) dp[i] = sp[i];
  return kStrOk;
}

void fill_bytes(void* dest, uint32_t count, uint8_t value) {
  auto* d = static_cast<unsigned char*>(dest);
  // A leading run up to the next 4-byte boundary, capped by count: at an address 1 past a
  // boundary, head is 3.
  if (count != 0 && addr(d) % 4 != 0) {
    uint32_t head = 4 - addr(d) % 4;
    if (head > count) head = count;
    for (uint32_t i = 0; i < head; ++i) *d++ = value;
    count -= head;
  }
  if (count >= 4) {
    // Multiplying by 0x01010101 repeats the byte in all four bytes of the word.
    const uint32_t word = value * 0x01010101u;
    uint32_t words = count / 4;
    const __m128i v = _mm_set1_epi32(static_cast<int>(word));
    // Each 16 words go as four 16-byte stores. Example: count 70 at address 1 mod 4 gives 3 head
    // bytes, one 64-byte block, no words, 3 tail bytes.
    for (; words >= 16; words -= 16, d += 64)
      for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * k), v);
    for (; words > 0; --words, d += 4) std::memcpy(d, &word, 4);
  }
  for (uint32_t i = 0; i < count % 4; ++i) *d++ = value;
}

namespace {

inline void copy16(unsigned char* d, const unsigned char* s) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
}
inline void copy4(unsigned char* d, const unsigned char* s) {
  uint32_t w;
  std::memcpy(&w, s, 4);
  std::memcpy(d, &w, 4);
}

// When both pointers share one offset mod 4, a head of at most 3 bytes aligns them, which a count
// of at least 4 always covers.
void move_up(unsigned char* d, const unsigned char* s, uint64_t count) {
  if (addr(d) % 4 != 0 || addr(s) % 4 != 0) {
    if (addr(d) % 4 == addr(s) % 4 && count >= 4) {
      const uint64_t head = 4 - addr(s) % 4;
      for (uint64_t i = 0; i < head; ++i) *d++ = *s++;
      count -= head;
    } else {
      // Misaligned against each other: a 16-byte piece never reaches bytes
      // not yet read, since the destination lies below the source.
      for (; count >= 16; count -= 16, d += 16, s += 16) copy16(d, s);
      for (; count > 0; --count) *d++ = *s++;
      return;
    }
  }
  uint64_t words = count / 4;
  for (; words >= 4; words -= 4, d += 16, s += 16) copy16(d, s);
  for (; words > 0; --words, d += 4, s += 4) copy4(d, s);
  for (uint64_t i = 0; i < count % 4; ++i) *d++ = *s++;
}

// Backward copy from the ends for a destination above the source, so bytes are read before the
// copy overwrites them.
void move_down(unsigned char* d, const unsigned char* s, uint64_t count) {
  unsigned char* de = d + count;
  const unsigned char* se = s + count;
  if (addr(de) % 4 != 0 || addr(se) % 4 != 0) {
    // The tail that ends at a 4-byte boundary is copied first, leaving both end pointers aligned
    // for the word loops.
    if (addr(de) % 4 == addr(se) % 4 && count >= 5) {
      const uint64_t tail = addr(se) % 4;
      for (uint64_t i = 0; i < tail; ++i) *--de = *--se;
      count -= tail;
    } else {
      for (; count >= 16; count -= 16) {
        de -= 16;
        se -= 16;
        copy16(de, se);
      }
      for (; count > 0; --count) *--de = *--se;
      return;
    }
  }
  uint64_t words = count / 4;
  for (; words >= 4; words -= 4) {
    de -= 16;
    se -= 16;
    copy16(de, se);
  }
  for (; words > 0; --words) {
    de -= 4;
    se -= 4;
    copy4(de, se);
  }
  for (uint64_t i = 0; i < count % 4; ++i) *--de = *--se;
}

}  // namespace

void move_bytes(void* dest, const void* src, uint64_t count) {
  auto* d = static_cast<unsigned char*>(dest);
  auto* s = static_cast<const unsigned char*>(src);
  // Equal pointers copy nothing, and a count of 0 writes no byte in either direction.
  if (d < s)
    move_up(d, s, count);
  else if (d > s)
    move_down(d, s, count);
}

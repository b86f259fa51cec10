/*
 * Checks the bounds-checked string and memory functions against tables of calls, comparing each
 * result code, the message and code passed to the constraint handler, and the destination
 * afterwards. The StringsTest fixture installs record as both the string and the memory handler
 * and puts the previous ones back in TearDown. record writes into g_log, which run_rows clears
 * before every row, so each row sees only its own handler calls. The ByteMoves tests compare
 * move_bytes, memmove_s and fill_bytes against plain memcpy and memset results over many offsets,
 * shifts and counts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "service/service.h"

namespace {

// calls counts the handler calls since the last reset; message and code keep only the last call.
struct HandlerLog {
  int calls = 0;
  std::string message;
  int32_t code = 0;
};
// Global because a handler is a bare function pointer with no context argument; SetUp and every
// table row reset it with {}.
HandlerLog g_log;

// Every function under test is expected to pass a null reserved pointer; assigning message to a
// std::string copies the text, so it stays readable after the call returns.
void record(const char* message, void* reserved, int32_t code) {
  ++g_log.calls;
  g_log.message = message;
  g_log.code = code;
  EXPECT_EQ(reserved, nullptr);
}

// Installs the recording handler for strings and memory, removes it after.
class StringsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // set_string_handler and set_memory_handler return the handler they replace, which TearDown
    // puts back.
    old_string_ = set_string_handler(record);
    old_memory_ = set_memory_handler(record);
    g_log = {};
  }
  void TearDown() override {
    set_string_handler(old_string_);
    set_memory_handler(old_memory_);
  }
  constraint_handler_t old_string_ = nullptr, old_memory_ = nullptr;
};

// One call on a fresh 16-byte destination "XXXXXXXXXXXXXXX"; the row gives
// the result, the handler's message ("" when none is called) and the
// destination afterwards.
struct StrRow {
  // what labels the failure output; code is both the expected return value and the code the
  // handler must receive; an empty message means no handler call is expected; a null dest_after
  // skips the destination check, as the rows passing a null dest need.
  const char* what;
  std::function<int32_t(char* dest)> call;
  int32_t code;
  const char* message;
  const char* dest_after;
};

// Each row gets a fresh buffer equal to kUntouched, so any write the call makes shows in
// dest_after.
void run_rows(const std::vector<StrRow>& rows) {
  for (const StrRow& r : rows) {
    char dest[16];
    // 15 'X' bytes and a terminator make a 15-character string; with dmax 5 no terminator lies
    // within reach, which is how the strncat_s "dest unterminated" row gets code 407.
    std::memset(dest, 'X', 15);
    dest[15] = 0;
    g_log = {};
    EXPECT_EQ(r.call(dest), r.code) << r.what;
    if (r.message[0]) {
      EXPECT_EQ(g_log.calls, 1) << r.what;
      EXPECT_EQ(g_log.message, r.message) << r.what;
      EXPECT_EQ(g_log.code, r.code) << r.what;
    } else {
      EXPECT_EQ(g_log.calls, 0) << r.what;
    }
    if (r.dest_after) {
      EXPECT_STREQ(dest, r.dest_after) << r.what;
    }
  }
}

// A row that expects this string proves the call wrote nothing at all to the destination.
const char* kUntouched = "XXXXXXXXXXXXXXX";

}  // namespace

// The length is capped at dmax: "abc" with dmax 2 gives 2. A dmax of 4096 is accepted and 4097 is
// rejected with 403. A null string gives 0 without calling the handler.
TEST_F(StringsTest, StrnlenTable) {
  struct Row {
    const char* s;
    uint64_t dmax;
    uint64_t length;
    const char* message;
    int32_t code;
  };
  const Row rows[] = {
      {"abc", 2, 2, "", 0},
      {"abc", 4096, 3, "", 0},
      {"", 10, 0, "", 0},
      {nullptr, 10, 0, "", 0},  // null string: 0, no handler
      {"abc", 0, 0, "strnlen_s: dmax is 0", 401},
      {"abc", 4097, 0, "strnlen_s: dmax exceeds max", 403},
  };
  for (const Row& r : rows) {
    g_log = {};
    EXPECT_EQ(strnlen_s(r.s, r.dmax), r.length) << r.dmax;
    // g_log.message is compared even when no call is expected, because the reset leaves it empty.
    EXPECT_EQ(g_log.calls, r.message[0] ? 1 : 0) << r.dmax;
    EXPECT_EQ(g_log.message, r.message);
    EXPECT_EQ(g_log.code, r.code);
  }
}

// On a dmax fault the destination stays untouched, while on a src, slen or overlap fault its first
// byte is cleared, seen as "". A dmax of 3 cannot hold "abc" and its terminator, so that row fails
// with 406.
TEST_F(StringsTest, StrncpyTable) {
  run_rows({
      {"fits with its terminator", [](char* d) { return strncpy_s(d, 4, "abc", 4); }, 0, "", "abc"},
      {"one byte short", [](char* d) { return strncpy_s(d, 3, "abc", 4); }, 406,
       "strncpy_s: not enough space for src", ""},
      {"cut after slen", [](char* d) { return strncpy_s(d, 10, "abcdef", 3); }, 0, "", "abc"},
      {"dest null", [](char*) { return strncpy_s(nullptr, 4, "a", 1); }, 400, "strncpy_s: dest is null", nullptr},
      {"dmax 0", [](char* d) { return strncpy_s(d, 0, "a", 1); }, 401, "strncpy_s: dmax is 0", kUntouched},
      {"dmax above limit", [](char* d) { return strncpy_s(d, 4097, "a", 1); }, 403, "strncpy_s: dmax exceeds max",
       kUntouched},
      {"src null", [](char* d) { return strncpy_s(d, 4, nullptr, 1); }, 400, "strncpy_s: src is null", ""},
      {"slen 0", [](char* d) { return strncpy_s(d, 4, "a", 0); }, 401, "strncpy_s: slen is zero", ""},
      {"slen above limit", [](char* d) { return strncpy_s(d, 4, "a", 4097); }, 403, "strncpy_s: slen exceeds max",
       ""},
      {"dest equals src", [](char* d) { return strncpy_s(d, 16, d, 16); }, 404, "strncpy_s: overlapping objects",
       ""},
      {"src runs into dest", [](char* d) {
         // The source has no terminator in its 8 bytes and would run into dest at d+4, so the call
         // fails with 404; clearing d[4] leaves "abcd" readable from d.
         std::memcpy(d, "abcdefgh", 8);  // unterminated source below dest
         return strncpy_s(d + 4, 8, d, 8);
       },
       404, "strncpy_s: overlapping objects", "abcd"},
  });
}

// Only the first byte is cleared on failure; the rest of dmax is left as it was.
TEST_F(StringsTest, StrncpyOverlapWritesOnlyTheFirstByte) {
  char buf[8] = "abcdefg";
  EXPECT_EQ(strncpy_s(buf, 8, buf, 8), 404);
  EXPECT_EQ(buf[0], 0);
  // The 7 bytes compared include the terminator that the initializer placed at buf[7].
  EXPECT_EQ(std::memcmp(buf + 1, "bcdefg", 7), 0);
}

TEST_F(StringsTest, StrncatTable) {
  // Copies a starting string into the buffer so the append begins partway in.
  auto onto = [](char* d, const char* start) {
    std::strcpy(d, start);
    return d;
  };
  // "ab" plus "cd" needs 4 characters and a terminator, exactly dmax 5, while "cde" needs 6 and
  // fails with 406. Unlike strncpy_s, a null src leaves the destination untouched.
  run_rows({
      {"join fits", [&](char* d) { return strncat_s(onto(d, "ab"), 5, "cd", 2); }, 0, "", "abcd"},
      {"join one short", [&](char* d) { return strncat_s(onto(d, "ab"), 5, "cde", 3); }, 406,
       "strncat_s: not enough space for src", ""},
      {"slen cuts", [&](char* d) { return strncat_s(onto(d, "ab"), 10, "cdef", 2); }, 0, "", "abcd"},
      {"slen 0 keeps dest", [&](char* d) { return strncat_s(onto(d, "ab"), 10, "cd", 0); }, 0, "", "ab"},
      {"dest unterminated", [](char* d) { return strncat_s(d, 5, "a", 1); }, 407, "strncat_s: dest unterminated",
       ""},
      {"dest null", [](char*) { return strncat_s(nullptr, 5, "a", 1); }, 400, "strncat_s: dest is null", nullptr},
      {"src null", [](char* d) { return strncat_s(d, 5, nullptr, 1); }, 400, "strncat_s: src is null", kUntouched},
      {"slen above limit", [](char* d) { return strncat_s(d, 5, "a", 4097); }, 403, "strncat_s: slen exceeds max",
       kUntouched},
      {"dmax 0", [](char* d) { return strncat_s(d, 0, "a", 1); }, 401, "strncat_s: dmax is 0", kUntouched},
      {"dmax above limit", [](char* d) { return strncat_s(d, 4097, "a", 1); }, 403, "strncat_s: dmax exceeds max",
       kUntouched},
      {"src inside dest's string", [](char* d) { return strncat_s(d, 16, d + 3, 4); }, 404,
       "strncat_s: overlapping objects", ""},
      {"append reaches src", [&](char* d) { return strncat_s(onto(d, "ab"), 16, d + 4, 8); }, 404,
       "strncat_s: overlapping objects", ""},
  });
}

TEST_F(StringsTest, MemoryFunctionTable) {
  // Static so the captureless lambdas can name it.
  static char src[32] = "0123456789abcdefghijklmnopqrstu";
  // No memcpy_s or memmove_s failure shown here writes to the destination. For overlap memcpy_s
  // looks at dmax as well: d with dmax 8 covers d+4, so copying only 2 bytes still fails, while
  // copying a region onto itself returns 0.
  run_rows({
      {"memcpy copies", [](char* d) { return memcpy_s(d, 16, src, 11); }, 0, "", "0123456789aXXXX"},
      {"memcpy dest null", [](char*) { return memcpy_s(nullptr, 16, src, 1); }, 400, "memcpy_s: dest is NULL",
       nullptr},
      {"memcpy dmax 0", [](char* d) { return memcpy_s(d, 0, src, 1); }, 401, "memcpy_s: dmax is 0", kUntouched},
      {"memcpy smax 0", [](char* d) { return memcpy_s(d, 16, src, 0); }, 401, "memcpy_s: smax is 0", kUntouched},
      {"memcpy smax above dmax", [](char* d) { return memcpy_s(d, 4, src, 5); }, 403,
       "memcpy_s: smax exceeds dmax", kUntouched},
      {"memcpy src null", [](char* d) { return memcpy_s(d, 16, nullptr, 1); }, 400, "memcpy_s: src is NULL",
       kUntouched},
      {"memcpy dest 8 above src", [](char* d) { return memcpy_s(d + 8, 16, d, 16); }, 404,
       "memcpy_s: overlap undefined", kUntouched},
      {"memcpy dest below, its size reaches src", [](char* d) { return memcpy_s(d, 8, d + 4, 2); }, 404,
       "memcpy_s: overlap undefined", kUntouched},
      {"memcpy onto itself", [](char* d) { return memcpy_s(d, 15, d, 15); }, 0, "", kUntouched},
      {"memmove copies", [](char* d) { return memmove_s(d, 16, src, 3); }, 0, "", "012XXXXXXXXXXXX"},
      {"memmove dest null", [](char*) { return memmove_s(nullptr, 16, src, 1); }, 400, "memmove_s: dest is null",
       nullptr},
      {"memmove dmax 0", [](char* d) { return memmove_s(d, 0, src, 1); }, 401, "memmove_s: dmax is 0", kUntouched},
      {"memmove smax 0", [](char* d) { return memmove_s(d, 16, src, 0); }, 401, "memmove_s: smax is 0", kUntouched},
      {"memmove smax above dmax", [](char* d) { return memmove_s(d, 4, src, 5); }, 403,
       "memmove_s: smax exceeds max", kUntouched},
      {"memmove src null", [](char* d) { return memmove_s(d, 16, nullptr, 1); }, 400, "memmove_s: src is null",
       kUntouched},
  });
}

TEST_F(StringsTest, HandlersInstallAndReturnThePrevious) {
  // The fixture installed record; null installs the do-nothing handler.
  EXPECT_EQ(set_string_handler(nullptr), &record);
  // The value returned shows that passing nullptr installed null_constraint_handler.
  EXPECT_EQ(set_string_handler(record), &null_constraint_handler);
  EXPECT_EQ(set_memory_handler(nullptr), &record);
  g_log = {};
  // The null destination is a fault, but the do-nothing handler takes it, so record sees no call.
  memcpy_s(nullptr, 1, "a", 1);  // memory handler is the do-nothing one now
  EXPECT_EQ(g_log.calls, 0);
  // Calls whatever string handler is installed, here record again, with the given message and
  // code.
  invoke_string_handler("direct", nullptr, 406);
  EXPECT_EQ(g_log.message, "direct");
  EXPECT_EQ(g_log.code, 406);
}

// Moves within one buffer, for every alignment of both ends, against a copy
// through a separate buffer.
TEST(ByteMoves, OverlappingMovesMatchACopy) {
  // The expectation is built by copying through tmp, so every source byte is read before any is
  // overwritten. Source offsets 0 to 3 from position 64, with shifts up to ±21, cover each
  // alignment; the farthest byte touched is 64+3+17+257 = 341 and the nearest is 64-21 = 43, both
  // inside the 400 bytes.
  struct Row {
    int shift;  // dest - src
  };
  const Row rows[] = {{1}, {-1}, {3}, {-3}, {4}, {-4}, {16}, {-16}, {17}, {-21}};
  for (const Row& r : rows)
    for (int src_off = 0; src_off < 4; ++src_off)
      for (uint64_t count : {0, 1, 3, 4, 5, 15, 16, 17, 63, 64, 100, 257}) {
        unsigned char buf[400], expect[400];
        // Neighbouring bytes differ by 7 (mod 256), so a byte landing one place off shows up.
        for (int i = 0; i < 400; ++i) buf[i] = static_cast<unsigned char>(i * 7 + 1);
        std::memcpy(expect, buf, sizeof buf);
        unsigned char* s = buf + 64 + src_off;
        unsigned char tmp[400];
        std::memcpy(tmp, s, count);
        std::memcpy(expect + 64 + src_off + r.shift, tmp, count);
        move_bytes(s + r.shift, s, count);
        EXPECT_EQ(std::memcmp(buf, expect, sizeof buf), 0) << r.shift << " " << src_off << " " << count;
      }
}

TEST(ByteMoves, MemmoveSHundredBytesUpAndDown) {
  for (int shift : {1, -1}) {
    unsigned char buf[128], expect[128];
    for (int i = 0; i < 128; ++i) buf[i] = expect[i] = static_cast<unsigned char>(i);
    unsigned char tmp[100];
    std::memcpy(tmp, buf + 10, 100);
    std::memcpy(expect + 10 + shift, tmp, 100);
    // Unlike memcpy_s, memmove_s accepts overlapping source and destination.
    EXPECT_EQ(memmove_s(buf + 10 + shift, 100, buf + 10, 100), 0);
    EXPECT_EQ(std::memcmp(buf, expect, sizeof buf), 0) << shift;
  }
}

// The count is 64 bits wide: a 32-bit count would silently move a truncated
// block for a large reallocation (moving 4 GiB for real is too slow here).
static_assert(std::is_same_v<decltype(&move_bytes), void (*)(void*, const void*, uint64_t)>);

TEST(ByteMoves, FillWritesExactlyItsBytes) {
  struct Row {
    int offset;
    uint32_t count;
  };
  const Row rows[] = {{3, 37}, {0, 0}, {1, 2}, {2, 64}, {0, 67}, {1, 300}, {3, 1}};
  for (const Row& r : rows) {
    unsigned char buf[400];
    std::memset(buf, 0xEE, sizeof buf);
    // buf+32 minus the address's remainder mod 4 lands on a 4-byte boundary within the first 32
    // bytes, so offsets 0 to 3 give every alignment.
    unsigned char* base = buf + 32 - (reinterpret_cast<uintptr_t>(buf) % 4);  // 4-byte boundary
    fill_bytes(base + r.offset, r.count, 0x5A);
    // Every byte of the buffer is checked: offset 3 with count 37 must write base+3 up to base+39
    // and nothing outside it, and count 0 must write nothing.
    for (int i = 0; i < 400; ++i) {
      const unsigned char* p = buf + i;
      const bool inside = p >= base + r.offset && p < base + r.offset + r.count;
      EXPECT_EQ(*p, inside ? 0x5A : 0xEE) << r.offset << " " << r.count << " " << i;
    }
  }
}

/*
 * Checks the service layer's formatting, output and scanning wrappers against tables of inputs and
 * expected results. Each bounded-formatting row starts from a 128-byte buffer filled with '#', so
 * a row can tell an emptied buffer (first byte zero) from one never written. format_bounded writes
 * the whole text or leaves an empty string; format_bounded_n also cuts at a character limit;
 * format_advance writes into a moving window and counts down the room left. print_file, the stream
 * printers, the scanners and file_open/file_close are run on temporary files and on captured
 * stdout and stderr.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "service/service.h"

namespace {

// Ten characters, so each limit and size in the limited table cuts at a known point: limit 4
// leaves "0123".
const char kTen[] = "0123456789";

// The '#' fill is a sentinel, and untouched() checks all 128 bytes, including any past the
// terminator.
struct Filled {
  char buf[128];
  Filled() { std::memset(buf, '#', sizeof buf); }
  bool untouched() const {
    for (char c : buf)
      if (c != '#') return false;
    return true;
  }
};

}  // namespace

// A text that does not fit is never cut: the buffer is left empty.
TEST(FormatBounded, Table) {
  struct Row {
    const char* text;
    uint64_t size;
    bool null_buffer, null_format;
    int32_t result;
    const char* after;  // null: buffer untouched
  };
  // "abcde" needs six bytes with its terminator, so size 6 returns 5, while sizes 5 and 1 return
  // -1 and leave only a zero first byte. Size 0, a null buffer or a null format must not write at
  // all.
  const Row rows[] = {
      {"abcde", 6, false, false, 5, "abcde"},
      {"abcde", 5, false, false, -1, ""},
      {"abcde", 1, false, false, -1, ""},
      {"", 1, false, false, 0, ""},
      {"abcde", 0, false, false, -1, nullptr},
      {"abcde", 6, false, true, -1, nullptr},
      {"abcde", 6, true, false, -1, nullptr},
  };
  for (const Row& r : rows) {
    Filled f;
    const char* format = r.null_format ? nullptr : "%s";
    char* buf = r.null_buffer ? nullptr : f.buf;
    EXPECT_EQ(format_bounded(buf, r.size, format, r.text), r.result) << r.text << " " << r.size;
    if (r.after)
      EXPECT_STREQ(f.buf, r.after) << r.size;
    else
      EXPECT_TRUE(f.untouched()) << r.size;
  }
}

TEST(FormatBounded, LimitedFormsTable) {
  struct Row {
    uint64_t size, limit;
    int32_t result;
    const char* after;  // null: buffer untouched
  };
  // Size 6 with no limit keeps size - 1 = 5 characters ("01234") and still returns -1. A limit of
  // 20 above size 6 empties the buffer instead, and size 11 with limit 10 fits the ten characters
  // exactly.
  const Row rows[] = {
      {100, 4, -1, "0123"},            // cut to the limit
      {100, 50, 10, kTen},             // fits
      {6, UINT64_MAX, -1, "01234"},    // no limit: cut to size - 1
      {11, UINT64_MAX, 10, kTen},
      {6, 20, -1, ""},                 // limit above the size: emptied
      {11, 10, 10, kTen},
      {0, 5, -1, nullptr},
  };
  for (const Row& r : rows) {
    Filled f;
    EXPECT_EQ(format_bounded_n(f.buf, r.size, r.limit, "%s", kTen), r.result) << r.size << " " << r.limit;
    if (r.after)
      EXPECT_STREQ(f.buf, r.after) << r.size << " " << r.limit;
    else
      EXPECT_TRUE(f.untouched());
  }
  Filled f;
  // A null format with no arguments returns -1 and must not write even the terminator.
  EXPECT_EQ(format_bounded_n(f.buf, 10, 5, nullptr), -1);
  EXPECT_TRUE(f.untouched());
}

TEST(FormatBounded, AdvanceTable) {
  struct Row {
    const char* text;
    uint64_t room;
    uint64_t moved, room_after;
    const char* written;
  };
  // The pointer moves by the characters written, but never by more than the room, and the room
  // drops by the same amount. With room 0, nothing moves.
  const Row rows[] = {
      {"abc", 10, 3, 7, "abc"},
      {"abcdefghijkl", 10, 10, 0, "abcdefghij"},
      {"abcdefghij", 10, 10, 0, "abcdefghij"},
      {"", 10, 0, 10, ""},
      {"ab", 0, 0, 0, ""},
  };
  for (const Row& r : rows) {
    Filled f;
    uint64_t room = r.room;
    char* next = format_advance(f.buf, &room, "%s", r.text);
    EXPECT_EQ(next - f.buf, static_cast<ptrdiff_t>(r.moved)) << r.text;
    EXPECT_EQ(room, r.room_after) << r.text;
    EXPECT_STREQ(f.buf, r.written) << r.text;
  }
  // Pieces appended one after another.
  Filled f;
  // Trace: "12," takes 3 of 8 (room 5), "xyz" takes 3 (room 2), and "overflow" is cut to "ov"
  // (room 0), so p ends at buf + 8.
  uint64_t room = 8;
  char* p = format_advance(f.buf, &room, "%d,", 12);
  p = format_advance(p, &room, "%s", "xyz");
  p = format_advance(p, &room, "%s", "overflow");
  EXPECT_STREQ(f.buf, "12,xyzov");
  EXPECT_EQ(room, 0u);
  EXPECT_EQ(p, f.buf + 8);
  // A null format moves by the whole room and leaves none.
  room = 5;
  EXPECT_EQ(format_advance(f.buf, &room, nullptr), f.buf + 5);
  EXPECT_EQ(room, 0u);
}

TEST(FormatOutput, PrintFileWritesWholeTextsOnly) {
  struct Row {
    size_t length;
    bool written;
  };
  // 1023 characters are written whole, while 1024 and above write nothing. ftell on the fresh
  // temporary file gives the bytes written.
  const Row rows[] = {{0, true}, {1, true}, {1023, true}, {1024, false}, {5000, false}};
  for (const Row& r : rows) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const std::string text(r.length, 'q');
    const int32_t result = print_file(f, "%s", text.c_str());
    // The result is non-negative even for the rows where nothing reaches the file.
    EXPECT_GE(result, 0);
    EXPECT_EQ(std::ftell(f), static_cast<long>(r.written ? r.length : 0)) << r.length;
    std::fclose(f);
  }
  FILE* f = std::tmpfile();
  EXPECT_GE(print_file(f, nullptr), 0);
  EXPECT_EQ(std::ftell(f), 0);
  std::fclose(f);
}

TEST(FormatOutput, StreamsAndScans) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(print_stdout("out %d\n", 1), 6);
  EXPECT_EQ(print_stderr("err %s\n", "x"), 6);
  // Flushing every stream before reading the captures makes any buffered output reach them.
  std::fflush(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "err x\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "out 1\n");

  // "unchanged" is a marker: after the empty input returns EOF, it shows that scan_string stored
  // nothing.
  char word[16] = "unchanged";
  int n = 0;
  EXPECT_EQ(scan_string("  deck  7", "%s %d", word, &n), 2);
  EXPECT_STREQ(word, "deck");
  EXPECT_EQ(n, 7);
  std::strcpy(word, "unchanged");
  EXPECT_EQ(scan_string("", "%s", word), EOF);
  EXPECT_STREQ(word, "unchanged");

  char path[] = "/tmp/krt_service_scanXXXXXX";
  // mkstemp only reserves a unique name; the descriptor is closed because file_open reopens the
  // path itself.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  FILE* f = file_open(path, "w");
  ASSERT_NE(f, nullptr);
  EXPECT_GE(print_file(f, "%d %s\n", 42, "answer"), 0);
  EXPECT_EQ(file_close(f), 0);
  f = file_open(path, "r");
  ASSERT_NE(f, nullptr);
  // %15s stops one short of word's 16 bytes, leaving room for the terminator.
  EXPECT_EQ(scan_file(f, "%d %15s", &n, word), 2);
  EXPECT_EQ(n, 42);
  EXPECT_STREQ(word, "answer");
  EXPECT_EQ(file_close(f), 0);
  unlink(path);
  EXPECT_EQ(file_open("/nonexistent-dir/x", "r"), nullptr);
}

/*
 * Tests the message catalogue and the verbose switch. It checks the fixed row table and its
 * formatted text, the printers that route to stdout or stderr by a destination code, ZNK_VERBOSE
 * parsing, and the verbose output file. ZNK_VERBOSE and ZNK_VERBOSE_OUTPUT_FILE are read once per
 * process, so those cases run in fresh children through EXPECT_IN_CHILD, with ScopedEnv restoring
 * the variables. Printed output is taken with gtest's internal stdout and stderr capture.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "service/service.h"
#include "tests/service/child.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

TEST(Catalogue, ShapeAndFixedRows) {
  const catalogue_row_t* rows = catalogue_rows();
  // Indexed directly by row_class, so five slots cover classes 1, 2 and 4.
  int classes[5] = {};
  for (int32_t i = 0; i < kCatalogueRows; ++i) {
    EXPECT_EQ(rows[i].row_id, static_cast<uint32_t>(i));
    // Asserting here stops an unexpected class from indexing past `classes`.
    ASSERT_TRUE(rows[i].row_class == 1 || rows[i].row_class == 2 || rows[i].row_class == 4) << i;
    ++classes[rows[i].row_class];
    ASSERT_NE(rows[i].row_text, nullptr);
    EXPECT_LE(std::strlen(rows[i].row_text), 266u);
    // Only rows 0 and 1 may hold a format directive.
    if (i > 1) {
      EXPECT_EQ(std::strchr(rows[i].row_text, '%'), nullptr) << i;
    }
  }
  // Every row adds to exactly one of these counts, so kCatalogueRows must be 37 + 9 + 1412 = 1458
  // for all three to hold.
  EXPECT_EQ(classes[1], 37);
  EXPECT_EQ(classes[2], 9);
  EXPECT_EQ(classes[4], 1412);
  EXPECT_EQ(rows[0].row_class, 1u);
  EXPECT_STREQ(rows[0].row_text, "\n");
  EXPECT_EQ(rows[1].row_class, 4u);
  EXPECT_STREQ(rows[1].row_text, "Orvik Zenkor FATAL ERROR: Cannot load %s.");
}

TEST(Catalogue, TextAndPrintTable) {
  // Row 0 holds "\n" yet its text comes back empty; the second argument counts the format
  // arguments that follow.
  EXPECT_STREQ(catalogue_text(0, 0), "");
  // With a count of 0 the "%s" is left as it stands.
  EXPECT_STREQ(catalogue_text(1, 0), "Orvik Zenkor FATAL ERROR: Cannot load %s.");
  EXPECT_STREQ(catalogue_text(1, 1, "/opt/x"), "Orvik Zenkor FATAL ERROR: Cannot load /opt/x.");
  EXPECT_STREQ(catalogue_text(5000, 0), "");  // outside the table
  const std::string long_path(600, 'p');
  // A 600-character path makes the whole result empty instead of a truncated message.
  EXPECT_STREQ(catalogue_text(1, 1, long_path.c_str()), "");  // never cut

  struct Row {
    int32_t destination, id;
    const char* arg;
    const char* out;
    const char* err;
  };
  // Destination 1 goes to stderr and 0 or 7 go to stdout. Each print ends with a newline, so empty
  // text, an unknown id or a negative id prints just "\n".
  const Row rows[] = {
      {1, 1, "/bin/krt", "", "Orvik Zenkor FATAL ERROR: Cannot load /bin/krt.\n"},
      {0, 1, "/bin/krt", "Orvik Zenkor FATAL ERROR: Cannot load /bin/krt.\n", ""},
      {1, 0, "ignored", "", "\n"},
      {7, 0, "ignored", "\n", ""},
      {1, 1, long_path.c_str(), "", "\n"},  // too long for 512 bytes: empty text
      {1, -3, "x", "", "\n"},
  };
  for (const Row& r : rows) {
    CaptureStdout();
    CaptureStderr();
    // Zero is expected in every row, including unknown ids and overlong text.
    EXPECT_EQ(catalogue_print(r.destination, r.id, 1, r.arg), 0);
    EXPECT_EQ(GetCapturedStderr(), r.err) << r.destination << " " << r.id;
    EXPECT_EQ(GetCapturedStdout(), r.out) << r.destination << " " << r.id;
  }
}

TEST(Catalogue, MessagePrintersTable) {
  struct Row {
    int32_t destination, count;
    const char* out;
    const char* err;
  };
  // Destination 1 writes to stderr and 0 or 5 to stdout; a count of zero or below prints nothing.
  const Row rows[] = {
      {1, 1, "", "note 42\n"},
      {5, 1, "note 42\n", ""},
      {0, 2, "note 42\n", ""},
      {1, 0, "", ""},   // no arguments: nothing printed
      {0, -1, "", ""},
  };
  for (const Row& r : rows) {
    CaptureStdout();
    CaptureStderr();
    // The third argument is the count of variadic arguments, here only 42.
    message_printf(r.destination, "note %d\n", r.count, 42);
    EXPECT_EQ(GetCapturedStderr(), r.err) << r.destination << " " << r.count;
    EXPECT_EQ(GetCapturedStdout(), r.out) << r.destination << " " << r.count;
  }
  FILE* f = std::tmpfile();
  message_fprintf(f, "%s-%d", 2, "to file", 3);
  // A count of 0 writes nothing, so the file holds only the first message.
  message_fprintf(f, "%s", 0, "skipped");
  std::fflush(f);
  std::rewind(f);
  char buf[32] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "to file-3");
  std::fclose(f);
}

// "ZNK_VERBOSE" is read once per process: each value in its own child.
TEST(Verbose, EnvironmentParsingTable) {
  struct Row {
    const char* value;  // null: unset
    int32_t mode;
  };
  // Only 0 to 2 are accepted, with hex ("0x2") and leading-zero octal ("02") forms. "010" (8),
  // trailing blanks, signs, letters, empty or unset all give mode 0.
  const Row rows[] = {
      {"1", 1},   {"0x2", 2}, {"2", 2},  {"0", 0},   {"3", 0},   {"010", 0}, {"1 ", 0},
      {"-1", 0},  {"abc", 0}, {"", 0},   {nullptr, 0}, {"02", 2},
  };
  for (const Row& r : rows) {
    ScopedEnv env("ZNK_VERBOSE", r.value);
    // Inside the child, modes 3 and -1 are refused with -1 and leave the parsed mode unchanged.
    EXPECT_IN_CHILD({
      CHILD_CHECK(*verbose_state() == r.mode);
      CHILD_CHECK(verbose_set_mode(3) == -1);
      CHILD_CHECK(verbose_set_mode(-1) == -1);
      CHILD_CHECK(*verbose_state() == r.mode);
    });
  }
  // 128 characters (octal 2 if it were read) do not fit the 128-byte buffer.
  const std::string too_long = std::string(127, '0') + "2";
  // A 128-character value is rejected as a whole, giving mode 0 instead of the 2 its digits would
  // parse to.
  ScopedEnv env("ZNK_VERBOSE", too_long.c_str());
  EXPECT_IN_CHILD({ CHILD_CHECK(*verbose_state() == 0); });
}

TEST(Verbose, SetMode) {
  // A successful call returns the new mode; setting the same mode twice is accepted.
  EXPECT_EQ(verbose_set_mode(3), -1);
  const int32_t before = *verbose_state();
  EXPECT_EQ(verbose_set_mode(-1), -1);
  EXPECT_EQ(*verbose_state(), before);
  EXPECT_EQ(verbose_set_mode(2), 2);
  EXPECT_EQ(verbose_set_mode(2), 2);
  EXPECT_EQ(*verbose_state(), 2);
  // The mode is process-wide, so it is put back for later tests in this process.
  EXPECT_EQ(verbose_set_mode(before), before);
}

TEST(Verbose, OutputFileTable) {
  char dir[] = "/tmp/krt_verbose_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fresh = std::string(dir) + "/verbose.log";
  const std::string spaced = std::string(dir) + "/spaced.log";
  const std::string too_long(4096, 'f');
  struct Row {
    std::string name;
    int32_t result;
    const char* warning;
    std::string stored;
  };
  // Trailing blanks are trimmed before opening. Any failure returns 1, prints a prefixed warning
  // and leaves the stored name empty, even after an earlier success.
  const Row rows[] = {
      {fresh, 0, "", fresh},
      {spaced + "   ", 0, "", spaced},  // trailing blanks are not part of the name
      {"    ", 1, "incorrect output filename: too long or empty", ""},
      {"", 1, "incorrect output filename: too long or empty", ""},
      {too_long, 1, "incorrect output filename: too long or empty", ""},
      {std::string(dir) + "/no/such/dir/x.log", 1, "Unable to open verbose output file.", ""},
  };
  for (const Row& r : rows) {
    CaptureStderr();
    EXPECT_EQ(verbose_set_output_file(r.name.c_str()), r.result) << r.name;
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err, r.warning[0] ? std::string("ZNK_VERBOSE WARNING: ") + r.warning + "\n" : "") << r.name;
    EXPECT_EQ(std::string(verbose_output_file()), r.stored) << r.name;
    if (r.result == 0) {
      // A successful call also creates the file.
      EXPECT_EQ(access(r.stored.c_str(), F_OK), 0);
    }
  }
  unlink(fresh.c_str());
  unlink(spaced.c_str());
  rmdir(dir);
}

TEST(Verbose, OutputFileFromEnvironmentOnce) {
  char dir[] = "/tmp/krt_verbose_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/env.log";
  ScopedEnv env("ZNK_VERBOSE_OUTPUT_FILE", path.c_str());
  // A fresh child reads ZNK_VERBOSE_OUTPUT_FILE at start and must both store the path and create
  // the file.
  EXPECT_IN_CHILD({
    CHILD_CHECK(std::string(verbose_output_file()) == path);
    CHILD_CHECK(access(path.c_str(), F_OK) == 0);
  });
  unlink(path.c_str());
  rmdir(dir);
}

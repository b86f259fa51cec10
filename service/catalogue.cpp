// The message catalogue, its printers and the verbose switch.
#include <fcntl.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "service/internal.h"
#include "service/service.h"
#include "service/spinlock.h"

namespace {

// Rows 2 and up belong to other components of the library and are never
// printed here; each holds a short neutral text naming its id and class.
constexpr int32_t kLastText = 37;     // rows 0 .. 37: class 1 (37 rows with row 0)
constexpr int32_t kLastWarning = 46;  // rows 38 .. 46: class 2 (9 rows)
// Each generated text fills at most 32 bytes: 16 for the prefix, 4 digits, a space, the class word
// in parentheses (9 with "warning") and the full stop make 31 characters, plus the terminator.
constexpr int kTextWidth = 32;

// Row 1 is class 4 although it lies inside the class 1 range. Id 0 is class 1, and ids past
// kLastWarning are class 4.
constexpr uint32_t row_class_of(int32_t id) {
  if (id == 1) return 4;
  if (id <= kLastText) return 1;
  if (id <= kLastWarning) return 2;
  return 4;
}

struct row_texts_t {
  char text[kCatalogueRows][kTextWidth];
};

// Built at compile time. Each row from 2 up gets the prefix, its id as four zero-padded digits and
// its class word, so id 40 reads "Library message 0040 (warning).". Rows 0 and 1 stay zeroed here
// and get their own texts in make_catalogue.
constexpr row_texts_t make_row_texts() {
  row_texts_t t{};
  for (int32_t id = 2; id < kCatalogueRows; ++id) {
    const char* kind = row_class_of(id) == 1 ? "note" : row_class_of(id) == 2 ? "warning" : "error";
    const char prefix[] = "Library message ";
    int n = 0;
    for (int i = 0; prefix[i]; ++i) t.text[id][n++] = prefix[i];
    for (int div = 1000; div > 0; div /= 10) t.text[id][n++] = static_cast<char>('0' + id / div % 10);
    t.text[id][n++] = ' ';
    t.text[id][n++] = '(';
    for (int i = 0; kind[i]; ++i) t.text[id][n++] = kind[i];
    t.text[id][n++] = ')';
    t.text[id][n++] = '.';
    t.text[id][n] = 0;
  }
  return t;
}

constexpr row_texts_t kRowTexts = make_row_texts();

constexpr std::array<catalogue_row_t, kCatalogueRows> make_catalogue() {
  std::array<catalogue_row_t, kCatalogueRows> rows{};
  for (int32_t id = 0; id < kCatalogueRows; ++id)
    rows[id] = {static_cast<uint32_t>(id), row_class_of(id), kRowTexts.text[id]};
  rows[0].row_text = "\n";
  rows[1].row_text = "Orvik Zenkor FATAL ERROR: Cannot load %s.";
  return rows;
}

constexpr std::array<catalogue_row_t, kCatalogueRows> kRows = make_catalogue();

// Shared by all threads without a lock: messages come only from the load-time
// constructor and from the memory manager's initialisation, under its lock.
char g_buffer_a[512];
char g_buffer_b[512];

spin_word_t g_verbose_init_lock{0};
spin_word_t g_verbose_read_lock{0};
spin_word_t g_verbose_set_lock{0};
spin_word_t g_file_lock{0};
spin_word_t g_file_read_lock{0};
// -1 until the environment has been read; after that it holds 0, 1 or 2.
std::atomic<int32_t> g_verbose_mode{-1};
std::atomic<bool> g_verbose_read_done{false};
std::atomic<bool> g_file_read_done{false};
char g_output_file[4096];

const char* row_text(int32_t id) {
  // Ids outside the table print as the empty text, like id 0.
  if (id <= 0 || id >= kCatalogueRows) return "";
  return kRows[id].row_text;
}

bool stderr_open() { return stderr && fcntl(fileno(stderr), F_GETFD) != -1; }

}  // namespace

const catalogue_row_t* catalogue_rows() { return kRows.data(); }

// With a positive count, the row text is used as a format for the arguments and the result lands
// in g_buffer_a, which the next call overwrites. With a count of 0 or less, the raw text is
// returned unformatted.
const char* catalogue_text(int32_t id, int32_t count, ...) {
  const char* text = row_text(id);
  if (count <= 0) return text;
  va_list ap;
  va_start(ap, count);
  format_bounded_v(g_buffer_a, sizeof g_buffer_a, text, ap);
  va_end(ap);
  return g_buffer_a;
}

// Id 0 prints only the newline. Any other id prints its formatted text and then a newline to the
// same destination. The count is never read.
int32_t catalogue_print(int32_t destination, int32_t id, int32_t count, ...) {
  if (id != 0) {
    va_list ap;
    va_start(ap, count);
    format_bounded_v(g_buffer_b, sizeof g_buffer_b, row_text(id), ap);
    va_end(ap);
    message_put(destination, g_buffer_b);
  }
  return message_put(destination, "\n");
}

void message_printf(int32_t destination, const char* format, int32_t count, ...) {
  if (count <= 0) return;
  va_list ap;
  va_start(ap, count);
  format_bounded_v(g_buffer_b, sizeof g_buffer_b, format, ap);
  va_end(ap);
  message_put(destination, g_buffer_b);
}

void message_fprintf(FILE* stream, const char* format, int32_t count, ...) {
  if (count <= 0) return;
  va_list ap;
  va_start(ap, count);
  format_bounded_v(g_buffer_b, sizeof g_buffer_b, format, ap);
  va_end(ap);
  print_file(stream, "%s", g_buffer_b);
}

// Destination 1 means stderr while its descriptor is open. Every other value, and a closed stderr,
// means stdout. fflush(nullptr) flushes every output stream, and its result is returned.
int32_t message_put(int32_t destination, const char* text) {
  if (destination == 1 && stderr_open())
    print_stderr("%s", text);
  else
    print_stdout("%s", text);
  return std::fflush(nullptr);
}

// Runs at most once under its own lock. ZNK_VERBOSE is parsed with base 0, so "0x2" counts as 2.
// Anything but a whole number from 0 to 2, an unset name or a too-long value leaves mode 0. The
// mode is stored before the done flag.
void verbose_read_env() {
  spin_guard g(&g_verbose_read_lock);
  if (g_verbose_read_done.load(std::memory_order_acquire)) return;
  char buf[128];
  int32_t mode = 0;
  if (env_read("ZNK_VERBOSE", buf, sizeof buf) > 0) {
    char* end = nullptr;
    long v = std::strtol(buf, &end, 0);
    if (*end == 0 && v >= 0 && v <= 2) mode = static_cast<int32_t>(v);
  }
  g_verbose_mode.store(mode, std::memory_order_release);
  g_verbose_read_done.store(true, std::memory_order_release);
}

int32_t* verbose_state() {
  if (g_verbose_mode.load(std::memory_order_acquire) == -1) {
    spin_guard g(&g_verbose_init_lock);
    if (g_verbose_mode.load(std::memory_order_acquire) == -1) verbose_read_env();
  }
  static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t));
  return reinterpret_cast<int32_t*>(&g_verbose_mode);
}

int32_t verbose_set_mode(int32_t mode) {
  // Reading the environment first means a later first read cannot overwrite the mode set here.
  // Out-of-range modes give -1 and change nothing.
  verbose_state();
  if (mode < 0 || mode > 2) return -1;
  if (mode == g_verbose_mode.load(std::memory_order_acquire)) return mode;
  spin_guard g(&g_verbose_set_lock);
  g_verbose_mode.store(mode, std::memory_order_release);
  return mode;
}

// The name is kept only if the file opens for appending, which creates it when missing. On
// failure, or on a length of 0 or 4096 and above, the name is emptied, a warning goes to stderr
// and 1 is returned.
int32_t verbose_check_output_file(const char* name, int32_t length) {
  if (length <= 0 || length >= 4096) {
    g_output_file[0] = 0;
    message_printf(1, "ZNK_VERBOSE WARNING: %s\n", 1, "incorrect output filename: too long or empty");
    return 1;
  }
  strncpy_s(g_output_file, sizeof g_output_file, name, static_cast<uint64_t>(length));
  if (FILE* f = file_open(g_output_file, "a")) {
    file_close(f);
    return 0;
  }
  g_output_file[0] = 0;
  message_printf(1, "ZNK_VERBOSE WARNING: %s\n", 1, "Unable to open verbose output file.");
  return 1;
}

int32_t verbose_set_output_file(const char* name) {
  auto length = static_cast<int32_t>(strnlen_s(name, kStringLimit));
  while (length > 0 && name[length - 1] == ' ') --length;
  spin_guard g(&g_file_lock);
  return verbose_check_output_file(name, length);
}

void verbose_read_output_env() {
  spin_guard g(&g_file_read_lock);
  if (g_file_read_done.load(std::memory_order_acquire)) return;
  char value[4096];
  const int32_t len = env_read("ZNK_VERBOSE_OUTPUT_FILE", value, sizeof value);
  if (len > 0) verbose_check_output_file(value, len);
  g_file_read_done.store(true, std::memory_order_release);
}

// An empty name means none is set. The done flag lets the environment be read only once, so an
// unset or refused variable leaves the name empty until verbose_set_output_file sets one.
const char* verbose_output_file() {
  if (g_output_file[0] == 0) {
    spin_guard g(&g_file_lock);
    if (g_output_file[0] == 0) verbose_read_output_env();
  }
  return g_output_file;
}

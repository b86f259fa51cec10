// The service layer: small heap blocks, bounded strings and formatting, the
// environment reader, the message catalogue and the single exit path.
// Everything above it reaches the C library's heap, environment and exit only
// through these functions.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Bounded strings and memory functions. Sizes of the string functions are at
// most 4096. Result codes: 0 success, 400 null pointer, 401 size 0, 403 size
// above the limit (memory functions: source above destination), 404 overlap,
// 406 not enough space, 407 destination not terminated.
constexpr uint64_t kStringLimit = 4096;
enum : int32_t {
  kStrOk = 0,
  kStrNull = 400,
  kStrZeroSize = 401,
  kStrTooBig = 403,
  kStrOverlap = 404,
  kStrNoSpace = 406,
  kStrUnterminated = 407,
};

// Called as (message, null, code) on every failure; null installs nothing.
using constraint_handler_t = void (*)(const char* message, void* reserved, int32_t code);

uint64_t strnlen_s(const char* s, uint64_t dmax);
int32_t strncpy_s(char* dest, uint64_t dmax, const char* src, uint64_t slen);
int32_t strncat_s(char* dest, uint64_t dmax, const char* src, uint64_t slen);
int32_t memmove_s(void* dest, uint64_t dmax, const void* src, uint64_t smax);
int32_t memcpy_s(void* dest, uint64_t dmax, const void* src, uint64_t smax);
constraint_handler_t set_string_handler(constraint_handler_t handler);
constraint_handler_t set_memory_handler(constraint_handler_t handler);
void invoke_string_handler(const char* message, void* reserved, int32_t code);
void invoke_memory_handler(const char* message, void* reserved, int32_t code);
void null_constraint_handler(const char* message, void* reserved, int32_t code);
// Byte primitives in 4-byte words and 16-byte pieces; move_bytes is right for
// overlapping areas.
void fill_bytes(void* dest, uint32_t count, uint8_t value);
void move_bytes(void* dest, const void* src, uint64_t count);

// ---------------------------------------------------------------------------
// Formatted input and output. The forms that format into a caller's buffer
// never cut a text: a text that does not fit leaves the buffer empty and
// gives -1. The _n forms and format_advance are for callers that want a cut.
FILE* file_open(const char* path, const char* mode);
int32_t file_close(FILE* stream);
int32_t print_stdout(const char* format, ...) __attribute__((format(printf, 1, 2)));
int32_t print_stderr(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into 1024 bytes; a text of 1024 characters or more is written as an
// empty text. Result as fputs.
int32_t print_file(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int32_t print_stdout_v(const char* format, va_list ap);
int32_t print_stderr_v(const char* format, va_list ap);
int32_t print_file_v(FILE* stream, const char* format, va_list ap);
int32_t format_bounded_v(char* buf, uint64_t size, const char* format, va_list ap);
int32_t format_bounded(char* buf, uint64_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int32_t format_bounded_n_v(char* buf, uint64_t size, uint64_t limit, const char* format, va_list ap);
int32_t format_bounded_n(char* buf, uint64_t size, uint64_t limit, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Appends at pos with *room characters free (plus one byte for the
// terminator); returns the new position, *room shrinks.
char* format_advance(char* pos, uint64_t* room, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int32_t scan_string(const char* text, const char* format, ...);
int32_t scan_file(FILE* stream, const char* format, ...);

// ---------------------------------------------------------------------------
// Environment, exit path and load-time set-up.

// The value's length when it was copied, minus the length (buffer emptied)
// when it was not, 0 when unset or empty. Lengths count up to 4096.
int32_t env_read(const char* name, char* buf, int32_t size);
int32_t env_restricted_get();
void env_restricted_set(int32_t mode);

using exit_hook_t = int32_t (*)(int32_t status);
// Every exit of the process goes through here; returns only when an
// installed hook returns.
int32_t service_exit(int32_t status);
void set_exit_hook(exit_hook_t hook);
// Load-time constructor: records the working directory; ends the process
// with status 2 when it cannot be read.
void load_time_init();

using cleanup_fn_t = void (*)(void* arg);
// 0 when stored; a full registry (32 pairs) ends the process with status 3.
int32_t cleanup_register(cleanup_fn_t fn, void* arg);
int32_t cleanup_run_all();

// ---------------------------------------------------------------------------
// Message catalogue and verbose mode. Destination 1 is standard error, any
// other value standard output; every message flushes all streams.
struct catalogue_row_t {
  uint32_t row_id;
  uint32_t row_class;  // 1 text, 2 warning, 4 error
  const char* row_text;
};
constexpr int32_t kCatalogueRows = 1458;
// The read-only table of kCatalogueRows rows; row 1 is the load-time fatal
// message.
const catalogue_row_t* catalogue_rows();

const char* catalogue_text(int32_t id, int32_t count, ...);
int32_t catalogue_print(int32_t destination, int32_t id, int32_t count, ...);
void message_printf(int32_t destination, const char* format, int32_t count, ...);
void message_fprintf(FILE* stream, const char* format, int32_t count, ...);
int32_t message_put(int32_t destination, const char* text);
int32_t* verbose_state();
int32_t verbose_set_mode(int32_t mode);
const char* verbose_output_file();
int32_t verbose_set_output_file(const char* name);
int32_t verbose_check_output_file(const char* name, int32_t length);
void verbose_read_env();
void verbose_read_output_env();

// ---------------------------------------------------------------------------
// Memory manager. Blocks are aligned to the alignment when it is a power of
// two of at least 64, else to 64; null for size 0 or when the memory cannot
// be had; nothing is printed.
void* mem_malloc(uint64_t size, int32_t alignment);
void mem_free(void* p);
void* mem_calloc(uint64_t count, uint64_t size, int32_t alignment);
void* mem_realloc(void* p, uint64_t size);
void* mem_malloc_entry(uint64_t size, int32_t alignment);
void* mem_calloc_entry(uint64_t count, uint64_t size, int32_t alignment);
void mem_free_entry(void* p);
void* mem_malloc_by_ref(const uint64_t* size, const int32_t* alignment);
void* mem_calloc_by_ref(const uint64_t* count, const uint64_t* size, const int32_t* alignment);
void mem_free_by_ref(void* const* p);
void mem_init();
int32_t mem_read_env();
int32_t mem_disable_cache();
int64_t hbm_limit_get();
int32_t hbm_limit_set(int32_t memory_kind, uint64_t mib);
void* mem_pages_alloc(uint64_t size);
int32_t mem_pages_protect(void* addr, uint64_t len, int32_t executable);
void mem_pages_free(void* addr, uint64_t size);
void peak_stats_add(int64_t bytes, int32_t blocks);
int64_t mem_peak_usage(int32_t mode);

// Per-thread buffer cache (up to five buffers of up to 128 MiB a thread) and
// the manager's statistics.
void* mem_malloc_cached(uint64_t size, int32_t alignment);
void mem_free_cached(void* p);
void mem_release_thread_buffers();
void mem_release_all_buffers();
int64_t mem_statistics(int32_t* blocks);
using release_hook_t = void (*)();
int32_t release_hook_add(release_hook_t hook);
void release_hooks_run();
void release_hooks_clear();

// The error blocks of the benchmark: "KRT ERROR" naming the calling process
// (its rank in the world communicator, so MPI must be running), the caller's
// line (none when line <= 0) and function, and the caller's text of at most
// 127 characters (a longer one prints as empty).
#pragma once
#include <cstdint>

// One error block on the stream (as KRT_print takes it). Returns to the
// caller.
void KRT_print_error(int64_t stream, int32_t line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The same block on standard error, then aborts every process and exits with
// status -1.
[[noreturn]] void KRT_fatal_error(int32_t line, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

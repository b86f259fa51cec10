// Report lines and the wall clock, used by every layer above this one.
//
// A stream value is 1 (standard output), 2 (standard error) or an open FILE*
// carried as a 64-bit value. The printer formats into a fixed buffer first
// and never writes a cut text: a text that does not fit prints as empty.
#pragma once
#include <cstdint>

// Formats into 256 bytes (at most 255 characters) and writes the result to
// the stream, then flushes it.
void KRT_print(int64_t stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Wall-clock seconds since the epoch.
double KRT_timer_walltime();

// Report lines, error blocks and the wall clock, used by every subsystem.
#pragma once
#include <cstdint>

// Formats into 256 bytes (a text that does not fit prints as an empty text,
// never cut) and writes it to standard output (stream 1), standard error
// (stream 2) or the open FILE* the value designates; flushes that stream.
void KRT_print(int64_t stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Wall-clock seconds since the epoch.
double KRT_timer_walltime();

// Report lines and the wall clock, used by every layer above this one.
//
// A stream value is 1 (standard output), 2 (standard error) or an open FILE*
// carried as a 64-bit value. The printer formats into a fixed buffer first
// and never writes a cut text: a text that does not fit prints as empty.
#pragma once
#include <cstdint>
#include <cstdio>

// Formats into 256 bytes (at most 255 characters) and writes the result to
// the stream, then flushes it.
void KRT_print(int64_t stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The run's report goes to f (standard output, standard error or a file),
// known to the user as name. A write or flush to it that fails loses the
// report: the first such failure says so once on standard error, naming it.
void KRT_report_watch(FILE* f, const char* name);
// Closes the report when it is a file of its own; a failed close loses the
// report as a failed write does.
void KRT_report_close(FILE* f);
// Whether any part of the report could not be written.
bool KRT_report_lost();

// Wall-clock seconds since the epoch.
double KRT_timer_walltime();

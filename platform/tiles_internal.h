// Shared by the tile layer's backends.
#pragma once

// Counts one tile-configuration load of the calling thread.
void KRT_tiles_note_config_load();

// Where the instruction would fault: prints "tile fault: " and the message
// on standard error and ends the process abnormally.
[[noreturn]] void KRT_tiles_fault(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Helpers shared by the node runtime's own files.
#pragma once
#include <cstdint>

// A bookkeeping block from the memory manager; when it cannot be had, prints
// the allocation-failure line with source and line and ends the process.
void* node_alloc(uint64_t bytes, const char* source, int line);

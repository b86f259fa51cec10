// The service layer: small heap blocks, bounded strings and formatting, the
// environment reader and the single exit path. Everything above it reaches
// the C library's heap, environment and exit only through these functions.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>

// Small heap blocks, aligned to at least 64 bytes; null for size 0 or when the
// memory cannot be had; nothing is printed.
void* mem_malloc(uint64_t size, int32_t alignment);
void mem_free(void* p);
void* mem_malloc_entry(uint64_t size, int32_t alignment);
void* mem_calloc_entry(uint64_t count, uint64_t size, int32_t alignment);
void mem_free_entry(void* p);

// Environment: the value's length when it was copied, minus the length (buffer
// emptied) when the buffer is too small, 0 when unset or empty.
int32_t env_read(const char* name, char* buf, int32_t size);

// Every exit of the process goes through here.
int32_t service_exit(int32_t status);

// Bounded strings.
uint64_t strnlen_s(const char* s, uint64_t dmax);
int32_t strncpy_s(char* dest, uint64_t dmax, const char* src, uint64_t slen);

// Formatting into a caller's buffer never cuts a text: a text that does not
// fit leaves the buffer empty and gives -1.
int32_t format_bounded_v(char* buf, uint64_t size, const char* format, va_list ap);
int32_t format_bounded(char* buf, uint64_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int32_t scan_string(const char* text, const char* format, ...);

int32_t print_stdout(const char* format, ...) __attribute__((format(printf, 1, 2)));
int32_t print_stderr(const char* format, ...) __attribute__((format(printf, 1, 2)));
int32_t print_file(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

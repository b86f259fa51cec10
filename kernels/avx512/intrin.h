// The intrinsics, included before anything else includes them. GCC 12 builds
// some AVX-512 results on a deliberately undefined vector and flags that as
// an uninitialised use at every call (later releases do not); the warnings
// are off for the intrinsic headers only and stay on for our own code.
#pragma once
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

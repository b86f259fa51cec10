// Simulated processors of the levels this machine (with AVX-512VL and
// AVX512_BF16, without AVX512_4FMAPS or the tile unit) cannot detect:
// "avx512_trq" reports AVX-512 Foundation without VL, "4fmaps" the same with
// AVX512_4FMAPS, "amx" the AVX-512 level with AVX512_BF16, AMX-TILE and
// AMX-BF16; all the expected vendor, family 6, SSE3, AVX, FMA and AVX2.
// Installed through the processor identity layer's test seam, they change
// what selection sees, not what the hardware executes.
#pragma once
#include <cstring>
#include <iterator>

#include "platform/cpuid.h"

namespace krt_test {

// The processor named, or null for another name.
inline const KRT_sim_cpu_t* simulated_cpu(const char* name) {
  auto word = [](const char* s) {
    uint32_t w;
    std::memcpy(&w, s, 4);
    return w;
  };
  constexpr uint32_t sse3 = 1u << 0, fma = 1u << 12, avx = 1u << 28;  // leaf 1 ECX
  constexpr uint32_t avx2 = 1u << 5, avx512f = 1u << 16;              // leaf 7 EBX
  constexpr uint32_t dq = 1u << 17, bw = 1u << 30, vl = 1u << 31;     // leaf 7 EBX
  constexpr uint32_t fmaps = 1u << 3;                                 // leaf 7 EDX
  constexpr uint32_t amx_bf16 = 1u << 22, amx_tile = 1u << 24;        // leaf 7 EDX
  constexpr uint32_t bf16 = 1u << 5;                                  // leaf 7.1 EAX
  static const KRT_cpuid_leaf_t trq[] = {
      {0, 0, {0xD, word("Genu"), word("rvik"), word("ineO")}},
      {1, 0, {6u << 8, 0, sse3 | fma | avx, 0}},
      {7, 0, {1, avx2 | avx512f, 0, 0}},
      {7, 1, {0, 0, 0, 0}},
  };
  static const KRT_cpuid_leaf_t with_fmaps[] = {
      {0, 0, {0xD, word("Genu"), word("rvik"), word("ineO")}},
      {1, 0, {6u << 8, 0, sse3 | fma | avx, 0}},
      {7, 0, {1, avx2 | avx512f, 0, fmaps}},
      {7, 1, {0, 0, 0, 0}},
  };
  static const KRT_cpuid_leaf_t amx[] = {
      {0, 0, {0xD, word("Genu"), word("rvik"), word("ineO")}},
      {1, 0, {6u << 8, 0, sse3 | fma | avx, 0}},
      {7, 0, {1, avx2 | avx512f | dq | bw | vl, 0, amx_bf16 | amx_tile}},
      {7, 1, {bf16, 0, 0, 0}},
  };
  static const KRT_sim_cpu_t cpus[] = {
      {trq, std::size(trq)}, {with_fmaps, std::size(with_fmaps)}, {amx, std::size(amx)}};
  if (std::strcmp(name, "avx512_trq") == 0) return &cpus[0];
  if (std::strcmp(name, "4fmaps") == 0) return &cpus[1];
  if (std::strcmp(name, "amx") == 0) return &cpus[2];
  return nullptr;
}

}  // namespace krt_test

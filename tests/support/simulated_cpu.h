// Simulated processors of the two many-core levels, which this machine (with
// AVX-512VL, without AVX512_4FMAPS) cannot detect: "avx512_trq" reports
// AVX-512 Foundation without VL, "4fmaps" the same with AVX512_4FMAPS; both
// the expected vendor, family 6, SSE3, AVX, FMA and AVX2. Installed through
// the processor identity layer's test seam, they change what selection sees,
// not what the hardware executes.
#pragma once
#include <cstring>
#include <iterator>

#include "platform/cpuid.h"

namespace krt_test {

// The processor named, or null for another name.
inline const KRT_sim_cpu_t* many_core_cpu(const char* name) {
  auto word = [](const char* s) {
    uint32_t w;
    std::memcpy(&w, s, 4);
    return w;
  };
  constexpr uint32_t sse3 = 1u << 0, fma = 1u << 12, avx = 1u << 28;  // leaf 1 ECX
  constexpr uint32_t avx2 = 1u << 5, avx512f = 1u << 16;              // leaf 7 EBX
  constexpr uint32_t fmaps = 1u << 3;                                 // leaf 7 EDX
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
  static const KRT_sim_cpu_t cpus[] = {{trq, std::size(trq)}, {with_fmaps, std::size(with_fmaps)}};
  if (std::strcmp(name, "avx512_trq") == 0) return &cpus[0];
  if (std::strcmp(name, "4fmaps") == 0) return &cpus[1];
  return nullptr;
}

}  // namespace krt_test

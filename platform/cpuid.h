// Processor identity: every CPUID read of the system goes through here.
//
// On a host of the expected vendor the hardware answers unchanged. On any
// other host (unless built with KRT_CPUID_STANDIN off) the layer stands in for
// a current processor of that vendor: vendor string "GenuineOrvik", family
// field 6 in leaf 1, every feature leaf as the host reports it. Tests may
// install a simulated processor instead.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>

struct KRT_cpuid_regs_t {
  uint32_t eax, ebx, ecx, edx;
};

// CPUID of a leaf and sub-leaf as the system sees it.
KRT_cpuid_regs_t KRT_cpuid(uint32_t leaf, uint32_t subleaf);

// The 12-character vendor string of leaf 0 (EBX, EDX, ECX), NUL-terminated.
void KRT_cpuid_vendor(char out[13]);

// The vendor every kernel set is written for.
constexpr const char KRT_CPUID_EXPECTED_VENDOR[] = "GenuineOrvik";

// True when the processor (as this layer sees it) is of that vendor.
bool KRT_cpuid_vendor_expected();

// Instruction-set features by name. Each is read from its CPUID leaf only
// when the maximum basic leaf covers that leaf (leaf 7 and its sub-leaf 1
// without regard to the sub-leaf count); the vector lengths of leaf 0x24
// only when leaf 7.1 also reports that leaf 0x24 describes them. A feature
// whose leaf is not read is absent.
enum KRT_cpu_feature_t : int32_t {
  KRT_CPU_SSE3,            // leaf 1 ECX 0
  KRT_CPU_FMA,             // leaf 1 ECX 12
  KRT_CPU_AVX,             // leaf 1 ECX 28
  KRT_CPU_AVX2,            // leaf 7 EBX 5
  KRT_CPU_AVX512F,         // leaf 7 EBX 16
  KRT_CPU_AVX512DQ,        // leaf 7 EBX 17
  KRT_CPU_AVX512PF,        // leaf 7 EBX 26
  KRT_CPU_AVX512ER,        // leaf 7 EBX 27
  KRT_CPU_AVX512CD,        // leaf 7 EBX 28
  KRT_CPU_AVX512BW,        // leaf 7 EBX 30
  KRT_CPU_AVX512VL,        // leaf 7 EBX 31
  KRT_CPU_AVX512_4FMAPS,   // leaf 7 EDX 3
  KRT_CPU_AMX_BF16,        // leaf 7 EDX 22
  KRT_CPU_AMX_TILE,        // leaf 7 EDX 24
  KRT_CPU_AVX512_BF16,     // leaf 7.1 EAX 5
  KRT_CPU_VECTOR_LENGTHS,  // leaf 7.1 EDX 19 and leaf 0x24 in range: leaf 0x24 lists them
  KRT_CPU_VECTOR_256,      // leaf 0x24 EBX 17
  KRT_CPU_VECTOR_512,      // leaf 0x24 EBX 18
  KRT_CPU_FEATURE_COUNT
};

// A set of features, one bit per KRT_cpu_feature_t.
using KRT_cpu_features_t = uint64_t;
constexpr KRT_cpu_features_t KRT_cpu_bit(KRT_cpu_feature_t f) { return KRT_cpu_features_t{1} << f; }
constexpr KRT_cpu_features_t KRT_cpu_bits(std::initializer_list<KRT_cpu_feature_t> fs) {
  KRT_cpu_features_t s = 0;
  for (KRT_cpu_feature_t f : fs) s |= KRT_cpu_bit(f);
  return s;
}

// Whether the processor (as this layer sees it) has the feature; every
// feature of the set.
bool KRT_cpu_has(KRT_cpu_feature_t f);
bool KRT_cpu_has_all(KRT_cpu_features_t set);

// Whether the hardware itself has the feature, by the same rules, bypassing
// stand-in and simulation: for code that picks which instructions to
// execute, which a simulated processor does not change.
bool KRT_cpu_hardware_has(KRT_cpu_feature_t f);

// The family field of leaf 1 EAX (bits 8 to 11); 0 when the maximum basic
// leaf is 0.
uint32_t KRT_cpu_family_field();

// The processor's own answer, bypassing stand-in and simulation.
KRT_cpuid_regs_t KRT_cpuid_hardware(uint32_t leaf, uint32_t subleaf);

// Test seam: a simulated processor. Leaf 0's EAX gives the maximum basic
// leaf; a leaf above it (or missing from the table) answers all ones, as the
// table says nothing of it. Extended leaves (0x80000000 and up) follow the
// same rule against the table's own entries.
struct KRT_cpuid_leaf_t {
  uint32_t leaf, subleaf;
  KRT_cpuid_regs_t regs;
};
struct KRT_sim_cpu_t {
  const KRT_cpuid_leaf_t* leaves;
  size_t count;
};

// Installs a simulated processor (null restores the real one). The table
// must outlive its installation. Not thread-safe: install before threads run.
void KRT_cpuid_simulate(const KRT_sim_cpu_t* cpu);

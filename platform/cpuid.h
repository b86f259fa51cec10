// Processor identity: every CPUID read of the system goes through here.
//
// On a host of the expected vendor the hardware answers unchanged. On any
// other host (unless built with KRT_CPUID_STANDIN off) the layer stands in for
// a current processor of that vendor: vendor string "GenuineOrvik", family
// field 6 in leaf 1, every feature leaf as the host reports it. Tests may
// install a simulated processor instead.
#pragma once
#include <cstdint>
#include <cstddef>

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

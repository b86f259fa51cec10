/*
 * Checks the processor identity layer. KRT_cpuid answers from the hardware, from a built-in
 * "GenuineOrvik" identity when built with KRT_CPUID_STANDIN, or from a table installed with
 * KRT_cpuid_simulate. KRT_cpuid_hardware and KRT_cpu_hardware_has are expected to keep reporting
 * the real processor. Simulation is process-wide, so every test that installs a table removes it
 * with a null pointer before it ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "platform/cpuid.h"

namespace {

// Packs four characters into one register word in host byte order, the way leaf 0 returns vendor
// text.
uint32_t word(const char* s) {
  uint32_t w;
  std::memcpy(&w, s, 4);
  return w;
}

bool hardware_is_vendor() {
  KRT_cpuid_regs_t r = KRT_cpuid_hardware(0, 0);
  // Leaf 0 spells the vendor across ebx, edx, ecx in that order, so these three words read
  // "GenuineOrvik".
  return r.ebx == word("Genu") && r.edx == word("ineO") && r.ecx == word("rvik");
}

}  // namespace

TEST(ProcessorIdentity, StandsInOrPassesThrough) {
  char vendor[13];
  KRT_cpuid_vendor(vendor);
  KRT_cpuid_regs_t hw1 = KRT_cpuid_hardware(1, 0);
  KRT_cpuid_regs_t r1 = KRT_cpuid(1, 0);
  // A processor that already reports this vendor has nothing replaced, so both builds must give
  // the hardware's leaf 1.
  if (hardware_is_vendor()) {
    EXPECT_STREQ(vendor, "GenuineOrvik");
    EXPECT_EQ(r1.eax, hw1.eax);
    return;
  }
#ifdef KRT_CPUID_STANDIN
  EXPECT_STREQ(vendor, "GenuineOrvik");
  // Family bits 8–11 must read 6, and extended family bits 20–27 must be zero.
  EXPECT_EQ((r1.eax >> 8) & 0xF, 6u);
  EXPECT_EQ((r1.eax >> 20) & 0xFF, 0u);
  // The mask compares bits 0–7, 12–15 and 24–27 with the hardware, leaving out the family fields
  // pinned above.
  EXPECT_EQ(r1.eax & 0xF00F0FFu, hw1.eax & 0xF00F0FFu);  // model, stepping kept
  // Feature leaves are the host's own.
  EXPECT_EQ(r1.ecx, hw1.ecx);
  EXPECT_EQ(r1.edx, hw1.edx);
  KRT_cpuid_regs_t r7 = KRT_cpuid(7, 0), hw7 = KRT_cpuid_hardware(7, 0);
  // All four registers of leaf 7 must match byte for byte.
  EXPECT_EQ(std::memcmp(&r7, &hw7, sizeof r7), 0);
  // The highest leaf number, in leaf 0's eax, is reported unchanged.
  EXPECT_EQ(KRT_cpuid(0, 0).eax, KRT_cpuid_hardware(0, 0).eax);
#else
  // Without the macro, another vendor's hardware shows its own name.
  EXPECT_STRNE(vendor, "GenuineOrvik");
#endif
}

TEST(ProcessorIdentity, SimulatedProcessorOfAnotherVendor) {
  // Entries are {leaf, sub-leaf, {eax, ebx, ecx, edx}}; leaf 0's eax of 7 makes 7 the highest leaf
  // answered.
  static const KRT_cpuid_leaf_t leaves[] = {
      {0, 0, {7, word("Auth"), word("cAMD"), word("enti")}},
      {1, 0, {0x00F00F00u, 0, 1u | (1u << 28), 0}},
      {7, 0, {0, 1u << 16, 0, 0}},
  };
  // The count 3 must match the entries above.
  static const KRT_sim_cpu_t cpu{leaves, 3};
  KRT_cpuid_simulate(&cpu);
  char vendor[13];
  KRT_cpuid_vendor(vendor);
  EXPECT_STREQ(vendor, "AuthenticAMD");
  // 0x00F00F00 carries 0xF in bits 8–11, so the family field reads 0xF.
  EXPECT_EQ((KRT_cpuid(1, 0).eax >> 8) & 0xF, 0xFu);
  EXPECT_EQ(KRT_cpuid(7, 0).ebx, 1u << 16);
  EXPECT_EQ(KRT_cpuid(7, 1).eax, 0u);         // unlisted sub-leaf of a listed leaf
  EXPECT_EQ(KRT_cpuid(0x24, 0).ebx, ~0u);     // above the maximum leaf
  // Removing the table returns KRT_cpuid to its unsimulated answers.
  KRT_cpuid_simulate(nullptr);
  KRT_cpuid_vendor(vendor);
#ifdef KRT_CPUID_STANDIN
  EXPECT_STREQ(vendor, "GenuineOrvik");
#endif
}

// The hardware's own features follow neither the stand-in nor a simulated
// processor: the same answers with one installed that claims everything
// the real one lacks and lacks what it has.
TEST(ProcessorIdentity, HardwareFeaturesIgnoreSimulation) {
  const KRT_cpu_feature_t probed[] = {KRT_CPU_AVX,      KRT_CPU_FMA,      KRT_CPU_AVX2,
                                      KRT_CPU_AVX512F,  KRT_CPU_AVX512VL, KRT_CPU_AVX512_4FMAPS,
                                      KRT_CPU_AMX_TILE, KRT_CPU_AMX_BF16};
  bool real[std::size(probed)];
  // The hardware answers are recorded before any table is installed, for comparison in both
  // passes.
  for (size_t i = 0; i < std::size(probed); ++i) real[i] = KRT_cpu_hardware_has(probed[i]);
  // Cross-checks two features against the compiler's own detection.
  EXPECT_EQ(KRT_cpu_hardware_has(KRT_CPU_AVX512F), bool(__builtin_cpu_supports("avx512f")));
  EXPECT_EQ(KRT_cpu_hardware_has(KRT_CPU_FMA), bool(__builtin_cpu_supports("fma")));
  // The first pass copies the hardware's feature registers unchanged. The second flips every bit,
  // so the table claims exactly what the processor lacks.
  for (uint32_t inverted : {0u, ~0u}) {
    const KRT_cpuid_regs_t hw1 = KRT_cpuid_hardware(1, 0), hw7 = KRT_cpuid_hardware(7, 0);
    // Leaf 0 lists ebx, ecx, edx, so the vendor still decodes as "GenuineOrvik", with 0xD as the
    // highest leaf.
    const KRT_cpuid_leaf_t leaves[] = {
        {0, 0, {0xD, word("Genu"), word("rvik"), word("ineO")}},
        {1, 0, {0x600, 0, hw1.ecx ^ inverted, 0}},
        {7, 0, {0, hw7.ebx ^ inverted, 0, hw7.edx ^ inverted}},
    };
    const KRT_sim_cpu_t cpu{leaves, std::size(leaves)};
    KRT_cpuid_simulate(&cpu);
    for (size_t i = 0; i < std::size(probed); ++i) {
      // Hardware answers must not move in either pass.
      EXPECT_EQ(KRT_cpu_hardware_has(probed[i]), real[i]) << probed[i];
      if (inverted) {
        // Only the inverted table guarantees every simulated answer differs from the real one.
        EXPECT_NE(KRT_cpu_has(probed[i]), real[i]) << probed[i];
      }
    }
    // `leaves` and `cpu` live inside the loop body, so the table must be removed before they go
    // out of scope.
    KRT_cpuid_simulate(nullptr);
  }
}

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/cpuid.h"

namespace {

uint32_t word(const char* s) {
  uint32_t w;
  std::memcpy(&w, s, 4);
  return w;
}

bool hardware_is_vendor() {
  KRT_cpuid_regs_t r = KRT_cpuid_hardware(0, 0);
  return r.ebx == word("Genu") && r.edx == word("ineO") && r.ecx == word("rvik");
}

}  // namespace

TEST(ProcessorIdentity, StandsInOrPassesThrough) {
  char vendor[13];
  KRT_cpuid_vendor(vendor);
  KRT_cpuid_regs_t hw1 = KRT_cpuid_hardware(1, 0);
  KRT_cpuid_regs_t r1 = KRT_cpuid(1, 0);
  if (hardware_is_vendor()) {
    EXPECT_STREQ(vendor, "GenuineOrvik");
    EXPECT_EQ(r1.eax, hw1.eax);
    return;
  }
#ifdef KRT_CPUID_STANDIN
  EXPECT_STREQ(vendor, "GenuineOrvik");
  EXPECT_EQ((r1.eax >> 8) & 0xF, 6u);
  EXPECT_EQ((r1.eax >> 20) & 0xFF, 0u);
  EXPECT_EQ(r1.eax & 0xF00F0FFu, hw1.eax & 0xF00F0FFu);  // model, stepping kept
  // Feature leaves are the host's own.
  EXPECT_EQ(r1.ecx, hw1.ecx);
  EXPECT_EQ(r1.edx, hw1.edx);
  KRT_cpuid_regs_t r7 = KRT_cpuid(7, 0), hw7 = KRT_cpuid_hardware(7, 0);
  EXPECT_EQ(std::memcmp(&r7, &hw7, sizeof r7), 0);
  EXPECT_EQ(KRT_cpuid(0, 0).eax, KRT_cpuid_hardware(0, 0).eax);
#else
  EXPECT_STRNE(vendor, "GenuineOrvik");
#endif
}

TEST(ProcessorIdentity, SimulatedProcessorOfAnotherVendor) {
  static const KRT_cpuid_leaf_t leaves[] = {
      {0, 0, {7, word("Auth"), word("cAMD"), word("enti")}},
      {1, 0, {0x00F00F00u, 0, 1u | (1u << 28), 0}},
      {7, 0, {0, 1u << 16, 0, 0}},
  };
  static const KRT_sim_cpu_t cpu{leaves, 3};
  KRT_cpuid_simulate(&cpu);
  char vendor[13];
  KRT_cpuid_vendor(vendor);
  EXPECT_STREQ(vendor, "AuthenticAMD");
  EXPECT_EQ((KRT_cpuid(1, 0).eax >> 8) & 0xF, 0xFu);
  EXPECT_EQ(KRT_cpuid(7, 0).ebx, 1u << 16);
  EXPECT_EQ(KRT_cpuid(7, 1).eax, 0u);      // unlisted sub-leaf of a listed leaf
  EXPECT_EQ(KRT_cpuid(0x24, 0).ebx, ~0u);  // above the maximum leaf
  KRT_cpuid_simulate(nullptr);
  KRT_cpuid_vendor(vendor);
#ifdef KRT_CPUID_STANDIN
  EXPECT_STREQ(vendor, "GenuineOrvik");
#endif
}

// The hardware query reads the processor itself: a simulated processor with
// every feature changes KRT_cpu_has but not it, and without simulation the
// two agree (the stand-in keeps the host's feature leaves).
TEST(ProcessorIdentity, HardwareQueryIgnoresSimulation) {
  std::vector<bool> own;
  for (int f = 0; f < KRT_CPU_FEATURE_COUNT; ++f) {
    const auto feature = static_cast<KRT_cpu_feature_t>(f);
    own.push_back(KRT_cpu_hardware_has(feature));
    EXPECT_EQ(KRT_cpu_has(feature), own.back()) << "feature " << f;
  }
  static const KRT_cpuid_leaf_t leaves[] = {
      {0, 0, {0x24, word("Genu"), word("rvik"), word("ineO")}},
      {1, 0, {6u << 8, 0, ~0u, ~0u}},
      {7, 0, {1, ~0u, ~0u, ~0u}},
      {7, 1, {~0u, ~0u, ~0u, ~0u}},
      {0x24, 0, {~0u, ~0u, ~0u, ~0u}},
  };
  static const KRT_sim_cpu_t everything{leaves, 5};
  KRT_cpuid_simulate(&everything);
  for (int f = 0; f < KRT_CPU_FEATURE_COUNT; ++f) {
    const auto feature = static_cast<KRT_cpu_feature_t>(f);
    EXPECT_TRUE(KRT_cpu_has(feature)) << "feature " << f;
    EXPECT_EQ(KRT_cpu_hardware_has(feature), own[f]) << "feature " << f;
  }
  KRT_cpuid_simulate(nullptr);
}

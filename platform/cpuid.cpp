/*
 * Answers CPUID from one of three sources: a simulated table installed through KRT_cpuid_simulate,
 * the processor itself, or (when built with KRT_CPUID_STANDIN on a host of another vendor) the
 * processor with leaf 0's vendor and leaf 1's family rewritten. Feature queries look up each
 * feature's leaf, sub-leaf, register and bit in kFeatureBits and read it through either KRT_cpuid
 * or KRT_cpuid_hardware. The installed table pointer is the only shared state, and it is read
 * without synchronisation.
 */
#include "platform/cpuid.h"

#include <cpuid.h>
#include <cstring>

namespace {

const KRT_sim_cpu_t* g_sim = nullptr;

// The vendor string of a leaf-0 answer.
void vendor_of(const KRT_cpuid_regs_t& r, char out[13]) {
  // Leaf 0 spreads the 12 characters over EBX, then EDX, then ECX, not in register-name order.
  std::memcpy(out, &r.ebx, 4);
  std::memcpy(out + 4, &r.edx, 4);
  std::memcpy(out + 8, &r.ecx, 4);
  out[12] = 0;
}

bool host_is_vendor() {
  char v[13];
  vendor_of(KRT_cpuid_hardware(0, 0), v);
  return std::strcmp(v, KRT_CPUID_EXPECTED_VENDOR) == 0;
}

KRT_cpuid_regs_t simulated(uint32_t leaf, uint32_t subleaf) {
  const KRT_cpuid_regs_t ones{~0u, ~0u, ~0u, ~0u};
  uint32_t max_basic = 0;
  bool have_max = false;
  for (size_t i = 0; i < g_sim->count; ++i)
    if (g_sim->leaves[i].leaf == 0) {
      max_basic = g_sim->leaves[i].regs.eax;
      have_max = true;
    }
  // Leaf 0's EAX gives the maximum basic leaf, and the last leaf-0 entry wins. With no leaf-0
  // entry, every basic leaf reads as all ones. Extended leaves skip this check. Example: if leaf 0
  // has EAX 7, leaf 0x24 answers all ones.
  if (leaf < 0x80000000u && (!have_max || leaf > max_basic)) return ones;
  for (size_t i = 0; i < g_sim->count; ++i)
    if (g_sim->leaves[i].leaf == leaf && g_sim->leaves[i].subleaf == subleaf)
      return g_sim->leaves[i].regs;
  // A sub-leaf the table does not list reads as zero, like an absent feature.
  for (size_t i = 0; i < g_sim->count; ++i)
    if (g_sim->leaves[i].leaf == leaf) return KRT_cpuid_regs_t{0, 0, 0, 0};
  // The table has no entry for this leaf at all.
  return ones;
}

}  // namespace

KRT_cpuid_regs_t KRT_cpuid_hardware(uint32_t leaf, uint32_t subleaf) {
  KRT_cpuid_regs_t r{};
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

KRT_cpuid_regs_t KRT_cpuid(uint32_t leaf, uint32_t subleaf) {
  if (g_sim) return simulated(leaf, subleaf);
  KRT_cpuid_regs_t r = KRT_cpuid_hardware(leaf, subleaf);
#ifdef KRT_CPUID_STANDIN
  // Decided once, at the first call. The check reads the hardware directly, so the rewrite below
  // cannot hide the host's real vendor.
  static const bool native = host_is_vendor();
  if (!native) {
    if (leaf == 0) {
      std::memcpy(&r.ebx, KRT_CPUID_EXPECTED_VENDOR, 4);
      std::memcpy(&r.edx, KRT_CPUID_EXPECTED_VENDOR + 4, 4);
      std::memcpy(&r.ecx, KRT_CPUID_EXPECTED_VENDOR + 8, 4);
    } else if (leaf == 1) {
      // Family field 6, extended family 0; model and stepping kept.
      r.eax = (r.eax & ~0x0FF00F00u) | (6u << 8);
    }
  }
#endif
  return r;
}

void KRT_cpuid_vendor(char out[13]) { vendor_of(KRT_cpuid(0, 0), out); }

bool KRT_cpuid_vendor_expected() {
  char vendor[13];
  KRT_cpuid_vendor(vendor);
  return std::strcmp(vendor, KRT_CPUID_EXPECTED_VENDOR) == 0;
}

void KRT_cpuid_simulate(const KRT_sim_cpu_t* cpu) { g_sim = cpu; }

namespace {

enum reg_t { EAX, EBX, ECX, EDX };

struct feature_bit_t {
  uint32_t leaf, subleaf;
  reg_t reg;
  int bit;
};

// Where each feature lives, in the order of KRT_cpu_feature_t.
constexpr feature_bit_t kFeatureBits[KRT_CPU_FEATURE_COUNT] = {
    {1, 0, ECX, 0},  {1, 0, ECX, 12},    {1, 0, ECX, 28},    {7, 0, EBX, 5},  {7, 0, EBX, 16},
    {7, 0, EBX, 17}, {7, 0, EBX, 26},    {7, 0, EBX, 27},    {7, 0, EBX, 28}, {7, 0, EBX, 30},
    {7, 0, EBX, 31}, {7, 0, EDX, 3},     {7, 0, EDX, 22},    {7, 0, EDX, 24}, {7, 1, EAX, 5},
    {7, 1, EDX, 19}, {0x24, 0, EBX, 17}, {0x24, 0, EBX, 18},
};

uint32_t reg_of(const KRT_cpuid_regs_t& r, reg_t reg) {
  switch (reg) {
    case EAX:
      return r.eax;
    case EBX:
      return r.ebx;
    case ECX:
      return r.ecx;
    default:
      return r.edx;
  }
}

using cpuid_fn = KRT_cpuid_regs_t (*)(uint32_t leaf, uint32_t subleaf);

// The feature as the leaves that `read` answers show it.
bool has_feature(cpuid_fn read, KRT_cpu_feature_t f) {
  // Rejects values outside the enumeration before they index kFeatureBits.
  if (f < 0 || f >= KRT_CPU_FEATURE_COUNT) return false;
  auto bit_set = [&](uint32_t leaf, uint32_t subleaf, reg_t reg, int bit) {
    return (reg_of(read(leaf, subleaf), reg) >> bit) & 1u;
  };
  const feature_bit_t& b = kFeatureBits[f];
  // Read through `read`, so a simulated table's maximum leaf limits its own features.
  const uint32_t max_leaf = read(0, 0).eax;
  if (max_leaf == 0 || b.leaf > max_leaf) return false;
  // Leaf 0x24 lists the vector lengths only when leaf 7.1 says so.
  const bool lengths_listed = max_leaf >= 0x24 && bit_set(7, 1, EDX, 19);
  // This feature's table entry (7.1 EDX 19) is not enough on its own; it also needs leaf 0x24 in
  // range.
  if (f == KRT_CPU_VECTOR_LENGTHS) return lengths_listed;
  if (b.leaf == 0x24 && !lengths_listed) return false;
  return bit_set(b.leaf, b.subleaf, b.reg, b.bit);
}

}  // namespace

bool KRT_cpu_has(KRT_cpu_feature_t f) { return has_feature(KRT_cpuid, f); }

bool KRT_cpu_hardware_has(KRT_cpu_feature_t f) { return has_feature(KRT_cpuid_hardware, f); }

bool KRT_cpu_has_all(KRT_cpu_features_t set) {
  // Bits at or above KRT_CPU_FEATURE_COUNT are ignored; an empty set gives true.
  for (int32_t f = 0; f < KRT_CPU_FEATURE_COUNT; ++f)
    if ((set >> f & 1u) && !KRT_cpu_has(static_cast<KRT_cpu_feature_t>(f))) return false;
  return true;
}

uint32_t KRT_cpu_family_field() {
  if (KRT_cpuid(0, 0).eax == 0) return 0;
  // Example: an EAX of 0x000906A3 shifted right by 8 is 0x906, and its low nibble is 6.
  return (KRT_cpuid(1, 0).eax >> 8) & 0xF;
}

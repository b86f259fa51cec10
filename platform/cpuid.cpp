#include "platform/cpuid.h"

#include <cpuid.h>
#include <cstring>

namespace {

const KRT_sim_cpu_t* g_sim = nullptr;

// The vendor string of a leaf-0 answer.
void vendor_of(const KRT_cpuid_regs_t& r, char out[13]) {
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
  if (leaf < 0x80000000u && (!have_max || leaf > max_basic)) return ones;
  for (size_t i = 0; i < g_sim->count; ++i)
    if (g_sim->leaves[i].leaf == leaf && g_sim->leaves[i].subleaf == subleaf)
      return g_sim->leaves[i].regs;
  // A sub-leaf the table does not list reads as zero, like an absent feature.
  for (size_t i = 0; i < g_sim->count; ++i)
    if (g_sim->leaves[i].leaf == leaf) return KRT_cpuid_regs_t{0, 0, 0, 0};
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

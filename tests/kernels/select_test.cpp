// Level selection on simulated processors: the capability mask, the gates of
// leaf 0x24, the tile-data permission calls, the override values and the
// family rule; then the table each built level installs, and the two stops.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/global.h"
#include "kernels/amx/kernels.h"
#include "kernels/amx/level3.h"
#include "kernels/bf16/kernels.h"
#include "kernels/bf16/level3.h"
#include "kernels/registry.h"
#include "kernels/select.h"
#include "platform/cpuid.h"
#include "platform/xcomp_perm.h"

namespace {

// Feature bits by register.
constexpr uint32_t SSE3 = 1u << 0, FMA = 1u << 12, AVX = 1u << 28;             // leaf 1 ECX
// Each name is one bit in the register named beside it; the cases below set these words and never
// read the real processor.
constexpr uint32_t F512 = 1u << 16, VL = 1u << 31;                             // leaf 7 EBX
constexpr uint32_t FMAPS = 1u << 3, AMX_BF16 = 1u << 22, AMX_TILE = 1u << 24;  // leaf 7 EDX
constexpr uint32_t BF16 = 1u << 5;                                             // leaf 7.1 EAX
constexpr uint32_t LEAF24 = 1u << 19;                                          // leaf 7.1 EDX
constexpr uint32_t V256 = 1u << 17, V512 = 1u << 18;                           // leaf 0x24 EBX

// family goes into leaf 1 EAX shifted left by 8, so a family of 0xF yields 0xF00. The other fields
// are whole register words.
struct cpu_t {
  const char* vendor;
  uint32_t max_leaf, family;
  uint32_t l1_ecx, l7_ebx, l7_edx, l71_eax, l71_edx, l24_ebx;
};

// The leaves of a simulated processor; leaves above max_leaf answer all ones,
// so a probe that reads them anyway sees every feature.
class sim_cpu {
 public:
  // The vendor is cut into three words and stored as EBX, EDX, ECX of leaf 0, so the twelve
  // characters read in that register order.
  explicit sim_cpu(const cpu_t& c) {
    uint32_t v[3];
    // Exactly 12 bytes are copied, so every vendor string needs at least twelve characters; the
    // terminator is not copied.
    std::memcpy(v, c.vendor, 12);
    // Leaf 7 subleaf 0 answers 1 in EAX, which reports subleaf 1, where l71_eax and l71_edx sit.
    leaves_ = {{0, 0, {c.max_leaf, v[0], v[2], v[1]}},
               {1, 0, {c.family << 8, 0, c.l1_ecx, 0}},
               {7, 0, {1, c.l7_ebx, 0, c.l7_edx}},
               {7, 1, {c.l71_eax, 0, 0, c.l71_edx}},
               {0x24, 0, {0, c.l24_ebx, 0, 0}}};
    // sim_ points into leaves_, so leaves_ must not change size while the simulation is installed.
    sim_ = {leaves_.data(), leaves_.size()};
    KRT_cpuid_simulate(&sim_);
  }
  // Passing null removes the simulation, so the next case or test sees no leftover leaves.
  ~sim_cpu() { KRT_cpuid_simulate(nullptr); }

 private:
  std::vector<KRT_cpuid_leaf_t> leaves_;
  KRT_sim_cpu_t sim_{};
};

// ZNK_ENABLE_INSTRUCTIONS for one case; null leaves it unset.
class env_value {
 public:
  // The value replaces any existing one, and the destructor unsets the variable, so a value
  // present before the case is not restored.
  explicit env_value(const char* v) {
    if (v)
      setenv("ZNK_ENABLE_INSTRUCTIONS", v, 1);
    else
      unsetenv("ZNK_ENABLE_INSTRUCTIONS");
  }
  ~env_value() { unsetenv("ZNK_ENABLE_INSTRUCTIONS"); }
};

// GRANTED and NO_CALLS produce the same zeroed script; they differ only in the processors they are
// paired with, and NO_CALLS cases expect no permission calls at all.
enum perm_t { NO_CALLS, ALREADY, GRANTED, REFUSED, GET_FAILS };

KRT_xcomp_script_t script_of(perm_t p) {
  KRT_xcomp_script_t s{};
  // Bit 18 is the feature number the request calls are checked for in calls_of.
  if (p == ALREADY) s.permitted = (1u << 18) | 3u;
  // REFUSED makes the request return -1 and GET_FAILS makes the query return -1; the cases expect
  // "GR" and "G" for these.
  if (p == REFUSED) s.request_result = -1;
  if (p == GET_FAILS) s.get_result = -1;
  return s;
}

// The calls a permission answer leads to, as code letters: G get, R request.
std::string calls_of(const KRT_xcomp_script_t& s) {
  std::string c;
  // At most eight recorded calls are read. Any code other than the query prints as R, and a
  // request naming a feature other than 18 appends '?', so an expected string without '?' also
  // pins the feature.
  for (int i = 0; i < s.ncalls && i < 8; ++i) {
    c += s.calls[i].code == KRT_ARCH_GET_XCOMP_PERM ? 'G' : 'R';
    if (s.calls[i].code == KRT_ARCH_REQ_XCOMP_PERM && s.calls[i].feature != 18) c += '?';
  }
  return c;
}

// One case's surroundings: the simulated processor, the override value and
// the scripted permission answers, all undone when it ends.
class scene {
 public:
  // Members are built in declaration order: processor, then environment, then script, and the
  // script is installed last. The destructor uninstalls it before the members are torn down in
  // reverse.
  scene(const cpu_t& c, const char* env, perm_t p) : cpu_(c), env_(env), script_(script_of(p)) {
    KRT_xcomp_simulate(&script_);
  }
  ~scene() { KRT_xcomp_simulate(nullptr); }
  // The selector records its calls into script_ through the pointer handed to KRT_xcomp_simulate,
  // so this reads what the case actually did.
  std::string calls() const { return calls_of(script_); }

 private:
  sim_cpu cpu_;
  env_value env_;
  // Its address stays installed for the scene's life, so the scene must not be copied or moved.
  KRT_xcomp_script_t script_;
};

constexpr char kVendor[] = "GenuineOrvik";

// A processor with everything up to AMX, leaf 0x24 not offered.
constexpr cpu_t kFull{kVendor, 0x1F, 6, SSE3 | FMA | AVX, F512 | VL, AMX_TILE | AMX_BF16,
                      BF16,    0,    0};
// A maximum leaf of 0xD, below 0x24, leaves the vector-length leaf unread here, and no AMX bits
// are set.
constexpr cpu_t kAvx512{kVendor, 0xD, 6, SSE3 | FMA | AVX, F512 | VL, 0, BF16, 0, 0};
constexpr cpu_t kAvx512NoBf16{kVendor, 0xD, 6, SSE3 | FMA | AVX, F512 | VL, 0, 0, 0, 0};
// These family 0xF processors keep AMX or BF16 bits so the built cases can show the family rule
// still yields level 1.
constexpr cpu_t kFamilyFAmx{kVendor, 0x1F, 0xF, SSE3 | FMA | AVX, F512 | VL, AMX_TILE | AMX_BF16,
                            BF16,    0,    0};
constexpr cpu_t kFamilyFBf16{kVendor, 0xD, 0xF, SSE3 | FMA | AVX, F512 | VL, 0, BF16, 0, 0};
constexpr cpu_t kManyCore{kVendor, 0xD, 6, SSE3 | FMA | AVX, F512, FMAPS, 0, 0, 0};
constexpr cpu_t kF512{kVendor, 0xD, 6, SSE3 | FMA | AVX, F512, 0, 0, 0, 0};
constexpr cpu_t kFmapsWithoutF{kVendor, 0xD, 6, SSE3 | FMA | AVX, 0, FMAPS, 0, 0, 0};
constexpr cpu_t kFmapsWithVl{kVendor, 0xD, 6, SSE3 | FMA | AVX, F512 | VL, FMAPS, 0, 0, 0};
constexpr cpu_t kManyCoreBf16{kVendor, 0xD, 6, SSE3 | FMA | AVX, F512, FMAPS, BF16, 0, 0};
// Both gated processors reach leaf 0x24 and flag LEAF24 but offer only V256, and the cases expect
// AVX512-family levels to drop out of the mask.
constexpr cpu_t kManyCoreGated{kVendor, 0x24, 6, SSE3 | FMA | AVX, F512, FMAPS, 0, LEAF24, V256};
constexpr cpu_t kTrq{kVendor, 0xD, 6, SSE3 | FMA | AVX, F512, AMX_TILE | AMX_BF16, 0, 0, 0};
constexpr cpu_t kGated256{kVendor, 0x24, 6, SSE3 | FMA | AVX, F512 | VL, 0, BF16, LEAF24, V256};
constexpr cpu_t kGatedNone{kVendor, 0x24, 6, SSE3 | FMA | AVX, F512 | VL, 0, BF16, LEAF24, 0};
constexpr cpu_t kLeaf24Unflagged{kVendor, 0x24, 6, SSE3 | FMA | AVX, F512 | VL, 0, 0, 0, 0};
// With maximum leaf 6 the case expects mask 7, the same as leaf 1 alone would give.
constexpr cpu_t kMaxLeaf6{kVendor, 6, 6, SSE3 | FMA | AVX, 0, 0, 0, 0, 0};
constexpr cpu_t kFamilyF{kVendor, 0xD, 0xF, SSE3 | FMA | AVX, 0, 0, 0, 0, 0};
constexpr cpu_t kFamilyFBare{kVendor, 0xD, 0xF, 0, 0, 0, 0, 0, 0};
constexpr cpu_t kSse3{kVendor, 0xD, 6, SSE3, 0, 0, 0, 0, 0};
constexpr cpu_t kAvxOnly{kVendor, 0xD, 6, SSE3 | AVX, 0, 0, 0, 0, 0};

// mask is the expected capability mask, one bit per level from 1 to 128; level is the chosen bit;
// calls is the expected string from calls_of.
struct choice_case_t {
  const char* what;
  cpu_t cpu;
  perm_t perm;
  const char* env;
  int32_t mask, level;
  const char* calls;
};

// 255 - 48 is every level except 16 and 32; 127 - 48 also drops 128 when tile permission is not
// obtained. For kAvx512, 79 is 64 + 8 + 4 + 2 + 1, and the default choice is its top bit, 64. An
// override takes effect only as an exact, fully quoted or bare, upper-case name of a level inside
// the mask; otherwise detection stands.
const choice_case_t kChoices[] = {
    {"AMX, permission held", kFull, ALREADY, nullptr, 255 - 48, 128, "G"},
    {"AMX, permission granted", kFull, GRANTED, nullptr, 255 - 48, 128, "GRG"},
    {"AMX, override AVX2", kFull, GRANTED, "AVX2", 255 - 48, 4, "GRG"},
    {"AMX, permission refused", kFull, REFUSED, nullptr, 127 - 48, 64, "GR"},
    {"AMX refused, override AVX512_E4", kFull, REFUSED, "AVX512_E4", 127 - 48, 64, "GR"},
    {"AMX, permission query fails", kFull, GET_FAILS, nullptr, 127 - 48, 64, "G"},
    {"AMX granted, override AVX512_E4", kFull, GRANTED, "AVX512_E4", 255 - 48, 128, "GRG"},
    {"quoted AVX512_E1", kAvx512, NO_CALLS, "\"AVX512_E1\"", 79, 8, ""},
    {"AVX512_E2", kAvx512, NO_CALLS, "AVX512_E2", 79, 8, ""},
    {"AVX512", kAvx512, NO_CALLS, "AVX512", 79, 8, ""},
    {"quoted AVX", kAvx512, NO_CALLS, "\"AVX\"", 79, 2, ""},
    {"SSE4_2", kAvx512, NO_CALLS, "SSE4_2", 79, 1, ""},
    {"lower case ignored", kAvx512, NO_CALLS, "avx2", 79, 64, ""},
    {"trailing blank ignored", kAvx512, NO_CALLS, "AVX2 ", 79, 64, ""},
    {"one quote ignored", kAvx512, NO_CALLS, "\"AVX2", 79, 64, ""},
    {"unknown value ignored", kAvx512, NO_CALLS, "AVX3", 79, 64, ""},
    {"empty value ignored", kAvx512, NO_CALLS, "", 79, 64, ""},
    {"value too long ignored", kAvx512, NO_CALLS,
     "AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2"
     "AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2"
     "AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2AVX2",
     79, 64, ""},
    {"override of an absent level", kSse3, NO_CALLS, "AVX", 1, 1, ""},
    {"F without VL, 4FMAPS", kManyCore, NO_CALLS, nullptr, 55, 32, ""},
    {"F without VL, 4FMAPS, override AVX512_TRQ", kManyCore, NO_CALLS, "AVX512_TRQ", 55, 16, ""},
    {"4FMAPS reached only by detection", kManyCore, NO_CALLS, "4FMAPS", 55, 32, ""},
    {"F without VL, AMX bits: no permission asked", kTrq, NO_CALLS, nullptr, 23, 16, ""},
    {"F without VL", kF512, NO_CALLS, nullptr, 23, 16, ""},
    {"F without VL, quoted AVX512_TRQ", kF512, NO_CALLS, "\"AVX512_TRQ\"", 23, 16, ""},
    {"F without VL, 4FMAPS, quoted AVX512_TRQ", kManyCore, NO_CALLS, "\"AVX512_TRQ\"", 55, 16, ""},
    {"4FMAPS, override of absent AVX512", kManyCore, NO_CALLS, "AVX512", 55, 32, ""},
    {"4FMAPS, override avx512_trq ignored", kManyCore, NO_CALLS, "avx512_trq", 55, 32, ""},
    {"4FMAPS, override AVX2", kManyCore, NO_CALLS, "AVX2", 55, 4, ""},
    {"4FMAPS without F: no level 32", kFmapsWithoutF, NO_CALLS, nullptr, 7, 4, ""},
    {"4FMAPS with F and VL", kFmapsWithVl, NO_CALLS, nullptr, 47, 32, ""},
    {"4FMAPS with F and VL, AVX512_TRQ ignored", kFmapsWithVl, NO_CALLS, "AVX512_TRQ", 47, 32, ""},
    {"4FMAPS with BF16", kManyCoreBf16, NO_CALLS, nullptr, 119, 64, ""},
    {"4FMAPS, leaf 0x24 without 512-bit vectors", kManyCoreGated, NO_CALLS, nullptr, 7, 4, ""},
    {"AVX512_TRQ on a processor with VL ignored", kAvx512, NO_CALLS, "AVX512_TRQ", 79, 64, ""},
    {"leaf 0x24: 256-bit only", kGated256, NO_CALLS, nullptr, 7, 4, ""},
    {"leaf 0x24: no vector length", kGatedNone, NO_CALLS, nullptr, 1, 1, ""},
    {"leaf 0x24 not flagged in leaf 7.1", kLeaf24Unflagged, NO_CALLS, nullptr, 15, 8, ""},
    {"maximum leaf 6: leaf 7 unread", kMaxLeaf6, NO_CALLS, nullptr, 7, 4, ""},
    {"family 0xF, override AVX", kFamilyF, NO_CALLS, "AVX", 7, 1, ""},
    {"family 0xF, empty mask", kFamilyFBare, NO_CALLS, nullptr, 0, 1, ""},
    {"AVX without FMA", kAvxOnly, NO_CALLS, nullptr, 3, 2, ""},
};

// The stop messages quote this host name, so every test of the suite sees the same one.
class LevelSelection : public ::testing::Test {
 protected:
  void SetUp() override { std::strcpy(KRT_global.host_name, "node17"); }
};

// Every level counted as built: the mask and choice logic alone.
TEST_F(LevelSelection, ChoiceOnSimulatedProcessors) {
  for (const choice_case_t& c : kChoices) {
    SCOPED_TRACE(c.what);
    // The scene lives inside the loop body, so processor, environment and permission script are
    // all undone before the next case.
    scene sc(c.cpu, c.env, c.perm);
    // Counting every level as built, usable must equal the mask, and no level falls for lack of a
    // kernel set.
    const KRT_arch_choice_t got = KRT_arch_choose(KRT_LEVEL_ALL);
    EXPECT_EQ(got.mask, c.mask);
    EXPECT_EQ(got.usable, c.mask);
    EXPECT_EQ(got.level, c.level);
    EXPECT_EQ(sc.calls(), c.calls);
  }
}

// The sixteen values are compared with memcmp against the start of the kernel table, so the table
// must begin with these int32 fields in this order with no gaps.
struct row_t {
  int32_t p[16];
};
// mr nr kpack mc nc kb, upd_mr upd_nr upd_kpack upd_mc upd_nc upd_kb,
// upd_bf16 bf16 upd_elem_size elem_size: levels 1, 2, 4, 8, 16, 32, 64, 128.
constexpr row_t kRows[8] = {
    {{8, 4, 1, 192, 96, 256, 8, 4, 1, 192, 96, 256, 0, 0, 4, 4}},
    {{16, 4, 1, 192, 96, 256, 16, 4, 1, 192, 96, 256, 0, 0, 4, 4}},
    {{24, 4, 1, 192, 96, 192, 24, 4, 1, 192, 96, 192, 0, 0, 4, 4}},
    {{48, 8, 1, 192, 96, 384, 48, 8, 1, 192, 96, 384, 0, 0, 4, 4}},
    {{16, 28, 1, 192, 224, 336, 16, 28, 1, 192, 224, 336, 0, 0, 4, 4}},
    {{16, 28, 1, 192, 224, 336, 16, 28, 2, 192, 224, 336, 0, 0, 4, 4}},
    {{48, 8, 1, 192, 96, 384, 48, 8, 2, 192, 96, 768, 1, 0, 2, 4}},
    {{48, 8, 1, 384, 384, 384, 32, 32, 32, 384, 384, 1536, 1, 0, 2, 4}},
};

// Row set of kRows is the table expected for the level in bit position set; for example, level 64
// uses row 6.
struct built_case_t {
  const char* what;
  cpu_t cpu;
  perm_t perm;
  const char* env;
  int32_t level;
  int set;  // row of kRows
  const char* calls;
};

// Levels without a kernel set fall to the highest built one; the permission
// is asked all the same.
const built_case_t kBuilt[] = {
    {"AMX, permission held", kFull, ALREADY, nullptr, 128, 7, "G"},
    {"AMX, permission granted", kFull, GRANTED, nullptr, 128, 7, "GRG"},
    {"AMX, permission refused", kFull, REFUSED, nullptr, 64, 6, "GR"},
    {"AMX, permission query fails", kFull, GET_FAILS, nullptr, 64, 6, "G"},
    {"override AVX512_E4", kFull, GRANTED, "AVX512_E4", 128, 7, "GRG"},
    {"quoted AVX512_E4", kFull, ALREADY, "\"AVX512_E4\"", 128, 7, "G"},
    {"AVX512_E4 refused", kFull, REFUSED, "AVX512_E4", 64, 6, "GR"},
    {"AVX512_E4 without AMX ignored", kAvx512, NO_CALLS, "AVX512_E4", 64, 6, ""},
    {"AMX lowered by AVX512_E3", kFull, GRANTED, "AVX512_E3", 64, 6, "GRG"},
    {"AMX lowered by AVX512", kFull, ALREADY, "AVX512", 8, 3, "G"},
    {"family 0xF, AMX and override AVX512_E4", kFamilyFAmx, ALREADY, "AVX512_E4", 1, 0, "G"},
    {"BF16 detected", kAvx512, NO_CALLS, nullptr, 64, 6, ""},
    {"override AVX512_E3", kAvx512, NO_CALLS, "AVX512_E3", 64, 6, ""},
    {"quoted AVX512_E3", kAvx512, NO_CALLS, "\"AVX512_E3\"", 64, 6, ""},
    {"lower-case avx512_e3 ignored", kAvx512, NO_CALLS, "avx512_e3", 64, 6, ""},
    {"AVX512_E3 without BF16 ignored", kAvx512NoBf16, NO_CALLS, "AVX512_E3", 8, 3, ""},
    {"AVX512 detected without BF16", kAvx512NoBf16, NO_CALLS, nullptr, 8, 3, ""},
    {"override AVX512 with BF16 present", kAvx512, NO_CALLS, "AVX512", 8, 3, ""},
    {"override AVX512_E2 with BF16 present", kAvx512, NO_CALLS, "AVX512_E2", 8, 3, ""},
    {"override AVX512 without the level", kManyCore, NO_CALLS, "AVX512", 32, 5, ""},
    {"override AVX2 below AVX512", kAvx512NoBf16, NO_CALLS, "AVX2", 4, 2, ""},
    {"F without VL, 4FMAPS", kManyCore, NO_CALLS, nullptr, 32, 5, ""},
    {"F without VL, 4FMAPS, AVX512_TRQ", kManyCore, NO_CALLS, "AVX512_TRQ", 16, 4, ""},
    {"F without VL", kF512, NO_CALLS, nullptr, 16, 4, ""},
    {"override AVX", kFull, REFUSED, "AVX", 2, 1, "GR"},
    {"override SSE4_2", kAvx512, NO_CALLS, "\"SSE4_2\"", 1, 0, ""},
    {"family 0xF", kFamilyF, NO_CALLS, nullptr, 1, 0, ""},
    {"family 0xF, BF16 and override AVX512_E3", kFamilyFBf16, NO_CALLS, "AVX512_E3", 1, 0, ""},
    {"AVX without FMA", kAvxOnly, NO_CALLS, nullptr, 2, 1, ""},
};

// The update slots of a set without a 16-bit form pack and multiply exactly
// as the single-precision slots do.
bool update_path_is_fp32(const KRT_kernel_table_t& t) {
  // None of 29, 7 and 13 is a multiple of the sliver sizes in kRows, so remainder slivers are
  // packed. Entries are small integers and quarters, so every sum is exact in float and C matches
  // bitwise in any summation order.
  const int64_t m = 29, n = 7, k = 13;
  std::vector<float> A(m * k), B(k * n), C(m * n);
  for (size_t i = 0; i < A.size(); ++i) A[i] = float(i % 11) - 5.0f;
  for (size_t i = 0; i < B.size(); ++i) B[i] = float(i % 7) * 0.25f;
  for (size_t i = 0; i < C.size(); ++i) C[i] = float(i % 5);
  // 16-byte aligned packs, with room for the kernels' read-ahead.
  alignas(16) float pa[2][m * k + 64], pb[2][(k * n + 3) / 4 * 4 + 64];
  // The packers take depth first, so the A side passes (k, m) with leading dimension m.
  t.pack_a(k, m, A.data(), m, pa[0]);
  t.pack_a_upd(k, m, A.data(), m, pa[1]);
  t.pack_b(k, n, B.data(), k, pb[0]);
  t.pack_b_upd(k, n, B.data(), k, pb[1]);
  std::vector<float> c0 = C, c1 = C;
  t.gemm_sub(m, n, k, pa[0], pb[0], c0.data(), m);
  t.gemm_sub_upd(m, n, k, pa[1], pb[1], c1.data(), m);
  // The counts are bytes, four per float, over the packed A, packed B and C.
  return std::memcmp(pa[0], pa[1], 4 * m * k) == 0 && std::memcmp(pb[0], pb[1], 4 * k * n) == 0 &&
         std::memcmp(c0.data(), c1.data(), 4 * m * n) == 0;
}

TEST_F(LevelSelection, BuiltLevelsAndTheirTables) {
  for (const built_case_t& c : kBuilt) {
    SCOPED_TRACE(c.what);
    scene sc(c.cpu, c.env, c.perm);
    // The table and the two chunk copies are cleared so the checks below can only see what this
    // call of KRT_select_arch wrote.
    std::memset(&KRT_global.kernels, 0, sizeof KRT_global.kernels);
    KRT_global.row_chunk = KRT_global.col_chunk = 0;
    // A return of 0 means selection completed without stopping.
    EXPECT_EQ(KRT_select_arch(), 0);
    EXPECT_EQ(KRT_global.arch_level, c.level);
    EXPECT_EQ(sc.calls(), c.calls);
    const KRT_kernel_table_t& t = KRT_global.kernels;
    // Only the first sixteen int32 values are compared; the function slots are checked below.
    EXPECT_EQ(std::memcmp(&t, kRows[c.set].p, sizeof kRows[c.set].p), 0);
    // The selector's copies of upd_mc and upd_nc.
    EXPECT_EQ(KRT_global.row_chunk, t.upd_mc);
    EXPECT_EQ(KRT_global.col_chunk, t.upd_nc);
    // Every slot filled; the update path shares the factorization's format,
    // or at the bf16 and tile levels holds their packers and update over
    // the AVX512 table's kernels.
    const void* const* slots = reinterpret_cast<const void* const*>(&t.dmaxabs);
    for (int s = 0; s < 25; ++s) EXPECT_NE(slots[s], nullptr) << "slot " << s + 1;
    // Without a 16-bit update form, the update slots must give the same packs and product as the
    // single-precision slots, and the bf16 checks are skipped.
    if (!t.upd_bf16) {
      EXPECT_TRUE(update_path_is_fp32(t));
      continue;
    }
    // Level 128 is the tile level; the other upd_bf16 rows in these cases are at level 64.
    const bool tiles = c.level == KRT_LEVEL_AVX512_E4;
    EXPECT_EQ(KRT_global.upd_pack_kstride, tiles ? 32 : 1);
    EXPECT_EQ(t.pack_a_upd, tiles ? &pack_a_upd_amx : &pack_a_upd_bf16);
    EXPECT_EQ(t.pack_b_upd, tiles ? &pack_b_upd_amx : &pack_b_upd_bf16);
    EXPECT_EQ(t.gemm_sub_upd, tiles ? &gemm_sub_upd_amx : &gemm_sub_upd_bf16);
    KRT_global_t base{};
    init_kernel_table_avx512(&base);
    const void* const* base_slots = reinterpret_cast<const void* const*>(&base.kernels.dmaxabs);
    for (int s = 0; s < 25; ++s)
      if (s + 1 != 13 && s + 1 != 14 && s + 1 != 21) {
        EXPECT_EQ(slots[s], base_slots[s]) << "slot " << s + 1;
      }
  }
}

// An initialiser stores its table and nothing else, and a second call
// stores the same table again.
TEST_F(LevelSelection, InitialisersWriteOnlyTheirTable) {
  // from and to bound the kernel table's bytes inside KRT_global_t.
  constexpr size_t from = offsetof(KRT_global_t, kernels), to = from + sizeof(KRT_kernel_table_t);
  for (const KRT_kernel_set_t& s : KRT_kernel_sets()) {
    SCOPED_TRACE(s.name);
    KRT_global_t g;
    // The 0xA5 fill marks every byte, so a store outside the table alters before and fails the
    // first two checks.
    std::memset(&g, 0xA5, sizeof g);
    std::vector<unsigned char> before(sizeof g), once(sizeof g);
    std::memcpy(before.data(), &g, sizeof g);
    s.init(&g);
    std::memcpy(once.data(), &g, sizeof g);
    // A second call must leave the table byte for byte as it was after the first one.
    s.init(&g);
    const auto* a = reinterpret_cast<const unsigned char*>(&g);
    EXPECT_EQ(std::memcmp(a, before.data(), from), 0);
    EXPECT_EQ(std::memcmp(a + to, before.data() + to, sizeof g - to), 0);
    EXPECT_EQ(std::memcmp(a + from, once.data() + from, to - from), 0);
  }
}

// Level 32 holds level 16's kernels in every slot, whatever the table held.
TEST_F(LevelSelection, Level32InstallsTheManyCoreKernels) {
  static KRT_global_t trq, fmaps, again;
  init_kernel_table_avx512_trq(&trq);
  // fmaps first holds the AVX2 table, and again starts as 0x5A bytes and is initialised twice;
  // both must end identical, so the 4FMAPS initialiser overwrites every slot.
  init_kernel_table_avx2(&fmaps);
  init_kernel_table_4fmaps(&fmaps);
  std::memset(&again, 0x5A, sizeof again);
  init_kernel_table_4fmaps(&again);
  init_kernel_table_4fmaps(&again);
  EXPECT_EQ(std::memcmp(&fmaps.kernels, &again.kernels, sizeof again.kernels), 0);
  KRT_kernel_table_t want = trq.kernels;
  // upd_kpack is the only expected difference from level 16's table, as in kRows rows 4 and 5.
  want.upd_kpack = 2;
  EXPECT_EQ(std::memcmp(&fmaps.kernels, &want, sizeof want), 0);
}

// The sets 2 and 3 hold separate instances of the shared code.
TEST_F(LevelSelection, AvxAndAvx2HoldTheirOwnInstances) {
  KRT_global_t a{}, b{};
  init_kernel_table_avx(&a);
  init_kernel_table_avx2(&b);
  // Pointers in three sample slots must differ between the two tables.
  EXPECT_NE(reinterpret_cast<void*>(a.kernels.dmaxabs), reinterpret_cast<void*>(b.kernels.dmaxabs));
  EXPECT_NE(reinterpret_cast<void*>(a.kernels.pack_b), reinterpret_cast<void*>(b.kernels.pack_b));
  EXPECT_NE(reinterpret_cast<void*>(a.kernels.drand_fill),
            reinterpret_cast<void*>(b.kernels.drand_fill));
}

// status is the child's exit code, or -1 if the child did not exit normally.
struct child_t {
  int status;
  std::string out;
};

// Runs f in a child process; its standard output and exit status.
template <class F>
child_t in_child(F f) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Flushing before fork keeps output already buffered in the parent from being written a second
  // time by the child.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's standard output goes into the pipe, and the child closes the read end it does
    // not use.
    dup2(fds[1], 1);
    close(fds[0]);
    f();
    std::fflush(stdout);
    // If f returns instead of stopping the process, the child exits with 99, which differs from
    // the expected 1. _exit skips the child's copy of the test framework's exit handlers.
    _exit(99);
  }
  // The parent closes its write end so that read sees end of file once the child has exited.
  close(fds[1]);
  std::string out;
  char buf[256];
  // Reads until end of file or an error, collecting everything the child wrote.
  for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, r);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

struct stop_case_t {
  const char* what;
  cpu_t cpu;
  const char* env;
  const char* message;
};

// Each case expects exit status 1 and exactly this message, with the host name set in SetUp.
const stop_case_t kStops[] = {
    {"another vendor",
     {"AuthenticAMD", 0xD, 6, SSE3 | FMA | AVX, 0, 0, 0, 0, 0},
     nullptr,
     "KRT[node17] Unknown architecture.\n"},
    {"maximum leaf 0",
     {kVendor, 0, 6, SSE3 | FMA | AVX, 0, 0, 0, 0, 0},
     nullptr,
     "Couldn't find the best architecture on node17.\n"},
    {"no capability bit",
     {kVendor, 0xD, 6, 0, 0, 0, 0, 0, 0},
     "AVX2",
     "Couldn't find the best architecture on node17.\n"},
};

TEST_F(LevelSelection, StopsWithMessageAndStatus) {
  for (const stop_case_t& c : kStops) {
    SCOPED_TRACE(c.what);
    // Selection stops the process, so it runs in a child; the scene is built there too, leaving
    // the parent's simulations untouched.
    const child_t r = in_child([&] {
      scene sc(c.cpu, c.env, NO_CALLS);
      KRT_select_arch();
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.message);
  }
}

// This machine: the default choice is the highest built level it offers.
TEST_F(LevelSelection, ThisMachine) {
  // Twelve vendor characters plus the terminator.
  char vendor[13];
  KRT_cpuid_vendor(vendor);
  // Other vendors are skipped because selection stops on them, as kStops shows.
  if (std::strcmp(vendor, kVendor) != 0) GTEST_SKIP() << "a processor of another vendor";
  env_value env(nullptr);
  // The ALREADY script answers permission without any real call, and the environment value is
  // removed first.
  KRT_xcomp_script_t script = script_of(ALREADY);
  KRT_xcomp_simulate(&script);
  const KRT_arch_choice_t c = KRT_arch_choose(KRT_kernel_sets_built());
  KRT_xcomp_simulate(nullptr);
  // usable must be the detected mask restricted to the levels that have built kernel sets.
  EXPECT_EQ(c.usable, c.mask & KRT_kernel_sets_built());
  int32_t top = 0;
  // top ends as the highest set bit of usable; for example, usable 79 gives 64.
  for (int32_t b = 1; b <= c.usable; b <<= 1)
    if (c.usable & b) top = b;
  // Family 0xF forces level 1, as the family cases in kChoices expect.
  if (KRT_cpu_family_field() == 0xF) top = 1;
  EXPECT_EQ(c.level, top);
}

}  // namespace

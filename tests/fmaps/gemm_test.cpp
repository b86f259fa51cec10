// gemm_sub_4fmaps in each of its forms against the scalar loop of fused
// multiply-subtracts from +0.0 followed by one addition to C, bit for bit,
// in the benchmark's floating-point mode, and the software form against the
// level-16 update on the same operands. The packed A operand ends at the
// kernel's allowed read-ahead before a guard page (the slack holds NaNs that
// must never reach C), packed B ends at its last float, and the C block is
// surrounded by canaries with its last element before a guard page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels/fmaps/kernels.h"
#include "kernels/fmaps/level3.h"
#include "kernels/manycore/kernels.h"
#include "kernels/manycore/level3.h"
#include "platform/cpuid.h"
#include "tests/fmaps/reference.h"
#include "tests/kernels/guard.h"

namespace {

constexpr uint32_t kCanary = 0x7fc0beefu;  // a NaN no kernel writes
constexpr int64_t kLead = 5;               // canaries in front of C(0, 0)

bool has_avx512f() { return __builtin_cpu_supports("avx512f"); }

// AVX512_4FMAPS as the processor itself reports it.
bool hardware_has_4fmaps() { return KRT_cpu_hardware_has(KRT_CPU_AVX512_4FMAPS); }

// The bytes the kernel may read past the packed A block: four 64-byte
// column loads ahead of each sliver of h rows, 12 h + 64 past its end.
int64_t a_read_ahead(int64_t m, int64_t k) {
  int64_t reach = 0;
  for (const Sliver& sl : ref_slivers(m, 16))
    reach = std::max(reach, 4 * (sl.start + sl.size) * k + 12 * sl.size + 64);
  return std::max<int64_t>(reach - 4 * m * k, 0);
}

enum class Values { plain, special };

// Finite values of moderate size, or a mix with NaNs, infinities, signed
// zeros, subnormals and products that overflow or flush to zero.
float value(std::mt19937& gen, Values kind) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  if (kind == Values::plain) return d(gen);
  static const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   -0.0f,
                                   0.0f,
                                   1.0e-39f,
                                   -3.0e-41f,
                                   1.0e-20f,
                                   -2.0e-22f,
                                   3.0e38f,
                                   -1.0e30f};
  const uint32_t r = gen() % 16;
  return r < std::size(specials) ? specials[r] : d(gen);
}

bool same(float got, float want) {
  return bits(got) == bits(want) || (std::isnan(got) && std::isnan(want));
}

// One call of the form f on an m x n x k case: returns the number of wrong
// elements of the C buffer (block and canaries). With a twin, the twin also
// runs, on the same A pack and the same B values packed by
// pack_b_avx512_trq, into a second copy of C that must match the first bit
// for bit (NaN as NaN: which NaN operand a multiply-add passes on depends on
// the instruction form); its differing elements count as wrong too.
int64_t run_case(KRT_gemm_sub_fn f, int64_t m, int64_t n, int64_t k, Values kind,
                 KRT_gemm_sub_fn twin = nullptr) {
  std::mt19937 gen{uint32_t(m * 7919 + n * 104729 + k)};
  const int64_t lda = m + 1, ldb = k + 2, ldc = m + 3;
  std::vector<float> A(size_t(lda * std::max<int64_t>(k, 1)));
  std::vector<float> B(size_t(ldb * n));
  for (float& v : A) v = value(gen, kind);
  for (float& v : B) v = value(gen, kind);

  guarded<float> Ap(m * k + a_read_ahead(m, k) / 4);  // NaN slack up to the guard page
  ref_pack_a(k, m, A.data(), lda, 16, Ap.get());
  guarded<float> Bp(k * n);
  pack_b_4fmaps(k, n, B.data(), ldb, Bp.get());

  guarded<float> C(kLead + ldc * (n - 1) + m);
  std::vector<float> want(size_t(C.size()));
  for (int64_t i = 0; i < C.size(); ++i) std::memcpy(&C[i], &kCanary, 4);
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < m; ++i) C[kLead + i + j * ldc] = value(gen, kind);
  std::copy(C.get(), C.get() + C.size(), want.begin());

  ref_gemm_sub_fused(m, n, k, A.data(), lda, B.data(), ldb, want.data() + kLead, ldc);
  guarded<float> C2(C.size());
  std::copy(C.get(), C.get() + C.size(), C2.get());
  f(m, n, k, Ap.get(), Bp.get(), C.get() + kLead, ldc);
  int64_t wrong = 0;
  for (int64_t i = 0; i < C.size(); ++i) wrong += !same(C[i], want[size_t(i)]);
  if (twin) {
    guarded<float> Bt(k * n);
    pack_b_avx512_trq(k, n, B.data(), ldb, Bt.get());
    twin(m, n, k, Ap.get(), Bt.get(), C2.get() + kLead, ldc);
    for (int64_t i = 0; i < C.size(); ++i) wrong += !same(C2[i], C[i]);
  }
  return wrong;
}

struct Form {
  const char* name;
  KRT_gemm_sub_fn fn;
  // Why it cannot run here, or null.
  const char* (*unavailable)();
};

void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }

const char* no_avx512f() { return has_avx512f() ? nullptr : "processor without AVX-512F"; }

const Form kForms[] = {
    {"soft", gemm_sub_4fmaps_soft, no_avx512f},
    {"chosen", gemm_sub_4fmaps, no_avx512f},
    {"real", KRT_fmaps_real_form(),
     [] {
       if (!KRT_fmaps_real_form())
         return "compiler does not take -mavx5124fmaps: real form not built";
       if (!hardware_has_4fmaps())
         return "processor does not report AVX512_4FMAPS: real form built, not run";
       return no_avx512f();
     }},
};

class Gemm4fmaps : public testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    if (const char* why = GetParam().unavailable()) GTEST_SKIP() << why;
  }
  bench_fp_mode mode_;
};

// Every tile class (rows 16, 8, 4, 2, 1; columns 28, 16, 8, 4, 2, 1), every
// tail (k mod 8), k = 0, and the phase splits of k = 80, 128 and 1000.
TEST_P(Gemm4fmaps, MatchesFusedLoop) {
  std::vector<int64_t> ks;
  for (int64_t k = 0; k <= 17; ++k) ks.push_back(k);
  for (int64_t k : {23, 24, 31, 80, 83, 128, 130, 1000}) ks.push_back(k);
  for (int64_t m : {1, 15, 16, 31, 47})
    for (int64_t n : {1, 27, 28, 31, 60})
      for (int64_t k : ks)
        ASSERT_EQ(run_case(GetParam().fn, m, n, k, Values::plain), 0)
            << "m=" << m << " n=" << n << " k=" << k;
}

// The level-16 update on the same operands gives the same bits: every tile
// class, k mod 4 = 0 .. 3 (quad, single, pair and pair-and-single tails of
// the quad-grouped form), k = 0, the closing C prefetch phases of both.
TEST(Gemm4fmapsTwin, SoftFormMatchesTheManyCoreUpdate) {
  if (!has_avx512f()) GTEST_SKIP() << "processor without AVX-512F";
  bench_fp_mode mode;
  for (int64_t m : {1, 2, 4, 8, 16, 31, 47})
    for (int64_t n : {1, 2, 4, 8, 16, 28, 31, 60})
      for (int64_t k : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 80, 83, 336, 339})
        for (Values kind : {Values::plain, Values::special})
          ASSERT_EQ(run_case(gemm_sub_4fmaps_soft, m, n, k, kind, gemm_sub_avx512_trq), 0)
              << "m=" << m << " n=" << n << " k=" << k;
}

// NaNs, infinities, signed zeros (k = 0 turns -0.0 into +0.0) and results
// the mode flushes to zero.
TEST_P(Gemm4fmaps, SpecialValues) {
  for (int64_t k : {0, 1, 2, 3, 4, 7, 8, 13, 37})
    for (auto [m, n] : {std::pair<int64_t, int64_t>{31, 31}, {47, 60}, {17, 29}})
      ASSERT_EQ(run_case(GetParam().fn, m, n, k, Values::special), 0)
          << "m=" << m << " n=" << n << " k=" << k;
}

// No element is read or written: operands and C are inaccessible.
TEST_P(Gemm4fmaps, EmptyBlockTouchesNothing) {
  guarded<float> none(0);
  for (auto [m, n] : {std::pair<int64_t, int64_t>{0, 0}, {0, 28}, {16, 0}, {0, 1}})
    for (int64_t k : {0, 8, 13}) GetParam().fn(m, n, k, none.get(), none.get(), none.get(), 16);
}

INSTANTIATE_TEST_SUITE_P(Forms, Gemm4fmaps, testing::ValuesIn(kForms),
                         [](const testing::TestParamInfo<Form>& f) { return f.param.name; });

// The form follows the hardware: a simulated processor that claims the
// extension does not change it.
TEST(Gemm4fmapsForm, ChosenFromHardware) {
  const KRT_gemm_sub_fn real = KRT_fmaps_real_form();
  const KRT_gemm_sub_fn expected = real && hardware_has_4fmaps() ? real : gemm_sub_4fmaps_soft;
  EXPECT_EQ(KRT_fmaps_form(), expected);
  static const KRT_cpuid_leaf_t leaves[] = {
      {0, 0, {0xD, 0x756e6547, 0x6b697672, 0x4f656e69}},  // "GenuineOrvik"
      {1, 0, {0x00000600, 0, 1u << 28, 0}},
      {7, 0, {0, 1u << 16, 0, 1u << 3}},  // AVX-512F, AVX512_4FMAPS
  };
  static const KRT_sim_cpu_t claims_4fmaps{leaves, std::size(leaves)};
  KRT_cpuid_simulate(&claims_4fmaps);
  const KRT_gemm_sub_fn simulated = KRT_fmaps_form();
  KRT_cpuid_simulate(nullptr);
  EXPECT_EQ(simulated, expected);
}

// The oracle itself, against double precision on plain values: the fused
// sum of k products is within k + 2 roundings of the exact one.
TEST(Gemm4fmapsReference, CloseToDouble) {
  bench_fp_mode mode;
  const int64_t m = 9, n = 7, k = 300;
  std::mt19937 gen{42};
  std::vector<float> A(size_t(m * k)), B(size_t(k * n)), C(size_t(m * n));
  for (float& v : A) v = value(gen, Values::plain);
  for (float& v : B) v = value(gen, Values::plain);
  for (float& v : C) v = value(gen, Values::plain);
  std::vector<float> got = C;
  ref_gemm_sub_fused(m, n, k, A.data(), m, B.data(), k, got.data(), m);
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < m; ++i) {
      double exact = C[size_t(i + j * m)], scale = std::fabs(exact);
      for (int64_t p = 0; p < k; ++p) {
        exact -= double(A[size_t(i + p * m)]) * B[size_t(p + j * k)];
        scale += std::fabs(double(A[size_t(i + p * m)]) * B[size_t(p + j * k)]);
      }
      EXPECT_NEAR(got[size_t(i + j * m)], exact, (k + 2) * 0x1p-24 * scale);
    }
}

}  // namespace

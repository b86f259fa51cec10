// Level-3 kernels of the SSE4_2, AVX and AVX2 sets against scalar oracles
// that follow each set's operation order, bit for bit, with every packed
// buffer ending at its allowed read-ahead before a guard page and the output
// blocks surrounded by canaries; then a blocked LU through the kernel table.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/global.h"
#include "kernels/avx/level3.h"
#include "kernels/avx2/level3.h"
#include "kernels/kernel_table.h"
#include "kernels/select.h"
#include "kernels/sse/level3.h"
#include "tests/level3/reference.h"

namespace {

// Kernels run with flush-to-zero and denormals-are-zero, as the process sets
// them at entry.
const bool kFtzDaz = [] {
  _mm_setcsr(_mm_getcsr() | 0x8040);
  return true;
}();

struct KernelSet {
  const char* name;
  Rule rule;
  int64_t mr;
  bool b_aligned;  // B-side packs must start on 16 bytes
  KRT_gemm_sub_fn gemm_sub;
  KRT_trsm_llu_pack_fn trsm_llu_pack;
  KRT_trsm_run_pack_fn trsm_run_pack;
  void (*init)(KRT_global_t*);
  bool (*usable)();
  // Read-ahead each kernel is allowed past its packed operands, in bytes.
  size_t gemm_a, gemm_b;   // A-side and B-side packs of gemm_sub
  size_t run_out, run_u;   // output pack and U pack of trsm_run_pack
};

const KernelSet kSets[] = {
    {"SSE4_2", Rule::sse, 8, true, gemm_sub_sse, trsm_llu_pack_sse, trsm_run_pack_sse,
     init_kernel_table_sse4_2, [] { return bool(__builtin_cpu_supports("sse3")); }, 32, 16, 32,
     4},
    {"AVX", Rule::avx, 16, false, gemm_sub_avx, trsm_llu_pack_avx, trsm_run_pack_avx,
     init_kernel_table_avx, [] { return bool(__builtin_cpu_supports("avx")); }, 64, 16, 60, 12},
    {"AVX2", Rule::avx2, 24, false, gemm_sub_avx2, trsm_llu_pack_avx2, trsm_run_pack_avx2,
     init_kernel_table_avx2,
     [] { return __builtin_cpu_supports("avx") && __builtin_cpu_supports("fma"); }, 96, 4, 92, 0},
};

// Read-ahead of trsm_llu_pack past the L pack and its output pack.
constexpr size_t kLowerLSlack = 96;
constexpr size_t kLowerOutSlack = 16;

constexpr uint32_t kCanary = 0x7fc0beefu;  // a quiet NaN no kernel produces

// A writable region whose end touches an inaccessible page, so any access
// past a buffer's allowed read-ahead faults.
class Guarded {
 public:
  explicit Guarded(size_t bytes) {
    page_ = size_t(sysconf(_SC_PAGESIZE));
    size_ = (bytes + page_ - 1) / page_ * page_ + page_;
    base_ = static_cast<char*>(
        mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) abort();
    mprotect(base_ + size_ - page_, page_, PROT_NONE);
  }
  ~Guarded() { munmap(base_, size_); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // n floats ending exactly `slack` bytes before the guard page (up to 12
  // bytes more when the start must lie on 16 bytes); the slack is filled
  // with canaries.
  float* place(size_t n, size_t slack, bool align16) {
    char* guard = base_ + size_ - page_;
    uintptr_t p = uintptr_t(guard - slack - n * 4);
    if (align16) p &= ~uintptr_t(15);
    float* f = reinterpret_cast<float*>(p);
    for (char* c = reinterpret_cast<char*>(f + n); c + 4 <= guard; c += 4) std::memcpy(c, &kCanary, 4);
    return f;
  }
  // True when the bytes from the end of n floats at f up to the guard still
  // hold canaries.
  bool slack_intact(const float* f, size_t n) const {
    const char* guard = base_ + size_ - page_;
    for (const char* c = reinterpret_cast<const char*>(f + n); c + 4 <= guard; c += 4)
      if (std::memcmp(c, &kCanary, 4) != 0) return false;
    return true;
  }

 private:
  size_t page_ = 0, size_ = 0;
  char* base_ = nullptr;
};

float canary() {
  float f;
  std::memcpy(&f, &kCanary, 4);
  return f;
}

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Bit-identical, or both zero when the sign of a zero is left open.
bool same(float a, float b, bool any_zero_sign) {
  return bits(a) == bits(b) || (any_zero_sign && a == 0.0f && b == 0.0f);
}

// First index where two arrays differ, or -1.
int64_t first_difference(const float* got, const float* want, size_t n, bool any_zero_sign) {
  for (size_t i = 0; i < n; ++i)
    if (!same(got[i], want[i], any_zero_sign)) return int64_t(i);
  return -1;
}

// A pool of random values in [-1, 1), shared by all cases.
const std::vector<float>& pool() {
  static const std::vector<float> values = [] {
    std::mt19937 gen(20261215);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(1 << 20);
    for (float& x : v) x = dist(gen);
    return v;
  }();
  return values;
}

std::vector<float> random_block(size_t n, size_t seed) {
  const auto& p = pool();
  const size_t start = (seed * 7919) % (p.size() - n);
  return std::vector<float>(p.begin() + start, p.begin() + start + n);
}

// An output block of m x n at row 2 of each column of an ld = m + 3 storage
// of canaries, the storage ending at a guard page.
struct CanaryBlock {
  int64_t ld;
  float* storage;
  float* block;
  size_t size;
  CanaryBlock(Guarded& g, int64_t m, int64_t n) : ld(m + 3) {
    size = size_t(ld * n);
    storage = g.place(size, 0, false);
    std::fill(storage, storage + size, canary());
    block = storage + 2;
  }
  void set(const std::vector<float>& values, int64_t m, int64_t n) {
    for (int64_t j = 0; j < n; ++j) std::copy_n(values.data() + j * m, m, block + j * ld);
  }
};

std::vector<int64_t> row_counts(int64_t mr) {
  std::vector<int64_t> ms;
  for (int64_t m = 0; m <= mr; ++m) ms.push_back(m);
  for (int64_t r = 1; r < mr; ++r) ms.push_back(3 * mr + r);
  ms.push_back(3 * mr);
  return ms;
}

std::string where(const KernelSet& s, int64_t m, int64_t n, int64_t k) {
  return std::string(s.name) + " m=" + std::to_string(m) + " n=" + std::to_string(n) +
         " k=" + std::to_string(k);
}

// Depths: the empty loop, single steps, the groups of four with their
// remainders, the last-30-groups split (R = 30, 31) and a long loop.
const int64_t kDepths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 120, 121, 122, 123, 124, 125, 127, 300};

TEST(GemmSub, MatchesOracleOverTileShapes) {
  Guarded ga(1 << 22), gb(1 << 22), gc(1 << 22);
  for (const KernelSet& s : kSets) {
    if (!s.usable()) continue;
    for (int64_t m : row_counts(s.mr))
      for (int64_t n = 0; n <= 9; ++n)
        for (int64_t k : kDepths) {
          const std::vector<float> A = random_block(size_t(m * k), size_t(m + 3 * k + 11 * n));
          const std::vector<float> B = random_block(size_t(k * n), size_t(5 * m + k + n));
          std::vector<float> C = random_block(size_t(m * n), size_t(m + n + k + 1));
          // Negative zeros show whether C is updated as C + T or as C - S.
          for (size_t i = 0; i < C.size(); i += 5) C[i] = -0.0f;
          float* Ap = ga.place(size_t(m * k), s.gemm_a, false);
          float* Bp = gb.place(size_t(k * n), s.gemm_b, s.b_aligned);
          ref_pack_a(k, m, A.data(), m, s.mr, Ap);
          ref_pack_b(k, n, B.data(), k, Bp);
          CanaryBlock got(gc, m, n);
          got.set(C, m, n);
          std::vector<float> want(got.storage, got.storage + got.size);
          ref_gemm_sub(s.rule, m, n, k, A.data(), m, B.data(), k, want.data() + 2, got.ld);
          s.gemm_sub(m, n, k, Ap, Bp, got.block, got.ld);
          const int64_t at = first_difference(got.storage, want.data(), got.size, false);
          ASSERT_EQ(at, -1) << where(s, m, n, k) << " at storage index " << at;
        }
  }
}

// U: upper triangle with a diagonal of magnitude 1 to 2 and a small
// off-diagonal part; below the diagonal infinities and NaNs, never read.
std::vector<float> upper_factor(int64_t n, size_t seed) {
  std::vector<float> U = random_block(size_t(n * n), seed);
  const float inf = std::numeric_limits<float>::infinity();
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < n; ++i) {
      float& u = U[i + j * n];
      if (i > j)
        u = (i + j) % 2 ? inf : std::nanf("");
      else if (i == j)
        u = u < 0 ? u - 1.0f : u + 1.0f;
      else
        u /= float(n);
    }
  return U;
}

// L: strictly lower part small; the diagonal and above hold values that
// would show at once if read (NaN, infinities, huge values).
std::vector<float> unit_lower_factor(int64_t m, size_t seed) {
  std::vector<float> L = random_block(size_t(m * m), seed);
  const float inf = std::numeric_limits<float>::infinity();
  for (int64_t j = 0; j < m; ++j)
    for (int64_t i = 0; i < m; ++i) {
      float& l = L[i + j * m];
      if (i > j)
        l /= float(m);
      else if (i == j)
        l = j % 2 ? 3.0e38f : std::nanf("");
      else
        l = (i + j) % 2 ? -inf : std::nanf("");
    }
  return L;
}

struct SolveCase {
  int64_t m, n, k;
};

std::vector<SolveCase> run_cases(int64_t mr) {
  std::vector<SolveCase> cases;
  const int64_t ns[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 15, 126, 131};
  for (int64_t m : row_counts(mr))
    for (int64_t n : ns)
      if (n < 100 || m % 5 == 0 || m == 3 * mr + mr - 1) cases.push_back({m, n, n});
  // k only aims a prefetch.
  cases.push_back({3 * mr + 7, 7, 0});
  cases.push_back({3 * mr + 7, 131, 1000});
  return cases;
}

TEST(TrsmRunPack, MatchesOracleAndPacksItsOutput) {
  Guarded gu(1 << 22), go(1 << 22), gb(1 << 22);
  for (const KernelSet& s : kSets) {
    if (!s.usable()) continue;
    for (const SolveCase& c : run_cases(s.mr)) {
      const int64_t m = c.m, n = c.n;
      const std::vector<float> U = upper_factor(n, size_t(n + 17));
      float* Up = gu.place(size_t(n * n), s.run_u, s.b_aligned);
      ref_pack_b(n, n, U.data(), n, Up);
      float* out = go.place(size_t(m * n), s.run_out, false);
      std::fill(out, out + m * n, std::nanf(""));
      CanaryBlock got(gb, m, n);
      got.set(random_block(size_t(m * n), size_t(3 * m + n)), m, n);
      std::vector<float> want(got.storage, got.storage + got.size);
      ref_trsm_run(s.rule, m, n, U.data(), n, want.data() + 2, got.ld);
      s.trsm_run_pack(m, n, c.k, out, Up, got.block, got.ld);

      const std::string at = where(s, m, n, c.k);
      ASSERT_EQ(first_difference(got.storage, want.data(), got.size, true), -1) << at;
      std::vector<float> packed(size_t(m * n));
      ref_pack_a(n, m, want.data() + 2, got.ld, s.mr, packed.data());
      ASSERT_EQ(first_difference(out, packed.data(), packed.size(), false), -1) << at << " (pack)";
      ASSERT_TRUE(go.slack_intact(out, size_t(m * n))) << at;
    }
  }
}

std::vector<SolveCase> llu_cases(int64_t mr) {
  std::vector<SolveCase> cases;
  for (int64_t m : row_counts(mr))
    for (int64_t n = 0; n <= 9; ++n) cases.push_back({m, n, m});
  // Long update loops (past the last-30-groups split), and k of no effect.
  for (int64_t n : {4, 7}) cases.push_back({mr * (130 / mr) + mr - 1, n, 0});
  cases.push_back({130, 5, 1000});
  return cases;
}

TEST(TrsmLluPack, MatchesOracleAndPacksItsOutput) {
  Guarded gl(1 << 22), go(1 << 22), gb(1 << 22);
  for (const KernelSet& s : kSets) {
    if (!s.usable()) continue;
    for (const SolveCase& c : llu_cases(s.mr)) {
      const int64_t m = c.m, n = c.n;
      const std::vector<float> L = unit_lower_factor(m, size_t(m + 5));
      float* Lp = gl.place(size_t(m * m), kLowerLSlack, false);
      ref_pack_a(m, m, L.data(), m, s.mr, Lp);
      float* out = go.place(size_t(m * n), kLowerOutSlack, s.b_aligned);
      std::fill(out, out + m * n, std::nanf(""));
      CanaryBlock got(gb, m, n);
      got.set(random_block(size_t(m * n), size_t(m + 7 * n)), m, n);
      std::vector<float> want(got.storage, got.storage + got.size);
      ref_trsm_llu(s.rule, s.mr, m, n, L.data(), m, want.data() + 2, got.ld);
      s.trsm_llu_pack(m, n, c.k, Lp, out, got.block, got.ld);

      const std::string at = where(s, m, n, c.k);
      ASSERT_EQ(first_difference(got.storage, want.data(), got.size, true), -1) << at;
      std::vector<float> packed(size_t(m * n));
      ref_pack_b(m, n, want.data() + 2, got.ld, packed.data());
      ASSERT_EQ(first_difference(out, packed.data(), packed.size(), false), -1) << at << " (pack)";
      ASSERT_TRUE(go.slack_intact(out, size_t(m * n))) << at;
    }
  }
}

// The oracles themselves against double precision, loosely.
TEST(Oracles, AgreeWithDoublePrecision) {
  const int64_t m = 37, n = 11, k = 53;
  const std::vector<float> A = random_block(size_t(m * k), 1), B = random_block(size_t(k * n), 2);
  const std::vector<float> U = upper_factor(n, 3), L = unit_lower_factor(m, 4);
  for (Rule rule : {Rule::sse, Rule::avx, Rule::avx2}) {
    std::vector<float> C = random_block(size_t(m * n), 5);
    const std::vector<float> C0 = C;
    ref_gemm_sub(rule, m, n, k, A.data(), m, B.data(), k, C.data(), m);
    for (int64_t j = 0; j < n; ++j)
      for (int64_t i = 0; i < m; ++i) {
        double want = C0[i + j * m];
        for (int64_t s = 0; s < k; ++s) want -= double(A[i + s * m]) * B[s + j * k];
        EXPECT_NEAR(C[i + j * m], want, 1e-4);
      }
    // X*U and L*X give back what was solved.
    std::vector<float> X = C0;
    ref_trsm_run(rule, m, n, U.data(), n, X.data(), m);
    for (int64_t j = 0; j < n; ++j)
      for (int64_t i = 0; i < m; ++i) {
        double b = 0;
        for (int64_t s = 0; s <= j; ++s) b += double(X[i + s * m]) * U[s + j * n];
        EXPECT_NEAR(b, C0[i + j * m], 1e-5);
      }
    std::vector<float> Y = random_block(size_t(m * n), 6);
    const std::vector<float> Y0 = Y;
    ref_trsm_llu(rule, 8, m, n, L.data(), m, Y.data(), m);
    for (int64_t c = 0; c < n; ++c)
      for (int64_t i = 0; i < m; ++i) {
        double b = Y[i + c * m];
        for (int64_t j = 0; j < i; ++j) b += double(L[i + j * m]) * Y[j + c * m];
        EXPECT_NEAR(b, Y0[i + c * m], 1e-5);
      }
  }
}

// Aligned storage with room for the read-ahead behind it.
struct PackBuffer {
  std::vector<float> v;
  float* p;
  explicit PackBuffer(size_t n) : v(n + 64) {
    p = reinterpret_cast<float*>((uintptr_t(v.data()) + 63) & ~uintptr_t(63));
  }
};

// Right-looking blocked LU without pivoting through the table only: the
// diagonal block by sscal and sger_sub, L21 by trsm_run_pack against the
// packed U11, U12 by trsm_llu_pack against the packed L11, and the trailing
// update by gemm_sub on the two packed outputs.
void blocked_lu(const KRT_kernel_table_t& t, int64_t N, float* A, int64_t lda) {
  const int64_t nb = t.kb;
  PackBuffer Up(size_t(nb * nb)), Lp(size_t(nb * nb)), Ap(size_t(N * nb)), Bp(size_t(N * nb));
  for (int64_t k0 = 0; k0 < N; k0 += nb) {
    const int64_t b = std::min(nb, N - k0), rest = N - k0 - b;
    float* A11 = A + k0 + k0 * lda;
    for (int64_t j = 0; j < b; ++j) {
      float* col = A11 + j + j * lda;
      t.sscal(b - j - 1, col + 1, 1.0f / col[0]);
      t.sger_sub(b - j - 1, b - j - 1, col + 1, col + lda, col + 1 + lda, lda);
    }
    if (rest == 0) break;
    t.pack_b(b, b, A11, lda, Up.p);
    t.trsm_run_pack(rest, b, b, Ap.p, Up.p, A11 + b, lda);
    t.pack_a(b, b, A11, lda, Lp.p);
    t.trsm_llu_pack(b, rest, b, Lp.p, Bp.p, A11 + b * lda, lda);
    t.gemm_sub(rest, rest, b, Ap.p, Bp.p, A11 + b + b * lda, lda);
  }
}

TEST(BlockedLu, BackwardErrorThroughEveryTable) {
  const int64_t N = 1500, lda = N + 5;
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> A0(size_t(lda * N));
  for (float& a : A0) a = dist(gen);
  for (int64_t j = 0; j < N; ++j) {
    double sum = 0;
    for (int64_t i = 0; i < N; ++i)
      if (i != j) sum += std::fabs(A0[i + j * lda]);
    A0[j + j * lda] = float(sum + 1.0);
  }
  std::vector<double> x(static_cast<size_t>(N)), rhs(static_cast<size_t>(N), 0.0);
  for (double& v : x) v = dist(gen);
  double anorm = 0;
  for (int64_t i = 0; i < N; ++i) {
    double row = 0;
    for (int64_t j = 0; j < N; ++j) {
      rhs[i] += double(A0[i + j * lda]) * x[j];
      row += std::fabs(A0[i + j * lda]);
    }
    anorm = std::max(anorm, row);
  }

  static KRT_global_t g;
  for (const KernelSet& s : kSets) {
    if (!s.usable()) continue;
    s.init(&g);
    std::vector<float> F = A0;
    blocked_lu(g.kernels, N, F.data(), lda);

    // Solve L U z = rhs in double from the single-precision factors.
    std::vector<double> z = rhs;
    for (int64_t j = 0; j < N; ++j)
      for (int64_t i = j + 1; i < N; ++i) z[i] -= double(F[i + j * lda]) * z[j];
    for (int64_t j = N - 1; j >= 0; --j) {
      z[j] /= double(F[j + j * lda]);
      for (int64_t i = 0; i < j; ++i) z[i] -= double(F[i + j * lda]) * z[j];
    }
    double rnorm = 0, znorm = 0;
    for (int64_t i = 0; i < N; ++i) {
      double r = rhs[i];
      for (int64_t j = 0; j < N; ++j) r -= double(A0[i + j * lda]) * z[j];
      rnorm = std::max(rnorm, std::fabs(r));
      znorm = std::max(znorm, std::fabs(z[i]));
    }
    const double eps = std::ldexp(1.0, -24);
    const double backward = rnorm / (anorm * znorm * double(N) * eps);
    EXPECT_LT(backward, 1.0) << s.name;
    EXPECT_GT(znorm, 0.0) << s.name;
  }
}

}  // namespace

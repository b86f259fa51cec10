// Level-3 kernels of every built set against scalar oracles
// that follow each set's operation order, bit for bit, with every packed
// buffer ending at its allowed read-ahead before a guard page and the output
// blocks surrounded by canaries; then a blocked LU through the kernel table.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/global.h"
#include "base/kernel_table.h"
#include "kernels/level3_sweep.h"
#include "tests/level3/reference.h"
#include "tests/support/kernel_sets.h"

namespace {

// Kernels run with flush-to-zero and denormals-are-zero, as the process sets
// them at entry.
const bool kFtzDaz = [] {
  _mm_setcsr(_mm_getcsr() | 0x8040);
  return true;
}();

// A built set with its oracle and the kernels its table holds.
struct KernelSet : krt_test::test_set_t {
  int64_t mr, nr;
  KRT_gemm_sub_fn gemm_sub;
  KRT_trsm_llu_pack_fn trsm_llu_pack;
  KRT_trsm_run_pack_fn trsm_run_pack;
};

// The sets this processor runs; a set whose level-3 kernels an earlier set
// already installs (level 32 runs level 16's) is not tested twice.
std::vector<KernelSet> sets_here() {
  std::vector<KernelSet> v;
  for (const krt_test::test_set_t& s : krt_test::test_sets()) {
    if (!krt_test::runs_here(*s.set)) continue;
    const KRT_kernel_table_t t = krt_test::table_of(*s.set);
    bool seen = false;
    for (const KernelSet& e : v)
      seen |= e.gemm_sub == t.gemm_sub && e.trsm_llu_pack == t.trsm_llu_pack &&
              e.trsm_run_pack == t.trsm_run_pack;
    if (!seen) v.push_back({s, t.mr, t.nr, t.gemm_sub, t.trsm_llu_pack, t.trsm_run_pack});
  }
  return v;
}

// Read-ahead of trsm_llu_pack past its output pack (past the L pack: the
// set's oracle row).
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
    for (char* c = reinterpret_cast<char*>(f + n); c + 4 <= guard; c += 4)
      std::memcpy(c, &kCanary, 4);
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

// Column counts: every remainder of a full sliver alone; after one full
// sliver each sliver width and the widest remainder; two full slivers and
// one more column.
std::vector<int64_t> col_counts(int64_t nr) {
  std::vector<int64_t> ns;
  for (int64_t n = 0; n <= nr; ++n) ns.push_back(n);
  for (int64_t r = 1; r < nr; ++r)
    if ((r & (r - 1)) == 0 || r == nr - 1) ns.push_back(nr + r);
  ns.push_back(2 * nr);
  ns.push_back(2 * nr + 1);
  return ns;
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
  for (const KernelSet& s : sets_here()) {
    for (int64_t m : row_counts(s.mr))
      for (int64_t n : col_counts(s.nr))
        for (int64_t k : kDepths) {
          const std::vector<float> A = random_block(size_t(m * k), size_t(m + 3 * k + 11 * n));
          const std::vector<float> B = random_block(size_t(k * n), size_t(5 * m + k + n));
          std::vector<float> C = random_block(size_t(m * n), size_t(m + n + k + 1));
          // Negative zeros show whether C is updated as C + T or as C - S.
          for (size_t i = 0; i < C.size(); i += 5) C[i] = -0.0f;
          float* Ap = ga.place(size_t(m * k), s.gemm_a, false);
          float* Bp = gb.place(size_t(k * n), s.gemm_b, s.b_aligned);
          ref_pack_a(k, m, A.data(), m, s.mr, Ap);
          ref_pack_b(k, n, B.data(), k, s.nr, Bp);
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

std::vector<float> upper_factor(int64_t n, size_t seed) {
  std::vector<float> U = random_block(size_t(n * n), seed);
  ref_make_upper(n, U.data());
  return U;
}

std::vector<float> unit_lower_factor(int64_t m, size_t seed) {
  std::vector<float> L = random_block(size_t(m * m), seed);
  ref_make_unit_lower(m, L.data());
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
  for (const KernelSet& s : sets_here()) {
    for (const SolveCase& c : run_cases(s.mr)) {
      const int64_t m = c.m, n = c.n;
      const std::vector<float> U = upper_factor(n, size_t(n + 17));
      float* Up = gu.place(size_t(n * n), s.run_u, s.b_aligned);
      ref_pack_b(n, n, U.data(), n, s.nr, Up);
      float* out = go.place(size_t(m * n), s.run_out, false);
      std::fill(out, out + m * n, std::nanf(""));
      CanaryBlock got(gb, m, n);
      got.set(random_block(size_t(m * n), size_t(3 * m + n)), m, n);
      std::vector<float> want(got.storage, got.storage + got.size);
      ref_trsm_run(s.rule, s.nr, m, n, U.data(), n, want.data() + 2, got.ld);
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

std::vector<SolveCase> llu_cases(int64_t mr, int64_t nr) {
  std::vector<SolveCase> cases;
  for (int64_t m : row_counts(mr))
    for (int64_t n : col_counts(nr)) cases.push_back({m, n, m});
  // Long update loops (past the last-30-groups split), and k of no effect.
  for (int64_t n : {4, 7}) cases.push_back({mr * (130 / mr) + mr - 1, n, 0});
  cases.push_back({130, 5, 1000});
  return cases;
}

TEST(TrsmLluPack, MatchesOracleAndPacksItsOutput) {
  Guarded gl(1 << 22), go(1 << 22), gb(1 << 22);
  for (const KernelSet& s : sets_here()) {
    for (const SolveCase& c : llu_cases(s.mr, s.nr)) {
      const int64_t m = c.m, n = c.n;
      const std::vector<float> L = unit_lower_factor(m, size_t(m + 5));
      float* Lp = gl.place(size_t(m * m), s.llu_l, false);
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
      ref_pack_b(m, n, want.data() + 2, got.ld, s.nr, packed.data());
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
  for (Rule rule : {Rule::sse, Rule::avx, Rule::avx2, Rule::fused}) {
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
    ref_trsm_run(rule, 4, m, n, U.data(), n, X.data(), m);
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
  for (const KernelSet& s : sets_here()) {
    s.set->init(&g);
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

namespace {

// The k loop of the sweep with a tile that only counts: groups per phase,
// phase entries, single steps and the part short of a step, for the phase
// tails the sets' traits give (today's sets: the last 30 groups; 48 x 8
// tiles: two C passes of W groups and 8 closing groups; 16 x 28 tiles: two
// phases of W/2 groups; bf16 pairs: kpack 2 with groups of four pair steps).
template <int Group, int... Tail>
struct CountingTile {
  static constexpr int group = Group;
  static constexpr std::array<int, sizeof...(Tail)> tail{Tail...};
  std::vector<int64_t> groups = std::vector<int64_t>(sizeof...(Tail) + 1, 0);
  std::vector<int64_t> entered = std::vector<int64_t>(sizeof...(Tail) + 1, 0);
  std::vector<int64_t> first_g;  // g of each phase's first group
  int64_t singles = 0, rest = 0;
  template <class St>
  void start(const St&) {}
  template <int P, class St>
  void enter(const St&) {
    ++entered[P];
  }
  template <int P, int S, class St>
  void prefetch(const St& st) {
    if (S == 0) {
      if (st.i == 0) first_g.push_back(st.g);
      ++groups[P];
    }
  }
  template <int S>
  void step(const float*, const float*) {}
  void single(const float*, const float*) { ++singles; }
  void partial(const float*, const float*, int r) { rest = r; }
};

template <int KP, class Tile>
Tile count_loop(int64_t k) {
  Tile t;
  krt_level3::loop_t<float> l{nullptr, nullptr, nullptr, 5, nullptr, 0};
  krt_level3::product<1, 1, KP>(t, k, l);
  EXPECT_EQ(l.g, 5 + (k / KP) / Tile::group) << "g runs on across the phases";
  return t;
}

TEST(SweepPhases, TailsOfTheSetsTraits) {
  struct row_t {
    const char* what;
    std::vector<int64_t> groups;
    std::vector<int64_t> got;
  };
  std::vector<row_t> rows;
  auto add = [&](const char* what, std::vector<int64_t> want, const auto& t) {
    rows.push_back({what, want, t.groups});
    for (size_t p = 1; p < t.groups.size(); ++p) EXPECT_EQ(t.entered[p], t.groups[p] > 0) << what;
  };
  // Groups of four, the closing prefetch 30 groups before the end.
  add("R 0", {0, 0}, count_loop<1, CountingTile<4, 30>>(3));
  add("R 30", {0, 30}, count_loop<1, CountingTile<4, 30>>(123));
  add("R 31", {1, 30}, count_loop<1, CountingTile<4, 30>>(124));
  // 48 x 8, 8 columns: q = 30 gives 6, 8, 8, 8; q = 20 gives 0, 4, 8, 8;
  // q = 9 gives 0, 0, 1, 8; 1 column, q = 15: 5, 1, 1, 8.
  add("48x8 q 30", {6, 8, 8, 8}, count_loop<1, CountingTile<4, 8, 8, 8>>(120));
  add("48x8 q 20", {0, 4, 8, 8}, count_loop<1, CountingTile<4, 8, 8, 8>>(80));
  add("48x8 q 9", {0, 0, 1, 8}, count_loop<1, CountingTile<4, 8, 8, 8>>(36));
  add("48x8 w 1 q 15", {5, 1, 1, 8}, count_loop<1, CountingTile<4, 1, 1, 8>>(60));
  // 16 x 28, groups of eight: 28 columns and k = 336 give 14 + 14 + 14,
  // k = 56 all seven in the last phase; one column has the first phase only.
  add("16x28 k 336", {14, 14, 14}, count_loop<1, CountingTile<8, 14, 14>>(336));
  add("16x28 k 56", {0, 0, 7}, count_loop<1, CountingTile<8, 14, 14>>(56));
  add("16x28 w 1", {5, 0, 0}, count_loop<1, CountingTile<8, 0, 0>>(40));
  for (const row_t& r : rows) EXPECT_EQ(r.got, r.groups) << r.what;

  // bf16 pairs, 8 columns, k = 79: 39 pair steps make 9 groups, one in
  // the first C phase and eight in the second; then the three pair steps of
  // k & 4 and k & 2, and the tail column of k & 1.
  const auto pairs = count_loop<2, CountingTile<4, 8, 8>>(79);
  EXPECT_EQ(pairs.groups, (std::vector<int64_t>{0, 1, 8}));
  EXPECT_EQ(pairs.singles, 3);
  EXPECT_EQ(pairs.rest, 1);
  // Each phase counts its groups from 0 (a shortened one keeps its first).
  EXPECT_EQ(pairs.first_g, (std::vector<int64_t>{5, 6}));
}

}  // namespace

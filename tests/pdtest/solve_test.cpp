// The correction solve under mpiexec: on every grid of the world's size,
// known float factors distributed block-cyclically give the solution of a
// serial double-precision solve with the same factors, the same bits on
// every process row. Also the in-block kernels against the step order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/global.h"
#include "comm/mpi.h"
#include "kernels/registry.h"
#include "node/node.h"
#include "runtime.h"
#include "solve_reference.h"
#include "solver/collectives.h"
#include "solver/grid.h"
#include "solver/pdtrsv.h"

namespace {

using namespace pdtest;

const mpishim_handle_t kWorld = MPISHIM_COMM_WORLD;

int32_t world_size() {
  int32_t s = -1;
  znk_mptarvola_xMPI_Comm_size(kWorld, &s);
  return s;
}

// ---- The in-block kernels ---------------------------------------------------

// Straight from the step order: 8-row steps, sums in double from the step's
// first (lower) or last (upper) column, the rest through the table's slot.
void lower_kernel_ref(int32_t n, const float* a, int32_t lda, double* y) {
  for (int32_t k = 0; k < n; k += 8) {
    const int32_t s = std::min(8, n - k);
    for (int32_t i = k + 1; i < k + s; ++i) {
      double sum = 0.0;
      for (int32_t m = k; m < i; ++m)
        sum = m == k ? (double)a[i + m * lda] * y[m] : sum + (double)a[i + m * lda] * y[m];
      y[i] = y[i] - sum;
    }
    if (k + 8 < n)
      KRT_global.kernels.sdgemv_sub(n - k - 8, 8, a + k + 8 + k * lda, lda, y + k, y + k + 8);
  }
}
void upper_kernel_ref(int32_t n, const float* a, int32_t lda, double* y) {
  for (int32_t e = n - 1; e >= 0; e -= 8) {
    const int32_t s = std::min(8, e + 1), first = e - s + 1;
    for (int32_t i = e; i >= first; --i) {
      double t = y[i];
      if (i < e) {
        double sum = (double)a[i + e * lda] * y[e];
        for (int32_t m = e - 1; m > i; --m) sum = sum + (double)a[i + m * lda] * y[m];
        t = t - sum;
      }
      y[i] = t / (double)a[i + i * lda];
    }
    if (first > 0) KRT_global.kernels.sdgemv_sub(first, s, a + first * lda, lda, y + first, y);
  }
}

bool same_bits(const std::vector<double>& u, const std::vector<double>& v) {
  return u.size() == v.size() && (u.empty() || std::memcmp(u.data(), v.data(), 8 * u.size()) == 0);
}

double rel_error(const std::vector<double>& got, const std::vector<double>& want, size_t n) {
  double d = 0, m = 0;
  for (size_t i = 0; i < n; ++i) {
    d = std::fmax(d, std::fabs(got[i] - want[i]));
    if (std::isnan(got[i])) d = INFINITY;
    m = std::fmax(m, std::fabs(want[i]));
  }
  return m > 0 ? d / m : d;
}

// Every order 1 .. 32 (all step remainders) of the kernels, and orders
// around the 32-row sub-blocks for the in-block solvers, on a block with a
// leading dimension beyond its rows.
TEST(InBlockSolve, KernelsFollowTheStepOrderAndSolversSolve) {
  if (world_size() != 1) GTEST_SKIP() << "one process";
  for (const KRT_kernel_set_t& set : KRT_kernel_sets()) {
    if (!KRT_kernel_set_runs_here(set)) continue;
    set.init(&KRT_global);
    for (int32_t n : {1, 2, 3, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 63, 64, 65, 97, 130}) {
      SCOPED_TRACE(::testing::Message() << set.name << " n " << n);
      const std::vector<float> f = factors(n);
      const int32_t lda = n + 5;
      std::vector<float> a((size_t)lda * n, NAN);
      for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < n; ++i) a[i + j * lda] = f[i + j * n];
      const std::vector<double> b = rhs(n);
      // Lower then upper, as one solve.
      const std::vector<double> want = solve(n, f, b);
      std::vector<double> y = b;
      y.push_back(42.0);  // must stay
      KRT_lower_solve(n, a.data(), lda, y.data());
      KRT_upper_solve(n, a.data(), lda, y.data());
      EXPECT_LT(rel_error(y, want, n), 1e-12);
      EXPECT_EQ(y[n], 42.0);
      if (n <= 32) {
        std::vector<double> k = b, r = b;
        KRT_lower_solve_kernel(n, a.data(), lda, k.data());
        lower_kernel_ref(n, a.data(), lda, r.data());
        EXPECT_TRUE(same_bits(k, r)) << "lower";
        KRT_upper_solve_kernel(n, a.data(), lda, k.data());
        upper_kernel_ref(n, a.data(), lda, r.data());
        EXPECT_TRUE(same_bits(k, r)) << "upper";
        // With one thread the in-block solvers are the kernels themselves.
        const int32_t threads = KRT_global.nthreads;
        KRT_global.nthreads = 1;
        std::vector<double> s = b;
        KRT_lower_solve(n, a.data(), lda, s.data());
        KRT_upper_solve(n, a.data(), lda, s.data());
        KRT_global.nthreads = threads;
        EXPECT_TRUE(same_bits(s, k));
      }
    }
  }
}

// ---- The distributed solve ----------------------------------------------------

struct case_row_t {
  int32_t N, NB;
};
// One block (N below NB: process rows and columns without any), N a multiple
// of NB (the backward pass starts with an empty block), N not a multiple,
// blocks of one, and blocks above the 32-row sub-blocks.
const case_row_t kCases[] = {{1, 4},  {2, 1},   {3, 8},    {5, 8},    {16, 4},   {37, 5},
                             {64, 8}, {100, 7}, {129, 32}, {150, 70}, {200, 33}, {300, 64}};

TEST(LuSolve, MatchesSerialSolveOnEveryProcessRow) {
  pdtest::with_grids([&](KRT_grid_t& g) {
    for (const KRT_kernel_set_t& set : KRT_kernel_sets()) {
      if (!KRT_kernel_set_runs_here(set)) continue;
      set.init(&KRT_global);
      for (const case_row_t& c : kCases) {
        SCOPED_TRACE(::testing::Message()
                     << g.p << "x" << g.q << " " << set.name << " N " << c.N << " NB " << c.NB);
        const std::vector<float> f = factors(c.N);
        const std::vector<double> b = rhs(c.N);
        const std::vector<double> want = solve(c.N, f, b);
        local_system_t s;
        distribute(g, c.N, c.NB, f, b, &s);
        KRT_lu_solve(&g, &s.mat);
        std::vector<double> mine(s.mat.x, s.mat.x + s.nq), expect(s.nq);
        for (int64_t lj = 0; lj < s.nq; ++lj)
          expect[lj] = want[global_index(lj, c.NB, g.my_col, g.q)];
        const double err = rel_error(mine, expect, s.nq);
        EXPECT_LT(err, 1e-12);
        // Process row 0's x, bit for bit, on every row of the column.
        std::vector<double> first = mine;
        if (s.nq) KRT_tree_bcast(first.data(), s.nq, KRT_TYPE_DOUBLE, 0, g.comm_col);
        EXPECT_TRUE(same_bits(first, mine)) << "row " << g.my_row;
        // A second solve of the same system gives the same bits.
        distribute(g, c.N, c.NB, f, b, &s);
        KRT_lu_solve(&g, &s.mat);
        EXPECT_TRUE(mine.empty() || std::memcmp(s.mat.x, mine.data(), 8 * mine.size()) == 0);
      }
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  pdtest::start_runtime(&argc, &argv);
  return pdtest::finish_runtime(RUN_ALL_TESTS());
}

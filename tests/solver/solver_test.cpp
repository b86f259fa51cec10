// Index arithmetic against brute force, the reduction operators, and the
// machine parameters in both floating-point modes.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <vector>

#include "solver/collectives.h"
#include "solver/index.h"
#include "solver/machine.h"
#include "tests/driver/capture.h"

namespace {

// The layout by its definition: owner and local index of every global index,
// by walking the blocks.
struct layout_t {
  std::vector<int> owner, local;
};

layout_t brute_layout(int n, int inb, int nb, int src, int nprocs) {
  // Both vectors are indexed by global index, so their size is n.
  layout_t l{std::vector<int>(n), std::vector<int>(n)};
  // Per-process running count of indices handed out so far, which gives each index its local
  // position. It is only indexed on the distributed path, where o is always a valid process.
  std::vector<int> next(nprocs, 0);
  for (int ig = 0; ig < n; ++ig) {
    int o;
    // With src -1 or a single process, every process holds every index. The owner recorded is then
    // src itself, and the local index equals the global one.
    if (src == -1 || nprocs == 1)
      o = src;
    else
      o = ig < inb ? src : (src + 1 + (ig - inb) / nb) % nprocs;
    // Example with inb 4, nb 2, src 1, P 3: indices 0 to 3 go to process 1, indices 4 and 5 to
    // (1+1+0)%3 = 2, and indices 6 and 7 to (1+1+1)%3 = 0.
    l.owner[ig] = o;
    l.local[ig] = (src == -1 || nprocs == 1) ? ig : next[o]++;
  }
  return l;
}

struct dim_case_t {
  int inb, nb, src, nprocs;
};

// The cases cover a first block shorter, longer and equal to nb, a nonzero source, a replicated
// dimension (src -1) and a single process.
const dim_case_t kDims[] = {
    {2, 2, 0, 2}, {1, 1, 0, 1}, {3, 3, 0, 3}, {1, 2, 0, 3}, {4, 2, 1, 3}, {2, 3, 2, 4},
    {5, 5, 0, 2}, {1, 4, 3, 5}, {3, 1, 0, 6}, {2, 2, -1, 3}, {6, 6, 0, 4}, {2, 5, 1, 2},
};

TEST(BlockCyclic, OwnerAndLocalIndexMatchTheLayout) {
  for (const dim_case_t& c : kDims) {
    const int n = 40;
    layout_t l = brute_layout(n, c.inb, c.nb, c.src, c.nprocs);
    for (int ig = 0; ig < n; ++ig) {
      SCOPED_TRACE(testing::Message() << "inb " << c.inb << " nb " << c.nb << " src " << c.src
                                      << " P " << c.nprocs << " ig " << ig);
      EXPECT_EQ(KRT_index_owner(ig, c.inb, c.nb, c.src, c.nprocs), l.owner[ig]);
      EXPECT_EQ(KRT_index_owner_local(ig, c.inb, c.nb, c.src, c.nprocs), l.local[ig]);
    }
  }
}

TEST(BlockCyclic, ExtentsOfEveryRangeMatchTheLayout) {
  for (const dim_case_t& c : kDims) {
    const int total = 30;
    layout_t l = brute_layout(total, c.inb, c.nb, c.src, c.nprocs);
    for (int i = 0; i < total; ++i)
      for (int n = 0; i + n <= total; ++n)
        for (int proc = 0; proc < c.nprocs; ++proc) {
          int want = 0;
          for (int ig = i; ig < i + n; ++ig)
            want += (c.src == -1 || c.nprocs == 1 || l.owner[ig] == proc) ? 1 : 0;
          SCOPED_TRACE(testing::Message() << "inb " << c.inb << " nb " << c.nb << " src "
                                          << c.src << " P " << c.nprocs << " i " << i << " n "
                                          << n << " proc " << proc);
          // Every start, length and process is checked, including empty ranges (n 0, expecting 0).
          // ASSERT stops at the first mismatch instead of flooding the output from this large
          // loop.
          ASSERT_EQ(KRT_local_extent_at(n, i, c.inb, c.nb, proc, c.src, c.nprocs), want);
          // From start 0 the range extent must agree with the plain extent.
          if (i == 0) {
            ASSERT_EQ(KRT_local_extent(n, c.inb, c.nb, proc, c.src, c.nprocs), want);
          }
        }
  }
}

// ii counts the indices below i that the process holds; the owner is i's.
TEST(BlockCyclic, GlobalToLocalMatchesTheLayout) {
  for (const dim_case_t& r : kDims)
    for (const dim_case_t& c : {kDims[0], kDims[4], kDims[7]}) {
      const int n = 25;
      layout_t lr = brute_layout(n, r.inb, r.nb, r.src, r.nprocs);
      layout_t lc = brute_layout(n, c.inb, c.nb, c.src, c.nprocs);
      for (int my_row = 0; my_row < r.nprocs; ++my_row)
        for (int my_col = 0; my_col < c.nprocs; ++my_col)
          for (int i = 0; i < n; ++i) {
            // Since 7 and 25 are coprime, j runs through every column exactly once as i does. For
            // example, i 4 gives j 3.
            int j = (i * 7) % n;
            int ii, jj, prow, pcol;
            KRT_index_global_to_local(i, j, r.inb, r.nb, c.inb, c.nb, r.src, c.src, my_row,
                                      my_col, r.nprocs, c.nprocs, &ii, &jj, &prow, &pcol);
            int want_ii = 0, want_jj = 0;
            // When a dimension is replicated, every index below i counts, so the expected local
            // index is i itself.
            bool all_r = r.src == -1 || r.nprocs == 1, all_c = c.src == -1 || c.nprocs == 1;
            for (int k = 0; k < i; ++k) want_ii += all_r || lr.owner[k] == my_row;
            for (int k = 0; k < j; ++k) want_jj += all_c || lc.owner[k] == my_col;
            SCOPED_TRACE(testing::Message() << "row dim " << r.inb << "/" << r.nb << "/" << r.src
                                            << "/" << r.nprocs << " me " << my_row << " i " << i);
            ASSERT_EQ(ii, want_ii);
            ASSERT_EQ(jj, want_jj);
            ASSERT_EQ(prow, lr.owner[i]);
            ASSERT_EQ(pcol, lc.owner[j]);
          }
    }
}

TEST(BlockCyclic, WorkedExamples) {
  struct {
    int got, want;
  } rows[] = {
      {KRT_local_extent(10, 2, 2, 0, 0, 2), 6},     {KRT_local_extent(10, 2, 2, 1, 0, 2), 4},
      {KRT_index_owner(5, 2, 2, 0, 2), 0},          {KRT_index_owner_local(5, 2, 2, 0, 2), 3},
      {KRT_index_owner(6, 2, 2, 0, 2), 1},          {KRT_index_owner_local(6, 2, 2, 0, 2), 2},
      {KRT_local_extent(9, 2, 2, 0, 0, 2), 5},      {KRT_local_extent(9, 2, 2, 1, 0, 2), 4},
      {KRT_local_extent_at(3, 3, 2, 2, 0, 0, 2), 2}, {KRT_local_extent_at(3, 3, 2, 2, 1, 0, 2), 1},
      {KRT_local_extent(0, 2, 2, 1, 0, 2), 0},      {KRT_local_extent(7, 2, 2, 1, -1, 2), 7},
      {KRT_local_extent(7, 2, 2, 0, 0, 1), 7},
  };
  for (auto& r : rows) EXPECT_EQ(r.got, r.want);
  for (int me = 0; me < 2; ++me) {
    int ii, jj, prow, pcol;
    // Row 4 with inb 2, nb 2 over two processes belongs to process 0. Each process holds two rows
    // below it: 0 and 1 on process 0, 2 and 3 on process 1. That gives ii 2 for both values of me.
    KRT_index_global_to_local(4, 0, 2, 2, 2, 2, 0, 0, me, 0, 2, 1, &ii, &jj, &prow, &pcol);
    EXPECT_EQ(prow, 0);
    EXPECT_EQ(ii, 2);
  }
}

TEST(ReduceOperators, IntAndDoubleRules) {
  const double nan = std::nan("");
  int32_t in_i[] = {5, -3, INT_MAX, 1};
  int32_t io_i[] = {2, 7, 1, INT_MIN};
  int32_t a[4], b[4], s[4];
  // The comma expressions give each operator its own copy of the same starting values.
  std::copy(io_i, io_i + 4, a), std::copy(io_i, io_i + 4, b), std::copy(io_i, io_i + 4, s);
  KRT_op_min(4, in_i, a, KRT_TYPE_INT);
  KRT_op_max(4, in_i, b, KRT_TYPE_INT);
  KRT_op_sum(4, in_i, s, KRT_TYPE_INT);
  EXPECT_EQ(std::vector<int32_t>(a, a + 4), (std::vector<int32_t>{2, -3, 1, INT_MIN}));
  EXPECT_EQ(std::vector<int32_t>(b, b + 4), (std::vector<int32_t>{5, 7, INT_MAX, 1}));
  // Sums wrap modulo 2^32.
  EXPECT_EQ(std::vector<int32_t>(s, s + 4), (std::vector<int32_t>{7, 4, INT_MIN, INT_MIN + 1}));

  double in_d[] = {nan, 1.0, 3.0};
  // The middle sum starts from 0.5 so that the offset input (1.0, 3.0) is visibly added: 2+1 is 3
  // and 0.5+3 is 3.5.
  double mn[] = {2.0, nan, 4.0}, mx[] = {2.0, nan, 4.0}, sm[] = {2.0, 0.5, 4.0};
  KRT_op_min(3, in_d, mn, KRT_TYPE_DOUBLE);
  KRT_op_max(3, in_d, mx, KRT_TYPE_DOUBLE);
  // Only two elements, starting one past the NaN, are summed, so sm[2] must keep its initial 4.0.
  KRT_op_sum(2, in_d + 1, sm, KRT_TYPE_DOUBLE);
  EXPECT_EQ(mn[0], 2.0);  // an arriving NaN never replaces
  EXPECT_TRUE(std::isnan(mn[1]));  // a local NaN stays
  EXPECT_EQ(mn[2], 3.0);
  EXPECT_EQ(mx[0], 2.0);
  EXPECT_TRUE(std::isnan(mx[1]));
  EXPECT_EQ(mx[2], 4.0);
  EXPECT_EQ(sm[0], 3.0);
  EXPECT_EQ(sm[1], 3.5);
  EXPECT_EQ(sm[2], 4.0);  // past the count: untouched
}

// 16-bit and float arrays are not combined: nothing is read or written.
TEST(ReduceOperators, OtherElementTypesAreLeftAlone) {
  // The third type code is passed just like the named ones, and it must also leave io unchanged.
  for (int32_t type : {KRT_TYPE_HALF, KRT_TYPE_FLOAT, 7}) {
    float in[2] = {9.0f, 9.0f}, io[2] = {1.0f, 2.0f};
    // Every operator is applied to each type, and the two io values must survive all three.
    for (auto op : {KRT_op_min, KRT_op_max, KRT_op_sum}) op(2, in, io, type);
    EXPECT_EQ(io[0], 1.0f);
    EXPECT_EQ(io[1], 2.0f);
  }
}

// The probe in the run's mode: flush-to-zero and denormals-are-zero, and with
// gradual underflow.
class MachineParams : public testing::TestWithParam<unsigned> {};

TEST_P(MachineParams, DoubleArithmeticOfThisProcessor) {
  const unsigned saved = _mm_getcsr();
  // Bits 0x8040 are the MXCSR flush-to-zero and denormals-are-zero flags. They are cleared first
  // and then set only in the flushing mode.
  _mm_setcsr((saved & ~0x8040u) | GetParam());
  int32_t base, t, rnd, emin, emax;
  double rmin, rmax;
  // Anything written to descriptor 2 during the probe is collected, and the probe must print
  // nothing.
  fd_capture err(2);
  KRT_dlamc2(&base, &t, &rnd, &emin, &rmin, &emax, &rmax);
  std::string warnings = err.text();
  // The saved mode is restored before any expectation is checked, so the altered mode cannot leak
  // into later tests.
  _mm_setcsr(saved);
  EXPECT_EQ(warnings, "");
  EXPECT_EQ(base, 2);
  EXPECT_EQ(t, 53);
  EXPECT_EQ(rnd, 1);
  EXPECT_EQ(emin, -1021);
  EXPECT_EQ(rmin, DBL_MIN);
  EXPECT_EQ(emax, 1024);
  EXPECT_EQ(rmax, DBL_MAX);
}

// Mode 0 keeps gradual underflow, and 0x8040 turns both flush flags on.
INSTANTIATE_TEST_SUITE_P(Modes, MachineParams, testing::Values(0u, 0x8040u));

TEST(MachineParams, CachedValuesByCode) {
  const unsigned saved = _mm_getcsr();
  // The cached values must match the gradual-underflow results even when read with both flush
  // flags set.
  _mm_setcsr(saved | 0x8040u);
  struct {
    int32_t code;
    double want;
  } rows[] = {
      {KRT_MP_EPS, std::ldexp(1.0, -53)}, {KRT_MP_SFMIN, DBL_MIN}, {KRT_MP_BASE, 2.0},
      {KRT_MP_PREC, std::ldexp(1.0, -52)}, {KRT_MP_DIGITS, 53.0},   {KRT_MP_ROUND, 1.0},
      {KRT_MP_EMIN, -1021.0},             {KRT_MP_RMIN, DBL_MIN},  {KRT_MP_EMAX, 1024.0},
      {KRT_MP_RMAX, DBL_MAX},             {910, std::ldexp(1.0, -53)},
  };
  for (auto& r : rows) EXPECT_EQ(KRT_machine_param(r.code), r.want) << r.code;
  _mm_setcsr(saved);
  char text[32];
  // 2^-53 is printed as 1.110223e-16, which is 12 characters, right-aligned in 21 columns with
  // nine leading spaces.
  std::snprintf(text, sizeof text, "%21.6e", KRT_machine_param(KRT_MP_EPS));
  EXPECT_STREQ(text, "         1.110223e-16");
}

TEST(MachineParams, IntPower) {
  struct {
    double x;
    int32_t n;
    double want;
  } rows[] = {{0.0, 0, 0.0}, {0.0, -3, 0.0}, {0.0, 5, 0.0}, {2.0, 0, 1.0},
              {2.0, 10, 1024.0}, {2.0, -3, 0.125}, {-3.0, 3, -27.0}};
  for (auto& r : rows) EXPECT_EQ(KRT_int_power(r.x, r.n), r.want) << r.x << "^" << r.n;
}

}  // namespace

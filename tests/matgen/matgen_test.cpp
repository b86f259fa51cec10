// The random system on every grid the world size allows: generation against
// the serial sequence, the matrix-free residual against a serial solve, the
// distributed norms against serial norms. Run under mpiexec with 1 to 4
// processes (one thread each; the single process also runs 2 and 4 threads).
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/global.h"
#include "comm/mpi.h"
#include "kernels/registry.h"
#include "kernels/select.h"
#include "node/node.h"
#include "solver/collectives.h"
#include "solver/grid.h"
#include "solver/index.h"
#include "solver/matgen.h"
#include "solver/matrix.h"
#include "solver/norms.h"
#include "tests/matgen/reference.h"
#include "tests/support/process.h"

namespace {

using krt_test::world_size;

constexpr mpishim_handle_t kWorld = MPISHIM_COMM_WORLD;
constexpr int32_t kSeed = 100;

uint64_t bits(double v) {
  uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}
uint32_t bits(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// A quiet NaN that no computation produces: a value left as it was.
const double kUnwritten = [] {
  uint64_t u = 0x7FF8DEADBEEF0001ull;
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}();

bool close(double got, double want) {
  return std::fabs(got - want) <= 1e-12 * std::max(1.0, std::fabs(want));
}

// The grids of this world size, every process a member.
std::vector<std::pair<int32_t, int32_t>> grids() {
  switch (world_size()) {
    case 1:
      return {{1, 1}};
    case 2:
      return {{1, 2}, {2, 1}};
    case 3:
      return {{3, 1}};
    case 4:
      return {{2, 2}};
    default:
      return {};
  }
}

// Thread counts: one a process under several processes; a single process
// also runs 2 and 4 threads, as far as the cores allow spinning threads.
std::vector<int32_t> thread_counts() {
  if (world_size() > 1) return {1};
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  const int32_t cores = std::max(2, CPU_COUNT(&set));
  std::vector<int32_t> t;
  for (int32_t n : {1, 2, 4})
    if (n <= cores) t.push_back(n);
  return t;
}

// The update-thread pool with T threads for the life of the record; the
// workers are bound to the process's CPUs in turn.
class pool_t {
 public:
  explicit pool_t(int32_t T) : saved_(KRT_global.core_table) {
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int32_t> cpus;
    for (int32_t c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
    table_.assign(T, KRT_core_t{});
    for (int32_t i = 0; i < T; ++i) table_[i].cpu = cpus[i % cpus.size()];
    table_[0].taken = 1;  // the main thread stays as it is
    KRT_global.core_table = table_.data();
    KRT_global.nthreads = T;
    KRT_pdupdate();
  }
  ~pool_t() {
    KRT_thread_stop();
    KRT_global.nthreads = 1;
    KRT_global.core_table = saved_;
  }
  pool_t(const pool_t&) = delete;
  pool_t& operator=(const pool_t&) = delete;

 private:
  std::vector<KRT_core_t> table_;
  KRT_core_t* saved_;
};

class grid_t {
 public:
  grid_t(int32_t P, int32_t Q) { KRT_grid_init(kWorld, KRT_ROW_MAJOR, P, Q, &g); }
  ~grid_t() { KRT_grid_release(&g); }
  grid_t(const grid_t&) = delete;
  grid_t& operator=(const grid_t&) = delete;
  KRT_grid_t g;
};

// One process's part of an order-n system with block size NB, laid out as
// the test lays it out.
struct local_t {
  int32_t n, NB, P, Q, my_row, my_col;
  int32_t mp, nq;  // local rows, local columns of A
  bool home;       // holds b
  std::vector<double> ws;
  std::vector<float> mat;
  KRT_matrix_t m;

  local_t(const KRT_grid_t* g, int32_t order, int32_t nb) : n(order), NB(nb) {
    KRT_grid_query(g, &P, &Q, &my_row, &my_col);
    mp = KRT_local_extent(n, NB, NB, my_row, 0, P);
    nq = KRT_local_extent(n, NB, NB, my_col, 0, Q);
    home = KRT_index_owner(n, NB, NB, 0, Q) == my_col;
    ws.assign(KRT_matrix_workspace_len(mp, nq), kUnwritten);
    mat.assign(std::max<int64_t>(KRT_matrix_len(mp, nq), 1), (float)kUnwritten);
    KRT_matrix_layout(&m, n, NB, mp, nq, ws.data(), mat.data());
  }
  int32_t grow(int32_t li) const { return ((li / NB) * P + my_row) * NB + li % NB; }
  int32_t gcol(int32_t lj) const { return ((lj / NB) * Q + my_col) * NB + lj % NB; }
  float a(int32_t li, int32_t lj) const { return m.a[(int64_t)lj * m.ld_flt + li]; }

  void generate(KRT_grid_t* g) {
    KRT_pdmatgen(g, n, n + 1, NB, nullptr, m.ld_dbl, m.a, m.ld_flt, kSeed, m.b, m.row_sums,
                 m.col_sums);
  }
};

const serial_system_t& reference(int32_t n) {
  static std::map<int32_t, std::unique_ptr<serial_system_t>> cache;
  auto& r = cache[n];
  if (!r) r = std::make_unique<serial_system_t>(serial_system(n, kSeed));
  return *r;
}

// Orders and block sizes: orders 0 to 2 with their own diagonal rule, orders
// smaller than a block (processes without rows or columns), several blocks
// with a partial last one, and b's column inside the last block.
struct size_row_t {
  int32_t n, nb;
};
const size_row_t kSizes[] = {
    {0, 64}, {1, 1},  {1, 64}, {2, 1},    {2, 64},   {3, 1},     {3, 64},
    {5, 64}, {10, 4}, {37, 1}, {130, 64}, {191, 64}, {192, 192}, {400, 192},
};

std::string where(const KRT_grid_t* g, int32_t P, int32_t Q, size_row_t s, int32_t T) {
  return "grid " + std::to_string(P) + "x" + std::to_string(Q) + " at (" +
         std::to_string(g->my_row) + "," + std::to_string(g->my_col) + ") order " +
         std::to_string(s.n) + " NB " + std::to_string(s.nb) + " threads " + std::to_string(T);
}

// Counts mismatches and keeps the first one's text.
struct mismatches_t {
  int64_t count = 0;
  std::string first;
  void add(bool ok, const std::string& what) {
    if (ok) return;
    if (count++ == 0) first = what;
  }
};

// Generates the system for every grid, thread count and size and runs
// body(grid, size, reference, local part, mismatches) on it.
template <typename Body>
void for_every_system(Body body) {
  for (auto [P, Q] : grids()) {
    grid_t grid(P, Q);
    for (int32_t T : thread_counts()) {
      pool_t pool(T);
      for (const size_row_t& s : kSizes) {
        KRT_grid_t* g = &grid.g;
        const serial_system_t& ref = reference(s.n);
        local_t L(g, s.n, s.nb);
        L.generate(g);
        mismatches_t bad;
        body(g, s, ref, L, bad);
        EXPECT_EQ(bad.count, 0) << where(g, P, Q, s, T) << ": first " << bad.first;
      }
    }
  }
}

TEST(Layout, LeadingDimensionsAndWorkspace) {
  struct {
    int32_t mp, ld_dbl, ld_flt;
  } rows[] = {{0, 8, 16},      {1, 120, 240},   {120, 120, 240},    {121, 136, 240},
              {128, 136, 240}, {129, 248, 240}, {1000, 1016, 1008}, {1020, 1032, 1040},
              {240, 248, 240}, {241, 248, 272}};
  for (auto& r : rows) {
    EXPECT_EQ(KRT_matrix_ld_dbl(r.mp), r.ld_dbl) << r.mp;
    EXPECT_EQ(KRT_matrix_ld_flt(r.mp), r.ld_flt) << r.mp;
    EXPECT_NE(r.ld_dbl % 128, 0);
    EXPECT_NE(r.ld_flt % 256, 0);
  }
  // 60000 local columns of 40000 rows: the float count passes 2^31.
  EXPECT_EQ(KRT_matrix_len(40000, 60000), 60000ll * KRT_matrix_ld_flt(40000));
  EXPECT_GT(KRT_matrix_len(40000, 60000), (int64_t)INT32_MAX);
  EXPECT_EQ(KRT_matrix_bytes(40000, 60000), 4 * (size_t)KRT_matrix_len(40000, 60000));

  // Near INT32_MAX rows the rounded leading dimensions stay positive; from
  // 2147483633 rows on the float one no longer fits the record, and both
  // buffers ask for a size no allocation can give.
  struct {
    int32_t mp;
    int64_t ld_dbl, ld_flt;
    bool placeable;
  } edges[] = {{2147483632, 2147483640, 2147483632, true},
               {2147483633, 2147483640, 2147483664, false},
               {2147483641, 2147483656, 2147483664, false},
               {INT32_MAX, 2147483656, 2147483664, false}};
  for (auto& r : edges) {
    SCOPED_TRACE(r.mp);
    EXPECT_EQ(KRT_matrix_ld_dbl(r.mp), r.ld_dbl);
    EXPECT_EQ(KRT_matrix_ld_flt(r.mp), r.ld_flt);
    EXPECT_EQ(KRT_matrix_placeable(r.mp), r.placeable);
    EXPECT_EQ(KRT_matrix_len(r.mp, 3), 3 * r.ld_flt);
    if (r.placeable) {
      EXPECT_EQ(KRT_matrix_bytes(r.mp, INT32_MAX), 4 * (size_t)INT32_MAX * (size_t)r.ld_flt);
      EXPECT_EQ(KRT_matrix_workspace_bytes(r.mp, 5),
                8 * (size_t)((int64_t)r.mp + 15 + 3 + 4 * r.ld_dbl));
    } else {
      EXPECT_EQ(KRT_matrix_bytes(r.mp, 3), SIZE_MAX);
      EXPECT_EQ(KRT_matrix_bytes(r.mp, 0), SIZE_MAX);
      EXPECT_EQ(KRT_matrix_workspace_bytes(r.mp, 3), SIZE_MAX);
    }
  }

  const int32_t mp = 1000, nq = 700;
  std::vector<double> ws(KRT_matrix_workspace_len(mp, nq));
  EXPECT_EQ((int64_t)ws.size(), 1000 + 3 * 700 + 3 + 4 * 1016);
  KRT_matrix_t m;
  KRT_matrix_layout(&m, 5000, 64, mp, nq, ws.data(), nullptr);
  double* w = ws.data();
  EXPECT_EQ(m.b, w);
  EXPECT_EQ(m.b_saved, w + 1016);
  EXPECT_EQ(m.row_sums, w + 2 * 1016);
  EXPECT_EQ(m.x, w + 3 * 1016);
  EXPECT_EQ(m.x_prev, w + 3 * 1016 + 701);
  EXPECT_EQ(m.col_sums, w + 3 * 1016 + 2 * 701);
  EXPECT_EQ(m.work, w + 3 * 1016 + 3 * 701);
  EXPECT_EQ(ws.data() + ws.size() - m.work, std::max(mp, nq) + 1016);
  EXPECT_EQ(m.a_dbl, nullptr);
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.local_rows, mp);
  EXPECT_EQ(m.local_cols, nq);
}

TEST(IndexConversion, Examples) {
  struct {
    int32_t il, inb, nb, proc, src, nprocs, ig;
  } rows[] = {
      {5, 4, 4, 1, 0, 2, 13}, {4, 4, 4, 0, 0, 2, 8},  {2, 4, 4, 0, 0, 2, 2}, {0, 4, 4, 1, 0, 2, 4},
      {8, 4, 4, 1, 0, 2, 20}, {8, 4, 4, 0, 0, 2, 16}, {3, 2, 2, 2, 1, 3, 9}, {1, 2, 2, 0, 1, 3, 5},
      {7, 2, 2, 5, -1, 3, 7}, {7, 2, 2, 0, 0, 1, 7},
  };
  for (auto& r : rows) {
    EXPECT_EQ(KRT_local_to_global_index(r.il, r.inb, r.nb, r.proc, r.src, r.nprocs), r.ig)
        << r.il << " on " << r.proc;
    if (r.src == -1 || r.nprocs == 1) continue;
    int32_t local = -9, proc = -9;
    KRT_global_to_local_index(&local, &proc, r.ig, r.inb, r.nb, r.src, r.nprocs);
    EXPECT_EQ(local, r.il) << r.ig;
    EXPECT_EQ(proc, r.proc) << r.ig;
  }
  int32_t local = -9, proc = -9;
  KRT_global_to_local_index(&local, &proc, 7, 2, 2, -1, 3);
  EXPECT_EQ(local, 7);
  EXPECT_EQ(proc, -1);
}

TEST(Generator, MatchesTheSerialSequence) {
  for_every_system([](KRT_grid_t* g, size_row_t s, const serial_system_t& ref, local_t& L,
                      mismatches_t& bad) {
    const KRT_matrix_t& m = L.m;
    const int32_t K = s.n;
    for (int32_t lj = 0; lj < L.nq; ++lj)
      for (int32_t li = 0; li < L.mp; ++li) {
        const int32_t i = L.grow(li), j = L.gcol(lj);
        const float got = L.a(li, lj);
        float want = (float)ref.at(i, j);
        if (i == j && K == 2) want = want + 1.0f;
        if (i == j && K >= 3) {
          want = (float)m.col_sums[lj];
          bad.add(close(m.col_sums[lj], ref.col[j]), "diagonal sum of column " + std::to_string(j));
        }
        bad.add(bits(got) == bits(want), "a(" + std::to_string(i) + "," + std::to_string(j) + ")");
      }
    for (int32_t li = 0; li < L.mp; ++li) {
      const int32_t i = L.grow(li);
      const double want_b = L.home ? ref.b(i) : kUnwritten;
      bad.add(bits(m.b[li]) == bits(want_b), "b(" + std::to_string(i) + ")");
      bad.add(close(m.row_sums[li], ref.row[i]), "row sum " + std::to_string(i));
    }
    const int32_t nqb = KRT_local_extent(s.n + 1, s.nb, s.nb, L.my_col, 0, L.Q);
    for (int32_t lj = 0; lj < nqb; ++lj) {
      const int32_t j = L.gcol(lj);
      if (j == s.n)
        bad.add(m.col_sums[lj] == 0.0, "sum of b's column");
      else
        bad.add(close(m.col_sums[lj], ref.col[j]), "column sum " + std::to_string(j));
    }
    // Nothing beyond the local extents.
    if (L.mp == 0) bad.add(bits(m.row_sums[0]) == bits(kUnwritten), "row sums without rows");
    bad.add(bits(m.col_sums[nqb]) == bits(kUnwritten), "column sums past the end");

    // A second run gives the same bits.
    local_t again(g, s.n, s.nb);
    again.generate(g);
    bad.add(std::memcmp(again.ws.data(), L.ws.data(), L.ws.size() * sizeof(double)) == 0,
            "workspace of a second run");
    bad.add(std::memcmp(again.mat.data(), L.mat.data(), L.mat.size() * sizeof(float)) == 0,
            "matrix of a second run");
  });
}

TEST(Residual, SolvedSystemZeroAndEveryGrid) {
  for_every_system(
      [](KRT_grid_t* g, size_row_t s, const serial_system_t& ref, local_t& L, mismatches_t& bad) {
        KRT_matrix_t& m = L.m;
        const std::vector<double> xg = serial_solve(ref);
        const std::vector<double> rg = serial_residual(ref, xg);

        // x = 0: b comes back unchanged on the home column, and so does any
        // other process's b.
        for (int32_t lj = 0; lj <= L.nq; ++lj) m.x[lj] = lj < L.nq ? 0.0 : kUnwritten;
        if (!L.home)
          for (int32_t li = 0; li < L.mp; ++li) m.b[li] = 1.5 + li;
        std::vector<double> before(m.b, m.b + L.mp);
        if (L.home || L.nq >= 1) KRT_pdmatgemv(g, s.n, s.n + 1, s.nb, kSeed, m.col_sums, m.x, m.b);
        bad.add(L.mp == 0 || std::memcmp(before.data(), m.b, L.mp * sizeof(double)) == 0,
                "b after x = 0");

        // x of a serial solve; the column of b is never read (a NaN there would
        // show).
        for (int32_t lj = 0; lj < L.nq; ++lj) m.x[lj] = xg[L.gcol(lj)];
        for (int32_t li = 0; li < L.mp; ++li) m.b[li] = L.home ? ref.b(L.grow(li)) : 0.0;
        if (L.home || L.nq >= 1) KRT_pdmatgemv(g, s.n, s.n + 1, s.nb, kSeed, m.col_sums, m.x, m.b);
        if (L.mp > 0) KRT_reduce_all(m.b, L.mp, KRT_TYPE_DOUBLE, KRT_op_sum, g->comm_row);
        double bmax = 0.0;
        for (int32_t i = 0; i < s.n; ++i) bmax = std::max(bmax, std::fabs(ref.b(i)));
        const double scale =
            0x1p-52 * std::max(s.n, 1) * (serial_sum_norm(ref, false) * max_abs(xg) + bmax);
        for (int32_t li = 0; li < L.mp; ++li) {
          const int32_t i = L.grow(li);
          bad.add(std::fabs(m.b[li]) <= 4 * scale, "residual " + std::to_string(i) + " not tiny");
          bad.add(std::fabs(m.b[li] - rg[i]) <= 4 * scale, "residual " + std::to_string(i));
        }
      });
}

TEST(Norms, VectorsAndTheGeneratedSystem) {
  for_every_system([](KRT_grid_t* g, size_row_t s, const serial_system_t& ref, local_t& L,
                      mismatches_t& bad) {
    KRT_matrix_t& m = L.m;
    const int32_t n = s.n, nb = s.nb;
    auto expect = [&](double got, double want, bool exact, const char* what) {
      bad.add(exact ? bits(got) == bits(want) : close(got, want), what);
    };

    // The generator's sums: twice their largest entry; 805 and other codes
    // act as 804.
    const double row2 = 2 * max_abs(ref.row), col2 = 2 * max_abs(ref.col);
    expect(KRT_pdnorm(g, KRT_NORM_ROWVEC, n, n, nb, nullptr, m.ld_dbl, m.row_sums), row2, false,
           "804 of the row sums");
    expect(KRT_pdnorm(g, KRT_NORM_COLVEC, n, n, nb, nullptr, m.ld_dbl, m.col_sums), col2, false,
           "803 of the column sums");
    for (int32_t code : {805, 0, -1})
      expect(KRT_pdnorm(g, code, n, n, nb, nullptr, m.ld_dbl, m.row_sums), row2, false,
             "unknown code of the row sums");

    // The double-precision matrix of the residual: its 1-norm is 803's
    // value from order 3 on.
    std::vector<double> a((size_t)std::max(L.mp, 1) * std::max(L.nq, 1));
    const int32_t lda = std::max(L.mp, 1);
    for (int32_t lj = 0; lj < L.nq; ++lj)
      for (int32_t li = 0; li < L.mp; ++li)
        a[(size_t)lj * lda + li] = ref.a[(size_t)L.gcol(lj) * n + L.grow(li)];
    std::vector<double> scratch(std::max(L.mp, L.nq) + 1);
    const double one = KRT_pdnorm(g, KRT_NORM_COLSUM, n, n, nb, a.data(), lda, scratch.data());
    expect(one, serial_sum_norm(ref, true), false, "801 of A");
    if (n >= 3) expect(one, col2, false, "801 of A against 803");
    expect(KRT_pdnorm(g, KRT_NORM_ROWSUM, n, n, nb, a.data(), lda, scratch.data()),
           serial_sum_norm(ref, false), false, "802 of A");

    // A 1 x N row (x) and the N x 1 column b.
    std::vector<double> xg(n);
    for (int32_t j = 0; j < n; ++j) xg[j] = ref.at((j * 7) % n, j) * (j % 3 ? 1.0 : -3.0);
    for (int32_t lj = 0; lj < L.nq; ++lj) m.x[lj] = xg[L.gcol(lj)];
    double xsum = 0;
    for (double v : xg) xsum += std::fabs(v);
    expect(KRT_pdnorm(g, KRT_NORM_COLSUM, 1, n, nb, m.x, 1, m.work), max_abs(xg), true,
           "801 of a row");
    expect(KRT_pdnorm(g, KRT_NORM_ROWSUM, 1, n, nb, m.x, 1, m.work), xsum, false, "802 of a row");
    std::vector<double> bg(n);
    for (int32_t i = 0; i < n; ++i) bg[i] = ref.b(i);
    // After the residual's sum over the process row every process holds its
    // rows of the column.
    for (int32_t li = 0; li < L.mp; ++li) m.b[li] = ref.b(L.grow(li));
    expect(KRT_pdnorm(g, KRT_NORM_ROWSUM, n, 1, nb, m.b, m.ld_dbl, m.work), max_abs(bg), true,
           "802 of the column b");
  });
}

// Every level this processor runs generates the same matrix, b and sums,
// and its matrix-free residual gives the same bits: the random streams of
// all levels give the same values, and the sums around them run in the same
// order whatever the level.
TEST(Levels, EverySetGivesTheSameSystemAndResidual) {
  const KRT_kernel_table_t saved = KRT_global.kernels;
  for (auto [P, Q] : grids()) {
    grid_t grid(P, Q);
    KRT_grid_t* g = &grid.g;
    pool_t pool(thread_counts().back());
    for (const size_row_t& s : {size_row_t{37, 1}, {130, 64}, {400, 192}}) {
      std::vector<double> ws;
      std::vector<float> mat;
      const char* first = nullptr;
      for (const KRT_kernel_set_t& set : KRT_kernel_sets()) {
        if (!KRT_kernel_set_runs_here(set)) continue;
        set.init(&KRT_global);
        local_t L(g, s.n, s.nb);
        L.generate(g);
        for (int32_t lj = 0; lj < L.nq; ++lj) L.m.x[lj] = 1.0 / (1.0 + L.gcol(lj) % 7);
        if (L.home || L.nq >= 1)
          KRT_pdmatgemv(g, s.n, s.n + 1, s.nb, kSeed, L.m.col_sums, L.m.x, L.m.b);
        if (!first) {
          first = set.name;
          ws = L.ws;
          mat = L.mat;
          continue;
        }
        EXPECT_EQ(std::memcmp(L.ws.data(), ws.data(), ws.size() * sizeof(double)), 0)
            << set.name << " against " << first << ": b, sums or residual, order " << s.n;
        EXPECT_EQ(std::memcmp(L.mat.data(), mat.data(), mat.size() * sizeof(float)), 0)
            << set.name << " against " << first << ": matrix, order " << s.n;
      }
    }
  }
  KRT_global.kernels = saved;
}

// An empty extent answers 0.0 at once: processes that call it different
// numbers of times must still agree on the collectives that follow.
TEST(Norms, EmptyExtentSendsNothing) {
  for (auto [P, Q] : grids()) {
    grid_t grid(P, Q);
    KRT_grid_t* g = &grid.g;
    double v[4] = {1.0, -2.0, 3.0, 0.5};
    for (int32_t k = 0; k <= g->rank; ++k)
      for (int32_t code : {801, 802, 803, 804, 805})
        for (auto [M, N] : {std::pair{0, 5}, {5, 0}, {0, 0}}) {
          EXPECT_EQ(KRT_pdnorm(g, code, M, N, 2, v, 4, v), 0.0);
        }
    EXPECT_EQ(v[0], 1.0);
    double sum = g->rank + 1.0;
    KRT_reduce_all(&sum, 1, KRT_TYPE_DOUBLE, KRT_op_sum, g->comm_all);
    EXPECT_EQ(sum, g->size * (g->size + 1) / 2.0);
    double mark = g->rank == 0 ? 42.0 : 0.0;
    KRT_tree_bcast(&mark, 1, KRT_TYPE_DOUBLE, 0, g->comm_all);
    EXPECT_EQ(mark, 42.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::strcpy(KRT_global.host_name, "matgen");
  KRT_select_arch();
  KRT_global.nthreads = 4;  // the dispatcher's size; the tests set the pool's
  KRT_mpi_init(&argc, &argv);
  KRT_global.nthreads = 1;
  int32_t worst = RUN_ALL_TESTS();
  KRT_reduce_all(&worst, 1, KRT_TYPE_INT, KRT_op_max, kWorld);
  KRT_mpi_finalize();
  return worst;
}

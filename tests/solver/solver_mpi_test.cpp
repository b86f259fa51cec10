// Process grid, collectives and agreed machine parameters, run under mpiexec
// with 1 to 6 processes (one thread each).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/global.h"
#include "comm/mpi.h"
#include "solver/collectives.h"
#include "solver/grid.h"
#include "solver/machine.h"
#include "tests/support/process.h"

namespace {

using krt_test::world_rank;
using krt_test::world_size;

// The world communicator, used by every collective in these tests.
const mpishim_handle_t kWorld = MPISHIM_COMM_WORLD;

// Each rank acts as root once; the other ranks start from -1, so matching values prove the data
// arrived. The exact double comparisons hold because the root and the checks compute the same
// expressions.
TEST(TreeBcast, EveryRootIntAndDouble) {
  const int size = world_size(), rank = world_rank();
  for (int root = 0; root < size; ++root) {
    int32_t iv[3] = {-1, -1, -1};
    double dv[2] = {-1.0, -1.0};
    if (rank == root) {
      iv[0] = 10 + root, iv[1] = -root, iv[2] = 7;
      dv[0] = 0.1 * root, dv[1] = -3.5;
    }
    EXPECT_EQ(KRT_tree_bcast(iv, 3, KRT_TYPE_INT, root, kWorld), 0);
    EXPECT_EQ(KRT_tree_bcast(dv, 2, KRT_TYPE_DOUBLE, root, kWorld), 0);
    EXPECT_EQ(iv[0], 10 + root);
    EXPECT_EQ(iv[1], -root);
    EXPECT_EQ(iv[2], 7);
    EXPECT_EQ(dv[0], 0.1 * root);
    EXPECT_EQ(dv[1], -3.5);
  }
}

// With a count of 0, each rank keeps its own value after both calls.
TEST(TreeBcast, CountZeroSendsNothing) {
  int32_t v = world_rank();
  EXPECT_EQ(KRT_tree_bcast(&v, 0, KRT_TYPE_INT, 0, kWorld), 0);
  EXPECT_EQ(v, world_rank());
  EXPECT_EQ(KRT_reduce(&v, 0, KRT_TYPE_INT, KRT_op_sum, 0, kWorld), 0);
  EXPECT_EQ(v, world_rank());
}

// Rank r contributes r-3 and 0.25r. For 4 ranks the integer sum is 6-12 = -6, the maximum 0 and
// the minimum -3. Multiples of 0.25 add exactly in binary, so the double results compare exactly.
// Only the root's results are checked.
TEST(Reduce, EveryRootEveryOperator) {
  const int size = world_size(), rank = world_rank();
  struct {
    KRT_reduce_op_t op;
    int32_t want_i;
    double want_d;
  } rows[] = {
      {KRT_op_sum, size * (size - 1) / 2 - 3 * size, 0.25 * size * (size - 1) / 2},
      {KRT_op_max, size - 1 - 3, 0.25 * (size - 1)},
      {KRT_op_min, -3, 0.0},
  };
  for (int root = 0; root < size; ++root)
    for (auto& r : rows) {
      int32_t iv[2] = {rank - 3, 1};
      double dv = 0.25 * rank;
      EXPECT_EQ(KRT_reduce(iv, 2, KRT_TYPE_INT, r.op, root, kWorld), 0);
      EXPECT_EQ(KRT_reduce(&dv, 1, KRT_TYPE_DOUBLE, r.op, root, kWorld), 0);
      if (rank == root) {
        EXPECT_EQ(iv[0], r.want_i) << "root " << root;
        EXPECT_EQ(dv, r.want_d) << "root " << root;
      }
    }
}

// Records the combining order: inout := inout "(" in ")".
constexpr int kTrace = 64;
// Treats in and inout as zero-terminated strings of int32 codes and appends "(" in ")" to inout;
// kTrace 64 is far above the longest expected trace of 16 codes.
void op_trace(int32_t, const void* in, void* inout, int32_t) {
  auto a = static_cast<const int32_t*>(in);
  auto b = static_cast<int32_t*>(inout);
  int n = 0;
  while (b[n]) ++n;
  b[n++] = '(';
  for (int i = 0; a[i]; ++i) b[n++] = a[i];
  b[n++] = ')';
  b[n] = 0;
}

// Each rank starts with its own digit, so the root's final string shows which partial results were
// combined, and in what order.
std::string trace_of_reduce(int root) {
  std::vector<int32_t> t(kTrace, 0);
  t[0] = '0' + world_rank();
  KRT_reduce(t.data(), kTrace, KRT_TYPE_INT, op_trace, root, kWorld);
  std::string s;
  for (int i = 0; t[i]; ++i) s += (char)t[i];
  return s;
}

// Only rows matching the world size run. With 4 ranks and root 2, the root takes 3 first and then
// the pair of 0 and 1, which was combined first; ranks are counted from the root and wrap around.
TEST(Reduce, CombiningOrderOfTheTree) {
  struct {
    int size, root;
    const char* want;
  } rows[] = {
      {2, 0, "0(1)"},
      {2, 1, "1(0)"},
      {3, 0, "0(1)(2)"},
      {4, 2, "2(3)(0(1))"},
      {5, 0, "0(1)(2(3))(4)"},
      {5, 3, "3(4)(0(1))(2)"},
      {6, 0, "0(1)(2(3))(4(5))"},
      {6, 5, "5(0)(1(2))(3(4))"},
  };
  for (auto& r : rows) {
    if (r.size != world_size()) continue;
    std::string got = trace_of_reduce(r.root);
    if (world_rank() == r.root) {
      EXPECT_EQ(got, r.want);
    }
  }
}

TEST(ReduceAll, SameResultEverywhere) {
  const int rank = world_rank();
  int32_t v[3] = {3, 7, -1};
  // Ranks 0 and 1 contribute 3 and 7, so the maximum is 7 once two ranks exist.
  int32_t mine = v[rank % 3];
  EXPECT_EQ(KRT_reduce_all(&mine, 1, KRT_TYPE_INT, KRT_op_max, kWorld), 0);
  int32_t want = world_size() >= 2 ? 7 : 3;
  EXPECT_EQ(mine, want);

  // The tiny per-rank term makes the sum depend on the order in which values are combined;
  // reducing min and max of the result and comparing bytes proves every rank got identical bits.
  double x = 1.0 / (3.0 + rank) + 1e-17 * rank;
  EXPECT_EQ(KRT_reduce_all(&x, 1, KRT_TYPE_DOUBLE, KRT_op_sum, kWorld), 0);
  double lo = x, hi = x;
  KRT_reduce_all(&lo, 1, KRT_TYPE_DOUBLE, KRT_op_min, kWorld);
  KRT_reduce_all(&hi, 1, KRT_TYPE_DOUBLE, KRT_op_max, kWorld);
  EXPECT_EQ(std::memcmp(&lo, &x, 8), 0);
  EXPECT_EQ(std::memcmp(&hi, &x, 8), 0);

  // Integer sums wrap instead of overflowing.
  int32_t big = rank == 0 ? 2147483647 : 1;
  KRT_reduce_all(&big, 1, KRT_TYPE_INT, KRT_op_sum, kWorld);
  EXPECT_EQ(big, (int32_t)(2147483647u + (uint32_t)(world_size() - 1)));
}

TEST(Sync, Barrier) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(KRT_sync(kWorld), 0);
}

TEST(TypedMessages, RingAndEmpty) {
  const int size = world_size(), rank = world_rank();
  double out[2] = {1.0 * rank, 2.0}, in[2] = {0, 0};
  // Messages of count 0 addressed to rank 0 with tag 5 still report 1, the success value of these
  // calls, unlike the 0 of the collectives.
  EXPECT_EQ(KRT_send_typed(out, 0, KRT_TYPE_DOUBLE, 0, 5, kWorld), 1);
  EXPECT_EQ(KRT_recv_typed(in, 0, KRT_TYPE_DOUBLE, 0, 5, kWorld), 1);
  if (size < 2) return;
  // Even ranks send first and odd ranks receive first; each rank must end up with its left
  // neighbour's rank number.
  if (rank % 2 == 0) {
    EXPECT_EQ(KRT_send_typed(out, 2, KRT_TYPE_DOUBLE, (rank + 1) % size, 77, kWorld), 1);
    EXPECT_EQ(KRT_recv_typed(in, 2, KRT_TYPE_DOUBLE, (rank + size - 1) % size, 77, kWorld), 1);
  } else {
    EXPECT_EQ(KRT_recv_typed(in, 2, KRT_TYPE_DOUBLE, (rank + size - 1) % size, 77, kWorld), 1);
    EXPECT_EQ(KRT_send_typed(out, 2, KRT_TYPE_DOUBLE, (rank + 1) % size, 77, kWorld), 1);
  }
  EXPECT_EQ(in[0], 1.0 * ((rank + size - 1) % size));
  EXPECT_EQ(in[1], 2.0);
}

TEST(MachineParamsAll, AgreedAndLocalCodes) {
  // The value agreed over the world must equal this rank's local value; 53 digits is the mantissa
  // width of a double.
  EXPECT_EQ(KRT_machine_param_all(kWorld, KRT_MP_EPS), KRT_machine_param(KRT_MP_EPS));
  EXPECT_EQ(KRT_machine_param_all(kWorld, KRT_MP_DIGITS), 53.0);
  EXPECT_EQ(KRT_machine_param_all(kWorld, KRT_MP_RMAX), KRT_machine_param(KRT_MP_RMAX));
}

int32_t comm_size(mpishim_handle_t c) {
  // Starts at -1, so a failed query shows up as -1 in the checks.
  int32_t s = -1;
  znk_mptarvola_xMPI_Comm_size(c, &s);
  return s;
}
int32_t comm_rank(mpishim_handle_t c) {
  int32_t r = -1;
  znk_mptarvola_xMPI_Comm_rank(c, &r);
  return r;
}

// Covers every p×q shape that fits the world, under row-major, column-major and 0, which is
// expected to act as column-major. Rank 5 with q 3 row-major is row 1 column 2; with p 3
// column-major it is row 2 column 1.
TEST(Grid, CoordinatesAndCommunicatorsOfEveryShape) {
  const int size = world_size(), rank = world_rank();
  // A sentinel showing that a rank outside the grid never has its row and column communicators
  // written.
  const mpishim_handle_t kUntouched = 12345;
  for (int p = 1; p <= size; ++p)
    for (int q = 1; p * q <= size; ++q)
      for (int32_t pmap : {KRT_ROW_MAJOR, KRT_COLUMN_MAJOR, 0}) {
        SCOPED_TRACE(testing::Message() << p << " x " << q << " pmap " << pmap);
        KRT_grid_t g;
        g.comm_row = g.comm_col = kUntouched;
        KRT_grid_init(kWorld, pmap, p, q, &g);
        const bool row_major = pmap == KRT_ROW_MAJOR;
        EXPECT_EQ(g.pmap, row_major ? KRT_ROW_MAJOR : KRT_COLUMN_MAJOR);
        EXPECT_EQ(g.my_row, row_major ? rank / q : rank % p);
        EXPECT_EQ(g.my_col, row_major ? rank % q : rank / p);
        EXPECT_EQ(g.rank, rank);
        EXPECT_EQ(g.size, p * q);
        int32_t qp, qq, qr, qc;
        EXPECT_EQ(KRT_grid_query(&g, &qp, &qq, &qr, &qc), 0);
        EXPECT_EQ(qp, p);
        EXPECT_EQ(qq, q);
        // Membership is judged from the queried coordinates lying inside the p×q grid, which must
        // match rank < p*q.
        bool member = qr >= 0 && qr < p && qc >= 0 && qc < q;
        EXPECT_EQ(member, rank < p * q);
        if (member) {
          EXPECT_EQ(comm_size(g.comm_all), p * q);
          EXPECT_EQ(comm_rank(g.comm_all), rank);
          EXPECT_EQ(comm_size(g.comm_row), q);
          EXPECT_EQ(comm_rank(g.comm_row), g.my_col);
          EXPECT_EQ(comm_size(g.comm_col), p);
          EXPECT_EQ(comm_rank(g.comm_col), g.my_row);
          EXPECT_EQ(KRT_grid_rank(&g, g.my_row, g.my_col), rank);
        } else {
          EXPECT_EQ(g.comm_all, MPISHIM_COMM_NULL);
          EXPECT_EQ(g.comm_row, kUntouched);
          EXPECT_EQ(g.comm_col, kUntouched);
        }
        // Release sets every integer field to -1, pmap to column-major and, for members, comm_all
        // back to null.
        EXPECT_EQ(KRT_grid_release(&g), 0);
        EXPECT_EQ(g.pmap, KRT_COLUMN_MAJOR);
        for (int32_t f : {g.rank, g.my_row, g.my_col, g.p, g.q, g.size, g.row_pow2, g.row_log2,
                          g.row_pow2_below, g.row_below_mask, g.col_pow2, g.col_log2,
                          g.col_pow2_below, g.col_below_mask})
          EXPECT_EQ(f, -1);
        if (member) {
          EXPECT_EQ(g.comm_all, MPISHIM_COMM_NULL);
        }
      }
}

TEST(Grid, PowerOfTwoFields) {
  struct {
    int n, pow2, log2, below, mask;
  } rows[] = {{1, 1, 0, 1, 1}, {2, 2, 1, 1, 1}, {3, 2, 1, 2, 3},
              {4, 4, 2, 2, 3}, {5, 4, 2, 4, 7}, {6, 4, 2, 4, 7}};
  for (auto& r : rows) {
    if (r.n > world_size()) continue;
    KRT_grid_t g;
    // An n×1 row-major grid sets the row fields and a 1×n column-major grid the column fields.
    KRT_grid_init(kWorld, KRT_ROW_MAJOR, r.n, 1, &g);
    EXPECT_EQ(g.row_pow2, r.pow2) << r.n;
    EXPECT_EQ(g.row_log2, r.log2) << r.n;
    EXPECT_EQ(g.row_pow2_below, r.below) << r.n;
    EXPECT_EQ(g.row_below_mask, r.mask) << r.n;
    EXPECT_EQ(g.col_pow2, 1);
    EXPECT_EQ(g.col_log2, 0);
    KRT_grid_release(&g);
    KRT_grid_init(kWorld, KRT_COLUMN_MAJOR, 1, r.n, &g);
    EXPECT_EQ(g.col_pow2, r.pow2) << r.n;
    EXPECT_EQ(g.col_log2, r.log2) << r.n;
    EXPECT_EQ(g.col_pow2_below, r.below) << r.n;
    EXPECT_EQ(g.col_below_mask, r.mask) << r.n;
    KRT_grid_release(&g);
  }
}

}  // namespace

// "--illegal-grid P Q DIR": asks for a grid the world cannot hold, with
// standard error in DIR/<rank>.err (the launcher may drop the output of an
// aborted run); the process is expected to abort the run.
int main(int argc, char** argv) {
  // InitGoogleTest removes its own flags from argv, so the argc == 5 check sees only the remaining
  // arguments.
  testing::InitGoogleTest(&argc, argv);
  KRT_global.nthreads = 1;
  if (argc == 5 && std::strcmp(argv[1], "--illegal-grid") == 0) {
    // PMI_RANK names the rank before MPI is initialised; "0" is used when it is unset, and the
    // process exits with 2 if the file cannot be opened.
    const char* rank = std::getenv("PMI_RANK");
    std::string path = std::string(argv[4]) + "/" + (rank ? rank : "0") + ".err";
    if (!std::freopen(path.c_str(), "w", stderr)) return 2;
  }
  KRT_mpi_init(&argc, &argv);
  if (argc == 5 && std::strcmp(argv[1], "--illegal-grid") == 0) {
    KRT_grid_t g;
    // A grid larger than the world is expected to abort the whole run from inside this call.
    KRT_grid_init(kWorld, KRT_ROW_MAJOR, std::atoi(argv[2]), std::atoi(argv[3]), &g);
    KRT_mpi_finalize();
    return 0;  // not reached
  }
  int rc = RUN_ALL_TESTS();
  int32_t worst = rc;
  // The worst exit code over all ranks is agreed before finalize, so a failure on any rank makes
  // every rank exit nonzero.
  KRT_reduce_all(&worst, 1, KRT_TYPE_INT, KRT_op_max, kWorld);
  KRT_mpi_finalize();
  return worst;
}

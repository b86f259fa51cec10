// The message-passing layer over the real library, under mpiexec: shim
// behaviours that need the library, then message rings driven by two threads
// of every process at once through the entry points. Every process runs the
// same cases in the same order.
#include <gtest/gtest.h>
#include <mpi.h>
#include <sched.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/global.h"
#include "comm/mpi.h"
#include "comm/shim.h"

namespace {

int32_t g_rank = 0, g_size = 1;

// The second communicating thread of every process, kept for the whole run:
// the dispatcher registers each thread once and admits only nthreads.
class Partner {
 public:
  Partner() : thread_([this] { loop(); }) {}
  ~Partner() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void start(std::function<void()> job) {
    std::lock_guard<std::mutex> g(m_);
    job_ = std::move(job);
    cv_.notify_all();
  }
  void finish() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return !job_; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      cv_.wait(l, [this] { return stop_ || job_; });
      if (stop_) return;
      l.unlock();
      job_();
      l.lock();
      job_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread thread_;
};

Partner* g_partner = nullptr;

// Runs a on this thread and b on the partner at the same time.
void both(const std::function<void()>& a, const std::function<void()>& b) {
  g_partner->start(b);
  a();
  g_partner->finish();
}

int32_t value(int32_t sender, int32_t round, int32_t i) {
  return sender * 1000003 + round * 1009 + i;
}

struct RingResult {
  int64_t bad_data = 0;
  int64_t bad_status = 0;
  int64_t bad_code = 0;
};

int32_t comm_rank(mpishim_handle_t comm) {
  int32_t r = -1;
  znk_mptarvola_xMPI_Comm_rank(comm, &r);
  return r;
}
int32_t comm_size(mpishim_handle_t comm) {
  int32_t s = -1;
  znk_mptarvola_xMPI_Comm_size(comm, &s);
  return s;
}

void check(RingResult& res, const std::vector<int32_t>& in, int32_t from, int32_t round,
           const mpishim_status_t& st, int32_t tag) {
  for (size_t i = 0; i < in.size(); ++i)
    if (in[i] != value(from, round, static_cast<int32_t>(i))) ++res.bad_data;
  if (st.source != from || st.tag != tag || st.error != 0) ++res.bad_status;
}

enum Mode { BLOCKING, TEST, WAIT };

// One ring step per round in direction dir, every rank sending its own data
// to the next and receiving from the previous one. BLOCKING passes a token:
// rank 0 sends first, every other rank sends after it has received. TEST and
// WAIT start the receive and the send at once and complete them by polling
// with Test (yielding between tries) or with Wait.
RingResult ring(mpishim_handle_t comm, int32_t tag, int32_t dir, int32_t count, int32_t rounds,
                Mode mode) {
  RingResult res;
  int32_t rank = comm_rank(comm), size = comm_size(comm);
  int32_t next = ((rank + dir) % size + size) % size, prev = ((rank - dir) % size + size) % size;
  std::vector<int32_t> out(count), in(count);
  for (int32_t round = 0; round < rounds; ++round) {
    for (int32_t i = 0; i < count; ++i) out[i] = value(rank, round, i);
    std::fill(in.begin(), in.end(), -1);
    mpishim_status_t st;
    int32_t rc = MPISHIM_SUCCESS;
    auto send = [&] {
      rc |= znk_mptarvola_xMPI_Send(out.data(), count, MPISHIM_INT, next, tag, comm);
    };
    auto recv = [&] {
      rc |= znk_mptarvola_xMPI_Recv(in.data(), count, MPISHIM_INT, prev, tag, comm, &st);
    };
    if (mode == BLOCKING && rank == 0) {
      send();
      recv();
    } else if (mode == BLOCKING) {
      recv();
      send();
    } else {
      mpishim_handle_t rreq = 0, sreq = 0;
      rc |= znk_mptarvola_xMPI_Irecv(in.data(), count, MPISHIM_INT, prev, tag, comm, &rreq);
      rc |= znk_mptarvola_xMPI_Isend(out.data(), count, MPISHIM_INT, next, tag, comm, &sreq);
      if (mode == TEST) {
        int32_t rflag = 0, sflag = 0;
        while (!rflag || !sflag) {
          if (!rflag) rc |= znk_mptarvola_xMPI_Test(&rreq, &rflag, &st);
          if (!sflag) rc |= znk_mptarvola_xMPI_Test(&sreq, &sflag, nullptr);
          sched_yield();
        }
      } else {
        rc |= znk_mptarvola_xMPI_Wait(&sreq, reinterpret_cast<mpishim_status_t*>(1));
        rc |= znk_mptarvola_xMPI_Wait(&rreq, &st);
      }
      if (rreq != MPISHIM_REQUEST_NULL || sreq != MPISHIM_REQUEST_NULL) ++res.bad_code;
    }
    if (rc != MPISHIM_SUCCESS) ++res.bad_code;
    check(res, in, prev, round, st, tag);
  }
  return res;
}

void expect_clean(const RingResult& r, const char* what) {
  EXPECT_EQ(r.bad_data, 0) << what;
  EXPECT_EQ(r.bad_status, 0) << what;
  EXPECT_EQ(r.bad_code, 0) << what;
}

}  // namespace

// Both threads drive token rings of blocking sends and receives over the
// world, in opposite directions, each with its own tag; the larger sizes go
// beyond the library's eager limit.
TEST(Rings, BlockingBothThreads) {
  for (int32_t count : {1, 64, 20000}) {
    RingResult a, b;
    both([&] { a = ring(MPISHIM_COMM_WORLD, 4001, +1, count, 8, BLOCKING); },
         [&] { b = ring(MPISHIM_COMM_WORLD, 6001, -1, count, 8, BLOCKING); });
    expect_clean(a, "main thread");
    expect_clean(b, "partner");
  }
}

// One thread polls its requests with Test while the other waits with Wait.
TEST(Rings, NonblockingTestAndWait) {
  for (int32_t count : {1, 20000}) {
    RingResult a, b;
    both([&] { a = ring(MPISHIM_COMM_WORLD, 1001, +1, count, 8, TEST); },
         [&] { b = ring(MPISHIM_COMM_WORLD, 1002, -1, count, 8, WAIT); });
    expect_clean(a, "Test");
    expect_clean(b, "Wait");
  }
}

// While the main thread runs a ring on its half of the world (the whole
// world when it has fewer than 4 processes: a blocking ring needs two), the
// partner splits the world again, leaving rank 0 out, rings over the new
// communicator in reverse rank order, and frees it.
TEST(Rings, SplitAndFree) {
  const int32_t halves = g_size >= 4 ? 2 : 1;
  mpishim_handle_t half = 0;
  ASSERT_EQ(znk_mptarvola_xMPI_Comm_split(MPISHIM_COMM_WORLD, g_rank % halves, g_rank, &half),
            MPISHIM_SUCCESS);
  ASSERT_NE(half, MPISHIM_COMM_NULL);
  EXPECT_EQ(comm_size(half), (g_size - g_rank % halves + halves - 1) / halves);
  EXPECT_EQ(comm_rank(half), g_rank / halves);

  RingResult a, b;
  mpishim_handle_t rest = 0;
  int32_t rest_rank = -2, rest_size = -2;
  int32_t rc_free_rest = MPISHIM_SUCCESS;
  both([&] { a = ring(half, 2001, +1, 16, 6, BLOCKING); },
       [&] {
         int32_t colour = g_rank == 0 ? MPISHIM_UNDEFINED : 7;
         znk_mptarvola_xMPI_Comm_split(MPISHIM_COMM_WORLD, colour, -g_rank, &rest);
         if (rest == MPISHIM_COMM_NULL) return;
         rest_rank = comm_rank(rest);
         rest_size = comm_size(rest);
         b = ring(rest, 2002, +1, 16, 6, WAIT);
         rc_free_rest = znk_mptarvola_xMPI_Comm_free(&rest);
       });
  expect_clean(a, "half");
  expect_clean(b, "rest");
  EXPECT_EQ(rc_free_rest, MPISHIM_SUCCESS);
  EXPECT_EQ(rest, MPISHIM_COMM_NULL);
  if (g_rank != 0) {
    EXPECT_EQ(rest_size, g_size - 1);
    EXPECT_EQ(rest_rank, g_size - 1 - g_rank);
  }
  EXPECT_EQ(znk_mptarvola_xMPI_Comm_free(&half), MPISHIM_SUCCESS);
  EXPECT_EQ(half, MPISHIM_COMM_NULL);
}

// Entry points with the edge cases of their arguments, on one thread.
TEST(EntryPoints, StatusesNullRequestProbeBarrier) {
  const int32_t self = g_rank;
  int32_t out = 77 + g_rank, in = 0;
  // A receive with status 0 or 1 writes none; the wildcard matches.
  for (uintptr_t st : {uintptr_t{0}, uintptr_t{1}}) {
    mpishim_handle_t req = 0;
    EXPECT_EQ(znk_mptarvola_xMPI_Isend(&out, 1, MPISHIM_INT, self, 9, MPISHIM_COMM_WORLD, &req),
              MPISHIM_SUCCESS);
    in = 0;
    EXPECT_EQ(znk_mptarvola_xMPI_Recv(&in, 1, MPISHIM_INT, MPISHIM_ANY_SOURCE, 9,
                                      MPISHIM_COMM_WORLD, reinterpret_cast<mpishim_status_t*>(st)),
              MPISHIM_SUCCESS);
    EXPECT_EQ(in, out);
    EXPECT_EQ(znk_mptarvola_xMPI_Wait(&req, nullptr), MPISHIM_SUCCESS);
    EXPECT_EQ(req, MPISHIM_REQUEST_NULL);
  }
  // Wait on the null request returns after one test.
  mpishim_handle_t none = MPISHIM_REQUEST_NULL;
  EXPECT_EQ(znk_mptarvola_xMPI_Wait(&none, nullptr), MPISHIM_SUCCESS);
  EXPECT_EQ(none, MPISHIM_REQUEST_NULL);

  // Probe: nothing waiting leaves the status alone; a message is seen.
  mpishim_status_t st;
  std::memset(&st, 0x33, sizeof st);
  int32_t flag = -1;
  EXPECT_EQ(znk_mptarvola_xMPI_Iprobe(MPISHIM_ANY_SOURCE, 555, MPISHIM_COMM_WORLD, &flag, &st),
            MPISHIM_SUCCESS);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(st.source, 0x33333333);
  EXPECT_EQ(znk_mptarvola_xMPI_Send(&out, 1, MPISHIM_INT, self, 555, MPISHIM_COMM_WORLD),
            MPISHIM_SUCCESS);
  flag = 0;
  while (!flag) {
    znk_mptarvola_xMPI_Iprobe(MPISHIM_ANY_SOURCE, 555, MPISHIM_COMM_WORLD, &flag, &st);
    sched_yield();
  }
  EXPECT_EQ(st.source, self);
  EXPECT_EQ(st.tag, 555);
  EXPECT_EQ(znk_mptarvola_xMPI_Recv(&in, 1, MPISHIM_INT, self, 555, MPISHIM_COMM_WORLD, &st),
            MPISHIM_SUCCESS);
  EXPECT_EQ(znk_mptarvola_xMPI_Barrier(MPISHIM_COMM_WORLD), MPISHIM_SUCCESS);
  EXPECT_GT(znk_mptarvola_xMPI_Wtime(), 0.0);
}

// Shim wrappers whose translations need the library, called while no other
// thread communicates.
TEST(Shim, CommunicatorTranslations) {
  int32_t result = 0;
  EXPECT_EQ(mpishim_Comm_compare(MPISHIM_COMM_WORLD, MPISHIM_COMM_WORLD, &result), MPISHIM_SUCCESS);
  EXPECT_EQ(result, MPISHIM_UNEQUAL);  // identical
  mpishim_handle_t dup = 0, reversed = 0, odd = 0;
  EXPECT_EQ(mpishim_Comm_dup(MPISHIM_COMM_WORLD, &dup), MPISHIM_SUCCESS);
  EXPECT_NE(dup, MPISHIM_COMM_WORLD);
  EXPECT_NE(dup, MPISHIM_COMM_NULL);
  EXPECT_EQ(mpishim_Comm_compare(dup, MPISHIM_COMM_WORLD, &result), MPISHIM_SUCCESS);
  EXPECT_EQ(result, MPISHIM_UNEQUAL);  // congruent
  EXPECT_EQ(mpishim_Comm_split(MPISHIM_COMM_WORLD, 0, -g_rank, &reversed), MPISHIM_SUCCESS);
  EXPECT_EQ(mpishim_Comm_compare(reversed, MPISHIM_COMM_WORLD, &result), MPISHIM_SUCCESS);
  EXPECT_EQ(result, MPISHIM_SIMILAR);
  // Only the processes that give the undefined colour get the null
  // communicator.
  EXPECT_EQ(mpishim_Comm_split(MPISHIM_COMM_WORLD, g_rank % 2 ? MPISHIM_UNDEFINED : 3, 0, &odd),
            MPISHIM_SUCCESS);
  EXPECT_EQ(odd == MPISHIM_COMM_NULL, g_rank % 2 == 1);

  int32_t* tag_ub = nullptr;
  int32_t flag = 0;
  EXPECT_EQ(mpishim_Comm_get_attr(MPISHIM_COMM_WORLD, MPISHIM_TAG_UB, &tag_ub, &flag),
            MPISHIM_SUCCESS);
  ASSERT_EQ(flag, 1);
  EXPECT_GE(*tag_ub, 32767);

  for (mpishim_handle_t* c : {&dup, &reversed, &odd}) {
    if (*c == MPISHIM_COMM_NULL) continue;
    EXPECT_EQ(mpishim_Comm_free(c), MPISHIM_SUCCESS);
    EXPECT_EQ(*c, MPISHIM_COMM_NULL);
  }
}

// Messages to self through the array operations, with statuses wanted, not
// wanted (1) and absent (0).
TEST(Shim, ArrayOperationsAndStatuses) {
  const int32_t self = g_rank;
  int32_t out[3] = {11, 22, 33}, in[3] = {0, 0, 0};
  const struct {
    const char* what;
    int mode;  // 0 Testall, 1 Waitall, 2 Waitany
    uintptr_t statuses;
  } rows[] = {
      {"Testall, statuses", 0, 2}, {"Testall, ignored", 0, 1}, {"Waitall, statuses", 1, 2},
      {"Waitall, ignored", 1, 1},  {"Waitall, absent", 1, 0},  {"Waitany, status", 2, 2},
      {"Waitany, ignored", 2, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    mpishim_handle_t reqs[2];
    std::memset(in, 0, sizeof in);
    ASSERT_EQ(
        mpishim_Irecv(in, 3, MPISHIM_INT, MPISHIM_ANY_SOURCE, 31, MPISHIM_COMM_WORLD, &reqs[0]),
        MPISHIM_SUCCESS);
    ASSERT_EQ(mpishim_Isend(out, 3, MPISHIM_INT, self, 31, MPISHIM_COMM_WORLD, &reqs[1]),
              MPISHIM_SUCCESS);
    mpishim_status_t sts[2];
    std::memset(sts, 0x44, sizeof sts);
    mpishim_status_t* arg = r.statuses == 2 ? sts : reinterpret_cast<mpishim_status_t*>(r.statuses);
    if (r.mode == 0) {
      int32_t flag = 0;
      while (!flag) ASSERT_EQ(mpishim_Testall(2, reqs, &flag, arg), MPISHIM_SUCCESS);
    } else if (r.mode == 1) {
      ASSERT_EQ(mpishim_Waitall(2, reqs, arg), MPISHIM_SUCCESS);
    } else {
      for (int k = 0; k < 2; ++k) {
        int32_t index = -1;
        ASSERT_EQ(mpishim_Waitany(2, reqs, &index, arg), MPISHIM_SUCCESS);
        ASSERT_TRUE(index == 0 || index == 1);
        EXPECT_EQ(reqs[index], MPISHIM_REQUEST_NULL);
        if (arg == sts && index == 0) {
          EXPECT_EQ(sts[0].source, self);
          EXPECT_EQ(sts[0].tag, 31);
          std::memset(sts, 0x44, sizeof sts);
        }
      }
      int32_t index = 5;
      EXPECT_EQ(mpishim_Waitany(0, nullptr, &index, nullptr), MPISHIM_SUCCESS);
      EXPECT_EQ(index, MPI_UNDEFINED);
    }
    EXPECT_EQ(reqs[0], MPISHIM_REQUEST_NULL);
    EXPECT_EQ(reqs[1], MPISHIM_REQUEST_NULL);
    EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);
    if (r.mode != 2 && arg == sts) {
      EXPECT_EQ(sts[0].source, self);
      EXPECT_EQ(sts[0].tag, 31);
      MPI_Status lib;
      std::memcpy(&lib, sts[0].lib_status, sizeof lib);
      EXPECT_EQ(lib.MPI_SOURCE, self);
      EXPECT_EQ(sts[0].lib_status[sizeof lib], 0x44);
    } else if (r.mode != 2) {
      for (size_t i = 0; i < sizeof sts; ++i)
        ASSERT_EQ(reinterpret_cast<unsigned char*>(sts)[i], 0x44);
    }
  }
}

// A derived datatype is a library handle, used as it is, and comes back
// from Type_free as the library's null datatype, sign-extended.
TEST(Shim, DerivedDatatype) {
  struct Pair {
    double d;
    int32_t i;
  };
  const int32_t lens[2] = {1, 1};
  const int64_t displs[2] = {offsetof(Pair, d), offsetof(Pair, i)};
  const mpishim_handle_t types[2] = {MPISHIM_DOUBLE, MPISHIM_INT};
  mpishim_handle_t pair = 0;
  ASSERT_EQ(mpishim_Type_create_struct(2, lens, displs, types, &pair), MPISHIM_SUCCESS);
  EXPECT_FALSE(pair >= 100000001 && pair <= 100000028);
  ASSERT_EQ(mpishim_Type_commit(&pair), MPISHIM_SUCCESS);
  Pair out{2.5, -9}, in{0, 0};
  mpishim_status_t st;
  ASSERT_EQ(mpishim_Sendrecv(&out, 1, pair, g_rank, 41, &in, 1, pair, MPISHIM_ANY_SOURCE, 41,
                             MPISHIM_COMM_WORLD, &st),
            MPISHIM_SUCCESS);
  EXPECT_EQ(in.d, 2.5);
  EXPECT_EQ(in.i, -9);
  EXPECT_EQ(st.source, g_rank);
  ASSERT_EQ(mpishim_Type_free(&pair), MPISHIM_SUCCESS);
  EXPECT_EQ(pair, static_cast<int64_t>(MPI_DATATYPE_NULL));

  mpishim_handle_t empty = 0;
  EXPECT_EQ(mpishim_Type_create_struct(0, nullptr, nullptr, nullptr, &empty), MPISHIM_SUCCESS);
  if (empty != static_cast<int64_t>(MPI_DATATYPE_NULL)) mpishim_Type_free(&empty);
}

int main(int argc, char** argv) {
  // Two threads of every process communicate: this one and the partner.
  KRT_global.nthreads = 2;
  const char* pmi_rank = std::getenv("PMI_RANK");
  if (pmi_rank && std::atoi(pmi_rank) != 0) GTEST_FLAG_SET(brief, true);  // failures only
  testing::InitGoogleTest(&argc, argv);
  int32_t c = argc;
  if (KRT_mpi_init(&c, &argv) != MPISHIM_SUCCESS) return 1;
  znk_mptarvola_xMPI_Comm_rank(MPISHIM_COMM_WORLD, &g_rank);
  znk_mptarvola_xMPI_Comm_size(MPISHIM_COMM_WORLD, &g_size);
  KRT_global.world_rank = g_rank;
  int rc;
  {
    Partner partner;
    g_partner = &partner;
    rc = RUN_ALL_TESTS();
    g_partner = nullptr;
  }
  // Every process learns whether any failed, so mpiexec reports it once.
  int32_t any = rc;
  for (int32_t r = 0; r < g_size; ++r) {
    int32_t v = rc;
    if (r == g_rank) {
      for (int32_t d = 0; d < g_size; ++d)
        if (d != r) znk_mptarvola_xMPI_Send(&v, 1, MPISHIM_INT, d, 99, MPISHIM_COMM_WORLD);
    } else {
      znk_mptarvola_xMPI_Recv(&v, 1, MPISHIM_INT, r, 99, MPISHIM_COMM_WORLD, nullptr);
      any |= v;
    }
  }
  if (any && g_rank == 0 && rc == 0) std::printf("another process failed\n");
  KRT_mpi_finalize();
  return any ? 1 : 0;
}

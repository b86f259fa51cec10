// The dispatcher with fake operations in place of the library: one thread
// inside at a time, every request served exactly as often as it asks, the
// combining role handed over, and the stops of registration.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <barrier>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/global.h"
#include "comm/dispatch.h"
#include "comm/mpi.h"
#include "service/service.h"

namespace {

int32_t tid() { return static_cast<int32_t>(syscall(SYS_gettid)); }

void busy(int n) {
  for (int i = 0; i < n; ++i) __asm__ __volatile__("" ::: "memory");
}

// Threads inside a fake operation now, and the most ever seen.
std::atomic<int32_t> g_inside{0};
std::atomic<int32_t> g_max_inside{0};
std::mutex g_log_mutex;
std::vector<std::pair<const void*, int32_t>> g_log;  // (job, runner) per run

struct Job {
  int32_t polls = 0;  // 0: run once; n: flag set on the n-th run
  int32_t flag = 0;
  int32_t code = 0;
  std::atomic<int32_t> runs{0};
  std::atomic<int32_t> runner{0};
  void (*hook)(Job&) = nullptr;  // runs inside the operation
  void* ctx = nullptr;
  bool log = false;
};

int32_t fake_op(int64_t job, int64_t flag, int64_t, int64_t, int64_t, int64_t, int64_t) {
  int32_t now = g_inside.fetch_add(1) + 1;
  int32_t seen = g_max_inside.load();
  while (now > seen && !g_max_inside.compare_exchange_weak(seen, now)) {
  }
  Job* j = reinterpret_cast<Job*>(job);
  // Stay inside long enough for an overlapping run to show.
  busy(2000);
  int32_t runs = j->runs.fetch_add(1) + 1;
  j->runner.store(tid());
  if (j->log) {
    std::lock_guard<std::mutex> g(g_log_mutex);
    g_log.emplace_back(j, tid());
  }
  if (j->hook) j->hook(*j);
  if (j->polls > 0 && runs >= j->polls) *reinterpret_cast<int32_t*>(flag) = 1;
  g_inside.fetch_sub(1);
  return j->code;
}

int32_t post(Job& j) {
  KRT_mpi_request_t r{"fake",
                      fake_op,
                      j.polls,
                      {reinterpret_cast<intptr_t>(&j), reinterpret_cast<intptr_t>(&j.flag)},
                      0};
  return KRT_mpi(&r);
}

class Dispatcher : public testing::Test {
 protected:
  void open(int32_t threads) {
    KRT_global.nthreads = threads;
    KRT_global.world_rank = 0;
    KRT_mpi_tables_open();
    g_inside = 0;
    g_max_inside = 0;
    g_log.clear();
  }
  void TearDown() override { KRT_mpi_tables_close(); }
};

struct ChildResult {
  int status;  // exit status, or -1 when the child did not exit normally
  std::string out;
};

// Runs body in a forked child with standard output captured.
ChildResult in_child(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    body();
    fflush(stdout);
    _exit(99);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

}  // namespace

// Eight threads post one-shot and polled requests at random moments.
TEST_F(Dispatcher, StressEveryRequestServedAsAsked) {
  constexpr int kThreads = 8, kPerThread = 1500;
  open(kThreads);
  std::atomic<int64_t> failures{0}, served{0}, expected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      for (int i = 0; i < kPerThread; ++i) {
        Job j;
        j.polls = rng() % 3 == 0 ? 0 : 1 + rng() % 4;
        j.code = t * 100000 + i;
        int32_t rc = post(j);
        int32_t want = j.polls ? j.polls : 1;
        if (rc != j.code || j.runs.load() != want) failures.fetch_add(1);
        served += j.runs.load();
        expected += want;
        switch (rng() % 4) {
          case 0:
            sched_yield();
            break;
          case 1:
            busy(200);
            break;
          default:
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(served.load(), expected.load());
  EXPECT_EQ(g_max_inside.load(), 1);
  EXPECT_EQ(KRT_mpi_state.count.load(), kThreads);
  EXPECT_EQ(KRT_mpi_state.combining.load(), 0);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(KRT_mpi_state.slots[i].load(), nullptr);
}

// A combining thread leaves as soon as its own request is done, though
// another slot is still posted; the waiting thread then combines itself.
TEST_F(Dispatcher, RoleHandedOverWhenOwnRequestDone) {
  open(2);
  std::atomic<int32_t> a_inside{0};
  Job a, b;
  a.ctx = &a_inside;
  a.hook = [](Job& j) {
    static_cast<std::atomic<int32_t>*>(j.ctx)->store(1);
    // Return only once the other thread has posted.
    while (KRT_mpi_state.count.load() < 2 || KRT_mpi_state.slots[1].load() == nullptr) {
    }
  };
  b.polls = 3;
  int32_t a_tid = 0, b_tid = 0;
  std::thread ta([&] {
    a_tid = tid();
    post(a);
  });
  std::thread tb([&] {
    b_tid = tid();
    while (a_inside.load() == 0) sched_yield();
    post(b);
  });
  ta.join();
  tb.join();
  EXPECT_EQ(a.runner.load(), a_tid);
  EXPECT_EQ(b.runs.load(), 3);
  EXPECT_EQ(b.runner.load(), b_tid);
}

// Both requests posted before anyone combines: the thread that takes the
// role runs the other's first, then its own; the other never runs any.
TEST_F(Dispatcher, FirstCombinerServesOthersFirst) {
  open(2);
  KRT_mpi_state.combining.store(1);  // held by nobody while both post
  Job j[2];
  int32_t tids[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    j[t].log = true;
    threads.emplace_back([&, t] {
      tids[t] = tid();
      post(j[t]);
    });
  }
  while (KRT_mpi_state.count.load() < 2 || !KRT_mpi_state.slots[0].load() ||
         !KRT_mpi_state.slots[1].load())
    sched_yield();
  KRT_mpi_state.combining.store(0);
  for (auto& th : threads) th.join();
  ASSERT_EQ(g_log.size(), 2u);
  int32_t winner = g_log[0].second;
  EXPECT_EQ(g_log[1].second, winner);
  int w = winner == tids[0] ? 0 : 1;
  ASSERT_EQ(winner, tids[w]);
  EXPECT_EQ(g_log[0].first, &j[1 - w]);
  EXPECT_EQ(g_log[1].first, &j[w]);
}

// A polled request that completes only after the other thread's has run,
// and the other way round, as a blocking receive and send in one process:
// every pass re-runs both, so both finish whoever combines.
TEST_F(Dispatcher, MutuallyDependentPollsComplete) {
  open(2);
  constexpr int kRounds = 200;
  std::vector<std::array<Job, 2>> jobs(kRounds);
  for (auto& j : jobs) {
    for (int t = 0; t < 2; ++t) {
      j[t].polls = 1000000;  // finished by the hook, not by the count
      j[t].ctx = &j[1 - t];
      j[t].hook = [](Job& self) {
        if (static_cast<Job*>(self.ctx)->runs.load() > 0) self.polls = self.runs.load();
      };
    }
  }
  std::barrier sync(2);
  auto body = [&](int t) {
    for (auto& j : jobs) {
      sync.arrive_and_wait();
      post(j[t]);
    }
  };
  std::thread t0(body, 0), t1(body, 1);
  t0.join();
  t1.join();
  for (auto& j : jobs) {
    EXPECT_GE(j[0].runs.load(), 1);
    EXPECT_GE(j[1].runs.load(), 1);
  }
  EXPECT_EQ(g_max_inside.load(), 1);
}

// Stops of the dispatcher: exact message on standard output and status 1.
TEST_F(Dispatcher, StopsWithMessage) {
  const struct {
    const char* what;
    int32_t threads;
    std::function<void()> body;
    const char* out;
  } rows[] = {
      {"one thread more than the thread count", 3,
       [] {
         KRT_global.world_rank = 5;
         for (int t = 0; t < 3; ++t) {
           std::thread th([] {
             Job j;
             post(j);
             post(j);  // known by now: registers no second time
           });
           th.join();
         }
         if (KRT_mpi_state.count.load() != 3) _exit(3);
         Job j;
         post(j);
       },
       "KRT[  5] Too many MPI IDs in KRT_mpi.\n"},
      {"a routed call after the tables are released", 2,
       [] {
         KRT_global.world_rank = 12;
         Job j;
         post(j);
         KRT_mpi_tables_close();
         int32_t rank = -1;
         znk_mptarvola_xMPI_Comm_rank(MPISHIM_COMM_WORLD, &rank);
       },
       "KRT[ 12] Too many MPI IDs in KRT_mpi.\n"},
      {"a thread count of 0 leaves no table", 0, [] { KRT_mpi_tables_open(); },
       "KRT memory allocation failure in KRT_mpi at 433.\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    KRT_global.nthreads = r.threads;
    ChildResult c = in_child([&] {
      if (r.threads > 0) KRT_mpi_tables_open();
      r.body();
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out, r.out);
  }
}

// With an exit hook that returns, the thread beyond the thread count is
// refused without being registered or run: nothing lands past the tables.
TEST_F(Dispatcher, ReturningExitHookLeavesTheTables) {
  KRT_global.nthreads = 1;
  ChildResult c = in_child([] {
    KRT_global.world_rank = 7;
    KRT_mpi_tables_open();
    set_exit_hook([](int32_t status) { return status; });
    Job first;
    post(first);
    const int32_t registered = KRT_mpi_state.thread_ids[0];
    int32_t rc = 0;
    Job refused;
    std::thread([&] { rc = post(refused); }).join();
    if (rc != MPISHIM_ERR_OTHER) _exit(3);
    if (refused.runs.load() != 0) _exit(4);
    if (KRT_mpi_state.count.load() != 1 || KRT_mpi_state.thread_ids[0] != registered) _exit(5);
    if (KRT_mpi_state.register_lock.load() != 0) _exit(6);
    Job again;
    post(again);  // the registered thread still gets through
    if (again.runs.load() != 1) _exit(7);
    fflush(stdout);
    _exit(0);
  });
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "KRT[  7] Too many MPI IDs in KRT_mpi.\n");
}

TEST_F(Dispatcher, ReleaseZeroesTheState) {
  open(4);
  Job j;
  post(j);
  EXPECT_EQ(KRT_mpi_state.count.load(), 1);
  KRT_mpi_tables_close();
  EXPECT_EQ(KRT_mpi_state.capacity, 0);
  EXPECT_EQ(KRT_mpi_state.count.load(), 0);
  EXPECT_EQ(KRT_mpi_state.thread_ids, nullptr);
  EXPECT_EQ(KRT_mpi_state.slots, nullptr);
}

// The panel rings and the diagonal broadcast against a scripted message
// layer: this program is linked with the layer's point-to-point calls
// wrapped (see CMakeLists.txt), so one process can stand in for any position
// of a ring and every call the broadcasts make is recorded in order. A test
// completes at once unless a case asks for refusals, which shows how often
// the rings ask and what they do while they wait. A completed receive
// delivers a pattern into its buffer, as the network would.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "solver/panel_queue.h"

namespace {

using namespace pipeline;

struct call_t {
  std::string op;  // "isend", "irecv", "send", "recv", "test", "wait"
  int64_t offset;  // bytes from the base buffer; -1 for test and wait
  int32_t count, peer, tag;
  mpishim_handle_t comm;
  int32_t watched_unfinished;  // of the watched queue at the call
};
std::vector<call_t> calls;
const char* base = nullptr;
// A queue whose unfinished count is noted with every call, or null.
const KRT_chunk_queue_t* watched = nullptr;
// Tests that report "not yet" before the next ones complete.
int32_t test_refusals = 0;

// Requests: 1 a send, 2 a receive; the pending receive's buffer, which a
// completed receive fills with the number of receives completed so far.
constexpr mpishim_handle_t kSendRequest = 1, kRecvRequest = 2;
float* recv_buf = nullptr;
int32_t recv_count = 0, receives_done = 0;

int64_t off(const void* p) { return static_cast<const char*>(p) - base; }
int32_t watched_now() { return watched ? watched->unfinished.load() : 0; }

void deliver(mpishim_handle_t* request) {
  if (*request == kRecvRequest) {
    ++receives_done;
    for (int32_t i = 0; i < recv_count; ++i) recv_buf[i] = (float)receives_done;
  }
  *request = 0;
}

}  // namespace

// The wrapped calls (the linker sends the layer's references here).
#define KRT_WRAP(mangled) __asm__("__wrap_" mangled)
extern "C" {
int32_t wrap_isend(const void* buf, int32_t count, mpishim_handle_t, int32_t dest, int32_t tag,
                   mpishim_handle_t comm, mpishim_handle_t* request)
    KRT_WRAP("_Z24znk_mptarvola_xMPI_IsendPKviliilPl");
int32_t wrap_irecv(void* buf, int32_t count, mpishim_handle_t, int32_t source, int32_t tag,
                   mpishim_handle_t comm, mpishim_handle_t* request)
    KRT_WRAP("_Z24znk_mptarvola_xMPI_IrecvPviliilPl");
int32_t wrap_send(const void* buf, int32_t count, mpishim_handle_t, int32_t dest, int32_t tag,
                  mpishim_handle_t comm) KRT_WRAP("_Z23znk_mptarvola_xMPI_SendPKviliil");
int32_t wrap_recv(void* buf, int32_t count, mpishim_handle_t, int32_t source, int32_t tag,
                  mpishim_handle_t comm, mpishim_status_t*)
    KRT_WRAP("_Z23znk_mptarvola_xMPI_RecvPviliilP16mpishim_status_t");
int32_t wrap_test(mpishim_handle_t* request, int32_t* flag, mpishim_status_t*)
    KRT_WRAP("_Z23znk_mptarvola_xMPI_TestPlPiP16mpishim_status_t");
int32_t wrap_wait(mpishim_handle_t* request, mpishim_status_t*)
    KRT_WRAP("_Z23znk_mptarvola_xMPI_WaitPlP16mpishim_status_t");
}

int32_t wrap_isend(const void* buf, int32_t count, mpishim_handle_t, int32_t dest, int32_t tag,
                   mpishim_handle_t comm, mpishim_handle_t* request) {
  calls.push_back({"isend", off(buf), count, dest, tag, comm, watched_now()});
  *request = kSendRequest;
  return 0;
}
int32_t wrap_irecv(void* buf, int32_t count, mpishim_handle_t, int32_t source, int32_t tag,
                   mpishim_handle_t comm, mpishim_handle_t* request) {
  calls.push_back({"irecv", off(buf), count, source, tag, comm, watched_now()});
  recv_buf = static_cast<float*>(buf);
  recv_count = count;
  *request = kRecvRequest;
  return 0;
}
int32_t wrap_send(const void* buf, int32_t count, mpishim_handle_t, int32_t dest, int32_t tag,
                  mpishim_handle_t comm) {
  calls.push_back({"send", off(buf), count, dest, tag, comm, watched_now()});
  return 0;
}
int32_t wrap_recv(void* buf, int32_t count, mpishim_handle_t, int32_t source, int32_t tag,
                  mpishim_handle_t comm, mpishim_status_t*) {
  calls.push_back({"recv", off(buf), count, source, tag, comm, watched_now()});
  return 0;
}
int32_t wrap_test(mpishim_handle_t* request, int32_t* flag, mpishim_status_t*) {
  calls.push_back({"test", -1, 0, 0, 0, 0, watched_now()});
  if (test_refusals > 0) {
    --test_refusals;
    *flag = 0;
    return 0;
  }
  *flag = 1;
  deliver(request);
  return 0;
}
int32_t wrap_wait(mpishim_handle_t* request, mpishim_status_t*) {
  calls.push_back({"wait", -1, 0, 0, 0, 0, watched_now()});
  if (*request) deliver(request);
  return 0;
}

namespace {

constexpr mpishim_handle_t kRowComm = 11, kColComm = 22;

class global_guard {
 public:
  global_guard() : saved_(KRT_global) {
    std::memset(&KRT_global, 0, sizeof KRT_global);
    KRT_global.second_status = -1;
    KRT_global.nthreads = 1;
    install_table(*find_table("small32"));  // upd_mc 16, upd_nc 8, fp32 update form
    calls.clear();
    watched = nullptr;
    test_refusals = 0;
    receives_done = 0;
  }
  ~global_guard() {
    watched = nullptr;
    KRT_global = saved_;
  }

 private:
  KRT_global_t saved_;
};

// The calls as one line each, for comparison with a row's script.
std::vector<std::string> script() {
  std::vector<std::string> out;
  for (const call_t& c : calls) {
    std::ostringstream s;
    s << c.op;
    if (c.offset >= 0)
      s << " " << c.offset << " n" << c.count << " p" << c.peer << " t" << c.tag << " c" << c.comm;
    if (watched) s << " u" << c.watched_unfinished;
    out.push_back(s.str());
  }
  return out;
}

// A receiving or relaying position of a ring of `size`: nothing to solve, so
// the ring alone moves the queue. The previous panel has no update left.
TEST(Ring, RelayAsksTheTestOncePerFlagAndMarksChunksDone) {
  const struct {
    int32_t which, total, size, me, root;
    std::vector<std::string> calls;
  } rows[] = {
      // L ring, 40 rows in chunks of 16 (16, 16, 8), width 5, position 1 of
      // 3 with the root at 0: receives from 0 and forwards to 2. The first
      // receive and the first send are tested, every later one waited for.
      {KRT_L_RING, 40, 3, 1, 0,
       {"irecv 0 n80 p0 t4001 c11", "test", "wait", "isend 0 n80 p2 t4001 c11",
        "irecv 320 n80 p0 t4001 c11", "test", "wait", "wait", "isend 320 n80 p2 t4001 c11",
        "irecv 640 n40 p0 t4001 c11", "wait", "wait", "isend 640 n40 p2 t4001 c11", "wait"}},
      // U ring, 20 columns in chunks of 8 (8, 8, 4), position 2 of 3 with
      // the root at 0: the last before the root keeps what it receives.
      {KRT_U_RING, 20, 3, 2, 0,
       {"irecv 0 n40 p1 t6001 c22", "test", "wait", "irecv 160 n40 p1 t6001 c22", "wait",
        "irecv 320 n20 p1 t6001 c22", "wait"}},
      // Nothing to pass: the ring ends at once.
      {KRT_U_RING, 0, 2, 1, 0, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << "ring " << r.which << " total " << r.total);
    global_guard g;
    const int32_t width = 5, chunk_len = r.which == KRT_L_RING ? 16 : 8;
    std::vector<float> buf((size_t)(r.total + 1) * width);
    base = reinterpret_cast<const char*>(buf.data());
    calls.clear();

    KRT_panel_t prev{}, p{};
    p.prev = &prev;
    p.width = width;
    std::atomic<int32_t> status[8];
    KRT_chunk_queue_t* q = r.which == KRT_L_RING ? &p.l_queue : &p.u_queue;
    q->nchunks = (r.total + chunk_len - 1) / chunk_len;
    q->untaken = q->unfinished = r.total;
    q->status = status;
    for (auto& s : status) s = 2;
    KRT_ring_t* ring = r.which == KRT_L_RING ? &p.l_ring : &p.u_ring;
    ring->remaining = r.total;
    ring->tag = r.which == KRT_L_RING ? 4001 : 6001;
    ring->me = r.me;
    ring->root = r.root;
    ring->ring_size = r.size;
    ring->next = (r.me + 1) % r.size;
    ring->prev = (r.me + r.size - 1) % r.size;
    ring->width = width;
    ring->chunk_len = chunk_len;
    ring->buf = reinterpret_cast<char*>(buf.data());
    ring->comm = r.which == KRT_L_RING ? kRowComm : kColComm;

    EXPECT_EQ(KRT_ring_pipeline(0, r.which, &p), 1);
    EXPECT_EQ(script(), r.calls);
    EXPECT_EQ(ring->remaining, 0);
    EXPECT_EQ(ring->send_active, 0);
    EXPECT_EQ(ring->recv_active, 0);
    EXPECT_EQ(q->untaken, 0);
    EXPECT_EQ(q->unfinished, 0);
    for (int32_t c = 0; c < q->nchunks; ++c) EXPECT_EQ(status[c], 0) << "chunk " << c;
  }
}

// The packed diagonal block along the panel's process row (L11, tag 1001)
// and column (U11, tag 1002), from each position of a few grids. U11 is at
// byte 0 of the buffer, L11 at byte 400 (a 10 x 10 block), 12 floats each.
TEST(DiagBcast, DirectionsTagsAndRelays) {
  const struct {
    int32_t P, Q, my_row, my_col, diag_row, diag_col;
    std::vector<std::string> calls;
  } rows[] = {
      {2, 2, 0, 0, 0, 0,
       {"isend 400 n12 p1 t1001 c11", "send 0 n12 p1 t1002 c22", "wait"}},
      {1, 3, 0, 0, 0, 0, {"send 400 n12 p1 t1001 c11"}},
      {3, 1, 1, 0, 1, 0, {"send 0 n12 p2 t1002 c22"}},
      {1, 1, 0, 0, 0, 0, {}},
      // Row only: from the left; the one before the owner keeps it.
      {2, 2, 0, 1, 0, 0, {"recv 400 n12 p0 t1001 c11"}},
      {1, 3, 0, 2, 0, 1, {"recv 400 n12 p1 t1001 c11", "send 400 n12 p0 t1001 c11"}},
      {1, 3, 0, 0, 0, 1, {"recv 400 n12 p2 t1001 c11"}},
      // Column only: from above, passed down unless the owner is next.
      {3, 1, 1, 0, 0, 0, {"recv 0 n12 p0 t1002 c22", "send 0 n12 p2 t1002 c22"}},
      {3, 1, 2, 0, 0, 0, {"recv 0 n12 p1 t1002 c22"}},
      {3, 2, 0, 0, 2, 0, {"recv 0 n12 p2 t1002 c22", "send 0 n12 p1 t1002 c22"}},
      // Neither.
      {2, 2, 1, 1, 0, 0, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.P << "x" << r.Q << " at (" << r.my_row << ","
                                      << r.my_col << ") owner (" << r.diag_row << ","
                                      << r.diag_col << ")");
    global_guard g;
    KRT_grid_t grid{};
    grid.p = r.P, grid.q = r.Q, grid.my_row = r.my_row, grid.my_col = r.my_col;
    grid.comm_row = kRowComm, grid.comm_col = kColComm;
    std::vector<float> buf(200);
    base = reinterpret_cast<const char*>(buf.data());
    calls.clear();
    KRT_panel_t p{};
    p.grid = &grid;
    p.u11_pack = buf.data();
    p.l11_pack = buf.data() + 100;
    p.diag_pack_len = 12;
    p.diag_row = r.diag_row;
    p.diag_col = r.diag_col;
    p.in_panel_row = r.my_row == r.diag_row;
    p.in_panel_col = r.my_col == r.diag_col;
    EXPECT_EQ(KRT_diag_bcast(&p), 1);
    EXPECT_EQ(script(), r.calls);
  }
}


// One position of a ring of `size` with nothing to solve (the queue is
// moved by the ring alone, or was solved already on the root), and the
// previous panel with prev_cols columns of update left: no rows of L21, so
// its update chunks only move its queue. Width 5, chunks of 16 rows (L) and
// 8 columns (U and update).
struct ring_case_t {
  KRT_panel_t prev{}, p{};
  std::atomic<int32_t> status[8], prev_status[8];
  std::vector<float> buf;
  std::vector<char> prev_src;
  KRT_chunk_queue_t* q;
  KRT_ring_t* ring;

  ring_case_t(int32_t which, int32_t total, int32_t size, int32_t me, int32_t root,
              int32_t prev_cols) {
    const int32_t width = 5, chunk_len = which == KRT_L_RING ? 16 : 8;
    buf.assign((size_t)(total + 1) * width, 0.0f);
    base = reinterpret_cast<const char*>(buf.data());
    p.prev = &prev;
    p.width = width;
    q = which == KRT_L_RING ? &p.l_queue : &p.u_queue;
    q->nchunks = (total + chunk_len - 1) / chunk_len;
    q->status = status;
    // A root finds every chunk solved; a receiver finds them all pending.
    const bool root_pos = me == root;
    q->untaken = q->unfinished = root_pos ? 0 : total;
    for (auto& s : status) s = root_pos ? 0 : 2;
    ring = which == KRT_L_RING ? &p.l_ring : &p.u_ring;
    ring->remaining = total;
    ring->tag = which == KRT_L_RING ? 4001 : 6001;
    ring->me = me;
    ring->root = root;
    ring->ring_size = size;
    ring->next = (me + 1) % size;
    ring->prev = (me + size - 1) % size;
    ring->width = width;
    ring->chunk_len = chunk_len;
    ring->buf = reinterpret_cast<char*>(buf.data());
    ring->comm = which == KRT_L_RING ? kRowComm : kColComm;

    prev.width = width;
    prev_src.assign((size_t)prev_cols * width * 4 + 1, 0);
    KRT_chunk_queue_t* u = &prev.upd_queue;
    u->nchunks = (prev_cols + 7) / 8;
    u->untaken = u->unfinished = prev_cols;
    u->status = prev_status;
    for (auto& s : prev_status) s = 2;
    u->src = prev_src.data();
    u->dst = prev_src.data();
  }
};

// While a request does not complete, the ring fills the wait with one
// update chunk of the previous panel per test, and stops testing once that
// panel has no chunk left to take: the flag then stays set, and every later
// request of the call is waited for plainly.
TEST(Ring, WaitIsFilledWithThePreviousUpdate) {
  global_guard g;
  ring_case_t c(KRT_L_RING, 40, 3, 1, 0, 20);
  watched = &c.prev.upd_queue;
  test_refusals = 100;
  EXPECT_EQ(KRT_ring_pipeline(0, KRT_L_RING, &c.p), 1);
  const std::vector<std::string> want = {
      "irecv 0 n80 p0 t4001 c11 u20", "test u20", "test u12", "test u4", "wait u0",
      "isend 0 n80 p2 t4001 c11 u0",
      "irecv 320 n80 p0 t4001 c11 u0", "test u0", "wait u0", "wait u0",
      "isend 320 n80 p2 t4001 c11 u0",
      "irecv 640 n40 p0 t4001 c11 u0", "wait u0", "wait u0", "isend 640 n40 p2 t4001 c11 u0",
      "wait u0"};
  EXPECT_EQ(script(), want);
  EXPECT_EQ(c.prev.upd_queue.untaken, 0);
  EXPECT_EQ(c.q->unfinished, 0);
}

// The U ring passes a chunk of columns only once the previous panel has
// updated them here: before each chunk's message the previous panel's
// unfinished columns leave at least the chunk's width behind what remains,
// on a receiver (the last before the root, which forwards nothing) and on
// the root, which also waits for its sends.
TEST(Ring, UpperRingUpdatesAChunkBeforeItPasses) {
  const struct {
    const char* what;
    int32_t me;
    std::vector<std::string> calls;
  } rows[] = {
      {"receiver", 1,
       {"irecv 0 n40 p0 t6001 c22 u12", "test u12", "wait u12", "irecv 160 n40 p0 t6001 c22 u4",
        "wait u4", "irecv 320 n20 p0 t6001 c22 u0", "wait u0"}},
      {"root", 0,
       {"isend 0 n40 p1 t6001 c22 u12", "test u4", "wait u4", "isend 160 n40 p1 t6001 c22 u4",
        "wait u0", "isend 320 n20 p1 t6001 c22 u0", "wait u0"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    global_guard g;
    ring_case_t c(KRT_U_RING, 20, 2, r.me, 0, 28);
    watched = &c.prev.upd_queue;
    EXPECT_EQ(KRT_ring_pipeline(0, KRT_U_RING, &c.p), 1);
    EXPECT_EQ(script(), r.calls);
    EXPECT_EQ(c.ring->remaining, 0);
    EXPECT_EQ(c.ring->send_active, 0);
    EXPECT_EQ(c.q->unfinished, 0);
  }
}

// The root of the L ring on a 1 x 2 grid solves its chunks itself, on
// demand: each chunk is sent as soon as its rows are solved (the L queue's
// unfinished rows, noted with each call, leave the chunk behind), from its
// place in the packed panel, and the last send is waited for.
TEST(Ring, RootSolvesEachChunkBeforeItsSend) {
  global_guard g;
  KRT_core_t entry{0, 0, 0, -1, 0, 1};
  KRT_global.core_table = &entry;
  KRT_grid_t grid{};
  grid.p = 1, grid.q = 2, grid.size = 1, grid.my_row = 0, grid.my_col = 0;
  grid.comm_row = kRowComm, grid.comm_col = kColComm;
  const int32_t N = 100, NB = 40;
  local_t l = make_local(grid, N, NB, diagonal(N));
  KRT_matrix_t mat{};
  KRT_matrix_layout(&mat, N, NB, l.mp, l.nq, nullptr, l.a.data());
  first_panel_t first(&grid, N, NB, &mat);
  ASSERT_TRUE(first.ok());
  KRT_panel_t* p = first.panel();
  ASSERT_EQ(p->l_ring.root, 0);
  ASSERT_EQ(p->l21_rows, 60);
  base = static_cast<const char*>(p->l_buf);
  watched = &p->l_queue;
  EXPECT_EQ(KRT_ring_pipeline(0, KRT_L_RING, p), 1);
  // 60 rows in chunks of 16 rows of 40 floats.
  const std::vector<std::string> want = {
      "isend 0 n640 p1 t4001 c11 u44",    "test u28", "wait u28",
      "isend 2560 n640 p1 t4001 c11 u28", "wait u12", "isend 5120 n640 p1 t4001 c11 u12",
      "wait u0",                          "isend 7680 n480 p1 t4001 c11 u0", "wait u0"};
  EXPECT_EQ(script(), want);
  watched = nullptr;
}

// The ring marks a received chunk done without the queue's lock; a thread
// that sees the chunk finished through the unfinished count must also see
// the chunk's data (under ThreadSanitizer a missing release or acquire is
// reported here). The reader waits for each chunk in turn and reads it.
TEST(Ring, ReceivedChunksArePublishedToOtherThreads) {
  global_guard g;
  ring_case_t c(KRT_L_RING, 40, 2, 1, 0, 0);  // chunks of 16, 16 and 8 rows
  const float* data = c.buf.data();
  const KRT_chunk_queue_t* q = c.q;
  std::vector<float> seen;
  std::thread reader([&] {
    const int32_t ends[] = {16, 32, 40};
    for (int32_t end : ends) {
      while (krt_panel::unfinished(q) > 40 - end) sched_yield();
      seen.push_back(data[(end - 1) * 5]);
    }
  });
  EXPECT_EQ(KRT_ring_pipeline(0, KRT_L_RING, &c.p), 1);
  reader.join();
  EXPECT_EQ(seen, (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

}  // namespace

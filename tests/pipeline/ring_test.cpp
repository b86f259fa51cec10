// The panel rings and the diagonal broadcast against a scripted message
// layer: this program is linked with the layer's point-to-point calls
// wrapped (see CMakeLists.txt), so one process can stand in for any position
// of a ring and every call the broadcasts make is recorded in order. Each
// test always completes at once, which shows how often the rings ask.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace pipeline;

struct call_t {
  std::string op;  // "isend", "irecv", "send", "recv", "test", "wait"
  int64_t offset;  // bytes from the base buffer; -1 for test and wait
  int32_t count, peer, tag;
  mpishim_handle_t comm;
};
std::vector<call_t> calls;
const char* base = nullptr;

int64_t off(const void* p) { return static_cast<const char*>(p) - base; }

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
  calls.push_back({"isend", off(buf), count, dest, tag, comm});
  *request = 1;
  return 0;
}
int32_t wrap_irecv(void* buf, int32_t count, mpishim_handle_t, int32_t source, int32_t tag,
                   mpishim_handle_t comm, mpishim_handle_t* request) {
  calls.push_back({"irecv", off(buf), count, source, tag, comm});
  *request = 1;
  return 0;
}
int32_t wrap_send(const void* buf, int32_t count, mpishim_handle_t, int32_t dest, int32_t tag,
                  mpishim_handle_t comm) {
  calls.push_back({"send", off(buf), count, dest, tag, comm});
  return 0;
}
int32_t wrap_recv(void* buf, int32_t count, mpishim_handle_t, int32_t source, int32_t tag,
                  mpishim_handle_t comm, mpishim_status_t*) {
  calls.push_back({"recv", off(buf), count, source, tag, comm});
  return 0;
}
int32_t wrap_test(mpishim_handle_t* request, int32_t* flag, mpishim_status_t*) {
  calls.push_back({"test", -1, 0, 0, 0, 0});
  *flag = 1;
  *request = 0;
  return 0;
}
int32_t wrap_wait(mpishim_handle_t* request, mpishim_status_t*) {
  calls.push_back({"wait", -1, 0, 0, 0, 0});
  *request = 0;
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
  }
  ~global_guard() { KRT_global = saved_; }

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

}  // namespace

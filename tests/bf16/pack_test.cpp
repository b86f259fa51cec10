// The bf16 panel packers bit for bit against the format oracles: every
// sliver height and width, every remainder of k, odd and even extents, values
// of every kind (NaNs, infinities, denormals, signed zeros, ties), under
// flush-to-zero and denormals-are-zero. Sources are read-only and end at a
// guard page, after the block or after each of its columns; destinations end
// at a guard page, and empty packs get inaccessible pointers.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "kernels/bf16/kernels.h"
#include "base/kernel_table.h"
#include "tests/bf16/reference.h"
#include "tests/bf16/support.h"
#include "tests/kernels/guard.h"

namespace {

// Read-only sources that end at guard pages, mapped once and refilled for
// each case: a view of a memory file with the guard pages, and a writable
// alias of the same memory. Tight: one block of at most `pages` pages with a
// guard page after it (ld = rows + pad, NaNs in the gaps). Paged: columns of
// at most a page, each followed by a guard page, so reading below the
// block's last row faults in any column. An empty block is a pointer to a
// guard page.
class source_arena {
 public:
  source_arena(bool paged, int64_t pages) : paged_(paged), pages_(pages) {
    page_ = sysconf(_SC_PAGESIZE);
    len_ = static_cast<size_t>((paged ? 2 * pages + 1 : pages + 2) * page_);
    const int fd = memfd_create("bf16-source", 0);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(len_)) != 0) std::abort();
    view_ = static_cast<char*>(mmap(nullptr, len_, PROT_READ, MAP_SHARED, fd, 0));
    alias_ = static_cast<char*>(mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    if (view_ == MAP_FAILED || alias_ == MAP_FAILED) std::abort();
    mprotect(view_, page_, PROT_NONE);
    if (paged)
      for (int64_t c = 0; c < pages; ++c) mprotect(view_ + (2 + 2 * c) * page_, page_, PROT_NONE);
    else
      mprotect(view_ + (pages + 1) * page_, page_, PROT_NONE);
  }
  ~source_arena() {
    munmap(view_, len_);
    munmap(alias_, len_);
  }
  source_arena(const source_arena&) = delete;
  source_arena& operator=(const source_arena&) = delete;

  struct block_t {
    const float* p;
    int64_t ld;
  };

  // Places a rows x cols block with value(i, j) as the bits of (i, j).
  template <class F>
  block_t fill(int64_t rows, int64_t cols, int64_t pad, F value) {
    if (rows <= 0 || cols <= 0) return {reinterpret_cast<const float*>(view_), 1};
    int64_t ld, first;
    if (paged_) {
      if (rows * 4 > page_ || cols > pages_) std::abort();
      ld = 2 * page_ / 4;
      first = 2 * page_ - rows * 4;
    } else {
      ld = rows + pad;
      const int64_t bytes = ((cols - 1) * ld + rows) * 4;
      if (bytes > pages_ * page_) std::abort();
      first = (pages_ + 1) * page_ - bytes;
    }
    float* w = reinterpret_cast<float*>(alias_ + first);
    auto put = [&](int64_t at, uint32_t u) { std::memcpy(w + at, &u, 4); };
    for (int64_t j = 0; j < cols; ++j) {
      for (int64_t i = 0; i < rows; ++i) put(i + j * ld, value(i, j));
      if (!paged_ && j + 1 < cols)
        for (int64_t i = rows; i < ld; ++i) put(i + j * ld, 0x7FA00001u);
    }
    return {reinterpret_cast<const float*>(view_ + first), ld};
  }

 private:
  bool paged_;
  int64_t pages_, page_;
  size_t len_;
  char* view_ = nullptr;
  char* alias_ = nullptr;
};

// Destinations: the tail of one buffer that ends at a guard page, with a
// canary run before it; a pack of nothing gets the guard page itself.
class dest_arena {
 public:
  explicit dest_arena(int64_t count) : buf_(count + kCanary) {}
  uint16_t* take(int64_t count) {
    uint16_t* d = buf_.get() + buf_.size() - count;
    std::fill(d - kCanary, d + count, uint16_t{0xFFFF});
    return d;
  }
  bool canary_intact(const uint16_t* d) const {
    return std::all_of(d - kCanary, d, [](uint16_t h) { return h == 0xFFFF; });
  }

 private:
  static constexpr int64_t kCanary = 64;
  guarded<uint16_t> buf_;
};

// Inputs: one in four from the kinds that conversion treats apart, the rest
// arbitrary bit patterns.
uint32_t sample_bits(int64_t i, int64_t j) {
  static const uint32_t kSpecial[] = {
      0x00000000, 0x80000000, 0x7F800000, 0xFF800000,  // signed zeros, infinities
      0x7FC00000, 0x7F800001, 0xFFA00000, 0xFF80FFFF,  // NaNs, some with low payloads only
      0x00000001, 0x807FFFFF, 0x00400000, 0x00800000,  // denormals, least normal
      0x7F7FFFFF, 0xFF7FFFFF, 0x3F808000, 0x3F818000,  // largest finite, ties
      0xBF808000, 0x3F807FFF, 0x3F808001, 0x3DCCCCCD,  // beside the tie, 0.1
  };
  uint64_t h = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(j + 1);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  if ((h & 3) == 0) return kSpecial[(h >> 8) % (sizeof kSpecial / sizeof kSpecial[0])];
  return static_cast<uint32_t>(h >> 32);
}

using oracle_fn = std::vector<uint16_t> (*)(int64_t, int64_t, const float*, int64_t);

struct side_t {
  const char* name;
  KRT_pack_upd_fn pack;
  oracle_fn oracle;
  bool a_side;  // A: the extent is the rows and k the columns; B the other way round
  int chunk;    // rows of an L chunk, columns of a U chunk
};

const side_t kSides[] = {
    {"A", pack_a_upd_bf16, ref::pack_a, true, 192},
    {"B", pack_b_upd_bf16, ref::pack_b, false, 96},
};

class Bf16Pack : public testing::Test {
 protected:
  void SetUp() override {
    if (!bf16_runs_here()) GTEST_SKIP() << "processor lacks AVX512_BF16";
  }
  mxcsr_scope mode_{kBenchmarkMxcsr};
};

// Packs the block of depth k over extent e and compares every half-word of
// the pack with the oracle's.
void check_pack(const side_t& s, int64_t k, int64_t e, source_arena& src, dest_arena& dst) {
  const int64_t rows = s.a_side ? e : k, cols = s.a_side ? k : e;
  const source_arena::block_t b = src.fill(rows, cols, (rows + cols) % 3, sample_bits);
  uint16_t* d = dst.take(k > 0 && e > 0 ? k * e : 0);
  s.pack(k, e, b.p, b.ld, d);
  const std::vector<uint16_t> want = s.oracle(k, e, b.p, b.ld);
  for (size_t q = 0; q < want.size(); ++q)
    ASSERT_EQ(d[q], want[q]) << std::hex << "half-word " << std::dec << q;
  ASSERT_TRUE(dst.canary_intact(d)) << "written before the pack";
}

struct size_case_t {
  int64_t k, extent;
};

std::vector<size_case_t> cases(const side_t& s) {
  std::vector<int64_t> extents, depths;
  if (s.a_side) {
    // Every sliver combination below 48, one 48 and each remainder after it,
    // L chunks; k through two steps of 4 and of 8, and every remainder.
    for (int64_t m = 0; m <= 50; ++m) extents.push_back(m);
    for (int64_t m : {-48, -1, 95, 96, 97, 100, 192, 193}) extents.push_back(m);
    for (int64_t k = 0; k <= 17; ++k) depths.push_back(k);
    for (int64_t k : {31, 33}) depths.push_back(k);
  } else {
    for (int64_t n = 0; n <= 17; ++n) extents.push_back(n);
    for (int64_t n : {-8, -1, 23, 95, 96, 97}) extents.push_back(n);
    for (int64_t k = 0; k <= 40; ++k) depths.push_back(k);
    for (int64_t k : {63, 64, 65}) depths.push_back(k);
  }
  std::vector<size_case_t> c;
  for (int64_t e : extents)
    for (int64_t k : depths) c.push_back({k, e});
  // Panel widths of a run: a kb segment, odd widths, the NB cap.
  const int64_t kWidths[] = {384, 385, 767, 768};
  for (int q = 0; q < 4; ++q) c.push_back({kWidths[q], s.a_side ? 192 + 49 * q : 96 + 5 * q});
  return c;
}

TEST_F(Bf16Pack, BitExactOverEverySliver) {
  const int64_t page = sysconf(_SC_PAGESIZE);
  for (const side_t& s : kSides) {
    const std::vector<size_case_t> all = cases(s);
    int64_t count = 0, cols = 0, bytes = 0;
    for (const size_case_t& c : all) {
      const int64_t r = s.a_side ? c.extent : c.k, n = s.a_side ? c.k : c.extent;
      count = std::max(count, c.k * c.extent);
      cols = std::max(cols, n);
      bytes = std::max(bytes, n * (r + 2) * 4);
    }
    source_arena tight(false, bytes / page + 1), paged(true, cols);
    dest_arena dst(count);
    for (source_arena* src : {&tight, &paged})
      for (const size_case_t& c : all) {
        SCOPED_TRACE(testing::Message() << s.name << " panel, k " << c.k << " extent " << c.extent
                                        << (src == &paged ? ", a guard page after each column" : ""));
        check_pack(s, c.k, c.extent, *src, dst);
        if (HasFatalFailure()) return;
      }
  }
}

// Chunks packed one by one at byte 2 W R of the panel buffer (R the chunk's
// first row or column) are byte for byte the pack of the whole panel, which
// the rings send and the update reads as one operand.
TEST_F(Bf16Pack, ChunksMakeThePanel) {
  const int64_t W = 385;
  for (const side_t& s : kSides) {
    SCOPED_TRACE(s.name);
    const int64_t extent = 2 * s.chunk + (s.a_side ? 49 : 13);
    const int64_t rows = s.a_side ? extent : W, cols = s.a_side ? W : extent;
    source_arena arena(false, (rows + 1) * cols * 4 / sysconf(_SC_PAGESIZE) + 1);
    const source_arena::block_t src = arena.fill(rows, cols, 1, sample_bits);
    guarded<uint16_t> whole(W * extent), chunks(W * extent);
    s.pack(W, extent, src.p, src.ld, whole.get());
    for (int64_t r = 0; r < extent; r += s.chunk) {
      const float* at = src.p + (s.a_side ? r : r * src.ld);
      s.pack(W, std::min<int64_t>(s.chunk, extent - r), at, src.ld, chunks.get() + W * r);
    }
    const std::vector<uint16_t> want = s.oracle(W, extent, src.p, src.ld);
    for (int64_t q = 0; q < W * extent; ++q) {
      ASSERT_EQ(whole[q], want[q]) << "half-word " << q;
      ASSERT_EQ(chunks[q], want[q]) << "half-word " << q;
    }
  }
}

struct example_t {
  uint32_t in;
  uint16_t rounded, cut;
  const char* what;
};

const example_t kExamples[] = {
    {0x3F808000, 0x3F80, 0x3F80, "1 + 2^-8, a tie: to even, 1"},
    {0x3F818000, 0x3F82, 0x3F81, "1 + 3 2^-8, a tie: to even, 1.015625"},
    {0x3F80C000, 0x3F81, 0x3F80, "1 + 2^-8 + 2^-9: 1.0078125"},
    {0x3DCCCCCD, 0x3DCD, 0x3DCC, "0.1: 0.10009765625, cut 0.099609375"},
    {0x7F7FFFFF, 0x7F80, 0x7F7F, "largest finite single: infinity, cut the largest bf16"},
    {0x7F800000, 0x7F80, 0x7F80, "infinity"},
    {0xFF800000, 0xFF80, 0xFF80, "minus infinity"},
    {0x7F800001, 0x7FC0, 0x7F80, "NaN with its payload in the low half: cut, an infinity"},
    {0xFFA00000, 0xFFE0, 0xFFA0, "negative signalling NaN: quieted, cut as is"},
    {0x00400000, 0x0000, 0x0040, "2^-127: zero, cut a bf16 denormal"},
    {0x80000001, 0x8000, 0x8000, "negative denormal"},
    {0x3F800000, 0x3F80, 0x3F80, "1"},
    {0xC0200000, 0xC020, 0xC020, "-2.5"},
    {0x00000000, 0x0000, 0x0000, "zero"},
    {0x80000000, 0x8000, 0x8000, "negative zero"},
};

// The values the rounded positions and the one cut position give, in a pack
// of one row (A) or one column (B) with k = 3: a pair word, then the tail.
TEST_F(Bf16Pack, RoundedAndCutValues) {
  source_arena arena(false, 1);
  dest_arena dst(3);
  for (const example_t& x : kExamples) {
    SCOPED_TRACE(x.what);
    EXPECT_EQ(ref::round_bf16(x.in), x.rounded);
    EXPECT_EQ(ref::truncate_bf16(x.in), x.cut);
    for (const side_t& s : kSides) {
      const source_arena::block_t src =
          arena.fill(s.a_side ? 1 : 3, s.a_side ? 3 : 1, 0, [&](int64_t, int64_t) { return x.in; });
      uint16_t* d = dst.take(3);
      s.pack(3, 1, src.p, src.ld, d);
      EXPECT_EQ(d[0], x.rounded) << s.name;
      EXPECT_EQ(d[1], x.rounded) << s.name;
      EXPECT_EQ(d[2], x.cut) << s.name;
    }
  }
}

// The oracle's places against the format's worked examples, and every place
// used exactly once.
TEST(Bf16Format, WorkedExamples) {
  using v = std::vector<std::pair<int64_t, int>>;
  EXPECT_EQ(ref::slivers(47, 48), (v{{0, 32}, {32, 8}, {40, 4}, {44, 2}, {46, 1}}));
  EXPECT_EQ(ref::slivers(100, 48), (v{{0, 48}, {48, 48}, {96, 4}}));
  EXPECT_EQ(ref::slivers(49, 48), (v{{0, 48}, {48, 1}}));
  EXPECT_EQ(ref::slivers(13, 8), (v{{0, 8}, {8, 4}, {12, 1}}));
  EXPECT_EQ(ref::slivers(6, 8), (v{{0, 4}, {4, 2}}));

  auto byte = [](int64_t k, int64_t extent, int S, int64_t e, int64_t p) {
    return ref::place(k, extent, S, e, p).byte;
  };
  // k = 5, m = 100: pair groups at 0 and 192, the tail column at 384 to 479,
  // the next slivers at 480 and 960, 1000 bytes in all.
  EXPECT_EQ(byte(5, 100, 48, 0, 2), 192);
  EXPECT_EQ(byte(5, 100, 48, 47, 3), 192 + 4 * 47 + 2);
  EXPECT_EQ(byte(5, 100, 48, 0, 4), 384);
  EXPECT_EQ(byte(5, 100, 48, 47, 4), 478);
  EXPECT_EQ(byte(5, 100, 48, 48, 0), 480);
  EXPECT_EQ(byte(5, 100, 48, 96, 0), 960);
  EXPECT_EQ(byte(5, 100, 48, 99, 4), 998);
  // k = 9 over 3 rows or columns: the sliver of two ends with its tail at 32,
  // the sliver of one starts at 36 and ends with the cut value at 52.
  for (int S : {48, 8}) {
    EXPECT_EQ(byte(9, 3, S, 0, 8), 32);
    EXPECT_EQ(byte(9, 3, S, 1, 8), 34);
    EXPECT_EQ(byte(9, 3, S, 2, 0), 36);
    EXPECT_EQ(byte(9, 3, S, 2, 7), 50);
    EXPECT_EQ(ref::place(9, 3, S, 2, 8).byte, 52);
    EXPECT_TRUE(ref::place(9, 3, S, 2, 8).truncated);
    EXPECT_FALSE(ref::place(9, 3, S, 1, 8).truncated);
  }
  // k = 1: the panel is the values in order, the last one cut when odd.
  for (int64_t e = 0; e < 7; ++e) EXPECT_EQ(byte(1, 7, 8, e, 0), 2 * e);
  EXPECT_TRUE(ref::place(1, 7, 8, 6, 0).truncated);

  for (int S : {48, 8})
    for (int64_t k : {1, 2, 7, 8, 385})
      for (int64_t extent : {1, 47, 100}) {
        std::set<int64_t> seen;
        int cut = 0;
        for (int64_t e = 0; e < extent; ++e)
          for (int64_t p = 0; p < k; ++p) {
            const ref::place_t at = ref::place(k, extent, S, e, p);
            EXPECT_EQ(at.byte % 2, 0);
            seen.insert(at.byte / 2);
            cut += at.truncated;
          }
        EXPECT_EQ(static_cast<int64_t>(seen.size()), k * extent);
        EXPECT_EQ(*seen.rbegin(), k * extent - 1);
        EXPECT_EQ(cut, k % 2 == 1 && extent % 2 == 1 ? 1 : 0);
      }
}

}  // namespace

// The memory manager: aligned small blocks with a header below each, charged
// to the calling thread, over a block allocator that takes high-bandwidth
// memory through memkind where the processor and the library allow it.
#include <dlfcn.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "platform/cpuid.h"
#include "service/internal.h"
#include "service/service.h"
#include "service/spinlock.h"

namespace {

constexpr uint64_t kHeaderBytes = sizeof(allocation_header_t);
constexpr uint64_t kBlockHeaderBytes = sizeof(hbm_block_header);
constexpr uint64_t kPage = 4096;
constexpr uint64_t kHugePage = 2097152;
constexpr int kPageSize4K = 1, kPageSize2M = 2;  // memkind's page-size codes
constexpr int32_t kMinimalMemkindVersion = 1000999;

using memalign_psize_fn = int (*)(void**, size_t, size_t, int);
using hbw_free_fn = void (*)(void*);

// Everything mem_init sets is written once, before the state becomes 1.
std::atomic<int32_t> g_init_state{-1};
std::atomic<bool> g_env_read{false};
// Becomes 1 when ZNK_DISABLE_FAST_MM has a value or mem_disable_cache runs first; it is -1 until
// the environment is read.
int32_t g_cache_disabled = -1;
// -1 means no budget is kept, and 0 means high-bandwidth memory is never used. A positive value is
// the number of its bytes still to hand out.
std::atomic<int64_t> g_hbm_budget{-1};
int32_t g_hbm_available = 0;
memalign_psize_fn g_hbw_memalign = nullptr;
hbw_free_fn g_hbw_free = nullptr;
void* (*g_alloc)(uint64_t) = nullptr;
void* (*g_realloc)(void*, uint64_t) = nullptr;
void (*g_free)(void*) = nullptr;

std::atomic<bool> g_stats_enabled{false};
int64_t g_stats_bytes = 0;
int32_t g_stats_blocks = 0;
int64_t g_stats_peak = 0;

spin_word_t g_init_lock{0};
spin_word_t g_env_lock{0};
spin_word_t g_budget_lock{0};
spin_word_t g_budget_set_lock{0};
spin_word_t g_stats_lock{0};

std::atomic<bool> g_features_known{false};
uint32_t g_features = 0;

inline uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// size + extra, or 0 when the sum wraps around 64 bits.
inline uint64_t checked_add(uint64_t size, uint64_t extra) { return size > UINT64_MAX - extra ? 0 : size + extra; }

// MiB to bytes, held at the largest budget that can be told.
inline int64_t mib_to_bytes(uint64_t mib) {
  // Example: 512 MiB gives 536870912 bytes. Counts whose bytes would pass INT64_MAX give
  // INT64_MAX.
  return mib > (static_cast<uint64_t>(INT64_MAX) >> 20) ? INT64_MAX : static_cast<int64_t>(mib << 20);
}

// The caller holds g_env_lock. Any non-empty ZNK_DISABLE_FAST_MM disables the cache.
// ZNK_FAST_MEMORY_LIMIT is read as decimal MiB: a negative number keeps no budget, text that is
// not a number parses as 0 and turns the fast memory off, and a value too long for 32 bytes is
// ignored.
void read_env_locked() {
  if (g_env_read.load(std::memory_order_acquire)) return;
  char buf[32];
  g_cache_disabled = 0;
  if (env_read("ZNK_DISABLE_FAST_MM", buf, sizeof buf) > 0) g_cache_disabled = 1;
  if (env_read("ZNK_FAST_MEMORY_LIMIT", buf, sizeof buf) > 0) {
    const long mib = std::strtol(buf, nullptr, 10);
    g_hbm_budget.store(mib < 0 ? -1 : mib_to_bytes(static_cast<uint64_t>(mib)));
  }
  g_env_read.store(true, std::memory_order_release);
}

void read_env_once() {
  if (g_env_read.load(std::memory_order_acquire)) return;
  spin_guard g(&g_env_lock);
  read_env_locked();
}

// memkind is taken only if its version is above kMinimalMemkindVersion and both entry points
// resolve. Otherwise the library is closed and g_hbm_available stays 0. On success the library
// stays loaded, since the stored function pointers point into it.
void open_memkind() {
  void* lib = hbm_open_library("");
  if (!lib) lib = dlopen("libmemkind.so", RTLD_LAZY | RTLD_GLOBAL);
  if (!lib) return;
  auto version = reinterpret_cast<int (*)()>(dlsym(lib, "memkind_get_version"));
  if (!version || version() <= kMinimalMemkindVersion) {
    if (*verbose_state() != 0)
      message_printf(0, "%s\n", 1, "Minimal supported version of the memkind library is 1.1.0");
    dlclose(lib);
    return;
  }
  auto memalign = reinterpret_cast<memalign_psize_fn>(dlsym(lib, "hbw_posix_memalign_psize"));
  auto hbw_free = reinterpret_cast<hbw_free_fn>(dlsym(lib, "hbw_free"));
  if (!memalign || !hbw_free) {
    dlclose(lib);
    return;
  }
  g_hbw_memalign = memalign;
  g_hbw_free = hbw_free;
  g_hbm_available = 1;
}

// High-bandwidth memory with 2 MiB pages, then 4 KiB pages, then malloc.
void* try_hbm(uint64_t need, int32_t* is_hbm, uint64_t* page_bytes) {
  void* p = nullptr;
  if (g_hbw_memalign(&p, kHugePage, need, kPageSize2M) == 0) {
    *is_hbm = 1;
    *page_bytes = kHugePage;
    return p;
  }
  if (g_hbw_memalign(&p, kPage, need, kPageSize4K) == 0) {
    *is_hbm = 1;
    *page_bytes = kPage;
    return p;
  }
  // When neither page size can be had, the block comes from malloc, and is_hbm and page_bytes keep
  // the caller's values.
  return std::malloc(need);
}

bool budget_is_finite() {
  const int64_t b = g_hbm_budget.load();
  return b != -1 && b != 0;
}

}  // namespace

uint32_t manycore_features() {
  if (!g_features_known.load(std::memory_order_acquire)) {
    uint32_t f = 0;
    if (KRT_cpu_has(KRT_CPU_AVX512F)) f |= kFeatureF;
    if (KRT_cpu_has(KRT_CPU_AVX512PF)) f |= kFeaturePF;
    if (KRT_cpu_has(KRT_CPU_AVX512ER)) f |= kFeatureER;
    if (KRT_cpu_has(KRT_CPU_AVX512CD)) f |= kFeatureCD;
    g_features = f;
    g_features_known.store(true, std::memory_order_release);
  }
  return g_features;
}

int32_t hbm_available() { return g_hbm_available; }

// Double-checked on g_init_state. The high-bandwidth path needs all four AVX-512 features and a
// working dladdr. Either way the block primitives are the hbm_block_ ones, which use malloc while
// g_hbm_available is 0.
void mem_init() {
  if (g_init_state.load(std::memory_order_acquire) != -1) return;
  spin_guard g(&g_init_lock);
  if (g_init_state.load(std::memory_order_acquire) != -1) return;
  read_env_once();
  const uint32_t all = kFeatureF | kFeatureER | kFeaturePF | kFeatureCD;
  g_hbm_available = 0;
  if ((manycore_features() & all) == all && loader_probe() == 0) open_memkind();
  g_alloc = hbm_block_alloc;
  g_realloc = hbm_block_realloc;
  g_free = hbm_block_free;
  g_init_state.store(1, std::memory_order_release);
}

int32_t mem_read_env() {
  read_env_once();
  return g_cache_disabled;
}

// Returns 1 when it set the flag. Once the environment has been read, it changes nothing and
// returns 0. Setting the flag also marks the environment as read, so ZNK_FAST_MEMORY_LIMIT is then
// never consulted.
int32_t mem_disable_cache() {
  if (g_env_read.load(std::memory_order_acquire)) return 0;
  spin_guard g(&g_env_lock);
  if (g_env_read.load(std::memory_order_acquire)) return 0;
  g_cache_disabled = 1;
  g_env_read.store(true, std::memory_order_release);
  return 1;
}

void* block_alloc(uint64_t size) { return g_alloc(size); }
void* block_realloc(void* q, uint64_t size) { return g_realloc(q, size); }
void block_free(void* q) { g_free(q); }

void* hbm_open_library(const char* prefix) {
  char path[4096];
  std::memset(path, 0, sizeof path);
  strncpy_s(path, sizeof path, prefix, sizeof path);
  strncat_s(path, sizeof path, "libmemkind.so", sizeof path);
  return dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
}

// Returns 0 when dladdr can map the address of printf to a loaded object, 1 otherwise.
int32_t loader_probe() {
  Dl_info info;
  std::memset(&info, 0, sizeof info);
  return dladdr(reinterpret_cast<void*>(&printf), &info) != 0 ? 0 : 1;
}

// Places a 32-byte header at the block start and returns the address just past it. With a finite
// budget, the check and the charge happen under one lock. High-bandwidth memory is used only while
// the budget is strictly above the need, so a budget of 1000 bytes with a need of 1000 takes
// malloc.
void* hbm_block_alloc(uint64_t size) {
  // A size whose header would wrap around 64 bits cannot be had.
  const uint64_t need = checked_add(size, kBlockHeaderBytes);
  if (need == 0) return nullptr;
  int32_t is_hbm = 0;
  uint64_t page_bytes = kPage;
  void* p = nullptr;
  if (!g_hbm_available) {
    p = std::malloc(need);
  } else {
    const int64_t budget = g_hbm_budget.load();
    if (budget == -1) {
      p = try_hbm(need, &is_hbm, &page_bytes);
    } else if (budget == 0) {
      p = std::malloc(need);
    } else {
      spin_guard g(&g_budget_lock);
      if (static_cast<uint64_t>(g_hbm_budget.load()) > need)
        p = try_hbm(need, &is_hbm, &page_bytes);
      else
        p = std::malloc(need);
      if (p && is_hbm) g_hbm_budget.fetch_sub(static_cast<int64_t>(need));
    }
  }
  if (!p) return nullptr;
  auto* h = static_cast<hbm_block_header*>(p);
  h->block_start = p;
  h->is_hbm = is_hbm;
  h->block_bytes = need;
  h->page_bytes = page_bytes;
  return h + 1;
}

// Frees with the allocator recorded in the header. Budget is given back only for high-bandwidth
// blocks, and only while a finite budget is kept.
void hbm_block_free(void* q) {
  if (!q) return;
  hbm_block_header* h = block_header_of(q);
  void* start = h->block_start;
  if (!start) return;
  const bool hbm = h->is_hbm == 1;
  const uint64_t bytes = h->block_bytes;
  if (g_hbm_available && budget_is_finite()) {
    spin_guard g(&g_budget_lock);
    if (hbm) {
      g_hbw_free(start);
      g_hbm_budget.fetch_add(static_cast<int64_t>(bytes));
    } else {
      std::free(start);
    }
    return;
  }
  if (hbm)
    g_hbw_free(start);
  else
    std::free(start);
}

// Never resizes in place. It allocates a new block, copies the smaller of the two payloads and
// frees the old block, so a failed allocation leaves q untouched. A null q allocates, and size 0
// frees and returns null.
void* hbm_block_realloc(void* q, uint64_t size) {
  if (!q) return size == 0 ? nullptr : hbm_block_alloc(size);
  if (size == 0) {
    hbm_block_free(q);
    return nullptr;
  }
  void* n = hbm_block_alloc(size);
  if (!n) return nullptr;
  const uint64_t old_bytes = block_header_of(q)->block_bytes - kBlockHeaderBytes;
  const uint64_t new_bytes = block_header_of(n)->block_bytes - kBlockHeaderBytes;
  const uint64_t copy = old_bytes < new_bytes ? old_bytes : new_bytes;
  if (copy) memcpy_s(n, new_bytes, q, copy);
  hbm_block_free(q);
  return n;
}

void* mem_malloc(uint64_t size, int32_t alignment) {
  if (size == 0) return nullptr;
  mem_init();
  const int32_t a = alignment_rule(alignment);
  const uint64_t total = checked_add(size, static_cast<uint64_t>(a) + kHeaderBytes);
  if (total == 0) return nullptr;
  void* raw = block_alloc(total);
  if (!raw) return nullptr;
  // Example with a = 64 and raw at 0x1020: 0x1078 rounded down to 64 is 0x1040, 32 bytes in. That
  // leaves the 24-byte header below p and size + 56 bytes above it. In general p lands between 25
  // and a + 24 bytes in, so the header and the size always fit.
  void* p = reinterpret_cast<void*>((addr(raw) + a + kHeaderBytes) & ~(static_cast<uintptr_t>(a) - 1));
  *header_of(p) = {raw, total, a};
  thread_charge(static_cast<int64_t>(total), 1);
  peak_stats_add(static_cast<int64_t>(total), 1);
  return p;
}

void mem_free(void* p) {
  if (!p) return;
  mem_init();
  allocation_header_t* h = header_of(p);
  if (!h->raw_block) return;
  const auto total = static_cast<int64_t>(h->total_bytes);
  thread_charge(-total, -1);
  peak_stats_add(-total, -1);
  block_free(h->raw_block);
}

void* mem_calloc(uint64_t count, uint64_t size, int32_t alignment) {
  if (count == 0 || size == 0) return nullptr;
  // A product beyond 64 bits cannot be had; it would hand out a short block.
  if (count > UINT64_MAX / size) return nullptr;
  const uint64_t n = count * size;
  void* p = mem_malloc(n, alignment);
  if (p) std::memset(p, 0, n);
  return p;
}

// A null p allocates at alignment 64. A size that still fits between p and the block's end, 0
// included, returns p unchanged, so a block never shrinks or is freed here.
void* mem_realloc(void* p, uint64_t size) {
  mem_init();
  if (!p) return mem_malloc(size, 64);
  allocation_header_t* h = header_of(p);
  if (!h->raw_block) return nullptr;
  const int32_t a = alignment_rule(h->alignment);
  const uint64_t offset = addr(p) - addr(h->raw_block);
  const uint64_t old_total = h->total_bytes;
  const uint64_t usable = old_total - offset;
  if (usable >= size) return p;
  const uint64_t new_total = checked_add(size, static_cast<uint64_t>(a) + kHeaderBytes);
  if (new_total == 0) return nullptr;
  // The old block (and the header in it) is gone once the block moved.
  void* const old_raw = h->raw_block;
  void* raw = block_realloc(old_raw, new_total);
  if (!raw) return nullptr;
  void* q = p;
  // After a move, the payload sits at the old offset in the new block. It is shifted to the new
  // aligned address with memmove, since both lie in one block and may overlap, and the header
  // fields are rewritten below it. On failure, the old block and p stay valid.
  if (raw != old_raw) {
    q = reinterpret_cast<void*>((addr(raw) + a + kHeaderBytes) & ~(static_cast<uintptr_t>(a) - 1));
    const uint64_t room = new_total - (addr(q) - addr(raw));
    memmove_s(q, room, static_cast<char*>(raw) + offset, usable);
    header_of(q)->raw_block = raw;
    header_of(q)->alignment = a;
  }
  // Only the growth is charged; the block count stays the same.
  const auto grown = static_cast<int64_t>(new_total - old_total);
  thread_charge(grown, 0);
  peak_stats_add(grown, 0);
  header_of(q)->total_bytes = new_total;
  return q;
}

void* mem_malloc_entry(uint64_t size, int32_t alignment) { return mem_malloc(size, alignment); }
void* mem_calloc_entry(uint64_t count, uint64_t size, int32_t alignment) {
  return mem_calloc(count, size, alignment);
}
void mem_free_entry(void* p) { mem_free(p); }
// The by_ref forms take every argument by pointer and otherwise match the plain ones.
void* mem_malloc_by_ref(const uint64_t* size, const int32_t* alignment) { return mem_malloc(*size, *alignment); }
void* mem_calloc_by_ref(const uint64_t* count, const uint64_t* size, const int32_t* alignment) {
  return mem_calloc(*count, *size, *alignment);
}
void mem_free_by_ref(void* const* p) { mem_free(*p); }

int64_t hbm_limit_get() { return g_hbm_budget.load(); }

// Sets the budget only for memory kind 1 with memkind loaded, and only while no budget is kept. A
// budget already set, by the environment or an earlier call, stays, and the call still returns 1.
int32_t hbm_limit_set(int32_t memory_kind, uint64_t mib) {
  mem_init();
  if (memory_kind != 1 || g_hbm_available != 1) return 0;
  if (g_hbm_budget.load() != -1) return 1;
  spin_guard g(&g_budget_set_lock);
  if (g_hbm_budget.load() == -1) g_hbm_budget.store(mib_to_bytes(mib));
  return 1;
}

namespace {
// size rounded up to whole pages, or 0 when that wraps.
inline uint64_t page_length(uint64_t size) {
  // Example: 5000 bytes become 8192. Sizes within 4095 of the 64-bit maximum wrap and give 0.
  const uint64_t up = checked_add(size, kPage - 1);
  return up & ~(kPage - 1);
}
}  // namespace

void* mem_pages_alloc(uint64_t size) {
  if (size == 0) return nullptr;
  mem_init();
  const uint64_t len = page_length(size);
  if (len == 0) return nullptr;
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  thread_charge(static_cast<int64_t>(len), 1);
  peak_stats_add(static_cast<int64_t>(len), 1);
  return p;
}

int32_t mem_pages_protect(void* addr, uint64_t len, int32_t executable) {
  // An executable mapping loses its write permission. Returns 1 on success and 0 on failure.
  const int prot = executable ? (PROT_READ | PROT_EXEC) : (PROT_READ | PROT_WRITE);
  return mprotect(addr, len, prot) == 0 ? 1 : 0;
}

// size must be the one given to mem_pages_alloc, so that the same rounded length is uncharged and
// unmapped.
void mem_pages_free(void* addr, uint64_t size) {
  if (!addr) return;
  mem_init();
  const uint64_t len = page_length(size);
  if (len == 0) return;
  thread_charge(-static_cast<int64_t>(len), -1);
  peak_stats_add(-static_cast<int64_t>(len), -1);
  munmap(addr, len);
}

// The enabled flag is checked again under the lock, so an update that races a disable is dropped.
// The peak is the highest running byte total seen while tracking is enabled.
void peak_stats_add(int64_t bytes, int32_t blocks) {
  if (!g_stats_enabled.load(std::memory_order_acquire)) return;
  spin_guard g(&g_stats_lock);
  if (!g_stats_enabled.load(std::memory_order_relaxed)) return;
  g_stats_blocks += blocks;
  g_stats_bytes += bytes;
  if (g_stats_bytes > g_stats_peak) g_stats_peak = g_stats_bytes;
}

// Mode 1 enables tracking and sets the peak to 0 without resetting the running totals. Mode 0
// disables tracking. Mode 2 reads the peak, or gives -1 when disabled. Mode -1 returns the peak
// and restarts it from the current total. Other modes give -1.
int64_t mem_peak_usage(int32_t mode) {
  switch (mode) {
    case 0: {
      spin_guard g(&g_stats_lock);
      g_stats_enabled.store(false, std::memory_order_release);
      return 0;
    }
    case 1: {
      spin_guard g(&g_stats_lock);
      g_stats_enabled.store(true, std::memory_order_release);
      g_stats_peak = 0;
      return 0;
    }
    case 2:
      return g_stats_enabled.load(std::memory_order_acquire) ? g_stats_peak : -1;
    case -1: {
      spin_guard g(&g_stats_lock);
      if (!g_stats_enabled.load(std::memory_order_relaxed)) return -1;
      const int64_t peak = g_stats_peak;
      g_stats_peak = g_stats_bytes;
      return peak;
    }
    default:
      return -1;
  }
}

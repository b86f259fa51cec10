// Large buffers: whole 2 MB pages at 2 MB boundaries straight from the
// system, advised for huge pages, placed on NUMA nodes by flags and first
// touched by the allocating thread.
#include <linux/mempolicy.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/global.h"
#include "base/report.h"
#include "node/internal.h"
#include "node/node.h"
#include "node/seams.h"
#include "service/service.h"

namespace {

constexpr size_t kPage2M = 2097152;
constexpr size_t kPage4K = 4096;
constexpr const char* kSourceName = "KRT_ialloc";

pthread_mutex_t ialloc_mutex = PTHREAD_MUTEX_INITIALIZER;

struct KRT_node_budget_t {
  int64_t free_bytes;
  int32_t kind;  // -1 not met, 0 DDR, 1 HBM
};

void* system_map(size_t len, int extra_flags) {
  return mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1,
              0);
}
long system_bind(void* addr, size_t len, int mode, const uint64_t* mask, uint64_t maxnode,
                 unsigned flags) {
  return syscall(SYS_mbind, addr, len, mode, mask, maxnode, flags);
}

// Sizes within 2 MB of the top of the address space cannot be rounded; they
// are refused like any other request the system cannot give.
size_t round_to_2m(size_t bytes) { return (bytes + kPage2M - 1) / kPage2M * kPage2M; }
bool roundable(size_t bytes) { return bytes <= SIZE_MAX - (kPage2M - 1); }

// Sum of the named "key: value kB" lines of a meminfo file (the per-node
// ones put "Node n " before the key), or -1 when the file or every key is
// missing.
int64_t meminfo_kb(const char* path, const char* const* keys, int32_t nkeys) {
  FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  int64_t sum = 0;
  bool found = false;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    const char* colon = std::strchr(line, ':');
    if (!colon) continue;
    const char* key = colon;
    while (key > line && key[-1] != ' ') --key;
    for (int32_t i = 0; i < nkeys; ++i)
      if ((size_t)(colon - key) == std::strlen(keys[i]) &&
          std::strncmp(key, keys[i], (size_t)(colon - key)) == 0) {
        sum += std::strtoll(colon + 1, nullptr, 10);
        found = true;
      }
  }
  std::fclose(f);
  return found ? sum : -1;
}

// What the system can give an allocation now, in bytes, or -1 when it does
// not say. Without a binding, pages may come from any node (an interleave
// falls back to other nodes), so the machine's MemAvailable counts; a range
// bound to one node can only use that node's free memory and the file pages
// it could reclaim. Free swap adds to either.
//
// The figure is read under ialloc_mutex, so this process's earlier
// allocations are already touched and counted. Other processes of the node
// allocate at the same time and are not waited for: what they have touched
// is counted, what they have only mapped is not. So a set of requests that
// fits together always passes, in any order; one that only fits apart may
// still pass and meet the out-of-memory killer, which a check inside one
// process cannot prevent without a lock shared by the processes.
int64_t available_bytes(KRT_ialloc_flags_t flags, int32_t node) {
  char path[512];
  int64_t kb;
  if (!(flags & KRT_IALLOC_LOCAL) && (flags & KRT_IALLOC_NODE) && KRT_global.nnodes > 0 &&
      node >= 0) {
    static const char* const keys[] = {"MemFree", "Active(file)", "Inactive(file)", "SReclaimable"};
    format_bounded(path, sizeof path, "%s%s/node%ld/meminfo", KRT_node_root(),
                   "/sys/devices/system/node", (long)node);
    kb = meminfo_kb(path, keys, 4);
  } else {
    static const char* const keys[] = {"MemAvailable"};
    format_bounded(path, sizeof path, "%s/proc/meminfo", KRT_node_root());
    kb = meminfo_kb(path, keys, 1);
  }
  if (kb < 0) return -1;
  const uint64_t swap = KRT_free_swap_reader();
  return kb * 1024 + (int64_t)std::min<uint64_t>(swap, INT64_MAX / 2);
}

// Whether a request of len bytes (rounded) asks for more than the system
// can give, so that touching it would end the process.
bool beyond_memory(KRT_ialloc_flags_t flags, int32_t node, size_t len) {
  const int64_t can_give = available_bytes(flags, node);
  return can_give >= 0 && len > (uint64_t)can_give;
}

void report_failure(size_t len_kb) {
  KRT_print(1, "KRT[%4d, %s] Memory Allocation Error!! Requested size ... %ld kB\n",
            KRT_global.world_rank, KRT_global.host_name, (long)len_kb);
}

// The kB figure of the failure line for a request of bytes.
size_t failure_kb(size_t bytes) {
  return roundable(bytes) ? round_to_2m(bytes) / 1024 : (bytes / kPage2M + 1) * (kPage2M / 1024);
}

void* checked_alloc(uint64_t bytes, int line) { return node_alloc(bytes, kSourceName, line); }

// Node masks and the budget table cover every node number the allocation can
// name: the core table's nodes and HBM nodes and the node argument.
int32_t mask_bits(int32_t node_arg) {
  int32_t largest = node_arg;
  for (int32_t i = 0; i < KRT_global.nthreads; ++i) {
    largest = std::max(largest, KRT_global.core_table[i].node);
    largest = std::max(largest, KRT_global.core_table[i].hbm_node);
  }
  return 64 * ((largest + 1 + 63) / 64) + 64;
}

void set_node(uint64_t* mask, int32_t c, int32_t node) {
  if (node >= 0 && node < c) mask[node / 64] |= uint64_t{1} << (node % 64);
}

void add_ddr_nodes(uint64_t* mask, int32_t c) {
  for (int32_t i = 0; i < KRT_global.nthreads; ++i)
    if (KRT_global.core_table[i].cpu >= 0) set_node(mask, c, KRT_global.core_table[i].node);
}

void add_hbm_nodes(uint64_t* mask, int32_t c) {
  for (int32_t i = 0; i < KRT_global.nthreads; ++i)
    if (KRT_global.core_table[i].hbm_node >= 0)
      set_node(mask, c, KRT_global.core_table[i].hbm_node);
}

void bind_range(void* addr, size_t len, int mode, const uint64_t* mask, int32_t c) {
  KRT_placement.bind(addr, len, mode, mask, (uint64_t)c, MPOL_MF_STRICT);
}

void warn_spread_failed(const uint64_t* mask, int32_t c) {
  KRT_print(1, "KRT[%4d, %s] Warning : memory mapping failed. Node = ", KRT_global.world_rank,
            KRT_global.host_name);
  for (int32_t i = 0; i < KRT_global.nthreads; ++i)
    if (KRT_global.core_table[i].cpu >= 0) KRT_print(1, " %d", KRT_global.core_table[i].node);
  KRT_print(1, " : ");
  KRT_print_node_mask(mask, c);
}

void place(KRT_ialloc_flags_t flags, int32_t node, void* a, size_t len, uint64_t* mask, int32_t c) {
  bool has_ddr = false, has_hbm = false;
  for (int32_t i = 0; i < KRT_global.nthreads; ++i) {
    has_ddr |= KRT_global.core_table[i].node >= 0;
    has_hbm |= KRT_global.core_table[i].hbm_node >= 0;
  }
  bool use_hbm = KRT_global.use_hbm != 0;
  bool hbm_allowed = use_hbm && !(flags & KRT_IALLOC_DDR_ONLY);
  if (flags & KRT_IALLOC_LOCAL) {
    bind_range(a, len, MPOL_LOCAL, mask, c);
  } else if (flags & KRT_IALLOC_NODE) {
    set_node(mask, c, node);
    bind_range(a, len, MPOL_BIND, mask, c);
  } else if (flags & KRT_IALLOC_FAST) {
    use_hbm ? add_hbm_nodes(mask, c) : add_ddr_nodes(mask, c);
    bind_range(a, len, MPOL_INTERLEAVE, mask, c);
  } else if (flags & KRT_IALLOC_SPREAD) {
    if (hbm_allowed && has_ddr && has_hbm) {
      if (my_xbind(a, len, mask, c) == 1) warn_spread_failed(mask, c);
    } else if (has_ddr) {
      add_ddr_nodes(mask, c);
      bind_range(a, len, MPOL_INTERLEAVE, mask, c);
    } else if (hbm_allowed) {
      add_hbm_nodes(mask, c);
      bind_range(a, len, MPOL_INTERLEAVE, mask, c);
    }
  }
}

// The rotation order of the weighted spread: each DDR node ratio times and
// each HBM node once, an HBM node every ratio + 1 positions.
void build_rotation(int32_t* order, int64_t L, const KRT_node_budget_t* table, int32_t c,
                    int64_t ratio) {
  for (int64_t i = 0; i < L; ++i) order[i] = -1;
  int64_t pos = 0;
  for (int64_t pass = 0; pass < ratio + 1 && pos < L; ++pass)
    for (int32_t n = 0; n < c && pos < L; ++n)
      if (table[n].kind == 0) order[pos++] = n;
  // With more HBM nodes than DDR nodes plus one, the positions the DDR passes
  // leave free take the HBM nodes that fall beyond the array.
  int64_t i = 0, spare = 0;
  for (int32_t n = 0; n < c; ++n) {
    if (table[n].kind != 1) continue;
    int64_t at = i * (ratio + 1);
    if (at >= L) {
      while (spare < L && order[spare] >= 0) ++spare;
      if (spare == L) break;
      at = spare;
    }
    order[at] = n;
    ++i;
  }
}

}  // namespace

KRT_placement_ops_t const KRT_placement_system = {system_map, munmap, madvise, system_bind};
KRT_placement_ops_t KRT_placement = KRT_placement_system;

void KRT_ialloc_init() { pthread_mutex_init(&ialloc_mutex, nullptr); }

void KRT_ialloc_finalize() { pthread_mutex_destroy(&ialloc_mutex); }

void* KRT_ialloc_alloc(KRT_ialloc_flags_t flags, int32_t node, size_t bytes) {
  if (!roundable(bytes)) {
    report_failure(failure_kb(bytes));
    return nullptr;
  }
  size_t len = round_to_2m(bytes);
  if (len == 0) return nullptr;
  pthread_mutex_lock(&ialloc_mutex);
  int32_t c = mask_bits((flags & KRT_IALLOC_NODE) ? node : -1);
  auto* mask = (uint64_t*)checked_alloc((uint64_t)c / 8, 171);
  std::memset(mask, 0, (size_t)c / 8);

  char* a;
  bool explicit_huge = KRT_global.hugepage_mode == 1;
  // A mapping beyond the memory succeeds and the first touch is killed, so
  // such a request fails here. Explicit huge pages are reserved by the
  // mapping itself, which refuses what the pool cannot give.
  void* start = !explicit_huge && beyond_memory(flags, node, len)
                    ? MAP_FAILED
                    : KRT_placement.map(explicit_huge ? len : len + kPage2M,
                                        explicit_huge ? MAP_HUGETLB : 0);
  if (start == MAP_FAILED) {
    report_failure(len / 1024);
    mem_free(mask);
    pthread_mutex_unlock(&ialloc_mutex);
    return nullptr;
  }
  if (explicit_huge) {
    a = static_cast<char*>(start);
  } else {
    auto s = reinterpret_cast<uintptr_t>(start);
    a = reinterpret_cast<char*>((s + kPage2M - 1) / kPage2M * kPage2M);
    size_t lead = (size_t)(a - static_cast<char*>(start));
    if (lead > 0) KRT_placement.unmap(start, lead);
    if (lead < kPage2M) KRT_placement.unmap(a + len, kPage2M - lead);
  }

  bool no_huge = (flags & KRT_IALLOC_NO_HUGEPAGE) || KRT_global.hugepage_mode < 0;
  KRT_placement.advise(a, len, no_huge ? MADV_NOHUGEPAGE : MADV_HUGEPAGE);
  if (KRT_global.nnodes > 0) place(flags, node, a, len, mask, c);

  if (!(flags & (KRT_IALLOC_LOCAL | KRT_IALLOC_NO_TOUCH)))
    for (size_t off = 0; off < len; off += kPage4K)
      *reinterpret_cast<volatile int32_t*>(a + off) = 0;
  mem_free(mask);
  pthread_mutex_unlock(&ialloc_mutex);
  return a;
}

void KRT_ialloc_free(void* addr, size_t bytes) {
  size_t len = round_to_2m(bytes);
  if (len == 0) return;
  pthread_mutex_lock(&ialloc_mutex);
  KRT_placement.unmap(addr, len);
  pthread_mutex_unlock(&ialloc_mutex);
}

size_t KRT_ialloc_mapped_bytes(size_t bytes) {
  return roundable(bytes) ? round_to_2m(bytes) : SIZE_MAX;
}

int64_t KRT_ialloc_available_bytes() { return available_bytes(KRT_IALLOC_SPREAD, -1); }

void KRT_ialloc_report_refused(size_t len) { report_failure(failure_kb(len)); }

int32_t my_xbind(void* start, size_t len, uint64_t* mask, int32_t c) {
  auto* table = (KRT_node_budget_t*)checked_alloc((uint64_t)c * sizeof(KRT_node_budget_t), 171);
  for (int32_t n = 0; n < c; ++n) table[n] = KRT_node_budget_t{0, -1};
  int64_t d = 0, h = 0, min_ddr = 0, min_hbm = 0;
  auto meet = [&](int32_t n, int32_t kind, int64_t& count, int64_t& smallest) {
    if (n < 0 || n >= c || table[n].kind != -1) return;
    int64_t bytes = KRT_node_free_kb(n) * 1024;
    table[n] = KRT_node_budget_t{bytes, kind};
    if (count == 0 || bytes < smallest) smallest = bytes;
    ++count;
  };
  for (int32_t i = 0; i < KRT_global.nthreads; ++i) {
    const KRT_core_t& e = KRT_global.core_table[i];
    if (e.cpu >= 0) meet(e.node, 0, d, min_ddr);
    if (e.hbm_node >= 0) meet(e.hbm_node, 1, h, min_hbm);
  }
  int64_t ratio = min_hbm == 0 ? 1 : std::max<int64_t>(min_ddr / min_hbm, 1);

  if (h * min_hbm > (int64_t)len) {
    add_hbm_nodes(mask, c);
    bind_range(start, len, MPOL_INTERLEAVE, mask, c);
    mem_free(table);
    return 0;
  }

  int64_t L = d * ratio + h;
  if (L == 0) {
    mem_free(table);
    return 1;
  }
  auto* order = (int32_t*)checked_alloc((uint64_t)L * sizeof(int32_t), 171);
  build_rotation(order, L, table, c, ratio);

  auto* piece_mask = (uint64_t*)checked_alloc((uint64_t)c / 8, 171);
  int32_t result = 1;
  size_t remaining = len;
  char* address = static_cast<char*>(start);
  int64_t refusals = 0;
  for (int64_t pos = 0; refusals < L; pos = (pos + 1) % L) {
    int32_t n = order[pos];
    size_t piece = std::min(remaining, kPage2M);
    if (n >= 0 && table[n].free_bytes > (int64_t)(piece + kPage2M)) {
      table[n].free_bytes -= (int64_t)piece;
      std::memset(piece_mask, 0, (size_t)c / 8);
      set_node(piece_mask, c, n);
      bind_range(address, piece, MPOL_BIND, piece_mask, c);
      refusals = 0;
      remaining -= piece;
      address += piece;
      if (remaining == 0) {
        result = 0;
        break;
      }
    } else {
      ++refusals;
    }
  }
  mem_free(piece_mask);
  mem_free(order);
  mem_free(table);
  return result;
}

void KRT_print_node_mask(const uint64_t* mask, int32_t nbits) {
  KRT_print(1, "NodeMask = ");
  char line[65];
  int32_t used = 0;
  for (int32_t bit = nbits - 1; bit >= 0; --bit) {
    line[used++] = (mask[bit / 64] >> (bit % 64)) & 1 ? '1' : '0';
    if (used == 64 || bit == 0) {
      line[used] = 0;
      KRT_print(1, "%s", line);
      used = 0;
    }
  }
  KRT_print(1, "\n");
}

int64_t KRT_node_free_kb(int64_t node) {
  char path[512];
  if (node < 0)
    format_bounded(path, sizeof path, "%s/proc/meminfo", KRT_node_root());
  else
    format_bounded(path, sizeof path, "%s%s/node%ld/meminfo", KRT_node_root(),
                   "/sys/devices/system/node", (long)node);
  FILE* f = std::fopen(path, "r");
  if (!f) {
    KRT_print(1, "Can't open %s\n", path);
    service_exit(1);
    return 0;
  }
  const char* key = KRT_global.hugepage_mode != 0 ? "MemTotal" : "MemFree";
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    const char* at = std::strstr(line, key);
    if (!at) continue;
    std::fclose(f);
    const char* blank = std::strchr(at, ' ');
    return blank ? std::strtoll(blank, nullptr, 10) : 0;
  }
  std::fclose(f);
  return 0;
}

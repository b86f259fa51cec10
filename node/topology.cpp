// Node topology from sysfs and the environment lists, and the core table
// that says which CPUs this process uses and in which order.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/global.h"
#include "base/report.h"
#include "node/internal.h"
#include "node/node.h"
#include "node/seams.h"
#include "service/service.h"

namespace {

constexpr const char* kSourceName = "KRT_global";
constexpr int kPathLen = 512;   // fixture roots make paths longer than sysfs's own
constexpr int kTextLen = 1024;  // one read of a list or distance file
constexpr int kItemLen = 128;   // one comma-separated item

int32_t possible_cpus;
int32_t possible_nodes;
KRT_cpu_t* cpu_records;
char topology_env_buf[256];
char sysfs_root[256];

void* checked_alloc(uint64_t bytes, int line) { return node_alloc(bytes, kSourceName, line); }

void cut_at_newline(char* text) {
  char* nl = std::strchr(text, '\n');
  if (nl) *nl = 0;
}

// Splits an item of the list syntax. Returns false for an item without '-'
// (value in *start); true for a range, the first '-' read as a separator.
bool read_item(const char* item, int32_t* start, int32_t* end) {
  char buf[kItemLen];
  size_t n = strnlen(item, kItemLen - 1);
  std::memcpy(buf, item, n);
  buf[n] = 0;
  char* dash = std::strchr(buf, '-');
  if (!dash) {
    *start = (int32_t)std::strtol(buf, nullptr, 10);
    return false;
  }
  // strtol skips the newline as white space, so "-5" reads as 5 to 5.
  *dash = '\n';
  *start = (int32_t)std::strtol(buf, nullptr, 10);
  *end = (int32_t)std::strtol(dash, nullptr, 10);
  return true;
}

// Calls fn(item) for every comma-separated item of text, each cut to
// kItemLen - 1 characters; a comma at the very end ends the list.
template <typename Fn>
void for_each_item(const char* text, Fn fn) {
  if (!text || !*text) return;
  const char* p = text;
  for (;;) {
    const char* comma = std::strchr(p, ',');
    size_t len = comma ? (size_t)(comma - p) : std::strlen(p);
    char item[kItemLen];
    size_t n = std::min(len, (size_t)kItemLen - 1);
    std::memcpy(item, p, n);
    item[n] = 0;
    fn(item);
    if (!comma || comma[1] == 0) return;
    p = comma + 1;
  }
}

void invalid_list(const char* text) {
  KRT_print(1, "KRT[%s] : Invalid input data in ListOfArray : %s\n", KRT_global.host_name, text);
}

void path_of(char* path, const char* pattern, int32_t number) {
  char tail[kPathLen];
  format_bounded(tail, sizeof tail, pattern, number);
  format_bounded(path, kPathLen, "%s%s", sysfs_root, tail);
}

// One read of a sysfs file into text, cut at its first newline; false when
// the file does not open.
bool read_text(const char* path, char (&text)[kTextLen]) {
  std::memset(text, 0, sizeof text);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  ssize_t got = read(fd, text, kTextLen - 1);
  (void)got;
  close(fd);
  cut_at_newline(text);
  return true;
}

// Reads one list file into list (its first fill entries set to -1 first);
// false when the file does not open.
bool read_list_file(const char* path, int32_t* list, int32_t fill, int32_t capacity) {
  for (int64_t i = 0; i < fill; ++i) list[i] = -1;
  char text[kTextLen];
  if (!read_text(path, text)) return false;
  ListOfArray(text, list, capacity);
  return true;
}

// Smallest CPU number among the first possible_cpus entries; -1 for none.
int32_t smallest_cpu(const int32_t* list) {
  int32_t best = -1;
  for (int64_t i = 0; i < possible_cpus; ++i)
    if (list[i] >= 0 && (best < 0 || list[i] < best)) best = list[i];
  return best;
}

KRT_cpu_t* record_of(int32_t cpu) {
  return cpu >= 0 && cpu < possible_cpus ? &cpu_records[cpu] : nullptr;
}

// Reads a node's distance line into the first possible_nodes entries.
bool read_distances(int32_t n, int32_t* list) {
  for (int64_t i = 0; i < possible_nodes; ++i) list[i] = -1;
  char path[kPathLen];
  path_of(path, "/sys/devices/system/node/node%d/distance", n);
  char text[kTextLen];
  if (!read_text(path, text)) return false;
  const char* p = text;
  for (int64_t i = 0; i < possible_nodes; ++i) {
    char* after;
    long v = std::strtol(p, &after, 10);
    if (after == p) break;
    list[i] = (int32_t)v;
    p = after;
  }
  return true;
}

// Attaches every memory-only node to the CPUs of its nearest CPU node.
void attach_memory_only_nodes(int32_t* list, int32_t capacity) {
  KRT_global.use_hbm = 0;
  char path[kPathLen];
  for (int32_t n = 0; n < possible_nodes; ++n) {
    path_of(path, "/sys/devices/system/node/node%d/cpulist", n);
    if (!read_list_file(path, list, possible_cpus, capacity)) continue;
    if (smallest_cpu(list) >= 0) continue;
    if (!read_distances(n, list)) continue;
    int32_t nearest = 0, second = 0;
    for (int32_t j = 1; j < possible_nodes; ++j) {
      if (list[second] > list[j]) second = j;
      if (list[nearest] > list[second]) std::swap(nearest, second);
    }
    for (int64_t i = 0; i < possible_cpus; ++i) {
      if (cpu_records[i].node == second) {
        cpu_records[i].hbm_node = n;
        KRT_global.use_hbm = 1;
      }
    }
  }
}

void read_presence(int32_t* list, int32_t capacity) {
  char path[kPathLen];
  path_of(path, "/sys/devices/system/cpu/online", 0);
  if (read_list_file(path, list, possible_cpus, capacity))
    for (int64_t i = 0; i < possible_cpus; ++i)
      if (KRT_cpu_t* r = record_of(list[i])) r->present = 1;
  path_of(path, "/sys/devices/system/cpu/offline", 0);
  if (read_list_file(path, list, possible_cpus, capacity))
    for (int64_t i = 0; i < possible_cpus; ++i)
      if (KRT_cpu_t* r = record_of(list[i])) r->present = 0;
}

// Whether the variable holds a list that choose_cpus will read: set, not
// empty, and short enough for the buffer.
bool env_list_given(const char* name) {
  return env_read(name, topology_env_buf, sizeof topology_env_buf) > 0;
}

// Without a list of its own the process uses the CPUs it may run on: a
// launcher or batch system that binds each process, or taskset, gives it a
// share of the node, and threads bound outside that share would crowd the
// node's other processes. A process that may run everywhere keeps every CPU.
void keep_allowed_cpus() {
  if (env_list_given("KRT_HOST_NODE") || env_list_given("KRT_HOST_CORE")) return;
  const int32_t nwords = (possible_cpus + 63) / 64;
  auto* allowed = (uint64_t*)checked_alloc((uint64_t)nwords * sizeof(uint64_t), 366);
  std::memset(allowed, 0, (size_t)nwords * sizeof(uint64_t));
  if (KRT_cpu_affinity_reader(allowed, nwords))
    for (int32_t c = 0; c < possible_cpus; ++c)
      if (!((allowed[c / 64] >> (c % 64)) & 1)) cpu_records[c].present = 0;
  mem_free(allowed);
}

// One pass of the cache groups: true when the file named a CPU for any CPU.
bool group_pass(const char* pattern, int32_t KRT_cpu_t::*field, int32_t* list, int32_t capacity) {
  bool any = false;
  char path[kPathLen];
  for (int32_t i = 0; i < possible_cpus; ++i) {
    path_of(path, pattern, i);
    if (!read_list_file(path, list, possible_cpus, capacity)) continue;
    int32_t first = smallest_cpu(list);
    if (first < 0) continue;
    cpu_records[i].*field = first;
    any = true;
  }
  return any;
}

void sort_records() {
  std::qsort(cpu_records, (size_t)possible_cpus, sizeof(KRT_cpu_t), KRT_compare_cpu_records);
}

// Keeps the hardware threads of each core that ht_mode asks for.
void apply_ht_mode() {
  if (KRT_global.ht_mode > 0) return;
  bool keep_last = KRT_global.ht_mode < 0;
  for (int64_t i = 0; i < possible_cpus;) {
    int64_t j = i + 1;
    while (j < possible_cpus && cpu_records[j].core_group == cpu_records[i].core_group) ++j;
    for (int64_t k = i; k < j; ++k) {
      bool kept = keep_last ? k == j - 1 : k == i;
      if (!kept) cpu_records[k].present = 0;
    }
    i = j;
  }
}

// Each group number becomes the position of the first present record of its
// run.
void renumber_groups() {
  int32_t KRT_cpu_t::*fields[] = {&KRT_cpu_t::core_group, &KRT_cpu_t::l2_group,
                                  &KRT_cpu_t::l3_group};
  for (auto field : fields) {
    int32_t prev_value = -1, prev_number = -1;
    for (int32_t p = 0; p < possible_cpus && cpu_records[p].present; ++p) {
      int32_t v = cpu_records[p].*field;
      if (v != prev_value) {
        prev_value = v;
        prev_number = p;
      }
      cpu_records[p].*field = prev_number;
    }
  }
}

// A record named again moves to its later position but counts once.
struct chooser_t {
  int32_t last_order = 0;
  int32_t chosen = 0;
  void choose(KRT_cpu_t& r) {
    if (r.order == 0) ++chosen;
    r.order = ++last_order;
  }
};

// Reads an environment list into a fresh array of capacity entries; null
// when the variable is unset, empty or too long.
int32_t* read_env_list(const char* name, int32_t capacity) {
  if (env_read(name, topology_env_buf, sizeof topology_env_buf) <= 0) return nullptr;
  char text[kTextLen];
  strncpy_s(text, sizeof text, topology_env_buf, sizeof text);
  text[kTextLen - 1] = 0;
  cut_at_newline(text);
  auto* list = (int32_t*)checked_alloc((uint64_t)capacity * sizeof(int32_t), 366);
  for (int64_t i = 0; i < capacity; ++i) list[i] = -1;
  ListOfArray(text, list, capacity);
  return list;
}

int32_t choose_cpus() {
  chooser_t c;
  int32_t present = 0;
  while (present < possible_cpus && cpu_records[present].present) ++present;

  if (int32_t* list = read_env_list("KRT_HOST_NODE", possible_nodes + 1)) {
    for (int64_t e = 0; e < possible_nodes; ++e) {
      int32_t entry = list[e];
      if (entry < 0) continue;
      for (int32_t p = 0; p < present; ++p) {
        KRT_cpu_t& r = cpu_records[p];
        if (r.hbm_node == entry) {
          r.node = entry;
          r.hbm_node = -1;
          c.choose(r);
        } else if (r.node == entry) {
          c.choose(r);
        }
      }
    }
    mem_free(list);
  } else if (int32_t* list = read_env_list("KRT_HOST_CORE", possible_cpus + 1)) {
    for (int64_t e = 0; e < possible_cpus; ++e) {
      int32_t entry = list[e];
      if (entry < 0) continue;
      for (int32_t p = 0; p < present; ++p)
        if (cpu_records[p].cpu == entry) c.choose(cpu_records[p]);
    }
    mem_free(list);
  } else {
    for (int32_t p = 0; p < present; ++p) c.choose(cpu_records[p]);
  }
  return c.chosen;
}

void build_core_table() {
  KRT_global.core_table =
      (KRT_core_t*)checked_alloc((uint64_t)KRT_global.nthreads * sizeof(KRT_core_t), 696);
  auto* counters = (int32_t*)checked_alloc((uint64_t)possible_nodes * sizeof(int32_t), 703);
  for (int64_t n = 0; n < possible_nodes; ++n) counters[n] = 0;
  int32_t filled = 0;
  for (int32_t p = 0; p < possible_cpus && filled < KRT_global.nthreads; ++p) {
    const KRT_cpu_t& r = cpu_records[p];
    if (!r.present || r.order == 0) continue;
    KRT_core_t& e = KRT_global.core_table[filled++];
    e.cpu = r.cpu;
    e.l2_group = r.l2_group;
    e.node = r.node;
    e.hbm_node = r.hbm_node;
    bool counted = r.node >= 0 && r.node < possible_nodes;
    e.node_index = counted ? counters[r.node]++ : 0;
    e.taken = 0;
  }
  mem_free(counters);
}

}  // namespace

bool KRT_cpu_affinity_system(uint64_t* words, int32_t nwords) {
  const int ncpus = 64 * nwords;
  cpu_set_t* set = CPU_ALLOC(ncpus);
  if (!set) return false;
  const size_t size = CPU_ALLOC_SIZE(ncpus);
  CPU_ZERO_S(size, set);
  const bool known = sched_getaffinity(0, size, set) == 0;
  if (known)
    for (int c = 0; c < ncpus; ++c)
      if (CPU_ISSET_S(c, size, set)) words[c / 64] |= uint64_t{1} << (c % 64);
  CPU_FREE(set);
  return known;
}

KRT_cpu_affinity_fn KRT_cpu_affinity_reader = KRT_cpu_affinity_system;

void KRT_node_set_root(const char* prefix) {
  format_bounded(sysfs_root, sizeof sysfs_root, "%s", prefix ? prefix : "");
}

const char* KRT_node_root() { return sysfs_root; }

void ListOfArray(const char* text, int32_t* out, int32_t capacity) {
  int64_t count = 0;
  bool full = false;
  auto append = [&](int64_t v) {
    if (count >= capacity) {
      full = true;
      return false;
    }
    out[count++] = (int32_t)v;
    return true;
  };
  for_each_item(text, [&](const char* item) {
    if (full) return;
    int32_t start, end;
    if (!read_item(item, &start, &end)) {
      if (start >= 0) append(start);
      return;
    }
    if (start < 0 || end < 0) invalid_list(text);
    int64_t step = start <= end ? 1 : -1;
    for (int64_t v = start;; v += step) {
      if (!append(v) || v == end) break;
    }
  });
  if (full) invalid_list(text);
}

int32_t KRT_count_list_entries(const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  char text[256];
  std::memset(text, 0, sizeof text);
  ssize_t got = read(fd, text, sizeof text);
  (void)got;
  text[sizeof text - 1] = 0;
  cut_at_newline(text);
  close(fd);
  int64_t count = 0;
  for_each_item(text, [&](const char* item) {
    int32_t start, end;
    if (!read_item(item, &start, &end))
      count += 1;
    else if (start >= 0 && end >= 0 && start <= end)
      count += (int64_t)end - start + 1;
  });
  return (int32_t)std::min<int64_t>(count, INT32_MAX);
}

int KRT_compare_cpu_records(const void* a, const void* b) {
  const auto* l = static_cast<const KRT_cpu_t*>(a);
  const auto* r = static_cast<const KRT_cpu_t*>(b);
  if (l->present && !r->present) return -1;
  if (!l->present && r->present) return 1;
  if (!l->present) return l->cpu - r->cpu;
  int32_t KRT_cpu_t::*keys[] = {&KRT_cpu_t::order,    &KRT_cpu_t::node,       &KRT_cpu_t::l3_group,
                                &KRT_cpu_t::l2_group, &KRT_cpu_t::core_group, &KRT_cpu_t::cpu};
  for (auto key : keys)
    if (l->*key != r->*key) return l->*key - r->*key;
  return 0;
}

void KRT_global_init() {
  char path[kPathLen];
  path_of(path, "/sys/devices/system/cpu/possible", 0);
  possible_cpus = KRT_count_list_entries(path);
  path_of(path, "/sys/devices/system/node/possible", 0);
  possible_nodes = KRT_count_list_entries(path);

  cpu_records = (KRT_cpu_t*)checked_alloc((uint64_t)possible_cpus * sizeof(KRT_cpu_t), 600);
  for (int32_t i = 0; i < possible_cpus; ++i) {
    cpu_records[i] = KRT_cpu_t{};
    cpu_records[i].cpu = i;
    cpu_records[i].hbm_node = -1;
  }
  int32_t capacity = std::max(possible_nodes, possible_cpus);
  auto* list = (int32_t*)checked_alloc((uint64_t)capacity * sizeof(int32_t), 366);

  for (int32_t n = 0; n < possible_nodes; ++n) {
    path_of(path, "/sys/devices/system/node/node%d/cpulist", n);
    if (!read_list_file(path, list, possible_cpus, capacity)) continue;
    for (int64_t i = 0; i < possible_cpus; ++i) {
      if (KRT_cpu_t* r = record_of(list[i]))
        r->node = r->core_group = r->l2_group = r->l3_group = n;
    }
  }
  if (KRT_global.use_hbm) attach_memory_only_nodes(list, capacity);
  read_presence(list, capacity);
  keep_allowed_cpus();

  group_pass("/sys/devices/system/cpu/cpu%d/cache/index3/shared_cpu_list", &KRT_cpu_t::l3_group,
             list, capacity);
  group_pass("/sys/devices/system/cpu/cpu%d/cache/index2/shared_cpu_list", &KRT_cpu_t::l2_group,
             list, capacity);
  if (!group_pass("/sys/devices/system/cpu/cpu%d/cache/index0/shared_cpu_list",
                  &KRT_cpu_t::core_group, list, capacity))
    group_pass("/sys/devices/system/cpu/cpu%d/topology/thread_siblings_list",
               &KRT_cpu_t::core_group, list, capacity);
  mem_free(list);

  sort_records();
  apply_ht_mode();
  sort_records();
  renumber_groups();

  KRT_global.nthreads = choose_cpus();
  sort_records();
  if (KRT_global.nthreads == 0) {
    KRT_print(1,
              "KRT[%s] : This system doesn't have any CPUs, or KRT_HOST_CORE, KRT_HOST_NODE may "
              "be specified wrongly.\n",
              KRT_global.host_name);
    service_exit(1);
    return;
  }

  // Runs of equal nodes along the order of use, before the thread cap.
  int32_t runs = 0, prev_node = 0;
  for (int32_t p = 0; p < possible_cpus; ++p) {
    const KRT_cpu_t& r = cpu_records[p];
    if (!r.present || r.order == 0) continue;
    if (runs == 0 || r.node != prev_node) ++runs;
    prev_node = r.node;
  }
  KRT_global.nnodes = runs;
  if (KRT_global.max_threads > 0)
    KRT_global.nthreads = std::min(KRT_global.nthreads, KRT_global.max_threads);

  build_core_table();
  mem_free(cpu_records);
  cpu_records = nullptr;

  KRT_global.node_scratch = nullptr;
  KRT_global.node_scratch_len = nullptr;
  if (KRT_global.kernels.upd_bf16) {
    KRT_global.node_scratch =
        (float**)checked_alloc((uint64_t)possible_nodes * sizeof(float*), 762);
    KRT_global.node_scratch_len =
        (int64_t*)checked_alloc((uint64_t)possible_nodes * sizeof(int64_t), 763);
    for (int64_t n = 0; n < possible_nodes; ++n) {
      KRT_global.node_scratch[n] = nullptr;
      KRT_global.node_scratch_len[n] = 0;
    }
  }
  if (KRT_global.nthreads == 1) KRT_global.lookahead = 0;
}

void KRT_global_free() {
  if (KRT_global.kernels.upd_bf16) {
    mem_free(KRT_global.node_scratch_len);
    mem_free(KRT_global.node_scratch);
  }
  mem_free(KRT_global.core_table);
}

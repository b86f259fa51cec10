// One thread per CPU: each thread binds itself to the next free entry of the
// core table.
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/global.h"
#include "base/report.h"
#include "node/node.h"
#include "node/seams.h"
#include "service/service.h"

namespace {

// A set of 1024 CPUs holding only cpu; empty when cpu cannot be expressed.
cpu_set_t single_cpu_set(int32_t cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // CPU numbers outside 0 to CPU_SETSIZE - 1 leave the set empty. sched_setaffinity refuses an
  // empty set, so the caller reports a failure instead of binding elsewhere.
  if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
  return set;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Any other character, such as the commas and newline of a shared_cpu_map line, counts as 0 and
  // adds no bits.
  return 0;
}

}  // namespace

int32_t KRT_bind_to_next_core() {
  int32_t n = KRT_global.nthreads;
  const char* host = KRT_global.host_name;
  if (n <= 0) {
    KRT_print(1, "KRT[%s] sched_setaffinity : %d specified, but this node has only %d cores\n",
              host, 0, n);
    return 0;
  }
  // The thread takes the first entry whose taken flag is 0; with no free entry it prints the same
  // overflow message and binds nothing.
  int32_t i = 0;
  while (i < n && KRT_global.core_table[i].taken) ++i;
  if (i == n) {
    KRT_print(1, "KRT[%s] sched_setaffinity : %d specified, but this node has only %d cores\n",
              host, n, n);
    return 0;
  }
  // The entry is the thread's whatever the system call says.
  KRT_global.core_table[i].taken = 1;
  // Binds only the calling thread (pid 0) to the entry's CPU; the function returns 0 whether or
  // not this succeeds.
  cpu_set_t set = single_cpu_set(KRT_global.core_table[i].cpu);
  if (sched_setaffinity(0, sizeof set, &set) != 0)
    KRT_print(1, "KRT[%s] sched_setaffinity failed ... %d\n", host, i);
  return 0;
}

void KRT_bind_other_tasks() {
  const char* dir_name = "/proc/self/task";
  pid_t pid = getpid();
  DIR* dir = opendir(dir_name);
  if (!dir) {
    KRT_print(1, "Warning : Can not open Directory : %s\n", dir_name);
    return;
  }
  // Every task is pinned to the CPU of core-table entry 0, except the . and .. entries and the
  // task whose id equals the process id.
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    long tid = std::strtol(e->d_name, nullptr, 10);
    if (tid <= 0 || tid == pid) continue;
    int32_t cpu = KRT_global.core_table[0].cpu;
    cpu_set_t set = single_cpu_set(cpu);
    if (sched_setaffinity((pid_t)tid, sizeof set, &set) != 0)
      KRT_print(1, "KRT[%s] sched_setaffinity for MPI failed ... %d\n", KRT_global.host_name, cpu);
  }
  closedir(dir);
}

int32_t KRT_cache_sharing_count(int32_t index) {
  char path[512];
  format_bounded(path, sizeof path, "%s%s/cpu0/cache/index%d/shared_cpu_map", KRT_node_root(),
                 "/sys/devices/system/cpu", index);
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  char line[512];
  if (!std::fgets(line, sizeof line, f)) line[0] = 0;
  std::fclose(f);
  int32_t count = 0;
  // Sums the set bits of each hex digit: a line "00000000,0000000f" counts 4, and a missing or
  // empty file gives 0.
  for (const char* p = line; *p; ++p) count += __builtin_popcount(hex_digit_value(*p));
  return count;
}

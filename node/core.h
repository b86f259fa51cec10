// One core-table entry: the CPU a thread of this process is bound to.
#pragma once
#include <cstdint>

struct KRT_core_t {
  int32_t cpu;         // CPU the thread is bound to
  int32_t l2_group;    // level-2 cache group, renumbered
  int32_t node;        // NUMA node of the CPU
  int32_t hbm_node;    // memory-only node attached to the CPU's node; -1 for none
  int32_t node_index;  // earlier entries with the same node
  int32_t taken;       // 1 once a thread has bound itself to the entry
};

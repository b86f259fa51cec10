// Chunk-queue helpers of the factorization pipeline (private to solver/):
// the lock, the lock-free counter reads, take, complete and the ring's
// lock-free completion. The protocol is described beside KRT_chunk_queue_t.
#pragma once
#include <sched.h>

#include <atomic>
#include <cstdint>

#include "solver/panel.h"

namespace krt_panel {

inline void queue_lock(KRT_chunk_queue_t* q) {
  for (;;) {
    while (q->lock.load(std::memory_order_relaxed) != 0) sched_yield();
    if (q->lock.exchange(1, std::memory_order_acquire) == 0) return;
  }
}

inline void queue_unlock(KRT_chunk_queue_t* q) { q->lock.store(0, std::memory_order_release); }

// Counter reads without the lock.
inline int32_t untaken(const KRT_chunk_queue_t* q) {
  return q->untaken.load(std::memory_order_acquire);
}
inline int32_t unfinished(const KRT_chunk_queue_t* q) {
  return q->unfinished.load(std::memory_order_acquire);
}

// A chunk handed out by take: its size (0 or less: none), status index and
// the cursors of its input and output.
struct chunk_t {
  int32_t size;
  int32_t idx;
  char* src;
  char* dst;
};

// Readiness against a queue this one depends on: the next chunk of `size`
// may be taken only when every one of its rows or columns, counted from the
// end, is finished in `dep` (dep's unfinished counts from the end as well).
// Returns the chunk size allowed, 0 when not ready.
inline int32_t ready(int32_t left, const KRT_chunk_queue_t* dep, int32_t size) {
  if (dep) {
    int32_t v = unfinished(dep);
    if (v > 0) return left - v < size ? 0 : size;
  }
  return left < size ? left : size;
}

// Takes the next chunk when dep allows it. The cursors move by the chunk's
// rows or columns times the bytes per row or column of input and output.
inline chunk_t take(KRT_chunk_queue_t* q, int32_t size, const KRT_chunk_queue_t* dep,
                    int64_t src_unit, int64_t dst_unit) {
  chunk_t c{0, 0, nullptr, nullptr};
  queue_lock(q);
  int32_t left = q->untaken.load(std::memory_order_relaxed);
  c.size = ready(left, dep, size);
  if (c.size > 0) {
    c.idx = (left - 1) / size;
    q->untaken.store(c.idx > 0 ? left - size : 0, std::memory_order_release);
    c.src = q->src;
    c.dst = q->dst;
    q->src += c.size * src_unit;
    q->dst += c.size * dst_unit;
  }
  queue_unlock(q);
  return c;
}

// Publishes a finished chunk; unfinished then drops over the finished prefix.
inline void complete(KRT_chunk_queue_t* q, const chunk_t& c, int32_t size) {
  queue_lock(q);
  q->status[c.idx].store(0, std::memory_order_relaxed);
  int32_t left = q->unfinished.load(std::memory_order_relaxed);
  if (left > 0 && c.idx == (left - 1) / size) {
    for (int32_t i = c.idx;; --i) {
      if (i == 0) {
        left = 0;
        break;
      }
      left -= size;
      if (q->status[i - 1].load(std::memory_order_relaxed) != 0) break;
    }
    q->unfinished.store(left, std::memory_order_release);
  }
  queue_unlock(q);
}

// The ring's thread marks a received chunk done on a process where no chunk
// operation touches the queue: no lock, but release stores for the readers.
inline void received(KRT_chunk_queue_t* q, int32_t chunk, int32_t chunk_len) {
  int32_t left = q->untaken.load(std::memory_order_relaxed);
  q->status[(left - 1) / chunk_len].store(0, std::memory_order_relaxed);
  q->untaken.store(left - chunk, std::memory_order_release);
  q->unfinished.store(q->unfinished.load(std::memory_order_relaxed) - chunk,
                      std::memory_order_release);
}

inline void add(KRT_panel_stat_t& s, double v) { s.fetch_add(v, std::memory_order_relaxed); }

}  // namespace krt_panel

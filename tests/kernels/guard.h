// Buffers that end (and begin) at an inaccessible page, so a kernel that
// reads or writes one element past its extent faults at once.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

template <class T>
class guarded {
 public:
  // count elements whose last one ends at the upper guard page; every
  // element starts as a NaN (integers: all ones) so stray reads show.
  explicit guarded(int64_t count) : count_(count) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = static_cast<size_t>(count) * sizeof(T);
    data_pages_ = (bytes + page - 1) / page;
    len_ = (data_pages_ + 2) * page;
    base_ = static_cast<char*>(
        mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_, page, PROT_NONE);
    mprotect(base_ + (data_pages_ + 1) * page, page, PROT_NONE);
    p_ = reinterpret_cast<T*>(base_ + (data_pages_ + 1) * page - bytes);
    fill_nan();
  }
  ~guarded() { munmap(base_, len_); }
  guarded(const guarded&) = delete;
  guarded& operator=(const guarded&) = delete;

  void fill_nan() {
    for (int64_t i = 0; i < count_; ++i) {
      if constexpr (std::is_floating_point_v<T>)
        p_[i] = std::numeric_limits<T>::quiet_NaN();
      else
        std::memset(&p_[i], 0xFF, sizeof(T));
    }
  }
  T* get() const { return p_; }
  T& operator[](int64_t i) const { return p_[i]; }
  int64_t size() const { return count_; }

 private:
  int64_t count_;
  size_t data_pages_ = 0, len_ = 0;
  char* base_ = nullptr;
  T* p_ = nullptr;
};

// Bit patterns, so NaNs and signed zeros compare exactly.
inline uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}
inline uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// Kernel fan-outs: one kernel-table slot called by every thread of the pool
// on its own share of rows, columns or elements.
#include <algorithm>

#include "base/global.h"
#include "base/report.h"
#include "node/node.h"
#include "node/share.h"

namespace {

// One argument block serves all three matrix-vector slots: a is untyped, and gemv_task casts it to
// float or double by its Elem parameter.
struct KRT_gemv_args_t {
  int32_t m, n;
  const void* a;  // float for sdgemv_sub, double for dgemv_sub and dgemv_neg
  int32_t lda;
  const double* x;
  double* y;
};

struct KRT_absum_args_t {
  int32_t m, n;
  const double* a;
  int32_t lda;
  double* sums;
};

struct KRT_vec_args_t {
  int32_t n;
  const double* x;
  double* y;
};

struct KRT_convert_args_t {
  int32_t m, n;
  const double* a;
  int32_t lda;
  float* b;
  int32_t ldb;
};

struct KRT_touch_args_t {
  int32_t spare;
  // units is the count split among threads; each unit is unit_len floats of buf.
  int32_t units;
  float* buf;
  int32_t unit_len;
};

// Shared by every post; at most one is outstanding.
KRT_gemv_args_t post_sdgemv_args;

const KRT_kernel_table_t& kt() { return KRT_global.kernels; }

// Runs body(start, count) on this thread's share when it is not empty.
template <typename Body>
void on_share(int32_t tid, int32_t T, int32_t total, Body body) {
  KRT_share_t s = share_of(tid, T, total);
  // Empty shares are skipped, so no kernel is ever called from here with a count of 0.
  if (s.end > s.start) body((int64_t)s.start, (int64_t)s.end - s.start);
}

// Rows of a matrix-vector slot; Workers says whether the main thread sits
// out (share tid - 1 of T - 1).
template <auto Slot, typename Elem, bool Workers = false>
void gemv_task(int32_t tid, int32_t T, int32_t, void* arg) {
  const auto* p = static_cast<const KRT_gemv_args_t*>(arg);
  // With Workers, thread 0 is left out: for T = 4, tids 1, 2 and 3 take shares 0, 1 and 2 of 3.
  int32_t share = Workers ? tid - 1 : tid, parties = Workers ? T - 1 : T;
  // Rows are split: A and y advance by s because A is column-major with unit row stride. Every
  // thread reads all of x and writes only its own rows of y.
  on_share(share, parties, p->m, [&](int64_t s, int64_t c) {
    (kt().*Slot)(c, p->n, static_cast<const Elem*>(p->a) + s, p->lda, p->x, p->y + s);
  });
}

constexpr auto KRT_threaded_sdgemv_sub_task = gemv_task<&KRT_kernel_table_t::sdgemv_sub, float>;
// The workers-only form, used by KRT_post_sdgemv_sub.
constexpr auto KRT_post_sdgemv_sub_task = gemv_task<&KRT_kernel_table_t::sdgemv_sub, float, true>;
constexpr auto KRT_threaded_dgemv_sub_task = gemv_task<&KRT_kernel_table_t::dgemv_sub, double>;
constexpr auto KRT_threaded_dgemv_neg_task = gemv_task<&KRT_kernel_table_t::dgemv_neg, double>;

void KRT_threaded_drowsum_abs_task(int32_t tid, int32_t T, int32_t, void* arg) {
  const auto* p = static_cast<const KRT_absum_args_t*>(arg);
  on_share(tid, T, p->m,
           [&](int64_t s, int64_t c) { kt().drowsum_abs(c, p->n, p->a + s, p->lda, p->sums + s); });
}

void KRT_threaded_dcolsum_abs_task(int32_t tid, int32_t T, int32_t, void* arg) {
  const auto* p = static_cast<const KRT_absum_args_t*>(arg);
  on_share(tid, T, p->n, [&](int64_t s, int64_t c) {
    // Each thread sums all m rows of its own columns, starting at column s of A and entry s of
    // sums.
    kt().dcolsum_abs(p->m, c, p->a + s * p->lda, p->lda, p->sums + s);
  });
}

template <auto Slot>
void vec_task(int32_t tid, int32_t T, int32_t, void* arg) {
  const auto* p = static_cast<const KRT_vec_args_t*>(arg);
  // x and y advance by the same offset, so each thread handles elements s to s + c - 1 of both.
  on_share(tid, T, p->n, [&](int64_t s, int64_t c) { (kt().*Slot)(c, p->x + s, p->y + s); });
}

constexpr auto KRT_threaded_dcopy_task = vec_task<&KRT_kernel_table_t::dcopy>;
constexpr auto KRT_threaded_dadd_task = vec_task<&KRT_kernel_table_t::dadd>;

void KRT_threaded_d2s_copy_task(int32_t tid, int32_t T, int32_t, void* arg) {
  const auto* p = static_cast<const KRT_convert_args_t*>(arg);
  on_share(tid, T, p->n, [&](int64_t s, int64_t c) {
    // Both matrices are split by columns, each advancing by its own leading dimension.
    kt().d2s_copy(p->m, c, p->a + s * p->lda, p->lda, p->b + s * p->ldb, p->ldb);
  });
}

void KRT_mem_touch_rate_task(int32_t tid, int32_t T, int32_t, void* arg) {
  const auto* p = static_cast<const KRT_touch_args_t*>(arg);
  on_share(tid, T, p->units, [&](int64_t s, int64_t c) {
    // 128-byte units of the share's floats, rounded down.
    auto units = (int64_t)((uint64_t)(c * p->unit_len) / 32);
    // With unit_len 100 and a share of 3 units, 300 floats give 9 blocks of 32, and the last 12
    // floats of the share are not touched.
    kt().mem_touch(units, p->buf + s * p->unit_len);
  });
}

}  // namespace

void KRT_threaded_sdgemv_sub(int32_t m, int32_t n, const float* a, int32_t lda, const double* x,
                             double* y) {
  // The arguments live on this call's stack, unlike the post form's file-level block.
  KRT_gemv_args_t args{m, n, a, lda, x, y};
  KRT_thread_run(KRT_threaded_sdgemv_sub_task, &args);
}

void KRT_post_sdgemv_sub(int32_t m, int32_t n, const float* a, int32_t lda, const double* x,
                         double* y) {
  // Every post overwrites this one object, so each post must be matched by KRT_wait_sdgemv_sub
  // before the next post.
  post_sdgemv_args = KRT_gemv_args_t{m, n, a, lda, x, y};
  KRT_thread_post(KRT_post_sdgemv_sub_task, &post_sdgemv_args);
}

void KRT_wait_sdgemv_sub() { KRT_thread_wait(); }

void KRT_threaded_dgemv_sub(int32_t m, int32_t n, const double* a, int32_t lda, const double* x,
                            double* y) {
  KRT_gemv_args_t args{m, n, a, lda, x, y};
  KRT_thread_run(KRT_threaded_dgemv_sub_task, &args);
}

void KRT_threaded_dgemv_neg(int32_t m, int32_t n, const double* a, int32_t lda, const double* x,
                            double* y) {
  KRT_gemv_args_t args{m, n, a, lda, x, y};
  KRT_thread_run(KRT_threaded_dgemv_neg_task, &args);
}

void KRT_threaded_drowsum_abs(int32_t m, int32_t n, const double* a, int32_t lda, double* sums) {
  KRT_absum_args_t args{m, n, a, lda, sums};
  KRT_thread_run(KRT_threaded_drowsum_abs_task, &args);
}

void KRT_threaded_dcolsum_abs(int32_t m, int32_t n, const double* a, int32_t lda, double* sums) {
  KRT_absum_args_t args{m, n, a, lda, sums};
  KRT_thread_run(KRT_threaded_dcolsum_abs_task, &args);
}

void KRT_threaded_dcopy(int32_t n, const double* x, double* y) {
  KRT_vec_args_t args{n, x, y};
  KRT_thread_run(KRT_threaded_dcopy_task, &args);
}

void KRT_threaded_dadd(int32_t n, const double* x, double* y) {
  KRT_vec_args_t args{n, x, y};
  KRT_thread_run(KRT_threaded_dadd_task, &args);
}

void KRT_threaded_d2s_copy(int32_t m, int32_t n, const double* a, int32_t lda, float* b,
                           int32_t ldb) {
  // Too narrow to be worth waking the workers.
  if (n < 5) {
    // Up to 4 columns are converted by the calling thread alone.
    kt().d2s_copy(m, n, a, lda, b, ldb);
    return;
  }
  KRT_convert_args_t args{m, n, a, lda, b, ldb};
  KRT_thread_run(KRT_threaded_d2s_copy_task, &args);
}

double KRT_mem_touch_rate(int32_t spare, int32_t units, float* buf, int32_t unit_len) {
  KRT_touch_args_t args{spare, units, buf, unit_len};
  // Starting at 1e20 lets the first run's time replace d; the best of three runs is kept.
  double d = 1e20;
  for (int run = 0; run < 3; ++run) {
    double t0 = KRT_timer_walltime();
    KRT_thread_run(KRT_mem_touch_rate_task, &args);
    double t1 = KRT_timer_walltime();
    d = std::min(t1 - t0, d);
  }
  // The rate scales units * unit_len by 2^-26 and divides by the best time: 1024 units of 65536
  // floats in 0.5 s give 2.0. It counts every float, though each task touches only whole 32-float
  // blocks.
  return (double)units * 0x1p-26 * (double)unit_len / d;
}

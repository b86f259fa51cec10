// Rates of the generator and of the matrix-free residual (values per second
// per thread) on one process for 1 to 8 threads (at most the process's
// CPUs), against the streaming limit measured in the same run: the residual
// against reading the matrix in double precision (what a stored-matrix
// product would stream), the generator against writing it in single
// precision.
//   matgen_bench [N [NB]]    (default 4000 and 192)
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/global.h"
#include "base/report.h"
#include "comm/mpi.h"
#include "kernels/select.h"
#include "node/node.h"
#include "solver/grid.h"
#include "solver/matgen.h"
#include "solver/matrix.h"

namespace {

constexpr int kRepeats = 3;
constexpr size_t kStreamDoubles = size_t{1} << 27;  // 1 GiB

struct stream_args_t {
  int64_t n;
  double* buf;
  bool write;
  double sink[64];
};

// Each thread reads (or writes) its contiguous share of the buffer.
void stream_task(int32_t tid, int32_t T, int32_t, void* argp) {
  auto* a = static_cast<stream_args_t*>(argp);
  const int64_t chunk = (a->n + T - 1) / T;
  const int64_t s = std::min(a->n, tid * chunk), e = std::min(a->n, s + chunk);
  if (a->write) {
    std::memset(a->buf + s, 0, (e - s) * sizeof(double));
    return;
  }
  double acc[4] = {0, 0, 0, 0};
  for (int64_t i = s; i + 4 <= e; i += 4)
    for (int k = 0; k < 4; ++k) acc[k] += a->buf[i + k];
  a->sink[tid % 64] = acc[0] + acc[1] + acc[2] + acc[3];
}

template <typename Body>
double best_seconds(Body body) {
  double best = 1e30;
  for (int r = 0; r < kRepeats; ++r) {
    const double t0 = KRT_timer_walltime();
    body();
    best = std::min(best, KRT_timer_walltime() - t0);
  }
  return best;
}

// Bytes per second of streaming bytes through T threads.
double stream_rate(double* buf, int64_t bytes, bool write) {
  stream_args_t a{bytes / 8, buf, write, {}};
  return bytes / best_seconds([&] { KRT_thread_run(stream_task, &a); });
}

std::vector<int32_t> process_cpus() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int32_t> cpus;
  for (int32_t c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t N = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int32_t NB = argc > 2 ? std::atoi(argv[2]) : 192;
  std::strcpy(KRT_global.host_name, "bench");
  KRT_select_arch();
  const std::vector<int32_t> cpus = process_cpus();
  const int32_t tmax = std::min<int32_t>(8, (int32_t)cpus.size());
  std::vector<KRT_core_t> table(tmax, KRT_core_t{});
  for (int32_t i = 0; i < tmax; ++i) table[i].cpu = cpus[i];
  KRT_global.core_table = table.data();
  // The main thread keeps entry 0; the workers bind themselves to the rest.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus[0], &one);
  sched_setaffinity(0, sizeof one, &one);
  KRT_global.nthreads = tmax;
  KRT_mpi_init(&argc, &argv);
  KRT_grid_t grid;
  KRT_grid_init(MPISHIM_COMM_WORLD, KRT_ROW_MAJOR, 1, 1, &grid);

  const int32_t mp = N, nq = N;
  std::vector<double> ws(KRT_matrix_workspace_len(mp, nq), 0.0);
  std::vector<float> mat(KRT_matrix_len(mp, nq), 0.0f);
  // Larger than any cache, so that the limit is the memory's.
  std::vector<double> dbl(std::max<size_t>((size_t)N * N, kStreamDoubles), 1.0);
  KRT_matrix_t m;
  KRT_matrix_layout(&m, N, NB, mp, nq, ws.data(), mat.data());
  for (int32_t j = 0; j < nq; ++j) m.x[j] = 1.0 / (j + 1);

  std::printf("random system N %d NB %d, kernel level %d, %d CPUs\n", N, NB, KRT_global.arch_level,
              (int)cpus.size());
  std::printf("%-9s %3s %12s %12s %9s %12s %12s %9s\n", "what", "T", "gen/s/thr", "write/s/thr",
              "gen/lim", "resid/s/thr", "read/s/thr", "res/lim");
  for (int32_t T = 1; T <= tmax; ++T) {
    for (auto& e : table) e.taken = 0;
    table[0].taken = 1;
    KRT_global.nthreads = T;
    KRT_pdupdate();

    const double gen_s = best_seconds([&] {
      KRT_pdmatgen(&grid, N, N + 1, NB, nullptr, m.ld_dbl, m.a, m.ld_flt, 100, m.b, m.row_sums,
                   m.col_sums);
    });
    const double res_s =
        best_seconds([&] { KRT_pdmatgemv(&grid, N, N + 1, NB, 100, m.col_sums, m.x, m.b); });
    // The generator writes N (N + 1) floats; the residual would read N N
    // doubles from a stored matrix.
    const double write_vals = stream_rate(dbl.data(), (int64_t)dbl.size() * 8, true) / 4;
    const double read_vals = stream_rate(dbl.data(), (int64_t)dbl.size() * 8, false) / 8;
    const double gen = (double)N * (N + 1) / gen_s, res = (double)N * N / res_s;
    std::printf("%-9s %3d %12.3e %12.3e %9.2f %12.3e %12.3e %9.2f\n", "matgen", T, gen / T,
                write_vals / T, gen / write_vals, res / T, read_vals / T, res / read_vals);
    KRT_thread_stop();
  }
  KRT_grid_release(&grid);
  KRT_mpi_finalize();
  return 0;
}

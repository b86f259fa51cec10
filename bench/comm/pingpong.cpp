// Ping-pong latency between two processes: blocking send and receive through
// the dispatcher's entry points against the same exchange straight through
// the MPI library, measured in one run. Each process pins itself to the
// first CPU of its "KRT_HOST_CORE" share (scripts/launch.sh hands them out).
//   mpiexec -n 2 scripts/launch.sh 1 build/bench/comm/comm_pingpong
#include <mpi.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/global.h"
#include "comm/mpi.h"

namespace {

int pin_to_host_core() {
  const char* cores = std::getenv("KRT_HOST_CORE");
  if (!cores) return -1;
  int cpu = std::atoi(cores);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}

// One-way latency in microseconds: half the best mean round trip of a few
// batches.
template <class Exchange>
double latency_us(int rank, int iters, Exchange exchange) {
  double best = 1e30;
  for (int batch = 0; batch < 5; ++batch) {
    MPI_Barrier(MPI_COMM_WORLD);
    double t0 = MPI_Wtime();
    for (int i = 0; i < iters; ++i) exchange(rank);
    double t = (MPI_Wtime() - t0) / iters;
    best = std::min(best, t);
  }
  // Both sides must report the same figure: take rank 0's.
  MPI_Bcast(&best, 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  return best * 0.5e6;
}

}  // namespace

int main(int argc, char** argv) {
  KRT_global.nthreads = 1;
  int32_t c = argc;
  if (KRT_mpi_init(&c, &argv) != MPISHIM_SUCCESS) return 1;
  int rank = 0, size = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (size != 2) {
    if (rank == 0) std::printf("comm_pingpong needs exactly 2 processes\n");
    KRT_mpi_finalize();
    return 1;
  }
  int cpu = pin_to_host_core();
  int cpus[2] = {cpu, cpu};
  MPI_Gather(&cpu, 1, MPI_INT, cpus, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (rank == 0) std::printf("# processes pinned to CPUs %d and %d\n", cpus[0], cpus[1]);

  for (int bytes : {8, 1024, 65536}) {
    std::vector<char> buf(bytes, 1);
    int iters = bytes >= 65536 ? 2000 : 20000;
    auto raw = [&](int r) {
      if (r == 0) {
        MPI_Send(buf.data(), bytes, MPI_BYTE, 1, 7, MPI_COMM_WORLD);
        MPI_Recv(buf.data(), bytes, MPI_BYTE, 1, 7, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      } else {
        MPI_Recv(buf.data(), bytes, MPI_BYTE, 0, 7, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        MPI_Send(buf.data(), bytes, MPI_BYTE, 0, 7, MPI_COMM_WORLD);
      }
    };
    // The pattern the dispatcher turns blocking calls into, without it.
    auto polled = [&](int r) {
      auto one = [&](bool send, int peer) {
        MPI_Request q;
        if (send)
          MPI_Isend(buf.data(), bytes, MPI_BYTE, peer, 7, MPI_COMM_WORLD, &q);
        else
          MPI_Irecv(buf.data(), bytes, MPI_BYTE, peer, 7, MPI_COMM_WORLD, &q);
        int flag = 0;
        while (!flag) MPI_Test(&q, &flag, MPI_STATUS_IGNORE);
      };
      one(r == 0, 1 - r);
      one(r != 0, 1 - r);
    };
    auto routed = [&](int r) {
      if (r == 0) {
        znk_mptarvola_xMPI_Send(buf.data(), bytes, MPISHIM_BYTE, 1, 7, MPISHIM_COMM_WORLD);
        znk_mptarvola_xMPI_Recv(buf.data(), bytes, MPISHIM_BYTE, 1, 7, MPISHIM_COMM_WORLD, nullptr);
      } else {
        znk_mptarvola_xMPI_Recv(buf.data(), bytes, MPISHIM_BYTE, 0, 7, MPISHIM_COMM_WORLD, nullptr);
        znk_mptarvola_xMPI_Send(buf.data(), bytes, MPISHIM_BYTE, 0, 7, MPISHIM_COMM_WORLD);
      }
    };
    raw(rank);  // warm both paths
    polled(rank);
    routed(rank);
    double t_raw = latency_us(rank, iters, raw);
    double t_polled = latency_us(rank, iters, polled);
    double t_routed = latency_us(rank, iters, routed);
    if (rank == 0) {
      std::printf("pingpong %6d B  MPI Send/Recv        %8.3f us  ratio 1.000\n", bytes, t_raw);
      std::printf("pingpong %6d B  MPI Isend/Irecv+Test %8.3f us  ratio %.3f to MPI Send/Recv\n",
                  bytes, t_polled, t_polled / t_raw);
      std::printf("pingpong %6d B  dispatcher           %8.3f us  ratio %.3f to MPI Send/Recv\n",
                  bytes, t_routed, t_routed / t_raw);
    }
  }
  KRT_mpi_finalize();
  return 0;
}

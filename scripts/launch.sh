#!/usr/bin/env bash
# Starts one process of an mpiexec run on this host with cores of its own:
#   mpiexec -n P scripts/launch.sh THREADS program [args...]
# Local rank r gets the cores r*THREADS .. r*THREADS+THREADS-1 through
# KRT_HOST_CORE and KRT_NUMTHREADS. When the host has fewer cores than
# P*THREADS, the cores are dealt round-robin and each process keeps one thread.
set -eu
threads=$1; shift
rank=${MPI_LOCALRANKID:-${PMI_RANK:-0}}
size=${MPI_LOCALNRANKS:-${PMI_SIZE:-1}}
cores=$(nproc --all)
if [ $((size * threads)) -gt "$cores" ]; then
  threads=1
fi
if [ "$threads" -lt 1 ]; then threads=1; fi
first=$(( (rank * threads) % cores ))
last=$(( first + threads - 1 ))
if [ "$threads" -eq 1 ]; then
  export KRT_HOST_CORE="$first"
else
  export KRT_HOST_CORE="$first-$last"
fi
export KRT_NUMTHREADS="$threads"
exec "$@"

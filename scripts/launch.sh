#!/usr/bin/env bash
# Starts one process of an mpiexec run on this host with cores of its own:
#   mpiexec -n P scripts/launch.sh THREADS program [args...]
# Local rank r gets the r-th group of THREADS CPUs among those this launch
# may use, through KRT_HOST_CORE and KRT_NUMTHREADS. When there are fewer
# CPUs than P*THREADS, each process keeps one thread and the CPUs are dealt
# round-robin.
set -eu
threads=$1; shift
rank=${MPI_LOCALRANKID:-${PMI_RANK:-0}}
size=${MPI_LOCALNRANKS:-${PMI_SIZE:-1}}

# The CPUs this process may run on, in order ("0-3,6" -> 0 1 2 3 6).
cpus=()
list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
IFS=',' read -ra ranges <<< "$list"
for r in "${ranges[@]}"; do
  if [[ $r == *-* ]]; then
    for ((c = ${r%-*}; c <= ${r#*-}; c++)); do cpus+=("$c"); done
  else
    cpus+=("$r")
  fi
done
n=${#cpus[@]}

if [ "$threads" -lt 1 ] || [ $((size * threads)) -gt "$n" ]; then
  threads=1
fi
mine=()
for ((t = 0; t < threads; t++)); do
  mine+=("${cpus[$(( (rank * threads + t) % n ))]}")
done
export KRT_HOST_CORE=$(IFS=','; echo "${mine[*]}")
export KRT_NUMTHREADS="$threads"
exec "$@"

#!/usr/bin/env bash
# The benchmark at a large order on this machine, at every built level the
# processor offers: one process with all cores, then a 2 x 2 grid of four
# processes on a quarter of the cores each. Prints each run's rate next to
# the level's peak, measured in the same run by bench/gemm's multiply-add
# loop of the level's vector width (one core; at AVX512_E3 the bf16 pair
# dot product of its update) times the cores used; at the AVX512 levels
# also next to that loop run on every core at once right before and right
# after the run, and at AVX512_E3 next to the AVX512 rate of the same grid.
# NB defaults to the level's fastest block (384 at AVX512_E3 and
# AVX512, else 192).
#   bench/run/run.sh [build dir] [N] [NB]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
cores=$(nproc --all)
# The single-precision matrix takes 4 N^2 bytes; keep it to a third of the
# available memory and round down to a multiple of 1000.
avail_kb=$(awk '/MemAvailable/ {print $2}' /proc/meminfo)
n_fit=$(awk -v kb="$avail_kb" 'BEGIN { n = sqrt(kb * 1024 / 3 / 4); n = int(n / 1000) * 1000; if (n > 40000) n = 40000; print n }')
N=${2:-$n_fit}
NB_ARG=${3:-}
[ -x "$build/krt" ] && [ -x "$build/bench/gemm/gemm_bench" ] || {
  echo "build $build first (krt and bench/gemm/gemm_bench)" >&2; exit 1; }
nb_of() {  # level
  if [ -n "$NB_ARG" ]; then echo "$NB_ARG"
  else case "$1" in AVX512 | AVX512_E3) echo 384 ;; *) echo 192 ;; esac; fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$here/bench/run/deck.sh"
deck() { krt_deck "$work/KRT.dat" "Speed run" "$N" "$NB" "$1" "$2"; }  # P Q

# One-core peak of each level's update instruction (the best of its
# one-core lines; the bf16 update's where the level has one).
peaks=$("$build/bench/gemm/gemm_bench" | awk '/peak/ && !/ cores / { split($0, f, "peak");
  split(f[2], g, " "); u = ($1 == "gemm_sub_upd")
  if (u > upd[$2] || (u == upd[$2] && g[1] > best[$2])) { best[$2] = g[1]; upd[$2] = u } }
  END { for (l in best) print l, best[l] }')
declare -A rate  # "level PxQ" -> Gflops, for the comparison with AVX512

all_core_peak() {  # level: its update instruction's loop on every core at once
  "$build/bench/gemm/gemm_bench" --all-core-peaks | awk -v l="$1" '$2 == l { print $(NF - 1) }'
}

run() {  # level nprocs threads P Q
  NB=$(nb_of "$1")
  deck "$4" "$5"
  local all="" before=""
  if [ "$1" = AVX512 ] || [ "$1" = AVX512_E3 ]; then before=$(all_core_peak "$1"); fi
  (cd "$work" && ZNK_ENABLE_INSTRUCTIONS=$1 mpiexec -n "$2" "$here/scripts/launch.sh" "$3" \
     "$build/krt" > out.txt 2>&1) || true
  # Other work on the machine lowers the peak loop as much as the run, so
  # the peak is taken before and after the run and the higher one kept.
  if [ -n "$before" ]; then
    all=$(all_core_peak "$1" | awk -v b="$before" '{ print ($1 > b ? $1 : b) }')
  fi
  local gflops peak used
  gflops=$(awk '/^W[RC][0-9]/ { print $NF }' "$work/out.txt" | tail -1)
  peak=$(echo "$peaks" | awk -v l="$1" '$1 == l { print $2 }')
  used=$(( $2 * $3 ))
  if [ -z "$gflops" ]; then
    echo "$1 $4x$5 ($2 x $3 threads) N=$N NB=$NB: no result"; tail -5 "$work/out.txt"; return
  fi
  rate["$1 $4x$5"]=$gflops
  local base=""
  if [ "$1" = AVX512_E3 ]; then base=${rate["AVX512 $4x$5"]:-}; fi
  awk -v l="$1" -v p="$4x$5" -v np="$2" -v t="$3" -v n="$N" -v nb="$NB" -v g="$gflops" \
      -v pk="$peak" -v u="$used" -v all="$all" -v base="$base" 'BEGIN { printf "%-6s %s (%d x %d threads) N=%d NB=%d: %8.2f Gflops, peak %8.2f Gflops, %.3f of peak", l, p, np, t, n, nb, g, pk * u, g / (pk * u)
      if (all != "") printf "; all-core peak %8.2f Gflops, %.3f of it", all, g / all
      if (base != "") printf "; %.2f times AVX512", g / base
      printf "\n" }'
}

# KRT_RUN_LEVELS narrows the levels, e.g. "AVX512 AVX512_E3".
for level in ${KRT_RUN_LEVELS:-SSE4_2 AVX AVX2 AVX512 AVX512_E3}; do
  echo "$peaks" | grep -q "^$level " || { echo "$level: not supported by this processor"; continue; }
  run "$level" 1 "$cores" 1 1
  if [ "$cores" -ge 4 ]; then run "$level" 4 $((cores / 4)) 2 2; fi
done

#!/usr/bin/env bash
# The benchmark at a large order on this machine, at every built level the
# processor offers: one process with all cores, then a 2 x 2 grid of four
# processes on a quarter of the cores each. Prints each run's rate next to
# the level's peak, measured in the same run by bench/gemm's multiply-add
# loop of the level's vector width (one core; at AVX512_E3 the bf16 pair
# dot product of its update, at AVX512_E4 the tile unit's TDPBF16PS) times
# the cores used; at the AVX512 levels also next to that loop run on every
# core at once right before and right after the run, and AVX512_E3 and
# AVX512_E4 against the AVX512 rate of the same grid. AVX512_E4 runs only
# where the processor runs the tile instructions (bench/amx/run_model.sh
# runs the tile level on the software model). NB defaults to 384 at AVX512
# and AVX512_E3, 768 at AVX512_E4, else 192; each level lowers a larger NB
# to its own largest and the line shows the NB run. The
# many-core levels, which this processor cannot be detected as, run on a
# simulated processor (tests/pdtest/krt_simulated) and are set against the
# AVX2 level's rate.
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
simulated="$build/tests/pdtest/krt_simulated"
nb_of() {  # level
  if [ -n "$NB_ARG" ]; then echo "$NB_ARG"
  else case "$1" in AVX512 | AVX512_E3) echo 384 ;; AVX512_E4) echo 768 ;; *) echo 192 ;; esac; fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$here/bench/run/deck.sh"
deck() { krt_deck "$work/KRT.dat" "Speed run" "$N" "$NB" "$1" "$2"; }  # P Q

# One-core peak of each level's update instruction (the best of its
# one-core lines; the 16-bit update's where the level has one).
gemm=$("$build/bench/gemm/gemm_bench")
peaks=$(echo "$gemm" | awk '/peak/ && !/ on all / { split($0, f, "peak");
  split(f[2], g, " "); u = ($1 == "gemm_sub_upd")
  if (u > upd[$2] || (u == upd[$2] && g[1] > best[$2])) { best[$2] = g[1]; upd[$2] = u } }
  END { for (l in best) print l, best[l] }')

all_core_peak() {  # level: its update instruction's loop on every core at once
  "$build/bench/gemm/gemm_bench" --all-core-peaks | awk -v l="$1" '$2 == l { print $(NF - 1) }'
}

declare -A rate
run() {  # level nprocs threads P Q [program...]: by default build/krt at the level named
  local level=$1 np=$2 th=$3 p=$4 q=$5
  shift 5
  [ $# -gt 0 ] || set -- env "ZNK_ENABLE_INSTRUCTIONS=$level" "$build/krt"
  NB=$(nb_of "$level")
  deck "$p" "$q"
  local all="" before=""
  case $level in AVX512 | AVX512_E3 | AVX512_E4) before=$(all_core_peak "$level") ;; esac
  (cd "$work" && mpiexec -n "$np" "$here/scripts/launch.sh" "$th" "$@" > out.txt 2>&1) || true
  # Other work on the machine lowers the peak loop as much as the run, so
  # the peak is taken before and after the run and the higher one kept.
  if [ -n "$before" ]; then
    all=$(all_core_peak "$level" | awk -v b="$before" '{ print ($1 > b ? $1 : b) }')
  fi
  local gflops nb peak used=$((np * th))
  gflops=$(awk '/^W[RC][0-9]/ { print $NF }' "$work/out.txt" | tail -1)
  nb=$(awk '/^NB +: +[0-9]/ { print $3; exit }' "$work/out.txt")
  peak=$(echo "$peaks" | awk -v l="$level" '$1 == l { print $2 }')
  if [ -z "$gflops" ]; then
    echo "$level ${p}x$q ($np x $th threads) N=$N NB=$NB: no result"; tail -5 "$work/out.txt"; return
  fi
  rate[${level}_${p}x$q]=$gflops
  awk -v l="$level" -v g="${p}x$q" -v np="$np" -v t="$th" -v n="$N" -v nb="$nb" -v r="$gflops" \
      -v pk="$peak" -v u="$used" -v all="$all" 'BEGIN { printf "%-10s %s (%d x %d threads) N=%d NB=%d: %8.2f Gflops, peak %8.2f Gflops, %.3f of peak", l, g, np, t, n, nb, r, pk * u, r / (pk * u)
      if (all != "") printf "; all-core peak %8.2f Gflops, %.3f of it", all, r / all
      printf "\n" }'
}

# The level's rate on each grid that both ran, against the base level's:
# printf format f of the level, the grid and the ratio.
against() {  # level base f
  local grid a b
  for grid in 1x1 2x2; do
    a=${rate[${2}_$grid]:-} b=${rate[${1}_$grid]:-}
    if [ -n "$a" ] && [ -n "$b" ]; then
      awk -v l="$1" -v gr="$grid" -v a="$a" -v b="$b" -v f="$3" 'BEGIN { printf f, l, gr, b / a }'
    fi
  done
}

# Whether the tile update ran on the instructions in bench/gemm.
tiles=""
echo "$gemm" | grep -q "^gemm_sub_upd AVX512_E4 .*(tile instructions)" && tiles=AVX512_E4

# KRT_RUN_LEVELS narrows the levels, e.g. "AVX512 AVX512_E3".
levels=" ${KRT_RUN_LEVELS:-SSE4_2 AVX AVX2 AVX512 AVX512_E3 $tiles AVX512_TRQ} "
for level in $levels; do
  [ "$level" = AVX512_TRQ ] && continue
  echo "$peaks" | grep -q "^$level " || { echo "$level: not supported by this processor"; continue; }
  if [ "$level" = AVX512_E4 ] && [ -z "$tiles" ]; then
    echo "$level: this processor runs no tile instructions"; continue
  fi
  run "$level" 1 "$cores" 1 1
  if [ "$cores" -ge 4 ]; then run "$level" 4 $((cores / 4)) 2 2; fi
done
for level in AVX512_E3 AVX512_E4; do
  against "$level" AVX512 '%-10s %s: %.2f times the AVX512 rate\n'
done

# The many-core levels on a simulated processor (level 32 computes as 16).
for level in AVX512_TRQ; do
  case "$levels" in *" $level "*) ;; *) continue ;; esac
  echo "$peaks" | grep -q "^$level " && [ -x "$simulated" ] ||
    { echo "$level: not supported by this processor or not built"; continue; }
  run "$level" 1 "$cores" 1 1 "$simulated" avx512_trq
  if [ "$cores" -ge 4 ]; then run "$level" 4 $((cores / 4)) 2 2 "$simulated" avx512_trq; fi
  against "$level" AVX2 '%-10s %s: %.3f of the AVX2 rate\n'
done

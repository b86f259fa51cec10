#!/usr/bin/env bash
# The whole benchmark at the tile level on the tile layer's software model
# against the bf16 level in the same run, at a small order: one process of
# one thread, one process on every core, and a 2 x 2 grid on a quarter of
# the cores each. The tile level is reached as the tests reach it, on a
# simulated processor with the tile unit, and keeps the model where the
# processor has the unit (tests/pdtest/krt_simulated --tile-model amx);
# the bf16 level is the benchmark itself with ZNK_ENABLE_INSTRUCTIONS=
# AVX512_E3. The two levels take turns, a few rounds, and the best rate of
# each is kept. First the model's own line
# (bench/amx/amx_bench: tile dot products per second on one core against the
# 512-bit FMA peak, and where the instructions run, theirs); every rate is
# also given against that one-core peak times the cores used.
#   bench/amx/run_model.sh [build dir] [N] [NB] [rounds]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
N=${2:-4000}
NB=${3:-384}
rounds=${4:-3}
for f in krt tests/pdtest/krt_simulated bench/amx/amx_bench; do
  [ -x "$build/$f" ] || { echo "build $build first ($f)" >&2; exit 1; }
done
cores=$(nproc)

model=$("$build/bench/amx/amx_bench")
echo "$model"
peak=$(echo "$model" | sed -n 's/^tile model.*peak (\([0-9.]*\) Gflops).*/\1/p')
[ -n "$peak" ] || exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$here/bench/run/deck.sh"
deck() { krt_deck "$work/KRT.dat" "Model run" "$N" "$NB" "$1" "$2"; }  # P Q

# The rate of one run, or nothing when it gave no result line.
rate() {  # level nprocs threads
  local run=(env ZNK_ENABLE_INSTRUCTIONS=AVX512_E3 "$build/krt")
  if [ "$1" = AVX512_E4 ]; then run=("$build/tests/pdtest/krt_simulated" --tile-model amx); fi
  (cd "$work" && mpiexec -n "$2" "$here/scripts/launch.sh" "$3" "${run[@]}" > out.txt 2>&1) || true
  grep -q PASSED "$work/out.txt" || { tail -3 "$work/out.txt" >&2; return; }
  awk '/^W/ { print $NF }' "$work/out.txt" | tail -1
}

best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 > a + 0) ? b : a }'; }

case_line() {  # nprocs threads P Q
  deck "$3" "$4"
  local tile="" bf16="" r
  for ((i = 0; i < rounds; i++)); do
    r=$(rate AVX512_E4 "$1" "$2"); [ -n "$r" ] && tile=$(best "$tile" "$r")
    r=$(rate AVX512_E3 "$1" "$2"); [ -n "$r" ] && bf16=$(best "$bf16" "$r")
  done
  if [ -z "$tile" ] || [ -z "$bf16" ]; then
    echo "$3x$4 ($1 x $2 threads) N=$N NB=$NB: no result"; return
  fi
  awk -v p="$3x$4" -v np="$1" -v t="$2" -v n="$N" -v nb="$NB" -v a="$tile" -v b="$bf16" \
      -v pk="$peak" 'BEGIN { u = np * t
    printf "whole run %s (%d x %d threads) N=%d NB=%d: AVX512_E4 on the model %8.2f Gflops, AVX512_E3 %8.2f Gflops, ratio %.3f; of the FP32 FMA peak x %d cores (%.1f Gflops): %.3f and %.3f\n",
      p, np, t, n, nb, a, b, a / b, u, pk * u, a / (pk * u), b / (pk * u) }'
}

case_line 1 1 1 1
[ "$cores" -ge 2 ] && case_line 1 "$cores" 1 1
[ "$cores" -ge 4 ] && case_line 4 $((cores / 4)) 2 2
exit 0

#!/usr/bin/env bash
# The layer check on a small tree built from the table below: every row is
# one file with one include; the check must name exactly the rows marked
# "above", each with its file, line and include, and fail; without them it
# must pass.
set -u
check=$(dirname "$0")/check_layers.sh
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

# file | include line | verdict
rows=(
  'base/global.h|#include "service/service.h"|ok'
  'base/report.cpp|#include "base/report.h"|ok'
  'kernels/sse/init.cpp|#include "base/global.h"|ok'
  'kernels/sse/gemm.cpp|#include "kernels/level3_sweep.h"|ok'
  'kernels/sse/pack.cpp|#include "../pack_impl.h"|ok'
  'node/fanout.cpp|#include <cstdio>|ok'
  'comm/shim.cpp|#include <mpi.h>|ok'
  'solver/grid.cpp|#include "comm/mpi.h"|ok'
  'solver/panel.cpp|#include "node/node.h"|ok'
  'driver/pdtest.cpp|#include "solver/panel.h"|ok'
  'tests/node/node_test.cpp|#include "driver/driver.h"|ok'
  'bench/gemm/gemm_bench.cpp|#include "solver/panel.h"|ok'
  'base/global.h|#include "kernels/kernel_table.h"|above'
  'base/global.h|#include "node/core.h"|above'
  'service/memory.cpp|#include "base/report.h"|above'
  'platform/cpuid.cpp|#  include "service/service.h"|above'
  'kernels/select.cpp|#include "driver/global.h"|above'
  'kernels/select.cpp|#include "comm/mpi.h"|above'
  'comm/dispatch.cpp|#include <node/node.h>|above'
  'node/node.h|#include "kernels/select.h"|above'
  'node/ialloc.cpp|#include "../solver/error.h"|above'
  'solver/grid.cpp|#include "driver/report.h"|above'
)

# make_tree DIR VERDICTS: the rows whose verdict matches, one include a line.
make_tree() {
  local dir=$1 want=$2 row file inc verdict
  for row in "${rows[@]}"; do
    IFS='|' read -r file inc verdict <<<"$row"
    [[ $verdict =~ ^($want)$ ]] || continue
    mkdir -p "$dir/$(dirname "$file")"
    echo "$inc" >>"$dir/$file"
  done
}

fail=0
make_tree "$tree/all" 'ok|above'
make_tree "$tree/clean" 'ok'

# Each row marked "above" reported with its file, line and include.
expected=()
for row in "${rows[@]}"; do
  IFS='|' read -r file inc verdict <<<"$row"
  [ "$verdict" = above ] || continue
  line=$(grep -nxF -- "$inc" "$tree/all/$file" | head -1 | cut -d: -f1)
  path=$(sed -E 's/^#[[:space:]]*include[[:space:]]*[<"]([^>"]*)[>"].*/\1/' <<<"$inc")
  expected+=("$file:$line: includes \"$path\"")
done
if out=$(bash "$check" "$tree/all"); then
  echo "FAIL: the check passed a tree with includes from above"; fail=1
fi
for e in "${expected[@]}"; do
  grep -qF -- "$e" <<<"$out" || { echo "FAIL: not reported: $e"; fail=1; }
done
reported=$(grep -c . <<<"$out")
if [ "$reported" -ne ${#expected[@]} ]; then
  echo "FAIL: $reported lines reported, ${#expected[@]} expected:"; echo "$out"; fail=1
fi

if ! out=$(bash "$check" "$tree/clean"); then
  echo "FAIL: the check refused a clean tree:"; echo "$out"; fail=1
fi
[ $fail -eq 0 ] && echo "layer check: ${#expected[@]} includes from above reported, clean tree passes"
exit $fail

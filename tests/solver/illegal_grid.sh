#!/usr/bin/env bash
# Runs a grid the world cannot hold on two processes: the run must end with a
# failure status after the "Illegal Grid" block (the first process to abort
# takes the other down, which may not have printed yet).
#   illegal_grid.sh MPIEXEC LAUNCH PROGRAM P Q
set -u
mpiexec=$1 launch=$2 program=$3 p=$4 q=$5
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$mpiexec" -n 2 "$launch" 1 "$program" --illegal-grid "$p" "$q" "$dir" >/dev/null 2>&1
status=$?
want=$'KRT ERROR from process # @, on line 139 of function KRT_grid_init:\n>>> Illegal Grid <<< Abort ...'
ok=0
for r in 0 1; do
  text=$(cat "$dir/$r.err" 2>/dev/null)
  echo "rank $r: $text"
  [[ "$text" == *"${want/@/$r}"* ]] && ok=1
done
echo "status $status"
[ "$status" -ne 0 ] && [ "$ok" -eq 1 ]

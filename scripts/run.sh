#!/usr/bin/env bash
# Sets up and builds, then runs the benchmark on one process with all its
# cores. With a KRT.dat in the current directory the run uses it there, as
# it is; otherwise it runs in build/run/ (run/ of "KRT_BUILD_DIR" when that
# is set) on the default deck scripts/KRT.dat (N 20000, well under a minute
# on an eight-core machine), at the block size that suits the level the
# processor is given: 384, or 768 at level 128, whose tile update gains
# most from wider panels.
# Arguments are passed to the benchmark.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
build=$(cd "$here" && mkdir -p "${KRT_BUILD_DIR:-build}" && cd "${KRT_BUILD_DIR:-build}" && pwd)
if [ ! -f KRT.dat ]; then
  # The level the benchmark will choose, as it chooses it (the environment
  # included); the deck's own NB when it cannot be told.
  level=$("$build/bench/select/krt_select" 2>/dev/null | awk '/^chosen level/ { print $3 }') || true
  nb=384
  [ "${level:-}" = 128 ] && nb=768
  mkdir -p "$build/run"
  awk -v nb="$nb" 'NR == 8 { sub(/^[0-9]+/, nb) } { print }' "$here/scripts/KRT.dat" > "$build/run/KRT.dat"
  cd "$build/run"
fi
exec "$build/krt" "$@"

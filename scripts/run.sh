#!/usr/bin/env bash
# Sets up and builds, then runs the benchmark on one process with all its
# cores. With a KRT.dat in the current directory the run uses it there;
# otherwise it runs in build/run/ (run/ of "KRT_BUILD_DIR" when that is
# set) on the default deck scripts/KRT.dat (N 20000, well under a minute on
# an eight-core machine).
# Arguments are passed to the benchmark.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
build=$(cd "$here" && mkdir -p "${KRT_BUILD_DIR:-build}" && cd "${KRT_BUILD_DIR:-build}" && pwd)
if [ ! -f KRT.dat ]; then
  mkdir -p "$build/run"
  cp "$here/scripts/KRT.dat" "$build/run/KRT.dat"
  cd "$build/run"
fi
exec "$build/krt" "$@"

#!/usr/bin/env bash
# Sets up and builds, then runs the benchmark on one process with all its
# cores. With a KRT.dat in the current directory the run uses it there;
# otherwise it runs in build/run/ on the default deck scripts/KRT.dat
# (N 20000, well under a minute on an eight-core machine).
# Arguments are passed to the benchmark.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
if [ ! -f KRT.dat ]; then
  mkdir -p "$here/build/run"
  cp "$here/scripts/KRT.dat" "$here/build/run/KRT.dat"
  cd "$here/build/run"
fi
exec "$here/build/krt" "$@"

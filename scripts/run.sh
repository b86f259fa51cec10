#!/usr/bin/env bash
# Sets up and builds, then runs the benchmark in the current directory.
# Arguments are passed to the benchmark.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
exec "$here/build/krt" "$@"

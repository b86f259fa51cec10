#!/usr/bin/env bash
# Sets up and builds, then runs the whole test suite (in build/, or in
# "KRT_BUILD_DIR" as scripts/setup.sh builds it).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
cd "$here"
cd "${KRT_BUILD_DIR:-build}"
ctest --output-on-failure --timeout 600 </dev/null

#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, then configures and builds into
# build/, or into "KRT_BUILD_DIR" when it is set (relative to the top of the
# tree). Safe to run again: installed packages are not fetched twice.
set -euo pipefail
cd "$(dirname "$0")/.."

packages="cmake ninja-build g++ libgtest-dev mpich libmpich-dev libmemkind-dev"
missing=""
for p in $packages; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q </dev/null
  $sudo apt-get install -y -q $missing </dev/null
fi

build=${KRT_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release ${KRT_CMAKE_ARGS:-} </dev/null
cmake --build "$build" </dev/null

#!/usr/bin/env bash
# Builds the whole project and its tests under a sanitizer and runs the
# suite:
#   scripts/sanitize.sh address   AddressSanitizer with UndefinedBehaviorSanitizer
#   scripts/sanitize.sh thread    ThreadSanitizer
# with no argument both, one after the other. Each build has its own folder
# (build-address, build-thread); extra arguments go to ctest.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
jobs=${KRT_SANITIZE_JOBS:-4}

run() {
  local kind=$1; shift
  local build="$here/build-$kind"
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKRT_SANITIZE="$kind" </dev/null
  cmake --build "$build" -j "$jobs" </dev/null
  (
    cd "$build"
    case $kind in
      address)
        # The MPI library and the libraries under it keep some blocks until
        # the process ends; only those leaks are suppressed. Full stacks on
        # every allocation, so that a block of a plugin unloaded before the
        # check still shows the library that loaded it. Stacks print as
        # module and offset: symbolizing them at exit slows the end of a
        # process that stops without finalizing enough for the launcher to
        # kill it, which changes the exit statuses the end-to-end tests
        # check (the suppressions match module names).
        export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:symbolize=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
        export LSAN_OPTIONS="suppressions=$here/scripts/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
        export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
        ;;
      thread)
        export TSAN_OPTIONS="halt_on_error=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
        # The MPI library's memory hooks fault under the sanitizer when a
        # thread ends.
        export UCX_MEM_EVENTS=no
        ;;
    esac
    ctest --output-on-failure --timeout 1200 "$@" </dev/null
  )
}

case ${1:-both} in
  address|thread) kind=$1; shift; run "$kind" "$@" ;;
  both) shift || true; run address "$@"; run thread "$@" ;;
  *) echo "usage: $0 [address|thread] [ctest arguments]" >&2; exit 2 ;;
esac

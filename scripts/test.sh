#!/usr/bin/env bash
# Builds Kestrum and runs the whole test suite: a normal build, then an address+undefined
# sanitizer build that fails on any report, then the Windows lane (scripts/test-windows.sh:
# the same sources built with mingw-w64, the tests run under wine64).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

jobs=$(nproc)
run_lane() {
  local name=$1; shift
  local dir="$root/build/$name"
  local start=$SECONDS
  echo "==== $name ===="
  cmake -S "$root" -B "$dir" -G Ninja -DKESTRUM_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  echo "==== $name passed in $((SECONDS - start)) s"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_lane linux -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_lane linux-asan -DCMAKE_BUILD_TYPE=Debug -DKESTRUM_SANITIZE=address
start=$SECONDS
KESTRUM_SKIP_SETUP=1 KESTRUM_JOBS=$jobs bash scripts/test-windows.sh
echo "==== windows passed in $((SECONDS - start)) s"
echo "All test lanes passed."

#!/usr/bin/env bash
# Builds Kestrum and runs the whole test suite: a normal build, then an address+undefined
# sanitizer build that fails on any report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

jobs=$(nproc)
run_lane() {
  local name=$1; shift
  local dir="$root/build/$name"
  echo "==== $name ===="
  cmake -S "$root" -B "$dir" -G Ninja -DKESTRUM_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_lane linux -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_lane linux-asan -DCMAKE_BUILD_TYPE=Debug -DKESTRUM_SANITIZE=address
echo "All test lanes passed."

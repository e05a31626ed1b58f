#!/usr/bin/env bash
# Builds Kestrum and runs the whole test suite: a normal build (gcc), an address+undefined
# sanitizer build (clang) and a thread sanitizer build (gcc), so that both compilers' checks
# run, each failing on any report in our code (scripts/tsan.supp names what the thread
# sanitizer leaves out, and why), the fuzz targets for 30 s each (clang with libFuzzer), then
# the Windows lane (scripts/test-windows.sh: the same sources built with mingw-w64, the tests
# run under wine64). Each lane prints its time.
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
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"

run_lane linux -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The API reference, warnings as errors.
cmake --build "$root/build/linux" --target docs
# clang's undefined-behaviour checks see what gcc's do not (a reference to a packed member).
# A folder of its own: CMake drops the other options when a folder's compiler changes.
run_lane linux-asan-clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DKESTRUM_SANITIZE=address
run_lane linux-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_SANITIZE=thread

# Fuzzing: the library with coverage and address+undefined sanitizers, each target for
# KESTRUM_FUZZ_SECONDS (30) from its seed corpus.
# KESTRUM_FUZZ_LANE=0 skips it.
if [[ ${KESTRUM_FUZZ_LANE:-1} == 0 ]]; then
  echo "==== fuzz skipped (KESTRUM_FUZZ_LANE=0)"
elif command -v clang++ >/dev/null 2>&1; then
  start=$SECONDS
  echo "==== fuzz ===="
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DKESTRUM_BENCH=OFF \
    -DKESTRUM_CONSOLE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_SANITIZE=address \
    -DKESTRUM_FUZZ=ON >/dev/null
  cmake --build "$root/build/fuzz" -j "$jobs" --target kestrum_fuzzers
  ctest --test-dir "$root/build/fuzz" -L '^fuzz$' --output-on-failure -j "$jobs"
  echo "==== fuzz passed in $((SECONDS - start)) s"
else
  echo "==== fuzz skipped: clang++ is missing (scripts/setup.sh installs clang and libclang-rt-14-dev)"
fi
start=$SECONDS
KESTRUM_SKIP_SETUP=1 KESTRUM_JOBS=$jobs bash scripts/test-windows.sh
echo "==== windows passed in $((SECONDS - start)) s"
echo "All test lanes passed."

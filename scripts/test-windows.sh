#!/usr/bin/env bash
# The Windows lane: builds Kestrum.dll and the test programs for x86_64 Windows with mingw-w64
# and runs each test program once under wine64, in a private Wine prefix inside the build
# folder; then builds the 32-bit library (i686), which these machines cannot run, with warnings
# as errors. No window, no dialog: Wine runs without a display and its server is ended at exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [[ ${KESTRUM_SKIP_SETUP:-0} != 1 ]]; then
  bash scripts/setup.sh
fi

jobs=${KESTRUM_JOBS:-$(nproc)}
win64="$root/build/win64"
win32="$root/build/win32"
export KESTRUM_WINEPREFIX="$win64/wineprefix"
common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_BENCH=OFF -DKESTRUM_CONSOLE=ON)

step() { echo "---- $* ($SECONDS s)"; }
stop_wine() { bash "$root/cmake/wine.sh" stop || true; }
trap stop_wine EXIT

echo "==== win64 ===="
step configure
timeout 600 cmake -S "$root" -B "$win64" "${common[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-x86_64.cmake" >/dev/null
step build
timeout 3000 cmake --build "$win64" -j "$jobs"
if [[ -f $root/build/linux/libKestrum.so ]]; then
  step compare exports with the Linux build
  bash "$root/cmake/compare-exports.sh" "$root/build/linux" "$win64"
fi
step start wine
timeout 900 bash "$root/cmake/wine.sh" start
step test under wine64
# A program under Wine now and then ends at once with no output at all while the machine is
# busy (seen in conformance runs that pass on every rerun and in the Linux lanes): such a run
# gets one more try. ctest still prints the output of the failed try.
timeout 3000 ctest --test-dir "$win64" --output-on-failure -j "$jobs" --repeat until-pass:2
stop_wine

echo "==== win32 (build only) ===="
step configure
timeout 600 cmake -S "$root" -B "$win32" "${common[@]}" -DKESTRUM_TESTS=OFF \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" >/dev/null
step build
timeout 3000 cmake --build "$win32" -j "$jobs"
step done
echo "Windows lane passed."

#!/usr/bin/env bash
# Builds Kestrum and runs its demonstration on this machine's loopback only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
KESTRUM_SETUP_WINDOWS=0 bash scripts/setup.sh
dir="$root/build/demo"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target kestrum_udp_demo
"$dir/console/kestrum_udp_demo"

#!/usr/bin/env bash
# The main job: builds Kestrum and Varnix, then runs the test console headless, sending and
# receiving numbered payloads for ten seconds inside a private network namespace with its own
# veth interface, and prints its statistics once a second and a summary. Nothing leaves this
# machine. Extra arguments go to Varnix (for example --speed 8192 or --seconds 30).
# The namespace is an anonymous one (scripts/private_namespace.sh), deleted with the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
KESTRUM_SETUP_WINDOWS=0 bash scripts/setup.sh
dir="$root/build/demo"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target Varnix
varnix="$dir/console/Varnix"
log="$dir/varnix-demo.log"

source "$root/scripts/private_namespace.sh"
if ! private_namespace_command; then
  echo "The demo makes a private network namespace: run it as root (or enable unprivileged" >&2
  echo "user namespaces)." >&2
  exit 1
fi

# Inside the namespace: loopback, and a veth pair whose both ends stay here; 10.203.0.1 on
# varnix0 is the only multicast interface Varnix can list.
inside="$(private_veth_lines 10.203.0.1)"'
echo "Private network namespace: $(ip -br -4 addr show varnix0 | tr -s " ")"
# tee -i keeps the log going when Ctrl-C stops Varnix, so that its summary is kept.
"$0" --headless --interface 10.203.0.1 --seconds 10 "$@" | tee -i "$VARNIX_DEMO_LOG"
'
status=0
VARNIX_DEMO_LOG="$log" "${isolate[@]}" -- bash -c "$inside" "$varnix" "$@" || status=$?
if ((status != 0)); then
  echo "The demo failed (Varnix exit status $status; log in $log)." >&2
  exit "$status"
fi
# The summary's counts: payloads handed to the sender (queued) and payloads delivered.
queued=$(sed -n 's/^Summary:.*; sent \([0-9]*\) payloads.*/\1/p' "$log" | tail -n 1)
delivered=$(sed -n 's/^Summary:.*; received \([0-9]*\) payloads.*/\1/p' "$log" | tail -n 1)
if [[ -n $delivered && $delivered -eq 0 ]]; then
  echo "The demo failed: nothing was received (log in $log)." >&2
  exit 1
fi
if [[ -n $queued && -n $delivered && $queued -ne $delivered ]]; then
  echo "The demo failed: $queued payloads queued, $delivered delivered (log in $log)." >&2
  exit 1
fi
echo "Demo passed: ${queued:-no} payloads queued and ${delivered:-no} delivered, without loss, inside a private network namespace."

#!/usr/bin/env bash
# Runs a program on a private X server (Xvfb) inside a private network namespace whose only
# multicast interface is one end of a veth pair; its address is in VARNIX_TEST_INTERFACE. The
# namespace is anonymous: the kernel deletes it with the run. Nothing leaves this machine.
# Exit status 77 (skipped) where the X server or the namespace cannot be made.
set -uo pipefail
if ! command -v xvfb-run >/dev/null || ! command -v Xvfb >/dev/null || ! command -v xauth >/dev/null; then
  echo "skipped: Xvfb is missing (scripts/setup.sh installs xvfb and xauth)"
  exit 77
fi
if [[ $(id -u) -eq 0 ]]; then
  isolate=(unshare --net)
elif unshare --user --map-root-user --net true 2>/dev/null; then
  isolate=(unshare --user --map-root-user --net)
else
  echo "skipped: no network namespace can be made here (run as root)"
  exit 77
fi
inside='
set -euo pipefail
ip link set lo up
ip link add varnix0 type veth peer name varnix1
ip addr add 10.204.0.1/24 dev varnix0
ip link set varnix1 up
ip link set varnix0 up
for _ in $(seq 200); do
  ip link show varnix0 | grep -q "state UP" && break
  sleep 0.05
done
export VARNIX_TEST_INTERFACE=10.204.0.1 QT_QPA_PLATFORM=xcb
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
'
exec "${isolate[@]}" -- bash -c "$inside" bash "$@"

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
source "$(dirname "$0")/../../scripts/private_namespace.sh"
if ! private_namespace_command; then
  echo "skipped: no network namespace can be made here (run as root)"
  exit 77
fi
inside="$(private_veth_lines 10.204.0.1)"'
export VARNIX_TEST_INTERFACE=10.204.0.1 QT_QPA_PLATFORM=xcb
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
'
exec "${isolate[@]}" -- bash -c "$inside" bash "$@"

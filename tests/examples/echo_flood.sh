#!/usr/bin/env bash
# The echo example under a flood of 3000 connections at 1024 descriptors, on a loopback of its
# own: it holds what it can, refuses the rest, answers a probe within 10 ms throughout and takes
# connections again once the flood has closed. Not part of the test run (the test runs a
# smaller flood); prints echo_flood's figures.
#   echo_flood.sh BUILD_DIR [CONNECTIONS [DESCRIPTORS]]
set -euo pipefail
build=$1
connections=${2:-3000}
descriptors=${3:-1024}
source "$(dirname "$0")/../support/private_loopback.sh"
private_loopback "$0" "$@"

port=$(test_port)
err=$(mktemp)
trap 'rm -f "$err"' EXIT
(ulimit -n "$descriptors" && exec "$build/examples/echo_server" --port "$port") >/dev/null 2>"$err" &
server=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
status=0
"$build/tests/examples/echo_flood" --port "$port" --connections "$connections" --recovery 500 --max-probe-ms 10 ||
  status=$?
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
sed 's/^/server: /' "$err"
exit "$status"

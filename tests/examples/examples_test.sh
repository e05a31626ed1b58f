#!/usr/bin/env bash
# Runs the examples and checks what they print: the minimal receiver gets every message of the
# minimal sender, every frame of the frames example arrives intact, every client of the echo
# server gets its message back, the echo server flooded past its descriptor limit refuses what
# it cannot hold and takes connections again once they close, and the threaded client gets its
# echo back whole.
#   examples_test.sh DIR_WITH_THE_EXAMPLES ECHO_FLOOD
set -euo pipefail
dir=$1
flood=$2
source "$(dirname "$0")/../support/private_loopback.sh"
private_loopback "$0" "$@"

port=$(test_port)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Waits (up to a minute) until the program writing FILE says it listens, or has ended.
wait_until_listening() {
  local file=$1 pid=$2
  for _ in $(seq 600); do
    grep -q '^listening' "$file" && return
    kill -0 "$pid" 2>/dev/null || return
    sleep 0.1
  done
}

# Receiver first; it says when it listens, then the sender runs.
"$dir/minimal_receiver" --port "$port" --count 25 --seconds 60 >"$out/receiver.txt" 2>"$out/receiver.err" &
receiver=$!
wait_until_listening "$out/receiver.txt" "$receiver"
"$dir/minimal_sender" --port "$port" --count 25 >"$out/sender.txt" 2>"$out/sender.err"
status=0
wait "$receiver" || status=$?
if ((status != 0)) || [[ $(grep -c '^received: message' "$out/receiver.txt") != 25 ]] ||
   ! grep -q '^received: message 25 of 25$' "$out/receiver.txt"; then
  echo "minimal_receiver (status $status) did not get the 25 messages:"
  cat "$out/receiver.txt" "$out/receiver.err" "$out/sender.txt" "$out/sender.err"
  exit 1
fi
echo "minimal sender and receiver: 25 of 25 messages"

if ! "$dir/frames" --port "$((port + 10))" >"$out/frames.txt" 2>"$out/frames.err" ||
   [[ $(grep -c 'intact$' "$out/frames.txt") != 7 ]]; then
  echo "frames failed:"
  cat "$out/frames.txt" "$out/frames.err"
  exit 1
fi
echo "frames: every frame intact"

# The echo server, with eight clients at once (bash's /dev/tcp); it exits once all have closed.
echo_port=$((port + 20))
"$dir/echo_server" --port "$echo_port" --connections 8 >"$out/echo.txt" 2>"$out/echo.err" &
server=$!
wait_until_listening "$out/echo.txt" "$server"
clients=()
for i in $(seq 8); do
  (exec 3<>"/dev/tcp/127.0.0.1/$echo_port" && printf 'hello %d\n' "$i" >&3 &&
   IFS= read -r -t 60 line <&3 && [[ $line == "hello $i" ]] && echo "client $i: echo intact") \
    >"$out/client$i.txt" 2>&1 &
  clients+=($!)
done
for pid in "${clients[@]}"; do wait "$pid" || true; done
intact=$(cat "$out"/client*.txt | grep -c 'echo intact$' || true)
((intact == 8)) || kill "$server" 2>/dev/null || true  # it would wait for the missing ones
status=0
wait "$server" || status=$?
if ((status != 0)) || ((intact != 8)); then
  echo "echo_server (status $status) did not echo to the 8 clients:"
  cat "$out/echo.txt" "$out/echo.err" "$out"/client*.txt
  exit 1
fi
echo "echo server: 8 of 8 clients echoed intact"

# The echo server at 64 descriptors, flooded with 150 connections: some are echoed, the rest
# refused, none left hanging; a probe connection is answered throughout, and once the flood has
# closed, fresh connections are echoed again.
flood_port=$((port + 25))
# It runs at its descriptor limit on purpose: at_descriptor_limit.supp says what that leaves out
# of a sanitizer build's checks.
supp="$(cd "$(dirname "$0")/../support" && pwd)/at_descriptor_limit.supp"
(ulimit -n 64 && UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$supp" exec "$dir/echo_server" \
   --port "$flood_port") >"$out/flooded.txt" 2>"$out/flooded.err" &
server=$!
wait_until_listening "$out/flooded.txt" "$server"
status=0
"$flood" --port "$flood_port" --connections 150 --recovery 20 --seconds 20 >"$out/flood.txt" 2>&1 || status=$?
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
if ((status != 0)) || ! grep -q 'refused' "$out/flooded.err"; then
  echo "echo_server at 64 descriptors did not hold, refuse and recover (status $status):"
  cat "$out/flood.txt" "$out/flooded.txt" "$out/flooded.err"
  exit 1
fi
echo "echo server flooded at 64 descriptors: $(grep -h '^flood\|^recovery' "$out/flood.txt" | tr '\n' ' ')"

if ! "$dir/threaded_client" --port "$((port + 30))" >"$out/threaded.txt" 2>"$out/threaded.err" ||
   ! grep -q '^echo "hello, threaded client": intact$' "$out/threaded.txt"; then
  echo "threaded_client failed:"
  cat "$out/threaded.txt" "$out/threaded.err"
  exit 1
fi
echo "threaded client: echo intact"

# Sourced by the shell-driven tests: private_loopback "$0" "$@" runs the calling script again
# inside a new network namespace whose only interface is its own loopback (as root, or as a
# user where unprivileged user namespaces are allowed), so that its ports clash with nobody and
# nothing leaves the machine. Where no namespace can be made, the script goes on with the host's
# loopback, and test_port picks ports from the process id to keep clear of parallel runs.
private_loopback() {
  local script=$1
  shift
  if [[ -n "${KESTRUM_PRIVATE_LOOPBACK:-}" ]]; then
    ip link set lo up 2>/dev/null || true
    return 0
  fi
  local unshare_args=(--net)
  [[ $(id -u) -eq 0 ]] || unshare_args+=(--map-root-user)
  if command -v unshare >/dev/null && unshare "${unshare_args[@]}" true 2>/dev/null; then
    KESTRUM_PRIVATE_LOOPBACK=1 exec unshare "${unshare_args[@]}" bash "$script" "$@"
  fi
  echo "no network namespace here: using the host's loopback"
}

test_port() {
  if [[ -n "${KESTRUM_PRIVATE_LOOPBACK:-}" ]]; then
    echo 8000
  else
    echo $((20000 + ($$ % 1000) * 30))
  fi
}

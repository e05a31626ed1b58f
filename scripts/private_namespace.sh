# Sourced by the scripts that run a program in a private network namespace: an anonymous one
# (unshare), which the kernel deletes with its interfaces when its last process ends, so that
# nothing is left behind even when the run is interrupted. Nothing in it reaches a real
# interface.

# Sets the array `isolate` to the unshare command that makes the namespace: as root, or without
# root through a user namespace of our own, which gives the rights inside the new network one.
# Fails where neither can be made.
private_namespace_command() {
  if [[ $(id -u) -eq 0 ]]; then
    isolate=(unshare --net)
  elif unshare --user --map-root-user --net true 2>/dev/null; then
    isolate=(unshare --user --map-root-user --net)
  else
    return 1
  fi
}

# private_veth_lines ADDRESS prints the lines that, run by bash inside the namespace, bring up
# its loopback and a veth pair whose both ends stay there, ADDRESS/24 on varnix0 (the only
# multicast interface a program there can list), and wait until varnix0 is up.
private_veth_lines() {
  cat <<LINES
set -euo pipefail
ip link set lo up
ip link add varnix0 type veth peer name varnix1
ip addr add $1/24 dev varnix0
ip link set varnix1 up
ip link set varnix0 up
for _ in \$(seq 200); do
  ip link show varnix0 | grep -q "state UP" && break
  sleep 0.05
done
LINES
}

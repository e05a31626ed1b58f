#!/usr/bin/env bash
# Installs what building and testing Kestrum needs on Debian 12: with apt when run as root,
# otherwise it prints the command to run.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  iproute2 nftables
  tcpdump tshark
  qt6-base-dev qt6-svg-dev
  xvfb xauth fonts-wqy-microhei
  clang libclang-rt-14-dev
  doxygen
)
if [[ "${KESTRUM_SETUP_WINDOWS:-1}" == 1 ]]; then
  packages+=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64)
fi
if [[ "${KESTRUM_SETUP_BENCH:-0}" == 1 ]]; then
  packages+=(libisal-dev libnorm-dev libasio-dev libuv1-dev liburiparser-dev libcurl4-openssl-dev
    libc-ares-dev libboost-dev libpgm-dev linux-perf)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "Kestrum needs these Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR CXX GENERATOR [CXXFLAGS]
# Installs BUILD_DIR into a temporary prefix, checks what lands there, then builds the examples
# with find_package(Kestrum) and one of them with pkg-config, and runs them.
set -euo pipefail
build=$1 source=$2 cxx=$3 generator=$4 flags=${5:-}
source "$source/tests/support/private_loopback.sh"
private_loopback "$0" "$@"
port=$(test_port)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install_test: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

# The library with its versioned SONAME, the link name beside it, and the package files.
lib=$(dirname "$(find "$prefix" -name 'libKestrum.so.0' | head -1)")
[[ -d "$lib" && "$lib" == "$prefix"/* ]] || fail "no libKestrum.so.0 under $prefix"
soname=$(objdump -p "$lib/libKestrum.so" | awk '$1 == "SONAME" { print $2 }')
[[ "$soname" == libKestrum.so.0 ]] || fail "SONAME is '$soname', not libKestrum.so.0"
[[ -L "$lib/libKestrum.so" && -L "$lib/libKestrum.so.0" ]] || fail "the library's links are missing"
[[ -f "$lib/cmake/Kestrum/KestrumConfig.cmake" ]] || fail "no CMake package"
[[ -f "$lib/pkgconfig/kestrum.pc" ]] || fail "no kestrum.pc"
for header in engine/reliable_multicast.h net/udp_socket.h net/socket_utils.h platform/platform.h; do
  [[ -f "$prefix/include/kestrum/$header" ]] || fail "header $header not installed"
done

# Every installed header compiles on its own, so none leans on a header left behind.
while IFS= read -r header; do
  relative=${header#"$prefix/include/kestrum/"}
  echo "#include \"$relative\"" | "$cxx" -std=c++17 -fsyntax-only -x c++ -I"$prefix/include/kestrum" - ||
    fail "installed header $relative does not compile alone"
done < <(find "$prefix/include/kestrum" -name '*.h' | sort)

# CMake: the examples folder is a project of its own that finds the installed package.
cmake -S "$source/examples" -B "$work/cmake" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package(Kestrum) failed"; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "examples did not build"; }
ldd "$work/cmake/frames" | grep -q "$lib/libKestrum.so.0" || fail "frames is not linked to the installed library"
"$work/cmake/frames" --port "$port" >"$work/frames.txt" 2>&1 || { cat "$work/frames.txt"; fail "frames (CMake) failed"; }
echo "find_package(Kestrum): examples built, frames ran"

# pkg-config: one compiler command, the library found at run time through LD_LIBRARY_PATH.
export PKG_CONFIG_PATH=$lib/pkgconfig
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 $flags "$source/examples/frames.cpp" -o "$work/frames-pc" $(pkg-config --cflags --libs kestrum) ||
  fail "frames did not build with pkg-config"
LD_LIBRARY_PATH=$lib "$work/frames-pc" --port "$((port + 10))" >"$work/frames-pc.txt" 2>&1 ||
  { cat "$work/frames-pc.txt"; fail "frames (pkg-config) failed"; }
echo "pkg-config kestrum $(pkg-config --modversion kestrum): frames built and ran"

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
# The licence travels with the package and is named where the package files hold a name.
cmp -s "$source/LICENSE" "$prefix/share/doc/kestrum/LICENSE" || fail "LICENSE not installed in share/doc/kestrum"
grep -qx 'License: MIT' "$lib/pkgconfig/kestrum.pc" || fail "kestrum.pc names no licence"
grep -q 'set(Kestrum_LICENSE "MIT")' "$lib/cmake/Kestrum/KestrumConfig.cmake" || fail "the CMake package names no licence"
for header in engine/reliable_multicast.h net/udp_socket.h net/socket_utils.h platform/platform.h; do
  [[ -f "$prefix/include/kestrum/$header" ]] || fail "header $header not installed"
done

# Every installed header compiles on its own, so none leans on a header left behind.
while IFS= read -r header; do
  relative=${header#"$prefix/include/kestrum/"}
  echo "#include \"$relative\"" | "$cxx" -std=c++17 -fsyntax-only -x c++ -I"$prefix/include/kestrum" - ||
    fail "installed header $relative does not compile alone"
done < <(find "$prefix/include/kestrum" -name '*.h' | sort)

# Varnix's man page, where Varnix is built: it renders without warnings and names every option
# that Varnix --help lists.
if [[ -x "$prefix/bin/Varnix" ]]; then
  page=$prefix/share/man/man1/Varnix.1
  [[ -f "$page" ]] || fail "Varnix is installed without its man page"
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man cannot render Varnix.1"
    [[ -z "$warnings" ]] || fail "Varnix.1 renders with warnings: $warnings"
  fi
  LD_LIBRARY_PATH=$lib "$prefix/bin/Varnix" --help >"$work/varnix-help.txt" || fail "Varnix --help failed"
  while IFS= read -r option; do
    grep -qF -- "${option//-/\\-}" "$page" || fail "Varnix.1 does not name $option"
  done < <(grep -oE -- '--[a-z]+' "$work/varnix-help.txt" | sort -u)
  echo "Varnix.1: installed, renders cleanly, names the $(grep -oE -- '--[a-z]+' "$work/varnix-help.txt" | sort -u | wc -l) options of --help"
fi

# Every installed header an application includes for the classes, all in one file with the
# POSIX networking headers before them and after them, warnings as errors, under each compiler
# there is. The two headers of the Windows calls themselves (platform/platform.h and what it
# includes outside Windows) are left out: they replace the POSIX socket names (the README says so).
posix_headers='#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <poll.h>'
kestrum_headers=$(find "$prefix/include/kestrum" -name '*.h' | sort | sed "s|^$prefix/include/kestrum/||" |
  grep -vx -e 'platform/platform.h' -e 'platform/posix/win32_api.h' | sed 's/.*/#include "&"/')
printf '%s\n%s\nint main() { return 0; }\n' "$posix_headers" "$kestrum_headers" >"$work/posix_first.cpp"
printf '%s\n%s\nint main() { return 0; }\n' "$kestrum_headers" "$posix_headers" >"$work/posix_last.cpp"
compilers=()
for candidate in g++ clang++; do command -v "$candidate" >/dev/null && compilers+=("$candidate"); done
((${#compilers[@]} > 0)) || fail "neither g++ nor clang++ is installed"
for compiler in "${compilers[@]}"; do
  for file in posix_first posix_last; do
    "$compiler" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include/kestrum" "$work/$file.cpp" ||
      fail "the installed headers do not compile beside the POSIX ones ($file.cpp, $compiler)"
  done
done
echo "installed headers beside <sys/socket.h> <netinet/in.h> <arpa/inet.h> <unistd.h> <poll.h>, before and after: ${compilers[*]} -std=c++17 -Wall -Wextra -Werror"

# CMake: the examples folder is a project of its own that finds the installed package.
cmake -S "$source/examples" -B "$work/cmake" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package(Kestrum) failed"; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "examples did not build"; }
# grep reads all of ldd's output: with -q it would stop at the match and pipefail would see
# ldd end on a broken pipe.
ldd "$work/cmake/frames" | grep -F "$lib/libKestrum.so.0" >/dev/null || fail "frames is not linked to the installed library"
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

# A CUDPSocket and a POSIX socket in one program, with the version check an application makes.
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 -Wall -Wextra -Werror $flags "$source/tests/install/side_by_side.cpp" -o "$work/side_by_side" \
  $(pkg-config --cflags --libs kestrum) || fail "side_by_side did not build"
LD_LIBRARY_PATH=$lib "$work/side_by_side" "$((port + 20))" || fail "side_by_side failed"
[[ $(pkg-config --modversion kestrum) == $(sed -n 's/^#define KESTRUM_VERSION_STRING "\(.*\)"$/\1/p' "$prefix/include/kestrum/engine/version.h") ]] ||
  fail "kestrum.pc and engine/version.h name different versions"

# The README's quick start: its two C++ blocks (a sender, then a receiver), built with
# pkg-config and, in a private namespace where their fixed port 8000 is free, run together.
awk '/^```cpp$/ { n++; on = 1; next } /^```$/ { on = 0 } on { print > (dir "/readme" n ".cpp") }' \
  dir="$work" "$source/README.md"
[[ -f "$work/readme1.cpp" && -f "$work/readme2.cpp" ]] || fail "the README's two programs were not found"
for n in 1 2; do
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++17 $flags "$work/readme$n.cpp" -o "$work/readme$n" $(pkg-config --cflags --libs kestrum) ||
    fail "the README's program $n does not build"
done
if [[ -z "${KESTRUM_PRIVATE_LOOPBACK:-}" ]]; then
  echo "README programs built (not run: port 8000 may be taken outside a namespace)"
  exit 0
fi
LD_LIBRARY_PATH=$lib "$work/readme2" >"$work/readme2.txt" 2>&1 &
receiver=$!
# The receiver listens once its data port is bound.
for _ in $(seq 300); do
  [[ -n $(ss -Hlun 'sport = :8000' 2>/dev/null) ]] && break
  sleep 0.1
done
LD_LIBRARY_PATH=$lib "$work/readme1" >"$work/readme1.txt" 2>&1 || { cat "$work/readme1.txt"; fail "the README's sender failed"; }
wait "$receiver" || { cat "$work/readme2.txt"; fail "the README's receiver got nothing"; }
grep -qx 'hello, receivers' "$work/readme2.txt" || { cat "$work/readme2.txt"; fail "the README's receiver printed something else"; }
echo "README sender and receiver: built with pkg-config, the message arrived"

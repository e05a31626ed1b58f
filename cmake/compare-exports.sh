#!/usr/bin/env bash
# Checks that Kestrum.dll exports what libKestrum.so exports: the same functions and data with
# the same C++ signatures. Left aside: the Win32 and Winsock calls that libKestrum.so exports
# because kernel32 and ws2_32 export them on Windows (everything the platform/ objects define),
# test hooks, the vtables and type information that the two linkers export differently, and
# instances of the standard library's templates, which the .so exports because libstdc++ gives
# namespace std default visibility (they are no interface of ours).
#   compare-exports.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR
set -euo pipefail
linux=$1 windows=$2
objdump=${KESTRUM_MINGW_OBJDUMP:-x86_64-w64-mingw32-objdump}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

filter() { grep -Ev '^(vtable|typeinfo|typeinfo name|VTT|construction vtable) for |^kestrum::testing::|^std::' || true; }

nm -D --defined-only "$linux/libKestrum.so" | awk 'NF==3{print $3}' | sort -u >"$tmp/so"
find "$linux/CMakeFiles/KestrumObjects.dir/platform" -name '*.o' -print0 |
  xargs -0 -r nm --defined-only --extern-only | awk 'NF==3{print $3}' | sort -u >"$tmp/platform"
comm -23 "$tmp/so" "$tmp/platform" | c++filt | filter | sort -u >"$tmp/so.names"
"$objdump" -p "$windows/Kestrum.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -E '^\s*\[ *[0-9]+\]' | awk '{print $NF}' |
  c++filt | filter | sort -u >"$tmp/dll.names"

if ! diff -u --label libKestrum.so --label Kestrum.dll "$tmp/so.names" "$tmp/dll.names"; then
  echo "Kestrum.dll and libKestrum.so export different names (lines above: - only in the .so, + only in the DLL)" >&2
  exit 1
fi
echo "Kestrum.dll exports the same $(wc -l <"$tmp/dll.names") names as libKestrum.so"

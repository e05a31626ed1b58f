#!/usr/bin/env bash
# Runs Windows programs under wine64 without a display or a dialog, in a private prefix.
#   wine.sh start        make the prefix if missing and start a wine server that stays up
#   wine.sh run EXE ...  run one program (makes the prefix first if missing)
#   wine.sh stop         end the wine server of the prefix and everything it runs
# Environment: KESTRUM_WINEPREFIX (required), KESTRUM_WINEPATH (folders searched for DLLs),
# KESTRUM_WINE64 (default /usr/lib/wine/wine64).
set -euo pipefail

: "${KESTRUM_WINEPREFIX:?KESTRUM_WINEPREFIX must name the private Wine prefix}"
wine64=${KESTRUM_WINE64:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine64")/wineserver
[[ -x $wineserver ]] || wineserver=wineserver

export WINEPREFIX=$KESTRUM_WINEPREFIX
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko install prompt, no desktop menu entries, no windows on any display.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
if [[ -n ${KESTRUM_WINEPATH:-} ]]; then
  # Wine reads WINEPATH as Windows paths; the whole Unix tree is drive Z:.
  export WINEPATH="Z:${KESTRUM_WINEPATH//\//\\}"
fi

# Making a prefix takes a while on first start; one lock keeps parallel tests from racing.
ensure_prefix() {
  [[ -f $WINEPREFIX/.kestrum-ready && -f $WINEPREFIX/.kestrum-null-display ]] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock -w 600 9
  if [[ ! -f $WINEPREFIX/.kestrum-ready ]]; then
    rm -rf "$WINEPREFIX"
    timeout 300 "$wine64" wineboot.exe -i </dev/null >/dev/null 2>&1
    timeout 120 "$wineserver" -w </dev/null >/dev/null 2>&1 || true
    touch "$WINEPREFIX/.kestrum-ready"
  fi
  if [[ ! -f $WINEPREFIX/.kestrum-null-display ]]; then
    # No display: the null graphics driver still gives hidden windows and their message loops
    # (tests make such windows) and never shows one anywhere.
    timeout 120 "$wine64" reg.exe add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
      </dev/null >/dev/null 2>&1
    touch "$WINEPREFIX/.kestrum-null-display"
  fi
  exec 9>&-
}

# The first program of a wine server starts the prefix's services (services.exe, winedevice,
# ...), which inherit its standard streams and outlive it: started by a test program, they
# would hold ctest's output pipe open and ctest would wait for them until its time-out. So a
# throw-away program starts them first, on /dev/null. A no-op when the server already runs.
ensure_server() {
  "$wineserver" "-p$1" </dev/null >/dev/null 2>&1 || true
  timeout 120 "$wine64" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}

case ${1:-} in
  start)
    ensure_prefix
    # A server that stays up saves its start-up per test program; `stop` ends it.
    ensure_server ""
    ;;
  run)
    shift
    ensure_prefix
    # Started here, the server lingers a little after the last program, then ends by itself.
    ensure_server 30
    exec "$wine64" "$@"
    ;;
  stop)
    if [[ -d $WINEPREFIX ]]; then
      timeout 60 "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    fi
    ;;
  *)
    echo "usage: $0 start|run EXE [ARGS...]|stop" >&2
    exit 2
    ;;
esac

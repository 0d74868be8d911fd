#!/usr/bin/env bash
# Runs a Windows program under wine, only ever inside a lab network namespace.
#
# Under wine, sockets and the interface list belong to the namespace of the wineserver,
# not of the program. So each namespace gets its own prefix and its own wineserver,
# started here, inside it; a wineserver of that prefix left in another namespace is
# stopped first. Before a namespace is deleted, `wine-run.sh --stop` inside it ends its
# wineserver (wine programs hang when their namespace goes first).
#
#   wine-run.sh PROGRAM.exe [ARGS...]
#   wine-run.sh --stop
set -euo pipefail

ns=$(ip netns identify $$ 2>/dev/null || true)
case "$ns" in
  tdl*-*) ;;
  *)
    echo "wine-run: refusing to run outside a lab network namespace (tdl*-*); this one is ${ns:-the root namespace}" >&2
    exit 2
    ;;
esac

export WINEPREFIX=${TDL_WINE_ROOT:-/tmp/tdl-wine}/$ns
export WINEDEBUG=-all WINEARCH=win64
# No browser engine or .NET runtime to install into a prefix: nothing here needs them.
export WINEDLLOVERRIDES="mscoree=;mshtml="

# The processes of this prefix (its wineserver, wine's services, programs): those in our
# namespace with "same", the others with "other".
prefix_pids() {
  local mine pid ns
  mine=$(readlink /proc/self/ns/net)
  for pid in $(pgrep -f 'wine|\.exe' || true); do
    tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qx "WINEPREFIX=$WINEPREFIX" || continue
    ns=$(readlink "/proc/$pid/ns/net" 2>/dev/null) || continue
    if { [ "$1" = same ] && [ "$ns" = "$mine" ]; } || { [ "$1" = other ] && [ "$ns" != "$mine" ]; }; then
      echo "$pid"
    fi
  done
}

if [ "${1:-}" = --stop ]; then
  if [ -d "$WINEPREFIX" ]; then wineserver -k 2>/dev/null || true; fi
  # Nothing of the prefix may outlive the namespace: wait for the rest, then end it.
  for _ in $(seq 50); do
    [ -z "$(prefix_pids same)" ] && exit 0
    sleep 0.1
  done
  prefix_pids same | xargs -r kill -9 2>/dev/null || true
  exit 0
fi
[ $# -ge 1 ] || { echo "usage: wine-run.sh PROGRAM.exe [ARGS...] | --stop" >&2; exit 2; }

# Left over when a namespace was deleted without --stop.
prefix_pids other | xargs -r kill -9 2>/dev/null || true
if [ ! -e "$WINEPREFIX/.ready" ]; then
  mkdir -p "$WINEPREFIX"
  wine wineboot --init </dev/null >/dev/null 2>&1
  # Report Windows 10 (a new prefix says Windows 7).
  wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
  touch "$WINEPREFIX/.ready"
fi
# A server that stays between runs: later starts take a fraction of a second. Neither it
# nor wine's own services (started by the first program after the server) may hold our
# caller's output open, or a caller reading it to the end waits for ever: they start
# here, on /dev/null. `wineserver -p` fails when a server runs already.
if wineserver -p </dev/null >/dev/null 2>&1; then
  wine wineboot </dev/null >/dev/null 2>&1 || true
fi
exec wine "$@"

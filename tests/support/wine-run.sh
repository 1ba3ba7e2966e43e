#!/bin/sh
# Runs a cross-built Windows program under wine: the emulator CMake puts in front of every
# Windows test program. Usage: wine-run.sh PREFIX PROGRAM [ARGUMENT...]
#
# PREFIX is the wine prefix (scripts/test-windows.sh makes it once per build folder; a missing one
# is made here). The program's exit status is passed on. The environment keeps wine quiet and
# keeps a new prefix from asking to install Mono or Gecko.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEDEBUG="${WINEDEBUG:--all}"
# Debian's wine64 package keeps the 64-bit loader out of PATH.
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
if [ ! -f "$prefix/system.reg" ]; then
  # Two tests starting at once must not make the same prefix twice.
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    [ -f "$prefix/system.reg" ] || "$wine" wineboot -i >/dev/null 2>&1
    wineserver -w
  ) 9>"$prefix.lock"
fi
exec "$wine" "$@"

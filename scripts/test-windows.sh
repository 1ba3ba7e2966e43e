#!/usr/bin/env bash
# Cross-builds the Windows unit test programs with mingw-w64 and runs them under wine, in a fresh
# wine prefix of the build folder and on an Xvfb display of their own, both ended on the way out.
# Run as root on Debian 12 (apt installs what is missing). The build folder is build-windows unless
# LUMARO_WINDOWS_BUILD_DIR says otherwise. A test folder joins the run by being added under WIN32 in
# tests/CMakeLists.txt; nothing here names the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

# wine runs the programs (Debian's wine64: 64-bit only); Xvfb is the display wine's window
# station lives on. xauth is what xvfb-run would want, for running a test by hand. The tests build
# googletest from its sources, and minisign makes the release key of the programs tests/wine/ installs.
missing=()
for p in wine wine64 xvfb xauth googletest minisign; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The cross-built libraries, from their cache when it has them; the prefix is the last line.
# LUMARO_WINDOWS_DEPS names a prefix built before, and nothing is built then.
deps=${LUMARO_WINDOWS_DEPS:-$(bash scripts/windows-deps.sh | tail -n 1)}

werror=OFF
if [ "${LUMARO_WERROR:-}" = 1 ] || [ "${CI:-}" = true ]; then werror=ON; fi
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# The UI-thread checks are on (shell/sequence_checker.h), so that the unit tests and the programs
# tests/wine/run.sh builds here prove the thread contracts; the release build leaves them out.
build=${LUMARO_WINDOWS_BUILD_DIR:-build-windows}
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DLUMARO_WINDOWS_DEPS="$deps" -DLUMARO_BUILD_TESTS=ON -DLUMARO_WERROR=$werror -DLUMARO_SEQUENCE_CHECKS=ON \
  "${launcher[@]}" >/dev/null
cmake --build "$build" --target lumaro_unit_tests

# The prefix the test programs run in (tests/support/wine-run.sh), made fresh for every run.
prefix=$(sed -n 's/^LUMARO_WINE_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
export WINEPREFIX=$prefix WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all

xvfb_pid=
cleanup() {
  wineserver -k 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -f "${display_file:-}"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number once it accepts clients.
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$display_file" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "test-windows: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$display_file" ] || { echo "test-windows: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$display_file")"

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
rm -rf "$prefix" "$prefix.lock"
"$wine" wineboot -i >/dev/null 2>&1
wineserver -w

ctest --test-dir "$build" -L unit --output-on-failure --timeout 600 -j "$(nproc)"

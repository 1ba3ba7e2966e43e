#!/usr/bin/env bash
# Runs the Windows tests under wine. It packages, with scripts/package-windows.sh:
#   - the stand-in program (tests/wine/stand_in.c) as lumaro-calendar.exe in two versions, 2.0.7 and
#     2.0.8, with a WebView2Loader.dll beside it, in an NSIS installer and an MSI each, and in the
#     pre-releases 2.0.8-beta.1 and 2.0.8-beta.2 in an MSI, for the installer tests;
#   - the real program as the update tests need it (tests/wine/CMakeLists.txt): 2.0.7 and 2.0.8 in
#     NSIS installers and 2.0.7 in an MSI, trusting the tests' release key;
#   - desktop-probe.exe (tests/wine/desktop_probe.c), which tells the tray's balloons, a window's
#     state and whether a program still holds its single-instance mutex;
#   - the stand-in WebView2 runtime, which the web view's tests put over the installed loader
#     (LUMARO_WEBVIEW2_STANDIN_DLL);
# then runs pytest on tests/wine/. Each test module gets a fresh wine prefix (see conftest.py).
#
#   tests/wine/run.sh [PYTEST ARGS...]
#
# The real program comes from the Windows build folder scripts/test-windows.sh configured
# (build-windows, or LUMARO_WINDOWS_BUILD_DIR). LUMARO_WINE_WORK names the folder for the builds
# and packages (default: a temporary one, removed at the end). Needs, as root, the mingw-w64 C
# compiler, wine64, Xvfb, makensis, wixl, minisign, openssl, osslsigncode, xdotool and pytest; missing Debian
# packages are installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

if [ "$(id -u)" -eq 0 ]; then
  wanted=(gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 xvfb xauth nsis wixl python3-pytest
          librsvg2-bin minisign openssl osslsigncode xdotool iproute2)
  missing=()
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
      { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
  fi
fi

if [ -n "${LUMARO_WINE_WORK:-}" ]; then
  work=$LUMARO_WINE_WORK
  rm -rf "$work"
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

packages="$work/packages"
mkdir -p "$packages"
for version in 2.0.7 2.0.8 2.0.8-beta.1 2.0.8-beta.2; do
  kinds=(nsis msi)
  [[ "$version" == *-* ]] && kinds=(msi)
  files="$work/files-$version"
  mkdir -p "$files"
  x86_64-w64-mingw32-gcc-posix -municode -mwindows -O2 -Wall -Wextra -Werror \
    -DSTAND_IN_VERSION="\"$version\"" -o "$files/lumaro-calendar.exe" "$root/tests/wine/stand_in.c"
  # The real program loads the WebView2 loader from its own folder; the installers carry it along.
  echo 'int stand_in_loader(void) { return 0; }' |
    x86_64-w64-mingw32-gcc-posix -shared -x c -o "$files/WebView2Loader.dll" -
  cp "$files/lumaro-calendar.exe" "$packages/stand-in-$version.exe"
  for kind in "${kinds[@]}"; do
    bash "$root/scripts/package-windows.sh" --files "$files" --kind "$kind" --version "$version" \
      --out "$packages" >/dev/null
  done
done

# What the tests read the tray's balloons and a window's state with.
x86_64-w64-mingw32-gcc-posix -municode -O2 -Wall -Wextra -Werror -o "$packages/desktop-probe.exe" \
  "$root/tests/wine/desktop_probe.c" -ladvapi32

# The real program, stripped of its debugging information (which only slows the packaging down).
build=${LUMARO_WINDOWS_BUILD_DIR:-build-windows}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "tests/wine/run.sh: $build is not configured; scripts/test-windows.sh configures it" >&2
  exit 1
fi
# The stand-in WebView2 runtime (tests/wine/webview2_standin/) goes beside the installed program in
# the web view's tests, in place of the real loader.
cmake --build "$build" --target lumaro_wine_programs lumaro_webview2_standin
programs="$work/programs"
mkdir -p "$programs"
set -a
# shellcheck source=/dev/null
. "$build/wine-programs/release.env"
set +a
for program in "nsis-$LUMARO_WINE_VERSION" "nsis-$LUMARO_WINE_NEXT_VERSION" "msi-$LUMARO_WINE_VERSION"; do
  kind=${program%%-*}
  files="$work/program-$program"
  mkdir -p "$files"
  x86_64-w64-mingw32-strip -o "$files/lumaro-calendar.exe" "$build/wine-programs/$program/lumaro-calendar.exe"
  cp "$build/wine-programs/$program/WebView2Loader.dll" "$files/"
  bash "$root/scripts/package-windows.sh" --files "$files" --kind "$kind" --version "${program#*-}" \
    --config "$LUMARO_RELEASE_CONFIG" --out "$programs" >/dev/null
  cp "$files/lumaro-calendar.exe" "$programs/lumaro-calendar-$program.exe"
done

export LUMARO_WINE_PACKAGES="$packages" LUMARO_WINE_PROGRAMS="$programs"
export LUMARO_WEBVIEW2_STANDIN_DLL="$build/webview2-standin/WebView2Loader.dll"
cd "$root/tests/wine"
/usr/bin/python3 -m pytest -v -p no:cacheprovider "$@" "$root/tests/wine"

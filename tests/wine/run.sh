#!/usr/bin/env bash
# Runs the Windows tests under wine: builds the stand-in program (tests/wine/stand_in.c) as
# lumaro-calendar.exe for two versions, 2.0.7 and 2.0.8, with a WebView2Loader.dll beside it,
# makes the NSIS installer and the MSI of each with scripts/package-windows.sh, and runs pytest on
# tests/wine/. Each test module gets a fresh wine prefix (see conftest.py).
#
#   tests/wine/run.sh [PYTEST ARGS...]
#
# LUMARO_WINE_WORK names the folder for the builds and packages (default: a temporary one, removed
# at the end). Needs, as root, the mingw-w64 C compiler, wine64, Xvfb, makensis, wixl and pytest;
# missing Debian packages are installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

if [ "$(id -u)" -eq 0 ]; then
  wanted=(gcc-mingw-w64-x86-64-posix wine wine64 xvfb xauth nsis wixl python3-pytest librsvg2-bin)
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
for version in 2.0.7 2.0.8; do
  files="$work/files-$version"
  mkdir -p "$files"
  x86_64-w64-mingw32-gcc-posix -municode -mwindows -O2 -Wall -Wextra -Werror \
    -DSTAND_IN_VERSION="\"$version\"" -o "$files/lumaro-calendar.exe" "$root/tests/wine/stand_in.c"
  # The real program loads the WebView2 loader from its own folder; the installers carry it along.
  echo 'int stand_in_loader(void) { return 0; }' |
    x86_64-w64-mingw32-gcc-posix -shared -x c -o "$files/WebView2Loader.dll" -
  cp "$files/lumaro-calendar.exe" "$packages/stand-in-$version.exe"
  for kind in nsis msi; do
    bash "$root/scripts/package-windows.sh" --files "$files" --kind "$kind" --version "$version" \
      --out "$packages" >/dev/null
  done
done

export LUMARO_WINE_PACKAGES="$packages"
cd "$root/tests/wine"
/usr/bin/python3 -m pytest -v -p no:cacheprovider "$@" "$root/tests/wine"

#!/usr/bin/env bash
# Builds the 64-bit Windows program on this Debian machine, and its two installers:
#
#   bash scripts/build-windows.sh [--tests]
#
# cross-compiled with mingw-w64, against the WebView2 SDK that `dotnet restore` fetches from NuGet
# into the build folder when it is configured (never into the source tree) and the libraries scripts/windows-deps.sh
# cross-builds from Debian's source packages (cached outside the clone). The program records the
# installer kind it was built for, so there is one program per kind:
#
#   build-windows/program-nsis/   lumaro-calendar.exe and WebView2Loader.dll, for the NSIS installer
#   build-windows/program-msi/    the same for the MSI
#   build-windows/dist/           lumaro-calendar_<version>_x64-setup.exe and ..._x64_en-US.msi
#
# --tests also builds the unit tests (run them with scripts/test-windows.sh). LUMARO_WINDOWS_BUILD_DIR
# names another build folder; LUMARO_VERSION another version than the configuration's. Run as root
# on Debian 12 (apt-get installs what is missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tests=OFF
[ "${1:-}" = --tests ] && tests=ON
build=${LUMARO_WINDOWS_BUILD_DIR:-build-windows}

# The tests build googletest from its sources; minisign makes the release key of the test programs.
if [ "$tests" = ON ]; then
  for p in googletest minisign; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' ||
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/dev/null
  done
fi

# The cross-built libraries; the script prints their prefix last.
deps=$(bash scripts/windows-deps.sh | tail -n 1)

# The WebView2 SDK is restored by the configure step itself (shell/win/CMakeLists.txt), with the
# dotnet client, into the build folder.
if ! command -v dotnet >/dev/null; then
  echo "build-windows: the .NET SDK's dotnet command is needed to fetch the WebView2 SDK from NuGet" >&2
  exit 1
fi

werror=OFF
if [ "${LUMARO_WERROR:-}" = 1 ] || [ "${CI:-}" = true ]; then werror=ON; fi
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DLUMARO_WINDOWS_DEPS="$deps" \
  -DLUMARO_BUILD_TESTS=$tests -DLUMARO_WERROR=$werror ${LUMARO_VERSION:+-DLUMARO_VERSION="$LUMARO_VERSION"} >/dev/null
cmake --build "$build"

mkdir -p "$build/dist"
for kind in nsis msi; do
  bash scripts/package-windows.sh --files "$build/program-$kind" --kind "$kind" --out "$build/dist" \
    --version "$(cat "$build/app-version")"
done

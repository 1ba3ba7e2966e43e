#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Safe to run again: apt-get skips
# what is already there, and the package index is refreshed only when it is missing or stale.
# `--fuzz` adds the compiler the fuzz targets need (scripts/fuzz.sh passes it).
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (apt-get needs it)" >&2
  exit 1
fi

# Build and unit tests.
core=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      nlohmann-json3-dev libcurl4-openssl-dev libsodium-dev libarchive-dev librsvg2-bin)
# The desktop application itself.
desktop=(libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libdrm-dev)
# The Debian package and its checks: dependencies from dpkg-shlibdeps, the desktop entry and
# AppStream validators, lintian, xmllint for the polkit action, and pkexec, which the package
# depends on.
packaging=(dpkg-dev desktop-file-utils appstream lintian libxml2-utils pkexec)
# Tools the tests and CI use: signatures from the real minisign, a loopback HTTPS server, X and
# D-Bus, the text of a printed PDF, and clang-format for the format check.
tools=(minisign openssl python3 ca-certificates xvfb xauth openbox xdotool x11-utils imagemagick
       dbus dbus-x11 iproute2 procps python3-pytest python3-dbus python3-gi gir1.2-gtk-3.0 poppler-utils clang-format)
# The Wayland end-to-end tests: sway as a headless compositor, grim for its pictures, and setpriv
# (util-linux) to start sway as an ordinary user.
tools+=(sway grim util-linux)

# The fuzz targets (scripts/fuzz.sh), only with --fuzz: clang with libFuzzer and the sanitizer
# runtimes (libclang-rt-19-dev) and llvm-symbolizer for readable reports (llvm-19). Version 19,
# because Debian 12's default clang 14 cannot compile this code's C++23 with libstdc++ 12 (it has
# no std::expected there).
fuzz=(clang-19 libclang-rt-19-dev llvm-19)

wanted=("${core[@]}" "${desktop[@]}" "${packaging[@]}" "${tools[@]}")
[ "${1:-}" = --fuzz ] && wanted+=("${fuzz[@]}")
# The page-script tests run under Node.js; machines that come without it get Debian's.
command -v node >/dev/null && command -v npm >/dev/null || wanted+=(nodejs npm)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
lists=(/var/lib/apt/lists/*_Packages)
if [ ! -e "${lists[0]}" ] || [ -n "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages' -mmin +720 -print -quit)" ]; then
  apt-get update -qq
fi
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

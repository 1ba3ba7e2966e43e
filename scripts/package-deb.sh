#!/usr/bin/env bash
# Makes the Debian package lumaro-calendar from a finished build:
#
#   scripts/package-deb.sh --build-dir DIR --out DIR [--binary FILE --helper FILE --version VERSION]
#
# The files come from the build's install rules (prefix /usr): the program, its install helper
# /usr/libexec/lumaro-calendar/install-update with the polkit action that lets a user's copy run
# it as root, and the desktop files. The package's dependencies are computed from the two binaries
# by dpkg-shlibdeps, plus pkexec, through which a user's copy starts the helper, and apt, with which
# the helper installs. The build must record the installer kind "deb" (scripts/release.sh
# configures it so). --binary, --helper and --version put another build of the program and its
# helper into the package under another version, as the tests do with copies that trust a test
# key. Prints the package's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build="" out="" binary="" helper="" version=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --helper) helper=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    *) echo "package-deb: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$build" ] || [ -z "$out" ]; then
  echo "usage: package-deb.sh --build-dir DIR --out DIR [--binary FILE --helper FILE --version VERSION]" >&2
  exit 2
fi
if [ -n "$binary" ] && [ -z "$version" ]; then
  echo "package-deb: --binary needs --version" >&2
  exit 2
fi
# The helper verifies updates against the key built into it, so it must come from the same
# configuration as the program beside it: another program needs its own helper.
if [ -n "$binary" ] && [ -z "$helper" ]; then
  echo "package-deb: --binary needs --helper, the install-update built with the same configuration (the same key)" >&2
  exit 2
fi
if [ -n "$helper" ] && [ -z "$binary" ]; then
  echo "package-deb: --helper goes with --binary" >&2
  exit 2
fi
if [ -z "$binary" ]; then
  kind=$(cat "$build/installer-kind" 2>/dev/null || true)
  if [ "$kind" != deb ]; then
    echo "package-deb: $build is not a Debian package build (configure it with -DLUMARO_INSTALLER_KIND=deb)" >&2
    exit 1
  fi
  version=$(cat "$build/app-version")
fi
# A semantic pre-release ("2.1.0-beta.1") sorts before its release in Debian as "2.1.0~beta.1".
deb_version=${version//-/\~}
arch=$(dpkg --print-architecture)
package=lumaro-calendar

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
program="$stage/usr/bin/lumaro-calendar"
installer="$stage/usr/libexec/$package/install-update"
if [ -n "$binary" ]; then
  install -m 0755 "$binary" "$program"
  install -m 0755 "$helper" "$installer"
fi
for file in "$program" "$installer"; do
  if [ ! -f "$file" ]; then
    echo "package-deb: the build installed no ${file#"$stage"}" >&2
    exit 1
  fi
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$file"
done

doc="$stage/usr/share/doc/$package"
install -d -m 0755 "$doc"
install -m 0644 "$root/packaging/deb/copyright" "$doc/copyright"
# The changelog's newest entry names the packaged version; one is added for a release that the
# file does not list yet.
changelog="$doc/changelog"
top=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' "$root/packaging/deb/changelog")
if [ "$top" != "$deb_version" ]; then
  {
    printf '%s (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- Lumaro Release Team <releases@lumaro.app>  %s\n\n' \
      "$package" "$deb_version" "$version" "$(date -R -u)"
    cat "$root/packaging/deb/changelog"
  } >"$changelog"
else
  cp "$root/packaging/deb/changelog" "$changelog"
fi
gzip -9n "$changelog"
find "$stage/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +

# Ownership and modes are the package's, not the build machine's.
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$program" "$installer"

# dpkg-shlibdeps wants to run in a source tree; a minimal one will do.
shlibs_tree=$(mktemp -d)
trap 'rm -rf "$stage" "$shlibs_tree"' EXIT
mkdir "$shlibs_tree/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" >"$shlibs_tree/debian/control"
shlibs=$(cd "$shlibs_tree" && dpkg-shlibdeps -O "-e$program" "-e$installer" 2>/dev/null)
depends=${shlibs#shlibs:Depends=}
if [ -z "$depends" ] || [ "$depends" = "$shlibs" ]; then
  echo "package-deb: dpkg-shlibdeps found no dependencies" >&2
  exit 1
fi
# pkexec starts the install helper as root and apt-get installs with it (apt is of priority
# required, not essential, so it is named); bubblewrap and xdg-dbus-proxy make the web engine's
# sandbox.
depends="$depends, bubblewrap, xdg-dbus-proxy, pkexec, apt"

install -d -m 0755 "$stage/DEBIAN"
installed_size=$(du -sk --apparent-size "$stage/usr" | cut -f1)
sed -e "s|@VERSION@|$deb_version|" -e "s|@ARCH@|$arch|" -e "s|@INSTALLED_SIZE@|$installed_size|" \
  -e "s|@DEPENDS@|$depends|" "$root/packaging/deb/control.in" >"$stage/DEBIAN/control"
(cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

mkdir -p "$out"
deb="$out/${package}_${deb_version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"

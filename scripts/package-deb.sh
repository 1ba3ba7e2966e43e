#!/usr/bin/env bash
# Makes the Debian package lumaro-calendar from a finished build:
#
#   scripts/package-deb.sh --build-dir DIR --out DIR [--binary FILE --version VERSION]
#
# The files come from the build's install rules (prefix /usr); the package's dependencies are
# computed from the binary by dpkg-shlibdeps, plus pkexec, through which a user's copy installs its
# updates. The build must record the installer kind "deb" (scripts/release.sh configures it so).
# --binary and --version put another build of the program into the package under another version,
# as the tests do with copies that trust a test key. Prints the package's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build="" out="" binary="" version=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    *) echo "package-deb: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$build" ] || [ -z "$out" ]; then
  echo "usage: package-deb.sh --build-dir DIR --out DIR [--binary FILE --version VERSION]" >&2
  exit 2
fi
if [ -n "$binary" ] && [ -z "$version" ]; then
  echo "package-deb: --binary needs --version" >&2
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
if [ -n "$binary" ]; then
  install -m 0755 "$binary" "$stage/usr/bin/lumaro-calendar"
fi
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/bin/lumaro-calendar"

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
chmod 0755 "$stage/usr/bin/lumaro-calendar"

# dpkg-shlibdeps wants to run in a source tree; a minimal one will do.
shlibs_tree=$(mktemp -d)
trap 'rm -rf "$stage" "$shlibs_tree"' EXIT
mkdir "$shlibs_tree/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" >"$shlibs_tree/debian/control"
shlibs=$(cd "$shlibs_tree" && dpkg-shlibdeps -O "-e$stage/usr/bin/lumaro-calendar" 2>/dev/null)
depends=${shlibs#shlibs:Depends=}
if [ -z "$depends" ] || [ "$depends" = "$shlibs" ]; then
  echo "package-deb: dpkg-shlibdeps found no dependencies" >&2
  exit 1
fi
# pkexec installs updates; bubblewrap and xdg-dbus-proxy make the web engine's sandbox.
depends="$depends, bubblewrap, xdg-dbus-proxy, pkexec"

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

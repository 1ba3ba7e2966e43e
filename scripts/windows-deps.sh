#!/usr/bin/env bash
# Cross-builds the libraries the Windows program needs and Debian does not ship for mingw-w64:
# libsodium (minisign signatures), libarchive (ZIP packages) and libcurl, for its URL parser alone, so
# that both programs read an address the same way (HTTP itself is Windows' own WinHTTP there, with
# the system's proxy settings and trust store). Each comes from Debian 12's own source package, at
# the version pinned below, with Debian's patches applied, and is built as a static library.
#
# The result is a prefix (include/, lib/) in a cache folder outside the clone, keyed by this
# script's contents, so a second run, and CI on a machine that keeps its cache, build nothing.
# Prints the prefix's path as its last line. Run as root (apt-get).
set -euo pipefail

sodium=1.0.18-1+deb12u1
archive=3.6.2-1+deb12u5
curl=7.88.1-10+deb12u15
triple=x86_64-w64-mingw32

here=$(cd "$(dirname "$0")" && pwd)
# The contents alone, so every clone of the same revision finds the same cache.
key=$(cat "$here/windows-deps.sh" "$here/../cmake/mingw-w64-x86_64.cmake" | sha256sum | cut -c1-12)
cache=${LUMARO_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumaro-calendar/mingw-w64}
prefix=$cache/deps-$key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# The cross compiler, Debian's zlib for mingw (libarchive's deflate) and the source packages'
# tools; the deb-src entry is a sources file of its own, and every list is refreshed after adding
# it (an update of that one file alone would leave the binary lists empty).
tools=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev cmake ninja-build
       make autoconf automake libtool pkg-config nlohmann-json3-dev)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
export DEBIAN_FRONTEND=noninteractive
src_list=/etc/apt/sources.list.d/lumaro-deb-src.sources
if [ ! -f "$src_list" ]; then
  cat >"$src_list" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/lumaro-windows-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/prefix
mkdir -p "$stage"
jobs=$(nproc)

# Fetches NAME=VERSION and unpacks it with Debian's patches into $work/NAME; prints that folder.
unpack() {
  local name=$1 version=$2
  (cd "$work" && apt-get source --download-only -qq "$name=$version" >/dev/null 2>&1) ||
    { echo "windows-deps: apt-get source $name=$version failed" >&2; exit 1; }
  dpkg-source --no-check -x "$work/${name}_${version#*:}.dsc" "$work/$name" >/dev/null
  echo "$work/$name"
}

cross_env=(CC=$triple-gcc-posix CXX=$triple-g++-posix AR=$triple-ar RANLIB=$triple-ranlib
           STRIP=$triple-strip PKG_CONFIG_LIBDIR="$stage/lib/pkgconfig")

echo "windows-deps: libsodium $sodium" >&2
dir=$(unpack libsodium "$sodium")
(cd "$dir" && autoreconf -fi >/dev/null 2>&1 &&
 env "${cross_env[@]}" ./configure -q --host=$triple --prefix="$stage" --disable-shared --enable-static \
   --disable-dependency-tracking >/dev/null && make -s -j"$jobs" >/dev/null && make -s install >/dev/null)

echo "windows-deps: libarchive $archive (ZIP and deflate only)" >&2
dir=$(unpack libarchive "$archive")
# Debian's static zlib for mingw. libarchive would run a test program to learn whether zlib was
# built with the WINAPI calling convention, which a cross build cannot run (and cmake crashes
# trying): it was not, so the answer is given, for the very library the check would have used.
zlib=/usr/$triple/lib/libz.a
cmake -S "$dir" -B "$work/libarchive-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF \
  -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_INSTALL=ON \
  -DENABLE_ZLIB=ON -DZLIB_LIBRARY="$zlib" -DZLIB_WINAPI=OFF -DZLIB_WINAPI_WITH_LIB="$zlib" \
  -DENABLE_OPENSSL=OFF -DENABLE_CNG=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF \
  -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF \
  -DENABLE_LIBB2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_PCRE2POSIX=OFF \
  -DENABLE_LibGCC=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_WERROR=OFF >/dev/null
cmake --build "$work/libarchive-build" -j"$jobs" >/dev/null
cmake --install "$work/libarchive-build" >/dev/null
# Only the static library is wanted; its name differs from the import library's.
rm -f "$stage"/lib/libarchive.dll.a "$stage"/bin/libarchive.dll
[ -f "$stage/lib/libarchive_static.a" ] && mv "$stage/lib/libarchive_static.a" "$stage/lib/libarchive.a"

echo "windows-deps: curl $curl (the URL parser; no TLS)" >&2
dir=$(unpack curl "$curl")
# Debian's last two patches turn the tree into its GnuTLS and NSS flavours; this build is neither.
(cd "$dir" && patch -s -R -p1 <debian/patches/99_nss.patch && patch -s -R -p1 <debian/patches/90_gnutls.patch)
(cd "$dir" && autoreconf -fi >/dev/null 2>&1 &&
 env "${cross_env[@]}" ./configure -q --host=$triple --prefix="$stage" --disable-shared --enable-static \
   --disable-dependency-tracking --without-ssl --without-libpsl \
   --without-brotli --without-zstd --without-libidn2 --without-nghttp2 --without-librtmp --without-libssh2 \
   --without-zlib --disable-dict --disable-file --disable-ftp --disable-gopher --disable-imap \
   --disable-ldap --disable-ldaps --disable-mqtt --disable-pop3 --disable-rtsp --disable-smb --disable-smtp \
   --disable-telnet --disable-tftp --disable-manual >/dev/null &&
 make -s -j"$jobs" -C lib >/dev/null && make -s -C lib install >/dev/null && make -s -C include install >/dev/null)

# nlohmann-json is header-only: a copy of Debian's headers, so the cross build never puts the build
# machine's /usr/include on its include path.
mkdir -p "$stage/include"
cp -r /usr/include/nlohmann "$stage/include/"

mkdir -p "$cache"
rm -rf "$prefix"
mv "$stage" "$prefix"
touch "$prefix/.complete"
echo "$prefix"

#!/usr/bin/env bash
# Makes a release: builds the Debian package for VERSION, signs it with the release key and writes
# the release manifest latest.json next to it; given the Windows installers of the same version,
# signs them with the same key and describes them in the same manifest.
#
#   LUMARO_RELEASE_SECRET_KEY=/path/to/minisign.key LUMARO_RELEASE_PASSWORD=... \
#     scripts/release.sh VERSION --base-url https://host/path [--out DIR] [--notes TEXT] [--package FILE] \
#       [--windows-nsis FILE | --windows-nsis-files DIR] [--windows-msi FILE | --windows-msi-files DIR] \
#       [--sign-cert FILE [--sign-key FILE] [--sign-password-file FILE] [--timestamp-url URL]]
#
# The secret key and its password come from the environment only: neither is ever kept in this
# repository. The password reaches minisign on its standard input, never on a command line. An
# empty or unset password is for a key made without one (minisign -W).
# --base-url is where the package will be served from; the manifest points at BASE_URL/PACKAGE.
# --package signs a package that was already built instead of building one.
# --windows-nsis and --windows-msi add the NSIS installer and the MSI (scripts/package-windows.sh
# makes them, each from the build of its own kind) as "windows-x86_64-nsis" and
# "windows-x86_64-msi"; the plain "windows-x86_64", for a copy that knows no installer kind, names
# the NSIS installer.
# --windows-nsis-files and --windows-msi-files package the build folder of that kind here (with
# scripts/package-windows.sh) instead of taking an installer made before.
#
# Code signing (Windows): with --sign-cert, the program, the NSIS uninstaller, the NSIS installer
# and the MSI are signed with osslsigncode (Authenticode, SHA-256) before the release key signs the
# installers. --sign-cert is a PKCS#12 file (.pfx), or a PEM certificate with --sign-key naming
# its key; the password comes from --sign-password-file or the environment variable
# LUMARO_SIGN_PASSWORD, never from the command line. --timestamp-url names an RFC 3161
# time-stamping server, which keeps the signatures valid once the certificate has expired. Signing
# needs the installers to be made here (--windows-*-files): a ready-made installer's program and
# uninstaller could no longer be signed. A signing failure fails the release.
#
# Upload the package and latest.json together; the updater reads latest.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

version="" base_url="" out="$root/release" notes="" package="" windows_nsis="" windows_msi=""
nsis_files="" msi_files="" sign_cert="" sign_key="" sign_password_file="" timestamp_url=""
while [ $# -gt 0 ]; do
  case "$1" in
    --windows-nsis-files) nsis_files=$2; shift 2 ;;
    --windows-msi-files) msi_files=$2; shift 2 ;;
    --sign-cert) sign_cert=$2; shift 2 ;;
    --sign-key) sign_key=$2; shift 2 ;;
    --sign-password-file) sign_password_file=$2; shift 2 ;;
    --timestamp-url) timestamp_url=$2; shift 2 ;;
    --sign-password | --password | --pass) echo "release: $1: the password is read from --sign-password-file or LUMARO_SIGN_PASSWORD, never from the command line" >&2; exit 2 ;;
    --base-url) base_url=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --package) package=$2; shift 2 ;;
    --windows-nsis) windows_nsis=$2; shift 2 ;;
    --windows-msi) windows_msi=$2; shift 2 ;;
    -*) echo "release: unknown option $1" >&2; exit 2 ;;
    *) version=$1; shift ;;
  esac
done
if [ -z "$version" ] || [ -z "$base_url" ]; then
  echo "usage: release.sh VERSION --base-url URL [--out DIR] [--notes TEXT] [--package FILE]" \
    "[--windows-nsis FILE | --windows-nsis-files DIR] [--windows-msi FILE | --windows-msi-files DIR]" \
    "[--sign-cert FILE [--sign-key FILE] [--sign-password-file FILE] [--timestamp-url URL]]" >&2
  exit 2
fi
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]+)?$ ]]; then
  echo "release: $version is not a semantic version" >&2
  exit 2
fi
key=${LUMARO_RELEASE_SECRET_KEY:-}
if [ -z "$key" ] || [ ! -r "$key" ]; then
  echo "release: LUMARO_RELEASE_SECRET_KEY must name the release's minisign secret key file" >&2
  exit 2
fi
# An installer of another version would be offered as this one: its name must carry the version
# (scripts/package-windows.sh names them lumaro-calendar_VERSION_...).
for installer in "$windows_nsis" "$windows_msi"; do
  if [ -n "$installer" ] && [ ! -f "$installer" ]; then
    echo "release: $installer does not exist" >&2
    exit 2
  fi
  if [ -n "$installer" ] && [[ "$(basename "$installer")" != *"_${version}_"* ]]; then
    echo "release: $installer is not named as a package of version $version" >&2
    exit 2
  fi
done
if [ -n "$windows_nsis" ] && [ -n "$nsis_files" ] || [ -n "$windows_msi" ] && [ -n "$msi_files" ]; then
  echo "release: give an installer or the build folder to make it from, not both" >&2
  exit 2
fi
for folder in "$nsis_files" "$msi_files"; do
  if [ -n "$folder" ] && [ ! -f "$folder/lumaro-calendar.exe" ]; then
    echo "release: $folder has no lumaro-calendar.exe" >&2
    exit 2
  fi
done
if [ -n "$sign_cert" ]; then
  if [ ! -r "$sign_cert" ]; then
    echo "release: the signing certificate $sign_cert cannot be read" >&2
    exit 2
  fi
  if [ -n "$sign_key" ] && [ ! -r "$sign_key" ]; then
    echo "release: the signing key $sign_key cannot be read" >&2
    exit 2
  fi
  if [ -n "$sign_password_file" ] && [ ! -r "$sign_password_file" ]; then
    echo "release: the password file $sign_password_file cannot be read" >&2
    exit 2
  fi
  if [ -n "$windows_nsis" ] || [ -n "$windows_msi" ]; then
    echo "release: a ready-made installer cannot be signed with the program and uninstaller inside it;" \
      "give --windows-nsis-files / --windows-msi-files to make the installers here" >&2
    exit 2
  fi
  command -v osslsigncode >/dev/null || { echo "release: signing needs osslsigncode (Debian's package osslsigncode)" >&2; exit 1; }
  export LUMARO_SIGN_CERT=$(realpath "$sign_cert")
  if [ -n "$sign_key" ]; then export LUMARO_SIGN_KEY=$(realpath "$sign_key"); else unset LUMARO_SIGN_KEY; fi
  if [ -n "$sign_password_file" ]; then export LUMARO_SIGN_PASSWORD_FILE=$(realpath "$sign_password_file"); fi
  if [ -n "$timestamp_url" ]; then export LUMARO_SIGN_TIMESTAMP=$timestamp_url; else unset LUMARO_SIGN_TIMESTAMP; fi
elif [ -n "$sign_key" ] || [ -n "$sign_password_file" ] || [ -n "$timestamp_url" ]; then
  echo "release: --sign-key, --sign-password-file and --timestamp-url go with --sign-cert" >&2
  exit 2
fi
mkdir -p "$out"

# The installers made here, from their build folders; signed when a certificate was given.
make_installer() {
  local kind=$1 folder=$2 flags=()
  [ -z "$sign_cert" ] || flags=(--sign)
  if ! bash "$root/scripts/package-windows.sh" --files "$folder" --kind "$kind" --version "$version" \
    --out "$out" "${flags[@]}"; then
    echo "release: the $kind installer could not be made" >&2
    exit 1
  fi
}
if [ -n "$nsis_files" ]; then windows_nsis=$(make_installer nsis "$nsis_files"); fi
if [ -n "$msi_files" ]; then windows_msi=$(make_installer msi "$msi_files"); fi

if [ -z "$package" ]; then
  build="$root/build-release-$version"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMARO_BUILD_TESTS=OFF \
    -DLUMARO_VERSION="$version" -DLUMARO_INSTALLER_KIND=deb -DLUMARO_RELEASE_BUILD=ON >/dev/null
  cmake --build "$build"
  package=$(bash "$root/scripts/package-deb.sh" --build-dir "$build" --out "$out")
fi

# Puts a file into the release folder (unless it is there) and prints its path there.
into_out() {
  if [ "$(dirname "$(realpath "$1")")" != "$(realpath "$out")" ]; then
    cp "$1" "$out/"
  fi
  echo "$out/$(basename "$1")"
}

# Signs a file of the release with the release key, into FILE.minisig.
sign() {
  if ! minisign -S -s "$key" -m "$1" -x "$1.minisig" -t "lumaro-calendar $version" \
    <<<"${LUMARO_RELEASE_PASSWORD:-}" >/dev/null 2>"$out/.minisign-errors"; then
    echo "release: minisign could not sign $1: $(tail -n 1 "$out/.minisign-errors")" >&2
    rm -f "$out/.minisign-errors"
    exit 1
  fi
  rm -f "$out/.minisign-errors"
}

package=$(into_out "$package")
sign "$package"
[ -z "$windows_nsis" ] || { windows_nsis=$(into_out "$windows_nsis"); sign "$windows_nsis"; }
[ -z "$windows_msi" ] || { windows_msi=$(into_out "$windows_msi"); sign "$windows_msi"; }

# Both Linux keys name the Debian package: a copy installed from it looks for "-deb" first, any
# other Linux copy for the plain key. A Windows copy looks for its installer kind's key first,
# then the plain one. Each entry: KEY=PACKAGE.
entries=("linux-$(uname -m)-deb=$package" "linux-$(uname -m)=$package")
[ -z "$windows_nsis" ] || entries+=("windows-x86_64-nsis=$windows_nsis" "windows-x86_64=$windows_nsis")
[ -z "$windows_msi" ] || entries+=("windows-x86_64-msi=$windows_msi")
python3 - "$version" "$notes" "${base_url%/}" "$out/latest.json" "${entries[@]}" <<'PY'
import base64, datetime, json, os, sys
version, notes, base_url, manifest_file = sys.argv[1:5]
platforms = {}
for entry in sys.argv[5:]:
    key, package = entry.split("=", 1)
    with open(package + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    platforms[key] = {"url": f"{base_url}/{os.path.basename(package)}", "signature": signature}
manifest = {
    "version": version,
    "notes": notes or f"Lumaro Calendar {version}",
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": platforms,
}
tmp = manifest_file + ".tmp"
with open(tmp, "w", encoding="utf-8") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
os.replace(tmp, manifest_file)
PY
echo "$package"
[ -z "$windows_nsis" ] || echo "$windows_nsis"
[ -z "$windows_msi" ] || echo "$windows_msi"
echo "$out/latest.json"

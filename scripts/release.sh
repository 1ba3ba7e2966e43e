#!/usr/bin/env bash
# Makes a release: builds the Debian package for VERSION, signs it with the release key and writes
# the release manifest latest.json next to it.
#
#   LUMARO_RELEASE_SECRET_KEY=/path/to/minisign.key LUMARO_RELEASE_PASSWORD=... \
#     scripts/release.sh VERSION --base-url https://host/path [--out DIR] [--notes TEXT] [--package FILE]
#
# The secret key and its password come from the environment only: neither is ever kept in this
# repository. The password reaches minisign on its standard input, never on a command line. An
# empty or unset password is for a key made without one (minisign -W).
# --base-url is where the package will be served from; the manifest points at BASE_URL/PACKAGE.
# --package signs a package that was already built instead of building one.
# Upload the package and latest.json together; the updater reads latest.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

version="" base_url="" out="$root/release" notes="" package=""
while [ $# -gt 0 ]; do
  case "$1" in
    --base-url) base_url=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --package) package=$2; shift 2 ;;
    -*) echo "release: unknown option $1" >&2; exit 2 ;;
    *) version=$1; shift ;;
  esac
done
if [ -z "$version" ] || [ -z "$base_url" ]; then
  echo "usage: release.sh VERSION --base-url URL [--out DIR] [--notes TEXT] [--package FILE]" >&2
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
mkdir -p "$out"

if [ -z "$package" ]; then
  build="$root/build-release-$version"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMARO_BUILD_TESTS=OFF \
    -DLUMARO_VERSION="$version" -DLUMARO_INSTALLER_KIND=deb -DLUMARO_RELEASE_BUILD=ON >/dev/null
  cmake --build "$build"
  package=$(bash "$root/scripts/package-deb.sh" --build-dir "$build" --out "$out")
elif [ "$(dirname "$(realpath "$package")")" != "$(realpath "$out")" ]; then
  cp "$package" "$out/"
  package="$out/$(basename "$package")"
fi

signature="$package.minisig"
if ! minisign -S -s "$key" -m "$package" -x "$signature" -t "lumaro-calendar $version" \
  <<<"${LUMARO_RELEASE_PASSWORD:-}" >/dev/null 2>"$out/.minisign-errors"; then
  echo "release: minisign could not sign $package: $(tail -n 1 "$out/.minisign-errors")" >&2
  rm -f "$out/.minisign-errors"
  exit 1
fi
rm -f "$out/.minisign-errors"

# Both Linux keys name the Debian package: a copy installed from it looks for "-deb" first, any
# other Linux copy for the plain key.
python3 - "$version" "$notes" "${base_url%/}/$(basename "$package")" "$signature" "$out/latest.json" \
  "linux-$(uname -m)" <<'PY'
import base64, datetime, json, os, sys
version, notes, url, signature_file, manifest_file, platform = sys.argv[1:]
with open(signature_file, "rb") as f:
    signature = base64.b64encode(f.read()).decode()
entry = {"url": url, "signature": signature}
manifest = {
    "version": version,
    "notes": notes or f"Lumaro Calendar {version}",
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {platform + "-deb": entry, platform: dict(entry)},
}
tmp = manifest_file + ".tmp"
with open(tmp, "w", encoding="utf-8") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
os.replace(tmp, manifest_file)
PY
echo "$package"
echo "$out/latest.json"

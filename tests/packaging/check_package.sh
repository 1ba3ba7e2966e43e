#!/usr/bin/env bash
# check_package.sh BUILD_DIR BINARY WORK_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1 binary=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
app_id=$(sed -n 's/^Icon=//p' "$build/app/"*.desktop)
version=$(cat "$build/app-version")
failed=0
check() {
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    cat "$work/out"
    failed=1
  fi
}

check "desktop-file-validate" desktop-file-validate "$build/app/$app_id.desktop"
check "appstreamcli validate" appstreamcli validate --no-net --pedantic "$build/app/$app_id.metainfo.xml"

deb=$(bash "$root/scripts/package-deb.sh" --build-dir "$build" --out "$work/out-deb" --binary "$binary" \
  --version "$version")
echo "package: $deb"
# Errors and warnings both fail; lintian's root warning on its own standard error is not a tag.
check "lintian" lintian --fail-on error,warning --display-level ">=warning" "$deb"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for file in ./usr/bin/lumaro-calendar "./usr/share/applications/$app_id.desktop" \
            "./usr/share/metainfo/$app_id.metainfo.xml" "./usr/share/icons/hicolor/scalable/apps/$app_id.svg" \
            "./usr/share/icons/hicolor/32x32/apps/$app_id.png" "./usr/share/icons/hicolor/256x256/apps/$app_id.png"; do
  check "the package holds $file" grep -qxF "$file" <<<"$contents"
done
check "the package depends on pkexec" bash -c "dpkg-deb -f '$deb' Depends | grep -q 'pkexec'"
check "the package depends on WebKitGTK" bash -c "dpkg-deb -f '$deb' Depends | grep -q 'libwebkit2gtk-4.1-0'"

# A release signed with a password-protected key: the password travels through the environment.
key="$work/key"
mkdir -p "$key"
printf 'release-pass\nrelease-pass\n' | minisign -G -p "$key/release.pub" -s "$key/release.key" >/dev/null 2>&1
LUMARO_RELEASE_SECRET_KEY="$key/release.key" LUMARO_RELEASE_PASSWORD=release-pass \
  bash "$root/scripts/release.sh" "$version" --base-url https://releases.example.test/v$version/ \
  --package "$deb" --out "$work/release" >"$work/release.log" 2>&1 || { cat "$work/release.log"; failed=1; }
check "the release script keeps the password out of its output" bash -c "! grep -q release-pass '$work/release.log'"
released="$work/release/$(basename "$deb")"
check "the signature verifies with the release key" minisign -V -p "$key/release.pub" -m "$released"
check "latest.json describes the release" python3 - "$work/release/latest.json" "$version" "$released" <<'PY'
import base64, json, os, re, sys
manifest_file, version, package = sys.argv[1:]
with open(manifest_file, encoding="utf-8") as f:
    manifest = json.load(f)
assert manifest["version"] == version, manifest
assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", manifest["pub_date"]), manifest
assert manifest["notes"], manifest
with open(package + ".minisig", "rb") as f:
    signature = base64.b64encode(f.read()).decode()
expected = {"url": f"https://releases.example.test/v{version}/{os.path.basename(package)}", "signature": signature}
assert manifest["platforms"] == {"linux-x86_64-deb": expected, "linux-x86_64": expected}, manifest["platforms"]
PY
LUMARO_RELEASE_SECRET_KEY="$key/release.key" LUMARO_RELEASE_PASSWORD=wrong \
  bash "$root/scripts/release.sh" "$version" --base-url https://releases.example.test/ --package "$deb" \
  --out "$work/refused" >"$work/refused.log" 2>&1 && status=0 || status=$?
check "a wrong password fails the release" test "$status" -ne 0
check "and writes no manifest" test ! -e "$work/refused/latest.json"

exit $failed

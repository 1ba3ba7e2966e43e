#!/usr/bin/env bash
# check_package.sh BUILD_DIR BINARY HELPER WORK_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1 binary=$2 helper=$3 work=$4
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
  --helper "$helper" --version "$version")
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
check "the package depends on apt" bash -c "dpkg-deb -f '$deb' Depends | grep -qE '(^|, )apt(,|$)'"

# The install helper runs as root through the package's own polkit action, which names exactly it.
helper_path=/usr/libexec/lumaro-calendar/install-update
action=$app_id.install-update
policy=/usr/share/polkit-1/actions/$action.policy
listing=$(dpkg-deb -c "$deb")
check "the helper is in the package, executable by all, written by root only" \
  grep -qE "^-rwxr-xr-x root/root .* \.$helper_path\$" <<<"$listing"
check "the polkit action is in the package, readable by all" grep -qE "^-rw-r--r-- root/root .* \.$policy\$" <<<"$listing"
unpacked="$work/unpacked"
dpkg-deb -x "$deb" "$unpacked"
check "the polkit action is valid" xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$unpacked$policy"
check "the polkit action names the helper, asks an administrator and says what for" python3 - "$unpacked$policy" \
  "$action" "$helper_path" "$app_id" <<'PY'
import sys
import xml.etree.ElementTree as ET
policy, action_id, helper, icon = sys.argv[1:]
actions = ET.parse(policy).getroot().findall("action")
assert [a.get("id") for a in actions] == [action_id], [a.get("id") for a in actions]
action = actions[0]
annotations = {a.get("key"): a.text for a in action.findall("annotate")}
assert annotations == {"org.freedesktop.policykit.exec.path": helper}, annotations
assert action.findtext("message") == "Authentication is required to install an update of Lumaro Calendar", action.findtext("message")
assert action.findtext("description"), "no description"
assert action.findtext("icon_name") == icon, action.findtext("icon_name")
for allow in ("allow_any", "allow_inactive", "allow_active"):
    assert action.find("defaults").findtext(allow) == "auth_admin", allow
PY
# The helper trusts exactly the key the program trusts: both carry the same updater section.
pubkey=$(grep -aoE '"pubkey" *: *"[A-Za-z0-9+/=]+"' "$unpacked/usr/bin/lumaro-calendar" || true)
pubkey=${pubkey%%$'\n'*}
check "the program carries a public key" test -n "$pubkey"
check "the helper carries the same public key" grep -qaF "$pubkey" "$unpacked$helper_path"
set +e
"$unpacked$helper_path" --version 2.0.8 >"$work/usage.out" 2>&1
usage_status=$?
set -e
check "the packaged helper runs and refuses incomplete arguments" test "$usage_status" -eq 2
check "with its error as the last line" bash -c "tail -n 1 '$work/usage.out' | grep -qxF 'install-update: arguments: missing --signature'"
bash "$root/scripts/package-deb.sh" --build-dir "$build" --out "$work/no-helper" --binary "$binary" \
  --version "$version" >"$work/no-helper.log" 2>&1 && status=0 || status=$?
check "a program without its helper is not packaged" test "$status" -eq 2
check "and the script says why" grep -q -- "--binary needs --helper" "$work/no-helper.log"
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
# With the Windows installers: each signed with the same key, described under its installer kind's
# key, the plain Windows key naming the NSIS installer, and the Linux entries as before. The files
# only stand in for installers (scripts/package-windows.sh makes real ones; tests/wine runs them).
windows="$work/windows"
mkdir -p "$windows"
printf 'MZ stands in for the NSIS installer\n' >"$windows/lumaro-calendar_${version}_x64-setup.exe"
printf '\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1 stands in for the MSI\n' >"$windows/lumaro-calendar_${version}_x64_en-US.msi"
LUMARO_RELEASE_SECRET_KEY="$key/release.key" LUMARO_RELEASE_PASSWORD=release-pass \
  bash "$root/scripts/release.sh" "$version" --base-url https://releases.example.test/v$version \
  --package "$deb" --windows-nsis "$windows/lumaro-calendar_${version}_x64-setup.exe" \
  --windows-msi "$windows/lumaro-calendar_${version}_x64_en-US.msi" --out "$work/release-windows" \
  >"$work/release-windows.log" 2>&1 || { cat "$work/release-windows.log"; failed=1; }
for name in "$(basename "$deb")" "lumaro-calendar_${version}_x64-setup.exe" "lumaro-calendar_${version}_x64_en-US.msi"; do
  check "the signature of $name verifies with the release key" \
    minisign -V -p "$key/release.pub" -m "$work/release-windows/$name"
done
check "latest.json describes the Linux and the Windows packages" python3 - "$work/release-windows" "$version" \
  "$(basename "$deb")" <<'PY'
import base64, json, sys
folder, version, deb = sys.argv[1:]
with open(f"{folder}/latest.json", encoding="utf-8") as f:
    manifest = json.load(f)
assert manifest["version"] == version, manifest
def entry(name):
    with open(f"{folder}/{name}.minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    return {"url": f"https://releases.example.test/v{version}/{name}", "signature": signature}
nsis, msi = f"lumaro-calendar_{version}_x64-setup.exe", f"lumaro-calendar_{version}_x64_en-US.msi"
expected = {"linux-x86_64-deb": entry(deb), "linux-x86_64": entry(deb), "windows-x86_64-nsis": entry(nsis),
            "windows-x86_64": entry(nsis), "windows-x86_64-msi": entry(msi)}
assert manifest["platforms"] == expected, manifest["platforms"]
PY
cp "$windows/lumaro-calendar_${version}_x64-setup.exe" "$windows/lumaro-calendar_0.0.1_x64-setup.exe"
LUMARO_RELEASE_SECRET_KEY="$key/release.key" LUMARO_RELEASE_PASSWORD=release-pass \
  bash "$root/scripts/release.sh" "$version" --base-url https://releases.example.test/ --package "$deb" \
  --windows-nsis "$windows/lumaro-calendar_0.0.1_x64-setup.exe" --out "$work/other-version" \
  >"$work/other-version.log" 2>&1 && status=0 || status=$?
check "an installer of another version is refused" test "$status" -eq 2
check "and no manifest is written" test ! -e "$work/other-version/latest.json"

LUMARO_RELEASE_SECRET_KEY="$key/release.key" LUMARO_RELEASE_PASSWORD=wrong \
  bash "$root/scripts/release.sh" "$version" --base-url https://releases.example.test/ --package "$deb" \
  --out "$work/refused" >"$work/refused.log" 2>&1 && status=0 || status=$?
check "a wrong password fails the release" test "$status" -ne 0
check "and writes no manifest" test ! -e "$work/refused/latest.json"

exit $failed

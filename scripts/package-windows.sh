#!/usr/bin/env bash
# Makes a Windows installer from a folder of built files:
#
#   scripts/package-windows.sh --files DIR --kind nsis|msi --out DIR [--version VERSION] [--config FILE] [--sign]
#
# DIR holds what is installed, as it is laid out in the install folder: the program
# lumaro-calendar.exe and the DLLs beside it (only those, and only directly in DIR). The
# program records the installer kind it was built for (-DLUMARO_INSTALLER_KIND=nsis or msi), so a
# folder serves one kind only: build once per kind and package each build with its own --kind. A
# build folder that has the build's installer-kind file beside the program is checked against
# --kind. The version is the build's (its app-version file) unless --version names one, else the
# configuration's.
#
# Makes, in --out, for the NSIS kind lumaro-calendar_<version>_x64-setup.exe (makensis), for the
# MSI kind lumaro-calendar_<version>_x64_en-US.msi (wixl), named like the Debian package
# (lumaro-calendar_<version>_amd64.deb) with Windows' name for the architecture. Prints the
# installer's path.
#
# --sign signs the program, the NSIS uninstaller (before makensis packs it), the NSIS installer and
# the MSI with the code-signing certificate scripts/sign-windows.sh finds in the environment
# (scripts/release.sh sets it); the files in DIR stay as they are.
#
# Product name and identifier come from the configuration (app/config.json or --config), the
# publisher from the Debian package's maintainer (packaging/deb/control.in); the icon is rendered
# from app/icons/icon.svg. Needs makensis or wixl, installed here when missing (as root), and
# rsvg-convert and python3, which the build needs too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

files="" kind="" out="" version="" config="$root/app/config.json" sign=0
while [ $# -gt 0 ]; do
  case "$1" in
    --sign) sign=1; shift ;;
    --files) files=$2; shift 2 ;;
    --kind) kind=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --config) config=$2; shift 2 ;;
    *) echo "package-windows: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$files" ] || [ -z "$kind" ] || [ -z "$out" ]; then
  echo "usage: package-windows.sh --files DIR --kind nsis|msi --out DIR [--version VERSION] [--config FILE]" >&2
  echo "  DIR is one build's program and DLLs; the kind is compiled into the program, so package each kind's build" >&2
  exit 2
fi
case "$kind" in
  nsis | msi) ;;
  *) echo "package-windows: --kind must be nsis or msi, not $kind" >&2; exit 2 ;;
esac
exe_name=lumaro-calendar.exe
package=lumaro-calendar
if [ ! -f "$files/$exe_name" ]; then
  echo "package-windows: $files has no $exe_name" >&2
  exit 1
fi
if [ -f "$files/installer-kind" ] && [ "$(cat "$files/installer-kind")" != "$kind" ]; then
  echo "package-windows: $files was built for the installer kind '$(cat "$files/installer-kind")', not $kind" >&2
  exit 1
fi
if [ -z "$version" ] && [ -f "$files/app-version" ]; then
  version=$(cat "$files/app-version")
fi

read_config() {
  python3 - "$config" "$1" <<'PY'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    print(json.load(f)[sys.argv[2]])
PY
}
product=$(read_config productName)
identifier=$(read_config identifier)
[ -n "$version" ] || version=$(read_config version)
if ! [[ "$version" =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)([-+][0-9A-Za-z.+-]+)?$ ]]; then
  echo "package-windows: $version is not a semantic version" >&2
  exit 2
fi
# Windows' version fields are numbers only: the release's core, without a pre-release part.
core="${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.${BASH_REMATCH[3]}"
major=${BASH_REMATCH[1]} minor=${BASH_REMATCH[2]} patch=${BASH_REMATCH[3]}
suffix=${BASH_REMATCH[4]}
pre=""
[[ "$suffix" == -* ]] && pre=${suffix#-} && pre=${pre%%+*}

# The MSI's ProductVersion, which decides whether a package replaces the installed one. Windows
# Installer compares only major.minor.build (major and minor up to 255, build up to 65535), so the
# patch and the pre-release share the third field: build = patch * 100 + rank, where a release has
# rank 99 and a pre-release alpha.N has N, beta.N 33 + N and rc.N 66 + N (N from 0 to 32; a bare
# "beta" counts as beta.0). A pre-release thus sorts above the release before it and below its own
# release, and betas sort among themselves as their versions do: 2.0.7 is 2.0.799,
# 2.0.8-beta.1 2.0.834, 2.0.8-beta.2 2.0.835, 2.0.8 2.0.899.
msi_version() {
  local rank=99
  if [ -n "$pre" ]; then
    if ! [[ "$pre" =~ ^(alpha|beta|rc)(\.(0|[1-9][0-9]?))?$ ]] || [ "${BASH_REMATCH[3]:-0}" -gt 32 ]; then
      echo "package-windows: an MSI takes the pre-releases alpha.N, beta.N and rc.N with N up to 32, not $pre" >&2
      return 1
    fi
    local offset=0
    case "${BASH_REMATCH[1]}" in beta) offset=33 ;; rc) offset=66 ;; esac
    rank=$((offset + 10#${BASH_REMATCH[3]:-0}))
  fi
  if [ "$((10#$major))" -gt 255 ] || [ "$((10#$minor))" -gt 255 ] || [ "$((10#$patch))" -gt 654 ]; then
    echo "package-windows: an MSI takes versions up to 255.255.654, not $major.$minor.$patch" >&2
    return 1
  fi
  echo "$((10#$major)).$((10#$minor)).$((10#$patch * 100 + rank))"
}
publisher=$(sed -n 's/^Maintainer: *\([^<]*[^< ]\) *<.*/\1/p' "$root/packaging/deb/control.in")

tool=makensis
[ "$kind" = msi ] && tool=wixl
if ! command -v "$tool" >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "package-windows: $tool is missing; run as root to install it" >&2
    exit 1
  fi
  debian_package=nsis
  [ "$kind" = msi ] && debian_package=wixl
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$debian_package" >/dev/null ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$debian_package" >/dev/null; }
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=$(cd "$files" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The icon: the program's own sizes (app/windows/windows.cmake), packed by the same script, so the
# installer and the program it installs show the same images.
sizes=(16 24 32 48 64 128 256)
icon_pngs=()
for size in "${sizes[@]}"; do
  rsvg-convert --width "$size" --height "$size" --output "$work/icon-$size.png" "$root/app/icons/icon.svg"
  icon_pngs+=("$work/icon-$size.png")
done
python3 "$root/app/windows/make_ico.py" "$work/icon.ico" "${icon_pngs[@]}"

# The program and the DLLs beside it; other programs in a build folder (test programs) stay out.
mapfile -t installed < <( (echo "$exe_name"; find "$files" -maxdepth 1 -type f -iname '*.dll' -printf '%f\n') | LC_ALL=C sort)

# Signing: a signed copy of the program is what the installer carries. (The DLL beside it is the
# WebView2 loader, which comes signed by its maker.)
sign_script="$root/scripts/sign-windows.sh"
source_of() { echo "$files/$1"; }
if [ "$sign" = 1 ]; then
  export LUMARO_SIGN_DESCRIPTION="${LUMARO_SIGN_DESCRIPTION:-$product}"
  mkdir "$work/signed"
  cp "$files/$exe_name" "$work/signed/$exe_name"
  bash "$sign_script" "$work/signed/$exe_name" || { echo "package-windows: signing the program failed" >&2; exit 1; }
  source_of() { if [ "$1" = "$exe_name" ]; then echo "$work/signed/$1"; else echo "$files/$1"; fi; }
fi

if [ "$kind" = nsis ]; then
  for name in "${installed[@]}"; do
    printf 'File "%s"\n' "$(source_of "$name")" >>"$work/install.nsh"
    printf 'Delete "$INSTDIR\\%s"\n' "$name" >>"$work/uninstall.nsh"
  done
  result="$out/${package}_${version}_x64-setup.exe"
  defines=(-DPRODUCT_NAME="$product" -DIDENTIFIER="$identifier" -DVERSION="$version" -DVERSION_QUAD="$core.0"
           -DEXE_NAME="$exe_name" -DINSTALL_LIST="$work/install.nsh" -DUNINSTALL_LIST="$work/uninstall.nsh"
           -DICON="$work/icon.ico" -DOUT_FILE="$result")
  [ -n "$publisher" ] && defines+=(-DPUBLISHER="$publisher")
  [ "$sign" = 1 ] && defines+=(-DSIGN_SCRIPT="$sign_script")
  if ! makensis -V2 -WX -NOCD "${defines[@]}" "$root/packaging/windows/installer.nsi" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    echo "package-windows: makensis failed" >&2
    exit 1
  fi
else
  msi_version=$(msi_version) || exit 2
  msi_next_version="${msi_version%.*}.$((${msi_version##*.} + 1))"
  {
    echo '<?xml version="1.0" encoding="utf-8"?>'
    echo '<Include>'
    n=0
    for name in "${installed[@]}"; do
      id="File$n"
      [ "$name" = "$exe_name" ] && id=ProgramExe
      printf '  <File Id="%s" Name="%s" Source="program/%s" />\n' "$id" "$name" "$name"
      n=$((n + 1))
    done
    echo '</Include>'
  } >"$work/files.wxi"
  # One upgrade code for the product forever, derived from its identifier, so that each release
  # finds and replaces the one before.
  upgrade_code=$(python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.NAMESPACE_DNS, sys.argv[1] + ".msi")).upper())' "$identifier")
  result="$out/${package}_${version}_x64_en-US.msi"
  # wixl looks for sources by names relative to the current folder only.
  mkdir "$work/program"
  for name in "${installed[@]}"; do
    ln -s "$(source_of "$name")" "$work/program/$name"
  done
  if ! (cd "$work" && wixl -a x64 -D ProductName="$product" -D Identifier="$identifier" -D Manufacturer="${publisher:-$product}" \
    -D MsiVersion="$msi_version" -D MsiNextVersion="$msi_next_version" -D Version="$version" \
    -D UpgradeCode="$upgrade_code" -D ExeName="$exe_name" -D Icon=icon.ico \
    -D FileList=files.wxi -I "$work" -o "$result" "$root/packaging/windows/installer.wxs" >"$work/log" 2>&1); then
    cat "$work/log" >&2
    echo "package-windows: wixl failed" >&2
    exit 1
  fi
  if [ "$sign" = 1 ] && ! bash "$sign_script" "$result"; then
    rm -f "$result"
    echo "package-windows: signing the MSI failed" >&2
    exit 1
  fi
fi
echo "$result"

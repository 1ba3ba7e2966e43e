#!/bin/sh
# Signatures made by the real minisign tool on the build machine, for the test programs that run
# where the tool cannot (the Windows build under wine): a package, two key pairs, and the package
# signed pre-hashed and legacy with the first key and pre-hashed with the second.
# Usage: make_minisign_fixtures.sh MINISIGN OUTPUT_DIR
set -eu
minisign=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
cd "$out"
printf '!<arch>\ndebian-binary   \000\001\002 package bytes' >package.bin
"$minisign" -G -f -W -p release.pub -s release.key >/dev/null
"$minisign" -G -f -W -p other.pub -s other.key >/dev/null
"$minisign" -S -s release.key -x package.prehashed.minisig -m package.bin >/dev/null
"$minisign" -S -l -s release.key -x package.legacy.minisig -m package.bin >/dev/null
"$minisign" -S -s other.key -x package.other.minisig -m package.bin >/dev/null
rm -f release.key other.key

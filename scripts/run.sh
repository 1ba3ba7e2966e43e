#!/usr/bin/env bash
# Builds the application and starts it on the current desktop. Run as root on Debian 12 (to
# install the build dependencies); the application itself runs as the user given in
# LUMARO_RUN_AS, or as the caller.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${LUMARO_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DLUMARO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target lumaro-calendar

if [ -n "${LUMARO_RUN_AS:-}" ]; then
  exec runuser -u "$LUMARO_RUN_AS" -- "$build/app/lumaro-calendar" "$@"
fi
exec "$build/app/lumaro-calendar" "$@"

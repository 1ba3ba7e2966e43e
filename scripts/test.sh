#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, then the end-to-end tests, which start their
# own X server, session bus and fake servers and stop them again. Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The page scripts are tested in a DOM from the npm registry, pinned by its lock file.
npm ci --prefix tests/webapp_host/page_scripts --no-audit --no-fund --loglevel=error >/dev/null

build=${LUMARO_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DLUMARO_BUILD_TESTS=ON >/dev/null
cmake --build "$build"

ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$(nproc)"

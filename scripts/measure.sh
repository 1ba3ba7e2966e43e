#!/usr/bin/env bash
# Builds the application with optimisation and prints whole-process figures: time until the
# window is shown and the calendar requested, and memory with the web engine's processes. Runs on
# the end-to-end test desktop, so it needs root like the tests. Pass --runs N for more starts.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${LUMARO_BENCH_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMARO_BUILD_TESTS=OFF -DLUMARO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target lumaro-calendar
LUMARO_APP="$PWD/$build/app/lumaro-calendar" exec python3 scripts/measure.py "$@"

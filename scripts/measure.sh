#!/usr/bin/env bash
# Builds the application and the bare-engine baseline with optimisation, then runs the whole-process
# benchmark (bench/whole_process.py): start-up, memory and the cost of sitting in the tray, against
# the bare web engine and, where installed, GNOME Web and Chromium. Runs on the end-to-end test
# desktop, so it needs root like the tests. Options go to the benchmark (--runs N, --tray-seconds S,
# --pages small,heavy, --only NAME,...).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${LUMARO_BENCH_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMARO_BUILD_TESTS=OFF -DLUMARO_BUILD_BENCHMARKS=ON -DLUMARO_WERROR=OFF >/dev/null
cmake --build "$build" --target lumaro-calendar bare_engine
exec /usr/bin/python3 bench/whole_process.py --app "$PWD/$build/app/lumaro-calendar" --bare "$PWD/$build/bench/bare_engine" "$@"

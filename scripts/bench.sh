#!/usr/bin/env bash
# Builds with optimisation and runs the logic benchmarks. Numbers compare only with numbers from
# the same machine; the instruction counts of `valgrind --tool=callgrind` are steadier when the
# machine is shared.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${LUMARO_BENCH_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMARO_BUILD_TESTS=OFF -DLUMARO_BUILD_BENCHMARKS=ON -DLUMARO_WERROR=OFF >/dev/null
cmake --build "$build" --target lumaro_benchmarks
"$build/bench/lumaro_benchmarks" "$@"

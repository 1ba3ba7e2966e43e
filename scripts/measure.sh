#!/usr/bin/env bash
# Builds the application and the bare-engine baseline with optimisation, then runs the whole-process
# benchmark (bench/whole_process.py): start-up, memory and the cost of sitting in the tray, against
# the bare web engine, GNOME Web and Chromium, with the fake provider 40 ms away. Runs on the
# end-to-end test desktop, so it needs root like the tests. Options go to the benchmark (--runs N,
# --tray-seconds S, --pages small,heavy, --only NAME,..., --network loopback, --rtt-ms MS,
# --jitter-ms MS).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# What only the benchmark needs, kept out of the CI's packages: vde2 for the delayed network, and
# the two other ways of running a web application that it compares against.
bench_packages=(vde2 chromium epiphany-browser)
missing=()
for p in "${bench_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  lists=(/var/lib/apt/lists/*_Packages)
  [ -e "${lists[0]}" ] || apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
build=${LUMARO_BENCH_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMARO_BUILD_TESTS=OFF -DLUMARO_BUILD_BENCHMARKS=ON -DLUMARO_WERROR=OFF >/dev/null
cmake --build "$build" --target lumaro-calendar bare_engine
exec /usr/bin/python3 bench/whole_process.py --app "$PWD/$build/app/lumaro-calendar" --bare "$PWD/$build/bench/bare_engine" "$@"

#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, then the end-to-end tests, which start their
# own X server, session bus and fake servers and stop them again. Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The page scripts are tested in a DOM from the npm registry, pinned by its lock file.
npm ci --prefix tests/webapp_host/page_scripts --no-audit --no-fund --loglevel=error >/dev/null

# Compiler warnings fail the build when LUMARO_WERROR=1 (as .ci/run sets it) or under CI.
werror=OFF
if [ "${LUMARO_WERROR:-}" = 1 ] || [ "${CI:-}" = true ]; then werror=ON; fi

build=${LUMARO_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DLUMARO_BUILD_TESTS=ON -DLUMARO_WERROR=$werror >/dev/null
cmake --build "$build"

ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$(nproc)"

# The unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer: memory errors and
# leaks that pass silently in a normal build fail here.
# The dynamic-type check (vptr) stays off: the program's instrumented copy of the standard library's
# shared-pointer code is also what the JavaScript engine's calls bind to, and the engine's classes
# keep their type information hidden, so the check reports each object the engine frees that way.
asan=${build}-asan
cmake -S . -B "$asan" -G Ninja -DLUMARO_BUILD_TESTS=ON -DLUMARO_WERROR=$werror -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$asan"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$asan" -L unit --output-on-failure --timeout 300 -j "$(nproc)"

# The end-to-end tests once more against the application of that build. The toolkit's and the
# engine's libraries keep some allocations for the life of the process; tests/e2e/lsan.supp leaves
# those out of the leak report. Any other sanitizer finding ends the program with exit code 86,
# which fails the test that ended it.
# The sanitizer build runs slower, so every wait of the tests is stretched threefold.
LUMARO_E2E_TIME_FACTOR=3 ASAN_OPTIONS="detect_leaks=1:exitcode=86" \
  UBSAN_OPTIONS="print_stacktrace=1" \
  LSAN_OPTIONS="suppressions=$PWD/tests/e2e/lsan.supp:print_suppressions=0" \
  ctest --test-dir "$asan" -L e2e --output-on-failure --timeout 600

# The logic's tests once more under ThreadSanitizer: saves, the cookie poll, sign-out, the restore,
# the before-quit hook, the update flow and quitting all run on several threads. The GTK backend's
# own tests stay out: the toolkit's libraries are not instrumented, and their threads would be
# reported for what they do among themselves.
tsan=${build}-tsan
cmake -S . -B "$tsan" -G Ninja -DLUMARO_BUILD_TESTS=ON -DLUMARO_WERROR=$werror -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
logic_tests=(base_tests shell_tests tray_base_tests tray_tests window_behaviour_tests updater_tests cookies_tests
             webapp_host_tests app_host_tests app_config_tests)
cmake --build "$tsan" --target "${logic_tests[@]}"
# Only the programs built above: the toolkit's test programs (not built here) are left out by name,
# and so are the crash-safety rounds, which are about processes, not threads, and slow under TSan,
# and the check of the program's symbols, whose program is not built here.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$tsan" -L unit -E '^(GtkTray|WindowIcon|CrashSafety|LinuxProgram)|NOT_BUILT' --output-on-failure --timeout 300 \
  -j "$(nproc)"

# Every parser of outside input under libFuzzer for a bounded time from its seed corpus; a crash,
# leak, uncaught exception, broken property or time-out fails the run.
bash scripts/fuzz.sh "${LUMARO_FUZZ_SECONDS:-30}"

# The Windows program, cross-built with mingw-w64: its unit tests under wine, then the installers
# (NSIS and MSI) installed, updated and removed under wine, and the real program installed, used
# from its tray and updated from a fake release host (tests/wine/run.sh uses the same build folder).
bash scripts/test-windows.sh
bash tests/wine/run.sh

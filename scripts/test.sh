#!/usr/bin/env bash
# Sets up, builds and runs every test: dependencies, the sanitized developer build with
# its unit and integration tests, then a short bounded run of every fuzzer.
#
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   a developer's quicker loop: the same build and every unit and
#                             integration test, but not the browser, window, end-to-end,
#                             multi-process pairing and long stress tests, and no fuzzing
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phase_time.sh

quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" = 0 ]; then
  phase set-up bash scripts/bootstrap.sh
fi

jobs=$(nproc)
# Tests run at least four at a time: many of them wait on other processes (a browser, the
# window, child programs, the relay double) for much of their run, so on a 2-core machine two
# at a time left the processors idle for almost half of the test phase.
test_jobs=$(( jobs < 4 ? 4 : jobs ))
dev_build() {
  cmake --preset dev >/dev/null &&
  cmake --build --preset dev -j "$jobs"
}
phase dev-build dev_build

# The tests a quick run leaves out: each starts real programs (a browser, the window under
# Xvfb, several processes) and takes minutes rather than seconds.
slow='^(ui_browser_.*|ui_screens|desktop_window.*|desktop_e2e_.*|pairing_two_processes|desktop_relay_sync_stress_long)$'
if [ "$quick" = 1 ]; then
  phase tests ctest --test-dir build/dev --output-on-failure -j "$test_jobs" --timeout 900 -E "$slow"
  exit 0
fi
# Every test runs once: a test that fails fails the run, however it fares on a second try.
phase tests ctest --test-dir build/dev --output-on-failure -j "$test_jobs" --timeout 900

# A fixed CPU budget shared by every fuzzer (see scripts/fuzz.sh); KW_FUZZ_SECONDS sets each one's time.
bash scripts/fuzz.sh

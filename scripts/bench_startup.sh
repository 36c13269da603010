#!/usr/bin/env bash
# Start-up benchmark of the desktop program on the optimised build: process start to the page's
# first command answered, median of 5 runs (a second argument changes the count). Runs under
# xvfb-run when there is no display. Exits non-zero when the median is 1 s or more.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-5}"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target kitewharf
program="$PWD/build/release/apps/desktop/kitewharf"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" node tests/desktop_window/startup_bench.mjs "$program" "$runs"
fi
exec node tests/desktop_window/startup_bench.mjs "$program" "$runs"

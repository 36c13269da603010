#!/usr/bin/env bash
# Sets up, builds and starts Kitewharf: dependencies (as root on Debian 12), the optimised
# `release` build, then the `kitewharf` desktop program. Arguments are passed to the program.
# Without a display (no DISPLAY or WAYLAND_DISPLAY) the window opens inside a virtual X server
# (xvfb-run), where no one can see it; this is said before it starts.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ]; then
  bash scripts/bootstrap.sh
fi

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target kitewharf

program=build/release/apps/desktop/kitewharf
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found; starting Kitewharf inside a virtual X server (xvfb-run), where its window is not visible" >&2
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$program" "$@"
fi
exec "$program" "$@"

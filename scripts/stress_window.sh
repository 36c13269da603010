#!/usr/bin/env bash
# The window stress test in its long form: several kitewharf programs at once under one Xvfb,
# each locked and unlocked through its real window again and again, with restores from a
# backup in between; no program may die. Runs the release build (built here if missing).
#   scripts/stress_window.sh [windows] [lock/unlock cycles] [restores]   (default 4 200 20)
# The run's bound is KW_STRESS_SECONDS (default an hour).
set -euo pipefail
cd "$(dirname "$0")/.."
windows=${1:-4}
cycles=${2:-200}
restores=${3:-20}
if [ ! -x build/release/apps/desktop/kitewharf ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target kitewharf
fi
echo "stress: $windows windows, $cycles lock/unlock cycles, $restores restores; load: $(cut -d' ' -f1-3 /proc/loadavg)"
KW_KITEWHARF="$PWD/build/release/apps/desktop/kitewharf" KW_ARTIFACT_DIR="$PWD/build/release/test-artifacts" KW_STRESS_WINDOWS=$windows KW_STRESS_CYCLES=$cycles \
  KW_STRESS_RESTORES=$restores KW_STRESS_SECONDS=${KW_STRESS_SECONDS:-3600} xvfb-run -a -s "-screen 0 1600x1000x24" node --test tests/desktop_window/stress.test.mjs
echo "stress: done; load: $(cut -d' ' -f1-3 /proc/loadavg)"

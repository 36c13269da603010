#!/usr/bin/env bash
# Kills the lifecycle commands at every step that writes a file, not only at the sample CI
# takes, and a create and a restore at every system call between the placing of the new vault
# and the answer, and prints the number of kill points and the outcomes of each command (one
# "kill points ..." line per command). Takes a while: every point is a process of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset dev >/dev/null
cmake --build --preset dev -j3 --target desktop_tests
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
KW_CRASH_EVERY_POINT=1 build/dev/apps/desktop/desktop_tests --gtest_filter='LifecycleCrashTest.*' >"$log" 2>&1 ||
  status=$?
grep -E '^kill points|^\[ +(OK|FAILED) +\]|Failure' "$log" || true
exit "$status"

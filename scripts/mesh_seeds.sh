#!/usr/bin/env bash
# Runs the randomized multi-device convergence tests over many seeds against an existing build:
# scripts/mesh_seeds.sh [seeds] [first seed] [mesh]. The mesh runs `seeds` seeds per mode (default
# 1000), the three modes side by side (three processes); a failing seed is reported and the
# mode goes on with the next one. Then the three-device exchange test and the apply-order test
# run ten times as many (they cost a tenth as much per seed), unless the third argument is
# "mesh". Each seed is a function of its
# number alone, so a failing one is replayed with: scripts/mesh_seeds.sh 1 {seed / 1000}.
# KW_BUILD_DIR picks the build (default build/dev; the release build is several times faster);
# KW_MESH_LOG_DIR keeps each mode's output (default a new temporary folder); KW_MESH_MODES picks
# the modes (default "PeerToPeerOnly RelayOnly PeerToPeerAndRelayMixed"), so that a long sweep can
# give the slower modes more processes. The exit status is 1 when any seed failed.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="${KW_BUILD_DIR:-$here/build/dev}/core/core_tests"
[[ -x "$bin" ]] || { echo "mesh_seeds: build core_tests first (cmake --build --preset dev --target core_tests)" >&2; exit 2; }
seeds="${1:-1000}"
first="${2:-1}"
logs="${KW_MESH_LOG_DIR:-$(mktemp -d)}"
mkdir -p "$logs"

# One mode, seeds first .. first+seeds-1, in runs of KW_MESH_CHUNK seeds (default 50) so that
# the log shows how far a long run got. A run stops at its first failing seed; the next run
# starts after it. Prints one line per failing seed and a summary line.
run_mode() {
  local mode="$1" next="$first" end=$((first + seeds)) failed=0 passed=0 log="$logs/$1.log"
  local chunk="${KW_MESH_CHUNK:-50}"
  : >"$log"
  while ((next < end)); do
    local ok=0 seed count=$((end - next < chunk ? end - next : chunk))
    KW_MESH_SEEDS="$count" KW_MESH_FIRST_SEED="$next" \
      "$bin" --gtest_filter="MeshConvergence.$mode" >"$log.run" 2>&1 || ok=$?
    cat "$log.run" >>"$log"
    if ((ok == 0)); then
      echo "mesh_seeds: $mode seeds $next-$((next + count - 1)) pass" >>"$log"
      passed=$((passed + count))
      next=$((next + count))
      continue
    fi
    seed="$(grep -o 'seed [0-9]*' "$log.run" | tail -1 | cut -d' ' -f2)"
    if [[ -z "$seed" ]]; then
      echo "$mode: run from $next failed without naming a seed (see $log)"
      failed=$((failed + 1))
      break
    fi
    echo "$mode: seed $seed fails"
    echo "mesh_seeds: $mode seed $seed fails" >>"$log"
    failed=$((failed + 1))
    passed=$((passed + seed / 1000 - next))
    next=$((seed / 1000 + 1))
  done
  rm -f "$log.run"
  echo "$mode: seeds $first-$((end - 1)): $passed pass, $failed fail (log $log)"
  ((failed == 0))
}

status=0
pids=()
for mode in ${KW_MESH_MODES:-PeerToPeerOnly RelayOnly PeerToPeerAndRelayMixed}; do
  run_mode "$mode" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
[[ "${3:-}" == mesh ]] && exit "$status"

KW_THREE_DEVICE_RUNS="$((seeds * 10))" KW_THREE_DEVICE_FIRST_RUN="$(((first - 1) * 10))" \
  "$bin" --gtest_filter='ThreeDevices.*' >"$logs/ThreeDevices.log" 2>&1 || status=1
tail -n 1 "$logs/ThreeDevices.log"
KW_APPLY_RUNS="$((seeds * 10))" KW_APPLY_FIRST_RUN="$(((first - 1) * 10))" \
  "$bin" --gtest_filter='ApplyConvergence.*' >"$logs/ApplyConvergence.log" 2>&1 || status=1
tail -n 1 "$logs/ApplyConvergence.log"
exit "$status"

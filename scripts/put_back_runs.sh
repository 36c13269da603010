#!/usr/bin/env bash
# Runs the randomized put-back driver (PutBackDriver, core/vault_sync/put_back_driver_test.cpp)
# over many runs against an existing build: scripts/put_back_runs.sh [runs] [first run]. Each of
# the two clock modes runs `runs` runs (default 1000) numbered from `first run` (default 1), in
# chunks of KW_PUT_BACK_CHUNK runs (default 50), KW_PUT_BACK_JOBS chunks at a time per mode
# (default 3). A chunk stops at its first failing run; the script reports it and goes on with the
# next one. Each run is a function of its number and mode, so a failing one is replayed with:
# KW_PUT_BACK_RUNS=1 KW_PUT_BACK_FIRST_RUN={run} core_tests --gtest_filter=PutBackDriver.{mode}.
# KW_BUILD_DIR picks the build (default build/dev; the release build is several times faster);
# KW_PUT_BACK_LOG_DIR keeps the output (default a new temporary folder). Exit status 1 when any
# run failed.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="${KW_BUILD_DIR:-$here/build/dev}/core/core_tests"
[[ -x "$bin" ]] || { echo "put_back_runs: build core_tests first (cmake --build --preset dev --target core_tests)" >&2; exit 2; }
runs="${1:-1000}"
first="${2:-1}"
chunk="${KW_PUT_BACK_CHUNK:-50}"
jobs="${KW_PUT_BACK_JOBS:-3}"
logs="${KW_PUT_BACK_LOG_DIR:-$(mktemp -d)}"
mkdir -p "$logs"

# Runs from .. to (inclusive) of one mode, going on after a failing run; prints one line per
# failing run and "passed N" last.
run_range() {
  local mode="$1" next="$2" last="$3" passed=0 log="$logs/$1.$2.log" failed_run
  : >"$log"
  while ((next <= last)); do
    if KW_PUT_BACK_RUNS=$((last - next + 1)) KW_PUT_BACK_FIRST_RUN="$next" \
      "$bin" --gtest_filter="PutBackDriver.$mode" >"$log.run" 2>&1; then
      passed=$((passed + last - next + 1))
      break
    fi
    cat "$log.run" >>"$log"
    failed_run="$(grep -o 'run [0-9]*,' "$log.run" | tail -1 | tr -dc '0-9')"
    if [[ -z "$failed_run" ]]; then
      echo "$mode: runs from $next failed without naming a run (see $log)"
      break
    fi
    echo "$mode: run $failed_run fails (see $log)"
    passed=$((passed + failed_run - next))
    next=$((failed_run + 1))
  done
  rm -f "$log.run"
  echo "passed $passed"
}

# One mode: its chunks, `jobs` at a time; a summary line.
run_mode() {
  local mode="$1" start pids=() outs=() passed=0 failed=0 end=$((first + runs - 1))
  for ((start = first; start <= end; start += chunk)); do
    local stop=$((start + chunk - 1 < end ? start + chunk - 1 : end))
    run_range "$mode" "$start" "$stop" >"$logs/$mode.$start.out" &
    pids+=($!)
    outs+=("$logs/$mode.$start.out")
    if ((${#pids[@]} >= jobs)); then
      wait "${pids[0]}" || true
      pids=("${pids[@]:1}")
    fi
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  for out in "${outs[@]}"; do
    grep -v '^passed ' "$out" || true
    passed=$((passed + $(grep '^passed ' "$out" | cut -d' ' -f2)))
    failed=$((failed + $(grep -c ' fails \| failed without' "$out" || true)))
  done
  echo "$mode: runs $first-$end: $passed pass, $failed fail (logs $logs)"
  ((failed == 0))
}

status=0
run_mode HonestClocks &
honest=$!
run_mode StampedAheadThenPutRight &
ahead=$!
wait "$honest" || status=1
wait "$ahead" || status=1
exit "$status"

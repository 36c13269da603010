#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time, as many at once as
# there are processors. Crashes are left in build/fuzz/artifacts.
#
#   scripts/fuzz.sh            every fuzzer, sharing a budget of 540 CPU-seconds in all
#                              (KW_FUZZ_BUDGET overrides it): each runs budget / fuzzers
#                              seconds, at least 5, so the run costs the same however many
#                              fuzzers there are
#   scripts/fuzz.sh 3600       each fuzzer for 3600 seconds (a long run); KW_FUZZ_SECONDS
#                              sets the same
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phase_time.sh
seconds="${1:-${KW_FUZZ_SECONDS:-}}"
budget="${KW_FUZZ_BUDGET:-540}"

fuzz_build() {
  cmake --preset fuzz >/dev/null &&
  cmake --build --preset fuzz -j "$(nproc)"
}
phase fuzz-build fuzz_build
mapfile -t targets < <(find build/fuzz -maxdepth 3 -type f -executable -name '*_fuzz' | sort)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
if [ -z "$seconds" ]; then
  seconds=$(( budget / ${#targets[@]} ))
  [ "$seconds" -ge 5 ] || seconds=5
fi
# libFuzzer's -max_total_time is wall time: with no more fuzzers running than processors,
# each gets that many seconds of a processor, on a 2-core machine as on a larger one.
slots=$(nproc)

run_fuzzers() {
  # Local: `phase` keeps the phase's name in a variable of its own called `name`.
  local t name corpus d pid failed=0 seeds
  local -A running=()
  mkdir -p build/fuzz/artifacts build/fuzz/corpus
  # Waits for any one fuzzer to end and reports it.
  reap() {
    local done_pid done_name
    if wait -n -p done_pid "${!running[@]}"; then
      echo "fuzz: ${running[$done_pid]} ran ${seconds}s, nothing found"
    else
      done_name=${running[$done_pid]}
      echo "fuzz: $done_name FAILED; tail of build/fuzz/$done_name.log:"
      tail -n 30 "build/fuzz/$done_name.log"
      failed=1
    fi
    unset "running[$done_pid]"
  }
  for t in "${targets[@]}"; do
    name=$(basename "$t")
    corpus="build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    for d in $(find core net apps platform -type d -path "*fuzz_corpus/$name" 2>/dev/null); do seeds+=("$d"); done
    while [ "${#running[@]}" -ge "$slots" ]; do reap; done
    "$t" -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="build/fuzz/artifacts/$name-" \
      "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1 &
    pid=$!
    running[$pid]=$name
  done
  while [ "${#running[@]}" -gt 0 ]; do reap; done
  return "$failed"
}
phase fuzzers run_fuzzers

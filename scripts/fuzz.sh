#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (seconds, first
# argument, default 60), all at once. Crashes are left in build/fuzz/artifacts.
# A long run: scripts/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phase_time.sh
seconds="${1:-60}"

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
run_fuzzers() {
  # Local: `phase` keeps the phase's name in a variable of its own called `name`.
  local t name corpus d pid entry failed seeds pids=()
  mkdir -p build/fuzz/artifacts build/fuzz/corpus
  for t in "${targets[@]}"; do
    name=$(basename "$t")
    corpus="build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    for d in $(find core net apps -type d -path "*fuzz_corpus/$name" 2>/dev/null); do seeds+=("$d"); done
    "$t" -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="build/fuzz/artifacts/$name-" \
      "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1 &
    pids+=("$!:$name")
  done
  failed=0
  for entry in "${pids[@]}"; do
    pid=${entry%%:*}; name=${entry#*:}
    if wait "$pid"; then
      echo "fuzz: $name ran ${seconds}s, nothing found"
    else
      echo "fuzz: $name FAILED; tail of build/fuzz/$name.log:"
      tail -n 30 "build/fuzz/$name.log"
      failed=1
    fi
  done
  return "$failed"
}
phase fuzzers run_fuzzers

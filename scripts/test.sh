#!/usr/bin/env bash
# Sets up, builds and runs every test: dependencies, the sanitized developer build with
# its unit and integration tests, then a short bounded run of every fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ]; then
  bash scripts/bootstrap.sh
fi

jobs=$(nproc)
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --test-dir build/dev --output-on-failure -j "$jobs" --timeout 900

bash scripts/fuzz.sh "${KW_FUZZ_SECONDS:-60}"

#!/usr/bin/env bash
# Runs the randomized multi-device convergence tests over many seeds against an existing dev
# build: scripts/mesh_seeds.sh [seeds] [first seed]. The mesh runs `seeds` seeds per mode
# (default 1000); the three-device exchange test and the apply-order test run ten times as
# many (they cost a tenth as much per seed). Each seed is a function of its number alone, so
# a failing one is replayed with: scripts/mesh_seeds.sh 1 {seed / 1000}.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="${KW_BUILD_DIR:-$here/build/dev}/core/core_tests"
[[ -x "$bin" ]] || { echo "mesh_seeds: build core_tests first (cmake --build --preset dev --target core_tests)" >&2; exit 2; }
seeds="${1:-1000}"
first="${2:-1}"
KW_MESH_SEEDS="$seeds" KW_MESH_FIRST_SEED="$first" "$bin" --gtest_filter='MeshConvergence.*'
KW_THREE_DEVICE_RUNS="$((seeds * 10))" KW_THREE_DEVICE_FIRST_RUN="$(((first - 1) * 10))" \
  "$bin" --gtest_filter='ThreeDevices.*'
exec env KW_APPLY_RUNS="$((seeds * 10))" KW_APPLY_FIRST_RUN="$(((first - 1) * 10))" \
  "$bin" --gtest_filter='ApplyConvergence.*'

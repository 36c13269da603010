#!/usr/bin/env bash
# Runs the randomized multi-device convergence test over many seeds (default 1000 per mode)
# against an existing dev build: scripts/mesh_seeds.sh [seeds] [first seed].
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="${KW_BUILD_DIR:-$here/build/dev}/core/core_tests"
[[ -x "$bin" ]] || { echo "mesh_seeds: build core_tests first (cmake --build --preset dev --target core_tests)" >&2; exit 2; }
export KW_MESH_SEEDS="${1:-1000}"
export KW_MESH_FIRST_SEED="${2:-1}"
exec "$bin" --gtest_filter='MeshConvergence.*'

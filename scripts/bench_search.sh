#!/usr/bin/env bash
# Search benchmark of the entry list on the optimised build: Chromium on the real dispatcher,
# key press to painted frame beside the time of that key press's own commands, at 1,000 and
# 10,000 entries (other counts as arguments). Exits non-zero when the 1,000-entry goal is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target ui_server
export KW_UI_SERVER="$PWD/build/release/apps/desktop/ui_server"
exec node tests/ui_browser/search_bench.mjs "$@"

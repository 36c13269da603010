#!/usr/bin/env bash
# Search benchmark of the entry list on the optimised build: key press to painted frame beside
# the time of that key press's own commands, at 1,000 and 10,000 entries (other counts as
# arguments), first in Chromium on the real dispatcher, then in the desktop window (WebKitGTK,
# under xvfb-run when there is no display). Exits non-zero when a goal is missed in either
# (keystroke to frame: 30 ms at 1,000 entries, 50 ms at 10,000). KW_SEARCH_ROUNDS=n repeats the
# narrowing search n times per vault, for a median over more keystrokes. KW_BENCH_CPUS (a
# taskset list, e.g. 6,7) runs the benchmarks, not the build, on those processors alone.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target ui_server kitewharf
export KW_UI_SERVER="$PWD/build/release/tests/ui_server"
# the load beside each part's figures (they depend on it)
load() {
  echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc --all) cores${KW_BENCH_CPUS:+, benchmarks on processors $KW_BENCH_CPUS}"
}
pin=()
[ -n "${KW_BENCH_CPUS:-}" ] && pin=(taskset -c "$KW_BENCH_CPUS")
status=0
echo "Chromium:"
load
"${pin[@]}" node tests/ui_browser/search_bench.mjs "$@" || status=1
load
echo "desktop window (WebKitGTK):"
window_bench=("${pin[@]}" node tests/desktop_window/search_bench.mjs "$PWD/build/release/apps/desktop/kitewharf" "$@")
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1280x800x24" "${window_bench[@]}" || status=1
else
  "${window_bench[@]}" || status=1
fi
load
exit "$status"

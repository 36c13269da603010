#!/usr/bin/env bash
# Benchmarks of an earlier revision and of the working tree, side by side in one run: both are
# built optimised (the earlier one in a temporary worktree), then each benchmark runs
# alternately on the one and the other, so that a change in the machine's load meets both
# alike. Prints each benchmark's median real time of every round of both and their ratio, with
# the load beside each round.
#
#   scripts/bench_before_after.sh <revision> <target> <filter> [<target> <filter> ...]
#   e.g. scripts/bench_before_after.sh 8474c41 core_bench 'Exchange|ApplyRemote' \
#        desktop_bench TwoDaemons
#
# KW_BENCH_ROUNDS sets the rounds (3 by default). KW_BENCH_CPUS (a taskset list, e.g. 6,7) runs
# the benchmarks, not the builds, on those processors alone, so that other work on the machine
# can be kept to the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: scripts/bench_before_after.sh <revision> <target> <filter> [<target> <filter> ...]" >&2
  exit 2
}
[ $# -ge 3 ] && [ $(( ($# - 1) % 2 )) = 0 ] || usage
base_rev="$1"
shift
targets=()
filters=()
while [ $# -gt 0 ]; do
  targets+=("$1")
  filters+=("$2")
  shift 2
done
rounds="${KW_BENCH_ROUNDS:-3}"

here="$PWD"
work="$(mktemp -d)"
cleanup() {
  git -C "$here" worktree remove --force "$work/base" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
git worktree add --detach "$work/base" "$base_rev" >/dev/null
# The interface's packages are the same npm registry copies; the earlier tree reuses ours.
if [ -d ui/node_modules ] && [ ! -e "$work/base/ui/node_modules" ]; then
  ln -s "$here/ui/node_modules" "$work/base/ui/node_modules"
fi

build() {
  (cd "$1" && cmake --preset release >/dev/null && cmake --build --preset release -j "$(nproc)" --target "${targets[@]}")
}
build "$work/base"
build "$here"

binary_of() {  # the built benchmark binary of a target in a tree
  find "$1/build/release" -type f -name "$2" -perm -u+x -print -quit
}

load() {
  echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc --all) cores${KW_BENCH_CPUS:+, benchmarks on processors $KW_BENCH_CPUS}"
}
results="$work/results"
mkdir -p "$results"
for round in $(seq 1 "$rounds"); do
  echo "round $round: $(load)"
  for i in "${!targets[@]}"; do
    for side in before after; do
      tree="$work/base"
      [ "$side" = after ] && tree="$here"
      bin="$(binary_of "$tree" "${targets[$i]}")"
      [ -n "$bin" ] || { echo "no ${targets[$i]} built in $tree" >&2; exit 1; }
      pin=()
      [ -n "${KW_BENCH_CPUS:-}" ] && pin=(taskset -c "$KW_BENCH_CPUS")
      "${pin[@]}" "$bin" --benchmark_filter="${filters[$i]}" --benchmark_format=json \
        --benchmark_out="$results/$side-$i-$round.json" --benchmark_out_format=json >/dev/null
    done
  done
done
echo "after: $(load)"

python3 - "$results" "$base_rev" <<'EOF'
import json, pathlib, statistics, sys
from collections import defaultdict

results, base_rev = pathlib.Path(sys.argv[1]), sys.argv[2]
times = defaultdict(lambda: defaultdict(list))  # name -> side -> real times (ms)
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
for path in sorted(results.glob("*.json")):
    side = path.name.split("-")[0]
    for bench in json.loads(path.read_text())["benchmarks"]:
        if bench.get("run_type") == "aggregate":
            continue
        times[bench["run_name"]][side].append(bench["real_time"] * scale[bench["time_unit"]])
print(f"{'benchmark':<48} {'before ' + base_rev:>18} {'after':>12} {'after/before':>13}")
for name, sides in times.items():
    before, after = statistics.median(sides["before"]), statistics.median(sides["after"])
    print(f"{name:<48} {before:>15.1f} ms {after:>9.1f} ms {after / before:>13.2f}")
EOF

#!/usr/bin/env bash
# The sybil mixes in their long form: the hostile-identities suite's mixes (twelve identities
# uploading and leaving answers unread, over TCP, WebSocket and QUIC, beside an honest member's
# 8 MiB request) run again and again on a few processors that busy loops keep loaded, so that
# the host's threads are preempted at every point of the request's wait for room. Stops at the
# first failure and prints its output; a reset of the honest request fails the test. Runs the
# release build (built here if missing).
#   scripts/stress_sybil_mixes.sh [runs] [processors] [busy loops]   (default 100 10,11 4)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-100}
cpus=${2:-10,11}
loops=${3:-4}
bin=build/release/net/net_tests
if [ ! -x "$bin" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j 4 --target net_tests
fi
busy=()
stop_busy() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_busy EXIT
for _ in $(seq 1 "$loops"); do
  taskset -c "$cpus" sh -c 'while :; do :; done' &
  busy+=("$!")
done
out="$(mktemp)"
echo "sybil mixes: $runs runs on processors $cpus with $loops busy loops; load: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq 1 "$runs"); do
  if ! taskset -c "$cpus" "$bin" --gtest_filter='Mixes/SybilMixes.*' >"$out" 2>&1; then
    echo "run $run failed:"
    cat "$out"
    rm -f "$out"
    exit 1
  fi
  echo "run $run: $(grep -c '^\[       OK \]' "$out") passed; $(grep 'resident growth' "$out" | tr '\n' ' ')"
done
rm -f "$out"
echo "sybil mixes: $runs runs passed; load: $(cut -d' ' -f1-3 /proc/loadavg)"

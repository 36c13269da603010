#!/usr/bin/env bash
# The two-source multicast-DNS flood in its long form: the namespace test that floods two
# daemons with forged answers from two hosts at 20, 100 and 200 answers a second runs every
# rate again and again (KW_MDNS_FLOOD_RUNS), and each run must see the devices sync within a
# few seconds during the flood, the daemon's CPU a small share of a core. Prints each run's
# figures. Runs the release build (built here if missing); needs network namespaces (root).
#   scripts/stress_mdns_flood.sh [runs]   (default 16)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-16}
bin=build/release/apps/desktop/desktop_tests
if [ ! -x "$bin" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j 4 --target desktop_tests
fi
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
echo "mdns flood: $runs runs of each rate; load: $(cut -d' ' -f1-3 /proc/loadavg)"
if ! KW_MDNS_FLOOD_RUNS="$runs" "$bin" \
    --gtest_filter='P2pNamespaces.AnMdnsFloodFromTwoSourcesCostsASmallShareOfACore' >"$out" 2>&1; then
  cat "$out"
  echo "mdns flood: failed"
  exit 1
fi
grep 'answers a second' "$out"
echo "mdns flood: $runs runs of each rate passed; load: $(cut -d' ' -f1-3 /proc/loadavg)"

# Sourced by the test and fuzz scripts: `phase NAME COMMAND...` runs COMMAND and then prints
# one line on standard error with its wall time and the CPU time (user and system) of every
# process it waited for, so that a run's cost can be read per phase:
#   phase dev-build: wall 612s, cpu 1104s (user 1001s, system 103s)
# The CPU figures come from the shell's own `times` (run in this shell, not a subshell, which
# would count only its own children), read before and after: it counts every descendant that
# was waited for, such as the compilers under ninja and the tests under ctest.
# COMMAND runs in a `||` list, where `set -e` does not apply: a shell function given as
# COMMAND chains its steps with && so that the first failure is its status.
phase() {
  local name=$1
  shift
  local before after began status=0
  before=$(mktemp)
  after=$(mktemp)
  began=$(date +%s.%N)
  times >"$before"
  "$@" || status=$?
  times >"$after"
  # The second line of `times` holds the children's user and system time, as XmY.ZZZs each.
  awk -v n="$name" -v b="$began" -v e="$(date +%s.%N)" '
    function secs(t, p) { split(t, p, /[ms]/); return p[1] * 60 + p[2] }
    FNR == 2 { u[FILENAME == ARGV[1]] = secs($1); s[FILENAME == ARGV[1]] = secs($2) }
    END { du = u[0] - u[1]; ds = s[0] - s[1]
          printf "phase %s: wall %.0fs, cpu %.0fs (user %.0fs, system %.0fs)\n", n, e - b, du + ds, du, ds }' \
    "$before" "$after" >&2
  rm -f "$before" "$after"
  return "$status"
}

#!/usr/bin/env bash
# Prints where the last scripts/test.sh run spent its time: wall and CPU
# (user, system) per phase with the load averages at each phase's end, then
# the slowest tests and the test time per program of each build. Phases may
# overlap (the sanitizer build runs beside the release tests): the total's
# wall time is from the first phase's start to the last one's end.
#   scripts/ci-time.sh [root] [how many slowest tests, default 15]
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
top="${2:-15}"
timelog="$root/build/ci-phases.tsv"
if [ ! -s "$timelog" ]; then
  echo "ci-time: no $timelog; run scripts/test.sh first" >&2
  exit 1
fi

echo "phase            wall      user       sys   load at end (1/5/15 min)  status"
awk -F'\t' '
  function mmss(s) { return sprintf("%3dm%02ds", int(s / 60), int(s % 60)) }
  { printf "%-14s %s %s %s   %-24s  %s\n", $1, mmss($2), mmss($3), mmss($4), $5, ($6 == 0 ? "ok" : "failed " $6)
    w += $2; u += $3; s += $4
    if ($7 != "") { if (first == "" || $7 < first) first = $7; if ($8 > last) last = $8 } }
  END { printf "%-14s %s %s %s\n", "total", mmss(first == "" ? w : last - first), mmss(u), mmss(s) }' "$timelog"

# The run's yardstick (scripts/yardstick.sh, measured by scripts/test.sh
# before the builds) beside the one of the machine the 45-minute budget was
# set on: the budget holds where the yardstick is what it was there, and
# scales with it elsewhere. That machine's figure is reckoned from a machine
# 2.3x (a build's CPU time) to 3x (a plain TLS 1.3 handshake) slower, whose
# fastest yardstick was 1.82 s: 0.70 s. Replace it with a measurement of
# that machine when one is made.
budget_minutes=45
budget_yardstick=0.70
yardstick="$root/build/ci-yardstick.txt"
if [ -s "$yardstick" ]; then
  awk -F'\t' -v y="$(cat "$yardstick")" -v ref="$budget_yardstick" -v budget="$budget_minutes" '
    $7 != "" { if (first == "" || $7 < first) first = $7; if ($8 > last) last = $8 }
    END {
      printf "\nyardstick: %.2f s here, %.2f s where the %d-minute budget was set (%.2fx); ", y, ref, budget, y / ref
      printf "this run took %.0f min against a budget of %.0f min at this speed\n", (last - first) / 60, budget * y / ref }' "$timelog"
else
  echo
  echo "yardstick: none recorded in this run ($yardstick)"
fi

# ctest's JUnit report: one <testcase name=... time=... status=...> per test.
cases() {
  sed -n 's/.*<testcase name="\([^"]*\)".* time="\([0-9.]*\)".* status="\([a-z]*\)".*/\2\t\1\t\3/p' "$1"
}
for dir in build build-asan; do
  junit="$root/$dir/ctest-junit.xml"
  [ -s "$junit" ] || continue
  echo
  cases "$junit" | awk -F'\t' -v d="$dir" '
    { n++; t += $1; if ($3 != "run") bad++ }
    END { printf "%s: %d tests, %.0f s of test time in all, %d not passed\n", d, n, t, bad }'
  echo "  slowest tests (s):"
  # The first lines are taken by awk, which reads on to the end: `head`
  # would leave sort writing into a closed pipe, which ends this script
  # (pipefail) once the report outgrows the pipe's buffer.
  cases "$junit" | sort -rn | awk -F'\t' -v top="$top" 'NR <= top { printf "  %8.1f  %s%s\n", $1, $2, ($3 == "run" ? "" : "  (" $3 ")") }'
  echo "  test time per program (s, tests):"
  cases "$junit" | awk -F'\t' '{ split($2, p, "."); t[p[1]] += $1; n[p[1]]++ }
    END { for (k in t) printf "  %8.1f  %4d  %s\n", t[k], n[k], k }' | sort -rn | awk -v top="$top" 'NR <= top'
done

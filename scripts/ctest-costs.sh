#!/usr/bin/env bash
# Writes scripts/ctest-costs/{release,asan}.txt from the last test run's
# JUnit reports: ctest's cost file format, one line per test that took at
# least 5 s. scripts/test.sh seeds a fresh build folder with them, so ctest
# starts the longest tests first instead of in declaration order (on a
# machine with few cores, a long test started last sets the run's end).
#   scripts/ctest-costs.sh [root]
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
out="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/ctest-costs"
mkdir -p "$out"
for pair in build:release build-asan:asan; do
  junit="$root/${pair%%:*}/ctest-junit.xml"
  [ -s "$junit" ] || continue
  sed -n 's/.*<testcase name="\([^"]*\)".* time="\([0-9.]*\)".*/\1\t\2/p' "$junit" |
    awk -F'\t' '$1 !~ / / && $2 >= 5 { printf "%s 1 %.1f\n", $1, $2 }' | sort > "$out/${pair##*:}.txt"
  echo "ctest-costs: $(wc -l < "$out/${pair##*:}.txt") tests in $out/${pair##*:}.txt"
done

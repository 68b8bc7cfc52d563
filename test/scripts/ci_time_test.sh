#!/usr/bin/env bash
# scripts/ci-time.sh prints its whole report for a run of 800 tests per
# build (a report larger than a pipe's buffer), with the run's yardstick
# against the budget's, and exits 0.
#   ci_time_test.sh SOURCE-DIR
set -euo pipefail
src="$1"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/build" "$root/build-asan"
printf 'setup\t3.0\t2.0\t1.0\t0.50 0.40 0.30\t0\t100.0\t103.0\n' > "$root/build/ci-phases.tsv"
printf 'release-tests\t2400.0\t2.0\t1.0\t0.50 0.40 0.30\t0\t103.0\t2503.0\n' >> "$root/build/ci-phases.tsv"
echo 1.40 > "$root/build/ci-yardstick.txt"
for dir in build build-asan; do
  {
    echo '<testsuite>'
    for i in $(seq 1 800); do
      echo "<testcase name=\"prog$((i % 20)).ARatherLongSuiteNameAsTheEndToEndTestsHave.AndALongerCaseName$i\" classname=\"x\" time=\"$i.5\" status=\"run\">"
    done
    echo '</testsuite>'
  } > "$root/$dir/ctest-junit.xml"
done
out="$(bash "$src/scripts/ci-time.sh" "$root")" || { echo "ci-time.sh exited $?"; echo "$out"; exit 1; }
fail=0
for want in "build-asan: 800 tests" "800.5  prog0.ARatherLong" "test time per program" \
    "yardstick: 1.40 s here" "(2.00x); this run took 40 min against a budget of 90 min"; do
  if ! grep -qF "$want" <<< "$out"; then
    echo "missing: $want"
    fail=1
  fi
done
[ "$(grep -c 'test time per program' <<< "$out")" -eq 2 ] || { echo "a build's per-program times are missing"; fail=1; }
[ "$fail" -eq 0 ] || echo "$out"
exit "$fail"

#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test: once in the normal
# build and once in the AddressSanitizer + UndefinedBehaviorSanitizer build.
#
# Each phase's wall and CPU time goes to build/ci-phases.tsv and each test's
# time to build*/ctest-junit.xml; scripts/ci-time.sh prints the breakdown.
#
# ctest runs TV_TEST_JOBS tests at once, twice the cores by default: most
# end-to-end tests wait on handshakes, timers and other processes, so one
# test per core leaves the cores idle. Tests marked CPU in tv_test count as two.
# A fresh build folder gets the cost file of scripts/ctest-costs/, so the
# longest tests start first. Both builds are unity builds (TV_UNITY); the
# release build compiles the test programs' own sources at -O1. The
# sanitizer build runs beside the release tests; its undefined-behaviour
# checks trap, and handle_sigill turns a trap into a report with the stack.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
test_jobs="${TV_TEST_JOBS:-$((jobs * 2))}"
timelog="$root/build/ci-phases.tsv"

# phase NAME COMMAND...: runs COMMAND and appends NAME, wall seconds, user
# and system CPU seconds of everything it waited for, the load averages at
# the end and the exit status. `times` must run in this shell: a subshell
# has no children of its own.
cpu_of() {
  awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); t[i] = a[1] * 60 + a[2] } printf "%.2f %.2f\n", t[1], t[2] }' "$1"
}
phase() {
  local name="$1" rc=0 t0 t1 u0 s0 u1 s1 f
  shift
  # Beside the build, not in /tmp: a killed run leaves nothing there.
  f="$(mktemp "$root/build/.phase-times.XXXXXX")"
  times > "$f"
  read -r u0 s0 <<< "$(cpu_of "$f")"
  t0="$(date +%s.%N)"
  "$@" || rc=$?
  t1="$(date +%s.%N)"
  times > "$f"
  read -r u1 s1 <<< "$(cpu_of "$f")"
  rm -f "$f"
  mkdir -p "$(dirname "$timelog")"
  awk -v n="$name" -v t0="$t0" -v t1="$t1" -v u0="$u0" -v u1="$u1" -v s0="$s0" -v s1="$s1" \
    -v load="$(cut -d' ' -f1-3 /proc/loadavg)" -v rc="$rc" \
    'BEGIN { printf "%s\t%.1f\t%.1f\t%.1f\t%s\t%s\t%.1f\t%.1f\n", n, t1 - t0, u1 - u0, s1 - s0, load, rc, t0, t1 }' >> "$timelog"
  return "$rc"
}
run_tests() {
  local costs="$1/Testing/Temporary/CTestCostData.txt"
  if [ ! -e "$costs" ] && [ -s "$root/scripts/ctest-costs/$3.txt" ]; then
    mkdir -p "$(dirname "$costs")"
    { cat "$root/scripts/ctest-costs/$3.txt"; echo "---"; } > "$costs"
  fi
  (cd "$1" && ctest --output-on-failure -j "$test_jobs" --timeout "$2" --output-junit "$1/ctest-junit.xml")
}

mkdir -p "$root/build"
: > "$timelog"
phase setup "$root/scripts/setup.sh"
# How fast this machine is, before the builds load it (scripts/ci-time.sh
# prints it beside the run's minutes).
phase yardstick "$root/scripts/yardstick.sh" --out "$root/build/ci-yardstick.txt"

export TV_UNITY="${TV_UNITY:-ON}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:handle_sigill=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/ubsan.supp"
phase release-build env TV_DEBUG_INFO="${TV_DEBUG_INFO:-none}" TV_TEST_CODE_OPT="${TV_TEST_CODE_OPT:--O1}" \
  "$root/scripts/build.sh" release

# The sanitizer build runs beside the release tests at the lowest priority:
# those tests wait on processes, handshakes and timers and leave about half
# of the CPU idle, which the build takes without slowing them.
phase asan-build nice -n 19 "$root/scripts/build.sh" asan > "$root/build/asan-build.log" 2>&1 &
asan_build=$!
tests_rc=0
phase release-tests run_tests "$root/build" 600 release || tests_rc=$?
# With the tests done, the build takes its fair share: on a machine doing
# other work, nice 19 would leave it only what that work leaves idle. What
# ninja starts from now on inherits its priority.
descendants() {
  local p
  for p in $(pgrep -P "$1" || true); do
    echo "$p"
    descendants "$p"
  done
}
mapfile -t builders < <(descendants "$asan_build")
if [ ${#builders[@]} -gt 0 ]; then renice -n 0 -p "${builders[@]}" > /dev/null 2>&1 || true; fi
build_rc=0
wait "$asan_build" || build_rc=$?
cat "$root/build/asan-build.log"
if [ "$build_rc" -ne 0 ]; then
  echo "test.sh: the sanitizer build failed" >&2
  exit "$build_rc"
fi
asan_rc=0
phase asan-tests run_tests "$root/build-asan" 900 asan || asan_rc=$?
if [ "$tests_rc" -ne 0 ] || [ "$asan_rc" -ne 0 ]; then
  exit 1
fi

#!/usr/bin/env bash
# Runs chosen tests K times in a row on chosen cores with N CPU-bound
# processes pinned beside them, in parallel as scripts/test.sh has ctest run
# them (TV_TEST_JOBS at once, by default twice as many as cores, the
# sanitizer build's timeout for the sanitizer build), and prints per test how
# many runs failed with the logs kept of each failure: the test's output and
# the platform root a failed end-to-end test keeps (build/kept-roots). Ends
# with the line "K rounds, F failures" (F: failed test runs) and exits 1 when
# F > 0.
#
#   scripts/stress-tests.sh [--build DIR] [--cores LIST] [--hogs N] [--repeat K] [--ci] [REGEX]
#
# By default: build/, cores 0,1, 2 hogs, 5 rounds, and every test that
# starts the real service manager (ctest label service-manager); REGEX
# picks tests by name instead (ctest -R). Needs root, as those tests do.
# The logs go to DIR/stress/<date>/round-K/.
#
# --ci makes the conditions of a CI run (scripts/test.sh): beside the tests,
# on the same cores and in the same session, the sanitizer build of this
# tree at nice 19, as test.sh runs it beside the release tests: a fresh
# build into a scratch folder (DIR/stress/<date>/asan-build, removed at the
# end), started again from nothing each time it finishes, for as long as the
# rounds last; a fresh build folder's cost data seeded as test.sh seeds it
# (longest tests first); no hogs unless --hogs is given. Each round's line
# tells how far the build had got when the round ended (on a busy machine a
# build at nice 19 may hardly move, and then the conditions are not CI's).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build" cores="0,1" hogs="" repeat=5 regex="" ci=0
usage() {
  echo "usage: stress-tests.sh [--build DIR] [--cores LIST] [--hogs N] [--repeat K] [--ci] [REGEX]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --build) [ $# -ge 2 ] || usage; build="$(cd "$2" && pwd)"; shift 2 ;;
    --cores) [ $# -ge 2 ] || usage; cores="$2"; shift 2 ;;
    --hogs) [ $# -ge 2 ] || usage; hogs="$2"; shift 2 ;;
    --repeat) [ $# -ge 2 ] || usage; repeat="$2"; shift 2 ;;
    --ci) ci=1; shift ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) [ -z "$regex" ] || usage; regex="$1"; shift ;;
  esac
done
if [ -z "$hogs" ]; then if [ "$ci" = 1 ]; then hogs=0; else hogs=2; fi; fi
[[ "$hogs" =~ ^[0-9]+$ && "$repeat" =~ ^[1-9][0-9]*$ ]] || usage
[ -f "$build/CTestTestfile.cmake" ] || { echo "stress-tests: $build is not a build folder" >&2; exit 2; }
ncores="$(taskset -c "$cores" nproc)" || { echo "stress-tests: bad core list $cores" >&2; exit 2; }
jobs="${TV_TEST_JOBS:-$((ncores * 2))}"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "stress-tests: TV_TEST_JOBS is not a number" >&2; exit 2; }
timeout=600 kind=release
grep -q '^TV_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null && timeout=900 kind=asan
if [ -n "$regex" ]; then select=(-R "$regex"); else select=(-L service-manager); fi
n_tests="$(cd "$build" && ctest -N "${select[@]}" | sed -n 's/^Total Tests: //p')"
[ "${n_tests:-0}" -gt 0 ] || { echo "stress-tests: no test matches" >&2; exit 2; }

out="$build/stress/$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$out"
hog_pids=()
asan_loop="" asan_watch=""
stop_hogs() {
  local p
  for p in "${hog_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${hog_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  hog_pids=()
  if [ -n "$asan_loop" ]; then
    kill "$asan_watch" 2>/dev/null || true
    wait "$asan_watch" 2>/dev/null || true
    # The loop, its build and every compiler it started: one process group.
    kill -TERM -- "-$asan_loop" 2>/dev/null || true
    wait "$asan_loop" 2>/dev/null || true
    while kill -0 -- "-$asan_loop" 2>/dev/null; do sleep 0.2; done
    asan_loop=""
    rm -rf -- "$out/asan-build"
  fi
}
trap stop_hogs EXIT
trap 'exit 130' INT TERM
# Each hog in a session of its own: the scheduler shares the CPU between
# sessions first (autogroups), and each service runs in its own session,
# so hogs of one session would take no more than one service does.
for _ in $(seq 1 "$hogs"); do
  taskset -c "$cores" python3 -c 'import os
os.setsid()
while True:
    pass' &
  hog_pids+=($!)
done
beside="$hogs CPU-bound processes"
if [ "$ci" = 1 ]; then
  # As test.sh: the cost data of scripts/ctest-costs/ in a build folder that
  # has none, and the sanitizer build at nice 19 in the tests' own session
  # (so in their autogroup), with test.sh's settings. A process group of its
  # own (job control on for the start only) to be stopped as one.
  costs="$build/Testing/Temporary/CTestCostData.txt"
  if [ ! -e "$costs" ] && [ -s "$root/scripts/ctest-costs/$kind.txt" ]; then
    mkdir -p "$(dirname "$costs")"
    { cat "$root/scripts/ctest-costs/$kind.txt"; echo "---"; } > "$costs"
  fi
  set -m
  TV_UNITY="${TV_UNITY:-ON}" taskset -c "$cores" nice -n 19 bash -c '
    n=0
    while :; do
      n=$((n + 1))
      rm -rf -- "$2"
      echo "== sanitizer build $n started $(date -u +%H:%M:%S)"
      "$1/scripts/build.sh" asan "$2" || { echo "== sanitizer build $n failed"; exit 1; }
      echo "== sanitizer build $n finished $(date -u +%H:%M:%S)"
    done' asan-loop "$root" "$out/asan-build" > "$out/asan-build.log" 2>&1 &
  asan_loop=$!
  set +m
  # Should this script be killed outright, the build stops with it all the
  # same, and its folder goes.
  (
    trap '' INT
    while kill -0 "$$" 2>/dev/null; do sleep 2; done
    kill -TERM -- "-$asan_loop" 2>/dev/null
    while kill -0 -- "-$asan_loop" 2>/dev/null; do sleep 0.2; done
    rm -rf -- "$out/asan-build"
  ) &
  asan_watch=$!
  beside="the sanitizer build at nice 19 (log: $out/asan-build.log) and $beside"
fi

echo "stress-tests: $n_tests tests x $repeat rounds on cores $cores ($jobs at once) beside $beside;" \
  "logs in $out"
for k in $(seq 1 "$repeat"); do
  dir="$out/round-$k"
  mkdir -p "$dir"
  rm -rf "$build/kept-roots"
  start=$SECONDS
  rc=0
  (cd "$build" && taskset -c "$cores" ctest "${select[@]}" -j "$jobs" --timeout "$timeout" --output-on-failure \
     --output-junit "$dir/junit.xml") > "$dir/ctest.log" 2>&1 || rc=$?
  [ -d "$build/kept-roots" ] && mv "$build/kept-roots" "$dir/kept-roots"
  # One log per failed test: its output from the report.
  python3 - "$dir" <<'PY'
import os, re, sys, xml.etree.ElementTree as ET
d = sys.argv[1]
failed = []
try:
    cases = ET.parse(os.path.join(d, "junit.xml")).getroot().iter("testcase")
except (OSError, ET.ParseError):
    cases = []
for c in cases:
    if c.get("status") in ("run", "disabled", "notrun") and c.find("failure") is None:
        continue
    name = c.get("name")
    failed.append(name)
    out = c.find("system-out")
    with open(os.path.join(d, re.sub(r"[^A-Za-z0-9_.-]", "_", name) + ".log"), "w") as f:
        f.write(out.text if out is not None and out.text else "")
with open(os.path.join(d, "failed"), "w") as f:
    f.write("".join(n + "\n" for n in failed))
PY
  nfail="$(wc -l < "$dir/failed")"
  building=""
  if [ -n "$asan_loop" ]; then
    if kill -0 "$asan_loop" 2>/dev/null; then
      # Which build, and how far it got: "build 1 at [40/300]".
      building="; sanitizer build $(grep -c '^== sanitizer build .* started' "$out/asan-build.log" || true)"
      building+=" at $({ grep -o '^\[[0-9]*/[0-9]*\]' "$out/asan-build.log" || echo "its start"; } | tail -1)"
    else
      building="; sanitizer build: stopped, see $out/asan-build.log"
    fi
  fi
  echo "round $k: $nfail failed in $((SECONDS - start)) s (ctest exit $rc; load $(cut -d' ' -f1-3 /proc/loadavg)$building)"
  if [ "$rc" -ne 0 ] && [ "$nfail" -eq 0 ]; then
    echo "round $k: ctest failed without a failed test; see $dir/ctest.log" >&2
    echo "ctest-exit-$rc" > "$dir/failed"
  fi
done
stop_hogs

echo
printf '%-90s %s\n' "test" "failed runs"
cat "$out"/round-*/failed | sort | uniq -c | sort -rn | while read -r count name; do
  printf '%-90s %d of %d\n' "$name" "$count" "$repeat"
  for dir in "$out"/round-*; do
    grep -qxF "$name" "$dir/failed" || continue
    safe="$(printf '%s' "$name" | sed 's/[^A-Za-z0-9_.-]/_/g')"
    echo "    $(basename "$dir"): $dir/$safe.log"
    # A kept root is named <suite>.<test>-<pid>: the test's name without
    # its program, '/' made '_'.
    kept_name="$(printf '%s' "${name#*.}" | tr / _)"
    for kept in "$dir/kept-roots/$kept_name"-*; do
      [ -e "$kept" ] && echo "      kept root: $kept"
    done
  done
done
failures="$(cat "$out"/round-*/failed | wc -l)"
[ "$failures" -gt 0 ] || printf '%-90s %s\n' "(every test passed in every round)" 0
echo "$repeat rounds, $failures failures"
[ "$failures" -eq 0 ]

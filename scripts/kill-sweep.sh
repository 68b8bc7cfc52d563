#!/usr/bin/env bash
# The kill sweep, as root: every installation action (prepare, resume,
# approved, repair, remove), `tarnvex init`, the engine's first start after
# an approval (its account's changes: recovered means running again, with
# its audit key stored, without a rerun), the engine upgrade (runtime-stage
# and the candidate it starts) and the WireGuard install, route edit and
# removal are run once under the ptrace
# follower (build/test/killfollow/tv-kill-follow) to count the changes they
# make under the platform root; then, for every K, the process making the
# K-th change is killed (SIGKILL) and the action is run again, up to three
# times. Each case runs on a temporary platform root with the real service
# manager (the end-to-end tests' fixtures, in build/cmd/tarnvex/tarnvex_test).
# Prints, per action, the number of steps and how many killed runs
# recovered, and each step that did not.
#
#   sudo scripts/kill-sweep.sh [--build DIR] [ACTION...]
#
# ACTION is one of Prepare Resume Approved Repair Remove Init EngineStart (the
# tests of KillSweepTest), Upgrade (RuntimeUpgradeKillSweepTest.Upgrade: recovered
# means usable at once, and upgraded by the reruns once the administrator
# removed what a dead upgrade leaves for review) or WireGuard
# (WireGuardLifecycle.KillSweep); all of them by default.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build"
if [ "${1:-}" = "--build" ]; then
  build="$(cd "$2" && pwd)"
  shift 2
fi
tests="$build/cmd/tarnvex/tarnvex_test"
wg_tests="$build/internal/wgclient/wgclient_test"
if [ ! -x "$tests" ] || [ ! -x "$wg_tests" ] || [ ! -x "$build/test/killfollow/tv-kill-follow" ]; then
  echo "kill-sweep: build first (scripts/build.sh release)" >&2
  exit 2
fi
if [ "$(id -u)" != 0 ]; then
  echo "kill-sweep: needs root" >&2
  exit 2
fi
actions=("$@")
[ ${#actions[@]} -gt 0 ] || actions=(Prepare Resume Approved Repair Remove Init EngineStart Upgrade WireGuard)
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
status=0
for a in "${actions[@]}"; do
  if [ "$a" = WireGuard ]; then
    program="$wg_tests" filter="WireGuardLifecycle.KillSweep"
  elif [ "$a" = Upgrade ]; then
    program="$tests" filter="RuntimeUpgradeKillSweepTest.Upgrade"
  else
    program="$tests" filter="KillSweepTest.$a"
  fi
  TVX_KILL_SWEEP=all "$program" --gtest_filter="$filter" --gtest_color=no >"$out" 2>&1 || status=1
  # The steps that did not recover (with what went wrong), then the summary.
  grep -E 'killed at step|not reached' "$out" || true
  grep -E '^kill-sweep: [A-Za-z ]+: ' "$out" || true
  grep -E '^\[  (FAILED|SKIPPED) \]' "$out" | sort -u || true
done
exit "$status"

#!/usr/bin/env bash
# scripts/desktop-soak.sh killed outright (SIGKILL) at each of its stages:
# once the next soak has started, nothing of the killed one is left (no
# set-user-ID file, cue folder, account, network namespace, process, mount or
# work folder), while what a soak still running owns is left alone; and a
# link planted where a soak could take a lock in /run/lock is never followed.
#
#   desktop_soak_leftovers_test.sh --build DIR [--soak FILE]
#
#   --build DIR   a release build with the soak's driver, stand-in and
#                 counterpart
#   --soak FILE   the soak script (default: scripts/desktop-soak.sh beside
#                 this test)
#
# As root, with what the soak needs (exit 77 otherwise). It runs in a mount
# namespace of its own with a tmpfs of its own over /run/lock, in which the
# link is planted; the soaks' network namespaces are named in it only.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
soak="$here/../../scripts/desktop-soak.sh"
build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(realpath "${2:?}")"; shift 2 ;;
    --soak) soak="$(realpath "${2:?}")"; shift 2 ;;
    *) echo "usage: $(basename "$0") --build DIR [--soak FILE]" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] || { echo "$(basename "$0"): --build DIR" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "skipped: run as root"; exit 77; }
for f in /usr/bin/Xvfb /usr/bin/WebKitWebDriver /usr/bin/pkexec /dev/net/tun; do
  [ -e "$f" ] || { echo "skipped: $f is missing"; exit 77; }
done
[ -x "$build/test/demo/tarnvex-desktop-soak" ] || { echo "skipped: $build has no soak driver"; exit 77; }
if [ -z "${TV_SOAK_TEST_NS:-}" ]; then
  exec unshare -m --propagation private env TV_SOAK_TEST_NS=1 bash "${BASH_SOURCE[0]}" --build "$build" --soak "$soak"
fi
mount -t tmpfs -o mode=1777,size=1m tvsoak-test-lock /run/lock || { echo "skipped: no tmpfs over /run/lock"; exit 77; }

t="$(mktemp -d /tmp/tvsoak-test-XXXXXX)"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pids=() outs=()

# What soak $1 (its output) names: its tag, and from it its namespaces, its
# account and the records' name; its work folder.
tag_of() { sed -n 's/^== namespaces tvsoak-c-\([0-9a-f]*\) .*/\1/p' "$1" | head -1; }
work_of() { sed -n 's|^== install .* under \(/tmp/tvsoak-[A-Za-z0-9]*\)/root$|\1|p' "$1" | head -1; }

# Removes whatever soak $1 left (the test's own clean-up, also when a soak
# left things behind).
remove_left() {
  local out="$1" tag work ns p
  tag="$(tag_of "$out")"
  work="$(work_of "$out")"
  [ -n "$tag" ] || return 0
  for ns in "tvsoak-c-$tag" "tvsoak-s-$tag"; do
    [ -e "/run/netns/$ns" ] || continue
    for _ in 1 2 3 4 5; do
      p="$(ip netns pids "$ns" 2>/dev/null)"
      [ -n "$p" ] || break
      # shellcheck disable=SC2086
      kill -KILL $p 2>/dev/null
      sleep 0.5
    done
    ip netns delete "$ns" 2>/dev/null
  done
  p="$(id -u "tvsoak$tag" 2>/dev/null)" && rm -rf -- "/run/tarnvex-elevation-standin/$p"
  getent passwd "tvsoak$tag" >/dev/null && userdel --force "tvsoak$tag" 2>/dev/null
  rmdir /run/tarnvex-elevation-standin 2>/dev/null
  rm -f -- "/run/tarnvex-soak/$tag.soak"
  case "$work" in /tmp/tvsoak-*) rm -rf -- "$work" ;; esac
}
cleanup() {
  local i
  for i in "${!pids[@]}"; do kill -KILL "${pids[$i]}" 2>/dev/null; done
  for i in "${!pids[@]}"; do wait "${pids[$i]}" 2>/dev/null; done
  for i in "${!outs[@]}"; do remove_left "${outs[$i]}"; done
  rm -rf -- "$t"
  umount /run/lock 2>/dev/null
}
trap cleanup EXIT

# The link an ordinary user could plant, to a file of root's.
printf 'keep\n' > "$t/canary"
ln -s "$t/canary" /run/lock/tarnvex-soak-install.lock

# start K: soak K in the background, its output in $t/out-K.
start() {
  local k="$1"
  outs[$k]="$t/out-$k"
  : >"${outs[$k]}"
  bash "$soak" --build "$build" --tools "$build" --cycles 1 --logs "$t/logs-$k" >"${outs[$k]}" 2>&1 &
  pids[$k]=$!
}
# until K WHAT COMMAND...: waits for COMMAND to succeed while soak K runs.
until_soak() {
  local k="$1" what="$2"
  shift 2
  until "$@"; do
    if ! kill -0 "${pids[$k]}" 2>/dev/null; then
      if grep -q 'skipped:' "${outs[$k]}"; then echo "skipped: $(grep 'skipped:' "${outs[$k]}")"; exit 77; fi
      fail "soak $k ended before $what:"
      tail -20 "${outs[$k]}"
      exit 1
    fi
    sleep 0.2
  done
}
printed() { grep -q -- "$2" "${outs[$1]}"; }
# The first line of soak K's cue says accept.
accepting() {
  local uid
  uid="$(id -u "tvsoak$(tag_of "${outs[$1]}")" 2>/dev/null)" || return 1
  head -1 "/run/tarnvex-elevation-standin/$uid/cue" 2>/dev/null | grep -q '^accept'
}
# kill_soak K STAGE: SIGKILL to soak K, and what it had made by then.
kill_soak() {
  kill -KILL "${pids[$1]}"
  wait "${pids[$1]}" 2>/dev/null
  echo "soak $1 killed at: $2; it had made:"
  present "$1" | sed 's/^/    /'
}

# What soak K made, as far as it got: its tag and uid are noted while it
# runs (the account goes with the clean-up).
declare -A uid_of
note_uid() { uid_of[$1]="$(id -u "tvsoak$(tag_of "${outs[$1]}")" 2>/dev/null)"; }

# present K: prints what of soak K is still there, one line each.
present() {
  local k="$1" tag work ns
  tag="$(tag_of "${outs[$k]}")"
  work="$(work_of "${outs[$k]}")"
  [ -n "$tag" ] || return 0
  for ns in "tvsoak-c-$tag" "tvsoak-s-$tag"; do
    [ -e "/run/netns/$ns" ] && echo "network namespace $ns"
  done
  getent passwd "tvsoak$tag" >/dev/null && echo "account tvsoak$tag"
  [ -n "${uid_of[$k]:-}" ] && [ -e "/run/tarnvex-elevation-standin/${uid_of[$k]}" ] &&
    echo "cue folder /run/tarnvex-elevation-standin/${uid_of[$k]}"
  if [ -n "$work" ]; then
    [ -e "$work" ] && echo "work folder $work"
    [ -e "$work" ] && find "$work" -xdev -perm -4000 -printf 'set-user-ID file %p\n' 2>/dev/null
    # A mount under the work folder in any mount namespace (the driver's
    # tmpfs, with the stand-in's set-user-ID copy, lives as long as one).
    grep -lF " $work/" /proc/[0-9]*/mountinfo 2>/dev/null | head -3 | sed 's|^|a mount under the work folder: |'
  fi
}
# gone K: after a later soak started, nothing of soak K is left.
gone() {
  local left
  left="$(present "$1")"
  if [ -n "$left" ]; then
    fail "soak $1 ($2) left, after the next soak started:"
    echo "$left" | sed 's/^/    /'
  fi
}
started() { until_soak "$1" "its start" printed "$1" '^== install '; }

# 1: killed while it makes its namespaces; 2: while it installs.
start 1
until_soak 1 "its namespaces" printed 1 '^== namespaces '
kill_soak 1 "namespaces"
start 2
started 2
gone 1 "killed at namespaces"
until_soak 2 "its installation" printed 2 '^== install '
kill_soak 2 "install"
# 3: stopped (still running) with its account made; 4, started beside it,
# leaves it alone; then 3 is killed, and 4 killed with its cue made.
start 3
until_soak 3 "its account" printed 3 '^== the elevation stand-in'
note_uid 3
kill -STOP "${pids[3]}"
gone 2 "killed at install"
start 4
started 4
[ -n "$(present 3)" ] && getent passwd "tvsoak$(tag_of "${outs[3]}")" >/dev/null &&
  [ -e "/run/netns/tvsoak-c-$(tag_of "${outs[3]}")" ] && [ -d "$(work_of "${outs[3]}")" ] ||
  fail "soak 4 removed what soak 3 (still running) owns"
kill_soak 3 "its account (stopped first, a soak beside it started)"
until_soak 4 "its stand-in" printed 4 '^== 1 cycles'
note_uid 4
kill_soak 4 "the stand-in's cue made"
# 5: killed with its desktop up; 6: killed while the cue says accept.
start 5
started 5
gone 3 "killed at its account"
gone 4 "killed at the stand-in"
until_soak 5 "its first cycle" printed 5 '^cycle 0: .* ok$'
note_uid 5
kill_soak 5 "the desktop up"
start 6
started 6
gone 5 "killed with the desktop up"
until_soak 6 "the cue to accept" accepting 6
note_uid 6
until_soak 6 "the stand-in's elevation" grep -q '^accept' "/run/tarnvex-elevation-standin/${uid_of[6]}/log"
kill_soak 6 "the cue says accept (an elevation under way)"
# 7: starts, removes what 6 left, and ends on SIGTERM through its own clean-up.
start 7
started 7
gone 6 "killed while the cue said accept"
note_uid 7
kill -TERM "${pids[7]}"
wait "${pids[7]}" 2>/dev/null
gone 7 "ended on SIGTERM"

if [ "$(cat "$t/canary")" != keep ]; then
  fail "a soak followed the link in /run/lock (the file it points to now holds: $(head -c 40 "$t/canary"))"
fi
echo "$failures failures"
[ "$failures" = 0 ]

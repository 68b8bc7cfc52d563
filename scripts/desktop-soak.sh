#!/usr/bin/env bash
# The desktop soak, as root: the product installed under a platform root of
# its own with its service manager in a client network namespace, the
# demonstration counterpart in a server namespace joined to it by a cable,
# and the real desktop window (under Xvfb, as an ordinary account made for
# the run) driven through N cycles of
#   join, declined elevation, retried elevation, approval, connect, traffic,
#   disconnect, removal, lock and login.
# The elevation prompt is a stand-in (test/demo/elevation_standin.cc) that
# declines or accepts on the driver's cue: a set-user-ID copy that only the
# soak's account may run, staged on a tmpfs of the driver's own mount
# namespace and mounted over /usr/bin/pkexec there only, so that it ends
# with the last process of that namespace. Soaks may run side by side.
# Each soak lists what it makes in a record of its own under
# /run/tarnvex-soak (root's alone) before making it; a soak that starts
# removes what the record of a soak no longer running lists (its processes,
# network namespaces, account, cue folder and work folder), so that a soak
# killed outright leaves nothing behind past the next one's start.
# Each step is reported; the desktop's output (with any sanitizer report) is
# kept in the log folder. The last line is "N cycles, C crashes"; the exit
# status is non-zero on any crash or failed step.
#
#   sudo scripts/desktop-soak.sh [--build DIR] [--tools DIR] [--cycles N] [--logs DIR]
#
#   --build DIR   the build whose product is installed and run (default build/)
#   --tools DIR   the release build with the soak's driver, stand-in and
#                 counterpart (default build/; a sanitizer build has none)
#   --cycles N    the number of cycles (default 20)
#   --logs DIR    where the logs are kept (default: a new /tmp/tvsoak-logs-*)
#
# Exit status 77: this machine cannot run it (not root, no network
# namespaces, TUN device, Xvfb or WebKitWebDriver).
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build"
tools="$repo/build"
cycles=20
logs=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(realpath "${2:?}")"; shift 2 ;;
    --tools) tools="$(realpath "${2:?}")"; shift 2 ;;
    --cycles) cycles="${2:?}"; shift 2 ;;
    --logs) logs="${2:?}"; shift 2 ;;
    *) echo "usage: desktop-soak.sh [--build DIR] [--tools DIR] [--cycles N] [--logs DIR]" >&2; exit 2 ;;
  esac
done
case "$cycles" in '' | *[!0-9]*) echo "desktop-soak.sh: --cycles takes a number" >&2; exit 2 ;; esac
skip() { echo "desktop-soak.sh: skipped: $*"; exit 77; }
fail() { echo "desktop-soak.sh: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || skip "run it as root"
[ -c /dev/net/tun ] || skip "/dev/net/tun is not available"
[ -x /usr/bin/Xvfb ] || skip "Xvfb is not installed"
[ -x /usr/bin/WebKitWebDriver ] || skip "WebKitWebDriver is not installed"
[ -e /usr/bin/pkexec ] || skip "/usr/bin/pkexec is missing (the stand-in is mounted over it)"
driver="$tools/test/demo/tarnvex-desktop-soak"
standin="$tools/test/demo/tarnvex-elevation-standin"
peer="$tools/test/demo/tarnvex-demo-peer"
for f in "$driver" "$standin" "$peer"; do [ -x "$f" ] || fail "$f is not built"; done
sanitized=0
grep -q '^TV_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null && sanitized=1

# The stand-in reads its cue from a folder of root's named by its caller's
# account (made below), under this fixed one.
cue_base=/run/tarnvex-elevation-standin
cue_dir=""

# The soaks' records and lock: a folder of root's alone in /run (which only
# root can write to), checked not to be a link before it is opened and to be
# itself what was opened; its lock is taken on the folder itself (opened
# read-only: nothing is created or truncated through it). It serialises the
# clean-up of dead soaks, the start of a record, and the installation.
state=/run/tarnvex-soak
mkdir -m 0700 "$state" 2>/dev/null || true
[ "$(stat -c '%u %a %F' /run)" = "0 755 directory" ] || fail "/run is not root's alone"
{ [ ! -L "$state" ] && [ "$(stat -c '%u %a %F' "$state")" = "0 700 directory" ]; } ||
  fail "$state is not a folder of root's alone"
# lock_state: fd 9 (open on $state) is the folder itself, then locked.
lock_state() {
  [ "$(readlink "/proc/$BASHPID/fd/9")" = "$state" ] || { echo "desktop-soak.sh: $state moved" >&2; exit 1; }
  flock 9
}

# The start time of process $1 (field 22 of its stat) or nothing: with its
# id it names one process, whatever later takes that id.
started_at() {
  local s
  s="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  s="${s##*) }"
  # shellcheck disable=SC2086
  set -- $s
  echo "${20}"
}

# kill_all PID...: SIGKILL to each, until none is left (a few tries).
kill_all() {
  local p
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    p="$("$@")"
    [ -n "$p" ] || return 0
    # shellcheck disable=SC2086
    kill -KILL $p 2>/dev/null
    sleep 0.5
  done
}
# The processes of a mount namespace with the driver's tmpfs at $1 (the
# driver's, and any made inside it).
standin_pids() {
  grep -lF " $1 " /proc/[0-9]*/mountinfo 2>/dev/null | sed 's|^/proc/\([0-9]*\)/.*|\1|'
}

# Removes what the soak of record $1 made, in the reverse order of making:
# its processes (those in its network namespaces, in its driver's mount
# namespace or of its account), those namespaces (and with the last of
# them the driver's tmpfs and the stand-in's set-user-ID copy on it), its
# account, its cue folder and its work folder. Each value is checked against
# the form this script gives it before anything is removed.
remove_soak() {
  local rec="$1" key value ns p accounts=() netns=() cues=() works=()
  while IFS='=' read -r key value; do
    case "$key" in
      netns) [[ "$value" =~ ^tvsoak-[cs]-[0-9a-f]+$ ]] && netns+=("$value") ;;
      account) [[ "$value" =~ ^tvsoak[0-9a-f]+$ ]] && accounts+=("$value") ;;
      cue) [[ "$value" =~ ^$cue_base/[0-9]+$ ]] && cues+=("$value") ;;
      work) [[ "$value" =~ ^/tmp/tvsoak-[A-Za-z0-9]+$ ]] && works+=("$value") ;;
    esac
  done <"$rec"
  for ns in "${netns[@]}"; do
    [ -e "/run/netns/$ns" ] || continue
    kill_all ip netns pids "$ns"
    ip netns delete "$ns" 2>/dev/null
  done
  for p in "${works[@]}"; do kill_all standin_pids "$p/standin"; done
  for p in "${accounts[@]}"; do
    getent passwd "$p" >/dev/null || continue
    kill_all ps -o pid= -u "$p"
    userdel --force "$p" 2>/dev/null
  done
  for p in "${cues[@]}"; do rm -rf -- "$p"; done
  rmdir "$cue_base" 2>/dev/null
  for p in "${works[@]}"; do
    if [ -d "$p" ] && [ ! -L "$p" ] && [ "$(stat -c %u "$p")" = 0 ]; then rm -rf -- "$p"; fi
  done
  rm -f -- "$rec"
}

# Under the lock: what dead soaks left goes, and this soak's record starts
# (its process and the names it will use) before anything is made.
exec 9<"$state"
lock_state
for rec in "$state"/*.soak; do
  [ -f "$rec" ] && [ ! -L "$rec" ] || continue
  read -r _ pid start <"$rec" || true
  if [[ "$pid" =~ ^[0-9]+$ ]] && [ -n "$start" ] && [ "$(started_at "$pid")" = "$start" ]; then continue; fi
  echo "== removing what the soak of ${rec##*/} (no longer running) left"
  ( set +e; remove_soak "$rec" )
done
while :; do
  tag="$(printf '%x' $(( ($$ << 8 | RANDOM % 256) & 0xffffff )))"
  [ -e "$state/$tag.soak" ] || [ -e "/run/netns/tvsoak-c-$tag" ] || [ -e "/run/netns/tvsoak-s-$tag" ] ||
    getent passwd "tvsoak$tag" >/dev/null || break
done
ns_c="tvsoak-c-$tag" ns_s="tvsoak-s-$tag"
owner="tvsoak$tag"
record="$state/$tag.soak"
printf 'process %s %s\nnetns=%s\nnetns=%s\n' "$$" "$(started_at $$)" "$ns_c" "$ns_s" >"$record"
work="$(mktemp -d /tmp/tvsoak-XXXXXX)"
echo "work=$work" >>"$record"
exec 9<&-
chmod 0755 "$work"
root="$work/root"
[ -n "$logs" ] || logs="$(mktemp -d /tmp/tvsoak-logs-XXXXXX)"
mkdir -p "$logs"
desktop_log="$logs/desktop.log"
driver_log="$logs/driver.log"
: >"$desktop_log"
: >"$driver_log"
done_cycles=0
crashes=0

cleanup() {
  local rc=$?
  set +e
  if [ -f "$root/install-manifest.txt" ]; then
    "$repo/scripts/uninstall.sh" --root "$root" --build "$build" >"$logs/uninstall.log" 2>&1
  fi
  [ -f "$root/tarnvex-scm.log" ] && cp "$root/tarnvex-scm.log" "$logs/" 2>/dev/null
  remove_soak "$record"
  echo "logs: $logs"
  echo "$done_cycles cycles, $crashes crashes"
  [ "$rc" = 0 ] && [ "$crashes" != 0 ] && rc=1
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== namespaces $ns_c (client, service manager, desktop) and $ns_s (counterpart)"
ip netns add "$ns_c" || skip "no network namespaces here"
ip netns add "$ns_s"
ip -n "$ns_c" link add vc type veth peer name vs netns "$ns_s"
ip -n "$ns_c" addr add 198.18.0.1/30 dev vc
ip -n "$ns_s" addr add 198.18.0.2/30 dev vs
for ns in "$ns_c" "$ns_s"; do ip -n "$ns" link set lo up; done
ip -n "$ns_c" link set vc up
ip -n "$ns_s" link set vs up

echo "== install $build under $root"
# One installation at a time: an installation stages the build's files
# through a list the build tree keeps (soaks may run side by side).
(
  lock_state
  "$repo/scripts/install.sh" --root "$root" --build "$build" --netns "$ns_c" 9<&-
) 9<"$state" >"$logs/install.log" 2>&1 ||
  fail "the installation failed: $(tail -5 "$logs/install.log")"

echo "== the desktop's account $owner"
echo "account=$owner" >>"$record"
useradd --user-group --no-create-home --home-dir "$work/home" --shell /usr/sbin/nologin "$owner"
uid="$(id -u "$owner")" gid="$(id -g "$owner")"
install -d -m 0700 -o "$uid" -g "$gid" "$work/home" "$work/run"

echo "== the elevation stand-in over /usr/bin/pkexec (the driver's mount namespace only)"
install -d -m 0755 -o 0 -g 0 "$cue_base"
cue_dir="$cue_base/$uid"
echo "cue=$cue_dir" >>"$record"
# A cue folder of this account's uid is left from a soak that is gone: a
# running soak's account holds its uid.
rm -rf -- "$cue_dir"
install -d -m 0755 -o 0 -g 0 "$cue_dir"
printf 'decline\n%s\n' "$root" >"$cue_dir/cue"
chmod 0644 "$cue_dir/cue"
# The mount point of the driver's tmpfs, on which the copy is staged.
install -d -m 0755 "$work/standin"

# Started by the WebDriver (as root) with the automation's arguments: the
# desktop as the soak's account, its output in the log, and its exit status
# written once it ends.
desktop="$root/Program Files/Solvenor Secure Connect/SolvenorVPN.exe"
launcher="$work/launch-desktop"
malloc=""
[ "$sanitized" = 1 ] && malloc="Malloc=1"
cat >"$launcher" <<EOF
#!/bin/sh
setpriv --reuid=$uid --regid=$gid --init-groups env HOME='$work/home' USER='$owner' LOGNAME='$owner' \\
  XDG_CONFIG_HOME='$work/home/.config' XDG_CACHE_HOME='$work/home/.cache' XDG_DATA_HOME='$work/home/.local/share' \\
  XDG_RUNTIME_DIR='$work/run' DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent TVX_PLATFORM_ROOT='$root' \\
  LSAN_OPTIONS=suppressions='$work/lsan.supp' $malloc '$desktop' "\$@" >>'$desktop_log' 2>&1 &
pid=\$!
trap 'kill -TERM "\$pid" 2>/dev/null' TERM INT HUP
status=0
while :; do
  wait "\$pid"; status=\$?
  kill -0 "\$pid" 2>/dev/null || break
done
echo "\$status" >'$work/desktop.status'
exit "\$status"
EOF
chmod 0755 "$launcher"

echo "== $cycles cycles"
driver_rc=0
# The set-user-ID copy exists only on a tmpfs of the driver's mount
# namespace: it goes when the last process of that namespace ends, however
# the soak ends.
if ! ip netns exec "$ns_c" unshare -m sh -c '
  set -e
  mount --make-rprivate /
  mount -t tmpfs -o mode=0755,size=16m tvsoak-standin "$1"
  install -m 4750 -o 0 -g "$2" "$3" "$1/pkexec"
  mount --bind "$1/pkexec" /usr/bin/pkexec
  shift 3
  exec "$@"' soak \
  "$work/standin" "$gid" "$standin" env TVX_PLATFORM_ROOT="$root" "$driver" --launcher "$launcher" --cycles "$cycles" --peer "$peer" \
  --peer-netns "$ns_s" --address 198.18.0.2 --work "$work" \
  --engine "$root/Program Files/SolvenorVPN/tarnvex.exe" --cue-dir "$cue_dir" \
  --desktop-status "$work/desktop.status" --lsan-supp "$work/lsan.supp" 2>&1 | tee "$driver_log"; then
  driver_rc=1
fi
done_cycles="$(grep -c '^cycle [0-9]*: login \.\.\. ok$' "$driver_log" || true)"

# A crash: the desktop ended on a signal other than the session's own end
# (SIGTERM), or its output holds a fault report or the web process's end.
status="$(cat "$work/desktop.status" 2>/dev/null || echo "")"
[ -z "$status" ] || echo "the desktop ended with status $status"
if [ -n "$status" ] && [ "$status" -gt 128 ] && [ "$status" != 143 ]; then crashes=$((crashes + 1)); fi
reports="$(grep -cE 'pas panic|AddressSanitizer|LeakSanitizer|runtime error:|Segmentation fault|the web process ended' \
  "$desktop_log" || true)"
if [ "$reports" != 0 ]; then
  grep -nE 'pas panic|AddressSanitizer|LeakSanitizer|runtime error:|Segmentation fault|the web process ended' \
    "$desktop_log" | head -20
  [ "$crashes" = 0 ] && crashes=1
fi
[ "$driver_rc" = 0 ] || fail "a step failed (see above; the desktop's output: $desktop_log)"

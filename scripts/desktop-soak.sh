#!/usr/bin/env bash
# The desktop soak, as root: the product installed under a platform root of
# its own with its service manager in a client network namespace, the
# demonstration counterpart in a server namespace joined to it by a cable,
# and the real desktop window (under Xvfb, as an ordinary account made for
# the run) driven through N cycles of
#   join, declined elevation, retried elevation, approval, connect, traffic,
#   disconnect, removal, lock and login.
# The elevation prompt is a stand-in (test/demo/elevation_standin.cc) that
# declines or accepts on the driver's cue: a staged set-user-ID copy that
# only the soak's account may run, mounted over /usr/bin/pkexec only in the
# driver's own mount namespace. Soaks may run side by side.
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

tag="$(printf '%x' $(( ($$ << 8 | RANDOM % 256) & 0xffffff )))"
ns_c="tvsoak-c-$tag" ns_s="tvsoak-s-$tag"
owner="tvsoak$tag"
work="$(mktemp -d /tmp/tvsoak-XXXXXX)"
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
  for ns in "$ns_c" "$ns_s"; do
    if ip netns list | grep -qw "$ns"; then
      for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
      ip netns delete "$ns"
    fi
  done
  getent passwd "$owner" >/dev/null && userdel --force "$owner" 2>/dev/null
  [ -f "$root/tarnvex-scm.log" ] && cp "$root/tarnvex-scm.log" "$logs/" 2>/dev/null
  [ -n "$cue_dir" ] && rm -rf -- "$cue_dir"
  rmdir "$cue_base" 2>/dev/null
  rm -rf -- "$work"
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
  flock 9
  "$repo/scripts/install.sh" --root "$root" --build "$build" --netns "$ns_c" 9>&-
) 9>/run/lock/tarnvex-soak-install.lock >"$logs/install.log" 2>&1 ||
  fail "the installation failed: $(tail -5 "$logs/install.log")"

echo "== the desktop's account $owner"
useradd --user-group --no-create-home --home-dir "$work/home" --shell /usr/sbin/nologin "$owner"
uid="$(id -u "$owner")" gid="$(id -g "$owner")"
install -d -m 0700 -o "$uid" -g "$gid" "$work/home" "$work/run"

echo "== the elevation stand-in over /usr/bin/pkexec (the driver's mount namespace only)"
install -d -m 0755 -o 0 -g 0 "$cue_base"
cue_dir="$cue_base/$uid"
[ ! -e "$cue_dir" ] || fail "$cue_dir exists: remove what an earlier soak left"
install -d -m 0755 -o 0 -g 0 "$cue_dir"
printf 'decline\n%s\n' "$root" >"$cue_dir/cue"
chmod 0644 "$cue_dir/cue"
install -d -m 0755 "$work/standin"
install -m 4750 -o 0 -g "$gid" "$standin" "$work/standin/pkexec"
findmnt -no OPTIONS --target "$work" | grep -qw nosuid && skip "$work is on a nosuid mount"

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
if ! ip netns exec "$ns_c" unshare -m sh -c '
  mount --make-rprivate / && mount --bind "$1" /usr/bin/pkexec && shift && exec "$@"' soak \
  "$work/standin/pkexec" env TVX_PLATFORM_ROOT="$root" "$driver" --launcher "$launcher" --cycles "$cycles" --peer "$peer" \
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

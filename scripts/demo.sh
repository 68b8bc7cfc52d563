#!/usr/bin/env bash
# A walkthrough on one machine, as root: the product laid out under a
# platform root of its own, its service manager, and a demonstration
# counterpart (tarnvex-demo-peer, a test program built from the end-to-end
# tests' invitation and tunnel servers; it serves a signed network with a
# policy release and a resource catalogue), each in a network namespace
# this script makes. It joins with an invitation, has it approved,
# connects, carries a ping and a TCP transfer through the tunnel, shows
# status, resources and configuration, disconnects, repairs and removes the
# profile; every command is printed as a user would type it, with what came
# back. Everything it made is removed on the way out.
#
#   sudo scripts/demo.sh [--build DIR] [--quiet-peer]
#
#   sudo scripts/demo.sh --serve [--root DIR]
#       Only the counterpart, for the desktop of an installation made with
#       scripts/install.sh (the system's root unless --root): its namespace
#       is joined by a cable to the network namespace this script runs in,
#       which must be the one of the service manager and the desktop (this
#       side gets the address 198.18.0.1 and the cable's end, both removed
#       again on the way out; the counterpart is 198.18.0.2); it prints the
#       invitation code, approves the request when asked, and runs until
#       Enter or Ctrl-C.
#
# Exit status 77: this machine cannot run it (not root, no network
# namespaces or TUN device).
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build"
quiet_peer=0
serve=0
serve_root=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(realpath "${2:?}")"; shift 2 ;;
    --quiet-peer) quiet_peer=1; shift ;;
    --serve) serve=1; shift ;;
    --root) serve_root="${2:?}"; shift 2 ;;
    *) echo "usage: demo.sh [--build DIR] [--quiet-peer] | --serve [--root DIR]" >&2; exit 2 ;;
  esac
done
skip() { echo "demo.sh: skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "run it as root"
[ -c /dev/net/tun ] || skip "/dev/net/tun is not available"
command -v ping >/dev/null || { echo "demo.sh: ping is not installed (scripts/setup.sh)" >&2; exit 1; }
peer="$build/test/demo/tarnvex-demo-peer"
scm="$build/cmd/tarnvex-scm/tarnvex-scm"
[ -x "$peer" ] || { echo "demo.sh: $peer is not built" >&2; exit 1; }

# Unique names: other runs (and tests) may work beside this one.
# They carry this shell's mark, p<pid>t<start time> (as the tests' do): what
# a killed run left is removed by the next test run's sweep
# (tv-sweep-leftovers).
mark="p$$t$(sed 's/^.*) //' "/proc/$$/stat" | cut -d' ' -f20)"
tag="$(printf '%x' $(( ($$ << 8 | RANDOM % 256) & 0xffffff )))"  # for an interface's name: short
ns_c="tvdemo-c-$mark" ns_s="tvdemo-s-$mark"
owner="tvdemo$mark"
profile="demo"
work="$(mktemp -d "/tmp/tvdemo-$mark-XXXXXX")"
chmod 0755 "$work"
root="$work/root"
counterpart="$work/peer"
peer_pid=""
server_ip=198.18.0.2

# On a failure: the counterpart's output, the end of every log under the
# platform root (service manager, engine, network manager, installer), and
# the root itself (without its programs) kept as
# <build>/kept-roots/walkthrough-<tag> (at most 3 kept), where
# scripts/stress-tests.sh looks for it.
report_failure() {
  local f kept
  echo
  echo "== What the failed walkthrough left"
  if [ "$quiet_peer" = 1 ] && [ -f "$work/peer.log" ]; then
    echo "-- the counterpart's output (last 60 lines)"
    tail -n 60 "$work/peer.log" | sed 's/^/  /'
  fi
  if [ -d "$root" ]; then
    while IFS= read -r -d '' f; do
      echo "-- ${f#"$root"/} (last 40 lines)"
      tail -n 40 "$f" | sed 's/^/  /'
    done < <(find "$root" -xdev -type f -name '*.log' -print0 2>/dev/null)
    if [ "$(find "$build/kept-roots" -maxdepth 1 -name 'walkthrough-*' 2>/dev/null | wc -l)" -lt 3 ]; then
      kept="$build/kept-roots/walkthrough-$tag"
      # Its records, logs and state; not the programs (some 100 MB).
      mkdir -p "$kept"
      tar -C "$root" --exclude='*.exe' --exclude='*.dll' -cf - . 2>/dev/null | tar -C "$kept" -xf - 2>/dev/null
      echo "-- the platform root, without its programs, is kept in $kept"
    fi
  fi
}

cleanup() {
  local rc=$?
  set +e
  echo
  echo "== Cleaning up"
  if [ -n "$peer_pid" ]; then kill -TERM "$peer_pid" 2>/dev/null; wait "$peer_pid" 2>/dev/null; fi
  if [ "$serve" = 0 ] && [ -f "$root/install-manifest.txt" ]; then
    echo "\$ sudo scripts/uninstall.sh --root $root"
    "$repo/scripts/uninstall.sh" --root "$root" --build "$build" 2>&1 | sed 's/^/  /'
  fi
  [ "$rc" = 0 ] || [ "$serve" = 1 ] || report_failure
  # Whatever still runs in the namespaces was started here.
  for ns in "$ns_c" "$ns_s"; do
    if ip netns list | grep -qw "$ns"; then
      for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
      ip netns delete "$ns"
    fi
  done
  getent passwd "$owner" >/dev/null && userdel --force "$owner" 2>/dev/null
  rm -rf -- "$work"
  if [ "$serve" = 1 ]; then
    echo "counterpart stopped; its namespace, the cable and 198.18.0.1 on this machine are gone"
  elif [ "$rc" = 0 ]; then
    echo "walkthrough passed; nothing left behind"
  else
    echo "walkthrough FAILED ($rc)"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n== %s   [%ss]\n' "$*" "$SECONDS"; }
# show "what the user types" command...: prints the line, runs the command,
# prints its output indented; the command's status is returned.
show() {
  local typed="$1"; shift
  printf '$ %s\n' "$typed"
  local out rc=0 started=$EPOCHREALTIME
  out="$("$@" 2>&1)" || rc=$?
  [ -z "$out" ] || printf '%s\n' "$out" | sed 's/^/  /'
  took "$started"
  [ "$rc" = 0 ] || printf '  (exit status %s)\n' "$rc"
  return "$rc"
}
# took START: the time since START ($EPOCHREALTIME), printed when it is a
# second or more, so that a slow step shows which command it was.
took() {
  local now=$EPOCHREALTIME
  local ms=$(( (10#${now//[!0-9]/} - 10#${1//[!0-9]/}) / 1000 ))
  [ "$ms" -lt 1000 ] || printf '  (took %d.%01d s)\n' $((ms / 1000)) $((ms % 1000 / 100))
}
# show_signed: like show, for a command that prints a signed record; the
# record's signer and proof (some kilobytes of keys and signatures) are
# left out of what is printed. The whole output goes to $shown.
shown=""
show_signed() {
  local typed="$1"; shift
  printf '$ %s\n' "$typed"
  local rc=0 started=$EPOCHREALTIME
  "$@" >"$shown" 2>&1 || rc=$?
  sed 's/,"server":{.*/,"server":{...},"proof":{...}}   (signer and signatures left out)/; s/^/  /' "$shown"
  took "$started"
  [ "$rc" = 0 ] || printf '  (exit status %s)\n' "$rc"
  return "$rc"
}
fail() { echo "demo.sh: $*" >&2; exit 1; }
# The installed engine program, run as root in the client's namespace.
engine="$root/Program Files/SolvenorVPN/tarnvex.exe"
tarnvex() { ip netns exec "$ns_c" env TVX_PLATFORM_ROOT="$root" "$engine" "$@"; }
in_client() { ip netns exec "$ns_c" env TVX_PLATFORM_ROOT="$root" "$@"; }
state_of() { tarnvex status "$profile" 2>/dev/null | sed -n 's/.*"state":"\([a-z]*\)".*/\1/p'; }
policy_of() { tarnvex status "$profile" 2>/dev/null | sed -n 's/.*"policy_state":"\([a-z]*\)".*/\1/p'; }
wait_state() {  # wait_state STATE SECONDS
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ "$(state_of)" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
wait_policy() {  # wait_policy STATE SECONDS: the engine's pull reached the manager
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ "$(policy_of)" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

start_peer() {
  mkdir -m 0700 "$counterpart"
  head -c 2097152 /dev/urandom >"$counterpart/payload"
  printf '$ tarnvex-demo-peer serve --dir %s --address %s   (in %s)\n' "$counterpart" "$server_ip" "$ns_s"
  if [ "$quiet_peer" = 1 ]; then
    ip netns exec "$ns_s" "$peer" serve --dir "$counterpart" --address "$server_ip" --netns "$ns_s" \
      >"$work/peer.log" 2>&1 &
  else
    ip netns exec "$ns_s" "$peer" serve --dir "$counterpart" --address "$server_ip" --netns "$ns_s" \
      > >(sed -u 's/^/  [counterpart] /') 2>&1 &
  fi
  peer_pid=$!
  for _ in $(seq 600); do
    [ -e "$counterpart/ready" ] && break
    kill -0 "$peer_pid" 2>/dev/null || fail "the counterpart ended"
    sleep 0.1
  done
  [ -e "$counterpart/ready" ] || fail "the counterpart did not start"
}

if [ "$serve" = 1 ]; then
  system_root="$(sed -n 's/^TV_PLATFORM_ROOT:[A-Z]*=//p' "$build/CMakeCache.txt")"
  root="$(realpath -m "${serve_root:-${system_root:-/opt/solvenor-root}}")"
  [ -f "$root/install-manifest.txt" ] && [ -S "$root/scm/scm.sock" ] ||
    fail "no running installation under $root: sudo scripts/install.sh first"
  if ip -4 addr show | grep -q 'inet 198\.18\.0\.1/'; then fail "198.18.0.1 is in use here (another --serve?)"; fi
  step "The counterpart's namespace, joined to this machine by a cable"
  echo "  This adds the address 198.18.0.1 and the cable's end tvd$tag to this machine's network"
  echo "  (the namespace this script runs in, which the service manager and the desktop must share);"
  echo "  both go again when the counterpart stops."
  ip netns add "$ns_s"
  ip link add "tvd$tag" type veth peer name vs netns "$ns_s"
  ip addr add 198.18.0.1/30 dev "tvd$tag"
  ip -n "$ns_s" addr add "$server_ip/30" dev vs
  ip link set "tvd$tag" up
  ip -n "$ns_s" link set lo up
  ip -n "$ns_s" link set vs up
  step "The counterpart (test program): invitation server and VPN server"
  start_peer
  echo
  echo "In the desktop (as the owner): New connection > Administrator's invitation, paste:"
  echo
  cat "$counterpart/invitation.txt"
  echo
  read -r -p "Press Enter once the desktop shows the request waiting for approval... " _
  show "tarnvex-demo-peer approve --dir $counterpart --address $server_ip" \
    "$peer" approve --dir "$counterpart" --address "$server_ip"
  echo "The desktop's next check completes the enrollment and connects; then 10.20.0.10 (ping, TCP"
  echo "port 8000 serving 2 MiB, a web page at http://10.20.0.10:8080/) is the far side of the tunnel,"
  echo "and the connection's resource view lists them."
  read -r -p "Press Enter to stop the counterpart... " _
  exit 0
fi

step "A client and a server network namespace, joined by a cable"
ip netns add "$ns_c" || skip "no network namespaces here"
ip netns add "$ns_s"
ip -n "$ns_c" link add vc type veth peer name vs netns "$ns_s"
ip -n "$ns_c" addr add 198.18.0.1/30 dev vc
ip -n "$ns_s" addr add "$server_ip/30" dev vs
for ns in "$ns_c" "$ns_s"; do ip -n "$ns" link set lo up; done
ip -n "$ns_c" link set vc up
ip -n "$ns_s" link set vs up
echo "  client $ns_c (198.18.0.1), server $ns_s ($server_ip), platform root $root"

step "Install the product under the platform root"
show "sudo scripts/install.sh --root $root" \
  "$repo/scripts/install.sh" --root "$root" --build "$build" --netns "$ns_c"

step "An ordinary account owns the connection; its SID under this root"
useradd --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$owner"
show "tarnvex-scm --root $root --account-sid $owner" "$scm" --root "$root" --account-sid "$owner"
sid="$("$scm" --root "$root" --account-sid "$owner")"

step "The counterpart (test program): invitation server and VPN server"
start_peer
code="$(cat "$counterpart/invitation.txt")"
echo "  the administrator's invitation: ${code:0:48}..."

desktop_dir="$root/Program Files/Solvenor Secure Connect"
desktop() {  # the desktop's join page, driven without its window
  in_client "$peer" desktop "$@" --settings "$work/desktop/settings.json" --profile "$profile" \
    --owner-sid "$sid" --desktop-dir "$desktop_dir"
}
mkdir -m 0700 "$work/desktop"

step "Join with the invitation (the desktop's join page; one elevated prepare)"
show "SolvenorVPN: New connection > Administrator's invitation > paste the code" \
  desktop join --code-file "$counterpart/invitation.txt" | tee "$work/join.out"
grep -q '"stage":"pending"' "$work/join.out" || fail "the join did not wait for approval"
show "runuser -u $owner -- tarnvex enrollment-status --profile $profile" \
  in_client runuser -u "$owner" -- "$engine" enrollment-status --profile "$profile"
show "tarnvex status $profile" tarnvex status "$profile"

step "The administrator approves the request"
show "tarnvex-demo-peer approve --dir $counterpart --address $server_ip" \
  "$peer" approve --dir "$counterpart" --address "$server_ip"

step "The desktop completes the enrollment; the connection comes up"
show "SolvenorVPN: Check approval" desktop check
show "SolvenorVPN: Connect" desktop complete
wait_state connected 90 || { tarnvex status "$profile" || true; fail "the connection did not come up"; }
show "tarnvex status $profile" tarnvex status "$profile"

step "Traffic through the tunnel"
show "ping -c 3 10.20.0.10" in_client ping -c 3 -W 5 10.20.0.10 | tee "$work/ping.out"
if ! grep -q ' 0% packet loss' "$work/ping.out"; then
  # Each packet crosses the tunnel as one datagram, which the way may lose:
  # where it was lost shows in these counters.
  echo "  a ping went unanswered; the counters on its way:"
  for ns in "$ns_c" "$ns_s"; do
    echo "  $ns:"
    ip -n "$ns" -s link | sed 's/^/    /'
    ip netns exec "$ns" grep '^Udp:' /proc/net/snmp | sed 's/^/    /'
  done
  echo "  softnet (per CPU: processed, dropped, squeezed):"
  while read -r processed dropped squeezed _; do
    printf '    %d %d %d\n' "0x$processed" "0x$dropped" "0x$squeezed"
  done < /proc/net/softnet_stat
fi
printf '$ cat </dev/tcp/10.20.0.10/8000 >received   (2 MiB from the counterpart)\n'
in_client timeout 120 bash -c 'cat </dev/tcp/10.20.0.10/8000' >"$work/received"
sent="$(sha256sum <"$counterpart/payload" | cut -c1-64)"
got="$(sha256sum <"$work/received" | cut -c1-64)"
echo "  received $(stat -c %s "$work/received") bytes, sha256 $got"
[ "$sent" = "$got" ] || fail "the transfer arrived damaged or short (sent sha256 $sent)"
echo "  intact (the counterpart sent sha256 $sent)"

step "What the engine reports: the signed policy and its resources"
wait_policy active 90 || { tarnvex status "$profile" || true; fail "the engine did not report the signed policy"; }
show "tarnvex status $profile" tarnvex status "$profile"
shown="$work/resources.out"
show_signed "tarnvex resources $profile" tarnvex resources "$profile" || fail "tarnvex resources failed"
grep -q '"entries":\[{' "$work/resources.out" || fail "the resource catalogue lists no resources"
show "SolvenorVPN: Resources > Refresh" desktop resources | tee "$work/desktop-resources.out" ||
  fail "the desktop did not read the resource directory"
grep -q '"resources":\[{' "$work/desktop-resources.out" || fail "the desktop lists no resources"
show "tarnvex configuration $profile" tarnvex configuration "$profile" || true

step "Disconnect"
show "tarnvex down $profile" tarnvex down "$profile"
wait_state down 30 || fail "the connection did not go down"
show "tarnvex status $profile" tarnvex status "$profile"

step "Repair the installation, then connect again"
show "sudo tarnvex _windows-install --action repair --profile $profile --owner-sid $sid" \
  tarnvex _windows-install --action repair --profile "$profile" --owner-sid "$sid"
show "tarnvex up $profile" tarnvex up "$profile"
wait_state connected 90 || { tarnvex status "$profile" || true; fail "the connection did not come up again"; }
show "ping -c 1 10.20.0.10" in_client ping -c 1 -W 5 10.20.0.10

step "Remove the profile"
show "sudo tarnvex _windows-install --action remove --profile $profile --owner-sid $sid" \
  tarnvex _windows-install --action remove --profile "$profile" --owner-sid "$sid"
if show "tarnvex status $profile" tarnvex status "$profile"; then fail "the removed profile still answers"; fi
if ip -n "$ns_c" link show "Solvenor-$profile" >/dev/null 2>&1; then fail "the adapter is still there"; fi
echo "  no adapter Solvenor-$profile any more"

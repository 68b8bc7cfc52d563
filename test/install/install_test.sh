#!/usr/bin/env bash
# scripts/install.sh and scripts/uninstall.sh against an ordinary account
# that prepared the ground first: roots, links and files it made are refused
# before anything is written, nothing outside the root changes, and
# uninstall follows only a manifest of root's, only inside its root, and
# stops only that root's service manager.
#
#   sudo bash test/install/install_test.sh --build DIR [--scripts DIR]
#
# Exit status 77: not root.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
scripts="$here/../../scripts"
name=inst
. "$here/common.sh"
engine="$build/cmd/tarnvex/tarnvex"
sticky="$work/tmp"  # as /tmp: sticky, everyone may make names in it
mkdir -m 1777 "$sticky"
uid="$(id -u "$user")" gid="$(id -g "$user")"
as_user() { setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"; }

install_() { bash "$scripts/install.sh" --build "$build" "$@"; }
uninstall_() { bash "$scripts/uninstall.sh" --build "$build" "$@"; }
scm_running() {  # scm_running ROOT: a service manager runs for ROOT
  local p
  for p in $(pgrep -x tarnvex-scm); do
    tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | grep -qxF -- "$1" && return 0
  done
  return 1
}
manifest_pid() { sed -n 's/^pid\t//p' "$1/install-manifest.txt"; }

# What the account must not reach: a file and a folder of root's.
echo precious >"$work/victim"
mkdir -m 0755 "$work/victimdir"

echo "== usage"
out="$(install_ --help)" || fail "--help: $out"
grep -q '^usage: sudo scripts/install.sh' <<<"$out" && grep -q -- '--netns NAME' <<<"$out" || fail "--help printed: $out"

echo "== roots the account made or steers"
as_user mkdir "$sticky/made"
as_user ln -s "$work/victimdir" "$sticky/link"
as_user ln -s "$work/nowhere" "$sticky/dangling"
as_user mkdir "$sticky/above"
as_user ln -s "$work" "$sticky/way"
mkdir -m 1777 "$work/open"
mkdir -m 0755 "$work/shared"
setfacl -m "u:$uid:rwx" "$work/shared"
while IFS='|' read -r what r; do
  out="$(install_ --no-service --root "$r" 2>&1)" && fail "$what: installed under $r: $out"
  echo "  $what: ${out##*$'\n'}"
done <<CASES
a root folder the account made|$sticky/made
the account's link to a folder of root's|$sticky/link
the account's dangling link|$sticky/dangling
a root under the account's folder|$sticky/above/root
the account's link on the way|$sticky/way/root
a folder of root's open to everyone|$work/open
a folder of root's the account may write to|$work/shared
CASES
written="$(find "$sticky/made" "$work/victimdir" "$sticky/above" "$work/open" "$work/shared" -mindepth 1)"
[ -z "$written" ] || fail "something was written: $written"
[ "$(stat -c '%U %a' "$sticky/made")" = "$user 755" ] || fail "the account's folder changed: $(stat -c '%U %a' "$sticky/made")"
[ ! -e "$work/root" ] || fail "the root was laid out through the account's link"
[ ! -e "$work/nowhere" ] || fail "the dangling link's target was made"

echo "== links and an engine planted in the account's folder"
planted="$sticky/planted"
as_user mkdir -p "$planted/Program Files/SolvenorVPN"
as_user ln -s "$work/victim-new" "$planted/install-manifest.txt"
as_user ln -s "$work/victim" "$planted/tarnvex-scm.pid"
as_user sh -c 'printf "#!/bin/sh\ntouch %s\n" "$1" >"$2" && chmod 0755 "$2" && touch -r "$3" "$2"' \
  sh "$work/owned" "$planted/Program Files/SolvenorVPN/tarnvex.exe" "$engine"
roots+=("$planted")
out="$(install_ --root "$planted" 2>&1)" && fail "installed under the account's folder: $out"
echo "  ${out##*$'\n'}"
[ "$(cat "$work/victim")" = precious ] || fail "the pid went through the account's link: $(cat "$work/victim")"
[ ! -e "$work/victim-new" ] || fail "the manifest was written through the account's link"
[ "$(stat -c %U "$planted/Program Files/SolvenorVPN/tarnvex.exe")" = "$user" ] || fail "the planted engine was given to root"
scm_running "$planted" && fail "a service manager started for the account's folder"

echo "== a root of root's: every file copied afresh; uninstall through the account's link refused"
fresh="$sticky/fresh"
mkdir -p -m 0755 "$fresh/Program Files/SolvenorVPN"
printf '#!/bin/sh\ntouch %s\n' "$work/owned" >"$fresh/Program Files/SolvenorVPN/tarnvex.exe"
chmod 0755 "$fresh/Program Files/SolvenorVPN/tarnvex.exe"
touch -r "$engine" "$fresh/Program Files/SolvenorVPN/tarnvex.exe"
roots+=("$fresh")
install_ --root "$fresh" >/dev/null || fail "no installation under a root of root's"
cmp -s "$engine" "$fresh/Program Files/SolvenorVPN/tarnvex.exe" || fail "the engine with the build's time stamp was kept"
[ "$(stat -c '%U %a' "$fresh/Credentials")" = "root 755" ] || fail "vault root: $(stat -c '%U %a' "$fresh/Credentials")"
[ "$(stat -c '%U %a %F' "$fresh/install-manifest.txt")" = "root 644 regular file" ] ||
  fail "manifest: $(stat -c '%U %a %F' "$fresh/install-manifest.txt")"
scm_running "$fresh" || fail "no service manager for $fresh"
as_user ln -s "$fresh" "$sticky/fresh-link"
out="$(uninstall_ --root "$sticky/fresh-link" 2>&1)" && fail "uninstalled through the account's link: $out"
echo "  ${out##*$'\n'}"
[ -f "$fresh/install-manifest.txt" ] && scm_running "$fresh" || fail "the installation went through the account's link"

echo "== uninstall: a manifest not root's alone is not followed"
other="$work/other"
roots+=("$other")
mkdir -p -m 0755 "$other/ProgramData/SolvenorVPN"
setfacl -m g:0:rwx "$other/ProgramData/SolvenorVPN"  # the administrators' access, as profiles leave it
install_ --no-service --root "$other" >/dev/null || fail "no installation under $other"
chown "$uid" "$other/install-manifest.txt"
out="$(uninstall_ --root "$other" 2>&1)" && fail "followed the account's manifest: $out"
echo "  ${out##*$'\n'}"
[ -f "$other/Program Files/SolvenorVPN/tarnvex.exe" ] || fail "removed files on the account's manifest"
chown 0 "$other/install-manifest.txt"
uninstall_ --root "$other" >/dev/null || fail "uninstall of $other failed"

echo "== uninstall: only paths under the root, read byte for byte, only this root's service manager"
second="$work/second"
roots+=("$second")
install_ --root "$second" >/dev/null || fail "no installation under $second"
echo precious >"$sticky/outside"
: >"$fresh/y"
{
  printf 'file\t%s\n' "$work/victim" "$fresh/../outside"
  printf 'pid\t%s\n' "$(manifest_pid "$second")"
  printf 'dir\t%s/x\xdc\nfile\t%s/y\n' "$fresh" "$fresh"
} >>"$fresh/install-manifest.txt"
out="$(LC_ALL=C.UTF-8 uninstall_ --root "$fresh" 2>&1)" || fail "uninstall of $fresh failed: $out"
[ "$(cat "$work/victim")" = precious ] && [ -f "$sticky/outside" ] || fail "removed a file outside the root"
[ ! -e "$fresh/y" ] || fail "a line after a lone UTF-8 lead byte was skipped"
scm_running "$fresh" && fail "the service manager of $fresh still runs"
scm_running "$second" || fail "stopped the service manager of another root"
grep -q "stopped (pid $(manifest_pid "$second"))" <<<"$out" && fail "reported another root's service manager stopped"
uninstall_ --root "$second" >/dev/null || fail "uninstall of $second failed"
scm_running "$second" && fail "the service manager of $second still runs"
[ ! -e "$work/owned" ] || fail "a planted program ran"

echo "== several installations from one build at once"
# The tests, the demo and a person may lay out roots from one build at the
# same time; each installation reads only what it staged itself.
together=() pids=()
for i in 1 2 3 4 5 6; do
  r="$work/together-$i"
  roots+=("$r") together+=("$r")
  install_ --root "$r" --no-service >"$work/together-$i.out" 2>&1 &
  pids+=("$!")
done
for i in 1 2 3 4 5 6; do
  wait "${pids[$((i - 1))]}" || fail "installation $i of 6 at once: $(tail -1 "$work/together-$i.out")"
done
for r in "${together[@]}"; do
  [ -x "$r/Program Files/SolvenorVPN/tarnvex.exe" ] || fail "$r holds no engine"
done

if [ "$failures" -ne 0 ]; then echo "$failures failures"; exit 1; fi
echo "all passed"

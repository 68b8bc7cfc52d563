#!/usr/bin/env bash
# scripts/uninstall.sh against what an ordinary account and the machine
# leave running: a program of the installation that the account holds
# through a bind mount in a user and mount namespace of its own stops a
# plain uninstall and a purge alike (nothing changes); after a plain
# uninstall, an installed WireGuard connection stops the purge, named by
# the name its owner gave it, with the commands that remove it; the purge
# finishes while the account keeps writing into its pipe folder; and a
# purge stopped part-way is finished by running it again.
#
#   sudo bash test/install/purge_test.sh --build DIR
#
# Exit status 77: not root.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$here/../.."
scripts="$repo/scripts"
name=pur
. "$here/common.sh"
root="$work/root"
roots=("$root")
uid="$(id -u "$user")" gid="$(id -g "$user")"
as_user() { setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"; }
install_() { bash "$scripts/install.sh" --build "$build" --root "$1" "${@:2}" >/dev/null; }
uninstall_() { bash "$scripts/uninstall.sh" --build "$build" "$@" 2>&1; }
engine_dir="$root/Program Files/SolvenorVPN"
desktop_dir="$root/Program Files/Solvenor Secure Connect"
# What the test starts, ended and undone also when it fails.
held="" writer="" filler="" immutable=""
finish() {
  local p
  for p in $held $writer $filler; do kill -KILL "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  [ -z "$immutable" ] || chattr -i -- "$immutable" 2>/dev/null
  cleanup
}
trap finish EXIT
# until_ CONDITION...: CONDITION holds within 60 s.
until_() {
  for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
  return 1
}
same_file() { [ "$(stat -L -c %d:%i -- "$1" 2>/dev/null)" = "$(stat -c %d:%i -- "$2")" ]; }

echo "== a program of the installation held through a bind mount in the account's own namespaces"
install_ "$root" || fail "no installation under $root"
program="$desktop_dir/tarnvex.exe"
seen="$work/seen"
mkdir "$seen" && chown "$uid:$gid" "$seen"
# The program writes its usage into a pipe that is full and that nobody
# reads: it stays until it is ended.
mkfifo -m 0600 "$work/full"
exec 7<>"$work/full"
dd if=/dev/zero of="$work/full" oflag=nonblock bs=4096 status=none 2>/dev/null
setpriv --reuid="$uid" --regid="$gid" --clear-groups -- unshare --user --map-root-user --mount sh -c 'mount --bind "$1" "$2" && exec "$2/tarnvex.exe" --help' \
  sh "$desktop_dir" "$seen" >&7 2>&7 &
held=$!
until_ same_file "/proc/$held/exe" "$program" || fail "the account's program did not start"
[ "$(readlink "/proc/$held/exe")" = "$seen/tarnvex.exe" ] || fail "the program is seen as $(readlink "/proc/$held/exe")"
for args in "--root $root" "--root $root --purge"; do
  # shellcheck disable=SC2086
  out="$(uninstall_ $args)" && fail "uninstall $args went on under a running program: $out"
  echo "$out" | sed 's/^/  /'
  grep -q "refused; nothing was changed" <<<"$out" && grep -q "programs of the installation still run" <<<"$out" &&
    grep -qF "  pid $held (account $user): $program" <<<"$out" && grep -q "sudo kill PID" <<<"$out" ||
    fail "uninstall $args refused with: $out"
  [ "${out##*$'\n'}" = "then run again: sudo scripts/uninstall.sh $args" ] || fail "uninstall $args ended: ${out##*$'\n'}"
  [ -f "$root/install-manifest.txt" ] && [ -f "$program" ] && [ -x "$desktop_dir/SolvenorVPN.exe" ] ||
    fail "uninstall $args changed the installation"
done
kill -KILL "$held" && wait "$held" 2>/dev/null
held=""
exec 7>&-

echo "== after a plain uninstall: an installed WireGuard connection refuses the purge"
sid="$("$build/cmd/tarnvex-scm/tarnvex-scm" --root "$root" --account-sid "$user")"
# The connection's record as the engine leaves it, and the name its owner
# gave it in the desktop.
wg="wg-0123456789ab"
install -d -o 0 -g 0 -m 0700 "$engine_dir/wireguard-state"
printf '{"id":"%s","owner":"%s","use_system_dns":true,"config":{}}' "$wg" "$sid" >"$engine_dir/wireguard-state/$wg.json"
home="$work/home"
mkdir -p "$home/.config/SolvenorVPN" && chown -R "$uid:$gid" "$home" && chmod -R go-rwx "$home" && chmod 0755 "$home"
usermod -d "$home" "$user"
printf '{\n  "version": 1,\n  "profiles": [\n    {\n      "protocol": "wireguard",\n      "id": "%s",\n      "name": "Home office",\n      "endpoint": "192.0.2.1:51820"\n    }\n  ],\n  "theme": "system"\n}\n' "$wg" |
  as_user tee "$home/.config/SolvenorVPN/settings.json" >/dev/null
out="$(uninstall_ --root "$root")" || fail "the uninstall failed: $out"
grep -q '^still installed' <<<"$out" || fail "the uninstall did not say what is still installed: $out"
out="$(uninstall_ --root "$root" --purge)" && fail "purged with an installed WireGuard connection: $out"
echo "$out" | sed 's/^/  /'
grep -qF "\"Home office\" ($wg): a WireGuard connection of $sid" <<<"$out" || fail "the connection was not named: $out"
grep -qF "as root: sudo env TVX_PLATFORM_ROOT=$root '$engine_dir/tarnvex.exe' wireguard remove $wg" <<<"$out" ||
  fail "no command to remove the connection: $out"
grep -qF "lay it out again first with: sudo scripts/install.sh --root $root --build $build" <<<"$out" ||
  fail "no command to lay the installation out again: $out"
[ -f "$engine_dir/wireguard-state/$wg.json" ] && [ -d "$root/registry" ] || fail "the refused purge changed the root"
mv "$engine_dir/wireguard-state/$wg.json" "$engine_dir/wireguard-state/$wg.json.retired"

echo "== the purge finishes while the account writes into its pipe folder"
pipes="$root/pipe/$uid"
[ -d "$root/pipe" ] || fail "no pipe namespace under $root"
as_user mkdir -m 0700 "$pipes"
# From inside the folder: closing the way to it does not stop such a writer.
# (Started without as_user, so that $! is the writer itself.)
setpriv --reuid="$uid" --regid="$gid" --clear-groups -- sh -c 'cd "$1" || exit 1; i=0; while : >"f$i" && mkdir "d$i"; do i=$((i + 1)); done' sh "$pipes" 2>/dev/null &
writer=$!
until_ test -d "$pipes/d10" || fail "the account's writer did not start"
out="$(uninstall_ --root "$root" --purge)" || fail "the purge failed while the account wrote: $out"
[ ! -e "$root" ] || fail "left under the root: $(find "$root" | head -20)"
kill -KILL "$writer" 2>/dev/null; wait "$writer" 2>/dev/null
writer=""

echo "== a purge stopped part-way finishes when run again"
install_ "$root" --no-service || fail "no installation under $root"
immutable="$root/ProgramData/SolvenorVPN/held"
: >"$immutable" && chattr +i -- "$immutable"
out="$(uninstall_ --root "$root" --purge)" && fail "the purge went past a file it cannot remove: $out"
echo "$out" | sed 's/^/  /'
grep -qF "$immutable" <<<"$out" && grep -qF "then run again: sudo scripts/uninstall.sh --root $root --purge" <<<"$out" ||
  fail "the stopped purge said: $out"
[ -f "$root/purge-unfinished" ] || fail "the stopped purge left no mark"
chattr -i -- "$immutable" && immutable=""
out="$(uninstall_ --root "$root" --purge)" || fail "the purge run again failed: $out"
[ ! -e "$root" ] || fail "the purge run again left: $(find "$root" | head -20)"

if [ "$failures" -ne 0 ]; then echo "$failures failures"; exit 1; fi
echo "all passed"

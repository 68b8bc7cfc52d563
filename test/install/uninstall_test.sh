#!/usr/bin/env bash
# scripts/uninstall.sh after a profile's whole life on the real service
# manager: a profile prepared and removed through an engine copy as the
# desktop's installation makes it, then the uninstall keeps exactly what the
# README lists (and no engine copy that nothing runs) and the purge it
# points to removes the rest; --purge refuses while a profile is prepared,
# naming it by the name its owner gave it and with a command that removes
# it, and otherwise leaves nothing of the root; and a manifest entry that
# cannot be removed is named while every other one goes.
#
#   sudo bash test/install/uninstall_test.sh --build DIR
#
# Exit status 77: not root.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$here/../.."
scripts="$repo/scripts"
name=uni
. "$here/common.sh"
root="$work/root"
broken="$work/broken"
roots=("$root" "$broken")
install_() { bash "$scripts/install.sh" --build "$build" --root "$1" "${@:2}" >/dev/null; }
uninstall_() { bash "$scripts/uninstall.sh" --build "$build" "$@" 2>&1; }
engine_dir="$root/Program Files/SolvenorVPN"
# The desktop's installation runs the engine from a copy named by its hash.
copy=""
make_copy() {
  copy="$engine_dir/tarnvex-$(sha256sum "$engine_dir/tarnvex.exe" | cut -c1-16).exe"
  install -o 0 -g 0 -m 0755 "$engine_dir/tarnvex.exe" "$copy"
}
job() {  # job ACTION: the installation action through the copy
  TVX_PLATFORM_ROOT="$root" "$copy" _windows-install --action "$1" --profile corp --owner-sid "$sid"
}

echo "== usage"
out="$(uninstall_ --help)" || fail "--help: $out"
grep -q '^usage: sudo scripts/uninstall.sh' <<<"$out" && grep -q -- '--purge' <<<"$out" || fail "--help printed: $out"

echo "== a profile prepared and removed, then the uninstall"
install_ "$root" || fail "no installation under $root"
sid="$("$build/cmd/tarnvex-scm/tarnvex-scm" --root "$root" --account-sid "$user")"
make_copy
job prepare || fail "prepare failed: $(cat "$engine_dir/install-logs/corp-prepare.service.err.log")"
out="$(uninstall_ --root "$root" --purge)" && fail "purged with a prepared profile: $out"
echo "  ${out##*$'\n'}"
[ -f "$root/install-manifest.txt" ] && [ -f "$copy" ] || fail "the refused purge changed the installation"
job remove || fail "remove failed: $(cat "$engine_dir/install-logs/corp-remove.service.err.log")"
out="$(uninstall_ --root "$root")" || fail "uninstall failed: $out"
[ ! -e "$copy" ] || fail "the engine copy no profile runs was kept"
# What it says it kept is the README's list, word for word.
readme="$(sed -n '/^What the uninstall keeps, all under the root/,/^$/p' "$repo/README.md" | sed -n '/^- /p')"
said="$(sed -n '/^kept, all under the root:$/,/^[^-]/p' <<<"$out" | sed -n '/^- /p')"
[ -n "$readme" ] && [ "$readme" = "$said" ] || fail "the kept list differs from the README's:"$'\n'"$said"$'\n'"README:"$'\n'"$readme"
[ -d "$root/ProgramData/SolvenorVPN/corp-state" ] || fail "the profile's state was not kept"

echo "== the purge the uninstall points to"
hint="${out##*$'\n'}"
echo "  $hint"
[ "$hint" = "to remove these too, run: sudo scripts/uninstall.sh --root $root --purge" ] ||
  fail "the uninstall's last line: $hint"
out="$(uninstall_ --root "$root" --purge)" || fail "the purge after the uninstall failed: $out"
[ ! -e "$root" ] || fail "the purge after the uninstall left: $(find "$root" | head -20)"

echo "== install again, prepare, purge refused, remove with the command it gives, purge"
install_ "$root" || fail "no second installation under $root"
# The purge took the root's machine identity with it: the account's SID is new.
sid="$("$build/cmd/tarnvex-scm/tarnvex-scm" --root "$root" --account-sid "$user")"
make_copy
job prepare || fail "second prepare failed: $(cat "$engine_dir/install-logs/corp-prepare.service.err.log")"
# The name the owner's desktop shows for it, in the owner's settings.
home="$work/home"
mkdir -p "$home/.config/SolvenorVPN" && chown -R "$user:" "$home" && chmod -R go-rwx "$home" && chmod 0755 "$home"
usermod -d "$home" "$user"
printf '{\n  "version": 1,\n  "profiles": [\n    {\n      "id": "corp",\n      "name": "Corp \\"East\\" office"\n    }\n  ],\n  "theme": "system"\n}\n' |
  setpriv --reuid="$user" --regid="$user" --clear-groups tee "$home/.config/SolvenorVPN/settings.json" >/dev/null
out="$(uninstall_ --root "$root" --purge)" && fail "purged with a prepared profile: $out"
echo "$out" | sed 's/^/  /'
grep -q "refused; nothing was changed" <<<"$out" && grep -q "programs of the installation still run" <<<"$out" &&
  grep -qF "$copy (a service of the root's service manager: removing its profile stops it" <<<"$out" ||
  fail "the refusal for the running services said: $out"
grep -qF '"Corp "East" office" (corp): a native connection waiting for approval of '"$sid" <<<"$out" ||
  fail "the refusal did not name the profile by its name: $out"
[ "${out##*$'\n'}" = "then run again: sudo scripts/uninstall.sh --root $root --purge" ] || fail "the refusal's last line: ${out##*$'\n'}"
removal="$(sed -n 's/^ *as root: //p' <<<"$out")"
[ "$removal" = "sudo env TVX_PLATFORM_ROOT=$root '$copy' _windows-install --action remove --profile corp --owner-sid $sid" ] ||
  fail "the command to remove it: $removal"
(eval "${removal#sudo }") || fail "the command the refusal gives failed: $removal"
out="$(uninstall_ --root "$root" --purge)" || fail "purge failed: $out"
[ ! -e "$root" ] || fail "left under the root: $(find "$root" | head -20)"

echo "== an entry that cannot be removed"
install_ "$broken" --no-service || fail "no installation under $broken"
mkdir "$broken/folder" && : >"$broken/folder/data" && : >"$broken/file"
long="$broken/$(printf 'x%.0s' $(seq 300))"
{
  printf 'file\t%s\n' "$broken/folder" "$broken/file/below" "$long"
  cat "$broken/install-manifest.txt"
} >"$work/manifest" && cat "$work/manifest" >"$broken/install-manifest.txt"
out="$(uninstall_ --root "$broken")" && fail "an unremovable entry went unreported: $out"
grep -qxF "  $broken/folder" <<<"$out" || fail "the folder listed as a file was not named: $out"
grep -qF "$broken/file/below" <<<"$out" && fail "an entry that cannot exist was named as left: $out"
left="$(sed -n 's/^file\t//p' "$work/manifest" | while IFS= read -r f; do
  [ "$f" = "$broken/folder" ] || [ ! -e "$f" ] || echo "$f"; done)"
[ -z "$left" ] || fail "other entries were left: $left"
[ -f "$broken/install-manifest.txt" ] || fail "the manifest went while an entry was left"
rm -rf -- "$broken/folder"
out="$(uninstall_ --root "$broken")" || fail "the rerun failed: $out"
[ ! -e "$broken/install-manifest.txt" ] || fail "the rerun kept the manifest"

if [ "$failures" -ne 0 ]; then echo "$failures failures"; exit 1; fi
echo "all passed"

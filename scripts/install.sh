#!/usr/bin/env bash
# Lays the built product out under a platform root, as the installed system
# expects it, and starts the root's service manager.
#
#   sudo scripts/install.sh [--root DIR] [--build DIR] [--no-service] [--netns NAME]
#
#   --root DIR     the platform root (default: $TVX_PLATFORM_ROOT, else the
#                  root the build was configured with, /opt/solvenor-root)
#   --build DIR    the build tree (default: build/)
#   --no-service   lay the files out only
#   --netns NAME   start the service manager inside network namespace NAME
#
# Layout (owner root, folders 0755, programs 0755, files 0644):
#   <root>/Program Files/SolvenorVPN/tarnvex.exe, wintun.dll
#   <root>/Program Files/Solvenor Secure Connect/SolvenorVPN.exe (the desktop),
#       with the tarnvex.exe and wintun.dll it hands to the elevated installer
#   <root>/ProgramData/SolvenorVPN/
#   <root>/Credentials/ (the vault root: root makes each account's vault in it)
# For the system's root on a machine run by systemd, the service manager is
# installed as /usr/local/sbin/tarnvex-scm with its unit and started through
# systemd. Otherwise (another root, or no systemd) it is started directly in
# the background, its process id in <root>/tarnvex-scm.pid.
# Everything laid out is listed in <root>/install-manifest.txt, which
# scripts/uninstall.sh reads to remove exactly that.
# The root is refused when it is a link, or exists and is not root's alone
# (owned by root, writable by no one else), and so is every folder above it
# (a sticky one such as /tmp only when the root is made here or is root's),
# and every folder and file to be written in it.
usage() {
  cat <<'USAGE'
usage: sudo scripts/install.sh [--root DIR] [--build DIR] [--no-service] [--netns NAME]

  --root DIR     the platform root (default: $TVX_PLATFORM_ROOT, else the
                 root the build was configured with, /opt/solvenor-root)
  --build DIR    the build tree (default: build/)
  --no-service   lay the files out only
  --netns NAME   start the service manager inside network namespace NAME
  --help         this text

scripts/uninstall.sh removes what this lays out.
USAGE
}
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build"
root="${TVX_PLATFORM_ROOT:-}"
service=1
netns=""
die() { echo "install.sh: $*" >&2; exit 1; }
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root="${2:?}"; shift 2 ;;
    --build) build="${2:?}"; shift 2 ;;
    --no-service) service=0; shift ;;
    --netns) netns="${2:?}"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; die "unknown argument $1" ;;
  esac
done
[ "$(id -u)" = 0 ] || die "run as root (sudo)"
[ -f "$build/CMakeCache.txt" ] || die "no build tree at $build (scripts/build.sh release)"
system_root="$(sed -n 's/^TV_PLATFORM_ROOT:[A-Z]*=//p' "$build/CMakeCache.txt")"
system_root="${system_root:-/opt/solvenor-root}"
root="${root:-$system_root}"
for program in cmd/tarnvex/tarnvex cmd/tarnvex-scm/tarnvex-scm cmd/solvenor-vpn-desktop/solvenor-vpn-desktop; do
  [ -x "$build/$program" ] || die "$build/$program is not built"
done

umask 022
# The root, every folder and file written in it, and every folder above it
# must be root's and writable by no one else: the services check the whole
# path of what they run and read, and root runs what is laid out here.
# Nothing here follows a link: one in the root is refused, files are written
# under fresh names and renamed into place.
. "$repo/scripts/install-checks.sh"
resolve_root "$root" 1
manifest="$root/install-manifest.txt"
if [ -e "$manifest" ] || [ -L "$manifest" ]; then
  die "$root already holds an installation (scripts/uninstall.sh --root $root)"
fi

made=()
[ "$root_made" = 1 ] && made+=("dir	$root")
folder() {  # folder PATH MODE: made (and listed) when missing; its mode set
  if [ -L "$1" ]; then
    die "$1 is a link; remove it first"
  elif [ -e "$1" ]; then
    [ -d "$1" ] || die "$1 is not a folder; remove it first"
    [ "$(stat -c %u -- "$1")" = 0 ] || die "$1 is not owned by root; remove it first"
    # The vault root was left open to every account by earlier installs;
    # any other folder that others can write may hold what they planted.
    [ "$1" = "$root/Credentials" ] || owned_by_root_alone "$1" ||
      die "$1 is writable by accounts other than root; remove it first"
    chown -h 0:0 -- "$1"
    chmod "$2" -- "$1"
  else
    mkdir -m "$2" -- "$1" || die "could not make $1"
    made+=("dir	$1")
  fi
}
new_file() {  # new_file PATH: PATH made empty and new, root's, mode 0644
  [ ! -L "$1" ] && { [ ! -e "$1" ] || [ -f "$1" ]; } || die "$1 is not a regular file; remove it first"
  rm -f -- "$1"
  (set -o noclobber && : >"$1") || die "could not make $1"
  chmod 0644 -- "$1"
}
folder "$root" 0755
folder "$root/Program Files" 0755
folder "$root/Program Files/SolvenorVPN" 0755
folder "$root/Program Files/Solvenor Secure Connect" 0755
folder "$root/ProgramData" 0755
folder "$root/ProgramData/SolvenorVPN" 0755
folder "$root/Credentials" 0755
new_file "$manifest"
printf '%s\n' "${made[@]}" >>"$manifest"

# The programs, through the build's install rules into a fresh folder of
# root's, then each copied afresh under a temporary name in its folder and
# renamed into place: what was there before (a file or a link) is replaced,
# never kept or written through. What was staged is read from the stage
# itself: the install manifest cmake writes into the build folder is shared
# by every installation from that build running at the same time.
stage="$(mktemp -d)"
trap 'rm -rf -- "$stage"' EXIT
cmake --install "$build" --component product --prefix "$stage" >/dev/null
while IFS= read -r -d '' f; do
  rel="${f#"$stage"/}"
  dest="$root/Program Files/$rel"
  dir="$(dirname -- "$dest")"
  case "$dir" in
    "$root/Program Files/SolvenorVPN" | "$root/Program Files/Solvenor Secure Connect") ;;
    *) die "the build installs $rel outside the installation folders" ;;
  esac
  [ -f "$f" ] && [ ! -L "$f" ] || die "the build installs $rel as something other than a file"
  [ ! -d "$dest" ] || [ -L "$dest" ] || die "$dest is a folder; remove it first"
  tmp="$dir/.$(basename -- "$dest").install-$$"
  rm -f -- "$tmp"
  install -o 0 -g 0 -m "$(stat -c %a -- "$f")" -T -- "$f" "$tmp"
  mv -f -T -- "$tmp" "$dest"
  printf 'file\t%s\n' "$dest" >>"$manifest"
done < <(find "$stage" -mindepth 1 ! -type d -print0 | sort -z)
echo "laid out under $root:"
sed -n 's/^file\t/  /p' "$manifest"

[ "$service" = 1 ] || exit 0
if [ "$root" = "$system_root" ] && [ -z "$netns" ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
  cmake --install "$build" --component service --prefix /usr/local >/dev/null
  while IFS= read -r f; do
    [ -n "$f" ] && printf 'file\t%s\n' "$f" >>"$manifest"
  done < <(cat "$build/install_manifest_service.txt"; echo)
  systemctl daemon-reload
  systemctl enable --now tarnvex-scm
  printf 'systemd\ttarnvex-scm\n' >>"$manifest"
  echo "service manager: started through systemd (systemctl status tarnvex-scm)"
  exit 0
fi

# No systemd for this root: the daemon runs directly, from the build.
daemon="$build/cmd/tarnvex-scm/tarnvex-scm"
if [ "$root" = "$system_root" ] && [ -z "$netns" ]; then
  echo "service manager: systemd is not running here; starting the daemon directly"
else
  echo "service manager: a daemon of its own for $root${netns:+ in network namespace $netns}"
fi
launch=()
[ -n "$netns" ] && launch=(ip netns exec "$netns")
new_file "$root/tarnvex-scm.log"
new_file "$root/tarnvex-scm.pid"
setsid "${launch[@]}" "$daemon" --root "$root" </dev/null >>"$root/tarnvex-scm.log" 2>&1 &
pid=$!
printf '%s\n' "$pid" >>"$root/tarnvex-scm.pid"
printf 'file\t%s\nfile\t%s\npid\t%s\n' "$root/tarnvex-scm.pid" "$root/tarnvex-scm.log" "$pid" >>"$manifest"
for _ in $(seq 300); do
  [ -S "$root/scm/scm.sock" ] && break
  kill -0 "$pid" 2>/dev/null || die "the service manager ended: $(cat "$root/tarnvex-scm.log")"
  sleep 0.1
done
[ -S "$root/scm/scm.sock" ] || die "the service manager did not start within 30 s"
echo "service manager: running (pid $pid, log $root/tarnvex-scm.log)"

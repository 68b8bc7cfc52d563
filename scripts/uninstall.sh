#!/usr/bin/env bash
# Removes what scripts/install.sh laid out under a platform root, and nothing
# else: stops the service manager it started (which stops the root's running
# services), deletes the files of its manifest and the folders it made when
# they are empty. Profiles, their state, logs and registrations stay.
#
#   sudo scripts/uninstall.sh [--root DIR] [--build DIR]
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build"
root="${TVX_PLATFORM_ROOT:-}"
die() { echo "uninstall.sh: $*" >&2; exit 1; }
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root="${2:?}"; shift 2 ;;
    --build) build="${2:?}"; shift 2 ;;
    *) die "unknown argument $1" ;;
  esac
done
[ "$(id -u)" = 0 ] || die "run as root (sudo)"
if [ -z "$root" ]; then
  root="$(sed -n 's/^TV_PLATFORM_ROOT:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)"
  root="${root:-/opt/solvenor-root}"
fi
# The manifest is read byte for byte: no multi-byte character may take a
# line's end into a field.
export LC_ALL=C
# Only a manifest of root's alone, in a root of root's alone, is followed,
# and only for paths under that root.
. "$repo/scripts/install-checks.sh"
resolve_root "$root" 0
manifest="$root/install-manifest.txt"
[ -e "$manifest" ] || [ -L "$manifest" ] || die "no installation under $root (no $manifest)"
[ -f "$manifest" ] && owned_by_root_alone "$manifest" ||
  die "$manifest is not a regular file of root's alone; not following it"
entries=()
while IFS= read -r -d $'\n' line || [ -n "$line" ]; do entries+=("$line"); done <"$manifest"

under_root() {  # under_root PATH: a path inside the root, no "." or "..", no link on the way
  local p="$1" rel c
  case "$p" in "$root"/?*) ;; *) return 1 ;; esac
  case "$p/" in */./* | */../* | *//*) return 1 ;; esac
  rel="${p#"$root"/}"
  p="$root"
  while [ "${rel#*/}" != "$rel" ]; do
    c="${rel%%/*}" rel="${rel#*/}" p="$p/$c"
    [ ! -L "$p" ] || return 1
  done
}
# scm_of_root PID: the process is a service manager started for this root.
scm_of_root() {
  local exe args i
  exe="$(readlink "/proc/$1/exe" 2>/dev/null)" || return 1
  exe="${exe% (deleted)}"
  [ "$(basename -- "$exe")" = tarnvex-scm ] || return 1
  mapfile -d '' -t args <"/proc/$1/cmdline" 2>/dev/null || return 1
  for ((i = 1; i + 1 < ${#args[@]}; i++)); do
    [ "${args[$i]}" = --root ] && [ "${args[$((i + 1))]}" = "$root" ] && return 0
  done
  return 1
}

# The service manager first: stopping it stops the services it runs.
systemd=0
for line in "${entries[@]}"; do
  kind="${line%%$'\t'*}" what="${line#*$'\t'}"
  case "$kind" in
    systemd)
      [ "$what" = tarnvex-scm ] || { echo "skipped the unit $what (not the service manager's)"; continue; }
      systemd=1
      systemctl disable --now tarnvex-scm || true
      echo "service manager: stopped and disabled through systemd" ;;
    pid)
      # Only the daemon this installation started, and only while it is one.
      case "$what" in '' | *[!0-9]*) continue ;; esac
      if scm_of_root "$what"; then
        kill -TERM "$what"
        for _ in $(seq 600); do
          scm_of_root "$what" || break
          sleep 0.1
        done
        echo "service manager: stopped (pid $what)"
      else
        echo "service manager: pid $what is not this root's service manager; left alone"
      fi ;;
  esac
done

dirs=()
for line in "${entries[@]}"; do
  kind="${line%%$'\t'*}" what="${line#*$'\t'}"
  case "$kind" in file | dir) ;; *) continue ;; esac
  if [ "$kind" = dir ] && [ "$what" = "$root" ]; then dirs+=("$what"); continue; fi
  # The service manager's program and unit that install.sh puts in the system
  # for the system's root.
  if [ "$kind" = file ] && [ "$systemd" = 1 ]; then
    case "$what" in /usr/local/sbin/tarnvex-scm | /usr/local/lib/systemd/system/tarnvex-scm.service)
      rm -f -- "$what"; continue ;;
    esac
  fi
  under_root "$what" || { echo "skipped $what (not under $root)"; continue; }
  case "$kind" in
    file) rm -f -- "$what" ;;
    dir) dirs+=("$what") ;;
  esac
done
if [ "$systemd" = 1 ] && command -v systemctl >/dev/null; then systemctl daemon-reload || true; fi
rm -f -- "$manifest"
# Folders deepest first; one that still holds data stays.
for ((i = ${#dirs[@]} - 1; i >= 0; i--)); do
  d="${dirs[$i]}"
  if [ -d "$d" ] && [ ! -L "$d" ] && ! rmdir -- "$d" 2>/dev/null; then echo "kept $d (it holds data made after installation)"; fi
done
echo "removed the installation under $root"

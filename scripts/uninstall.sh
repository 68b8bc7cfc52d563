#!/usr/bin/env bash
# Removes what scripts/install.sh laid out under a platform root, and nothing
# else: stops the service manager it started (which stops the root's running
# services), deletes the files of its manifest, the engine copies that no
# installed profile runs, and the folders it made when they are empty.
# Profiles, their state, logs and registrations stay; --purge removes them
# too, with the whole root.
usage() {
  cat <<'USAGE'
usage: sudo scripts/uninstall.sh [--root DIR] [--build DIR] [--purge]

  --root DIR   the platform root (default: $TVX_PLATFORM_ROOT, else the
               root the build was configured with, /opt/solvenor-root)
  --build DIR  the build tree whose configuration names the root (default: build/)
  --purge      after the uninstall, remove the whole root with everything
               made in it (profiles, identities, vaults, logs, registrations);
               refused while a profile is installed or a program of the
               installation runs
  --help       this text
USAGE
}
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build"
root="${TVX_PLATFORM_ROOT:-}"
purge=0
die() { echo "uninstall.sh: $*" >&2; exit 1; }
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root="${2:?}"; shift 2 ;;
    --build) build="${2:?}"; shift 2 ;;
    --purge) purge=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; die "unknown argument $1" ;;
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

engine_dir="$root/Program Files/SolvenorVPN"
services="$root/registry/HKLM/SYSTEM/CurrentControlSet/Services"
# installed_profiles: the profiles installed under the root, one a line (a
# prepared one runs its services, which running_programs finds).
installed_profiles() {
  local f
  for f in "$engine_dir"/*.json; do
    [ -f "$f" ] && [ ! -L "$f" ] && basename -- "$f" .json
  done
  return 0
}
# running_programs: the processes whose program lies under the root. One
# find reads every process's program: a command per process takes minutes
# on a busy machine with thousands of them.
running_programs() {
  local dir exe
  while IFS=$'\t' read -r dir exe; do
    case "$exe" in "$root"/*) echo "  pid ${dir#/proc/}: ${exe% (deleted)}" ;; esac
  done < <(find /proc -mindepth 2 -maxdepth 2 -path '/proc/[0-9]*/exe' -printf '%h\t%l\n' 2>/dev/null)
  return 0
}
if [ "$purge" = 1 ]; then
  profiles="$(installed_profiles)"
  [ -z "$profiles" ] || die "profiles are still installed under $root ($(echo $profiles)); remove each first (the desktop, or tarnvex _windows-install --action remove); nothing was changed"
  running="$(running_programs)"
  [ -z "$running" ] || die "programs of the installation still run; nothing was changed:"$'\n'"$running"
fi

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

# What could not be removed; the uninstall goes on past it and says so.
left=()
remove_file() {  # what cannot be there (a path through a file, a name too long) is gone
  rm -f -- "$1" 2>/dev/null || true
  if [ -e "$1" ] || [ -L "$1" ]; then left+=("$1"); fi
}
dirs=()
for line in "${entries[@]}"; do
  kind="${line%%$'\t'*}" what="${line#*$'\t'}"
  case "$kind" in file | dir) ;; *) continue ;; esac
  if [ "$kind" = dir ] && [ "$what" = "$root" ]; then dirs+=("$what"); continue; fi
  # The service manager's program and unit that install.sh puts in the system
  # for the system's root.
  if [ "$kind" = file ] && [ "$systemd" = 1 ]; then
    case "$what" in /usr/local/sbin/tarnvex-scm | /usr/local/lib/systemd/system/tarnvex-scm.service)
      remove_file "$what"; continue ;;
    esac
  fi
  under_root "$what" || { echo "skipped $what (not under $root)"; continue; }
  case "$kind" in
    file) remove_file "$what" ;;
    dir) dirs+=("$what") ;;
  esac
done
if [ "$systemd" = 1 ] && command -v systemctl >/dev/null; then systemctl daemon-reload || true; fi

# The engine copies the desktop's installations made: each stays only while
# a registered service or an installed profile names it.
for copy in "$engine_dir"/tarnvex-*.exe; do
  [ -f "$copy" ] && [ ! -L "$copy" ] || continue
  name="$(basename -- "$copy")"
  if grep -rqsF -- "$name" "$services" "$engine_dir"/*.json "$engine_dir"/*.prepared 2>/dev/null; then
    echo "kept the engine copy $copy (an installed profile runs it)"
  else
    remove_file "$copy"
    [ -e "$copy" ] || echo "removed the engine copy $copy (no installed profile runs it)"
  fi
done

# The manifest goes last, and only when everything it lists is gone: a rerun
# finishes what this one could not.
[ "${#left[@]}" -ne 0 ] || remove_file "$manifest"
# Folders deepest first; one that still holds data stays.
for ((i = ${#dirs[@]} - 1; i >= 0; i--)); do
  d="${dirs[$i]}"
  [ -d "$d" ] && [ ! -L "$d" ] && rmdir -- "$d" 2>/dev/null || true
done
if [ "${#left[@]}" -ne 0 ]; then
  echo "uninstall.sh: could not remove these (left in place, with the manifest when they are its entries; remove them, then run the uninstall again):" >&2
  printf '  %s\n' "${left[@]}" >&2
  exit 1
fi
if [ "$purge" = 1 ]; then
  if [ -d "$root" ] && [ ! -L "$root" ]; then
    rm -rf --one-file-system -- "$root" || die "could not remove everything under $root"
  fi
  echo "removed $root with everything in it"
  exit 0
fi
echo "removed the installation under $root"
if [ -d "$root" ]; then
  cat <<'KEPT'
kept, all under the root:
- the profiles (Program Files/SolvenorVPN/P.json with the pinned server and the records beside it), the removed ones in removed-profiles/ and the installation logs in install-logs/
- the engine copies that installed profiles run (Program Files/SolvenorVPN/tarnvex-<hash>.exe)
- the identities and their state (ProgramData/SolvenorVPN/P-state/)
- the services' logs and the event log (EventLog/)
- the accounts' vaults under Credentials/
- the service manager's registrations (registry/) and service accounts (Windows/virtual-accounts)
KEPT
  echo "to remove these too, remove each profile first, then run: scripts/uninstall.sh --purge"
fi

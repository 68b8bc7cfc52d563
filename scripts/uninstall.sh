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
root="$(realpath -m "$root")"
manifest="$root/install-manifest.txt"
[ -f "$manifest" ] || die "no installation under $root (no $manifest)"

# The service manager first: stopping it stops the services it runs.
while IFS=$'\t' read -r kind what; do
  case "$kind" in
    systemd)
      systemctl disable --now "$what" || true
      echo "service manager: stopped and disabled through systemd" ;;
    pid)
      # Only the daemon this installation started, and only while it is one.
      if [ "$(cat "/proc/$what/comm" 2>/dev/null || true)" = tarnvex-scm ]; then
        kill -TERM "$what"
        for _ in $(seq 600); do
          [ -e "/proc/$what" ] && [ "$(cat "/proc/$what/comm" 2>/dev/null || true)" = tarnvex-scm ] || break
          sleep 0.1
        done
        echo "service manager: stopped (pid $what)"
      fi ;;
  esac
done <"$manifest"

dirs=()
while IFS=$'\t' read -r kind what; do
  case "$kind" in
    file) rm -f -- "$what" ;;
    dir) dirs+=("$what") ;;
  esac
done <"$manifest"
if grep -q '^systemd' "$manifest" && command -v systemctl >/dev/null; then systemctl daemon-reload || true; fi
rm -f -- "$manifest"
# Folders deepest first; one that still holds data stays.
for ((i = ${#dirs[@]} - 1; i >= 0; i--)); do
  d="${dirs[$i]}"
  if [ -d "$d" ] && ! rmdir -- "$d" 2>/dev/null; then echo "kept $d (it holds data made after installation)"; fi
done
echo "removed the installation under $root"

#!/usr/bin/env bash
# Removes what scripts/install.sh laid out under a platform root, and nothing
# else: stops the service manager it started (which stops the root's running
# services), deletes the files of its manifest, the engine copies that no
# installed profile runs, and the folders it made when they are empty.
# Profiles, their state, logs and registrations stay; --purge removes them
# too, with the whole root, also after a plain uninstall (the root is then
# known by the folders an installation leaves).
usage() {
  cat <<'USAGE'
usage: sudo scripts/uninstall.sh [--root DIR] [--build DIR] [--purge]

  --root DIR   the platform root (default: $TVX_PLATFORM_ROOT, else the
               root the build was configured with, /opt/solvenor-root)
  --build DIR  the build tree whose configuration names the root (default: build/)
  --purge      after the uninstall (or after an earlier one), remove the
               whole root with everything made in it (profiles, identities,
               vaults, logs, registrations); refused while a profile or a
               WireGuard connection is installed or a program of the
               installation runs
  --help       this text

Both refuse, changing nothing, while a program of the installation runs,
and say what to do instead.
USAGE
}
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build"
build_given=0
root="${TVX_PLATFORM_ROOT:-}"
purge=0
die() { echo "uninstall.sh: $*" >&2; exit 1; }
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root="${2:?}"; shift 2 ;;
    --build) build="${2:?}"; build_given=1; shift 2 ;;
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

# q WORD: WORD as a shell would need it typed.
q() {
  case "$1" in
    '' | *[!A-Za-z0-9_./=:,+@%-]*) printf "'%s'" "${1//\'/\'\\\'\'}" ;;
    *) printf '%s' "$1" ;;
  esac
}
# The commands every hint names, with the root (and build) this run was given.
again="sudo scripts/uninstall.sh --root $(q "$root")"
install_again="sudo scripts/install.sh --root $(q "$root")"
if [ "$build_given" = 1 ]; then install_again+=" --build $(q "$build")"; fi

manifest="$root/install-manifest.txt"
# A purge marks the root until it has removed everything else, so that a
# purge stopped part-way can be run again until it has finished.
marker="$root/purge-unfinished"
engine_dir="$root/Program Files/SolvenorVPN"
data_dir="$root/ProgramData/SolvenorVPN"
wg_state="$engine_dir/wireguard-state"
services="$root/registry/HKLM/SYSTEM/CurrentControlSet/Services"
# left_by_installation: the root holds what an installation leaves after
# its uninstall (the folders of its profiles' records and state), or a purge
# that did not finish.
left_by_installation() {
  local d
  [ -f "$marker" ] && owned_by_root_alone "$marker" && return 0
  for d in "$engine_dir" "$data_dir"; do
    [ -d "$d" ] && [ ! -L "$d" ] && [ "$(stat -c %u -- "$d")" = 0 ] && return 0
  done
  return 1
}
entries=()
if [ -e "$manifest" ] || [ -L "$manifest" ]; then
  [ -f "$manifest" ] && owned_by_root_alone "$manifest" ||
    die "$manifest is not a regular file of root's alone; not following it"
  while IFS= read -r -d $'\n' line || [ -n "$line" ]; do entries+=("$line"); done <"$manifest"
elif [ "$purge" = 0 ]; then
  if left_by_installation; then
    die "no installation under $root (no $manifest): it was uninstalled; to remove what it kept, run: $again --purge"
  fi
  die "no installation under $root (no $manifest)"
elif ! left_by_installation; then
  die "no installation under $root (no $manifest, no Program Files/SolvenorVPN, no ProgramData/SolvenorVPN); nothing was changed"
fi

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
# root_scms: the service managers running for this root, one pid a line
# (through systemd for the system's root, when the manifest says so).
root_scms() {
  local p line
  for p in $(pgrep -x tarnvex-scm || true); do
    scm_of_root "$p" && echo "$p"
  done
  for line in "${entries[@]}"; do
    if [ "$line" = $'systemd\ttarnvex-scm' ] && command -v systemctl >/dev/null; then
      p="$(systemctl show -p MainPID --value tarnvex-scm 2>/dev/null || true)"
      case "$p" in '' | 0 | *[!0-9]*) ;; *) echo "$p" ;; esac
    fi
  done
  return 0
}

# The engine copies the desktop's installations made: each stays only while
# a registered service or an installed profile names it.
copy_kept() {  # copy_kept PATH
  grep -rqsF -- "$(basename -- "$1")" "$services" "$engine_dir"/*.json "$engine_dir"/*.prepared 2>/dev/null
}

# running_programs TARGETS SPARED [SERVICES]: the processes that run or have
# mapped one of the files listed in the file TARGETS ("device:inode<TAB>path"
# a line), but for the pids in the file SPARED, as "  pid N (account A):
# PATH", marked when the pid is in the file SERVICES. Files are told apart by device and inode, not by path: a process in
# a mount namespace of its own sees the installation's folders under other
# names. One find reads every process's program and mappings: a command
# per process takes minutes on a busy machine with thousands of them.
running_programs() {
  local spared="$2" services_of="${3:-/dev/null}" pid path user note
  find -L /proc/[0-9]*/exe /proc/[0-9]*/map_files -maxdepth 1 ! -type d -printf '%p\t%D:%i\n' 2>/dev/null |
    awk -F'\t' 'FILENAME == ARGV[1] { spare[$1] = 1; next }
      FILENAME == ARGV[2] { want[$1] = $2; next }
      { split($1, parts, "/"); pid = parts[3]
        if (!(pid in spare) && ($2 in want) && !((pid, $2) in seen)) { seen[pid, $2] = 1; print pid "\t" want[$2] } }' \
      "$spared" "$1" - |
    while IFS=$'\t' read -r pid path; do
      # The real user: a process that keeps itself from being dumped shows
      # its /proc folder as root's.
      user="$(awk '/^Uid:/ { print $2; exit }' "/proc/$pid/status" 2>/dev/null)"
      [ -n "$user" ] || continue
      user="$(getent passwd "$user" | cut -d: -f1 | grep . || echo "$user")"
      note=""
      if grep -qx -- "$pid" "$services_of"; then
        note=" (a service of the root's service manager: removing its profile stops it, and so does the plain uninstall)"
      fi
      echo "  pid $pid (account $user): $path$note"
    done
  return 0
}
# descendants PID...: the pids given and every process below them.
descendants() {
  [ $# -ne 0 ] || return 0
  ps -e -o pid=,ppid= | awk -v roots="$*" '
    BEGIN { n = split(roots, r, " "); for (i = 1; i <= n; i++) { keep[r[i]] = 1; print r[i] } }
    { child[$1] = $2 }
    END { do { more = 0
            for (c in child) if (!(c in keep) && (child[c] in keep)) { keep[c] = 1; print c; more = 1 } } while (more) }'
}
# running_hint: what to do about running programs.
running_hint() {
  echo "end each first: quit the desktop (SolvenorVPN.exe) where it is open and close the other programs, or as root: sudo kill PID"
}
# mounts_under_root: the mount points under the root, one a line.
mounts_under_root() {
  local mp
  while read -r _ _ _ _ mp _; do
    mp="$(printf '%b' "$mp")"
    case "$mp" in "$root"/*) echo "$mp" ;; esac
  done </proc/self/mountinfo
  return 0
}

# owner_of FILE...: the owner's SID the first of the records names ("owner"
# in a preparation or a WireGuard record, "windows_owner_sid" in a profile,
# --owner-sid in a service's registration).
owner_of() {
  cat -- "$@" 2>/dev/null |
    grep -ao '"\(windows_owner_sid\|owner\)": *"S-1-[0-9-]*"\|--owner-sid S-1-[0-9-]*' | head -1 |
    sed 's/.*[" ]\(S-1-[0-9-]*\)"\{0,1\}$/\1/'
  return 0
}
# display_name SID ID: the name the owner gave the connection in the
# desktop (its settings file, read as the owner: the owner's files are read
# with the owner's rights, never root's), or nothing.
display_name() {
  local uid user gid home
  case "$1" in S-1-5-21-*-*) ;; *) return 0 ;; esac
  uid="${1##*-}"
  case "$uid" in '' | *[!0-9]*) return 0 ;; esac
  IFS=: read -r user _ _ gid _ home _ < <(getent passwd "$uid") || return 0
  case "$home" in /?*) ;; *) return 0 ;; esac
  timeout 10 setpriv --reuid="$uid" --regid="$gid" --clear-groups -- \
    head -c 1048576 -- "$home/.config/SolvenorVPN/settings.json" 2>/dev/null |
    awk -v id="$2" '
      /^[ \t]*"id": "/ { v = $0; sub(/^[ \t]*"id": "/, "", v); sub(/",?[ \t\r]*$/, "", v); cur = v; next }
      /^[ \t]*"name": "/ && cur == id && id != "" {
        v = $0; sub(/^[ \t]*"name": "/, "", v); sub(/",?[ \t\r]*$/, "", v); print v; exit }
      /^[ \t]*}/ { cur = "" }' |
    sed 's/\\"/"/g; s/\\\\/\\/g' | tr -d '\000-\037\177' | head -c 200
  return 0
}
# registrations PREFIX...: the names (after PREFIX, lower case) of the
# services registered under the root whose names begin with a PREFIX.
registrations() {
  local f n p
  for f in "$services"/*.json; do
    [ -f "$f" ] && [ ! -L "$f" ] || continue
    n="$(basename -- "$f" .json | tr 'A-Z' 'a-z')"
    for p in "$@"; do
      case "$n" in "$p"?*) echo "${n#"$p"}" ;; esac
    done
  done
  return 0
}
# registration NAME: the registration file of the service NAME (its name
# told apart without regard to case), or nothing.
registration() {
  find -P "$services" -mindepth 1 -maxdepth 1 -type f -iname "$1.json" -print -quit 2>/dev/null || true
}
# engine_of PROFILE: the program to remove PROFILE with: the engine copy its
# services are registered to run, else the installation's engine.
engine_of() {
  local name="" files=()
  mapfile -t files < <(registration "SolvenorVPN-$1"; registration "SolvenorVPNEngine-$1")
  [ "${#files[@]}" -eq 0 ] || name="$(cat -- "${files[@]}" 2>/dev/null | grep -ao 'tarnvex-[0-9a-f]*\.exe' | head -1 || true)"
  if [ -n "$name" ] && [ -f "$engine_dir/$name" ]; then echo "$engine_dir/$name"; else echo "$engine_dir/tarnvex.exe"; fi
}
# installed_connections: what is still installed under the root (a profile,
# a profile whose services are registered while it waits for approval, a
# WireGuard connection), with what removes each, as the lines of a refusal
# (empty when nothing is).
installed_connections() {
  local f id sid name kind cmd env ids files
  env="sudo env TVX_PLATFORM_ROOT=$(q "$root")"
  ids="$(
    for f in "$engine_dir"/*.json; do
      [ -f "$f" ] && [ ! -L "$f" ] && echo "native $(basename -- "$f" .json)"
    done
    registrations solvenorvpn- solvenorvpnengine- | sed 's/^/native /'
    for f in "$wg_state"/*.json; do
      [ -f "$f" ] && [ ! -L "$f" ] && echo "wireguard $(basename -- "$f" .json)"
    done
    registrations corvanewireguard- | sed 's/^/wireguard /'
  )"
  while read -r kind id; do
    case "$kind" in
      wireguard)
        [[ "$id" =~ ^wg-[0-9a-f]{12}$ ]] || continue
        sid="$(owner_of "$wg_state/$id.json")"
        kind="a WireGuard connection"
        cmd="$env $(q "$engine_dir/tarnvex.exe") wireguard remove $(q "$id")" ;;
      native)
        [[ "$id" =~ ^[a-z][a-z0-9-]{0,31}$ ]] || continue
        mapfile -t files < <(registration "SolvenorVPNEngine-$id"; registration "SolvenorVPN-$id")
        sid="$(owner_of "$engine_dir/$id.json" "$engine_dir/$id.prepared" "${files[@]}")"
        kind="a native connection"
        [ -f "$engine_dir/$id.json" ] || kind="a native connection waiting for approval"
        cmd="$env $(q "$(engine_of "$id")") _windows-install --action remove --profile $(q "$id") --owner-sid $(q "${sid:-SID}")" ;;
      *) continue ;;
    esac
    name="$(display_name "$sid" "$id")"
    if [ -n "$name" ]; then
      printf '  "%s" (%s): %s of %s\n      as root: %s\n' "$name" "$id" "$kind" "${sid:-an unknown owner}" "$cmd"
    else
      printf '  %s: %s of %s\n      as root: %s\n' "$id" "$kind" "${sid:-an unknown owner}" "$cmd"
    fi
  done < <(sort -u <<<"$ids")
  return 0
}

# Every refusal comes before anything changes, all of them at once.
refusals=()
if [ "$purge" = 1 ]; then
  installed="$(installed_connections)"
  if [ -n "$installed" ]; then
    text="profiles are still installed under $root:"$'\n'"$installed"$'\n'
    text+="remove each first: in its owner's desktop (the bin beside its row, then 断开并删除), or with the command beside it"
    if [ "${#entries[@]}" -eq 0 ]; then
      text+=$'\n'"(those commands need the installation and its service manager: lay it out again first with: $install_again)"
    fi
    refusals+=("$text")
  fi
  if [ "${#entries[@]}" -eq 0 ]; then
    scms="$(root_scms)"
    [ -z "$scms" ] || refusals+=("a service manager still runs for $root (pid $(echo $scms)); stop it first: sudo kill $(echo $scms)")
  fi
  mounts="$(mounts_under_root)"
  [ -z "$mounts" ] || refusals+=("folders are mounted under $root:"$'\n'"$(sed 's/^/  /' <<<"$mounts")"$'\n'"unmount each first: sudo umount PATH")
  # Every file under the root counts.
  targets="$(mktemp)" services_of="$(mktemp)"
  trap 'rm -f -- "$targets" "$services_of"' EXIT
  find -P "$root" -xdev -type f -printf '%D:%i\t%p\n' 2>/dev/null >"$targets" || true
  # shellcheck disable=SC2046
  descendants $(root_scms) >"$services_of"
  running="$(running_programs "$targets" /dev/null "$services_of")"
  rm -f -- "$targets" "$services_of"
else
  # The files the uninstall removes; the service manager's services are its
  # own to stop.
  targets="$(mktemp)" spared="$(mktemp)"
  trap 'rm -f -- "$targets" "$spared"' EXIT
  for line in "${entries[@]}"; do
    [ "${line%%$'\t'*}" = file ] || continue
    f="${line#*$'\t'}"
    case "$f" in /usr/local/sbin/tarnvex-scm | /usr/local/lib/systemd/system/tarnvex-scm.service) ;; *) under_root "$f" || continue ;; esac
    [ -f "$f" ] && [ ! -L "$f" ] && printf '%s\t%s\n' "$(stat -c '%d:%i' -- "$f")" "$f"
  done >"$targets"
  for copy in "$engine_dir"/tarnvex-*.exe; do
    [ -f "$copy" ] && [ ! -L "$copy" ] && ! copy_kept "$copy" || continue
    printf '%s\t%s\n' "$(stat -c '%d:%i' -- "$copy")" "$copy"
  done >>"$targets"
  # shellcheck disable=SC2046
  descendants $(root_scms) >"$spared"
  running="$(running_programs "$targets" "$spared")"
  rm -f -- "$targets" "$spared"
fi
[ -z "$running" ] || refusals+=("programs of the installation still run:"$'\n'"$running"$'\n'"$(running_hint)")
if [ "${#refusals[@]}" -ne 0 ]; then
  {
    echo "uninstall.sh: refused; nothing was changed:"
    printf '%s\n' "${refusals[@]}"
    echo "then run again: $again$([ "$purge" = 0 ] || echo " --purge")"
  } >&2
  exit 1
fi
if [ "$purge" = 1 ]; then
  # Marked before anything goes: from here on a rerun finds the root by it.
  if [ ! -f "$marker" ] || [ -L "$marker" ]; then
    rm -f -- "$marker"
    (set -o noclobber && echo "a purge of this root began; run again: $again --purge" >"$marker") ||
      die "could not make $marker"
  fi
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

if [ "${#entries[@]}" -ne 0 ]; then
  for copy in "$engine_dir"/tarnvex-*.exe; do
    [ -f "$copy" ] && [ ! -L "$copy" ] || continue
    if copy_kept "$copy"; then
      echo "kept the engine copy $copy (an installed profile runs it)"
    else
      remove_file "$copy"
      [ -e "$copy" ] || echo "removed the engine copy $copy (no installed profile runs it)"
    fi
  done
fi

# The manifest goes last, and only when everything it lists is gone: a rerun
# finishes what this one could not.
if [ "${#entries[@]}" -ne 0 ] && [ "${#left[@]}" -eq 0 ]; then remove_file "$manifest"; fi
# Folders deepest first; one that still holds data stays.
for ((i = ${#dirs[@]} - 1; i >= 0; i--)); do
  d="${dirs[$i]}"
  [ -d "$d" ] && [ ! -L "$d" ] && rmdir -- "$d" 2>/dev/null || true
done
if [ "${#left[@]}" -ne 0 ]; then
  echo "uninstall.sh: could not remove these (left in place, with the manifest when they are its entries; remove them, then run again: $again$([ "$purge" = 0 ] || echo " --purge")):" >&2
  printf '  %s\n' "${left[@]}" >&2
  exit 1
fi

if [ "$purge" = 1 ]; then
  # No account may change the tree while it goes: each folder, from the top
  # down, is made root's and closed to everyone else before what is in it is
  # read, so nothing can be made, renamed or swapped for a link in a folder
  # still to be removed (also by a process already inside it). Nothing is
  # followed: find and rm never follow links, chown is told not to, and
  # chmod only meets folders no one else can change any more. A folder
  # already root's and closed to others needs nothing.
  if [ -d "$root" ] && [ ! -L "$root" ]; then
    problems="$(
      {
        chown -h 0:0 -- "$root" && chmod 0700 -- "$root"
        find -P "$root" -xdev -mindepth 1 -type d \( ! -user 0 -o ! -group 0 -o -perm /022 \) \
          -exec chown -h 0:0 -- {} \; -exec chmod 0700 -- {} \;
        find -P "$root" -mindepth 1 -maxdepth 1 ! -name purge-unfinished -exec rm -rf --one-file-system -- {} +
      } 2>&1 >/dev/null
    )" || true
    if [ -n "$(find -P "$root" -mindepth 1 -maxdepth 1 ! -name purge-unfinished -print -quit 2>/dev/null)" ]; then
      {
        echo "uninstall.sh: could not remove everything under $root (the rest stays, marked by $marker):"
        printf '%s\n' "$problems" | sed 's/^/  /' | head -20
        echo "see what is left (find $(q "$root")) and why (above), deal with it, then run again: $again --purge"
      } >&2
      exit 1
    fi
    rm -f -- "$marker"
    rmdir -- "$root" || die "could not remove $root itself; run again: $again --purge"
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
  installed="$(installed_connections)"
  if [ -n "$installed" ]; then
    echo "still installed (a purge is refused until each is removed):"
    printf '%s\n' "$installed"
    echo "to remove everything: lay the installation out again ($install_again), remove each with the command beside it (or in its owner's desktop), then run: $again --purge"
  else
    echo "to remove these too, run: $again --purge"
  fi
fi

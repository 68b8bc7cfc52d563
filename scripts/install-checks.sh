# Checks shared by scripts/install.sh and scripts/uninstall.sh (sourced, not
# run): a platform root and what is in it count only while no account but
# root can change them. Both scripts define die().

# owned_by_root_alone PATH: a folder or file (never a link) owned by root and
# writable by no one else: others may not write, and the group bits (the
# access list's mask, when it has one) allow writing only to root and root's
# group (the administrators).
owned_by_root_alone() {
  local owner group mode tag who perms
  [ ! -L "$1" ] && [ -e "$1" ] || return 1
  read -r owner group mode < <(stat -c '%u %g %a' -- "$1") || return 1
  [ "$owner" = 0 ] && [ $((0$mode & 02)) -eq 0 ] || return 1
  [ $((0$mode & 020)) -ne 0 ] || return 0
  command -v getfacl >/dev/null || { [ "$group" = 0 ]; return; }
  while IFS=: read -r tag who perms; do
    case "$perms" in *w*) ;; *) continue ;; esac
    case "$tag" in
      user) [ -z "$who" ] || [ "$who" = 0 ] || return 1 ;;
      group) [ "${who:-$group}" = 0 ] || return 1 ;;
    esac
  done < <(getfacl -cpn -- "$1" 2>/dev/null)
}

# resolve_root GIVEN MAKE: sets `root` to the platform root GIVEN after
# checking the way to it, and `root_made` to 1 when it was made here (MAKE 1
# makes a missing root and missing folders above it, each mode 0755; MAKE 0
# dies instead). GIVEN is an absolute path without "." or ".."; a link in it
# must be root's, and the root itself is never a link. Every folder above it
# is root's and writable by no one else, or sticky (as /tmp: no one else can
# rename or remove what root makes in it); the root itself is root's and
# writable by no one else, or made here.
resolve_root() {
  local given="$1" make="$2" p="" c base parent name q owner mode type
  local -a parts missing=()
  root_made=0
  case "$given" in /*) ;; *) die "the root must be an absolute path" ;; esac
  case "$given" in *$'\n'*) die "the root must not hold a line break" ;; esac
  case "$given/" in */./* | */../*) die "the root must be a plain path (no . or .. in it)" ;; esac
  given="$(printf '%s' "$given" | tr -s /)"
  given="${given%/}"
  [ -n "$given" ] || die "the root cannot be /"
  IFS=/ read -r -a parts <<<"${given#/}"
  for c in "${parts[@]}"; do
    p="$p/$c"
    [ -L "$p" ] || continue
    [ "$p" != "$given" ] || die "$given is a link; give the folder itself as the root"
    [ "$(stat -c %u -- "$p")" = 0 ] || die "$p is a link of another account; choose another root"
  done
  parent="$(dirname -- "$given")" name="$(basename -- "$given")"
  base="$parent"
  while [ ! -e "$base" ] && [ ! -L "$base" ]; do
    missing=("$(basename -- "$base")" "${missing[@]}")
    base="$(dirname -- "$base")"
  done
  base="$(realpath -e -- "$base")" || die "cannot follow the way to $given"
  q="$base"
  while :; do
    read -r owner mode type < <(stat -c '%u %a %F' -- "$q")
    [ "$type" = directory ] || die "$q is not a folder"
    [ "$owner" = 0 ] || die "$q is not owned by root; choose another root"
    if [ $((0$mode & 022)) -ne 0 ] && [ $((0$mode & 01000)) -eq 0 ]; then
      die "$q is writable by other accounts; choose another root"
    fi
    [ "$q" = / ] && break
    q="$(dirname -- "$q")"
  done
  for c in "${missing[@]}"; do
    [ "$make" = 1 ] || die "no installation under $given ($base/$c is missing)"
    base="${base%/}/$c"
    mkdir -m 0755 -- "$base" || die "could not make $base"
  done
  root="${base%/}/$name"
  if [ -L "$root" ]; then
    die "$root is a link; give the folder itself as the root"
  elif [ -e "$root" ]; then
    [ -d "$root" ] || die "$root is not a folder"
    owned_by_root_alone "$root" ||
      die "$root is owned or writable by an account other than root; remove it or choose another root"
  elif [ "$make" = 1 ]; then
    mkdir -m 0755 -- "$root" || die "could not make $root (did another account make it first?)"
    root_made=1
  else
    die "no installation under $root"
  fi
}

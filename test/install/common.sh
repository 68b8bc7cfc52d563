# The set-up the install tests share; sourced by each with `name` set to the
# test's short name (its account and work folder are named after it):
# parses --build DIR [--scripts DIR], skips (exit 77) unless root, makes an
# ordinary account ($user) and a work folder ($work), and at the end
# uninstalls every root listed in `roots`, stops their service managers and
# removes the account and the folder. fail() counts a failure.
build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(realpath "${2:?}")"; shift 2 ;;
    --scripts) scripts="$(realpath "${2:?}")"; shift 2 ;;
    *) echo "usage: $(basename "$0") --build DIR [--scripts DIR]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "skipped: run as root"; exit 77; }
[ -n "$build" ] || { echo "$(basename "$0"): --build DIR" >&2; exit 2; }

# The account and the folder carry this shell's mark, p<pid>t<start time>
# (as the C++ tests' do, platform::testing::OwnerMark): what a killed run
# left is removed by the next run's sweep (tv-sweep-leftovers).
mark="p$$t$(sed 's/^.*) //' "/proc/$$/stat" | cut -d' ' -f20)"
user="tv$name$mark"
work="$(mktemp -d "/tmp/tv$name-$mark-XXXXXX")"
chmod 0755 "$work"
roots=()
cleanup() {
  local r p
  for r in "${roots[@]}"; do
    [ -f "$r/install-manifest.txt" ] && bash "$scripts/uninstall.sh" --root "$r" --build "$build" >/dev/null 2>&1
    # Whatever service manager still runs for a root of this test.
    for p in $(pgrep -x tarnvex-scm); do
      tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | grep -qxF -- "$r" && kill -KILL "$p"
    done
  done
  getent passwd "$user" >/dev/null && userdel --force "$user" 2>/dev/null
  rm -rf -- "$work"
}
trap cleanup EXIT
useradd --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" || exit 1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

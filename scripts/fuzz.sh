#!/usr/bin/env bash
# Builds the fuzz targets with clang-16 and libFuzzer and runs one of them.
#
#   scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...]
#       Fuzzes fuzz/targets/TARGET.cc for SECONDS (default 60), starting from
#       the checked-in corpus fuzz/corpus/TARGET/. New inputs go to
#       $FUZZ_DIR/corpus/TARGET (not into the repository); a crash, leak or
#       broken property is saved under $FUZZ_DIR/artifacts/TARGET/.
#       Give SECONDS as 0 and -runs=N to stop after N inputs instead.
#   scripts/fuzz.sh list       the targets
#   scripts/fuzz.sh seeds [TARGET...]   writes fresh seed inputs into fuzz/corpus/
#
# FUZZ_DIR is the build folder (default build-fuzz in the repository).
# clang-16 and its libFuzzer runtime are installed on first use; CI does not
# need them (it replays the corpus in the g++ sanitizer build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${FUZZ_DIR:-$root/build-fuzz}"

usage() {
  echo "usage: scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...] | list | seeds [TARGET...]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
what="$1"
shift

targets() {
  sed -n 's/^tv_fuzz_target(\([a-z0-9_]*\).*/\1/p' "$root/fuzz/CMakeLists.txt"
}
if [ "$what" = list ]; then
  targets
  exit 0
fi
if [ "$what" != seeds ] && ! targets | grep -qx "$what"; then
  echo "fuzz: no target \"$what\"; targets: $(targets | tr '\n' ' ')" >&2
  exit 2
fi

# The toolchain: Debian's clang-16 with the libFuzzer and sanitizer runtimes,
# and the symbolizer that turns reports into source lines.
missing=()
for pkg in clang-16 libclang-rt-16-dev llvm-16; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)" != installed ]; then
    missing+=("$pkg")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "fuzz: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}"

# One build at a time in the build folder: several fuzzers may start at once.
mkdir -p "$dir"
build() {
  (
    flock 8
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
      -DTV_FUZZ=ON -DTV_BUILD_BENCH=OFF >/dev/null
    cmake --build "$dir" --target "$1"
  ) 8>"$dir/.build.lock"
}

if [ "$what" = seeds ]; then
  build fuzz_seeds
  "$dir/fuzz/fuzz_seeds" "$root/fuzz/corpus" "$@"
  exit 0
fi

build "fuzz_$what"

seconds="${1:-60}"
[ $# -ge 1 ] && shift
case "$seconds" in *[!0-9]*) usage ;; esac

work="$dir/corpus/$what"
artifacts="$dir/artifacts/$what"
mkdir -p "$work" "$artifacts"
seed="$root/fuzz/corpus/$what"
mkdir -p "$seed"

log="$dir/fuzz-$what.log"
echo "fuzz: running $what (log: $log)"
set +e
"$dir/fuzz/fuzz_$what" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$@" "$work" "$seed" >"$log" 2>&1
status=$?
set -e
runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
if [ "$status" -eq 0 ]; then
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || true
  echo "fuzz: $what ran ${runs:-?} inputs, no fault"
else
  tail -n 80 "$log" >&2
  echo "fuzz: $what FAILED after ${runs:-?} inputs (exit $status); inputs in $artifacts/" >&2
  echo "fuzz: once fixed, copy the input into fuzz/corpus/$what/ so the replay test keeps it" >&2
fi
exit "$status"

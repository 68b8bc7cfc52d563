#!/usr/bin/env bash
# Configures and builds one build tree: everything, or only TARGETs.
#   scripts/build.sh [release|asan] [build-dir] [TARGET...]
# TV_DEBUG_INFO=full|lines|none overrides the debug information: the release
# build keeps full by default, the sanitizer build has line tables, which is
# all its reports use. TV_UNITY=ON compiles each target's sources in batches
# (cmake/unity.cmake): far less work for a whole build, more for a rebuild
# after a one-file change. TV_TEST_CODE_OPT (e.g. -O1) sets the optimisation
# of the test programs' own sources.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-release}"
targets=("${@:3}")
case "$kind" in
  release) dir="${2:-$root/build}"
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DTV_DEBUG_INFO=${TV_DEBUG_INFO:-}") ;;
  asan) dir="${2:-$root/build-asan}"
    flags=(-DCMAKE_BUILD_TYPE=Debug -DTV_SANITIZE=ON -DTV_BUILD_BENCH=OFF "-DTV_DEBUG_INFO=${TV_DEBUG_INFO:-lines}") ;;
  *) echo "usage: build.sh [release|asan] [dir] [target...]" >&2; exit 2 ;;
esac
flags+=("-DTV_UNITY=${TV_UNITY:-OFF}" "-DTV_TEST_CODE_OPT=${TV_TEST_CODE_OPT:-}")
jobs="$(nproc)"
cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$dir" -j "$jobs"
fi

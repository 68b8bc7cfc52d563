#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [release|asan] [build-dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-release}"
case "$kind" in
  release) dir="${2:-$root/build}"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) dir="${2:-$root/build-asan}"; flags=(-DCMAKE_BUILD_TYPE=Debug -DTV_SANITIZE=ON -DTV_BUILD_BENCH=OFF) ;;
  *) echo "usage: build.sh [release|asan] [dir]" >&2; exit 2 ;;
esac
jobs="$(nproc)"
cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"

#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test: once in the normal
# build and once in the AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
jobs="$(nproc)"

"$root/scripts/build.sh" release
(cd "$root/build" && ctest --output-on-failure -j "$jobs" --timeout 600)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/ubsan.supp"
"$root/scripts/build.sh" asan
(cd "$root/build-asan" && ctest --output-on-failure -j "$jobs" --timeout 900)

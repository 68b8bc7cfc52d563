#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the engine's main job.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release
"$root/build/cmd/tarnvex/tarnvex" selftest
"$root/scripts/demo.sh" --build "$root/build"

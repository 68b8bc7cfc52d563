#!/usr/bin/env bash
# Bulk TCP throughput (iperf3) through a real tunnel between two network
# namespaces (the manager and engine services under the service manager in
# one, a server endpoint in the other), beside wireguard-go between the same
# namespaces in the same run; prints both, their ratio, the CPU each side
# used and the idle resident memory of the engine and manager services.
# Needs root, iperf3 and wireguard-go.
#   scripts/bench-tunnel.sh [build-dir] [seconds-per-run]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build}"
bench="$dir/internal/vpn/vpn_tunnel_bench"
if [ ! -x "$bench" ]; then
  echo "bench-tunnel: $bench not found; build first (scripts/build.sh release)" >&2
  exit 1
fi
for tool in iperf3 wireguard-go; do
  command -v "$tool" >/dev/null || { echo "bench-tunnel: $tool not found (scripts/setup.sh installs it)" >&2; exit 1; }
done
TV_BENCH_SECONDS="${2:-10}" exec "$bench" --gtest_brief=1

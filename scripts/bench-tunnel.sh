#!/usr/bin/env bash
# A real tunnel between two network namespaces (the manager and engine
# services under the service manager in one, a server endpoint in the other)
# beside wireguard-go between the same namespaces, in one run whose rounds
# alternate between the two: TCP throughput with 1 and 4 streams (iperf3),
# CPU seconds per Gbit, ping p50/p99 under one bulk stream and UDP loss at
# 50 Mbit/s; prints the medians with their ratios, the load average before
# and after (on a shared machine only the ratios count) and the idle resident
# memory of the engine and manager services. Needs root, iperf3 and
# wireguard-go.
#   scripts/bench-tunnel.sh [build-dir] [seconds-per-measurement] [rounds]
# TV_BENCH_UDP_SECONDS in the environment gives the UDP loss measurement a
# length of its own (loss in rare bursts shows only over minutes).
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
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
rc=0
TV_BENCH_SECONDS="${2:-10}" TV_BENCH_ROUNDS="${3:-3}" "$bench" --gtest_brief=1 || rc=$?
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$rc"

#!/usr/bin/env bash
# A real tunnel between two network namespaces (the manager and engine
# services under the service manager in one, a server endpoint in the other)
# beside wireguard-go between the same namespaces, in one run whose rounds
# alternate between the two: TCP throughput with 1 and 4 streams (iperf3)
# uploaded and downloaded, CPU seconds per Gbit each way, ping p50/p99/max and
# pings lost beside one bulk stream each way (and once more for the tunnel,
# its bulk stream held to the rate wireguard-go's carried beside its pings,
# so that the round trips of the two compare at one load) and UDP loss at 50
# and at 200 Mbit/s. After each round it prints the transport counters of the
# server's session under that round's load (round trip, congestion window,
# datagrams lost, probe timeouts, datagrams dropped before sending or unread)
# and what the kernel of each namespace counted meanwhile (UDP datagrams and
# their buffer drops, each device's drops); at the end the medians with their
# ratios (the losses side by side), the load average before and after (on a
# shared machine only the ratios count) and the idle resident memory of the
# engine and manager services. Needs root, iperf3 and wireguard-go.
#   scripts/bench-tunnel.sh [--busy CPUS] [--profile DIR] [build-dir] [seconds-per-measurement] [rounds]
# --busy CPUS (a list as taskset takes it, e.g. 0-5) is the busy case: the
# benchmark, both tunnels and everything they start run on those CPUs only,
# beside one CPU-bound process per CPU of the list on the same CPUs, each in
# a session of its own like any other program (the kernel gives each session
# its own scheduling group; the tunnel's services and wireguard-go have
# theirs too).
# --profile DIR runs the tunnel alone, one bulk stream up and one down, with
# perf recording the client's services and the server endpoint into DIR
# (client-upload.data, server-download.data, ...; TV_BENCH_PERF gives perf
# record's options, -g unless set), and prints each process's CPU seconds
# and the throughput over the recording; read them with perf report -i.
# TV_BENCH_UDP_SECONDS in the environment gives the UDP loss measurements a
# length of their own (loss in rare bursts shows only over minutes).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
busy=""
if [ "${1:-}" = "--busy" ]; then
  busy="${2:?bench-tunnel: --busy needs a CPU list, e.g. 0-5}"
  shift 2
fi
profile=""
if [ "${1:-}" = "--profile" ]; then
  profile="${2:?bench-tunnel: --profile needs a folder}"
  shift 2
  mkdir -p "$profile"
  profile="$(cd "$profile" && pwd)"
  command -v perf >/dev/null || { echo "bench-tunnel: perf not found (Debian's linux-perf)" >&2; exit 1; }
fi
dir="${1:-$root/build}"
bench="$dir/internal/vpn/vpn_tunnel_bench"
if [ ! -x "$bench" ]; then
  echo "bench-tunnel: $bench not found; build first (scripts/build.sh release)" >&2
  exit 1
fi
for tool in iperf3 wireguard-go; do
  command -v "$tool" >/dev/null || { echo "bench-tunnel: $tool not found (scripts/setup.sh installs it)" >&2; exit 1; }
done
pin=()
hogs=()
stop_hogs() {
  local p
  for p in "${hogs[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${hogs[@]}"; do wait "$p" 2>/dev/null || true; done
  hogs=()
}
trap stop_hogs EXIT
if [ -n "$busy" ]; then
  command -v taskset >/dev/null || { echo "bench-tunnel: taskset not found" >&2; exit 1; }
  taskset -c "$busy" true || { echo "bench-tunnel: bad CPU list $busy" >&2; exit 1; }
  ncpu=$(taskset -c "$busy" nproc)
  for _ in $(seq 1 "$ncpu"); do
    taskset -c "$busy" setsid bash -c 'while :; do :; done' &
    hogs+=("$!")
  done
  pin=(taskset -c "$busy")
  echo "busy case: CPUs $busy, $ncpu CPU-bound processes beside the benchmark"
fi
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
rc=0
filter=TunnelBench.TunnelBesideWireGuard
[ -z "$profile" ] || filter=TunnelBench.Profile
TV_BENCH_PROFILE="$profile" TV_BENCH_SECONDS="${2:-10}" TV_BENCH_ROUNDS="${3:-3}" "${pin[@]}" "$bench" \
  --gtest_brief=1 --gtest_filter="$filter" || rc=$?
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
stop_hogs
exit "$rc"

#!/usr/bin/env bash
# Times a full VPN session set-up (BM_SessionSetup: QUIC, hybrid TLS 1.3 and
# both identity proofs at both ends, over loopback) beside a plain TLS 1.3
# handshake (`openssl s_time -new` against `openssl s_server -tls1_3 -groups
# X25519` with an Ed25519 certificate, TCP loopback). The two run in
# interleaved pairs in one run, so a busy machine slows both alike; prints
# each pair and the median ratio of wall time per set-up (ours / plain TLS).
#   scripts/bench-session.sh [build-dir] [pairs] [seconds-per-side]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build}"
pairs="${2:-8}"
seconds="${3:-2}"
bench="$dir/internal/tunnel/vpn_session_bench"
if [ ! -x "$bench" ]; then
  echo "bench-session: $bench not found; build first (scripts/build.sh release)" >&2
  exit 1
fi
command -v openssl >/dev/null || { echo "bench-session: openssl not found" >&2; exit 1; }

work="$(mktemp -d)"
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
openssl req -x509 -new -key "$work/key.pem" -subj /CN=bench.invalid -days 2 \
  -out "$work/cert.pem" 2>/dev/null

# A free TCP port on loopback: try a few at random until s_server stays up.
for _ in $(seq 1 20); do
  port=$((20000 + RANDOM % 40000))
  openssl s_server -tls1_3 -groups X25519 -cert "$work/cert.pem" -key "$work/key.pem" \
    -accept "127.0.0.1:$port" -naccept 100000000 -quiet >/dev/null 2>"$work/server.err" &
  server=$!
  ready=""
  for _ in $(seq 1 50); do
    if ! kill -0 "$server" 2>/dev/null; then break; fi
    if echo | openssl s_client -connect "127.0.0.1:$port" -tls1_3 >/dev/null 2>&1; then
      ready=1
      break
    fi
    sleep 0.1
  done
  [ -n "$ready" ] && break
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
done
if [ -z "$server" ]; then
  echo "bench-session: openssl s_server did not start: $(cat "$work/server.err")" >&2
  exit 1
fi

# Wall microseconds per plain TLS 1.3 handshake (connect, handshake, close),
# timed around s_time itself since it reports whole seconds only.
plain_us() {
  local start end out n
  start=$(date +%s%N)
  out=$(openssl s_time -connect "127.0.0.1:$port" -new -time "$seconds" 2>&1)
  end=$(date +%s%N)
  n=$(echo "$out" | sed -n 's/^\([0-9]\+\) connections in [0-9.]\+s;.*/\1/p' | head -1)
  if [ -z "$n" ] || [ "$n" -eq 0 ]; then
    echo "bench-session: s_time failed: $out" >&2
    return 1
  fi
  echo $(((end - start) / 1000 / n))
}

# Wall microseconds per session set-up.
session_us() {
  "$bench" --benchmark_filter='^BM_SessionSetup/' --benchmark_min_time="$seconds" \
    --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
b = [x for x in json.load(sys.stdin)["benchmarks"] if x["name"].startswith("BM_SessionSetup")][0]
scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
print(int(b["real_time"] * scale))'
}

printf '%-5s %14s %14s %8s\n' pair session_us plain_tls_us ratio
ratios=()
for i in $(seq 1 "$pairs"); do
  if [ $((i % 2)) -eq 1 ]; then
    s=$(session_us)
    p=$(plain_us)
  else
    p=$(plain_us)
    s=$(session_us)
  fi
  r=$(python3 -c "print(f'{$s / $p:.2f}')")
  ratios+=("$r")
  printf '%-5s %14s %14s %8s\n' "$i" "$s" "$p" "$r"
done
python3 - "${ratios[@]}" <<'PY'
import statistics, sys
r = sorted(float(x) for x in sys.argv[1:])
print(f"median ratio (session set-up / plain TLS 1.3 handshake): {statistics.median(r):.2f}x "
      f"(min {r[0]:.2f}, max {r[-1]:.2f}, {len(r)} pairs)")
PY

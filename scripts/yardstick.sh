#!/usr/bin/env bash
# A fixed single-core workload that says how fast this machine is, so that
# the minutes of runs on different machines can be compared: 1000 TLS 1.3
# handshakes (X25519, an Ed25519 certificate), client and server in one
# process through memory buffers, pinned to one core. Three rounds; the
# fastest counts (whatever else runs on the core only slows a round down).
# Prints "yardstick: <seconds> s for 1000 TLS 1.3 handshakes ..." with the
# load averages, and writes the seconds to OUT when given.
#   scripts/yardstick.sh [--core N] [--out FILE]
set -euo pipefail
core="" out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --core) core="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    *) echo "usage: yardstick.sh [--core N] [--out FILE]" >&2; exit 2 ;;
  esac
done
# The first core this shell may run on.
[ -n "$core" ] || core="$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')"
command -v openssl >/dev/null || { echo "yardstick: openssl not found" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
openssl req -x509 -new -key "$work/key.pem" -subj /CN=yardstick.invalid -days 2 -out "$work/cert.pem" 2>/dev/null
cat > "$work/handshakes.py" <<'PY'
import ssl, sys, time
cert, key, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
server.minimum_version = server.maximum_version = ssl.TLSVersion.TLSv1_3
server.load_cert_chain(cert, key)
client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
client.minimum_version = client.maximum_version = ssl.TLSVersion.TLSv1_3
client.load_verify_locations(cert)
client.check_hostname = False

def step(end):
    try:
        end.do_handshake()
        return True
    except ssl.SSLWantReadError:
        return False

def handshake():
    c_in, c_out, s_in, s_out = (ssl.MemoryBIO() for _ in range(4))
    c = client.wrap_bio(c_in, c_out, server_side=False)
    s = server.wrap_bio(s_in, s_out, server_side=True)
    c_done = s_done = False
    for _ in range(16):
        c_done = c_done or step(c)
        s_in.write(c_out.read())
        s_done = s_done or step(s)
        c_in.write(s_out.read())
        if c_done and s_done:
            return
    raise SystemExit("yardstick: a handshake did not complete")

start = time.perf_counter()
for _ in range(n):
    handshake()
print(f"{time.perf_counter() - start:.3f}")
PY
n=1000
times=()
for _ in 1 2 3; do
  times+=("$(taskset -c "$core" python3 "$work/handshakes.py" "$work/cert.pem" "$work/key.pem" "$n")")
done
best="$(printf '%s\n' "${times[@]}" | sort -n | head -n 1)"
printf 'yardstick: %s s for %d TLS 1.3 handshakes (%.2f ms a handshake) on core %s; rounds %s; load %s\n' \
  "$best" "$n" "$(python3 -c "print($best * 1000 / $n)")" "$core" "${times[*]}" "$(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "$out" ]; then
  mkdir -p "$(dirname "$out")"
  echo "$best" > "$out"
fi

#!/usr/bin/env bash
# Runs the ML-DSA-65 / ML-KEM-768 benchmark program beside the same operations
# of the OpenSSL 4.0 build bundled with Python `cryptography`, in one run, and
# prints each operation's time and the ratio (theirs / ours: above 1 means
# ours is faster).
#   scripts/bench-pqc.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build}"
bench="$dir/internal/pqc/pqc_bench"
if [ ! -x "$bench" ]; then
  echo "bench-pqc: $bench not found; build first (scripts/build.sh release)" >&2
  exit 1
fi
if ! python3 -c 'from cryptography.hazmat.primitives.asymmetric import mldsa, mlkem' 2>/dev/null; then
  echo "bench-pqc: Python cryptography with ML-DSA/ML-KEM is missing; cannot compare" >&2
  exit 1
fi
ours="$(mktemp)"
trap 'rm -f "$ours"' EXIT
"$bench" --benchmark_filter='MlDsa65|MlKem768' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$ours"
python3 - "$ours" <<'PY'
import json, sys, time
from cryptography.hazmat.primitives.asymmetric import mldsa, mlkem

def per_op(fn, min_time=0.5):
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        dt = time.perf_counter() - t0
        if dt >= min_time:
            return dt / n * 1e9
        n *= 2

def best_of(fn, reps=3):
    return min(per_op(fn) for _ in range(reps))

msg = b"\x42" * 32
dsa = mldsa.MLDSA65PrivateKey.from_seed_bytes(b"\x01" * 32)
dsa_pub = dsa.public_key()
sig = dsa.sign(msg)
kem = mlkem.MLKEM768PrivateKey.from_seed_bytes(b"\x01" * 64)
kem_pub = kem.public_key()
_, ct = kem_pub.encapsulate()
seeds = [bytes([i]) * 32 for i in range(256)]
kseeds = [bytes([i]) * 64 for i in range(256)]
it = {"d": 0, "k": 0}
def dsa_keygen():
    it["d"] = (it["d"] + 1) & 255
    mldsa.MLDSA65PrivateKey.from_seed_bytes(seeds[it["d"]])
def kem_keygen():
    it["k"] = (it["k"] + 1) & 255
    mlkem.MLKEM768PrivateKey.from_seed_bytes(kseeds[it["k"]])

theirs = {
    "BM_MlDsa65_KeyGen": best_of(dsa_keygen),
    "BM_MlDsa65_Sign": best_of(lambda: dsa.sign(msg)),
    "BM_MlDsa65_Verify": best_of(lambda: dsa_pub.verify(sig, msg)),
    "BM_MlKem768_KeyGen": best_of(kem_keygen),
    "BM_MlKem768_Encaps": best_of(lambda: kem_pub.encapsulate()),
    "BM_MlKem768_Decaps": best_of(lambda: kem.decapsulate(ct)),
}
ours = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        unit = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        ours[b["run_name"]] = b["real_time"] * unit
print(f"{'operation':<22}{'ours (us)':>12}{'OpenSSL 4.0 (us)':>18}{'ratio':>8}")
for name, t in theirs.items():
    o = ours.get(name)
    if o is None:
        print(f"{name:<22}{'-':>12}{t/1e3:>18.1f}{'-':>8}")
        continue
    print(f"{name[3:]:<22}{o/1e3:>12.1f}{t/1e3:>18.1f}{t/o:>8.2f}")
print("ratio = OpenSSL time / our time (>= 1: ours is at least as fast)")
PY

#!/usr/bin/env python3
"""Test-only oracle: answers the differential tests of this package with the
ML-DSA-65 / ML-KEM-768 / Ed25519 / X25519 of Python `cryptography`.

    oracle_test.py REQUEST.json RESPONSE.json

Exit status 3 (with a message on stderr) when the library or one of the
algorithms is missing, so the caller can skip.
"""
import json
import sys

try:
    from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa, mlkem, x25519
except ImportError as e:  # the library or the algorithms are missing
    print(f"python cryptography with ML-DSA/ML-KEM not available: {e}", file=sys.stderr)
    sys.exit(3)
from cryptography.exceptions import InvalidSignature


def h(b):
    return b.hex()


def u(s):
    return bytes.fromhex(s)


def verify_dsa(pub, sig, msg, ctx):
    try:
        pub.verify(sig, msg, ctx)
        return True
    except InvalidSignature:
        return False


def main():
    req = json.load(open(sys.argv[1]))
    out = {"mldsa": [], "mlkem": [], "ed25519": [], "x25519": []}
    for c in req["mldsa"]:
        key = mldsa.MLDSA65PrivateKey.from_seed_bytes(u(c["seed"]))
        pub = key.public_key()
        msg, ctx, sig = u(c["msg"]), u(c["ctx"]), u(c["our_sig"])
        other_ctx = ctx[:-1] if ctx else b"x"
        out["mldsa"].append({
            "pk": h(pub.public_bytes_raw()),
            "verifies_ours": verify_dsa(pub, sig, msg, ctx),
            "verifies_ours_other_ctx": verify_dsa(pub, sig, msg, other_ctx),
            "their_sig": h(key.sign(msg, ctx)),
        })
    for c in req["mlkem"]:
        key = mlkem.MLKEM768PrivateKey.from_seed_bytes(u(c["seed"]))
        ss, ct = key.public_key().encapsulate()
        out["mlkem"].append({
            "ek": h(key.public_key().public_bytes_raw()),
            "decaps_ours": h(key.decapsulate(u(c["our_ct"]))),
            "their_ct": h(ct),
            "their_ss": h(ss),
        })
    for c in req["ed25519"]:
        key = ed25519.Ed25519PrivateKey.from_private_bytes(u(c["seed"]))
        out["ed25519"].append({
            "pk": h(key.public_key().public_bytes_raw()),
            "sig": h(key.sign(u(c["msg"]))),
        })
    for c in req["x25519"]:
        key = x25519.X25519PrivateKey.from_private_bytes(u(c["private"]))
        peer = x25519.X25519PublicKey.from_public_bytes(u(c["peer"]))
        out["x25519"].append({
            "pk": h(key.public_key().public_bytes_raw()),
            "shared": h(key.exchange(peer)),
        })
    json.dump(out, open(sys.argv[2], "w"))


if __name__ == "__main__":
    main()

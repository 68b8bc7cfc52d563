#!/usr/bin/env python3
"""The dual proof computed independently with the Python `cryptography`
package. Reads one JSON object on stdin; byte values are base64.

  verify: {ed_public, mldsa_public, context, message, ed_signature, mldsa_signature}
          exits 0 and prints "ok" when both halves verify.
  sign:   {ed_seed, mldsa_seed, context, message}
          prints {ed_public, mldsa_public, ed_signature, mldsa_signature}.
"""
import base64
import json
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa

DOMAIN = b"TrevLon identity proof v1"


def b(v):
    return base64.b64decode(v)


def domain_message(context, message):
    return DOMAIN + b"\x00" + context + b"\x00" + message


def raw(key):
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


req = json.load(sys.stdin)
context = req["context"].encode()
message = b(req["message"])
if sys.argv[1] == "verify":
    ed25519.Ed25519PublicKey.from_public_bytes(b(req["ed_public"])).verify(
        b(req["ed_signature"]), domain_message(context, message))
    mldsa.MLDSA65PublicKey.from_public_bytes(b(req["mldsa_public"])).verify(
        b(req["mldsa_signature"]), message, context)
    print("ok")
elif sys.argv[1] == "sign":
    ed = ed25519.Ed25519PrivateKey.from_private_bytes(b(req["ed_seed"]))
    ml = mldsa.MLDSA65PrivateKey.from_seed_bytes(b(req["mldsa_seed"]))
    enc = lambda x: base64.b64encode(x).decode()  # noqa: E731
    json.dump({
        "ed_public": enc(raw(ed.public_key())),
        "mldsa_public": enc(ml.public_key().public_bytes_raw()),
        "ed_signature": enc(ed.sign(domain_message(context, message))),
        "mldsa_signature": enc(ml.sign(message, context)),
    }, sys.stdout)
else:
    sys.exit("unknown mode")

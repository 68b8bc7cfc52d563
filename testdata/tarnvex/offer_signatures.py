#!/usr/bin/env python3
"""Checks the two signatures of a signed connection offer with the Python
`cryptography` package, from the file's bytes alone.

  offer_signatures.py OFFER_FILE DOMAIN

The signed message is the offer's canonical JSON (members in file order,
compact, "<", ">", "&", U+2028 and U+2029 escaped) with its proof replaced by
the empty proof. Ed25519 signs "TrevLon identity proof v1" 0 DOMAIN 0 message;
ML-DSA-65 signs the message with DOMAIN as its context. Prints "ok".
"""
import base64
import json
import sys

from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa

PROOF_DOMAIN = b"TrevLon identity proof v1"


def canonical(value):
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text.encode()


def main():
    path, domain = sys.argv[1], sys.argv[2].encode()
    with open(path, "rb") as f:
        offer = json.loads(f.read())
    proof = offer["proof"]
    if proof["policy"] != "classical+pqc-required" or proof["context"].encode() != domain:
        sys.exit("unexpected proof policy or context")
    offer["proof"] = {"policy": "", "context": "", "signatures": None}
    message = canonical(offer)

    keys = {k["algorithm"]: k for k in offer["server"]["keys"]}
    sigs = {s["algorithm"]: s for s in proof["signatures"]}
    if set(sigs) != {"Ed25519", "ML-DSA-65"}:
        sys.exit("unexpected signature algorithms: %s" % sorted(sigs))
    for alg in sigs:
        if sigs[alg]["key_id"] != keys[alg]["key_id"]:
            sys.exit("signature key id differs for " + alg)

    ed = ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(keys["Ed25519"]["bytes"]))
    ed.verify(base64.b64decode(sigs["Ed25519"]["bytes"]),
              PROOF_DOMAIN + b"\x00" + domain + b"\x00" + message)
    ml = mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(keys["ML-DSA-65"]["bytes"]))
    ml.verify(base64.b64decode(sigs["ML-DSA-65"]["bytes"]), message, domain)
    print("ok")


main()

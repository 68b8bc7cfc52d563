#!/usr/bin/env python3
"""Writes x25519mlkem768_kat.txt: a known-answer vector for the hybrid key
exchange X25519MLKEM768, computed with Python `cryptography` (independent of
the C++ code under test).

client share = ML-KEM-768 encapsulation key (1184) || X25519 public (32)
server share = ML-KEM-768 ciphertext (1088) || X25519 public (32)
secret       = ML-KEM-768 shared secret (32) || X25519 shared secret (32)
"""
from cryptography.hazmat.primitives.asymmetric import mlkem, x25519
from cryptography.hazmat.primitives import serialization

raw = serialization.Encoding.Raw
pub = serialization.PublicFormat.Raw

mlkem_seed = bytes(range(64))
client_x = bytes((0x40 + i) for i in range(32))
server_x = bytes((0x80 + i) for i in range(32))

dk = mlkem.MLKEM768PrivateKey.from_seed_bytes(mlkem_seed)
ek = dk.public_key().public_bytes(raw, pub)
cx = x25519.X25519PrivateKey.from_private_bytes(client_x)
sx = x25519.X25519PrivateKey.from_private_bytes(server_x)
client_share = ek + cx.public_key().public_bytes(raw, pub)
ss, ct = dk.public_key().encapsulate()
assert dk.decapsulate(ct) == ss
server_share = ct + sx.public_key().public_bytes(raw, pub)
secret = ss + sx.exchange(cx.public_key())
assert len(client_share) == 1216 and len(server_share) == 1120 and len(secret) == 64

with open("x25519mlkem768_kat.txt", "w") as f:
    for name, value in [("mlkem_seed", mlkem_seed), ("client_x25519_private", client_x),
                        ("server_x25519_private", server_x), ("client_share", client_share),
                        ("server_share", server_share), ("secret", secret)]:
        f.write(f"{name} {value.hex()}\n")

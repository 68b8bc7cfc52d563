#!/usr/bin/env python3
"""Reads one DER certificate (base64 on stdin) with the Python
`cryptography` package and prints what it finds as JSON."""
import base64
import json
import sys
import warnings

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

# Common names longer than 64 characters are what the endpoints write.
warnings.simplefilter("ignore", UserWarning)

der = base64.b64decode(sys.stdin.read().strip())
cert = x509.load_der_x509_certificate(der)


def name(n):
    return [[attr.oid.dotted_string, attr.value] for attr in n]


out = {
    "version": cert.version.name,
    "serial": format(cert.serial_number, "x"),
    "subject": name(cert.subject),
    "issuer": name(cert.issuer),
    "not_before": int(cert.not_valid_before_utc.timestamp()),
    "not_after": int(cert.not_valid_after_utc.timestamp()),
    "signature_algorithm": cert.signature_algorithm_oid.dotted_string,
    "extensions": [],
}
key = cert.public_key()
out["public_key_ed25519"] = isinstance(key, ed25519.Ed25519PublicKey)
out["public_key"] = base64.b64encode(
    key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)).decode()
try:
    cert.verify_directly_issued_by(cert)
    out["self_signed"] = True
except Exception as e:  # noqa: BLE001 - any failure is reported
    out["self_signed"] = False
    out["self_signed_error"] = str(e)

for ext in cert.extensions:
    e = {"oid": ext.oid.dotted_string, "critical": ext.critical}
    v = ext.value
    if isinstance(v, x509.KeyUsage):
        e["key_usage"] = [f for f in ("digital_signature", "content_commitment", "key_encipherment",
                                      "data_encipherment", "key_agreement", "key_cert_sign", "crl_sign")
                          if getattr(v, f)]
    elif isinstance(v, x509.ExtendedKeyUsage):
        e["eku"] = [o.dotted_string for o in v]
    elif isinstance(v, x509.BasicConstraints):
        e["ca"] = v.ca
        e["path_length"] = v.path_length
    elif isinstance(v, x509.SubjectAlternativeName):
        e["dns"] = v.get_values_for_type(x509.DNSName)
        e["names"] = len(list(v))
    elif isinstance(v, x509.UnrecognizedExtension):
        e["value"] = v.value.hex()
    out["extensions"].append(e)

json.dump(out, sys.stdout, sort_keys=True)

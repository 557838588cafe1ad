#!/usr/bin/python3
"""HKDF-Expand-Label of RFC 8446 7.1 by python cryptography.
Arguments: hash (256 or 384), secret hex, label, length, updates.
The secret is first moved on by that many "traffic upd" steps; an empty
label prints the moved secret itself."""
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

hash_class = {"256": hashes.SHA256, "384": hashes.SHA384}[sys.argv[1]]


def expand_label(secret, label, length):
    full = b"tls13 " + label.encode()
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + b"\x00"
    return HKDFExpand(hash_class(), length, info).derive(secret)


secret = bytes.fromhex(sys.argv[2])
for _ in range(int(sys.argv[5])):
    secret = expand_label(secret, "traffic upd", hash_class.digest_size)
print((expand_label(secret, sys.argv[3], int(sys.argv[4])) if sys.argv[3] else secret).hex())

#!/usr/bin/python3
"""Builds "KQ" storage records of a key, independently of the library.

usage: kq_record_oracle.py KEY.pem OUTDIR PASSWORD

From an RSA private key in PEM (made by openssl) it writes
  public.kqp1   "KQP1": version 1, flag 0, the SSH public-key blob
  private.kqe1  "KQE1": version 1, flag 1, the IETF SSH2 private-key blob,
                encrypted; SHA-1 over the stored (encrypted) body
  private.kqe2  the same as "KQE2"; SHA-1 over the plain body
and prints "blob=<hex of the SSH public blob>" and "d=<hex of D>".

usage: kq_record_oracle.py --decode RECORD PASSWORD

reads a "KQE2" or "KQP2" record file, decrypts the body of a "KQE2" one under
PASSWORD, checks its SHA-1 and prints "body=<hex of the plain body>" (exit
status 1 when the digest does not hold).
The cipher is 3DES-CBC keyed by SHA-1(password) and four zero bytes, with a
zero IV; a last partial block is XORed with the encryption of the previous
cipher block (the library's CBC tail).
"""
import base64
import hashlib
import os
import struct
import sys

from cryptography.hazmat.primitives import serialization
from Cryptodome.Cipher import DES3


def string(b):
    return struct.pack(">I", len(b)) + b


def bitcount_int(v):
    n = v.bit_length()
    return struct.pack(">I", n) + v.to_bytes((n + 7) // 8, "big")


def mpint(v):
    b = v.to_bytes(v.bit_length() // 8 + 1, "big")
    return string(b)


def cbc(data, password, decrypting):
    """The storage cipher over data, either way."""
    key = hashlib.sha1(password.encode()).digest() + bytes(4)
    ecb = DES3.new(key, DES3.MODE_ECB)
    out = bytearray()
    prev = bytes(8)
    whole = len(data) - len(data) % 8
    for i in range(0, whole, 8):
        block = data[i:i + 8]
        if decrypting:
            out += bytes(a ^ b for a, b in zip(ecb.decrypt(block), prev))
            prev = block
        else:
            prev = ecb.encrypt(bytes(a ^ b for a, b in zip(block, prev)))
            out += prev
    tail = data[whole:]
    if tail:
        stream = ecb.encrypt(prev)
        out += bytes(a ^ b for a, b in zip(tail, stream))
    return bytes(out)


def encrypt(body, password):
    return cbc(body, password, False)


def decrypt(sealed, password):
    return cbc(sealed, password, True)


def decode(path, password):
    with open(path) as f:
        text = "".join(f.read().split())
    header, payload = text[:4], base64.b64decode(text[4:])
    body, digest = payload[:-20], payload[-20:]
    if header == "KQE2":
        body = decrypt(body, password)
    elif header != "KQP2":
        sys.exit("not a KQE2/KQP2 record: " + header)
    if hashlib.sha1(body).digest() != digest:
        sys.exit("digest does not hold")
    print("body=" + body.hex())


def record(header, stored, digest):
    text = header + base64.b64encode(stored + digest).decode()
    return "".join(text[i:i + 64] + "\n" for i in range(0, len(text), 64))


def main():
    if sys.argv[1] == "--decode":
        decode(sys.argv[2], sys.argv[3])
        return
    pem, outdir, password = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(pem, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    pn = key.private_numbers()
    pub = pn.public_numbers
    blob = string(b"ssh-rsa") + mpint(pub.e) + mpint(pub.n)
    integers = b"".join(bitcount_int(v) for v in (pub.e, pn.d, pub.n, pn.iqmp, pn.q, pn.p))
    keydata = struct.pack(">I", len(integers)) + integers
    inner = (string(b"if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}") + string(b"none") +
             string(keydata))
    ietf = struct.pack(">II", 0x3F6FF9EB, 8 + len(inner)) + inner

    public_body = bytes([1, 0]) + blob
    private_body = bytes([1, 1]) + ietf
    sealed = encrypt(private_body, password)
    outputs = {
        "public.kqp1": record("KQP1", public_body, hashlib.sha1(public_body).digest()),
        "private.kqe1": record("KQE1", sealed, hashlib.sha1(sealed).digest()),
        "private.kqe2": record("KQE2", sealed, hashlib.sha1(private_body).digest()),
    }
    for name, text in outputs.items():
        with open(os.path.join(outdir, name), "w") as f:
            f.write(text)
    print("blob=" + blob.hex())
    print("d=" + format(pn.d, "x"))


if __name__ == "__main__":
    main()

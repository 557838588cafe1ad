#!/usr/bin/python3
"""Writes tests/crypto/ec/x25519_vectors.txt: X25519 and Ed25519 cases from
two outside oracles, libsodium (python3-nacl) and OpenSSL (python3-cryptography).

Run by hand with /usr/bin/python3; the output is committed. The inputs come
from a fixed seed, so a rerun writes the same file. Every line holds only
values on which both oracles agree (the script stops otherwise).

Line formats (hex, lower case; "-" for an empty message):
  x25519 <scalar k> <u> <X25519(k, u)>
  ed25519 <seed> <public key> <message> <signature>
Scalars and u values are unclamped random bytes; some u have bit 255 set,
which both oracles ignore. Messages are 0, 1, 63, 64, 65 and 1000 bytes.
"""
import os
import random

import nacl.bindings
import nacl.signing
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey

RNG = random.Random(25519)
RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def rand(n):
    return bytes(RNG.getrandbits(8) for _ in range(n))


def x25519_line(k, u):
    sodium = nacl.bindings.crypto_scalarmult(k, u)
    openssl = X25519PrivateKey.from_private_bytes(k).exchange(X25519PublicKey.from_public_bytes(u))
    assert sodium == openssl, (k.hex(), u.hex())
    return "x25519 %s %s %s" % (k.hex(), u.hex(), sodium.hex())


def ed25519_line(seed, message):
    sodium_key = nacl.signing.SigningKey(seed)
    sodium_pub = sodium_key.verify_key.encode()
    sodium_sig = sodium_key.sign(message).signature
    openssl_key = Ed25519PrivateKey.from_private_bytes(seed)
    openssl_pub = openssl_key.public_key().public_bytes(*RAW)
    openssl_sig = openssl_key.sign(message)
    assert sodium_pub == openssl_pub and sodium_sig == openssl_sig, seed.hex()
    return "ed25519 %s %s %s %s" % (seed.hex(), sodium_pub.hex(), message.hex() or "-", sodium_sig.hex())


def main():
    lines = []
    base = bytes([9]) + bytes(31)
    for i in range(16):
        k = rand(32)
        u = base if i < 4 else bytearray(rand(32))
        if i >= 4 and i % 3 == 0:
            u[31] |= 0x80  # bit 255 set: ignored by RFC 7748
        lines.append(x25519_line(k, bytes(u)))
    for length in (0, 1, 63, 64, 65, 1000):
        for _ in range(3):
            lines.append(ed25519_line(rand(32), rand(length)))
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "x25519_vectors.txt")
    with open(target, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

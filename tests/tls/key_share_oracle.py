#!/usr/bin/python3
"""The key_share tests' independent side: key agreement with python3-cryptography
and libsodium (python3-nacl).

Reads lines "GROUP PUBLIC" (GROUP x25519, secp256r1, secp384r1, secp521r1 or
ffdhe2048; PUBLIC the key_exchange value in hex as TLS 1.3 carries it) and
prints for each "GROUP OWN_PUBLIC SECRET": a fresh key pair of this side, in
the same encoding, and the shared secret of its private key with PUBLIC (the
X coordinate for the curves, the 32 X25519 bytes, g^xy mod p padded to the
length of p). X25519 secrets are computed by both libraries and must agree.
The ffdhe2048 prime is derived here from the formula of RFC 7919 A.1, not
taken from the code under test. Exits non-zero when a public value is refused.
"""
import sys

import nacl.bindings
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import dh, ec, x25519

CURVES = {"secp256r1": ec.SECP256R1(), "secp384r1": ec.SECP384R1(), "secp521r1": ec.SECP521R1()}


def ffdhe2048_prime():
    # p = 2^2048 - 2^1984 + (floor(2^1918 * e) + 560316) * 2^64 - 1, with e
    # summed as 1/k! in fixed point 64 bits beyond what the floor needs.
    scale = 1 << (1918 + 64)
    term, total, k = scale, 0, 0
    while term:
        total += term
        k += 1
        term //= k
    e_floor = total >> 64
    return (1 << 2048) - (1 << 1984) + (e_floor + 560316) * (1 << 64) - 1


def agree(group, public):
    raw = serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint
    if group == "x25519":
        own = x25519.X25519PrivateKey.generate()
        secret = own.exchange(x25519.X25519PublicKey.from_public_bytes(public))
        scalar = own.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                   serialization.NoEncryption())
        if nacl.bindings.crypto_scalarmult(scalar, public) != secret:
            raise SystemExit("libsodium and cryptography disagree")
        if nacl.bindings.crypto_scalarmult_base(scalar) != own.public_key().public_bytes(
                serialization.Encoding.Raw, serialization.PublicFormat.Raw):
            raise SystemExit("libsodium and cryptography disagree on the public key")
        return own.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw), secret
    if group in CURVES:
        curve = CURVES[group]
        peer = ec.EllipticCurvePublicKey.from_encoded_point(curve, public)
        own = ec.generate_private_key(curve)
        return own.public_key().public_bytes(*raw), own.exchange(ec.ECDH(), peer)
    if group == "ffdhe2048":
        p = ffdhe2048_prime()
        size = (p.bit_length() + 7) // 8
        numbers = dh.DHParameterNumbers(p, 2)
        own = numbers.parameters().generate_private_key()
        y = int.from_bytes(public, "big")
        peer = dh.DHPublicNumbers(y, numbers).public_key()
        secret = int.from_bytes(own.exchange(peer), "big")
        x = own.private_numbers().x
        if pow(y, x, p) != secret:
            raise SystemExit("cryptography's DH secret is not y^x mod p")
        return own.public_key().public_numbers().y.to_bytes(size, "big"), secret.to_bytes(size, "big")
    raise SystemExit("unknown group " + group)


def main():
    for line in sys.stdin:
        fields = line.split()
        if not fields:
            continue
        own, secret = agree(fields[0], bytes.fromhex(fields[1]))
        print(fields[0], own.hex(), secret.hex())


if __name__ == "__main__":
    main()

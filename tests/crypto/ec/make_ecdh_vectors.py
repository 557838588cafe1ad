#!/usr/bin/python3
"""Writes tests/crypto/ec/ecdh_vectors.txt: ECDH cases from outside oracles.

Run by hand with /usr/bin/python3; the output is committed. For each
Weierstrass curve of the library's table, python3-cryptography
(derive_private_key, exchange) computes the cases when it knows the curve, and
the OpenSSL command line (ec, pkeyutl -derive) computes them otherwise.

Line format (hex, lower case):
  <curve> <oracle> <scalar d> <d·G uncompressed> <peer point> <shared secret>
The shared secret is the x-coordinate of d·peer, left-padded to the field's
byte length. Scalars: 1, 2, N-1, N-2, a short and a 64-bit one, two full-length
random ones, and (cryptography curves) one whose secret starts with a zero
byte, so that the padding is seen.
"""
import os
import random
import subprocess
import tempfile

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

# The Weierstrass rows of the table.
CURVES = [
    "secp160r1", "secp160r2", "secp160k1", "secp192r1", "secp192k1", "secp224r1", "secp224k1",
    "secp256r1", "secp256k1", "secp384r1", "secp521r1", "sect163r1", "sect163r2", "sect163k1",
    "sect193r1", "sect193r2", "sect233r1", "sect233k1", "sect239k1", "sect283r1", "sect283k1",
    "sect409r1", "sect409k1", "sect571r1", "sect571k1",
]
OPENSSL_NAMES = {"secp192r1": "prime192v1", "secp256r1": "prime256v1"}
RNG = random.Random(20261227)


def run(*args, data=None):
    return subprocess.run(args, check=True, capture_output=True, input=data).stdout


def openssl_order_and_size(name):
    text = run("openssl", "ecparam", "-name", name, "-param_enc", "explicit", "-text",
               "-noout").decode()
    lines = text.splitlines()

    def block(label):
        i = next(k for k, l in enumerate(lines) if l.startswith(label))
        h = ""
        for l in lines[i + 1:]:
            if not l.startswith("    "):
                break
            h += l.strip().replace(":", "")
        return int(h, 16)

    n = block("Order:")
    field = block("Prime:") if "Prime:" in text else block("Polynomial:")
    bits = field.bit_length() - (0 if "Prime:" in text else 1)
    return n, (bits + 7) // 8


def tlv(tag, body):
    n = len(body)
    if n < 128:
        length = bytes([n])
    elif n < 256:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + length + body


def scalars(n):
    out = [1, 2, n - 1, n - 2, 0x1F3, RNG.getrandbits(64) | 1]
    for _ in range(2):
        out.append(RNG.randrange(n >> 1, n))
    return out


def point_of_spki(der, size):
    return der[-(2 * size + 1):]


def cryptography_cases(name, n, size):
    curve = ec._CURVE_TYPES[name]()
    peer = ec.generate_private_key(curve).public_key()
    peer_bytes = peer.public_bytes(serialization.Encoding.X962,
                                   serialization.PublicFormat.UncompressedPoint)
    ds = scalars(n)
    while True:  # a secret with a leading zero byte
        d = RNG.randrange(1, n)
        if ec.derive_private_key(d, curve).exchange(ec.ECDH(), peer)[0] == 0:
            ds.append(d)
            break
    for d in ds:
        key = ec.derive_private_key(d, curve)
        pub = key.public_key().public_bytes(serialization.Encoding.X962,
                                            serialization.PublicFormat.UncompressedPoint)
        yield d, pub, peer_bytes, key.exchange(ec.ECDH(), peer)


def openssl_cases(name, n, size, tmp):
    osname = OPENSSL_NAMES.get(name, name)
    oid = run("openssl", "ecparam", "-name", osname, "-outform", "DER")
    peer_pem = os.path.join(tmp, "peer.pem")
    peer_pub = os.path.join(tmp, "peer_pub.pem")
    run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + osname,
        "-out", peer_pem)
    run("openssl", "pkey", "-in", peer_pem, "-pubout", "-out", peer_pub)
    peer_bytes = point_of_spki(run("openssl", "pkey", "-in", peer_pem, "-pubout", "-outform", "DER"),
                               size)
    for d in scalars(n):
        der = tlv(0x30, tlv(0x02, b"\x01") + tlv(0x04, d.to_bytes((n.bit_length() + 7) // 8, "big")) + tlv(0xA0, oid))
        key_pem = os.path.join(tmp, "key.pem")
        with open(key_pem, "wb") as f:
            f.write(run("openssl", "ec", "-inform", "DER", "-outform", "PEM", data=der))
        pub = point_of_spki(run("openssl", "ec", "-in", key_pem, "-pubout", "-outform", "DER"), size)
        secret = run("openssl", "pkeyutl", "-derive", "-inkey", key_pem, "-peerkey", peer_pub)
        yield d, pub, peer_bytes, secret


def main():
    lines = []
    with tempfile.TemporaryDirectory() as tmp:
        for name in CURVES:
            n, size = openssl_order_and_size(OPENSSL_NAMES.get(name, name))
            if name in ec._CURVE_TYPES:
                oracle, cases = "cryptography", cryptography_cases(name, n, size)
            else:
                oracle, cases = "openssl", openssl_cases(name, n, size, tmp)
            for d, pub, peer, secret in cases:
                assert len(secret) == size and len(pub) == len(peer) == 2 * size + 1
                lines.append("%s %s %x %s %s %s" % (name, oracle, d, pub.hex(), peer.hex(), secret.hex()))
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ecdh_vectors.txt")
    with open(target, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

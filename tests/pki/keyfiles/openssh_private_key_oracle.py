"""The outside view of OpenSSH private key files for the OpenSSH key tests,
through python3-cryptography's load_ssh_private_key.

numbers FILE [PASSWORD]  the key's numbers, "name=hex" lines: n, e, d, p, q,
                         u for RSA; curve, d and point (the uncompressed
                         encoding) for ECDSA; private (the seed) and public
                         for Ed25519
"""
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519

from der_key_oracle import numbers as rsa_dsa_numbers

RAW = serialization.Encoding.Raw


def print_numbers(path, password):
    key = serialization.load_ssh_private_key(open(path, "rb").read(), password)
    if isinstance(key, ec.EllipticCurvePrivateKey):
        print("curve=" + key.curve.name)
        print("d=%x" % key.private_numbers().private_value)
        point = key.public_key().public_bytes(serialization.Encoding.X962,
                                              serialization.PublicFormat.UncompressedPoint)
        print("point=" + point.hex())
    elif isinstance(key, ed25519.Ed25519PrivateKey):
        print("private=" + key.private_bytes(RAW, serialization.PrivateFormat.Raw,
                                             serialization.NoEncryption()).hex())
        print("public=" + key.public_key().public_bytes(RAW, serialization.PublicFormat.Raw).hex())
    else:
        for name, value in rsa_dsa_numbers(key).items():
            print(f"{name}={value:x}")


def main():
    if sys.argv[1] != "numbers":
        sys.exit("unknown command " + sys.argv[1])
    password = sys.argv[3].encode() if len(sys.argv) > 3 else None
    print_numbers(sys.argv[2], password)


if __name__ == "__main__":
    main()

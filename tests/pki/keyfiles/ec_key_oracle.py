"""The outside view of elliptic-curve and curve25519 key files for the EC key
tests, through python3-cryptography.

numbers FILE      the key of the DER file (private, else public): "curve=",
                  "d=", "x=", "y=" lines in hex for the Weierstrass curves;
                  "kind=x25519|ed25519", "private=", "public=" raw hex for
                  curve25519 keys
pem-rows FILE     the rows of a Wycheproof PEM file, one per line:
                  tcId result flags public private shared, where public and
                  private are the Base64 bodies of the PEM blocks ("-" when
                  empty) and flags are joined by ","
"""
import json
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x25519

RAW = serialization.Encoding.Raw


def load(path):
    data = open(path, "rb").read()
    try:
        return serialization.load_der_private_key(data, None)
    except ValueError:
        return serialization.load_der_public_key(data)


def numbers(path):
    key = load(path)
    if isinstance(key, ec.EllipticCurvePrivateKey):
        print("curve=" + key.curve.name)
        print("d=%x" % key.private_numbers().private_value)
        key = key.public_key()
    if isinstance(key, ec.EllipticCurvePublicKey):
        n = key.public_numbers()
        print("curve=" + key.curve.name)
        print("x=%x" % n.x)
        print("y=%x" % n.y)
        return
    kind = "x25519" if isinstance(key, (x25519.X25519PrivateKey, x25519.X25519PublicKey)) else "ed25519"
    print("kind=" + kind)
    if isinstance(key, (x25519.X25519PrivateKey, ed25519.Ed25519PrivateKey)):
        print("private=" + key.private_bytes(RAW, serialization.PrivateFormat.Raw,
                                             serialization.NoEncryption()).hex())
        key = key.public_key()
    print("public=" + key.public_bytes(RAW, serialization.PublicFormat.Raw).hex())


def pem_body(text):
    if not text:
        return "-"
    lines = [l.strip() for l in text.strip().splitlines()]
    return "".join(l for l in lines if l and not l.startswith("-----")) or "-"


def pem_rows(path):
    d = json.load(open(path))
    for g in d["testGroups"]:
        for t in g["tests"]:
            print(" ".join([str(t["tcId"]), t["result"], ",".join(t["flags"]) or "-", pem_body(t["public"]),
                            pem_body(t.get("private", "")) if "BEGIN" in t.get("private", "") else t["private"] or "-",
                            t["shared"] or "-"]))


if __name__ == "__main__":
    {"numbers": numbers, "pem-rows": pem_rows}[sys.argv[1]](*sys.argv[2:])

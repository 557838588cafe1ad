"""The outside view of key files of any format for the key import tests,
through python3-cryptography.

numbers FILE [PASSWORD]  the key of a PEM file (private or public, any label
                         OpenSSL reads), an OpenSSH private key file or a
                         one-line public key: "name=hex" lines; RSA and DSA
                         as der_key_oracle.py names them, Weierstrass keys
                         "d=", "x=", "y=", curve25519 keys "kind=x25519" or
                         "kind=ed25519", "private=" and "public=" (raw)
sec1-without-parameters IN OUT
                         the P-256 key of the PEM file IN as a SEC 1
                         ECPrivateKey without its parameters, in an
                         "EC PRIVATE KEY" block
"""
import base64
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x25519

from der_key_oracle import numbers as rsa_dsa_numbers

RAW = serialization.Encoding.Raw
LOADERS = [
    lambda data, pw: serialization.load_pem_private_key(data, pw),
    lambda data, pw: serialization.load_pem_public_key(data),
    lambda data, pw: serialization.load_ssh_private_key(data, pw),
    lambda data, pw: serialization.load_ssh_public_key(data),
]


def load(path, password):
    data = open(path, "rb").read()
    for loader in LOADERS:
        try:
            return loader(data, password)
        except (ValueError, TypeError):
            pass
    sys.exit("no loader reads " + path)


def numbers(key):
    out = {}
    if isinstance(key, ec.EllipticCurvePrivateKey):
        out["d"] = "%x" % key.private_numbers().private_value
        key = key.public_key()
    if isinstance(key, ec.EllipticCurvePublicKey):
        n = key.public_numbers()
        out.update(x="%x" % n.x, y="%x" % n.y)
        return out
    curve25519 = (x25519.X25519PrivateKey, x25519.X25519PublicKey, ed25519.Ed25519PrivateKey,
                  ed25519.Ed25519PublicKey)
    if isinstance(key, curve25519):
        out["kind"] = "x25519" if isinstance(key, (x25519.X25519PrivateKey, x25519.X25519PublicKey)) else "ed25519"
        if isinstance(key, (x25519.X25519PrivateKey, ed25519.Ed25519PrivateKey)):
            out["private"] = key.private_bytes(RAW, serialization.PrivateFormat.Raw,
                                               serialization.NoEncryption()).hex()
            key = key.public_key()
        out["public"] = key.public_bytes(RAW, serialization.PublicFormat.Raw).hex()
        return out
    return {name: "%x" % value for name, value in rsa_dsa_numbers(key).items()}


def sec1_without_parameters(src, dst):
    key = load(src, None)
    d = key.private_numbers().private_value.to_bytes(32, "big")
    point = key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    public = b"\xa1\x44\x03\x42\x00" + point
    body = b"\x02\x01\x01\x04\x20" + d + public
    der = b"\x30" + bytes([len(body)]) + body
    text = base64.encodebytes(der).decode().replace("\n", "")
    lines = [text[i : i + 64] for i in range(0, len(text), 64)]
    open(dst, "w").write("-----BEGIN EC PRIVATE KEY-----\n" + "\n".join(lines) + "\n-----END EC PRIVATE KEY-----\n")


if __name__ == "__main__":
    if sys.argv[1] == "sec1-without-parameters":
        sec1_without_parameters(sys.argv[2], sys.argv[3])
        sys.exit(0)
    if sys.argv[1] != "numbers":
        sys.exit("unknown command " + sys.argv[1])
    password = sys.argv[3].encode() if len(sys.argv) > 3 else None
    for name, value in numbers(load(sys.argv[2], password)).items():
        print(f"{name}={value}")

"""The outside view of RSA and DSA key files for the DER key tests.

numbers FILE [PASSWORD]  the key's numbers as python3-cryptography reads the
                         DER file (private, else public): "name=hex" lines
swapped-pkcs1 IN OUT     the PKCS#1 RSA key of IN rewritten with P and Q
                         exchanged, so that its coefficient is P^-1 mod Q
key-info IN OUT          the PKCS#8 file IN without its version: the
                         key-info form of the OpenSSL templates
dss-blob IN OUT public|private
                         the CryptoAPI DSS blob of the DSA key in IN, with a
                         seed block after the key as CryptoAPI writes it
"""
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import dsa, rsa


def load(path, password=None):
    data = open(path, "rb").read()
    try:
        return serialization.load_der_private_key(data, password)
    except ValueError:
        return serialization.load_der_public_key(data)


def numbers(key):
    out = {}
    if isinstance(key, rsa.RSAPrivateKey):
        n = key.private_numbers()
        out.update(n=n.public_numbers.n, e=n.public_numbers.e, d=n.d, p=n.p, q=n.q, u=n.iqmp)
    elif isinstance(key, rsa.RSAPublicKey):
        n = key.public_numbers()
        out.update(n=n.n, e=n.e)
    elif isinstance(key, dsa.DSAPrivateKey):
        n = key.private_numbers()
        pn = n.public_numbers
        out.update(p=pn.parameter_numbers.p, q=pn.parameter_numbers.q, g=pn.parameter_numbers.g, y=pn.y, x=n.x)
    elif isinstance(key, dsa.DSAPublicKey):
        pn = key.public_numbers()
        out.update(p=pn.parameter_numbers.p, q=pn.parameter_numbers.q, g=pn.parameter_numbers.g, y=pn.y)
    return out


def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def der_integer(v):
    body = v.to_bytes(v.bit_length() // 8 + 1, "big")
    return b"\x02" + der_length(len(body)) + body


def der_sequence(items):
    body = b"".join(items)
    return b"\x30" + der_length(len(body)) + body


def swapped_pkcs1(src, dst):
    n = load(src).private_numbers()
    p, q = n.q, n.p  # the coefficient iqmp = q^-1 mod p is now P^-1 mod Q
    ints = [0, n.public_numbers.n, n.public_numbers.e, n.d, p, q, n.d % (p - 1), n.d % (q - 1), n.iqmp]
    open(dst, "wb").write(der_sequence([der_integer(v) for v in ints]))


def read_header(data, pos):
    """The content's start and length of the element at pos."""
    first = data[pos + 1]
    if first < 0x80:
        return pos + 2, first
    count = first & 0x7F
    return pos + 2 + count, int.from_bytes(data[pos + 2 : pos + 2 + count], "big")


def key_info(src, dst):
    data = open(src, "rb").read()
    start, length = read_header(data, 0)
    version_start, version_length = read_header(data, start)
    rest = data[version_start + version_length : start + length]
    open(dst, "wb").write(b"\x30" + der_length(len(rest)) + rest)


def le(v, size):
    return v.to_bytes(size, "little")


def dss_blob(src, dst, kind):
    key = load(src)
    n = key.private_numbers()
    pn = n.public_numbers
    params = pn.parameter_numbers
    bits = params.p.bit_length()
    private = kind == "private"
    header = bytes([7 if private else 6, 2, 0, 0]) + le(0x2200, 4) + (b"DSS2" if private else b"DSS1") + le(bits, 4)
    body = le(params.p, bits // 8) + le(params.q, 20) + le(params.g, bits // 8)
    body += le(n.x, 20) if private else le(pn.y, bits // 8)
    seed = b"\xff" * 24  # counter 0xffffffff: no seed
    open(dst, "wb").write(header + body + seed)


def main():
    cmd = sys.argv[1]
    if cmd == "numbers":
        password = sys.argv[3].encode() if len(sys.argv) > 3 else None
        for name, value in numbers(load(sys.argv[2], password)).items():
            print(f"{name}={value:x}")
    elif cmd == "swapped-pkcs1":
        swapped_pkcs1(sys.argv[2], sys.argv[3])
    elif cmd == "key-info":
        key_info(sys.argv[2], sys.argv[3])
    elif cmd == "dss-blob":
        dss_blob(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()

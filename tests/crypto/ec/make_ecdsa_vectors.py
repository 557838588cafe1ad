#!/usr/bin/python3
"""Writes tests/crypto/ec/ecdsa_vectors.txt: ECDSA cases from outside oracles.

Run by hand with /usr/bin/python3; the output is committed.

Line formats (hex, lower case):
  rfc6979 <curve> <hash> <message> <d> <digest> <k> <r> <s>
      RFC 6979 appendix A.2.5-A.2.7 (P-256, P-384, P-521 with the keys given
      there, messages "sample" and "test", SHA-1 ... SHA-512), signed by
      pycryptodome's deterministic mode; k = s^-1 (e + d r) mod n.
  oracle <curve> <tool> <d> <spki> <digest> <signature>
      A key of the curve (d, and its SubjectPublicKeyInfo DER) and a DER
      signature of the digest made by the tool: python3-cryptography with
      ECDSA(Prehashed) where it knows the curve, `openssl pkeyutl -sign`
      otherwise. Two digest sizes per curve out of 20, 28, 32, 48 and 64
      bytes, every size on several curves.
"""
import hashlib
import os
import random
import tempfile

from Cryptodome.Hash import SHA1, SHA224, SHA256, SHA384, SHA512
from Cryptodome.PublicKey import ECC
from Cryptodome.Signature import DSS
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

from make_ecdh_vectors import CURVES, OPENSSL_NAMES, openssl_order_and_size, run, tlv

RNG = random.Random(20261228)

RFC6979_KEYS = {
    "secp256r1": ("P-256", 0xC9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721),
    "secp384r1": ("P-384", int("6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D8"
                               "96D5724E4C70A825F872C9EA60D2EDF5", 16)),
    "secp521r1": ("P-521", int("0FAD06DAA62BA3B25D2FB40133DA757205DE67F5BB0018FEE8C86E1B68C7E75C"
                               "AA896EB32F1F47C70855836A6D16FCC1466F6D8FBEC67DB89EC0C08B0E996B83538", 16)),
}
HASHES = [("sha1", SHA1), ("sha224", SHA224), ("sha256", SHA256), ("sha384", SHA384), ("sha512", SHA512)]
PREHASHED = {20: hashes.SHA1(), 28: hashes.SHA224(), 32: hashes.SHA256(), 48: hashes.SHA384(),
             64: hashes.SHA512()}
SIZES = [20, 28, 32, 48, 64]


def der_ints(sig):
    """r and s of a DER SEQUENCE { INTEGER, INTEGER }."""
    r, s = utils.decode_dss_signature(sig)
    return r, s


def rfc6979_lines():
    for curve, (name, d) in RFC6979_KEYS.items():
        key = ECC.construct(curve=name, d=d)
        n = int(key._curve.order)
        for message in ("sample", "test"):
            for hname, hclass in HASHES:
                h = hclass.new(message.encode())
                sig = DSS.new(key, "deterministic-rfc6979", encoding="der").sign(h)
                r, s = der_ints(sig)
                digest = h.digest()
                e = int.from_bytes(digest, "big")
                excess = len(digest) * 8 - n.bit_length()
                if excess > 0:
                    e >>= excess
                k = pow(s, -1, n) * (e + d * r) % n
                yield "rfc6979 %s %s %s %x %s %x %x %x" % (curve, hname, message, d, digest.hex(), k, r, s)


def cryptography_case(name, n, digest):
    d = RNG.randrange(1, n)
    key = ec.derive_private_key(d, ec._CURVE_TYPES[name]())
    spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    sig = key.sign(digest, ec.ECDSA(utils.Prehashed(PREHASHED[len(digest)])))
    return d, spki, sig


def openssl_case(name, n, digest, tmp):
    osname = OPENSSL_NAMES.get(name, name)
    oid = run("openssl", "ecparam", "-name", osname, "-outform", "DER")
    d = RNG.randrange(1, n)
    der = tlv(0x30, tlv(0x02, b"\x01") + tlv(0x04, d.to_bytes((n.bit_length() + 7) // 8, "big")) + tlv(0xA0, oid))
    key_pem = os.path.join(tmp, "key.pem")
    with open(key_pem, "wb") as f:
        f.write(run("openssl", "ec", "-inform", "DER", "-outform", "PEM", data=der))
    spki = run("openssl", "ec", "-in", key_pem, "-pubout", "-outform", "DER")
    digest_file = os.path.join(tmp, "digest")
    with open(digest_file, "wb") as f:
        f.write(digest)
    sig = run("openssl", "pkeyutl", "-sign", "-inkey", key_pem, "-in", digest_file)
    return d, spki, sig


def oracle_lines(tmp):
    for i, name in enumerate(CURVES):
        n, _ = openssl_order_and_size(OPENSSL_NAMES.get(name, name))
        for size in (SIZES[i % 5], SIZES[(i + 2) % 5]):
            digest = hashlib.sha512(RNG.randbytes(16)).digest()[:size]
            if name in ec._CURVE_TYPES:
                tool, (d, spki, sig) = "cryptography", cryptography_case(name, n, digest)
            else:
                tool, (d, spki, sig) = "openssl", openssl_case(name, n, digest, tmp)
            yield "oracle %s %s %x %s %s %s" % (name, tool, d, spki.hex(), digest.hex(), sig.hex())


def main():
    with tempfile.TemporaryDirectory() as tmp:
        lines = list(rfc6979_lines()) + list(oracle_lines(tmp))
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ecdsa_vectors.txt")
    with open(target, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

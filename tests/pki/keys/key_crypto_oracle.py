#!/usr/bin/python3
"""python3-cryptography's side of the key operation tests. Run with
/usr/bin/python3. All values are lower-case hexadecimal; "-" stands for none.

  make       Fresh RSA keys of 1024, 2048 and 2049 bits, and with each:
               key <bits> n e d p q u dp dq      (u = Q^-1 mod P)
               sig <bits> pkcs1|pss <hash> <salt|-> <message> <signature>
               enc <bits> pkcs2|oaep <hash|-> <message> <ciphertext>
             for SHA-1/256/384/512 (PSS with salts 0, 20 and 32 and MGF1 of
             the same hash) and PKCS#1 v1.5, OAEP SHA-1 and SHA-256.
  check F    Reads lines of the same forms from F, made by the code under
             test, and answers "ok" or "bad" for each sig and enc line: the
             signature verifies, the ciphertext decrypts to the message.
"""
import math
import os
import sys

from Cryptodome.Util.number import getPrime

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

HASHES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384, "sha512": hashes.SHA512}
BITS = (1024, 2048, 2049)


def sig_padding(kind, hash_name, salt):
    if kind == "pkcs1":
        return padding.PKCS1v15()
    return padding.PSS(mgf=padding.MGF1(HASHES[hash_name]()), salt_length=int(salt))


def enc_padding(kind, hash_name):
    if kind == "pkcs2":
        return padding.PKCS1v15()
    h = HASHES[hash_name]
    return padding.OAEP(mgf=padding.MGF1(h()), algorithm=h(), label=None)


def key_from(fields):
    n, e, d, p, q, u, dp, dq = (int(x, 16) for x in fields)
    return rsa.RSAPrivateNumbers(p, q, d, dp, dq, u, rsa.RSAPublicNumbers(e, n)).private_key()


def odd_key(bits):
    """A key whose modulus has exactly bits bits (OpenSSL's generator rounds
    odd sizes down); the 2049-bit key is there for its length, for which
    PSS's emLen is k - 1."""
    e = 65537
    while True:
        p, q = getPrime(bits - bits // 2), getPrime(bits // 2)
        n, phi = p * q, (p - 1) * (q - 1)
        if n.bit_length() == bits and p != q and math.gcd(e, phi) == 1:
            d = pow(e, -1, phi)
            pub = rsa.RSAPublicNumbers(e, n)
            return rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), pow(q, -1, p), pub).private_key()


def make():
    for bits in BITS:
        key = rsa.generate_private_key(public_exponent=65537, key_size=bits) if bits % 8 == 0 else odd_key(bits)
        nums = key.private_numbers()
        print("key", bits, *(format(v, "x") for v in (nums.public_numbers.n, nums.public_numbers.e, nums.d,
                                                      nums.p, nums.q, nums.iqmp, nums.dmp1, nums.dmq1)))
        for hash_name in HASHES:
            for kind, salt in (("pkcs1", "-"), ("pss", "0"), ("pss", "20"), ("pss", "32")):
                msg = os.urandom(37)
                sig = key.sign(msg, sig_padding(kind, hash_name, salt), HASHES[hash_name]())
                print("sig", bits, kind, hash_name, salt, msg.hex(), sig.hex())
        for kind, hash_name in (("pkcs2", "-"), ("oaep", "sha1"), ("oaep", "sha256")):
            msg = os.urandom(29)
            ct = key.public_key().encrypt(msg, enc_padding(kind, hash_name))
            print("enc", bits, kind, hash_name, msg.hex(), ct.hex())


def check(path):
    keys = {}
    for line in open(path):
        f = line.split()
        if not f:
            continue
        if f[0] == "key":
            keys[f[1]] = key_from(f[2:])
            continue
        key = keys[f[1]]
        try:
            if f[0] == "sig":
                key.public_key().verify(bytes.fromhex(f[6]), bytes.fromhex(f[5]), sig_padding(f[2], f[3], f[4]),
                                        HASHES[f[3]]())
                print("ok")
            else:
                plain = key.decrypt(bytes.fromhex(f[5]), enc_padding(f[2], f[3]))
                print("ok" if plain == bytes.fromhex(f[4]) else "bad")
        except Exception:  # a signature or ciphertext the oracle refuses
            print("bad")


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make()
    else:
        check(sys.argv[2])

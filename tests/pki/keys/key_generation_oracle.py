#!/usr/bin/python3
"""python3-cryptography's and python3-nacl's side of the key generation
tests. Run with /usr/bin/python3: check F reads the lines below from F, made
by the code under test (lower-case hexadecimal), and prints one line per
finding.

In:
  rsa <bits> n e d p q u dp dq              (u = Q^-1 mod P)
  rsasig <bits> pkcs1|pss <hash> <salt|-> <message> <signature>
  dsa <bits> p q g y x
  dsasig <bits> <hash> <message> <r || s, two halves of one length>
  ec <curve> <private> <public point, SEC 1 uncompressed>
  x25519 <private> <public>
Out:
  check <what> ok|bad                       a key accepted, a signature
                                            verified, a point on its curve
  rsasig / dsasig lines as above            made here with the same key, on
                                            fresh messages, for the test to
                                            verify
  ecdh <curve> <peer point> <shared secret> a fresh peer key on the curve and
                                            the secret ECDH gives for it and
                                            the tested key
"""
import os
import sys

import nacl.bindings
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

HASHES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384, "sha512": hashes.SHA512}


def sig_padding(kind, hash_name, salt):
    if kind == "pkcs1":
        return padding.PKCS1v15()
    return padding.PSS(mgf=padding.MGF1(HASHES[hash_name]()), salt_length=int(salt))


def verdict(what, test):
    try:
        test()
        print("check", what, "ok")
        return True
    except (ValueError, InvalidSignature) as e:
        print("check", what, "bad", type(e).__name__, str(e).replace("\n", " ")[:80])
        return False


def check(path):
    rsa_keys, dsa_keys = {}, {}
    for line in open(path):
        f = line.split()
        if not f:
            continue
        kind = f[0]
        if kind == "rsa":
            n, e, d, p, q, u, dp, dq = (int(x, 16) for x in f[2:])

            def accept():
                rsa_keys[f[1]] = rsa.RSAPrivateNumbers(p, q, d, dp, dq, u, rsa.RSAPublicNumbers(e, n)).private_key()
            verdict("rsa-key-" + f[1], accept)
            if f[1] in rsa_keys:
                key = rsa_keys[f[1]]
                for hash_name in ("sha1", "sha256", "sha512"):
                    for kind_, salt in (("pkcs1", "-"), ("pss", "20"), ("pss", "32")):
                        msg = os.urandom(41)
                        sig = key.sign(msg, sig_padding(kind_, hash_name, salt), HASHES[hash_name]())
                        print("rsasig", f[1], kind_, hash_name, salt, msg.hex(), sig.hex())
        elif kind == "rsasig":
            bits, kind_, hash_name, salt, msg, sig = f[1:]
            key = rsa_keys[bits].public_key()
            verdict("rsasig-%s-%s-%s-%s" % (bits, kind_, hash_name, salt),
                    lambda: key.verify(bytes.fromhex(sig), bytes.fromhex(msg), sig_padding(kind_, hash_name, salt),
                                       HASHES[hash_name]()))
        elif kind == "dsa":
            p, q, g, y, x = (int(v, 16) for v in f[2:])

            def accept():
                params = dsa.DSAParameterNumbers(p, q, g)
                dsa_keys[f[1]] = dsa.DSAPrivateNumbers(x, dsa.DSAPublicNumbers(y, params)).private_key()
            verdict("dsa-key-" + f[1], accept)
            if f[1] in dsa_keys:
                key = dsa_keys[f[1]]
                half = (q.bit_length() + 7) // 8
                for hash_name in ("sha1", "sha256"):
                    msg = os.urandom(33)
                    r, s = decode_dss_signature(key.sign(msg, HASHES[hash_name]()))
                    width = max(half, HASHES[hash_name].digest_size)
                    print("dsasig", f[1], hash_name, msg.hex(), r.to_bytes(width, "big").hex() + s.to_bytes(width, "big").hex())
        elif kind == "dsasig":
            bits, hash_name, msg, sig = f[1:]
            raw = bytes.fromhex(sig)
            half = len(raw) // 2
            der = encode_dss_signature(int.from_bytes(raw[:half], "big"), int.from_bytes(raw[half:], "big"))
            key = dsa_keys[bits].public_key()
            verdict("dsasig-%s-%s" % (bits, hash_name),
                    lambda: key.verify(der, bytes.fromhex(msg), HASHES[hash_name]()))
        elif kind == "ec":
            name, private, point = f[1:]
            curve = getattr(ec, name.upper())()
            found = {}

            def accept():
                public = ec.EllipticCurvePublicKey.from_encoded_point(curve, bytes.fromhex(point))
                found["key"] = ec.EllipticCurvePrivateNumbers(int(private, 16), public.public_numbers()).private_key()
            if verdict("ec-key-" + name, accept):
                peer = ec.generate_private_key(curve)
                secret = peer.exchange(ec.ECDH(), found["key"].public_key())
                peer_point = peer.public_key().public_bytes(serialization.Encoding.X962,
                                                            serialization.PublicFormat.UncompressedPoint)
                print("ecdh", name, peer_point.hex(), secret.hex())
        elif kind == "x25519":
            private, public = (bytes.fromhex(v) for v in f[1:])

            def same():
                if nacl.bindings.crypto_scalarmult_base(private) != public:
                    raise ValueError("public key is not the scalar multiple of the base point")
            verdict("x25519", same)
        else:
            raise SystemExit("unknown line: " + kind)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "check":
        raise SystemExit(__doc__)
    check(sys.argv[2])

"""Key agreement oracle of the key exchange tests.

keypair GROUP                 prints a new private key and its public value
derive GROUP PRIV PEER        prints the shared secret of PRIV and PEER
prime GROUP                   prints the RFC 7919 prime, from openssl's table
leadingzero P G YS            models OpenSSL's TLS 1.2 DHE client: draws
                              exponents until Z has a leading zero byte and
                              prints Yc (padded to p) and Z without it

GROUP is x25519 (libsodium through python3-nacl), P-256, P-384, P-521
(python3-cryptography) or ffdhe2048 / ffdhe3072 (python3-cryptography over
the parameters `openssl genpkey` gives for the named group). Values are
hexadecimal: points uncompressed, X25519 values as 32 raw bytes, DH values
as big-endian numbers padded to the prime; a DH secret is printed without
leading zero bytes, as RFC 5246 8.1.2 makes the premaster.
"""
import secrets
import subprocess
import sys

import nacl.bindings
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import dh, ec

CURVES = {"P-256": ec.SECP256R1, "P-384": ec.SECP384R1, "P-521": ec.SECP521R1}


def dh_parameters(group):
    pem = subprocess.run(["openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:" + group],
                         check=True, capture_output=True).stdout
    return serialization.load_pem_parameters(pem)


def length_of(p):
    return (p.bit_length() + 7) // 8


def keypair(group):
    if group == "x25519":
        private = secrets.token_bytes(32)
        return private.hex(), nacl.bindings.crypto_scalarmult_base(private).hex()
    if group in CURVES:
        key = ec.generate_private_key(CURVES[group]())
        public = key.public_key().public_bytes(serialization.Encoding.X962,
                                               serialization.PublicFormat.UncompressedPoint)
        return "%x" % key.private_numbers().private_value, public.hex()
    key = dh_parameters(group).generate_private_key()
    p = key.private_numbers().public_numbers.parameter_numbers.p
    y = key.private_numbers().public_numbers.y
    return "%x" % key.private_numbers().x, y.to_bytes(length_of(p), "big").hex()


def derive(group, private_hex, peer_hex):
    if group == "x25519":
        return nacl.bindings.crypto_scalarmult(bytes.fromhex(private_hex), bytes.fromhex(peer_hex)).hex()
    if group in CURVES:
        curve = CURVES[group]()
        key = ec.derive_private_key(int(private_hex, 16), curve)
        peer = ec.EllipticCurvePublicKey.from_encoded_point(curve, bytes.fromhex(peer_hex))
        return key.exchange(ec.ECDH(), peer).hex()
    numbers = dh_parameters(group).parameter_numbers()
    x = int(private_hex, 16)
    y = pow(numbers.g, x, numbers.p)
    key = dh.DHPrivateNumbers(x, dh.DHPublicNumbers(y, numbers)).private_key()
    peer = dh.DHPublicNumbers(int(peer_hex, 16), numbers).public_key()
    return key.exchange(peer).lstrip(b"\0").hex()


def leading_zero(p, g, ys):
    k = length_of(p)
    while True:
        # A short exponent, as OpenSSL takes for a named group: the search
        # needs some 256 tries.
        x = secrets.randbits(256) | 1
        z = pow(ys, x, p)
        if length_of(z) < k:
            return pow(g, x, p).to_bytes(k, "big").hex(), z.to_bytes(length_of(z), "big").hex()


def main(argv):
    command = argv[1]
    if command == "keypair":
        print(*keypair(argv[2]))
    elif command == "derive":
        print(derive(argv[2], argv[3], argv[4]))
    elif command == "prime":
        print("%x" % dh_parameters(argv[2]).parameter_numbers().p)
    elif command == "leadingzero":
        print(*leading_zero(int(argv[2], 16), int(argv[3], 16), int(argv[4], 16)))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)

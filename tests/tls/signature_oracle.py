#!/usr/bin/python3
"""The signature tests' independent side: a TLS signature checked with
python3-cryptography.

  signature_oracle.py verify CERT_PEM SCHEME DATA SIGNATURE
      SCHEME is the two-byte SignatureScheme code in hex (0401, 0804, 0403,
      0807, ...), DATA and SIGNATURE are hex; prints "OK" or "FAIL".
PSS uses MGF1 over the scheme's digest and a salt as long as the digest
(RFC 8446 4.2.3).
"""
import sys

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding

DIGESTS = {0x04: hashes.SHA256, 0x05: hashes.SHA384, 0x06: hashes.SHA512, 0x02: hashes.SHA1}


def verify(cert_path, scheme, data, signature):
    key = x509.load_pem_x509_certificate(open(cert_path, "rb").read()).public_key()
    if scheme == 0x0807:
        key.verify(signature, data)
        return
    if scheme >> 8 == 0x08:
        digest = {0x04: hashes.SHA256, 0x05: hashes.SHA384, 0x06: hashes.SHA512,
                  0x09: hashes.SHA256, 0x0A: hashes.SHA384, 0x0B: hashes.SHA512}[scheme & 0xFF]()
        key.verify(signature, data, padding.PSS(padding.MGF1(digest), digest.digest_size), digest)
        return
    digest = DIGESTS[scheme >> 8]()
    if scheme & 0xFF == 0x01:
        key.verify(signature, data, padding.PKCS1v15(), digest)
    elif scheme & 0xFF == 0x03:
        key.verify(signature, data, ec.ECDSA(digest))
    else:
        raise ValueError("unknown scheme")


def main():
    _, command, cert, scheme, data, signature = sys.argv
    assert command == "verify"
    try:
        verify(cert, int(scheme, 16), bytes.fromhex(data), bytes.fromhex(signature))
        print("OK")
    except InvalidSignature:
        print("FAIL")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Prints the DER of every certificate of a PEM bundle, in file order, one
lower-case hex line each, as python3-cryptography reads them."""
import sys

from cryptography import x509
from cryptography.hazmat.primitives.serialization import Encoding

END = b"-----END CERTIFICATE-----"


def main(path):
    data = open(path, "rb").read()
    for block in data.split(END)[:-1]:
        cert = x509.load_pem_x509_certificate(block + END + b"\n")
        print(cert.public_bytes(Encoding.DER).hex())


if __name__ == "__main__":
    main(sys.argv[1])

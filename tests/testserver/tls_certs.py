"""Certificates for the TLS tests, made with openssl per test run: a test CA,
a CA-signed certificate for localhost (and 127.0.0.1), a self-signed one for
localhost and a CA-signed one for another name."""

import os
import subprocess
from dataclasses import dataclass


@dataclass
class CertSet:
    ca: str            # CA certificate (PEM)
    good: tuple        # (cert, key): CA-signed, CN/SAN localhost + IP 127.0.0.1
    self_signed: tuple  # (cert, key): self-signed for localhost
    wrong_name: tuple  # (cert, key): CA-signed for wrong-name.invalid


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_certs(d):
    d = str(d)
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
             "-days", "2", "-subj", "/CN=tavrin test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)

    def leaf(name, cn, san):
        ext = os.path.join(d, name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\n" % san)
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                 "-subj", "/CN=" + cn, cwd=d)
        _openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", ext, cwd=d)
        return os.path.join(d, name + ".pem"), os.path.join(d, name + ".key")

    good = leaf("good", "localhost", "DNS:localhost,IP:127.0.0.1")
    wrong = leaf("wrong", "wrong-name.invalid", "DNS:wrong-name.invalid")
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out", "self.pem",
             "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
             cwd=d)
    return CertSet(os.path.join(d, "ca.pem"), good,
                   (os.path.join(d, "self.pem"), os.path.join(d, "self.key")), wrong)

"""Certificates for the TLS tests, written into the folder given as the
only argument (PEM, RSA 2048 so every TLS version can use them):

  ca.pem               the test CA
  good.pem/.key        CA-signed, DNS:localhost only
  expired.pem/.key     CA-signed for localhost, validity ended last year
  wrong.pem/.key       CA-signed for wrong-name.invalid
  unknown.pem/.key     for localhost, signed by a CA nobody trusts
  self.pem/.key        self-signed for localhost
  other.pem            another self-signed localhost certificate (a pin
                       that does not match)

Run as its own process (python3-cryptography), outside the sanitizer
preload of the tests that use it.
"""
import datetime
import pathlib
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def cert(subject_key, cn, issuer_key, issuer_cn, dns, ca=False, days=(-1, 2), usage=True):
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder()
         .subject_name(name(cn)).issuer_name(name(issuer_cn))
         .public_key(subject_key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(now + datetime.timedelta(days=days[0]))
         .not_valid_after(now + datetime.timedelta(days=days[1]))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if not usage:
        pass
    elif ca:
        b = b.add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                          key_encipherment=False, data_encipherment=False,
                                          key_agreement=False, key_cert_sign=True, crl_sign=True,
                                          encipher_only=False, decipher_only=False), critical=True)
    else:
        b = b.add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                          key_encipherment=True, data_encipherment=False,
                                          key_agreement=False, key_cert_sign=False, crl_sign=False,
                                          encipher_only=False, decipher_only=False), critical=True)
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
    if dns:
        b = b.add_extension(x509.SubjectAlternativeName([x509.DNSName(dns)]), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def write(d, stem, certificate, private_key=None):
    (d / (stem + ".pem")).write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
    if private_key is not None:
        (d / (stem + ".key")).write_bytes(private_key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))


def main(folder):
    d = pathlib.Path(folder)
    ca_key, stranger_key = key(), key()
    write(d, "ca", cert(ca_key, "tavrin test CA", ca_key, "tavrin test CA", None, ca=True, days=(-400, 30)))
    for stem, cn, issuer, issuer_cn, days in [
            ("good", "localhost", ca_key, "tavrin test CA", (-1, 2)),
            ("expired", "localhost", ca_key, "tavrin test CA", (-400, -365)),
            ("wrong", "wrong-name.invalid", ca_key, "tavrin test CA", (-1, 2)),
            ("unknown", "localhost", stranger_key, "stranger CA", (-1, 2))]:
        k = key()
        write(d, stem, cert(k, cn, issuer, issuer_cn, cn, days=days), k)
    for stem in ("self", "other"):
        k = key()
        # As "openssl req -x509" makes them: a CA of its own, no key usage.
        write(d, stem, cert(k, "localhost", k, "localhost", "localhost", ca=True, usage=False),
              k if stem == "self" else None)


if __name__ == "__main__":
    main(sys.argv[1])

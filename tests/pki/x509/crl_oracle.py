# Builds, with python3-cryptography, the certificates and revocation lists of
# the revocation-answer and scope tests: an indirect list whose second entry
# carries a certificate-issuer extension (holding for the entries after it),
# reason codes, and empty lists with several issuing distribution points.
import sys, datetime
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
out = sys.argv[1]
def name(cn): return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Tavrin Test"), x509.NameAttribute(NameOID.COMMON_NAME, cn)])
now = datetime.datetime(2026, 1, 1)
ca, other = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
URL = "http://crl.example/indirect.crl"
def cert(issuer, key, serial, ca_flag=None, url=URL):
    b = (x509.CertificateBuilder().subject_name(name("Leaf %x" % serial)).issuer_name(issuer)
         .public_key(ec.generate_private_key(ec.SECP256R1()).public_key()).serial_number(serial)
         .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=30)))
    if ca_flag is not None: b = b.add_extension(x509.BasicConstraints(ca=ca_flag, path_length=None), critical=True)
    if url: b = b.add_extension(x509.CRLDistributionPoints([x509.DistributionPoint([x509.UniformResourceIdentifier(url)], None, None, None)]), critical=False)
    return b.sign(key, hashes.SHA256())
def save(c, f): open(out + "/" + f, "wb").write(c.public_bytes(serialization.Encoding.PEM))
save(cert(name("Test CA"), ca, 0xABCDEF01), "a.pem")       # listed, key compromise
save(cert(name("Other CA"), other, 0x0102), "b.pem")         # listed under the certificate issuer
save(cert(name("Test CA"), ca, 0x0777), "d.pem")             # same serial as an Other CA entry: not listed
save(cert(name("Other CA"), other, 0x0777), "e.pem")         # listed, superseded
save(cert(name("Test CA"), ca, 0x05), "c.pem")               # not listed
save(cert(name("Test CA"), ca, 0x06, ca_flag=True), "ca_leaf.pem")
save(cert(name("Test CA"), ca, 0x07, url="http://elsewhere.example/x.crl"), "elsewhere.pem")
def entry(serial, reason=None, issuer=None):
    b = x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(now)
    if reason: b = b.add_extension(x509.CRLReason(reason), critical=False)
    if issuer: b = b.add_extension(x509.CertificateIssuer([x509.DirectoryName(issuer)]), critical=True)
    return b.build()
def crl(entries, idp=None, days=7):
    b = (x509.CertificateRevocationListBuilder().issuer_name(name("Test CA")).last_update(now)
         .next_update(now + datetime.timedelta(days=days)))
    for e in entries: b = b.add_revoked_certificate(e)
    if idp: b = b.add_extension(idp, critical=True)
    return b.sign(ca, hashes.SHA256())
def idp(indirect=False, ca_only=False, user_only=False, url=URL):
    return x509.IssuingDistributionPoint(full_name=[x509.UniformResourceIdentifier(url)], relative_name=None,
        only_contains_user_certs=user_only, only_contains_ca_certs=ca_only, only_some_reasons=None,
        indirect_crl=indirect, only_contains_attribute_certs=False)
F = x509.ReasonFlags
lst = crl([entry(0xABCDEF01, F.key_compromise), entry(0x0102, F.ca_compromise, name("Other CA")),
           entry(0x0777, F.superseded), entry(0x05 + 0x100)], idp(indirect=True))
open(out + "/indirect.der", "wb").write(lst.public_bytes(serialization.Encoding.DER))
for f, i in [("plain.der", None), ("ca_only.der", idp(ca_only=True)), ("user_only.der", idp(user_only=True)),
             ("other_url.der", idp(url="http://elsewhere.example/y.crl")), ("same_idp.der", idp())]:
    open(out + "/" + f, "wb").write(crl([], i).public_bytes(serialization.Encoding.DER))

# Builds, with python3-cryptography's CRL builder, a base list of the
# intermediate CA (Test Inter, inter.key) that puts hold.pem on hold and
# revokes kc.pem for key compromise, and points to its delta list through
# its own freshest-CRL extension; the delta list takes both off again
# (removeFromCRL). Both are valid for a week from now.
import sys, datetime
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
out = sys.argv[1]
def load(f): return open(out + "/" + f, "rb").read()
inter = x509.load_pem_x509_certificate(load("inter.pem"))
key = serialization.load_pem_private_key(load("inter.key"), None)
serial = {f: x509.load_pem_x509_certificate(load(f)).serial_number for f in ("hold.pem", "kc.pem")}
ski = inter.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value
aki = x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ski)
now = datetime.datetime.utcnow() - datetime.timedelta(minutes=5)
F = x509.ReasonFlags
def entry(s, reason):
    return (x509.RevokedCertificateBuilder().serial_number(s).revocation_date(now)
            .add_extension(x509.CRLReason(reason), critical=False).build())
def crl(entries, number, extensions):
    b = (x509.CertificateRevocationListBuilder().issuer_name(inter.subject).last_update(now)
         .next_update(now + datetime.timedelta(days=7)).add_extension(aki, critical=False)
         .add_extension(x509.CRLNumber(number), critical=False))
    for e in entries: b = b.add_revoked_certificate(e)
    for e, c in extensions: b = b.add_extension(e, critical=c)
    return b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)
freshest = x509.FreshestCRL([x509.DistributionPoint([x509.UniformResourceIdentifier("http://crl.test/delta.crl")],
                                                     None, None, None)])
open(out + "/base.crl", "wb").write(crl([entry(serial["hold.pem"], F.certificate_hold),
                                         entry(serial["kc.pem"], F.key_compromise)], 10, [(freshest, False)]))
open(out + "/delta.crl", "wb").write(crl([entry(serial["hold.pem"], F.remove_from_crl),
                                          entry(serial["kc.pem"], F.remove_from_crl)], 11,
                                         [(x509.DeltaCRLIndicator(10), True)]))

// Certificates and the oracle's extension view for the extension tests (see
// ext_test_certs.h).
#include "ext_test_certs.h"

#include "general_name_view.h"

namespace tavrin::exttest {

namespace {

// Generates two certificates with the openssl command line and has a Python script describe their
// extensions as text lines. The constructor writes this configuration and the script into a
// scratch directory, then runs openssl there; Der and View read the resulting files by base name,
// while BundleView runs the same script on a PEM file from the caller. Everything hangs on one
// shared instance, so the keys and certificates are made once per process. The sections below are
// reached by name from the -addext options, and dn can stay empty because -subj supplies the
// subject.
constexpr const char* kConfig = R"CNF([req]
distinguished_name = dn
[dn]
[dir_sect]
C = DE
O = Dir Org
CN = Dir Name
[cps_policy]
policyIdentifier = 1.3.6.1.4.1.99999.1
CPS.1 = "http://cps.example/cps"
userNotice.1 = @notice
[notice]
explicitText = "Explicit notice text"
organization = "Notice Org"
noticeNumbers = 1, 2
[text_policy]
policyIdentifier = 1.3.6.1.4.1.99999.2
userNotice.1 = @text_notice
[text_notice]
explicitText = "Only text"
)CNF";

// This is the second half of a script: x509, sys, hx and name_text are used but not defined here,
// so the general name part must come first. Each extension is walked twice in parallel, once
// decoded by cryptography and once raw by asn1crypto, paired by position. A kind that fields does
// not recognise yields just its ext line. The AKI serial is sized with room for a sign bit: 127
// takes (7 + 8) // 8 = 1 byte, 7F, while 128 takes (8 + 8) // 8 = 2 bytes, 0080.
constexpr const char* kViewScript = R"PY(
import base64, re
from asn1crypto import x509 as ax
def out(*a): print(*a, sep='\t')
def name(g):
    kind, text = name_text(g)
    return kind + '\t' + hx(text)
def fields(v, raw):
    if isinstance(v, x509.BasicConstraints):
        out('bc', int(v.ca), 'None' if v.path_length is None else v.path_length)
    elif isinstance(v, x509.KeyUsage):
        bits = ax.KeyUsage.load(raw).native  # cryptography hides the last two without key agreement
        f = [v.digital_signature, v.content_commitment, v.key_encipherment, v.data_encipherment, v.key_agreement,
             v.key_cert_sign, v.crl_sign, 'encipher_only' in bits, 'decipher_only' in bits]
        out('ku', ''.join(str(int(b)) for b in f))
    elif isinstance(v, x509.ExtendedKeyUsage):
        for p in v: out('eku', p.dotted_string)
    elif isinstance(v, x509.SubjectKeyIdentifier):
        out('ski', v.digest.hex())
    elif isinstance(v, x509.AuthorityKeyIdentifier):
        n = v.authority_cert_serial_number
        out('aki', (v.key_identifier or b'').hex(),
            '' if n is None else n.to_bytes((n.bit_length() + 8) // 8, 'big').hex().upper())
        for g in v.authority_cert_issuer or []: out('name', name(g))
    elif isinstance(v, x509.CertificatePolicies):
        for p in v:
            out('policy', p.policy_identifier.dotted_string)
            for q in p.policy_qualifiers or []:
                if isinstance(q, str):
                    out('qualifier', '1.3.6.1.5.5.7.2.1', hx(q), '', '')
                else:
                    org = q.notice_reference.organization if q.notice_reference else ''
                    out('qualifier', '1.3.6.1.5.5.7.2.2', '', hx(org), hx(q.explicit_text or ''))
    elif isinstance(v, (x509.SubjectAlternativeName, x509.IssuerAlternativeName)):
        for g in v: out('name', name(g))
    elif isinstance(v, (x509.AuthorityInformationAccess, x509.SubjectInformationAccess)):
        for a in v: out('access', a.access_method.dotted_string, name(a.access_location))
    elif isinstance(v, x509.UnrecognizedExtension) and v.oid.dotted_string == '2.5.29.33':
        for m in ax.PolicyMappings.load(raw):
            out('mapping', m['issuer_domain_policy'].dotted, m['subject_domain_policy'].dotted)
def view(der):
    cert = x509.load_der_x509_certificate(der)
    raw = ax.Certificate.load(der)['tbs_certificate']['extensions'] or []
    for e, r in zip(cert.extensions, raw):
        value = r['extn_value'].contents
        out('ext', e.oid.dotted_string, int(e.critical), value.hex())
        fields(e.value, value)
if sys.argv[1] == '-bundle':
    pem = open(sys.argv[2]).read()
    blocks = re.findall(r'-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----', pem, re.S)
    for i, b in enumerate(blocks):
        out('cert', i)
        view(base64.b64decode(''.join(b.split())))
else:
    view(open(sys.argv[1], 'rb').read())
)PY";

}  // namespace

// The function-local static is built on the first call, and concurrent first calls wait for it. If
// the constructor throws, the next call tries again.
const TExtensionCertificates& TExtensionCertificates::Get() {
  static const TExtensionCertificates certificates;
  return certificates;
}

TExtensionCertificates::TExtensionCertificates() {
  dir_.Write("ext.cnf", kConfig);
  // The general name part goes in front because kViewScript calls its helpers.
  dir_.Write("view.py", std::string(nametest::kGeneralNameViewPy) + kViewScript);
  // Both certificates share these options: a fresh, unencrypted P-256 key, self-signed, valid for
  // 30 days. Key identifiers therefore differ from run to run, so expected values have to come
  // from the view, not from constants.
  const std::string req =
      " openssl req -config ext.cnf -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30";
  // The cd makes the relative file names resolve in the scratch directory, and && keeps a failed
  // step from reaching the next. Between them the two key usages set all nine flags: full shows as
  // 100001100 and leaf as 011110011. The final loop converts both PEM files to the DER that Der
  // and View open.
  asn1test::RunCommand(
      "cd " + dir_.Path() + " &&" + req + " -keyout full.key -out full.pem -subj '/C=DE/O=Tavrin/CN=Ext Test'"
      " -addext 'basicConstraints=critical,CA:TRUE,pathlen:0'"
      " -addext 'keyUsage=critical,digitalSignature,keyCertSign,cRLSign'"
      " -addext 'extendedKeyUsage=serverAuth,clientAuth,1.2.3.4.5'"
      " -addext 'subjectKeyIdentifier=hash'"
      " -addext 'authorityKeyIdentifier=keyid:always,issuer:always'"
      " -addext 'certificatePolicies=ia5org,2.5.29.32.0,@cps_policy,@text_policy'"
      " -addext 'policyMappings=1.3.6.1.4.1.99999.1:1.3.6.1.4.1.99999.3,2.5.29.32.0:1.2.3'"
      " -addext 'subjectAltName=DNS:ext.example,email:a@ext.example,IP:10.0.0.1'"
      " -addext 'issuerAltName=URI:http://issuer.example/,DNS:issuer.example'"
      " -addext 'authorityInfoAccess=OCSP;URI:http://ocsp.example/,caIssuers;URI:http://ca.example/ca.crt'"
      " -addext 'subjectInfoAccess=caRepository;URI:http://repo.example/' 2>&1 &&" +
      req + " -keyout leaf.key -out leaf.pem -subj '/CN=leaf.example'"
      " -addext 'basicConstraints=CA:FALSE'"
      " -addext 'keyUsage=nonRepudiation,keyEncipherment,dataEncipherment,keyAgreement,encipherOnly,decipherOnly'"
      " -addext 'authorityKeyIdentifier=keyid'"
      " -addext 'certificatePolicies=1.2.3.4'"
      " -addext 'subjectAltName=dirName:dir_sect,URI:http://leaf.example/x,RID:1.2.3.4' 2>&1 &&"
      " for f in full leaf; do openssl x509 -in $f.pem -outform DER -out $f.der; done");
}

// Name is the base name, "full" or "leaf", without an extension.
TBytes TExtensionCertificates::Der(const std::string& Name) const {
  return asn1test::ReadFileBytes(dir_.File(Name + ".der"));
}

// Every call starts a new Python process; nothing is cached.
std::vector<std::string> TExtensionCertificates::View(const std::string& Name) const {
  return asn1test::SplitLines(asn1test::RunCommand("/usr/bin/python3 " + dir_.File("view.py") + " " +
                                                   dir_.File(Name + ".der")));
}

// Path is passed on as given, not looked up in the scratch directory. The script numbers the
// certificates from 0.
std::vector<std::string> TExtensionCertificates::BundleView(const std::string& Path) const {
  return asn1test::SplitLines(asn1test::RunCommand("/usr/bin/python3 " + dir_.File("view.py") + " -bundle " + Path));
}

}  // namespace tavrin::exttest

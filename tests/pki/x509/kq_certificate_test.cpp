// Certificates against openssl: roots made by `openssl req -x509` and leaves
// issued by `openssl x509 -req -CA` (version 1, no extensions) for RSA with
// SHA-256, RSA-PSS, ECDSA P-256 and P-384, Ed25519 and DSA, made once per
// test executable. Serial, names, validity, fingerprint and PEM export are
// compared with openssl's own output; signatures are checked along each
// chain and against the wrong keys; a certificate with equal names but
// another signer comes from python3-cryptography. Also: import paths and
// their errors, the key change guard, equality, the certificate list, and
// eight threads checking signatures under one shared root.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "pki/asn1/asn1_test_util.h"
#include "base/ascii.h"
#include "base/kq_errors.h"
#include "base/rtl_classes.h"
#include "base/rtl_streams.h"
#include "pki/keys/kq_key.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_crl_extensions.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::ReadFileBytes;
using asn1test::RunCommand;
using asn1test::ScratchDir;
using asn1test::SplitLines;

// One row drives a whole root and leaf pair. Name becomes the file prefix, the end of the common
// names and the gtest suffix, so it must be unique and consist of letters, digits or underscores.
// The other strings are pasted unquoted into shell commands.
struct KeyKind {
  const char* Name;
  const char* GenKey;  // openssl genpkey arguments
  // Passed both to the self-signed root and to the issuing of the leaf. Empty for Ed25519, whose
  // signature scheme fixes its own hash.
  const char* SignOptions;
  // What the key of the loaded certificate must report. It names the key family, not the signature
  // scheme: both RSA rows expect aaRSA, and Ed25519 counts as aaEC.
  TKqAsymmetricAlgorithm Algorithm;
};

// gtest finds this by argument-dependent lookup. Without it a failing parameter would be printed
// as the raw bytes of the struct.
void PrintTo(const KeyKind& c, std::ostream* os) { *os << c.Name; }

// The order matters for the serial numbers, which count up by row. The rsapss row generates an
// ordinary RSA key and picks PSS at signing time, so its certificates carry a plain RSA key. The
// dsa row reads a parameter file that must exist before its keys are generated.
const KeyKind kKinds[] = {
    {"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "-sha256", aaRSA},
    {"rsapss", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048",
     "-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256", aaRSA},
    {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "-sha256", aaEC},
    {"p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", "-sha384", aaEC},
    {"ed25519", "-algorithm ED25519", "", aaEC},
    {"dsa", "-paramfile dsa_params.pem", "-sha256", aaDSA},
};

// A certificate with the subject of the RSA root, issued in its own name
// but signed by the RSA leaf's key.
constexpr const char* kMirrorScript = R"PY(
import sys, datetime
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
def key(p): return serialization.load_pem_private_key(open(p, 'rb').read(), None)
root = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read())
subject_key, signer = key(sys.argv[2]), key(sys.argv[3])
now = datetime.datetime(2026, 1, 1)
cert = (x509.CertificateBuilder().subject_name(root.subject).issuer_name(root.subject)
        .public_key(subject_key.public_key()).serial_number(77)
        .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=30))
        .sign(signer, hashes.SHA256()))
open(sys.argv[4], 'wb').write(cert.public_bytes(serialization.Encoding.PEM))
)PY";

// Runs all external commands once, in its constructor, and afterwards hands out paths and contents
// by file name. Tests share the files, so anything a test writes belongs in a ScratchDir of its
// own.
class TestCertificates {
 public:
  // The static local is built on the first call, so the cost of key generation falls on whichever
  // test asks first. Later calls return the same object, and concurrent first calls would wait for
  // one construction.
  static const TestCertificates& Get() {
    static const TestCertificates files;
    return files;
  }
  std::string Path(const std::string& Name) const { return dir_.File(Name); }
  TBytes Bytes(const std::string& Name) const { return ReadFileBytes(Path(Name)); }
  std::string Text(const std::string& Name) const {
    const TBytes b = Bytes(Name);
    return std::string(b.begin(), b.end());
  }

 private:
  TestCertificates() {
    const std::string d = dir_.Path() + "/";
    // Changes into the scratch directory first, so the commands below can use bare file names. The
    // redirection drops openssl's progress and warning text from stderr.
    auto run = [&](const std::string& command) { RunCommand("cd " + d + " && " + command + " 2>/dev/null"); };
    // Has to precede the loop, because the dsa row's genpkey arguments name this file. Root and
    // leaf then share the domain parameters but still get different keys.
    run("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa_params.pem");
    int serial = 0;
    for (const KeyKind& kind : kKinds) {
      const std::string k = kind.Name;
      for (const char* role : {"root", "leaf"})
        run("openssl genpkey " + std::string(kind.GenKey) + " -out " + k + "_" + role + ".key");
      // Incremented before use, so 10 + serial runs from 11 and stays two digits wide, pasted as
      // hex digits. The first row gives root serial 0x8A0102030411 and leaf serial 0x0111. The
      // leading 8A has its high bit set, which forces a zero octet in the DER integer; the leaf
      // serials cover the case without one.
      ++serial;
      // The distribution point added here is what the field test looks for in the root. The leaf
      // command further down requests none, which gives that test its null case.
      run("openssl req -x509 -new -key " + k + "_root.key -subj '/C=DE/O=Tavrin Test/CN=Root " + k +
          "' -days 30 -set_serial 0x8A01020304" + std::to_string(10 + serial) + " " + kind.SignOptions +
          " -addext crlDistributionPoints=URI:http://crl.example/" + k + ".crl -out " + k + "_root.pem");
      // The common name comes last on purpose of the display name checks: they must find it behind
      // the organization and the unit.
      run("openssl req -new -key " + k + "_leaf.key -subj '/O=Tavrin Test/OU=Leaf Unit/CN=Leaf " + k + "' -out " +
          k + "_leaf.csr");
      run("openssl x509 -req -in " + k + "_leaf.csr -CA " + k + "_root.pem -CAkey " + k + "_root.key -days 10 " +
          "-set_serial 0x01" + std::to_string(10 + serial) + " " + kind.SignOptions + " -out " + k + "_leaf.pem");
      // The DER copies are the reference for GetRawData, and serve as input for the tests that
      // load or damage binary data.
      run("openssl x509 -in " + k + "_root.pem -outform DER -out " + k + "_root.der");
      run("openssl x509 -in " + k + "_leaf.pem -outform DER -out " + k + "_leaf.der");
    }
    // A PSS-signed leaf under the PKCS#1 RSA root, for the shared-root test.
    run("openssl x509 -req -in rsa_leaf.csr -CA rsa_root.pem -CAkey rsa_root.key -days 10 -set_serial 0x0777 "
        "-sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:48 -sigopt rsa_mgf1_md:sha384 "
        "-out rsa_pssleaf.pem");
    // Unencrypted PKCS#8 in DER, the form PrivateKey() imports. The leaf's file doubles as valid
    // DER that is not a certificate.
    run("openssl pkcs8 -topk8 -nocrypt -in rsa_leaf.key -outform DER -out rsa_leaf.p8");
    run("openssl pkcs8 -topk8 -nocrypt -in rsa_root.key -outform DER -out rsa_root.p8");
    run("openssl x509 -in rsa_root.pem -trustout -addtrust serverAuth -out rsa_root_trusted.pem");
    // A subject without a common name, so the display name has to come from the e-mail attribute.
    // Self-signed, so the issuer name is the same.
    run("openssl req -x509 -new -key p256_leaf.key -subj '/emailAddress=only@example.com' -days 5 -out mail.pem");
    // A key algorithm that GetKey refuses, in a certificate that otherwise loads normally.
    run("openssl genpkey -algorithm ED448 -out ed448.key");
    run("openssl req -x509 -new -key ed448.key -subj '/CN=Ed448 Key' -days 5 -out ed448.pem");
    dir_.Write("mirror.py", kMirrorScript);
    // Arguments are the root certificate, the subject's key, the signer's key and the output. The
    // result carries the RSA root's names and public key under a signature made by the leaf's key,
    // so the loop must have written those files already.
    run("/usr/bin/python3 mirror.py rsa_root.pem rsa_root.key rsa_leaf.key mirror.pem");
  }
  ScratchDir dir_;
};

using CertificateTest = asn1test::PkiTest;

// Takes .pem and .der names alike, since the import tells the forms apart. Every call returns a
// separate object, so a test may change the key or its settings without affecting other tests.
std::unique_ptr<TKqCertificate> Load(const std::string& Name) {
  auto certificate = std::make_unique<TKqCertificate>();
  certificate->ImportFromFile(TestCertificates::Get().Path(Name));
  return certificate;
}

// With empty Options openssl writes the certificate back as PEM, which is what the export test
// compares with.
std::string OpenSSL(const std::string& Name, const std::string& Options) {
  return RunCommand("openssl x509 -in " + TestCertificates::Get().Path(Name) + " " + Options);
}

// "oid=value" of every attribute, in order, as openssl's multi-line form.
std::vector<std::string> NameLines(const TKqDistinguishedName& Name) {
  std::vector<std::string> out;
  // Attributes of a multi-valued RDN are flattened into separate entries, matching the
  // one-per-line output parsed by OpenSSLNameLines.
  for (int i = 0; i < Name.GetRDNCount(); ++i)
    for (int j = 0; j < Name.GetRDN(i)->GetCount(); ++j) {
      const TKqASN1Attribute* a = Name.GetRDN(i)->GetAttribute(j);
      out.push_back(a->GetOId().GetValue() + "=" + a->GetValueAsString());
    }
  return out;
}

// Which serves twice: as the openssl option and as the prefix of the heading line to drop. It must
// therefore be "subject" or "issuer".
std::vector<std::string> OpenSSLNameLines(const std::string& Name, const char* Which) {
  std::vector<std::string> out;
  for (const std::string& line :
       SplitLines(OpenSSL(Name, std::string("-noout -nameopt sep_multiline,oid,utf8 -") + Which))) {
    const size_t start = line.find_first_not_of(' ');
    if (line.rfind(Which, 0) == 0 || start == std::string::npos) continue;
    out.push_back(line.substr(start));
  }
  return out;
}

// Splits each line at its first equals sign, so the keys are openssl's own labels, such as
// "serial", "notBefore" and "sha256 Fingerprint". Lines without the sign are ignored, and looking
// up a missing label yields an empty string that then fails the comparison.
std::map<std::string, std::string> OpenSSLFields(const std::string& Name) {
  std::map<std::string, std::string> out;
  for (const std::string& line :
       SplitLines(OpenSSL(Name, "-noout -serial -dates -dateopt iso_8601 -fingerprint -sha256")))
    if (size_t eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

std::string PEMExport(TKqCertificate& Certificate) {
  TMemoryStream out;
  Certificate.ExportToStream(out, cfPEM);
  const TBytes b = out.ToBytes();
  return std::string(b.begin(), b.end());
}

// --- Fields and export agree with openssl, chains verify ----------------

class CertificateKindTest : public CertificateTest, public ::testing::WithParamInterface<KeyKind> {};

TEST_P(CertificateKindTest, FieldsAndExportAgreeWithOpenSSL) {
  const std::string k = GetParam().Name;
  for (const std::string& name : {k + "_root.pem", k + "_leaf.pem"}) {
    SCOPED_TRACE(name);
    auto certificate = Load(name);
    std::map<std::string, std::string> fields = OpenSSLFields(name);
    // openssl drops the zero octet that keeps a high-bit serial positive.
    std::string serial = fields["serial"];
    // Compares characters, which works for hex because 'A' to 'F' sort above '8' in ASCII.
    // "8A0102030411" becomes "008A0102030411"; a leaf's "0111" is left alone.
    if (serial[0] >= '8') serial = "00" + serial;
    EXPECT_EQ(certificate->GetSerialNumber(), serial);
    EXPECT_EQ(NameLines(*certificate->GetSubjectName()), OpenSSLNameLines(name, "subject"));
    EXPECT_EQ(NameLines(*certificate->GetIssuerName()), OpenSSLNameLines(name, "issuer"));
    // DateText gives no zone, while openssl's ISO form ends in Z for UTC.
    EXPECT_EQ(asn1test::DateText(certificate->GetNotBefore()) + "Z", fields["notBefore"]);
    EXPECT_EQ(asn1test::DateText(certificate->GetNotAfter()) + "Z", fields["notAfter"]);
    // Only the case of the letters is adjusted, so the colons between the octets are part of the
    // expected format.
    EXPECT_EQ(certificate->GetFingerprintString(haSHA2_256), LowerCaseAscii(fields["sha256 Fingerprint"]));
    EXPECT_EQ(PEMExport(*certificate), OpenSSL(name, ""));
    // Cuts the four characters of ".pem" and picks the DER twin: "rsa_root.pem" leads to
    // "rsa_root.der".
    EXPECT_EQ(certificate->GetRawData(), TestCertificates::Get().Bytes(name.substr(0, name.size() - 4) + ".der"));
    EXPECT_EQ(certificate->GetKey()->GetAlgorithm(), GetParam().Algorithm);
  }
  auto root = Load(k + "_root.pem");
  auto leaf = Load(k + "_leaf.pem");
  EXPECT_EQ(root->GetVersion(), 3);
  EXPECT_GT(root->GetExtensions()->GetCount(), 0);
  // The first line is the extension's heading and the second holds the identifier. at() throws if
  // openssl printed no such extension, instead of reading past the end.
  std::string keyId = SplitLines(OpenSSL(k + "_root.pem", "-noout -ext subjectKeyIdentifier")).at(1);
  // Turns openssl's indented "AB:CD" style into the bare hex digits the getter returns; the case
  // is lowered in the comparison.
  keyId.erase(std::remove_if(keyId.begin(), keyId.end(), [](char c) { return c == ':' || c == ' '; }), keyId.end());
  EXPECT_EQ(root->GetSubjectKeyIdentifier(), LowerCaseAscii(keyId));
  ASSERT_NE(root->GetCRLDistributionPoints(), nullptr);
  EXPECT_NE(root->GetCRLDistributionPoints()->ToString().find("http://crl.example/" + k + ".crl"), std::string::npos);
  EXPECT_EQ(leaf->GetCRLDistributionPoints(), nullptr);
  // Checks the input before the library: if openssl had issued another version, the expectations
  // below would be meaningless, so the test stops here. The encoded value 0 stands for version 1.
  ASSERT_NE(OpenSSL(k + "_leaf.pem", "-noout -text").find("Version: 1 (0x0)"), std::string::npos);
  EXPECT_EQ(leaf->GetVersion(), 1);
  EXPECT_EQ(leaf->GetExtensions()->GetCount(), 0);
  // An absent identifier reads as an empty string, whereas absent distribution points read as a
  // null pointer.
  EXPECT_EQ(leaf->GetSubjectKeyIdentifier(), "");
  EXPECT_EQ(leaf->GetSubjectDisplayName(), "Leaf " + k);
  EXPECT_EQ(leaf->GetIssuerDisplayName(), "Root " + k);
}

TEST_P(CertificateKindTest, ChainVerifiesAgainstItsIssuerOnly) {
  const std::string k = GetParam().Name;
  auto root = Load(k + "_root.pem");
  auto leaf = Load(k + "_leaf.pem");
  EXPECT_TRUE(leaf->VerifySignature(root.get()));
  EXPECT_TRUE(root->VerifySignature(root.get()));
  EXPECT_TRUE(root->GetIsSelfSigned());
  // Signed by another key of the same kind.
  EXPECT_FALSE(leaf->VerifySignature(leaf.get()));
  EXPECT_FALSE(root->VerifySignature(leaf.get()));
  EXPECT_FALSE(leaf->GetIsSelfSigned());
  // A broken signature: the last octet of the DER is the signature's.
  TBytes broken = root->GetRawData();
  // Flipping one bit keeps every DER length intact, so the certificate still loads and the refusal
  // comes from the signature check, not from parsing.
  broken.back() ^= 0x01;
  TKqCertificate damaged;
  damaged.SetRawData(nullptr, nullptr, broken);
  EXPECT_FALSE(damaged.GetIsSelfSigned());
  // Repeated to show that work on the damaged copy left the root and its key usable.
  EXPECT_TRUE(leaf->VerifySignature(root.get()));
}

// The generator turns the row name into the test suffix, for example
// Kinds/CertificateKindTest.ChainVerifiesAgainstItsIssuerOnly/p256.
INSTANTIATE_TEST_SUITE_P(Kinds, CertificateKindTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KeyKind>& info) { return std::string(info.param.Name); });

TEST_F(CertificateTest, EqualNamesSignedByAnotherKeyAreNotSelfSigned) {
  auto mirror = Load("mirror.pem");
  auto root = Load("rsa_root.pem");
  auto signer = Load("rsa_leaf.pem");
  // Equal names alone must not count as self-signed. The signature has to verify under the
  // certificate's own key as well, and here it verifies under the RSA leaf's.
  EXPECT_TRUE(mirror->GetIssuerName()->Equals(mirror->GetSubjectName()));
  EXPECT_FALSE(mirror->GetIsSelfSigned());
  EXPECT_TRUE(mirror->VerifySignature(signer.get()));
  // The root holds the same public key as the mirror, so this is the mirror's own key failing on
  // its signature.
  EXPECT_FALSE(mirror->VerifySignature(root.get()));
}

TEST_F(CertificateTest, PSSSignatureUsesItsOwnParametersNotTheIssuerKeys) {
  auto root = Load("rsa_root.pem");
  auto leaf = Load("rsa_pssleaf.pem");
  const TKqSignatureAlgorithmIdentifier* algorithm = leaf->GetSignatureAlgorithm();
  EXPECT_EQ(algorithm->GetPaddingMode(), pmPSS);
  EXPECT_EQ(algorithm->GetPSSParams().SaltLength, 48);
  // Settings of the issuer key that fit none of the certificates.
  TKqPSSParams odd;
  // Starts from valid defaults and then picks SHA-512 with a 3-octet salt, against the leaf's
  // SHA-384 and 48. A check that took its parameters from the issuer key would fail on the next
  // verification.
  odd.SetDefaults();
  odd.HashAlgorithm = haSHA2_512;
  odd.MaskGenHashAlgorithm = haSHA2_512;
  odd.SaltLength = 3;
  root->GetKey()->SetPSSParams(&odd);
  EXPECT_TRUE(leaf->VerifySignature(root.get()));
  // Verifying must not write the certificate's parameters into the issuer key either, since that
  // key may be shared. Comparing the encodings covers the hash, mask and salt settings together.
  EXPECT_EQ(root->GetKey()->PSSParams().Encode(), odd.Encode());
}

// --- Import and export ----------------------------------------------------

TEST_F(CertificateTest, ImportPathsAndTheirErrors) {
  const TestCertificates& files = TestCertificates::Get();
  // Two PEM blocks in one stream: read in order, each import leaving the
  // stream just behind the end marker it read.
  const std::string first = files.Text("rsa_root.pem");
  const std::string both = first + files.Text("p256_leaf.pem");
  TMemoryStream stream;
  stream.WriteBuffer(both.data(), static_cast<int64_t>(both.size()));
  // Writing leaves the position at the end, and the import reads from the current position.
  stream.SetPosition(0);
  TKqCertificate a, b;
  a.ImportFromStream(stream);
  // 25 is the length of the end marker itself. The line break behind it stays unread, so the
  // second import has to skip it before reaching its own begin marker.
  EXPECT_EQ(stream.GetPosition(), static_cast<int64_t>(first.find("-----END CERTIFICATE-----") + 25));
  b.ImportFromStream(stream);
  EXPECT_EQ(a.GetRawData(), files.Bytes("rsa_root.der"));
  EXPECT_EQ(b.GetRawData(), files.Bytes("p256_leaf.der"));

  // The trusted form carries trust settings behind the certificate.
  auto trusted = Load("rsa_root_trusted.pem");
  // Equality with the plain DER shows that the trailing trust settings are cut off and do not
  // reach the raw data.
  EXPECT_EQ(trusted->GetRawData(), files.Bytes("rsa_root.der"));
  EXPECT_TRUE(trusted->GetIsSelfSigned());
  auto der = Load("ed25519_leaf.der");
  EXPECT_EQ(der->GetSubjectDisplayName(), "Leaf ed25519");

}

TEST_F(CertificateTest, BrokenInputIsRefused) {
  const TestCertificates& files = TestCertificates::Get();
  auto importText = [](const std::string& Text) {
    TMemoryStream stream;
    stream.WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
    stream.SetPosition(0);
    TKqCertificate certificate;
    certificate.ImportFromStream(stream);
  };
  // 300 characters take in the begin marker but stop well short of the end: the signature of a
  // 2048-bit key alone needs over 340 base64 characters.
  ExpectKqError(seUnexpectedEndStorageContent, [&] { importText(files.Text("rsa_root.pem").substr(0, 300)); },
                "BEGIN without END");
  TKqCertificate certificate;
  ExpectKqError(seWrongCertContext, [&] { certificate.SetRawData(nullptr, nullptr, TBytes()); }, "empty DER");
  TBytes truncated = files.Bytes("rsa_leaf.der");
  // Half the data leaves the outer SEQUENCE announcing more octets than are present.
  truncated.resize(truncated.size() / 2);
  ExpectKqError(seWrongCertContext, [&] { certificate.SetRawData(nullptr, nullptr, truncated); }, "truncated");
  EXPECT_FALSE(certificate.Ready());
  // A rejected load keeps the bytes it was given, though Ready() reports false. Code that reads
  // the raw data must check Ready() before treating it as a certificate.
  EXPECT_EQ(certificate.GetRawData(), truncated);
  ExpectKqError(seWrongCertContext, [&] { certificate.SetRawData(nullptr, nullptr, files.Bytes("rsa_leaf.p8")); },
                "a key is not a certificate");
  TMemoryStream out;
  ExpectKqError(seCertificateNotReady, [&] { certificate.ExportToStream(out, cfPEM); }, "export unloaded");
  ExpectKqError(seCertificateNotReady, [&] { TKqCertificate().ExportToStream(out, cfCER); }, "export new");
  // The readiness check comes before any output, so a refused export leaves the stream empty.
  EXPECT_EQ(out.Size(), 0);
  // Content of a detached certificate that is not loaded cannot be loaded.
  ExpectKqError(seStorageNoSet, [&] { certificate.GetSerialNumber(); }, "content of unloaded");
}

// Records the released pointers in order, so a missing, doubled or misplaced release changes the
// vector. The contexts are addresses of local ints, compared but not freed.
struct ContextCounter {
  void Release(void* Context) { Released.push_back(static_cast<int*>(Context)); }
  std::vector<int*> Released;
};

TEST_F(CertificateTest, ContextIsReleasedWhenReplacedAndWithTheData) {
  ContextCounter counter;
  // The callback is bound to counter, which must outlive the certificate. That is why the
  // certificate lives in an inner block.
  const auto release = TKqCertificateContextRelease::Bind<&ContextCounter::Release>(&counter);
  int first = 1, second = 2, third = 3;
  const TBytes der = TestCertificates::Get().Bytes("rsa_leaf.der");
  {
    TKqCertificate certificate;
    certificate.SetRawData(&first, release, der);
    EXPECT_EQ(certificate.GetContext(), &first);
    certificate.SetContext(&second, release);
    EXPECT_EQ(counter.Released, std::vector<int*>{&first});
    // A rejected load still releases the context it replaces.
    ExpectKqError(seWrongCertContext, [&] { certificate.SetRawData(&third, release, TBytes{0x30, 0x00}); }, "bad");
    certificate.SetRawData(nullptr, nullptr, der);
    // By now the context passed along with the rejected data has been released too, after the one
    // it replaced. Ownership therefore passes to the certificate even when the load throws.
    EXPECT_EQ(counter.Released, (std::vector<int*>{&first, &second, &third}));
    certificate.SetContext(&first, release);
  }
  // The fourth entry comes from the destructor. The pointer &first appears twice because it was
  // attached twice.
  EXPECT_EQ(counter.Released, (std::vector<int*>{&first, &second, &third, &first}));
}

TEST_F(CertificateTest, ExportRoundTripsThroughFiles) {
  auto root = Load("p384_root.pem");
  ScratchDir dir;
  root->ExportToFile(dir.File("out.der"), cfCER);
  root->ExportToFile(dir.File("out.pem"), cfPEM);
  EXPECT_EQ(ReadFileBytes(dir.File("out.der")), TestCertificates::Get().Bytes("p384_root.der"));
  // The PEM file is judged by the fingerprint openssl computes from it, which depends on the
  // encoded certificate and not on the text layout.
  EXPECT_EQ(RunCommand("openssl x509 -in " + dir.File("out.pem") + " -noout -fingerprint -sha256"),
            OpenSSL("p384_root.pem", "-noout -fingerprint -sha256"));
}

// --- The key ----------------------------------------------------------------

std::unique_ptr<TKqKey> PrivateKey(const std::string& Name) {
  auto key = std::make_unique<TKqKey>();
  // The algorithm is fixed to RSA, so this helper suits the two rsa_*.p8 files.
  key->ImportByExFormat(TestCertificates::Get().Bytes(Name), kefPKCS8, aaRSA, false);
  return key;
}

TEST_F(CertificateTest, KeyTakesOnlyItsMatchingPrivateKey) {
  auto certificate = Load("rsa_leaf.pem");
  TKqKey* key = certificate->GetKey();
  EXPECT_FALSE(key->GetIsPrivate());

  // Another key is refused and the public key stays.
  auto other = PrivateKey("rsa_root.p8");
  ExpectKqError(seCertKeyCannotBeChanged, [&] { key->Assign(other.get()); }, "another key");
  // A second load of the same certificate. It keeps its public-only key for the rest of the test
  // and serves as the counterpart for comparing, encrypting and verifying.
  auto fresh = Load("rsa_leaf.pem");
  EXPECT_FALSE(key->GetIsPrivate());
  EXPECT_TRUE(key->Equals(fresh->GetKey()));

  auto matching = PrivateKey("rsa_leaf.p8");
  // Accepted because the public parts agree; the certificate gains the private part in place, so
  // the pointer taken earlier stays valid.
  key->Assign(matching.get());
  EXPECT_TRUE(certificate->GetKey()->GetIsPrivate());
  // A public-only copy of itself would now lose the private part: refused.
  ExpectKqError(seCertKeyCannotBeChanged, [&] { key->Assign(fresh->GetKey()); }, "public only");
  EXPECT_TRUE(key->GetIsPrivate());

  // Same DER, unequal while only one holds its private key.
  EXPECT_FALSE(certificate->Equals(fresh.get()));
  EXPECT_FALSE(fresh->Equals(certificate.get()));
  EXPECT_TRUE(fresh->Equals(Load("rsa_leaf.der").get()));
  EXPECT_FALSE(fresh->Equals(Load("rsa_root.pem").get()));

  // A certificate's key stays where it is.
  TKqKeyList keys(nullptr);
  ExpectKqError(seCertStorageCannotBeChanged, [&] { (void)key->SetStorageList(&keys); }, "moving the key");

  // The private key at work: openssl's ciphertext for the certificate
  // decrypts, ours decrypts with openssl.
  const TestCertificates& files = TestCertificates::Get();
  ScratchDir dir;
  const std::string message = "premaster secret stand-in";
  dir.Write("m.txt", message);
  // pkeyutl gets no padding option and uses its PKCS#1 v1.5 default for RSA. The library calls
  // below name no padding either, so the two defaults have to agree in both directions.
  RunCommand("openssl pkeyutl -encrypt -certin -inkey " + files.Path("rsa_leaf.pem") + " -in " + dir.File("m.txt") +
             " -out " + dir.File("c.bin"));
  TBytes plain;
  certificate->Decrypt(plain, ReadFileBytes(dir.File("c.bin")));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), message);
  TBytes cipher;
  // Encrypting needs the public key alone, so the certificate without a private key does it and
  // openssl decrypts with the key file.
  fresh->Encrypt(cipher, TBytes(message.begin(), message.end()));
  dir.Write("ours.bin", cipher);
  EXPECT_EQ(RunCommand("openssl pkeyutl -decrypt -inkey " + files.Path("rsa_leaf.key") + " -in " +
                       dir.File("ours.bin")),
            message);
  TBytes signature;
  // Signs with the certificate that received the private key and verifies with the one that did
  // not.
  certificate->Sign(signature, plain, haSHA2_256, pmPKCS1);
  EXPECT_TRUE(fresh->Verify(plain, signature, haSHA2_256, pmPKCS1));
}

TEST_F(CertificateTest, UnknownKeyAlgorithmIsRefusedEachTime) {
  auto certificate = Load("ed448.pem");
  // Loading and reading names do not need the key, so the unsupported algorithm shows up first in
  // GetKey.
  EXPECT_EQ(certificate->GetSubjectDisplayName(), "Ed448 Key");
  ExpectKqError(seInvalidPublicKeyAlgorithm, [&] { certificate->GetKey(); }, "Ed448 key");
  // The second call guards against a failed first attempt leaving a half-built key behind that
  // would be returned as valid.
  ExpectKqError(seInvalidPublicKeyAlgorithm, [&] { certificate->GetKey(); }, "Ed448 key again");
  // Reports false instead of passing on the key error, although the names are equal.
  EXPECT_FALSE(certificate->GetIsSelfSigned());
}

// --- Names and the list -----------------------------------------------------

TEST_F(CertificateTest, EmailOnlySubjectAndEmptyNames) {
  auto mail = Load("mail.pem");
  EXPECT_EQ(mail->GetSubjectDisplayName(), "only@example.com");
  EXPECT_EQ(mail->GetIssuerDisplayName(), "only@example.com");
  auto leaf = Load("dsa_leaf.pem");
  // Common name first, whatever the order of the attributes.
  EXPECT_EQ(leaf->GetSubjectName()->GetValue(0), "Tavrin Test");
  EXPECT_EQ(leaf->GetSubjectDisplayName(), "Leaf dsa");
}

TEST_F(CertificateTest, CertificateList) {
  TKqCertificateList list(nullptr);
  for (const char* name : {"rsa_root", "p256_leaf", "ed25519_root"}) {
    std::unique_ptr<TKqCertificate> certificate = Load(std::string(name) + ".pem");
    // The item name is separate from the subject: lookups by name use this one, while
    // FindCertificateBySubject compares the distinguished name.
    certificate->SetItemName(name);
    list.Add(std::move(certificate), true);
  }
  EXPECT_EQ(list.GetCertificate(1)->GetSubjectDisplayName(), "Leaf p256");
  // The name was stored in lower case, so the lookup ignores case.
  EXPECT_EQ(list.FindCertificate("ED25519_ROOT"), list.GetCertificate(2));
  EXPECT_EQ(list.FindCertificate("absent"), nullptr);
  EXPECT_EQ(list.GetCertificate(0)->GetCertificateList(), &list);
  // Written out instead of using ExpectKqError because the message text is checked along with the
  // code. ADD_FAILURE covers the case where nothing is thrown.
  try {
    list.CertificateByName("x");
    ADD_FAILURE() << "no error";
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, seObjectNotFound);
    EXPECT_STREQ(e.what(), "Certificate \"x\" not found");
  }
  ExpectKqError(seDuplicateObjName, [&] { list.CheckCertificateName("rsa_root"); }, "duplicate");
  TStringList names;
  list.GetCertificateNames(names);
  // Asserted, not just expected, because the next line indexes into the list.
  ASSERT_EQ(names.Count(), 3);
  EXPECT_EQ(names.Strings(1), "p256_leaf");

  // Loaded from the DER file into another object, so the match must rest on the content of the
  // name and not on identity.
  auto probe = Load("p256_leaf.der");
  EXPECT_EQ(list.FindCertificateBySubject(*probe->GetSubjectName()), list.GetCertificate(1));
  auto stranger = Load("dsa_leaf.pem");
  EXPECT_EQ(list.FindCertificateBySubject(*stranger->GetSubjectName()), nullptr);

  // Copying into an item: a certificate is taken, a key is refused.
  list.SetCertificate(1, stranger.get());
  EXPECT_EQ(list.GetCertificate(1)->GetSubjectDisplayName(), "Leaf dsa");
  TKqKey key;
  ExpectKqError(seInvalidObjectClass, [&] { list.SetItem(0, &key); }, "a key into the list");
}

// --- Shared root across threads ----------------------------------------------

TEST_F(CertificateTest, EightThreadsVerifyUnderOneSharedRoot) {
  auto root = Load("rsa_root.pem");
  auto pss = Load("rsa_pssleaf.pem");
  auto pkcs1 = Load("rsa_leaf.pem");
  // Its issuer key is RSA of the same size, so the refusal has to come from the signature itself.
  auto foreign = Load("rsapss_leaf.pem");  // issued by another RSA root
  const TBytes settingsBefore = root->GetKey()->PSSParams().Encode();
  // Threads only count failures here, and the main thread asserts once after joining.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        // Neighbouring threads pick different schemes in the same round: at i = 0 thread 0 takes
        // PKCS#1 and thread 1 takes PSS. Per-signature settings stored in the shared root key
        // would thus be likely to collide.
        TKqCertificate* certificate = (t + i) % 2 ? pss.get() : pkcs1.get();
        if (!certificate->VerifySignature(root.get())) ++wrong;
        // Runs at i = 0, 4 and 8, so 24 refusals are mixed with the 96 successful checks. Here a
        // true result is the error.
        if (i % 4 == 0 && foreign->VerifySignature(root.get())) ++wrong;
      }
    });
  // The lambdas hold references to the locals above, so all threads must end before the counter is
  // read and the certificates go out of scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(root->GetKey()->PSSParams().Encode(), settingsBefore);
}

}  // namespace
}  // namespace tavrin

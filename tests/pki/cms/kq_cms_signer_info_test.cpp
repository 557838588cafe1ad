// Signer infos and signatures against openssl and python3-cryptography:
// SignerInfos of messages `openssl cms -sign` made (RSA and EC signers,
// three digests, RSASSA-PSS, without attributes, attached and detached)
// read, verify with their content and encode to openssl's bytes; ours
// verify in python3-cryptography over the signed attributes re-tagged as a
// SET OF (or over the content without them), with the message digest
// hashlib gives. Then the defaults, the attribute rules, the verification
// failures and the read-only rules.
#include "pki/cms/kq_cms_signer_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/rtl_classes.h"
#include "base/rtl_streams.h"
#include "cms_test_files.h"
#include "pki/keys/kq_key.h"
#include "pki/storage/kq_memory_storage.h"
#include "pki/storage/kq_storage_lists.h"
#include "pki/x509/kq_rsa_params.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using cmstest::LoadCertificate;
using cmstest::TCMSTestFiles;
using cmstest::TParsedMessage;

// The content every signature here covers: more than two stream pieces.
TBytes ContentBytes() {
  TBytes b(150000);
  // The multiplier is odd, so the low byte alone would repeat every 256 bytes; the shifted index
  // changes the pattern every 512 bytes (byte 0 is 7, byte 512 is 6). A piece read twice or out of
  // place therefore changes the digest. The result depends on nothing else, so every call gives
  // the bytes written to the "content" file.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i * 131 + 7) ^ (i >> 9));
  return b;
}

// The messages of the table below, made once, with the content and a
// 512-bit RSA signer.
class TSignerFiles {
 public:
  // The local static is built on the first call, so the openssl commands in the constructor run
  // once per process and only if a test asks for these files.
  static const TSignerFiles& Get() {
    static const TSignerFiles files;
    return files;
  }
  std::string Path(const std::string& Name) const { return dir_.File(Name); }
  TBytes Bytes(const std::string& Name) const { return asn1test::ReadFileBytes(Path(Name)); }

 private:
  TSignerFiles() {
    const std::string d = dir_.Path() + "/";
    // Asking for the shared files here makes sure the root certificate and key exist before the
    // second command below signs with them. File names are appended directly to this prefix.
    const std::string cms = TCMSTestFiles::Get().Path("");
    dir_.Write("content", ContentBytes());
    // The cd makes the relative names in the commands land in the scratch directory, and the
    // redirection puts openssl's error text into the captured output.
    auto run = [&](const std::string& command) { asn1test::RunCommand("cd " + d + " && " + command + " 2>&1"); };
    // The 512-bit size is the point of this key: SmallRsaKeyIsRefusedAndSmallEcKeySigns needs a
    // signer below the 1024-bit minimum. The certificate is otherwise an ordinary one issued by
    // the test root.
    run("openssl req -new -newkey rsa:512 -nodes -keyout small.key -subj '/O=Tavrin Test/CN=CMS small' -out small.csr");
    run("openssl x509 -req -in small.csr -CA " + cms + "root.pem -CAkey " + cms + "root.key -set_serial 0x0512 -days 10 -out small.pem");
  }
  asn1test::ScratchDir dir_;
};

// The private key is loaded into the certificate's own key object, so the certificate has to be
// imported first, and a pointer from GetKey() is good only while the returned certificate lives.
std::unique_ptr<TKqCertificate> SignerCertificate(const std::string& Pem, const std::string& Key) {
  auto certificate = std::make_unique<TKqCertificate>();
  certificate->ImportFromFile(Pem);
  certificate->GetKey()->ImportFromFile(Key, "");
  return certificate;
}

std::unique_ptr<TKqCertificate> Signer(const std::string& Name) {
  return SignerCertificate(TCMSTestFiles::Get().Path(Name + ".pem"), TCMSTestFiles::Get().Path(Name + ".key"));
}

// A signature read from Message's first SignerInfo, its certificate looked
// up in List.
std::unique_ptr<TKqCMSSignature> ReadSignature(const TBytes& Message, TKqCertificateList* List) {
  // The parsed message is a local and is gone when the signature is returned; callers that need
  // the raw SignerInfo parse the message again. List may be null, in which case the signature is
  // read without a certificate.
  TParsedMessage parsed("signed", &Message);
  auto signature = std::make_unique<TKqCMSSignature>();
  signature->SetCertificateList(List);
  signature->ReadFromLexem(parsed.SignerInfo());
  return signature;
}

// A signature made from Info over the content, signed and locked again.
std::unique_ptr<TKqCMSSignature> SignFrom(const TKqCMSSignerInfo& Info, const TBytes& Content) {
  auto signature = std::make_unique<TKqCMSSignature>();
  // A new signature starts out locked, and both Assign and Sign raise seChangingReadOnlyObject on
  // a locked one, so the unlocking comes first. Assign must precede Sign because it brings the
  // certificate, the algorithms and the choice of attributes from Info.
  signature->SetReadOnly(false);
  signature->Assign(&Info);
  signature->SetContent(Content);
  signature->Sign();
  signature->SetReadOnly(true);
  return signature;
}

// Each group starts the libraries first.
class CMSSignatureRead : public asn1test::PkiTest {};
class CMSSignatureSign : public asn1test::PkiTest {};
class CMSSignatureVerify : public asn1test::PkiTest {};
class CMSSignerInfo : public asn1test::PkiTest {};

// --- Signatures openssl made ---------------------------------------------------

struct OpenSSLCase {
  // Names both the output file and the generated test, so it must be unique and hold only letters,
  // digits and underscores.
  const char* Name;
  const char* Signer;
  // Passed to openssl unchanged and also searched for "-noattr" and "pss" to work out what the
  // test expects, so the spelling of these options matters.
  const char* Options;
  // True adds -keyid, which names the signer by subject key identifier instead of issuer and
  // serial number and raises the expected version from 1 to 3.
  bool KeyId;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name on failure
// instead of a dump of the struct's bytes.
void PrintTo(const OpenSSLCase& c, std::ostream* os) { *os << c.Name; }

// Rows without -nodetach give messages that do not carry the content. The test handles both kinds
// alike, because it reads only the SignerInfo and supplies the content itself.
const OpenSSLCase kOpenSSLCases[] = {
    {"rsa_sha256", "rsa", "-md sha256 -nodetach", false},
    {"rsa_sha1_detached", "rsa", "-md sha1", false},
    {"rsa_sha512_keyid", "rsa", "-md sha512 -nodetach", true},
    {"rsa_pss_sha256", "rsa", "-md sha256 -keyopt rsa_padding_mode:pss", false},
    {"rsa_pss_sha512_noattr", "rsa", "-md sha512 -keyopt rsa_padding_mode:pss -noattr", false},
    {"rsa_noattr", "rsa", "-md sha256 -noattr -nodetach", false},
    {"ec_sha256", "ec", "-md sha256", false},
    {"ec_sha512_noattr_keyid", "ec", "-md sha512 -noattr", true},
    {"ec_sha1", "ec", "-md sha1 -nodetach", false},
};

// PkiTest already brings the GoogleTest fixture base, so only the parameter interface is added;
// TestWithParam would bring in a second ::testing::Test.
class CMSOpenSSLSignatureTest : public asn1test::PkiTest, public ::testing::WithParamInterface<OpenSSLCase> {};

TEST_P(CMSOpenSSLSignatureTest, ReadsVerifiesWithItsContentAndReencodes) {
  const OpenSSLCase& c = GetParam();
  const TSignerFiles& files = TSignerFiles::Get();
  const TCMSTestFiles& cms = TCMSTestFiles::Get();
  // Without -binary openssl would convert line endings to the canonical text form before hashing,
  // and the signature would no longer match the raw bytes of ContentBytes().
  asn1test::RunCommand(std::string("openssl cms -sign -binary -in ") + files.Path("content") + " -signer " +
                       cms.Path(std::string(c.Signer) + ".pem") + " -inkey " + cms.Path(std::string(c.Signer) + ".key") +
                       " " + c.Options + (c.KeyId ? " -keyid" : "") + " -outform DER -out " + files.Path(c.Name) +
                       ".der 2>&1");
  const TBytes message = files.Bytes(std::string(c.Name) + ".der");

  // The signer's certificate (with another before it) is found by the Sid.
  TKqMemoryStorage storage;
  // The import order fixes the indexes: the sibling is 0 and the signer is 1. A lookup that simply
  // took the first certificate would fail the comparison below.
  storage.ImportCertificatesFromFile(cms.Path("sibling.pem"));
  storage.ImportCertificatesFromFile(cms.Path(std::string(c.Signer) + ".pem"));
  TKqCertificateList* list = storage.GetCertificates();
  auto signature = ReadSignature(message, list);
  ASSERT_NE(signature->GetCertificate(), nullptr);
  // This compares pointers, not contents: the signature must refer to the list's own certificate
  // object. The storage is declared before the signature and so outlives it.
  EXPECT_EQ(signature->GetCertificate(), list->GetCertificate(1));
  EXPECT_EQ(signature->GetVersion(), c.KeyId ? 3 : 1);
  EXPECT_TRUE(signature->GetReadOnly());
  // The expectations come from the option text. For rsa_pss_sha512_noattr both flags are true, for
  // ec_sha256 both are false; comparing against the flags checks the presence and the absence of
  // each feature.
  const bool noAttributes = std::string(c.Options).find("-noattr") != std::string::npos;
  const bool pss = std::string(c.Options).find("pss") != std::string::npos;
  EXPECT_EQ(signature->GetSignatureAlgorithm() == saRSA_PSS_Encryption, pss);
  EXPECT_EQ(signature->GetSignedAttributes().GetCount() == 0, noAttributes);
  if (!noAttributes) {
    EXPECT_TRUE(signature->GetIncludedAttributes().Contains(ciaMessageDigest));
    EXPECT_EQ(signature->GetContentTypeAttribute(), "1.2.840.113549.1.7.1");
    EXPECT_NE(signature->GetSigningTimeAttribute(), 0);
    // openssl adds its S/MIME capabilities, which are read as a list.
    EXPECT_TRUE(signature->GetIncludedAttributes().Contains(ciaSMIMEAttribute));
    EXPECT_GT(signature->GetSMIMEAttributes().GetCount(), 0);
  }

  TKqKey* key = signature->GetCertificate()->GetKey();
  // Taken before Verify so that the comparison afterwards shows whether checking a PSS signature,
  // whose parameters come from the message, left a trace in the key.
  const TBytes keyPSS = key->PSSParams().Encode();
  // Setting the content works although the signature is locked, because the lock covers the
  // SignerInfo's own fields and not the data it is checked against.
  signature->SetContent(ContentBytes());
  EXPECT_NO_THROW(signature->Verify());
  // VerifyMessageDigest compares against the message digest attribute and raises
  // seMessageDigestNotExists when there is none, so it applies only to rows with signed
  // attributes.
  if (!noAttributes) {
    EXPECT_NO_THROW(signature->VerifyMessageDigest(ContentBytes()));
  }
  // A check never changes the key's own settings.
  EXPECT_EQ(key->PSSParams().Encode(), keyPSS);

  // Encoded again: openssl's SignerInfo, byte for byte.
  TParsedMessage parsed("signed", &message);
  EXPECT_EQ(signature->Encode(), parsed.SignerInfo()->GetEncodedData());

  // The content one byte off.
  TBytes changed = ContentBytes();
  // One bit changes and the length stays the same, so only hashing the content can reveal the
  // difference.
  changed[70000] ^= 1;
  signature->SetContent(changed);
  // With signed attributes the content is tied in through the message digest attribute, so the
  // digest comparison fails. Without them the signature covers the content directly, and the same
  // change shows up as an invalid signature.
  ExpectKqError(noAttributes ? seInvalidSignature : seInvalidMessageDigest, [&] { signature->Verify(); },
                "changed content");
}

INSTANTIATE_TEST_SUITE_P(OpenSSL, CMSOpenSSLSignatureTest, ::testing::ValuesIn(kOpenSSLCases),
                         [](const ::testing::TestParamInfo<OpenSSLCase>& info) { return std::string(info.param.Name); });

TEST_F(CMSSignatureRead, UnknownSignerHasNoCertificate) {
  const TCMSTestFiles& cms = TCMSTestFiles::Get();
  TKqMemoryStorage storage;
  storage.ImportCertificatesFromFile(cms.Path("twin.pem"));  // same serial, other issuer
  auto signature = ReadSignature(cms.Bytes("sign.der"), storage.GetCertificates());
  // A matching serial number is not enough; the issuer has to match too. Reading still succeeds,
  // and the missing certificate is reported only when Verify needs it. The content is set first so
  // that its absence cannot be the cause of the error.
  EXPECT_EQ(signature->GetCertificate(), nullptr);
  signature->SetContent(ContentBytes());
  ExpectKqError(seCertificateNotExists, [&] { signature->Verify(); }, "verify without certificate");
}

// --- Our signatures in python3-cryptography ------------------------------------

const char* const kPythonOracle = R"(
import sys, hashlib
from asn1crypto import cms
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, ec, rsa
info = cms.SignerInfo.load(open(sys.argv[1], 'rb').read())
content = open(sys.argv[2], 'rb').read()
key = x509.load_pem_x509_certificate(open(sys.argv[3], 'rb').read()).public_key()
digest_name = info['digest_algorithm']['algorithm'].native
attrs = info['signed_attrs']
if len(attrs):
    data = b'\x31' + attrs.dump()[1:]
    md = [a['values'][0].native for a in attrs if a['type'].native == 'message_digest'][0]
    print('digest', 'ok' if md == hashlib.new(digest_name, content).digest() else 'differs')
    print('order', ','.join(a['type'].native for a in attrs))
else:
    data = content
    print('digest none')
sig = info['signature'].native
algorithm = info['signature_algorithm']
hash_of = {'sha1': hashes.SHA1(), 'sha256': hashes.SHA256(), 'sha384': hashes.SHA384(), 'sha512': hashes.SHA512()}
if isinstance(key, rsa.RSAPublicKey):
    if algorithm['algorithm'].native == 'rsassa_pss':
        p = algorithm['parameters']
        h = hash_of[p['hash_algorithm']['algorithm'].native]
        mgf = hash_of[p['mask_gen_algorithm']['parameters']['algorithm'].native]
        key.verify(sig, data, padding.PSS(mgf=padding.MGF1(mgf), salt_length=p['salt_length'].native), h)
        print('scheme pss', p['hash_algorithm']['algorithm'].native, p['salt_length'].native)
    else:
        key.verify(sig, data, padding.PKCS1v15(), hash_of[digest_name])
        print('scheme pkcs1', algorithm['parameters'].dump().hex())
else:
    key.verify(sig, data, ec.ECDSA(hash_of[digest_name]))
    print('scheme ecdsa')
print('verified')
)";

struct PythonCase {
  const char* Name;
  const char* Signer;
  // Serves as the digest algorithm and, in PSS rows, also as the PSS hash and the hash of its mask
  // generation function.
  TKqHashAlgorithm Hash;
  bool PSS;
  // False empties the set of included attributes before signing, so the signature covers the
  // content itself.
  bool Attributes;
};

void PrintTo(const PythonCase& c, std::ostream* os) { *os << c.Name; }

// The test body knows only the combinations listed here. An EC row with any hash but SHA-256 gets
// the ECDSA with SHA-384 identifier, and a PSS row with any hash but SHA-512 gets a 32-byte salt
// and is expected to report "sha256 32". A row with another combination needs those choices
// extended as well.
const PythonCase kPythonCases[] = {
    {"rsa_pkcs1_sha256", "rsa", haSHA2_256, false, true},
    {"rsa_pkcs1_sha1_noattr", "rsa", haSHA1, false, false},
    {"rsa_pss_sha256", "rsa", haSHA2_256, true, true},
    {"rsa_pss_sha512_noattr", "rsa", haSHA2_512, true, false},
    {"ecdsa_sha256", "ec", haSHA2_256, false, true},
    {"ecdsa_sha384_noattr", "ec", haSHA2_384, false, false},
};

class CMSPythonSignatureTest : public asn1test::PkiTest, public ::testing::WithParamInterface<PythonCase> {};

TEST_P(CMSPythonSignatureTest, OurSignatureVerifiesThere) {
  const PythonCase& c = GetParam();
  auto certificate = Signer(c.Signer);
  TKqKey* key = certificate->GetKey();
  // Signing with PSS parameters from the signer info must not leave them in the key; this copy is
  // compared after SignFrom.
  const TBytes keyPSS = key->PSSParams().Encode();
  TKqCMSSignerInfo info(certificate.get());
  info.SetHashAlgorithm(c.Hash);
  const std::string hashOID = info.GetDigestAlgorithmIdentifier().GetAlgorithm().GetValue();
  if (c.PSS) {
    TKqPSSParams pss;
    pss.HashAlgorithm = c.Hash;
    pss.MaskGenHashAlgorithm = c.Hash;
    // The salt is as long as the digest: 64 bytes for SHA-512 and 32 for SHA-256. The script
    // prints the length it finds in the SignerInfo, so a different value here would also change
    // the expected scheme line.
    pss.SaltLength = c.Hash == haSHA2_512 ? 64 : 32;
    TKqASN1AlgorithmIdentifier algorithm;
    algorithm.SetAlgorithm(TKqOId("1.2.840.113549.1.1.10"));
    // The PSS settings travel as the parameters of the signature algorithm identifier, which is
    // where the verifier reads hash, mask hash and salt length.
    algorithm.SetParameters(pss.Encode());
    info.SetSignatureAlgorithmIdentifier(&algorithm);
  } else if (std::string(c.Signer) == "ec") {
    TKqASN1AlgorithmIdentifier algorithm;
    // ECDSA identifiers name the hash as well, so this one has to agree with the digest algorithm
    // set above. No parameters are set for it.
    algorithm.SetAlgorithm(TKqOId(c.Hash == haSHA2_256 ? "1.2.840.10045.4.3.2" : "1.2.840.10045.4.3.3"));
    info.SetSignatureAlgorithmIdentifier(&algorithm);
  }
  // This has to come before SignFrom, which copies info into a new signature; later changes to
  // info would not reach it.
  if (!c.Attributes) info.SetIncludedAttributes({});
  auto signature = SignFrom(info, ContentBytes());
  EXPECT_EQ(key->PSSParams().Encode(), keyPSS);
  EXPECT_NO_THROW(signature->Verify());

  asn1test::ScratchDir dir;
  // The script takes the SignerInfo, the content and the certificate, in that order. Its
  // key.verify calls raise an exception on a bad signature, so the final "verified" line is
  // printed only after the check has passed.
  const std::string out = asn1test::RunCommand(
      "/usr/bin/python3 " + dir.Write("oracle.py", kPythonOracle) + " " + dir.Write("si.der", signature->Encode()) + " " +
      TSignerFiles::Get().Path("content") + " " + TCMSTestFiles::Get().Path(std::string(c.Signer) + ".pem"));
  const std::vector<std::string> lines = asn1test::SplitLines(out);
  // With attributes the script prints digest, order, scheme and verified, four lines; without them
  // the order line is missing, leaving three.
  ASSERT_EQ(lines.size(), c.Attributes ? 4u : 3u) << out;
  if (c.Attributes) {
    EXPECT_EQ(lines[0], "digest ok");
    EXPECT_EQ(lines[1], "order content_type,message_digest,signing_time");
  } else {
    EXPECT_EQ(lines[0], "digest none");
  }
  // The scheme line is second from the end in both forms: index 2 of four lines or index 1 of
  // three.
  const std::string& scheme = lines[lines.size() - 2];
  // For PKCS #1 v1.5 the script also prints the algorithm parameters in hex, and 0500 is the DER
  // encoding of NULL.
  if (c.PSS)
    EXPECT_EQ(scheme, std::string("scheme pss ") + (c.Hash == haSHA2_512 ? "sha512 64" : "sha256 32"));
  else if (std::string(c.Signer) == "ec")
    EXPECT_EQ(scheme, "scheme ecdsa");
  else
    EXPECT_EQ(scheme, "scheme pkcs1 0500");
  EXPECT_EQ(lines.back(), "verified");
  EXPECT_EQ(hashOID, c.Hash == haSHA1 ? "1.3.14.3.2.26" : hashOID);
}

INSTANTIATE_TEST_SUITE_P(Python, CMSPythonSignatureTest, ::testing::ValuesIn(kPythonCases),
                         [](const ::testing::TestParamInfo<PythonCase>& info) { return std::string(info.param.Name); });

// --- Defaults and attributes ---------------------------------------------------------

TEST_F(CMSSignerInfo, DefaultSignsSha256RsaEncryptionWithThreeAttributesInOrder) {
  auto certificate = Signer("rsa");
  TKqCMSSignerInfo info(certificate.get());
  EXPECT_EQ(info.GetDigestAlgorithmIdentifier().GetAlgorithm().GetValue(), "2.16.840.1.101.3.4.2.1");
  // The two identifiers differ on purpose: the digest algorithm has no parameters at all, while
  // rsaEncryption carries an explicit NULL, the bytes 05 00.
  EXPECT_TRUE(info.GetDigestAlgorithmIdentifier().GetParameters().empty());
  EXPECT_EQ(info.GetSignatureAlgorithmIdentifier().GetAlgorithm().GetValue(), "1.2.840.113549.1.1.1");
  EXPECT_EQ(info.GetSignatureAlgorithmIdentifier().GetParameters(), (TBytes{0x05, 0x00}));
  EXPECT_EQ(info.GetIncludedAttributes(),
            (TKqCMSIncludedAttributes{ciaContentType, ciaMessageDigest, ciaSigningTime}));
  EXPECT_EQ(info.GetVersion(), 1);

  auto signature = SignFrom(info, ContentBytes());
  const TKqCMSSignedAttributes& attrs = signature->GetSignedAttributes();
  ASSERT_EQ(attrs.GetCount(), 3);
  // The three OIDs are content type, message digest and signing time, in the order the attributes
  // are encoded.
  EXPECT_EQ(attrs.GetAttribute(0)->GetOId().GetValue(), "1.2.840.113549.1.9.3");
  EXPECT_EQ(attrs.GetAttribute(1)->GetOId().GetValue(), "1.2.840.113549.1.9.4");
  EXPECT_EQ(attrs.GetAttribute(2)->GetOId().GetValue(), "1.2.840.113549.1.9.5");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(attrs.GetAttribute(i)->GetValueCount(), 1);
  const TKqASN1Attribute* time = attrs.GetAttribute(2)->GetValue(0);
  EXPECT_EQ(time->ValueType, dtUTCTime);
  // UTCTime with seconds is written YYMMDDHHMMSSZ: twelve digits and the Z make 13 characters.
  ASSERT_EQ(time->Value.size(), 13u);
  EXPECT_EQ(time->Value.back(), 'Z');
  EXPECT_EQ(signature->GetMessageDigestAttribute(), signature->ComputeDigest(ContentBytes()));
  // The caller's signer info is not touched by signing.
  EXPECT_EQ(info.GetSignedAttributes().GetCount(), 0);

  // The encoding: SHA-256 without parameters, rsaEncryption with NULL.
  TKqASN1Compiler c;
  ASSERT_TRUE(c.Parse(asn1_SIGNER_INFO_DESC, signature->Encode()));
  // GetIsNull is true here for a field that is absent. An ASN.1 NULL that is present shows up as
  // encoded bytes, as the next check does for the signature algorithm.
  EXPECT_TRUE(c.GetItem("DigestAlgorithm")->GetLexem("Parameters")->GetIsNull());
  EXPECT_EQ(c.GetItem("SignatureAlgorithm")->GetLexem("Parameters")->GetEncodedData(), (TBytes{0x05, 0x00}));
  EXPECT_FALSE(c.GetItem("SignedAttrs")->GetIsNull());
}

TEST_F(CMSSignerInfo, IncludedAttributesAddAndRemoveTheStandardOnes) {
  TKqCMSSignerInfo info;
  info.SetIncludedAttributes({});
  EXPECT_EQ(info.GetSignedAttributes().GetCount(), 0);
  // Asking for an attribute creates it with a default value: the data content type and a nonzero
  // signing time, as the checks below show.
  info.SetIncludedAttributes({ciaSigningTime, ciaContentType});
  ASSERT_EQ(info.GetSignedAttributes().GetCount(), 2);
  EXPECT_EQ(info.GetContentTypeAttribute(), "1.2.840.113549.1.7.1");
  EXPECT_NE(info.GetSigningTimeAttribute(), 0);
  // The digest was not in the set, so setting it appends a third attribute, at index 2 after the
  // two above. The second call must change that entry and not add another value to it.
  info.SetMessageDigestAttribute({1, 2, 3});
  EXPECT_TRUE(info.GetIncludedAttributes().Contains(ciaMessageDigest));
  info.SetMessageDigestAttribute({4, 5});  // replaces the value, keeps the place
  EXPECT_EQ(info.GetMessageDigestAttribute(), (TBytes{4, 5}));
  EXPECT_EQ(info.GetSignedAttributes().GetAttribute(2)->GetValueCount(), 1);
  // The milliseconds are zero because the encoded time holds whole seconds; only then can the
  // value read back be exactly equal.
  const TDateTime when = EncodeDateTime(2031, 7, 4, 12, 30, 15, 0);
  info.SetSigningTimeAttribute(when);
  EXPECT_EQ(info.GetSigningTimeAttribute(), when);
  info.SetContentTypeAttribute("");
  EXPECT_FALSE(info.GetIncludedAttributes().Contains(ciaContentType));
  EXPECT_EQ(info.FindSignedAttribute("1.2.840.113549.1.9.3"), nullptr);
  // The S/MIME flag stays in the set although no attribute is created for it here, so the set and
  // the attribute count need not agree.
  info.SetIncludedAttributes({ciaSMIMEAttribute});
  EXPECT_EQ(info.GetSignedAttributes().GetCount(), 0);
  EXPECT_EQ(info.GetIncludedAttributes(), TKqCMSIncludedAttributes{ciaSMIMEAttribute});

  auto certificate = Signer("rsa");
  TKqCMSSignerInfo none(certificate.get());
  none.SetIncludedAttributes({});
  auto signature = SignFrom(none, ContentBytes());
  TKqASN1Compiler c;
  ASSERT_TRUE(c.Parse(asn1_SIGNER_INFO_DESC, signature->Encode()));
  // With no attributes the optional field is left out altogether and not written as an empty set.
  // The signature digest is then simply the digest of the content.
  EXPECT_TRUE(c.GetItem("SignedAttrs")->GetIsNull());
  EXPECT_EQ(signature->ComputeSignatureDigest(false), signature->ComputeDigest(ContentBytes()));
}

TEST_F(CMSSignerInfo, DigestsOfBytesAndStreamsInPieces) {
  TKqCMSSignerInfo info;
  info.SetHashAlgorithm(haSHA2_512);
  const TBytes content = ContentBytes();
  // Prints two SHA-512 digests, one of the whole file and one of bytes 1000 up to but not
  // including 101000, which is the 100000-byte range read from the stream below.
  const std::string out = asn1test::RunCommand("/usr/bin/python3 -c \"import hashlib,sys; print(hashlib.sha512(open(sys.argv[1],'rb').read()).hexdigest()); print(hashlib.sha512(open(sys.argv[1],'rb').read()[1000:101000]).hexdigest())\" " +
                                               TSignerFiles::Get().Path("content"));
  const std::vector<std::string> lines = asn1test::SplitLines(out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(BytesToHex(info.ComputeDigest(content)), lines[0]);
  TMemoryStream stream;
  stream.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
  // A count of 0 means the whole stream whatever its position, so starting at 5 must not drop the
  // first five bytes.
  stream.SetPosition(5);
  EXPECT_EQ(BytesToHex(info.ComputeDigest(&stream, 0)), lines[0]);  // whole stream
  stream.SetPosition(1000);
  // A nonzero count starts at the current position, here 1000.
  EXPECT_EQ(BytesToHex(info.ComputeDigest(&stream, 100000)), lines[1]);
  // Ten bytes remain and eleven are asked for; a short read must raise an error and not give the
  // digest of what was there.
  stream.SetPosition(content.size() - 10);
  EXPECT_ANY_THROW(info.ComputeDigest(&stream, 11));  // the stream ends early
  ExpectKqError(seInvalidInputArgs, [&] { info.ComputeDigest(nullptr, 1); }, "nil stream");

  // A signature over stream-backed content digests the saved range.
  auto certificate = Signer("ec");
  TKqCMSSignerInfo signer(certificate.get());
  TKqCMSSignature signature;
  signature.SetReadOnly(false);
  signature.Assign(&signer);
  // The signature keeps using this stream, so it must stay alive until the last Verify. The start
  // is given explicitly and does not depend on where the stream stands now.
  signature.SetContentStream(&stream, 1000, 100000);
  signature.Sign();
  // The comparison uses the signature's own hash algorithm, not the SHA-512 set on info above.
  EXPECT_EQ(BytesToHex(signature.GetMessageDigestAttribute()),
            BytesToHex(signature.ComputeDigest(TBytes(content.begin() + 1000, content.begin() + 101000))));
  // Moving the stream away from the signed range shows that Verify goes back to the saved start by
  // itself.
  stream.SetPosition(0);
  EXPECT_NO_THROW(signature.Verify());
  ExpectKqError(seMessageDigestNotExists, [&] { TKqCMSSignerInfo().VerifyMessageDigest(content); }, "no digest");
  ExpectKqError(seInvalidMessageDigest, [&] { signature.VerifyMessageDigest(content); }, "other data");
}

// --- Verification failures ------------------------------------------------------------

TEST_F(CMSSignatureVerify, FailuresGiveTheirCodes) {
  auto certificate = Signer("rsa");
  TKqCMSSignerInfo info(certificate.get());
  auto signature = SignFrom(info, ContentBytes());
  EXPECT_NO_THROW(signature->Verify());

  // Without the content nothing would bind the signature to it.
  signature->ClearContent();
  ExpectKqError(seContentDataNotFound, [&] { signature->Verify(); }, "content removed");
  TBytes changed = ContentBytes();
  changed[0] ^= 0x80;
  signature->SetContent(changed);
  ExpectKqError(seInvalidMessageDigest, [&] { signature->Verify(); }, "content changed");
  // The right content is put back so that the failures that follow can come only from the
  // signature value.
  signature->SetContent(ContentBytes());

  // Content can be replaced while locked, but SetSignature is refused until the lock is off.
  signature->SetReadOnly(false);
  TBytes flipped = signature->GetSignature();
  flipped[flipped.size() / 2] ^= 0x01;
  signature->SetSignature(flipped);
  ExpectKqError(seInvalidSignature, [&] { signature->Verify(); }, "flipped bit");
  signature->SetSignature(TBytes());
  ExpectKqError(seSignatureNotFound, [&] { signature->Verify(); }, "empty signature");

  // Signed attributes that do not carry the content's digest, validly
  // signed, still do not verify.
  TKqCMSSignerInfo noDigest(certificate.get());
  noDigest.SetIncludedAttributes({ciaContentType, ciaSigningTime});
  auto unbound = SignFrom(noDigest, ContentBytes());
  // Confirms that Sign did not add the missing message digest on its own; otherwise the next check
  // would test nothing.
  ASSERT_EQ(unbound->GetSignedAttributes().GetCount(), 2);
  ExpectKqError(seMessageDigestNotExists, [&] { unbound->Verify(); }, "no message digest");

  // Without signed attributes the signature covers the content itself.
  TKqCMSSignerInfo bare(certificate.get());
  bare.SetIncludedAttributes({});
  auto direct = SignFrom(bare, ContentBytes());
  EXPECT_NO_THROW(direct->Verify());
  direct->SetContent(changed);
  ExpectKqError(seInvalidSignature, [&] { direct->Verify(); }, "content changed, no attributes");
  direct->ClearContent();
  ExpectKqError(seContentDataNotFound, [&] { direct->Verify(); }, "no content, no attributes");

  TKqCMSSignature empty;
  // This object lacks certificate, content and signature value alike, and the missing certificate
  // is what gets reported.
  ExpectKqError(seCertificateNotExists, [&] { empty.Verify(); }, "verify without certificate");
  // Sign on a locked signature fails with the read-only code, so the lock is removed to reach the
  // certificate check.
  empty.SetReadOnly(false);
  ExpectKqError(seCertificateNotExists, [&] { empty.Sign(); }, "sign without certificate");
}

// --- Keys, identifiers, locks ------------------------------------------------------------

TEST_F(CMSSignatureSign, SmallRsaKeyIsRefusedAndSmallEcKeySigns) {
  const TSignerFiles& files = TSignerFiles::Get();
  auto small = SignerCertificate(files.Path("small.pem"), files.Path("small.key"));
  TKqCMSSignerInfo info(small.get());
  // Built by hand and not through SignFrom, so that the object is still there to inspect after
  // Sign throws.
  TKqCMSSignature signature;
  signature.SetReadOnly(false);
  signature.Assign(&info);
  signature.SetContent(ContentBytes());
  try {
    signature.Sign();
    ADD_FAILURE() << "512-bit key signed";
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, seSmallCertificateKeyLength);
    EXPECT_EQ(std::string(e.what()),
              "The message should not be encrypted because the certificate key length should be at least 1024 bits");
  }
  // A refused Sign leaves no signature value behind.
  EXPECT_TRUE(signature.GetSignature().empty());

  auto ec = Signer("ec");
  TKqCMSSignerInfo ecInfo(ec.get());
  TKqASN1AlgorithmIdentifier ecdsa;
  ecdsa.SetAlgorithm(TKqOId("1.2.840.10045.4.3.2"));
  ecInfo.SetSignatureAlgorithmIdentifier(&ecdsa);
  auto ecSignature = SignFrom(ecInfo, ContentBytes());
  // 256 bits is far below the 1024-bit minimum in the message above, so that minimum must not be
  // applied to EC keys.
  EXPECT_EQ(ec->GetKey()->GetBitCount(), 256);
  EXPECT_FALSE(ecSignature->GetSignature().empty());
  EXPECT_NO_THROW(ecSignature->Verify());
}

TEST_F(CMSSignerInfo, VersionFollowsTheSidType) {
  auto certificate = Signer("rsa");
  TKqCMSSignerInfo byKey(sitSubjectKeyIdentifier, certificate.get());
  EXPECT_EQ(byKey.GetVersion(), 3);
  auto signature = SignFrom(byKey, ContentBytes());
  TKqASN1Compiler c;
  ASSERT_TRUE(c.Parse(asn1_SIGNER_INFO_DESC, signature->Encode()));
  EXPECT_EQ(c.GetItem("Version")->GetAsInteger(), 3);
  TKqCMSSignerInfo keyId(sitKeyIdentifier, certificate.get());
  // The constructor accepts this identifier type, and the error comes only when the version is
  // asked for: a SignerInfo has a version for issuer and serial number (1) and for subject key
  // identifier (3), but none for this type.
  ExpectKqError(seInvalidIdentifierType, [&] { keyId.GetVersion(); }, "sitKeyIdentifier");
  ExpectKqError(seInvalidInputArgs, [&] { TKqCMSSignerInfo(nullptr); }, "nil certificate");
  // SetCertificate names the signer by issuer and serial number.
  byKey.SetCertificate(certificate.get());
  EXPECT_EQ(byKey.GetVersion(), 1);
}

TEST_F(CMSSignerInfo, LockedObjectsRefuseChanges) {
  const TCMSTestFiles& cms = TCMSTestFiles::Get();
  auto parsed = ReadSignature(cms.Bytes("sign.der"), nullptr);
  // Taken before the refused calls and compared after them, so a setter that raised its error only
  // after changing something would be noticed.
  const TBytes before = parsed->Encode();
  TKqASN1AlgorithmIdentifier sha512;
  sha512.SetAlgorithm(TKqOId("2.16.840.1.101.3.4.2.3"));
  ExpectKqError(seChangingReadOnlyObject, [&] { parsed->SetHashAlgorithm(haSHA2_512); }, "SetHashAlgorithm");
  ExpectKqError(seChangingReadOnlyObject, [&] { parsed->SetDigestAlgorithmIdentifier(&sha512); }, "digest identifier");
  ExpectKqError(seChangingReadOnlyObject, [&] { parsed->SetSignatureAlgorithm(saSHA256_RSA_Encryption); },
                "SetSignatureAlgorithm");
  ExpectKqError(seChangingReadOnlyObject, [&] { parsed->SetCertificate(nullptr); }, "SetCertificate");
  ExpectKqError(seChangingReadOnlyObject, [&] { parsed->SetSignature(TBytes{1}); }, "SetSignature");
  ExpectKqError(seChangingReadOnlyObject, [&] { parsed->Sign(); }, "Sign");
  // Even assigning the object to itself, which would change nothing, is refused while it is
  // locked.
  ExpectKqError(seChangingReadOnlyObject, [&] { parsed->Assign(parsed.get()); }, "Assign");
  // The cast gets around the const accessor to show that the lock also holds for the identifier
  // object inside the signature.
  ExpectKqError(seChangingReadOnlyObject,
                [&] { const_cast<TKqASN1AlgorithmIdentifier&>(parsed->GetDigestAlgorithmIdentifier()).Clear(); },
                "the identifier itself");
  EXPECT_EQ(parsed->Encode(), before);

  // A clone is locked too, and equal.
  std::unique_ptr<TKqPersistent> clone = parsed->Clone();
  auto* copy = dynamic_cast<TKqCMSSignature*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->GetReadOnly());
  EXPECT_EQ(copy->Encode(), before);

  TKqCMSSignerInfo info;
  TKqOId notAnInfo("1.2.3");
  ExpectKqError(seAssignError, [&] { info.Assign(&notAnInfo); }, "Assign from another class");
  info.SetReadOnly(true);
  ExpectKqError(seChangingReadOnlyObject, [&] { info.SetHashAlgorithm(haSHA1); }, "locked signer info");
  info.SetIncludedAttributes({});  // the attributes are not locked
  EXPECT_EQ(info.GetSignedAttributes().GetCount(), 0);
}

TEST_F(CMSSignerInfo, SignatureListHoldsSignaturesOnly) {
  TKqCMSSignatures list;
  list.Add(std::make_unique<TKqCMSSignature>());
  ASSERT_EQ(list.GetCount(), 1);
  EXPECT_TRUE(list.GetItem(0)->GetReadOnly());
  // The class is checked when the object is added, and a refused object does not enter the list,
  // so the count stays at 1.
  ExpectKqError(seInvalidObjectClass, [&] { list.Add(std::make_unique<TKqCMSSignerInfo>()); }, "a signer info");
  EXPECT_EQ(list.GetCount(), 1);
}

}  // namespace
}  // namespace tavrin

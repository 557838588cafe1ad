// Signed-data messages: ours verified by `openssl cms -verify` (attached and
// detached, two digests, two signers, a signer by key identifier, RSA and
// EC, in DER, PEM and S/MIME body form) and read by asn1crypto; messages
// `openssl cms -sign` made decoded and verified here, with and without their
// content; the digest-algorithm, certificate and version rules; the same
// message from a 1 MB stream and from memory, written in pieces and read
// back as a range of the stream; and the refusals.
#include "pki/cms/kq_cms_signed_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "base/rtl_datetime.h"
#include "base/rtl_streams.h"
#include "cms_test_files.h"
#include "pki/cms/kq_cms_enveloped_data.h"
#include "pki/keys/kq_key.h"
#include "pki/x509/kq_certificate.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::ReadFileBytes;
using asn1test::RunCommand;
using cmstest::LoadCertificate;
using cmstest::LoadCertificateWithKey;
using cmstest::TCMSTestFiles;
using CMSSignedDataTest = asn1test::PkiTest;

// Dotted form, as both the message's own digest list and asn1crypto give it, so the two can be
// compared as plain strings.
constexpr const char* kSHA1 = "1.3.14.3.2.26";
constexpr const char* kSHA256 = "2.16.840.1.101.3.4.2.1";

// What this file needs beside the shared files: a 1 MB content, another
// content, and openssl's signed messages over the shared "msg".
class SignedFiles {
 public:
  // The openssl commands run at the first call only. Later tests share the files and must not
  // change them.
  static const SignedFiles& Get() {
    static const SignedFiles files;
    return files;
  }
  std::string Path(const std::string& Name) const { return dir_.File(Name); }
  TBytes Bytes(const std::string& Name) const { return ReadFileBytes(Path(Name)); }

 private:
  // Needs the shared files first, since each signature uses their keys and their "msg".
  SignedFiles() {
    const TCMSTestFiles& shared = TCMSTestFiles::Get();
    const std::string d = dir_.Path() + "/";
    // Each command runs inside the scratch directory, so outputs can be named without a path. The
    // shared inputs must then be given by paths that do not depend on the working directory.
    auto run = [&](const std::string& command) { RunCommand("cd " + d + " && " + command + " 2>&1"); };
    // 1048576 bytes are 16 pieces of 65,536, so a reader that works in pieces has to go round many
    // times.
    run("openssl rand -out mb 1048576");
    // rsa's issuer and serial number with another key.
    const std::string ca = " -CA " + shared.Path("root.pem") + " -CAkey " + shared.Path("root.key");
    run("openssl req -new -newkey rsa:2048 -nodes -keyout impostor.key -subj '/CN=CMS impostor' -out impostor.csr");
    // The issuer is the shared root, and the serial number must stay equal to that of the shared
    // "rsa" certificate. Otherwise the impostor would not be found as a signer at all, and the
    // test for a wrong key would stop at the wrong error.
    run("openssl x509 -req -in impostor.csr" + ca + " -set_serial 0x00A1B2 -days 10 -out impostor.pem");
    dir_.Write("other", "Another message, not the signed one.\n");
    // Gives one -signer and -inkey pair. Pairs can follow one another, which is how o_two.der gets
    // its two signers.
    auto signer = [&](const char* Name) {
      return " -signer " + shared.Path(std::string(Name) + ".pem") + " -inkey " + shared.Path(std::string(Name) + ".key");
    };
    // -binary keeps openssl from turning line ends into CRLF before hashing, so the digest covers
    // the exact bytes of "msg". Without -nodetach openssl leaves the content out, so each command
    // below decides whether its message is detached.
    const std::string sign = "openssl cms -sign -binary -in " + shared.Path("msg") + " -outform DER";
    run(sign + signer("rsa") + " -nodetach -out o_attached.der");
    run(sign + signer("rsa") + " -out o_detached.der");
    run(sign + signer("rsa") + signer("ec") + " -out o_two.der");
    run(sign + signer("rsa") + " -keyid -nodetach -out o_keyid.der");
    run(sign + signer("rsa") + " -md sha1 -out o_sha1.der");
    run(sign + signer("rsa") + " -keyopt rsa_padding_mode:pss -nodetach -out o_pss.der");
    run(sign + signer("ec") + " -nodetach -out o_ec.der");
    // The message then names its signer by issuer and serial number only, and the reader has no
    // certificate to attach to the signature.
    run(sign + signer("rsa") + " -nocerts -nodetach -out o_nocerts.der");
    run("openssl cms -sign -binary -in " + shared.Path("msg") + signer("rsa") + " -nodetach -outform PEM -out o_pem.pem");
  }
  asn1test::ScratchDir dir_;
};

// Converts characters one to one with no change of encoding; not to be confused with
// SignedFiles::Bytes, which reads a file.
TBytes Bytes(const std::string& Text) { return TBytes(Text.begin(), Text.end()); }
std::string Text(const TBytes& B) { return std::string(B.begin(), B.end()); }

// What `openssl cms -verify` against the test root gives for our message
// (the content it prints); Content for a detached one.
std::string OpensslVerify(const TBytes& Message, TKqCMSEncoding Encoding, const std::string& Content = "") {
  // A directory for each call, so that one verification cannot pick up the output of an earlier
  // one.
  asn1test::ScratchDir dir;
  // A working copy for OpensslInput, whose result is the name given to -inform. The file is
  // written from this copy only after that call.
  TBytes input = Message;
  const char* form = cmstest::OpensslInput(input, Encoding, "signed-data");
  dir.Write("in", input);
  std::string command = std::string("openssl cms -verify -binary -inform ") + form + " -in " + dir.File("in") +
                        " -CAfile " + TCMSTestFiles::Get().Path("root.pem") + " -out " + dir.File("out");
  // An empty Content stands for "attached", so this helper cannot express a detached message over
  // empty content.
  if (!Content.empty()) command += " -content " + dir.Write("content", Content);
  RunCommand(command + " 2>&1");
  return Text(ReadFileBytes(dir.File("out")));
}

// asn1crypto's reading of a DER message: the message version, the digest
// algorithms, the number of certificates, whether there is eContent, then
// per signer its version, Sid kind, digest and signature algorithm.
std::vector<std::string> AsnView(const TBytes& Message) {
  asn1test::ScratchDir dir;
  // The tests pick lines by index: 0 version, 1 digests, 2 certificates, 3 econtent, and from 4 on
  // one line for each signer in message order. A new line in the script has to go after these, or
  // the indexes must change with it.
  return cmstest::AsnOracle(R"(
m = cms.ContentInfo.load(open(sys.argv[1], 'rb').read())
sd = m['content']
print('version', sd['version'].native)
print('digests', ','.join(a['algorithm'].dotted for a in sd['digest_algorithms']))
print('certificates', len(sd['certificates']) if sd['certificates'].native is not None else 0)
print('econtent', 'absent' if sd['encap_content_info']['content'].native is None else 'present')
for s in sd['signer_infos']:
    print('signer', s['version'].native, s['sid'].name, s['digest_algorithm']['algorithm'].dotted,
          s['signature_algorithm']['algorithm'].dotted)
)",
                            dir.Write("m.der", Message));
}

// A signer of the message's content.
struct Signer {
  // Name of a shared certificate and its key, not a path.
  const char* Certificate;
  TKqHashAlgorithm Hash;
  TKqCMSSubjectIdentifierType Sid;
};

// Signs Content in memory for each signer; the certificates are kept in
// Keep, which must outlive the message.
void SignFor(TKqCMSSignedData& Message, const std::vector<Signer>& Signers,
             std::vector<std::unique_ptr<TKqCertificate>>& Keep) {
  // The content must be set before this runs, because AddSignature signs at once and refuses a
  // message with empty content.
  for (const Signer& s : Signers) {
    // Keep holds pointers, so its growth moves only the pointers and never the certificates that
    // earlier signatures refer to.
    Keep.push_back(LoadCertificateWithKey(s.Certificate));
    TKqCMSSignerInfo info(s.Sid, Keep.back().get());
    info.SetHashAlgorithm(s.Hash);
    // The message takes a copy of the signer info, so the local one may end with this round of the
    // loop.
    Message.AddSignature(&info);
  }
}

// --- Our messages, openssl's verification ----------------------------------------

struct OursCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores, as gtest requires.
  const char* Name;
  std::vector<Signer> Signers;
  bool Detached;
};

// gtest finds this by argument type and prints the name; otherwise it would show the raw bytes of
// the struct.
void PrintTo(const OursCase& c, std::ostream* os) { *os << c.Name; }

// The cases vary the digest, the identifier, the key type and the presence of content. The last
// one mixes them, so that the settings of one signer cannot leak into the other unnoticed.
const OursCase kOursCases[] = {
    {"rsa_sha256_attached", {{"rsa", haSHA2_256, sitIssuerAndSerialNumber}}, false},
    {"rsa_sha256_detached", {{"rsa", haSHA2_256, sitIssuerAndSerialNumber}}, true},
    {"rsa_sha1_attached", {{"rsa", haSHA1, sitIssuerAndSerialNumber}}, false},
    {"rsa_keyid_attached", {{"rsa", haSHA2_256, sitSubjectKeyIdentifier}}, false},
    {"ec_sha256_attached", {{"ec", haSHA2_256, sitIssuerAndSerialNumber}}, false},
    {"two_signers_detached",
     {{"rsa", haSHA2_256, sitIssuerAndSerialNumber}, {"ec", haSHA1, sitSubjectKeyIdentifier}},
     true},
};

class SignedOursForOpenssl : public CMSSignedDataTest, public ::testing::WithParamInterface<OursCase> {};

TEST_P(SignedOursForOpenssl, VerifiesInEveryTransferForm) {
  const OursCase& c = GetParam();
  const std::string content = TCMSTestFiles::Get().Text("msg");
  // Declared before the message and therefore destroyed after it, since the message refers to
  // these certificates.
  std::vector<std::unique_ptr<TKqCertificate>> keep;
  TKqCMSSignedData m;
  m.SetContent(Bytes(content));
  SignFor(m, c.Signers, keep);
  // The message is signed once and written three times. Only the wrapping changes, so the same
  // signatures must hold in each form.
  for (TKqCMSEncoding encoding : {ceDER, cePEM, ceSMIME}) {
    SCOPED_TRACE(std::to_string(encoding));
    m.TransferEncoding = encoding;
    // The argument of EncodeToBytes says whether to include the content. A detached message leaves
    // it out, and openssl then gets it from a separate file.
    EXPECT_EQ(OpensslVerify(m.EncodeToBytes(!c.Detached), encoding, c.Detached ? content : ""), content);
  }

  // asn1crypto reads the same structure, and an EC signer signs with ECDSA
  // of its digest, not the rsaEncryption of a default signer info.
  m.TransferEncoding = ceDER;
  const std::vector<std::string> view = AsnView(m.EncodeToBytes(!c.Detached));
  // Four general lines and one for each signer, so six for two_signers_detached. Fatal, because
  // the indexes below depend on it.
  ASSERT_EQ(view.size(), 4 + c.Signers.size());
  EXPECT_EQ(view[2], "certificates " + std::to_string(c.Signers.size()));
  EXPECT_EQ(view[3], c.Detached ? "econtent absent" : "econtent present");
  for (size_t i = 0; i < c.Signers.size(); ++i) {
    const Signer& s = c.Signers[i];
    const bool ec = std::string(s.Certificate) == "ec";
    const bool keyid = s.Sid == sitSubjectKeyIdentifier;
    const char* digest = s.Hash == haSHA1 ? kSHA1 : kSHA256;
    // RSA signers name plain rsaEncryption whatever the digest, while ECDSA has one identifier for
    // each digest. For the second signer of two_signers_detached, "ec" with SHA-1 and a key
    // identifier, the line is "signer v3 subject_key_identifier 1.3.14.3.2.26 1.2.840.10045.4.1".
    const char* algorithm = ec ? (s.Hash == haSHA1 ? "1.2.840.10045.4.1" : "1.2.840.10045.4.3.2") : "1.2.840.113549.1.1.1";
    EXPECT_EQ(view[4 + i], std::string("signer ") + (keyid ? "v3 subject_key_identifier " : "v1 issuer_and_serial_number ") +
                               digest + " " + algorithm);
  }
}

INSTANTIATE_TEST_SUITE_P(Signers, SignedOursForOpenssl, ::testing::ValuesIn(kOursCases),
                         [](const ::testing::TestParamInfo<OursCase>& info) { return std::string(info.param.Name); });

// --- openssl's messages, our verification ------------------------------------------

struct OpensslCase {
  // Name without ".der"; it also serves as the test's name.
  const char* File;
  std::vector<const char*> Signers;
  bool Detached;
};

void PrintTo(const OpensslCase& c, std::ostream* os) { *os << c.File; }

// The Detached flag has to agree with the command in SignedFiles: false where -nodetach is given,
// true elsewhere. So o_sha1 is detached while o_nocerts is not.
const OpensslCase kOpensslCases[] = {
    {"o_attached", {"rsa"}, false}, {"o_detached", {"rsa"}, true},      {"o_two", {"rsa", "ec"}, true},
    {"o_keyid", {"rsa"}, false},    {"o_sha1", {"rsa"}, true},          {"o_pss", {"rsa"}, false},
    {"o_ec", {"ec"}, false},        {"o_nocerts", {"rsa"}, false},
};

class SignedOpensslForOurs : public CMSSignedDataTest, public ::testing::WithParamInterface<OpensslCase> {};

TEST_P(SignedOpensslForOurs, DecodesAndVerifiesFromBytesAndStream) {
  const OpensslCase& c = GetParam();
  const SignedFiles& files = SignedFiles::Get();
  const TBytes content = TCMSTestFiles::Get().Bytes("msg");
  const TBytes other = files.Bytes("other");
  const bool noCerts = std::string(c.File) == "o_nocerts";

  // Opened before the messages are declared and so closed after them, because a message decoded
  // from a stream reads its content from there when it is verified.
  TFileStream stream(files.Path(std::string(c.File) + ".der"), fmOpenRead);
  TKqCMSSignedData fromBytes, fromStream;
  fromBytes.Decode(files.Bytes(std::string(c.File) + ".der"));
  fromStream.Decode(&stream);
  // Both ways of decoding must give the same results, so one set of checks serves for both.
  for (TKqCMSSignedData* m : {&fromBytes, &fromStream}) {
    SCOPED_TRACE(m == &fromBytes ? "bytes" : "stream");
    ASSERT_EQ(m->GetSignatures().GetCount(), static_cast<int>(c.Signers.size()));
    EXPECT_EQ(m->GetCertificates()->GetCount(), noCerts ? 0 : static_cast<int>(c.Signers.size()));
    EXPECT_EQ(m->GetContentInfo().GetContentType().GetValue(), "1.2.840.113549.1.7.1");
    // Compared inside EXPECT_TRUE, so a mismatch does not print the whole content.
    EXPECT_TRUE(m->GetContentInfo().GetContent() == (c.Detached ? TBytes() : content));
    for (const char* name : c.Signers) {
      SCOPED_TRACE(name);
      // A newly loaded object, so the signature has to be found by what the certificate says and
      // not by its address.
      auto certificate = LoadCertificate(name);
      // The reader found the signer among the message's certificates.
      TKqCMSSignature* signature = m->FindSignature(certificate.get());
      // Without certificates in the message the signature is still found, through the identifier
      // it carries, but it has no certificate until Verify is given one.
      if (noCerts) {
        EXPECT_EQ(signature->GetCertificate(), nullptr);
      } else {
        ASSERT_NE(signature->GetCertificate(), nullptr);
        EXPECT_EQ(signature->GetCertificate()->GetRawData(), certificate->GetRawData());
      }
      if (c.Detached) {
        ExpectKqError(seContentDataNotFound, [&] { m->Verify(certificate.get()); }, "without content");
        // Content of any kind gets past the "not found" check, and the digest then decides. The
        // two errors tell a missing content from a wrong one.
        ExpectKqError(seInvalidMessageDigest, [&] { m->Verify(certificate.get(), other); }, "other content");
        EXPECT_NO_THROW(m->Verify(certificate.get(), content));
        // The same bytes once more, as a range of a stream that covers the whole file.
        TFileStream given(TCMSTestFiles::Get().Path("msg"), fmOpenRead);
        EXPECT_NO_THROW(m->Verify(certificate.get(), &given, 0, given.GetSize()));
        // Giving content for one verification leaves the message's alone.
        ExpectKqError(seContentDataNotFound, [&] { m->Verify(certificate.get()); }, "after given content");
      } else {
        EXPECT_NO_THROW(m->Verify(certificate.get()));
        // Content given to Verify takes precedence over the content in the message; otherwise this
        // attached message would verify.
        ExpectKqError(seInvalidMessageDigest, [&] { m->Verify(certificate.get(), other); }, "other content");
      }
      // Compares addresses: after Verify the signature refers to the caller's object, where before
      // it had the message's own certificate or none.
      EXPECT_EQ(signature->GetCertificate(), certificate.get());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, SignedOpensslForOurs, ::testing::ValuesIn(kOpensslCases),
                         [](const ::testing::TestParamInfo<OpensslCase>& info) { return std::string(info.param.File); });

TEST_F(CMSSignedDataTest, OpensslPemMessageDecodesThroughTheTransferForm) {
  TKqCMSEncoding encoding;
  // Takes off the PEM wrapping and reports the form it found in the second argument. Decode below
  // is given the plain DER.
  const TBytes der = TKqCMSData::DecodeBytes(SignedFiles::Get().Bytes("o_pem.pem"), encoding);
  EXPECT_EQ(encoding, cePEM);
  TKqCMSSignedData m;
  m.Decode(der);
  auto rsa = LoadCertificate("rsa");
  EXPECT_NO_THROW(m.Verify(rsa.get()));
  EXPECT_EQ(Text(m.GetContentInfo().GetContent()), TCMSTestFiles::Get().Text("msg"));
}

// --- The structure of our messages ----------------------------------------------------

TEST_F(CMSSignedDataTest, DigestAlgorithmsAreSortedAndUnique) {
  struct Case {
    std::vector<Signer> Signers;
    std::vector<std::string> Expected;
  };
  // The first case adds SHA-256 before SHA-1 and expects them the other way round, since "1.3..."
  // sorts before "2.16...". The second uses one digest twice and expects it once.
  const Case cases[] = {
      {{{"rsa", haSHA2_256, sitIssuerAndSerialNumber}, {"sibling", haSHA1, sitIssuerAndSerialNumber}},
       {kSHA1, kSHA256}},
      {{{"rsa", haSHA2_256, sitIssuerAndSerialNumber}, {"sibling", haSHA2_256, sitIssuerAndSerialNumber}},
       {kSHA256}},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<TKqCertificate>> keep;
    TKqCMSSignedData m;
    m.SetContent(Bytes("digest algorithms"));
    SignFor(m, c.Signers, keep);
    std::vector<std::string> held;
    for (int i = 0; i < m.GetDigestAlgorithms().Count(); ++i) held.push_back(m.GetDigestAlgorithms().Strings(i));
    EXPECT_EQ(held, c.Expected);
    std::string joined;
    // Builds the same comma-separated list that the AsnView script prints, for example
    // "1.3.14.3.2.26,2.16.840.1.101.3.4.2.1".
    for (const std::string& oid : c.Expected) joined += (joined.empty() ? "" : ",") + oid;
    const TBytes message = m.EncodeToBytes(true);
    EXPECT_EQ(AsnView(message).at(1), "digests " + joined);
    TKqCMSSignedData read;
    read.Decode(message);
    // The reader fills its list from the encoding, so this also shows that the order survives
    // writing and reading.
    EXPECT_EQ(read.GetDigestAlgorithms().Text(), m.GetDigestAlgorithms().Text());
  }
}

TEST_F(CMSSignedDataTest, ACertificateIsCarriedOnceAndStaysTheCallers) {
  auto rsa = LoadCertificateWithKey("rsa");
  auto sibling = LoadCertificateWithKey("sibling");
  // An equal certificate of its own: the same serial number and issuer.
  auto rsaAgain = LoadCertificateWithKey("rsa");
  TKqCMSSignedData m;
  m.SetContent(Bytes("carried once"));
  // Three signers but two distinct certificates: rsa and rsaAgain are separate objects with equal
  // contents, and they are named in the signer infos in different ways.
  TKqCMSSignerInfo byIssuer(rsa.get()), byKeyId(sitSubjectKeyIdentifier, rsaAgain.get()), other(sibling.get());
  m.AddSignature(&byIssuer);
  m.AddSignature(&byKeyId);
  m.AddSignature(&other);
  ASSERT_EQ(m.GetCertificates()->GetCount(), 2);
  // The first object added is the one kept, so index 0 is rsa itself and not its equal, rsaAgain.
  EXPECT_EQ(m.GetCertificates()->GetCertificate(0), rsa.get());
  EXPECT_EQ(m.GetCertificates()->GetCertificate(1), sibling.get());
  const TBytes message = m.EncodeToBytes(true);
  EXPECT_EQ(AsnView(message).at(2), "certificates 2");
  EXPECT_EQ(OpensslVerify(message, ceDER), "carried once");
  // The signer infos were copied: the caller's is still unsigned.
  EXPECT_EQ(byIssuer.GetSignedAttributes().GetCount(), 0);
  EXPECT_EQ(byKeyId.GetSid().GetSubjectIdentifierType(), sitSubjectKeyIdentifier);

  // Clearing the message's certificates leaves the caller's alive.
  m.ClearCertificates();
  // The certificate belongs to no list any more and can still be read, so clearing detached it
  // without deleting it.
  EXPECT_EQ(rsa->OwnerList(), nullptr);
  EXPECT_FALSE(rsa->GetSerialNumber().empty());

  // Another certificate under a name already used in the message.
  TKqCMSSignedData named;
  named.SetContent(Bytes("names"));
  rsa->SetItemName("signer");
  sibling->SetItemName("SIGNER");
  // The signer info used for the first message serves again, because AddSignature works on a copy.
  named.AddSignature(&byIssuer);
  // "signer" and "SIGNER" count as one name, so case does not matter. The refusal must leave
  // nothing half added: the two counts below stay at 1.
  ExpectKqError(seDuplicateObjName, [&] { named.AddSignature(&other); }, "duplicate name");
  EXPECT_EQ(named.GetSignatures().GetCount(), 1);
  EXPECT_EQ(named.GetCertificates()->GetCount(), 1);
}

TEST_F(CMSSignedDataTest, VersionFollowsSignerIdentifierAndContentType) {
  struct Case {
    TKqCMSSubjectIdentifierType Sid;
    const char* ContentType;
    // The version of the whole message, which can differ from the signer's. The third case gives a
    // version 3 message with a version 1 signer.
    int Version;
  };
  const Case cases[] = {
      {sitIssuerAndSerialNumber, "1.2.840.113549.1.7.1", 1},
      {sitSubjectKeyIdentifier, "1.2.840.113549.1.7.1", 3},
      // Another content type gives 3, and its content-type attribute names
      // that type, as openssl insists.
      {sitIssuerAndSerialNumber, "1.2.840.113549.1.9.16.1.4", 3},
  };
  auto rsa = LoadCertificateWithKey("rsa");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Sid) + c.ContentType);
    TKqCMSSignedData m;
    TKqCMSContentInfo info;
    const TKqOId type(c.ContentType);
    // Type and content are set together on a separate content info, which is then handed to the
    // message before signing.
    info.SetContent(&type, Bytes("versions"));
    m.SetContentInfo(&info);
    TKqCMSSignerInfo signer(c.Sid, rsa.get());
    m.AddSignature(&signer);
    // Signing copies the type of the content into the signed attribute, so the type must be
    // settled before AddSignature.
    EXPECT_EQ(m.GetSignatures().GetItem(0)->GetContentTypeAttribute(), c.ContentType);
    const TBytes message = m.EncodeToBytes(true);
    const std::vector<std::string> view = AsnView(message);
    EXPECT_EQ(view.at(0), "version " + std::string(c.Version == 1 ? "v1" : "v3"));
    // The first nine characters are "signer " and the version. That version depends only on the
    // identifier, not on the content type.
    EXPECT_EQ(view.at(4).substr(0, 9), c.Sid == sitSubjectKeyIdentifier ? "signer v3" : "signer v1");
    EXPECT_EQ(OpensslVerify(message, ceDER), "versions");
    TKqCMSSignedData read;
    read.Decode(message);
    EXPECT_EQ(read.GetContentInfo().GetContentType().GetValue(), c.ContentType);
    EXPECT_NO_THROW(read.Verify(rsa.get()));
  }
}

TEST_F(CMSSignedDataTest, DetachedMessageVerifiesOnlyWithItsContent) {
  auto rsa = LoadCertificateWithKey("rsa");
  const TBytes content = Bytes("detached content");
  TKqCMSSignedData m;
  m.SetContent(content);
  TKqCMSSignerInfo signer(rsa.get());
  m.AddSignature(&signer);
  // In memory the message still has its content, so nothing need be given here. Being detached is
  // a choice made at encoding, not a state of the message.
  EXPECT_NO_THROW(m.Verify(rsa.get()));
  const TBytes detached = m.EncodeToBytes(false);
  EXPECT_EQ(AsnView(detached).at(3), "econtent absent");

  TKqCMSSignedData read;
  read.Decode(detached);
  EXPECT_TRUE(read.GetContentInfo().GetContent().empty());
  ExpectKqError(seContentDataNotFound, [&] { read.Verify(rsa.get()); }, "no content");
  // Only the case of the last letter differs. The length is the same, so nothing but the digest
  // can tell the two apart.
  ExpectKqError(seInvalidMessageDigest, [&] { read.Verify(rsa.get(), Bytes("detached contenT")); }, "other content");
  // An empty array means that no content was given; it is not hashed as a message of zero bytes.
  ExpectKqError(seContentDataNotFound, [&] { read.Verify(rsa.get(), TBytes()); }, "empty content");
  EXPECT_NO_THROW(read.Verify(rsa.get(), content));
  TMemoryStream stream;
  // The stream holds "xx", the content and "yy", so the right range starts at 2. Starting at 1
  // with the same count takes one 'x' and loses the last letter, which the digest must catch.
  stream.WriteBuffer("xx", 2);
  stream.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
  stream.WriteBuffer("yy", 2);
  EXPECT_NO_THROW(read.Verify(rsa.get(), &stream, 2, static_cast<int64_t>(content.size())));
  ExpectKqError(seInvalidMessageDigest, [&] { read.Verify(rsa.get(), &stream, 1, static_cast<int64_t>(content.size())); },
                "shifted range");
  // Written again it stays detached, and with the content given it verifies
  // in openssl too.
  EXPECT_EQ(OpensslVerify(read.EncodeToBytes(true), ceDER, Text(content)), Text(content));
}

// --- Streams ----------------------------------------------------------------------------

// A memory stream that remembers the largest single read.
class TLargestReadStream : public TMemoryStream {
 public:
  // Records the size asked for, not the size delivered, so one request for the whole content is
  // seen even if the stream could not fill it.
  int64_t Read(void* Buffer, int64_t Count) override {
    Largest = std::max(Largest, Count);
    return TMemoryStream::Read(Buffer, Count);
  }
  int64_t Largest = 0;
};

TEST_F(CMSSignedDataTest, StreamContentGivesTheBytesOfMemoryContentInPieces) {
  auto rsa = LoadCertificateWithKey("rsa");
  const TBytes mb = SignedFiles::Get().Bytes("mb");
  TKqCMSSignerInfo signer(rsa.get());
  // A fixed signing time: the two messages differ in nothing else.
  signer.SetSigningTimeAttribute(EncodeDateTime(2026, 12, 27, 18, 0, 0, 0));

  TLargestReadStream source;
  // Four bytes that do not belong to the content. They would change the digest if the message
  // ignored the stream's position.
  source.WriteBuffer("head", 4);
  source.WriteBuffer(mb.data(), static_cast<int64_t>(mb.size()));
  source.SetPosition(4);
  TKqCMSSignedData fromStream, fromMemory;
  // The content runs from the current position to the end. The message goes back to the stream at
  // each encoding, so the stream must outlive it.
  fromStream.SetContent(&source);
  fromStream.AddSignature(&signer);
  fromMemory.SetContent(mb);
  fromMemory.AddSignature(&signer);
  for (TKqCMSEncoding encoding : {ceDER, cePEM, ceSMIME}) {
    for (bool include : {true, false}) {
      SCOPED_TRACE(std::to_string(encoding) + (include ? " attached" : " detached"));
      fromStream.TransferEncoding = fromMemory.TransferEncoding = encoding;
      const TBytes streamed = fromStream.EncodeToBytes(include);
      // Byte equality is possible because this RSA signature has no random part: the same
      // attributes and key give the same bytes. An EC signer could not be used here.
      EXPECT_TRUE(streamed == fromMemory.EncodeToBytes(include)) << streamed.size() << " bytes";
      if (include && encoding != ceDER) {
        // The content is 1 MB of random bytes, so only its size is compared; openssl has already
        // checked the digest.
        EXPECT_EQ(OpensslVerify(streamed, encoding).size(), mb.size());
      }
    }
  }
  // Hashed in pieces of 65,536 bytes and copied in pieces of 64,512.
  EXPECT_LE(source.Largest, 65536);
  // Guards the check above, which would also pass if the content were never read through this
  // method.
  EXPECT_GT(source.Largest, 0);

  // Read back from a stream, the message keeps only where its content is.
  fromStream.TransferEncoding = ceDER;
  // Declared before the message that reads from it, because the decoded message keeps a pointer to
  // the stream.
  TLargestReadStream message;
  const TBytes der = fromStream.EncodeToBytes(true);
  message.WriteBuffer(der.data(), static_cast<int64_t>(der.size()));
  message.SetPosition(0);
  TKqCMSSignedData read;
  read.Decode(&message);
  const TKqCMSContentInfo& info = read.GetContentInfo();
  // No bytes are held in memory; the content is known as a stream, a start and a count.
  EXPECT_TRUE(info.GetContentBytes().empty());
  EXPECT_EQ(info.GetContentStream().Stream(), &message);
  EXPECT_EQ(info.GetContentStream().Count(), static_cast<int64_t>(mb.size()));
  // The encoding begins at position 0 of the stream, so this position is also an index into der.
  const int64_t at = info.GetContentStream().Position();
  // Fatal, because the next line builds iterators from these numbers and must not run past the end
  // of der.
  ASSERT_LE(at + info.GetContentStream().Count(), static_cast<int64_t>(der.size()));
  EXPECT_TRUE(TBytes(der.begin() + at, der.begin() + at + static_cast<int64_t>(mb.size())) == mb);
  // Forgets the reads made by Decode, so the limit below measures the verification alone.
  message.Largest = 0;
  EXPECT_NO_THROW(read.Verify(rsa.get()));
  EXPECT_LE(message.Largest, 65536);
  // Comes after the check of the read size, since this call brings the whole content into memory.
  EXPECT_TRUE(info.GetContent() == mb);
}

// --- Refusals ------------------------------------------------------------------------

TEST_F(CMSSignedDataTest, ContentChangesDropTheSignatures) {
  auto rsa = LoadCertificateWithKey("rsa");
  TKqCMSSignerInfo signer(rsa.get());
  TKqCMSContentInfo info;
  info.SetContent(Bytes("info"));
  TMemoryStream stream;
  stream.WriteBuffer("stream", 6);
  stream.SetPosition(0);
  // One entry for each way to replace the content: bytes, a stream and a complete content info.
  // Each round starts from a newly signed message.
  const std::vector<std::function<void(TKqCMSSignedData&)>> changes = {
      [](TKqCMSSignedData& m) { m.SetContent(Bytes("other")); },
      [&](TKqCMSSignedData& m) { m.SetContent(&stream); },
      [&](TKqCMSSignedData& m) { m.SetContentInfo(&info); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    TKqCMSSignedData m;
    m.SetContent(Bytes("signed"));
    m.AddSignature(&signer);
    ASSERT_EQ(m.GetSignatures().GetCount(), 1);
    changes[i](m);
    EXPECT_EQ(m.GetSignatures().GetCount(), 0);
    // The digest list is derived from the signatures, so it has to be emptied with them.
    EXPECT_EQ(m.GetDigestAlgorithms().Count(), 0);
    ExpectKqError(seDataNotSigned, [&] { m.EncodeToBytes(true); }, "nothing to write");
    // The content stays locked against changes from outside.
    EXPECT_TRUE(m.GetContentInfo().GetReadOnly());
  }
}

TEST_F(CMSSignedDataTest, FindAndVerifyNeedTheSignersCertificate) {
  auto rsa = LoadCertificateWithKey("rsa");
  auto twin = LoadCertificate("twin");  // rsa's serial number, another issuer
  TKqCMSSignedData m;
  m.SetContent(Bytes("found"));
  TKqCMSSignerInfo signer(rsa.get());
  m.AddSignature(&signer);
  // The unary plus turns each lambda into a plain function pointer. That gives both the same type,
  // which the loop over a braced list needs.
  for (auto* call : {+[](TKqCMSSignedData& M, TKqCertificate* C) { M.FindSignature(C); },
                     +[](TKqCMSSignedData& M, TKqCertificate* C) { M.Verify(C); }}) {
    // Written out instead of using ExpectKqError, because the text of the error is checked as well
    // as its code.
    try {
      call(m, twin.get());
      ADD_FAILURE() << "no error";
    } catch (const EKqError& e) {
      EXPECT_EQ(e.ErrorCode, seRecipientInfoNotFound);
      EXPECT_STREQ(e.what(), "Recipient Info matching the specified certificate not found in the Recipient Infos list");
    }
  }
  // A certificate of the signer's issuer and serial number but another key:
  // the signature is found and does not hold.
  auto impostor = std::make_unique<TKqCertificate>();
  impostor->ImportFromFile(SignedFiles::Get().Path("impostor.pem"));
  TKqCMSSignedData read;
  // The message carries the real rsa certificate. The refusal below shows that Verify uses the key
  // of the certificate it is given, not the one in the message.
  read.Decode(m.EncodeToBytes(true));
  ExpectKqError(seInvalidSignature, [&] { read.Verify(impostor.get()); }, "another key");
  // The failed attempt has not spoiled the message: the same object verifies with the right
  // certificate.
  EXPECT_NO_THROW(read.Verify(rsa.get()));
}

TEST_F(CMSSignedDataTest, BadInputIsRefused) {
  auto rsa = LoadCertificateWithKey("rsa");
  TKqCMSSignedData m;
  m.SetContent(Bytes("refusals"));
  TKqCMSSignerInfo unsigned_;
  TKqCMSSignerInfo signer(rsa.get());
  m.AddSignature(&signer);
  const TBytes message = m.EncodeToBytes(true);
  // The outer header still announces the full length, so the first half cannot be taken for a
  // complete element.
  TBytes cut(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(message.size() / 2));
  // The first byte is 't', 0x74, where a message must begin with the SEQUENCE tag 0x30.
  TBytes notDER = Bytes("this is not a message, this is just some text of length");
  // Well-formed, but of another CMS kind, so the expected error is about the kind and not about
  // the format.
  const TBytes enveloped = TCMSTestFiles::Get().Bytes("env.der");
  TMemoryStream envelopedStream;
  envelopedStream.WriteBuffer(enveloped.data(), static_cast<int64_t>(enveloped.size()));
  envelopedStream.SetPosition(0);
  // The calls are stored and run later. They refer to the locals above, which must therefore live
  // until the loop has finished.
  struct Case {
    const char* What;
    TKqErrorCode Code;
    std::function<void()> Call;
  };
  // The casts of nullptr choose the stream overload where one for bytes exists too. Many rows act
  // on the same signed message m, so they also test that a refusal changes nothing in it.
  const Case cases[] = {
      {"null signer info", seInvalidInputArgs, [&] { m.AddSignature(nullptr); }},
      {"signer info without certificate", seInvalidInputArgs, [&] { m.AddSignature(&unsigned_); }},
      {"null content info", seInvalidInputArgs, [&] { m.SetContentInfo(nullptr); }},
      {"null content stream", seInvalidInputArgs, [&] { m.SetContent(static_cast<TStream*>(nullptr)); }},
      {"null certificate to find", seInvalidInputArgs, [&] { m.FindSignature(nullptr); }},
      {"null certificate to verify", seInvalidInputArgs, [&] { m.Verify(nullptr); }},
      {"null content stream to verify", seInvalidInputArgs, [&] { m.Verify(rsa.get(), nullptr, 0, 1); }},
      {"negative range to verify", seInvalidInputArgs, [&] { m.Verify(rsa.get(), &envelopedStream, -1, 1); }},
      {"null output stream", seInvalidInputArgs, [&] { m.SaveToStream(nullptr, true); }},
      {"empty bytes", seInvalidInputArgs, [&] { TKqCMSSignedData().Decode(TBytes()); }},
      {"null stream", seInvalidInputArgs, [&] { TKqCMSSignedData().Decode(static_cast<TStream*>(nullptr)); }},
      {"half a message", seWrongDataFormat, [&] { TKqCMSSignedData().Decode(cut); }},
      {"text", seWrongDataFormat, [&] { TKqCMSSignedData().Decode(notDER); }},
      {"enveloped data", seNotSignedData, [&] { TKqCMSSignedData().Decode(enveloped); }},
      {"enveloped data stream", seNotSignedData, [&] { TKqCMSSignedData().Decode(&envelopedStream); }},
      {"empty content", seContentDataNotFound,
       [&] {
         // The signer is valid here, so the only thing missing is the content.
         TKqCMSSignedData empty;
         empty.AddSignature(&signer);
       }},
  };
  for (const Case& c : cases) ExpectKqError(c.Code, c.Call, c.What);
  // A failed read of the wrong kind leaves a message as it was.
  EXPECT_EQ(m.GetSignatures().GetCount(), 1);
  // The kind is checked before anything held is replaced, so the message keeps its signature and
  // still verifies afterwards.
  ExpectKqError(seNotSignedData, [&] { m.Decode(enveloped); }, "enveloped into a signed message");
  EXPECT_EQ(m.GetSignatures().GetCount(), 1);
  EXPECT_NO_THROW(m.Verify(rsa.get()));
}

}  // namespace
}  // namespace tavrin

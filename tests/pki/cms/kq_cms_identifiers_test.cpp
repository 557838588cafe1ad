// Subject identifiers and originators against openssl and asn1crypto: the
// signer and recipient identifiers of messages openssl made (issuer and
// serial, subject key identifier, RecipientKeyIdentifier) name their own
// certificate and none of the others (same serial from another issuer, the
// next serial of the same issuer, other keys, no extension) and encode to the
// bytes they were read from; the originator of a key-agreement message reads
// as the ephemeral public key asn1crypto sees and re-encodes byte for byte;
// identifiers made from certificates encode as asn1crypto encodes the same
// values. Also the error paths and the read-only flag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/rtl_datetime.h"
#include "base/rtl_exception.h"
#include "cms_test_files.h"
#include "pki/cms/kq_cms_identifiers.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::HexBytes;
using cmstest::AsnOracle;
using cmstest::kCertificateNames;
using cmstest::LoadCertificate;
using cmstest::TCMSTestFiles;
using cmstest::TParsedMessage;

// Holds one loaded certificate per entry of kCertificateNames, so a test can run an identifier
// against the whole set and see wrong matches as well as the expected one.
class CMSIdentifierTest : public asn1test::PkiTest {
 protected:
  void SetUp() override {
    asn1test::PkiTest::SetUp();
    for (const char* name : kCertificateNames) certificates_.push_back(LoadCertificate(name));
  }
  // Linear search by name; the pointer stays owned by certificates_. An unknown name records a
  // failure but does not stop the test, so the caller goes on with null.
  TKqCertificate* Certificate(const std::string& Name) const {
    for (size_t i = 0; i < certificates_.size(); ++i)
      if (Name == kCertificateNames[i]) return certificates_[i].get();
    ADD_FAILURE() << "no certificate " << Name;
    return nullptr;
  }
  // The names of the certificates Id matches.
  std::vector<std::string> Matches(const TKqCMSSubjectIdentifier& Id) const {
    std::vector<std::string> out;
    // Names come out in the order of kCertificateNames. Comparing the result with a one-element
    // vector therefore checks two things at once: the owner matches, and no other loaded
    // certificate does.
    for (size_t i = 0; i < certificates_.size(); ++i)
      if (Id.CheckCertificateMatching(certificates_[i].get())) out.push_back(kCertificateNames[i]);
    return out;
  }

  // Parallel to kCertificateNames: element i was loaded from name i. Certificate and Matches both
  // rely on that shared index, so nothing may be inserted or reordered here.
  std::vector<std::unique_ptr<TKqCertificate>> certificates_;
};

// --- Identifiers of openssl's messages --------------------------------------

struct MessageCase {
  // Selects the message to parse and also becomes the test name suffix, so it must be unique and
  // made of letters, digits and underscores.
  const char* Message;
  // Used twice: as the type expected from reading the message, and as the type passed to Init when
  // the same identifier is built from the certificate.
  TKqCMSSubjectIdentifierType Type;
  const char* Owner;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the message name instead
// of the raw bytes of the struct.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.Message; }

// The two key identifier rows for recipients differ on purpose: key transport gives
// sitSubjectKeyIdentifier, while key agreement wraps the identifier in a RecipientKeyIdentifier
// and gives sitKeyIdentifier.
const MessageCase kMessages[] = {
    {"sign", sitIssuerAndSerialNumber, "rsa"},      // -sign
    {"sign_keyid", sitSubjectKeyIdentifier, "rsa"},  // -sign -keyid
    {"env", sitIssuerAndSerialNumber, "rsa"},       // key transport
    {"env_keyid", sitSubjectKeyIdentifier, "rsa"},
    {"env_ec", sitIssuerAndSerialNumber, "ec"},  // key agreement: the Rid
    {"env_ec_keyid", sitKeyIdentifier, "ec"},
};

// Joins the certificate fixture with the parameter interface, so that TEST_P bodies can call
// Matches and Certificate.
class CMSMessageIdentifierTest : public CMSIdentifierTest, public ::testing::WithParamInterface<MessageCase> {};

// Reads the identifier out of the parsed message, then checks it from four sides: its type and
// matches, its bytes, its single fields against the owner certificate, and its equality with an
// identifier built or copied by other means.
TEST_P(CMSMessageIdentifierTest, NamesItsCertificateOnlyAndReencodes) {
  const MessageCase& m = GetParam();
  TParsedMessage message(m.Message);
  // A raw pointer obtained from message, which stays in scope for as long as choice is read.
  TKqLexemInfo* choice = message.IdentifierChoice();
  TKqCMSSubjectIdentifier id;
  id.ReadFromLexem(choice);
  EXPECT_EQ(id.GetSubjectIdentifierType(), m.Type);
  EXPECT_EQ(Matches(id), std::vector<std::string>{m.Owner});
  // Compared as hex text so that a mismatch prints readable DER.
  EXPECT_EQ(BytesToHex(id.Encode()), BytesToHex(choice->GetActualLexem()->GetEncodedData()));

  TKqCertificate* owner = Certificate(m.Owner);
  // Only the fields of the chosen alternative are filled; those of the other must read as empty
  // rather than hold stale or derived values.
  if (m.Type == sitIssuerAndSerialNumber) {
    EXPECT_EQ(id.GetSerialNumber(), owner->GetSerialNumber());
    EXPECT_TRUE(id.GetIssuer().Equals(owner->GetIssuerName()));
    EXPECT_EQ(id.GetSubjectKeyIdentifier(), "");
  } else {
    EXPECT_EQ(id.GetSubjectKeyIdentifier(), owner->GetSubjectKeyIdentifier());
    EXPECT_EQ(id.GetSerialNumber(), "");
    EXPECT_EQ(id.GetIssuer().GetRDNCount(), 0);
  }
  // Zero stands for an absent date, which is the case for each message in the table, including the
  // RecipientKeyIdentifier where a date would be allowed.
  EXPECT_EQ(id.GetDate(), 0);

  // The identifier made from the certificate is the one openssl wrote.
  TKqCMSSubjectIdentifier made;
  made.Init(m.Type, owner);
  EXPECT_EQ(made.Encode(), id.Encode());
  TKqCMSSubjectIdentifier copy;
  // The copy is checked by encoding and by matching, since equal bytes alone would not show that
  // the copied fields still work in a comparison.
  copy.Assign(&id);
  EXPECT_EQ(copy.Encode(), id.Encode());
  EXPECT_EQ(Matches(copy), std::vector<std::string>{m.Owner});
}

INSTANTIATE_TEST_SUITE_P(OpenSSL, CMSMessageIdentifierTest, ::testing::ValuesIn(kMessages),
                         [](const auto& info) { return std::string(info.param.Message); });

TEST_F(CMSIdentifierTest, IssuerAndSerialNeedBothPartsAndExactSerials) {
  TKqCMSSubjectIdentifier id;
  id.Init(Certificate("rsa"));
  // The serial is kept as the hex of the INTEGER contents. A1 has its top bit set, so DER needs
  // the leading 00 to keep the number positive, and that zero is part of the string.
  ASSERT_EQ(id.GetSerialNumber(), "00A1B2");
  // twin has the serial, sibling the issuer; neither is rsa.
  EXPECT_EQ(Matches(id), std::vector<std::string>{"rsa"});
  // Matching compares the serial text exactly. Each variant breaks it in one way: leading zero
  // dropped, lower case, one zero byte too many, trailing space. Key identifiers behave
  // differently, as they ignore case.
  for (const char* serial : {"A1B2", "00a1b2", "0000A1B2", "00A1B2 "}) {
    id.SetSerialNumber(serial);
    EXPECT_EQ(Matches(id), std::vector<std::string>{}) << serial;
  }
  // Putting the exact serial back restores the match, which shows that the misses came from the
  // serial alone and that the issuer was left untouched.
  id.SetSerialNumber("00A1B2");
  EXPECT_EQ(Matches(id), std::vector<std::string>{"rsa"});
}

// --- Key identifiers: case, the missing extension -----------------------------

TEST_F(CMSIdentifierTest, KeyIdentifiersMatchWithoutCaseAndNeverTheMissingExtension) {
  TParsedMessage message("sign_0a0b");
  // Fixes the input before it is used: 80 is the primitive context tag [0], 02 the length, and
  // 0a0b the two identifier bytes.
  ASSERT_EQ(BytesToHex(message.IdentifierChoice()->GetActualLexem()->GetEncodedData()), "80020a0b");
  TKqCMSSubjectIdentifier id;
  id.ReadFromLexem(message.IdentifierChoice());
  EXPECT_EQ(id.GetSubjectKeyIdentifier(), "0a0b");
  EXPECT_EQ(Matches(id), std::vector<std::string>{"k0a0b"});
  // The same digits in upper case name the same certificate.
  id.SetSubjectKeyIdentifier("0A0B");
  EXPECT_EQ(Matches(id), std::vector<std::string>{"k0a0b"});
  // The hex text is turned into bytes for encoding, so "0A0B" and "0a0b" give the same DER.
  EXPECT_EQ(BytesToHex(id.Encode()), "80020a0b");
  // An empty key identifier names no certificate, not every one that lacks
  // the extension.
  id.SetSubjectKeyIdentifier("");
  EXPECT_EQ(Matches(id), std::vector<std::string>{});
  // The same empty identifier is tried under the second type that compares key identifiers,
  // because CheckCertificateMatching depends on the stored type.
  id.SetSubjectIdentifierType(sitKeyIdentifier);
  EXPECT_EQ(Matches(id), std::vector<std::string>{});
}

// The certificate "noski" has no subject key identifier extension. Both types that need one must
// refuse it, while issuer and serial remain usable.
TEST_F(CMSIdentifierTest, KeyIdentifierTypesNeedTheExtension) {
  TKqCMSSubjectIdentifier id;
  id.Init(sitSubjectKeyIdentifier, Certificate("ec"));
  // Snapshot of a filled identifier made from another certificate, so that a partial change by the
  // refused Init calls would show up in the bytes.
  const TBytes before = id.Encode();
  for (TKqCMSSubjectIdentifierType type : {sitSubjectKeyIdentifier, sitKeyIdentifier})
    ExpectKqError(seNullSubjectKeyIdentifier, [&] { id.Init(type, Certificate("noski")); }, "Init without SKI");
  // A refused Init leaves the identifier as it was.
  EXPECT_EQ(id.GetSubjectIdentifierType(), sitSubjectKeyIdentifier);
  EXPECT_EQ(id.Encode(), before);
  // Init without a type chooses issuer and serial, so it works without the extension. It also has
  // to clear the key identifier left over from "ec".
  id.Init(Certificate("noski"));
  EXPECT_EQ(id.GetSubjectIdentifierType(), sitIssuerAndSerialNumber);
  EXPECT_EQ(id.GetSerialNumber(), "05");
  EXPECT_EQ(id.GetSubjectKeyIdentifier(), "");
  EXPECT_EQ(Matches(id), std::vector<std::string>{"noski"});

  // The originator class has its own Init and follows the same rule: refusal for the key
  // identifier type, issuer and serial when no type is given.
  TKqCMSOriginatorIdentifierOrKey originator;
  ExpectKqError(seNullSubjectKeyIdentifier, [&] { originator.Init(oitSubjectKeyIdentifier, Certificate("noski")); },
                "originator without SKI");
  originator.Init(Certificate("noski"));
  EXPECT_EQ(originator.GetSerialNumber(), "05");
}

// --- Encodings against asn1crypto ---------------------------------------------

TEST_F(CMSIdentifierTest, EncodingsEqualAsn1crypto) {
  // Must name the same instant as the date in the Python script below, because the encodings that
  // carry it are compared byte for byte.
  const TDateTime date = EncodeDateTime(2026, 3, 4, 5, 6, 7, 0);
  // The script prints four lines for each path: issuer and serial, bare key identifier,
  // RecipientKeyIdentifier without a date, and the same with a date. The loop below has to consume
  // them in exactly this order.
  const std::vector<std::string> expected = AsnOracle(R"PY(
date = datetime(2026, 3, 4, 5, 6, 7, tzinfo=timezone.utc)
for path in sys.argv[1:]:
    cert = x509.Certificate.load(open(path, 'rb').read())
    ski = cert.key_identifier
    print(cms.IssuerAndSerialNumber({'issuer': cert.issuer, 'serial_number': cert.serial_number}).dump().hex())
    print(cms.SignerIdentifier({'subject_key_identifier': ski}).dump().hex())
    print(cms.KeyAgreementRecipientIdentifier({'r_key_id': {'subject_key_identifier': ski}}).dump().hex())
    print(cms.KeyAgreementRecipientIdentifier({'r_key_id': {'subject_key_identifier': ski, 'date': date}}).dump().hex())
)PY",
                                                      TCMSTestFiles::Get().Path("rsa.der") + " " +
                                                          TCMSTestFiles::Get().Path("ec.der"));
  // Two certificates with four lines each. The assertion also guards the unchecked indexing in the
  // loop.
  ASSERT_EQ(expected.size(), 8u);
  // Runs on across both certificates and is not reset: "rsa" uses entries 0 to 3 and "ec" entries
  // 4 to 7.
  size_t line = 0;
  for (const char* name : {"rsa", "ec"}) {
    SCOPED_TRACE(name);
    TKqCMSSubjectIdentifier id;
    id.Init(Certificate(name));
    EXPECT_EQ(BytesToHex(id.Encode()), expected[line++]);
    id.Init(sitSubjectKeyIdentifier, Certificate(name));
    EXPECT_EQ(BytesToHex(id.Encode()), expected[line++]);
    id.Init(sitKeyIdentifier, Certificate(name));
    EXPECT_EQ(BytesToHex(id.Encode()), expected[line++]);
    // Only the date is added to the identifier just encoded, so the fourth line differs from the
    // third by nothing but the date.
    id.SetDate(date);
    EXPECT_EQ(BytesToHex(id.Encode()), expected[line++]);
  }
}

// The script replaces the recipient identifier inside a real message and dumps the whole structure
// again with force=True, so that asn1crypto re-encodes it instead of reusing the bytes it had
// parsed.
TEST_F(CMSIdentifierTest, RecipientKeyIdentifierDateReadsBack) {
  // openssl writes no date: asn1crypto puts one into its message.
  const std::vector<std::string> dated = AsnOracle(R"PY(
ci = cms.ContentInfo.load(open(sys.argv[1], 'rb').read())
rek = ci['content']['recipient_infos'][0].chosen['recipient_encrypted_keys'][0]
ski = rek['rid'].chosen['subject_key_identifier'].native
rek['rid'] = cms.KeyAgreementRecipientIdentifier(
    {'r_key_id': {'subject_key_identifier': ski, 'date': datetime(2031, 12, 30, 23, 59, 58, tzinfo=timezone.utc)}})
print(ci.dump(force=True).hex())
)PY",
                                                   TCMSTestFiles::Get().Path("env_ec_keyid.der"));
  ASSERT_EQ(dated.size(), 1u);
  const TBytes bytes = HexBytes(dated[0]);
  // Parses the altered bytes instead of the stored message. They are passed by pointer and
  // declared earlier, so they outlive message.
  TParsedMessage message("env_ec_keyid", &bytes);
  TKqCMSSubjectIdentifier id;
  id.ReadFromLexem(message.IdentifierChoice());
  EXPECT_EQ(id.GetSubjectIdentifierType(), sitKeyIdentifier);
  EXPECT_EQ(id.GetDate(), EncodeDateTime(2031, 12, 30, 23, 59, 58, 0));
  EXPECT_EQ(Matches(id), std::vector<std::string>{"ec"});
  EXPECT_EQ(BytesToHex(id.Encode()), BytesToHex(message.IdentifierChoice()->GetActualLexem()->GetEncodedData()));
  // Without its date the identifier is openssl's again.
  id.SetDate(0);
  // The temporary message lives until the end of the full expression, so the node it returns is
  // still valid while its bytes are turned into hex.
  EXPECT_EQ(BytesToHex(id.Encode()),
            BytesToHex(TParsedMessage("env_ec_keyid").IdentifierChoice()->GetActualLexem()->GetEncodedData()));
}

// --- Originator of key agreement ------------------------------------------

TEST_F(CMSIdentifierTest, OriginatorPublicKeyReadsAndReencodes) {
  // The two messages name their recipient in different ways, but both carry an ephemeral public
  // key as originator.
  for (const char* name : {"env_ec", "env_ec_keyid"}) {
    SCOPED_TRACE(name);
    // Four lines: algorithm OID, DER of the parameters, key bytes, DER of the whole alternative.
    // contents[1:] drops the first contents octet of the BIT STRING, which counts unused bits and
    // is not part of the key.
    const std::vector<std::string> oracle = AsnOracle(R"PY(
ci = cms.ContentInfo.load(open(sys.argv[1], 'rb').read())
key = ci['content']['recipient_infos'][0].chosen['originator'].chosen
print(key['algorithm']['algorithm'].dotted)
print(key['algorithm']['parameters'].dump().hex())
print(key['public_key'].contents[1:].hex())
print(key.dump().hex())
)PY",
                                                      TCMSTestFiles::Get().Path(std::string(name) + ".der"));
    ASSERT_EQ(oracle.size(), 4u);
    TParsedMessage message(name);
    TKqLexemInfo* choice = message.RecipientInfo()->FindLexem("Originator");
    TKqCMSOriginatorIdentifierOrKey originator;
    originator.ReadFromLexem(choice);
    EXPECT_EQ(originator.GetIdentifierType(), oitPublicKeyInfo);
    // Pins the oracle itself to the OID of an elliptic curve public key, so the comparisons below
    // cannot agree on a wrong value.
    EXPECT_EQ(oracle[0], "1.2.840.10045.2.1");
    EXPECT_EQ(originator.GetAlgorithm().GetAlgorithm().GetValue(), oracle[0]);
    EXPECT_EQ(BytesToHex(originator.GetAlgorithm().GetParameters()), oracle[1]);
    EXPECT_EQ(BytesToHex(originator.GetPublicKey()), oracle[2]);
    // One format byte plus two 32-byte coordinates gives 65. It is an ASSERT because the next line
    // indexes the first byte.
    ASSERT_EQ(originator.GetPublicKey().size(), 65u);  // an uncompressed P-256 point
    EXPECT_EQ(originator.GetPublicKey()[0], 0x04);
    // The [1] alternative; the source bytes of a node read under an explicit
    // tag start with that tag.
    const std::string encoded = BytesToHex(originator.Encode());
    EXPECT_EQ(encoded, oracle[3]);
    const std::string source = BytesToHex(choice->GetActualLexem()->GetEncodedData());
    // Required before the subtraction below, where an unsigned difference would wrap around if the
    // source were the shorter one. The surplus is the header of the enclosing explicit tag.
    ASSERT_GT(source.size(), encoded.size());
    EXPECT_EQ(source.substr(source.size() - encoded.size()), encoded);
    // a0 is the constructed context tag [0] that encloses the originator.
    EXPECT_EQ(source.substr(0, 2), "a0");
    TKqCMSOriginatorIdentifierOrKey copy;
    // The copy is filled from a certificate first, so that Assign has something to clear: the
    // serial number must be gone afterwards.
    copy.Init(Certificate("ec"));
    copy.Assign(&originator);
    EXPECT_EQ(copy.Encode(), originator.Encode());
    EXPECT_EQ(copy.GetSerialNumber(), "");
  }
}

TEST_F(CMSIdentifierTest, OriginatorNamedByCertificateEncodesAsTheSubjectIdentifier) {
  for (TKqCMSOriginatorIdentifierOrKeyType type : {oitIssuerAndSerialNumber, oitSubjectKeyIdentifier}) {
    TKqCMSOriginatorIdentifierOrKey originator;
    originator.Init(type, Certificate("ec"));
    TKqCMSSubjectIdentifier id;
    // Maps the originator type to its counterpart in the other enumeration. For these two
    // alternatives both classes must produce identical bytes.
    id.Init(type == oitIssuerAndSerialNumber ? sitIssuerAndSerialNumber : sitSubjectKeyIdentifier, Certificate("ec"));
    EXPECT_EQ(originator.Encode(), id.Encode());
    EXPECT_EQ(originator.GetIdentifierType(), type);
  }
}

// --- Errors -------------------------------------------------------------------

TEST_F(CMSIdentifierTest, UnknownAlternativesAndNilArguments) {
  TParsedMessage agree("env_ec");
  TParsedMessage transport("env");
  TKqCMSSubjectIdentifier id;
  // Filled beforehand so that the failed read has visible contents to clear; on a fresh object the
  // emptiness checks would prove nothing.
  id.Init(Certificate("rsa"));
  // A recipient info is no identifier; a read that fails leaves it empty.
  ExpectKqError(seWrongDataFormat, [&] { id.ReadFromLexem(transport.RecipientInfo()); }, "ktri as identifier");
  EXPECT_EQ(id.GetSerialNumber(), "");
  EXPECT_EQ(id.GetIssuer().GetRDNCount(), 0);
  TKqCMSOriginatorIdentifierOrKey originator;
  // Again filled first, this time with a public key and its algorithm, both of which the failed
  // read must drop.
  originator.ReadFromLexem(agree.RecipientInfo()->FindLexem("Originator"));
  // "KeyId" names a recipient, never an originator.
  TParsedMessage keyId("env_ec_keyid");
  ExpectKqError(seWrongDataFormat, [&] { originator.ReadFromLexem(keyId.IdentifierChoice()); }, "KeyId originator");
  EXPECT_TRUE(originator.GetPublicKey().empty());
  EXPECT_EQ(originator.GetAlgorithm().GetAlgorithm().GetValue(), "");

  ExpectKqError(seInvalidInputArgs, [&] { id.Init(nullptr); }, "Init(nil)");
  ExpectKqError(seInvalidInputArgs, [&] { id.Assign(nullptr); }, "Assign(nil)");
  ExpectKqError(seInvalidInputArgs, [&] { id.CheckCertificateMatching(nullptr); }, "matching nil");
  ExpectKqError(seInvalidInputArgs, [&] { id.ReadFromLexem(nullptr); }, "read nil");
  ExpectKqError(seInvalidInputArgs, [&] { originator.Init(nullptr); }, "originator Init(nil)");
  // The certificate is valid here. The refusal concerns the type, since an originator public key
  // cannot be initialised from a certificate.
  ExpectKqError(seInvalidInputArgs, [&] { originator.Init(oitPublicKeyInfo, Certificate("ec")); },
                "originator public key from a certificate");
  ExpectKqError(seInvalidInputArgs, [&] { originator.Assign(nullptr); }, "originator Assign(nil)");
  ExpectKqError(seInvalidInputArgs, [&] { originator.ReadFromLexem(nullptr); }, "originator read nil");
}

TEST_F(CMSIdentifierTest, StoredTypeOutOfRangeIsAnInternalError) {
  TKqCMSSubjectIdentifier id;
  id.Init(Certificate("rsa"));
  // The setter accepts the value without checking it, so the error appears only when
  // CheckCertificateMatching or Encode has to choose a branch.
  id.SetSubjectIdentifierType(static_cast<TKqCMSSubjectIdentifierType>(3));
  // The coded EKqError is caught ahead of Exception so that the two can be told apart. Only a
  // plain Exception with the exact text passes; a call that throws nothing is a failure as well.
  const auto expectInternal = [&](auto&& f, const std::string& Message) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const EKqError& e) {
      ADD_FAILURE() << "EKqError " << e.ErrorCode << " instead of a plain exception";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), Message);
    }
  };
  expectInternal([&] { id.CheckCertificateMatching(Certificate("rsa")); },
                 "Internal error in TKqCMSSubjectIdentifier.CheckCertificateMatching.\r\n"
                 "Invalid FSubjectIdentifierType: 3");
  expectInternal([&] { id.Encode(); }, "Internal error in TKqCMSSubjectIdentifier.Encode.\r\nInvalid FSubjectIdentifierType: 3");
}

// --- Read-only ------------------------------------------------------------------

TEST_F(CMSIdentifierTest, ReadOnlyIdentifierRefusesEveryChange) {
  TKqCMSSubjectIdentifier id;
  id.Init(Certificate("rsa"));
  TKqCMSSubjectIdentifier other;
  // Differs from id in both type and certificate, so an Assign that slipped through the lock would
  // change the encoding.
  other.Init(sitSubjectKeyIdentifier, Certificate("ec"));
  id.SetReadOnly(true);
  const TBytes before = id.Encode();
  ExpectKqError(seChangingReadOnlyObject, [&] { id.Init(Certificate("ec")); }, "Init");
  ExpectKqError(seChangingReadOnlyObject, [&] { id.Init(sitSubjectKeyIdentifier, Certificate("ec")); }, "Init type");
  ExpectKqError(seChangingReadOnlyObject, [&] { id.Assign(&other); }, "Assign");
  // The read-only check comes before the argument check: on an unlocked identifier the same call
  // reports seInvalidInputArgs.
  ExpectKqError(seChangingReadOnlyObject, [&] { id.Assign(nullptr); }, "Assign(nil)");
  ExpectKqError(seChangingReadOnlyObject, [&] { id.SetSerialNumber("01"); }, "SetSerialNumber");
  ExpectKqError(seChangingReadOnlyObject, [&] { id.SetSubjectKeyIdentifier("01"); }, "SetSubjectKeyIdentifier");
  ExpectKqError(seChangingReadOnlyObject, [&] { id.SetSubjectIdentifierType(sitKeyIdentifier); }, "SetType");
  ExpectKqError(seChangingReadOnlyObject, [&] { id.SetDate(1); }, "SetDate");
  ExpectKqError(seChangingReadOnlyObject, [&] { id.CheckReadOnly(); }, "CheckReadOnly");
  // One comparison after all the refusals is enough, because a change made by a setter before it
  // raised its error would still be in place.
  EXPECT_EQ(id.Encode(), before);
  EXPECT_EQ(Matches(id), std::vector<std::string>{"rsa"});
  // Reading is the owner's way of filling a locked identifier.
  id.ReadFromLexem(TParsedMessage("sign_keyid").IdentifierChoice());
  EXPECT_EQ(id.GetSubjectIdentifierType(), sitSubjectKeyIdentifier);
  // Clearing the flag makes the object fully writable again: the Assign refused above now
  // succeeds.
  id.SetReadOnly(false);
  id.Assign(&other);
  EXPECT_EQ(id.Encode(), other.Encode());
}

}  // namespace
}  // namespace tavrin

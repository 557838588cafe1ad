// Algorithm identifiers: reading from lexems (read-only or not), the
// read-only refusals, copying, and the signature variant's table of hash
// and padding, with RSASSA-PSS settings taken from a certificate that
// openssl signs at test time.
#include <gtest/gtest.h>

#include <string>

#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/x509/kq_algorithm_identifier.h"
#include "pki/x509/kq_attributes.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::HexBytes;

class AlgorithmIdentifierTest : public asn1test::PkiTest {};

constexpr const char* kAlgorithmIdentifierText = "\"Id\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY}";

// Parses Der as one AlgorithmIdentifier and reads it into Id.
void ReadIdentifier(TKqASN1AlgorithmIdentifier& Id, const std::string& Der) {
  // The one-element template names the outer SEQUENCE "Id", which is the name GetItem looks up
  // below. Id arrives as a reference to the base class, yet a signature identifier passed here
  // still raises its own table errors, so the read reaches the derived behaviour.
  TKqASN1TemplateSlot slot(kAlgorithmIdentifierText);
  TKqASN1Compiler c;
  // A failed ASSERT leaves this helper but not the calling test. After a parse failure Id keeps
  // its earlier content and the caller's next checks run against that.
  ASSERT_TRUE(c.Parse(slot, HexBytes(Der))) << Der;
  Id.ReadFromLexem(*c.GetItem("Id"));
}

// The complete OID element, 11 bytes with its header. The SEQUENCE lengths in the tests count on
// this: 0B is the OID alone, 0D is the OID plus the two bytes of a NULL.
const std::string kSha256Rsa = "06 09 2A 86 48 86 F7 0D 01 01 0B";

TEST_F(AlgorithmIdentifierTest, ParametersAreTheCompleteElementOrNothing) {
  TKqASN1AlgorithmIdentifier id;
  ReadIdentifier(id, "30 0D " + kSha256Rsa + " 05 00");
  EXPECT_EQ(id.GetAlgorithm().GetValue(), "1.2.840.113549.1.1.11");
  EXPECT_EQ(id.GetParameters(), HexBytes("05 00"));
  // The same object is read a second time, without parameters. The NULL stored by the first read
  // must go, or the empty check below fails.
  ReadIdentifier(id, "30 0B " + kSha256Rsa);
  EXPECT_EQ(id.GetAlgorithm().GetValue(), "1.2.840.113549.1.1.11");
  EXPECT_TRUE(id.GetParameters().empty());
  // Constructed parameters come with their own header, long form included.
  std::string bytes;
  // Each byte is added with a leading space, so the run can follow "04 7F" directly in the hex
  // text.
  for (int i = 0; i < 127; ++i) bytes += " 5A";
  // The lengths nest: 127 content bytes make an OCTET STRING of 129 (81 hex), which no longer fits
  // the short form. The inner SEQUENCE is then 3 + 129 = 132 bytes, and with the 11 bytes of the
  // OID the outer one holds 143 (8F hex).
  ReadIdentifier(id, "30 81 8F 06 09 2A 86 48 86 F7 0D 01 01 0A 30 81 81 04 7F" + bytes);
  EXPECT_EQ(id.GetParameters(), HexBytes("30 81 81 04 7F" + bytes));
}

TEST_F(AlgorithmIdentifierTest, ReadOnlyRefusesChangesButNotReading) {
  TKqASN1AlgorithmIdentifier id;
  id.SetRSAEncryption();
  EXPECT_EQ(id.GetAlgorithm().GetValue(), "1.2.840.113549.1.1.1");
  EXPECT_EQ(id.GetParameters(), HexBytes("05 00"));
  // The flag reaches the nested OID object as well. Otherwise a caller could change the algorithm
  // through GetAlgorithm() and bypass the identifier's own refusal.
  id.SetReadOnly(true);
  EXPECT_TRUE(id.GetAlgorithm().GetReadOnly());
  TKqASN1AlgorithmIdentifier other;
  const TKqOId sha256Rsa("1.2.840.113549.1.1.11");
  ExpectKqError(seChangingReadOnlyObject, [&] { id.Clear(); }, "Clear");
  ExpectKqError(seChangingReadOnlyObject, [&] { id.SetRSAEncryption(); }, "SetRSAEncryption");
  ExpectKqError(seChangingReadOnlyObject, [&] { id.SetAlgorithm(sha256Rsa); }, "SetAlgorithm");
  ExpectKqError(seChangingReadOnlyObject, [&] { id.SetParameters({}); }, "SetParameters");
  ExpectKqError(seChangingReadOnlyObject, [&] { id.Assign(&other); }, "Assign");
  // The refusals have to come before any change: after five refused calls both the OID and the
  // NULL are still those of SetRSAEncryption.
  EXPECT_EQ(id.GetAlgorithm().GetValue(), "1.2.840.113549.1.1.1");
  EXPECT_EQ(id.GetParameters(), HexBytes("05 00"));

  // Reading is allowed on a read-only object and replaces its content. Both flags must be set
  // again afterwards, on the identifier and on its OID.
  ReadIdentifier(id, "30 0B " + kSha256Rsa);
  EXPECT_EQ(id.GetAlgorithm().GetName(), "sha256RSA");
  EXPECT_TRUE(id.GetReadOnly());
  EXPECT_TRUE(id.GetAlgorithm().GetReadOnly());

  // The flag comes back when reading fails too: a signature identifier
  // refuses rsaEncryption after storing it.
  TKqSignatureAlgorithmIdentifier sig;
  sig.SetReadOnly(true);
  ExpectKqError(seUnknownHashAlgorithm, [&] { ReadIdentifier(sig, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00"); },
                "rsaEncryption");
  EXPECT_TRUE(sig.GetReadOnly());
  EXPECT_TRUE(sig.GetAlgorithm().GetReadOnly());
  // An element whose OID cannot be read leaves the identifier as it was.
  ExpectKqError(seWrongDataFormat, [&] { ReadIdentifier(id, "30 06 06 02 2A 80 05 00"); }, "bad OID");
  // In the refused OID the last octet, 80, has its continuation bit set, so the number never ends.
  // The value expected here is the one read before, sha256WithRSAEncryption.
  EXPECT_EQ(id.GetAlgorithm().GetValue(), "1.2.840.113549.1.1.11");
  EXPECT_TRUE(id.GetReadOnly());
}

TEST_F(AlgorithmIdentifierTest, AssignAndCloneCopyAlgorithmAndParameters) {
  TKqSignatureAlgorithmIdentifier sig;
  sig.SetAlgorithm(TKqOId("1.2.840.10045.4.3.2"));
  sig.SetParameters(HexBytes("05 00"));
  std::unique_ptr<TKqPersistent> copy = sig.Clone();
  // Cloning a signature identifier gives the plain class, so the copy carries OID and parameters
  // but no hash or padding. The check is fatal because the cast below relies on that class.
  ASSERT_STREQ(copy->ClassName(), "TKqASN1AlgorithmIdentifier");
  auto* plain = static_cast<TKqASN1AlgorithmIdentifier*>(copy.get());
  EXPECT_EQ(plain->GetAlgorithm().GetValue(), "1.2.840.10045.4.3.2");
  EXPECT_EQ(plain->GetParameters(), HexBytes("05 00"));
  // The copy owns its OID object. With a shared one, the SetAlgorithm on the copy below would also
  // change sig.
  EXPECT_NE(&plain->GetAlgorithm(), &sig.GetAlgorithm());

  // A plain identifier assigned into a signature identifier derives its
  // hash and padding.
  plain->SetAlgorithm(TKqOId("1.2.840.113549.1.1.12"));
  plain->SetParameters({});
  sig.Assign(plain);
  EXPECT_EQ(sig.GetHashAlgorithm(), haSHA2_384);
  EXPECT_EQ(sig.GetPaddingMode(), pmPKCS1);
  EXPECT_TRUE(sig.GetParameters().empty());

  // A plain identifier may hold an empty OID, so Clear succeeds here. On a signature identifier
  // the same call raises, because the empty OID is not in its table.
  plain->Clear();
  EXPECT_EQ(plain->GetAlgorithm().GetValue(), "");
  EXPECT_TRUE(plain->GetParameters().empty());
}

// One expected result of SetAlgorithm. Hash and Padding are what the OID alone gives, which for
// RSASSA-PSS is not the hash named in the parameters.
struct SignatureRow {
  const char* OID;
  TKqHashAlgorithm Hash;
  TKqPaddingMode Padding;
};

TEST_F(AlgorithmIdentifierTest, SignatureOIDsGiveHashAndPadding) {
  const SignatureRow rows[] = {
      {"1.3.101.112", haNone, pmNone},                 {"1.3.101.110", haNone, pmNone},
      {"1.2.840.113549.1.1.5", haSHA1, pmPKCS1},       {"1.2.840.10040.4.3", haSHA1, pmNone},
      {"1.2.840.10045.4.1", haSHA1, pmNone},           {"1.2.840.113549.1.1.10", haSHA1, pmPSS},
      {"1.2.840.113549.1.1.11", haSHA2_256, pmPKCS1},  {"2.16.840.1.101.3.4.3.2", haSHA2_256, pmNone},
      {"1.2.840.10045.4.3.2", haSHA2_256, pmNone},     {"1.2.840.113549.1.1.14", haSHA2_224, pmPKCS1},
      {"2.16.840.1.101.3.4.3.1", haSHA2_224, pmNone},  {"1.2.840.10045.4.3.1", haSHA2_224, pmNone},
      {"1.2.840.113549.1.1.13", haSHA2_512, pmPKCS1},  {"1.2.840.10045.4.3.4", haSHA2_512, pmNone},
      {"1.2.840.113549.1.1.12", haSHA2_384, pmPKCS1},  {"1.2.840.10045.4.3.3", haSHA2_384, pmNone},
      {"1.2.840.113549.1.1.4", haMD5, pmPKCS1},        {"1.2.840.113549.1.1.3", haMD4, pmPKCS1},
      {"1.2.840.113549.1.1.2", haMD2, pmPKCS1},
  };
  // Each row is reached from a PSS identifier with non-default parameters
  // (SHA-512, salt 64), which SetAlgorithm keeps: only the PSS row may read
  // them; every other row resets the PSS settings to their defaults.
  for (const SignatureRow& row : rows) {
    TKqSignatureAlgorithmIdentifier sig;
    sig.SetAlgorithm(TKqOId("1.2.840.113549.1.1.10"));
    // The outer length 14 hex is 15 bytes of [0] with the SHA-512 identifier plus 5 bytes of [2]
    // with the salt length, 40 hex = 64. The mask generation field is left out.
    sig.SetParameters(HexBytes("30 14 A0 0D 30 0B 06 09 60 86 48 01 65 03 04 02 03 A2 03 02 01 40"));
    // Fatal, because a reset to salt 20 could not be told from settings that were never read in
    // the first place.
    ASSERT_EQ(sig.GetPSSParams().SaltLength, 64);
    sig.SetAlgorithm(TKqOId(row.OID));
    // GetHashAlgorithm does not follow the PSS parameters: in the PSS row it gives haSHA1 while
    // GetPSSParams() reports SHA-512. Code that needs the hash of a PSS signature has to take it
    // from the PSS settings.
    EXPECT_EQ(sig.GetHashAlgorithm(), row.Hash) << row.OID;
    EXPECT_EQ(sig.GetPaddingMode(), row.Padding) << row.OID;
    const bool pss = row.Padding == pmPSS;
    EXPECT_EQ(sig.GetPSSParams().HashAlgorithm, pss ? haSHA2_512 : haSHA1) << row.OID;
    EXPECT_EQ(sig.GetPSSParams().SaltLength, pss ? 64 : 20) << row.OID;
  }
}

TEST_F(AlgorithmIdentifierTest, OIDsOutsideTheSignatureTableAreRefused) {
  // The cases are a key OID that names no hash, an empty OID, one whose text begins with a listed
  // OID (1.1.110 after 1.1.11), and a neighbour of the listed 1.3.101.112. A lookup by prefix
  // would wrongly accept the third.
  for (const char* oid : {"1.2.840.113549.1.1.1", "", "1.2.840.113549.1.1.110", "1.3.101.113"}) {
    TKqSignatureAlgorithmIdentifier sig;
    // Starting from a known signature OID gives the object a hash and padding that the refusal
    // must then wipe.
    sig.SetAlgorithm(TKqOId("1.2.840.113549.1.1.11"));
    ExpectKqError(seUnknownHashAlgorithm, [&] { sig.SetAlgorithm(TKqOId(oid)); }, oid);
    // Nothing of sha256WithRSAEncryption stays to describe the new OID.
    EXPECT_EQ(sig.GetHashAlgorithm(), haNone) << oid;
    EXPECT_EQ(sig.GetPaddingMode(), pmNone) << oid;
  }
  TKqSignatureAlgorithmIdentifier sig;
  ExpectKqError(seUnknownHashAlgorithm, [&] { sig.SetRSAEncryption(); }, "SetRSAEncryption");
  sig.SetAlgorithm(TKqOId("1.2.840.10045.4.3.3"));
  // Clear raises and still takes effect: the OID is emptied first, and the table lookup on the
  // empty value then fails. A caller that catches the error holds a cleared object.
  ExpectKqError(seUnknownHashAlgorithm, [&] { sig.Clear(); }, "Clear");
  EXPECT_EQ(sig.GetAlgorithm().GetValue(), "");
}

TEST_F(AlgorithmIdentifierTest, PSSSettingsComeFromTheParameters) {
  TKqSignatureAlgorithmIdentifier sig;
  sig.SetAlgorithm(TKqOId("1.2.840.113549.1.1.10"));
  EXPECT_EQ(sig.GetPaddingMode(), pmPSS);  // no parameters: the default settings
  EXPECT_EQ(sig.GetPSSParams().SaltLength, 20);
  // Parameters the PSS settings refuse surface from SetParameters.
  ExpectKqError(seWrongDataFormat, [&] { sig.SetParameters(HexBytes("05 00")); }, "NULL as PSS parameters");
  // After the refusal the padding falls back to pmNone although the OID is still PSS, while the
  // refused bytes stay stored. The state shows that the settings are unusable without hiding what
  // was given.
  EXPECT_EQ(sig.GetPaddingMode(), pmNone);
  EXPECT_EQ(sig.GetParameters(), HexBytes("05 00"));
  // Valid parameters alone bring the object back to pmPSS, with no new SetAlgorithm. They hold
  // just the salt length, 20 hex = 32, so the hash stays at its default, SHA-1.
  sig.SetParameters(HexBytes("30 05 A2 03 02 01 20"));
  EXPECT_EQ(sig.GetPaddingMode(), pmPSS);
  EXPECT_EQ(sig.GetHashAlgorithm(), haSHA1);
  EXPECT_EQ(sig.GetPSSParams().SaltLength, 32);
  // Assigning the PSS settings through the identifier keeps them.
  TKqSignatureAlgorithmIdentifier copy;
  copy.Assign(&sig);
  EXPECT_EQ(copy.GetPSSParams().SaltLength, 32);
}

TEST_F(AlgorithmIdentifierTest, PSSCertificateFromOpenSSL) {
  asn1test::ScratchDir dir;
  asn1test::RunCommand("cd " + dir.Path() +
                       " && openssl req -x509 -newkey rsa:2048 -sha256 -sigopt rsa_padding_mode:pss"
                       " -sigopt rsa_pss_saltlen:32 -nodes -keyout pss.key -subj /CN=pss.example -days 1"
                       " -outform DER -out pss.der 2>&1");
  TKqASN1Compiler c;
  ASSERT_TRUE(c.Parse(asn1_CERTIFICATE_DESC, asn1test::ReadFileBytes(dir.File("pss.der"))));
  // An X.509 certificate states its signature algorithm twice, inside the signed part and next to
  // the signature. A new identifier for each keeps the second from passing on values left by the
  // first.
  for (const char* element : {"Signature", "SignatureAlgorithm"}) {
    TKqSignatureAlgorithmIdentifier sig;
    sig.ReadFromLexem(*c.GetItem(element));
    EXPECT_EQ(sig.GetAlgorithm().GetValue(), "1.2.840.113549.1.1.10") << element;
    EXPECT_EQ(sig.GetPaddingMode(), pmPSS) << element;
    EXPECT_EQ(sig.GetPSSParams().HashAlgorithm, haSHA2_256) << element;
    EXPECT_EQ(sig.GetPSSParams().MaskGenAlgorithm, "1.2.840.113549.1.1.8") << element;
    // The command sets no separate mask generation digest, and openssl then uses the signature
    // digest for it.
    EXPECT_EQ(sig.GetPSSParams().MaskGenHashAlgorithm, haSHA2_256) << element;
    EXPECT_EQ(sig.GetPSSParams().SaltLength, 32) << element;
    EXPECT_EQ(sig.GetPSSParams().TrailerField, 0) << element;
  }
}

TEST_F(AlgorithmIdentifierTest, AssignFromNilOrAnotherClassIsRefused) {
  TKqASN1AlgorithmIdentifier id;
  TKqSignatureAlgorithmIdentifier sig;
  TKqOId oid("2.5.4.3");
  TKqASN1Attribute attr;
  TKqPKCS7Attribute pkcs7;
  // Dest and Source are base pointers, so the class names in Message have to come from the objects
  // themselves.
  struct Case {
    TKqPersistent* Dest;
    const TKqPersistent* Source;
    const char* Message;
  };
  const Case cases[] = {
      {&id, nullptr, "Cannot assign a nil to a TKqASN1AlgorithmIdentifier"},
      {&id, &oid, "Cannot assign a TKqOId to a TKqASN1AlgorithmIdentifier"},
      {&sig, &attr, "Cannot assign a TKqASN1Attribute to a TKqSignatureAlgorithmIdentifier"},
      {&oid, nullptr, "Cannot assign a nil to a TKqOId"},
      {&oid, &id, "Cannot assign a TKqASN1AlgorithmIdentifier to a TKqOId"},
      {&attr, &pkcs7, "Cannot assign a TKqPKCS7Attribute to a TKqASN1Attribute"},
      {&pkcs7, &attr, "Cannot assign a TKqASN1Attribute to a TKqPKCS7Attribute"},
      {&pkcs7, nullptr, "Cannot assign a nil to a TKqPKCS7Attribute"},
  };
  for (const Case& k : cases) {
    // Written out instead of using ExpectKqError because the exact message is compared as well. An
    // Assign that returns normally reaches ADD_FAILURE, and the loop goes on with the next case.
    try {
      k.Dest->Assign(k.Source);
      ADD_FAILURE() << k.Message << ": no error";
    } catch (const EKqError& e) {
      EXPECT_EQ(e.ErrorCode, seAssignError) << k.Message;
      EXPECT_STREQ(e.what(), k.Message);
    }
  }
}

TEST_F(AlgorithmIdentifierTest, ListHoldsIdentifiersOfAnyIdentifierClass) {
  TKqASN1AlgorithmIdentifiers list;
  list.Add(std::make_unique<TKqASN1AlgorithmIdentifier>());
  list.Add(std::make_unique<TKqSignatureAlgorithmIdentifier>());
  auto replacement = std::make_unique<TKqASN1AlgorithmIdentifier>();
  replacement->SetRSAEncryption();
  // The replacement is moved in, so the list owns it from here on, and the default identifier at
  // index 0 is gone.
  list.SetIdentifier(0, std::move(replacement));
  EXPECT_EQ(list.GetIdentifier(0)->GetAlgorithm().GetName(), "RSA");
  EXPECT_STREQ(list.GetIdentifier(1)->ClassName(), "TKqSignatureAlgorithmIdentifier");
  ExpectKqError(seInvalidInputArgs, [&] { list.SetIdentifier(0, nullptr); }, "null item");
  // A TKqOId fits the parameter type of Add, so the refusal happens at run time, by the class of
  // the item. The count below shows that neither refused call changed the list.
  ExpectKqError(seInvalidObjectClass, [&] { list.Add(std::make_unique<TKqOId>()); }, "another class");
  EXPECT_EQ(list.GetCount(), 2);
  // The class reference is the virtual constructor.
  const TKqASN1AlgorithmIdentifierClass& cls = list.GetIdentifier(1)->GetClass();
  // Create keeps the derived class, unlike Clone, which gives a plain identifier for the same
  // object.
  EXPECT_STREQ(cls.Create()->ClassName(), "TKqSignatureAlgorithmIdentifier");
}

}  // namespace
}  // namespace tavrin

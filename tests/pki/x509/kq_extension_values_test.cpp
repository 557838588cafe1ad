// Extension values built by hand: one table of identifier, DER value, the
// class the extension list makes and the text it renders (both forms of
// basic constraints and key identifiers, key usage octets, unregistered
// identifiers, user notices in BMPString, the generic hexadecimal text); the
// values that must not decode; the decoded fields behind the edge cases; the
// items and typed lists; the display-name table; the ASN utilities.
#include <gtest/gtest.h>

#include <string>

#include "base/cr_functions.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/x509/kq_asn_utils.h"
#include "pki/x509/kq_cert_extensions.h"
#include "pki/x509/kq_extensions.h"
#include "pki/x509/kq_info_access.h"
#include "pki/x509/kq_policy_extensions.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::HexBytes;

// Feeds hand-written hexadecimal DER through the extension class that an identifier selects, then
// compares the class made, the rendered text, the stored bytes and the typed fields with literals.
// Creating an extension already decodes its value, so malformed values are expected to throw right
// there and no separate decode call appears. Later tests leave the byte tables and exercise the
// items, lists, name functions and ASN helpers directly. They check that copies are independent,
// that refused calls leave the old state and that read-only locks hold until lifted. The tests
// share no state beyond the fixture's base class.
class ExtensionValueTest : public asn1test::PkiTest {};

// Takes the same route as a list being read: the identifier picks the class, and that class builds
// the object from the value. An identifier without a class of its own yields the generic
// TKqCertificateExtension. The extension is created as not critical, and a value that the chosen
// class cannot decode throws from here.
std::unique_ptr<TKqCertificateExtension> Make(const std::string& OId, const std::string& Hex) {
  return TKqExtensions::ClassForOId(OId).Create(OId, false, HexBytes(Hex));
}

TEST_F(ExtensionValueTest, ClassesAndTexts) {
  struct Case {
    const char* OId;
    // The value alone, without the extension's outer OCTET STRING. Spaces are there for reading
    // and HexBytes drops them.
    const char* Der;
    const char* Class;
    // Exact text, including the "; \r\n" separators. A subject key identifier shows just its
    // content octets (04 03 01 AB FF gives 01abff), while the generic class shows the whole value
    // with tag and length (01 02 AB gives 0102ab). BMPString text comes out as UTF-8, so 00 E9
    // becomes C3 A9.
    const char* Text;
  } cases[] = {
      {"2.5.29.15", "03 02 01 86", "TKqCertKeyUsageExtension", "Digital Signature, Certificate Signing, CRL Signing"},
      {"2.5.29.15", "03 03 07 86 80", "TKqCertKeyUsageExtension",
       "Digital Signature, Certificate Signing, CRL Signing, Decipher Only"},
      {"2.5.29.15", "03 04 00 FF 80 FF", "TKqCertKeyUsageExtension",
       "Digital Signature, Non-Repudiation, Key Encipherment, Data Encipherment, Key Agreement, "
       "Certificate Signing, CRL Signing, Encipher Only, Decipher Only"},
      {"2.5.29.15", "03 01 00", "TKqCertKeyUsageExtension", ""},
      {"2.5.29.10", "30 04 03 02 07 80", "TKqCertBasicConstraintsExtension",
       "Subject Type=CA; Path Length Constraint=None"},
      {"2.5.29.10", "30 07 03 02 00 40 02 01 03", "TKqCertBasicConstraintsExtension",
       "Subject Type=End Entity; Path Length Constraint=3"},
      {"2.5.29.10", "30 03 03 01 00", "TKqCertBasicConstraintsExtension",
       "Subject Type=End Entity; Path Length Constraint=None"},
      {"2.5.29.19", "30 00", "TKqCertBasicConstraintsExtension",
       "Subject Type=End Entity; Path Length Constraint=None"},
      {"2.5.29.19", "30 06 01 01 FF 02 01 00", "TKqCertBasicConstraintsExtension",
       "Subject Type=CA; Path Length Constraint=0"},
      {"2.5.29.37", "30 0F 06 08 2B 06 01 05 05 07 03 01 06 03 2A 03 04", "TKqCertExtendedKeyUsageExtension",
       "Server Authentication (1.3.6.1.5.5.7.3.1), 1.2.3.4 (1.2.3.4)"},
      {"2.5.29.14", "04 03 01 AB FF", "TKqCertSubjectKeyIdExtension", "01abff"},
      {"2.5.29.35", "30 03 80 01 AA", "TKqCertAuthorityKeyIdExtension", "KeyID=aa"},
      {"2.5.29.35", "30 18 80 01 AA A1 10 A4 0E 30 0C 31 0A 30 08 06 03 55 04 03 0C 01 78 82 01 85",
       "TKqCertAuthorityKeyIdExtension",
       "KeyID=aa; \r\nCertificate Issuer: \r\nDirectory Address: CN=x; \r\nCertificate SerialNumber=85"},
      {"2.5.29.1", "30 16 80 01 AA A1 0E 30 0C 31 0A 30 08 06 03 55 04 03 0C 01 78 82 01 05",
       "TKqCertAuthorityKeyIdExtension", "KeyID=aa; \r\nCertificate Issuer: \r\nCN=x; \r\nCertificate SerialNumber=05"},
      {"2.5.29.17", "30 06 82 04 61 2E 65 78", "TKqCertSubjectAlternativeNameExtension", "DNSName=a.ex"},
      {"2.5.29.18", "30 00", "TKqCertIssuerAlternativeNameExtension", ""},
      {"2.5.29.9", "30 1B 30 0D 06 03 55 04 03 31 06 0C 01 61 0C 01 62 30 0A 06 03 2A 03 04 31 03 0C 01 78",
       "TKqCertSubjectDirectoryAttributesExtension", "CN: a, b; \r\n1.2.3.4: x"},
      {"2.5.29.32",
       "30 4C 30 42 06 03 2A 03 04 30 3B 30 15 06 08 2B 06 01 05 05 07 02 01 16 09 68 74 74 70 3A 2F 2F 63 2F"
       " 30 22 06 08 2B 06 01 05 05 07 02 02 30 16 30 0A 0C 03 4F 72 67 30 03 02 01 01"
       " 1E 08 00 54 00 E9 00 78 00 74 30 06 06 04 55 1D 20 00",
       "TKqCertPoliciesExtension",
       "[1]Certificate Policy: \r\nPolicy Identifier=1.2.3.4; \r\n"
       "[1,1]Policy Qualifier Info: \r\nPolicy Qualifier Id=CPS; Qualifier: http://c/; \r\n"
       "[1,2]Policy Qualifier Info: \r\nPolicy Qualifier Id=User Notice; Qualifier: Organization=Org; "
       "Explicit Text=T\xC3\xA9xt; \r\n"
       "[2]Certificate Policy: \r\nPolicy Identifier=All Issuance Policies"},
      {"2.5.29.33", "30 16 30 0A 06 04 55 1D 20 00 06 02 2A 03 30 08 06 02 2A 04 06 02 2A 05",
       "TKqCertPolicyMappingsExtension",
       "Issuer Domain Policy=All Issuance Policies, Subject Domain Policy=1.2.3; \r\n"
       "Issuer Domain Policy=1.2.4, Subject Domain Policy=1.2.5"},
      {"1.3.6.1.5.5.7.1.1",
       "30 28 30 15 06 08 2B 06 01 05 05 07 30 01 86 09 68 74 74 70 3A 2F 2F 6F 2F"
       " 30 0F 06 02 2A 03 82 09 64 2E 65 78 61 6D 70 6C 65",
       "TKqCertAuthorityInfoAccessExtension",
       "[1]Authority Info Access \r\nAccess Method=On-line Certificate Status Protocol (1.3.6.1.5.5.7.48.1); \r\n"
       "Alternative Name: URL=http://o/; \r\n"
       "[2]Authority Info Access \r\nAccess Method=1.2.3 (1.2.3); \r\nAlternative Name: DNSName=d.example"},
      {"1.3.6.1.5.5.7.1.11", "30 0F 30 0D 06 02 2A 03 86 07 68 74 74 70 3A 2F 2F",
       "TKqCertSubjectInfoAccessExtension",
       "[1]Subject Info Access \r\nAccess Method=1.2.3 (1.2.3); \r\nAlternative Name: URL=http://"},
      {"1.2.3.4", "01 02 AB", "TKqCertificateExtension", "0102ab"},
      {"2.5.29.20", "02 01 05", "TKqCertificateExtension", "020105"},
  };
  for (const Case& k : cases) {
    // All rows fail on the same source lines, so the trace names the row by its identifier and
    // bytes.
    SCOPED_TRACE(std::string(k.OId) + " " + k.Der);
    std::unique_ptr<TKqCertificateExtension> e = Make(k.OId, k.Der);
    // Wrapping the name in std::string makes this a comparison of characters; two plain char
    // pointers would be compared by address.
    EXPECT_EQ(e->ClassName(), std::string(k.Class));
    EXPECT_EQ(e->ToString(), k.Text);
    // The original bytes must survive decoding even where the text drops part of them, such as the
    // third key usage octet or the notice numbers of a policy.
    EXPECT_EQ(e->GetValue(), HexBytes(k.Der));
    // Clone returns the base type TKqPersistent, hence the cast before ToString. The class name is
    // checked first, because a copy made as the generic class would render hexadecimal instead.
    std::unique_ptr<TKqPersistent> clone = e->Clone();
    EXPECT_EQ(clone->ClassName(), std::string(k.Class));
    EXPECT_EQ(static_cast<TKqCertificateExtension*>(clone.get())->ToString(), k.Text);
  }
}

// Each row breaks one rule of its class. 02 01 FF is the INTEGER -1, and 01 00 00 00 00 is 2 to
// the power 32, one more than 32 bits can hold. The identifier 06 01 80 ends on an octet whose top
// bit promises another one. The SEQUENCE 30 03 01 01 announces three octets and has two.
TEST_F(ExtensionValueTest, ValuesThatDoNotDecode) {
  struct Case {
    const char* OId;
    const char* Der;
    // Passed to ExpectKqError to say which row is being tried.
    const char* What;
  } cases[] = {
      {"2.5.29.19", "04 00", "an OCTET STRING for basic constraints"},
      {"2.5.29.19", "30 03 01 01", "a truncated SEQUENCE"},
      {"2.5.29.19", "30 03 02 01 FF", "a negative path length"},
      {"2.5.29.19", "30 07 02 05 01 00 00 00 00", "a path length beyond 32 bits"},
      {"2.5.29.15", "04 01 00", "key usage as an OCTET STRING"},
      {"2.5.29.37", "30 03 06 01 80", "a purpose with a malformed identifier"},
      {"2.5.29.14", "03 02 00 01", "a key identifier as a BIT STRING"},
      {"2.5.29.35", "04 01 00", "an authority key identifier that is no SEQUENCE"},
      {"2.5.29.17", "30 03 02 01 00", "an INTEGER among general names"},
      {"2.5.29.32", "30 13 30 11 06 03 2A 03 04 30 0A 30 08 06 03 2A 03 05 16 01 78", "an unknown qualifier"},
      {"2.5.29.32", "30 17 30 15 06 03 2A 03 04 30 0E 30 0C 06 08 2B 06 01 05 05 07 02 01 30 00",
       "a CPS pointer given as a notice"},
      {"2.5.29.32", "30 18 30 16 06 03 2A 03 04 30 0F 30 0D 06 08 2B 06 01 05 05 07 02 02 16 01 78",
       "a user notice given as a string"},
      {"2.5.29.33", "30 04 30 02 06 00", "a mapping without its second identifier"},
      {"2.5.29.9", "31 0C 30 0A 06 03 2A 03 04 31 03 0C 01 78", "directory attributes in a SET"},
      {"1.3.6.1.5.5.7.1.1", "30 03 02 01 00", "an INTEGER as an access description"},
  };
  // The lambda throws the created object away: the error has to come from creation itself, before
  // anybody asks for a field or a text.
  for (const Case& k : cases)
    ExpectKqError(seWrongExtensionData, [&] { Make(k.OId, k.Der); }, k.What);
  // Unknown identifiers never fail, whatever their value.
  EXPECT_EQ(Make("1.2.3.4", "")->ToString(), "");
}

// Checks the typed getters, since a correct text alone would not prove that the stored fields are
// right.
TEST_F(ExtensionValueTest, DecodedFields) {
  auto ku = Make("2.5.29.15", "03 02 01 86");
  // The static_cast is unchecked, so it relies on the identifier giving this class, which
  // ClassesAndTexts verifies by name.
  const TKqKeyUsage usage = static_cast<TKqCertKeyUsageExtension&>(*ku).GetKeyUsage();
  EXPECT_EQ(usage, (TKqKeyUsage{kfDigitalSignature, kfKeyCertSign, kfCRLSign}));
  auto ku2 = Make("2.5.29.15", "03 03 07 86 80");
  EXPECT_EQ(static_cast<TKqCertKeyUsageExtension&>(*ku2).GetKeyUsage(),
            (TKqKeyUsage{kfDigitalSignature, kfKeyCertSign, kfCRLSign, kfDecipherOnly}));

  struct Constraints {
    const char* OId;
    const char* Der;
    // Has separates a missing path length from a length of zero; in the first and third rows Len
    // is 0 both times and just this flag differs.
    bool CA, Has;
    // Reads 0 when the constraint is absent. The last row holds 7F FF FF FF, the largest value a
    // signed 32-bit int can take, next to a CA flag written out as FALSE.
    int Len;
  } constraints[] = {
      {"2.5.29.10", "30 04 03 02 07 80", true, false, 0},
      {"2.5.29.19", "30 00", false, false, 0},
      {"2.5.29.19", "30 06 01 01 FF 02 01 00", true, true, 0},
      {"2.5.29.19", "30 09 01 01 00 02 04 7F FF FF FF", false, true, 0x7FFFFFFF},
  };
  for (const Constraints& k : constraints) {
    auto e = Make(k.OId, k.Der);
    const auto& bc = static_cast<const TKqCertBasicConstraintsExtension&>(*e);
    EXPECT_EQ(bc.GetCA(), k.CA) << k.Der;
    EXPECT_EQ(bc.GetHasPathLenConstraint(), k.Has) << k.Der;
    EXPECT_EQ(bc.GetPathLenConstraint(), k.Len) << k.Der;
  }

  // The old authority key identifier keeps each directory name as a name
  // without a kind; the new one as a "DirectoryName".
  auto old = Make("2.5.29.1", "30 16 80 01 AA A1 0E 30 0C 31 0A 30 08 06 03 55 04 03 0C 01 78 82 01 05");
  auto fresh = Make("2.5.29.35", "30 18 80 01 AA A1 10 A4 0E 30 0C 31 0A 30 08 06 03 55 04 03 0C 01 78 82 01 85");
  // The names stay owned by the two extensions, so old and fresh must outlive these references.
  const TKqGeneralName& o = *static_cast<TKqCertAuthorityKeyIdExtension&>(*old).GetCertIssuer().GetName(0);
  const TKqGeneralName& n = *static_cast<TKqCertAuthorityKeyIdExtension&>(*fresh).GetCertIssuer().GetName(0);
  EXPECT_EQ(o.NameType, "");
  EXPECT_EQ(o.Value, "CN=x");
  EXPECT_EQ(n.NameType, "DirectoryName");
  // The kinds differ but the parsed directory names must match: both values wrap the same name,
  // the new form inside an extra A4 tag.
  EXPECT_TRUE(o.GetDirectoryName().Equals(&n.GetDirectoryName()));
  // The serial number is kept as the hexadecimal of its octets, not as a number. 85 has its top
  // bit set and would be negative if read as a signed INTEGER.
  EXPECT_EQ(static_cast<TKqCertAuthorityKeyIdExtension&>(*fresh).GetSerialNumber(), "85");
  // Every part of this value is optional. With an empty SEQUENCE the text keeps the "KeyID=" label
  // and leaves out the issuer and serial parts.
  auto bare = Make("2.5.29.35", "30 00");
  EXPECT_EQ(static_cast<TKqCertAuthorityKeyIdExtension&>(*bare).GetSerialNumber(), "");
  EXPECT_EQ(bare->ToString(), "KeyID=");
}

// Changes each original after copying it, so a copy that shared data with its source would show
// the new value.
TEST_F(ExtensionValueTest, ItemsCopyDeeplyAndListsRefuseNil) {
  TKqPolicy policy;
  policy.PolicyIdentifier = "1.2.3";
  policy.Qualifiers.push_back({"1.3.6.1.5.5.7.2.1", "http://c/", "", ""});
  auto policyCopy = policy.Clone();
  policy.Qualifiers[0].CPSuri = "changed";
  const auto& p = static_cast<const TKqPolicy&>(*policyCopy);
  EXPECT_EQ(p.PolicyIdentifier, "1.2.3");
  EXPECT_EQ(p.Qualifiers, (std::vector<TKqQualifier>{{"1.3.6.1.5.5.7.2.1", "http://c/", "", ""}}));

  TKqPolicyMapping mapping("2.5.29.32.0", "1.2.3");
  EXPECT_EQ(mapping.GetIssuerDomainPolicy().GetName(), "All Issuance Policies");
  // A default mapping holds two empty identifiers rather than none, so its getters can be used at
  // once.
  EXPECT_EQ(TKqPolicyMapping().GetSubjectDomainPolicy().GetValue(), "");
  auto mappingCopy = mapping.Clone();
  mapping.GetSubjectDomainPolicy().SetValue("1.2.4");
  EXPECT_EQ(static_cast<TKqPolicyMapping&>(*mappingCopy).GetSubjectDomainPolicy().GetValue(), "1.2.3");

  TKqInfoAccess access;
  access.GetAccessMethod().SetValue("1.3.6.1.5.5.7.48.1");
  access.GetAccessLocation().NameType = "URL";
  access.GetAccessLocation().Value = "http://o/";
  // Covers Assign into an existing object, where the two items above went through Clone.
  TKqInfoAccess accessCopy;
  accessCopy.Assign(&access);
  access.GetAccessLocation().Value = "changed";
  EXPECT_EQ(accessCopy.GetAccessLocation().ToString(), "URL=http://o/");
  EXPECT_EQ(accessCopy.GetAccessMethod().GetName(), "On-line Certificate Status Protocol");

  // A persistent object of an unrelated class: Assign must refuse it with the same error code as a
  // null source.
  TKqOId oid("1.2.3");
  for (TKqPersistent* item : std::initializer_list<TKqPersistent*>{&policy, &mapping, &access}) {
    ExpectKqError(seAssignError, [&] { item->Assign(nullptr); }, item->ClassName());
    ExpectKqError(seAssignError, [&] { item->Assign(&oid); }, item->ClassName());
  }

  TKqPolicyList policies;
  TKqPolicyMappingList mappings;
  TKqInfoAccessList accesses;
  // The lists receive clones as temporaries, so the local items remain separate objects.
  policies.Add(policy.Clone());
  mappings.Add(mapping.Clone());
  accesses.Add(access.Clone());
  // Index 0 is occupied, which leaves the null item as the reason for the error. The entry must
  // still be there afterwards, as the check on policy 1.2.3 shows.
  ExpectKqError(seInvalidInputArgs, [&] { policies.SetPolicy(0, nullptr); }, "policy");
  ExpectKqError(seInvalidInputArgs, [&] { mappings.SetPolicyMapping(0, nullptr); }, "mapping");
  ExpectKqError(seInvalidInputArgs, [&] { accesses.SetInfoAccess(0, nullptr); }, "access");
  EXPECT_EQ(policies.GetPolicy(0)->PolicyIdentifier, "1.2.3");
  // Add accepts the base pointer that Clone returns, so a wrong item type compiles and is caught
  // at run time. The refused item must not be counted.
  ExpectKqError(seInvalidObjectClass, [&] { policies.Add(mapping.Clone()); }, "a mapping among policies");
  EXPECT_EQ(policies.GetCount(), 1);
}

TEST_F(ExtensionValueTest, OneTableOfDisplayNames) {
  EXPECT_STREQ(KeyUsageFlagName(kfDigitalSignature), "Digital Signature");
  EXPECT_STREQ(KeyUsageFlagName(kfNonRepudiation), "Non-Repudiation");
  EXPECT_STREQ(KeyUsageFlagName(kfKeyCertSign), "Certificate Signing");
  EXPECT_STREQ(KeyUsageFlagName(kfDecipherOnly), "Decipher Only");
  EXPECT_STREQ(CRLReasonName(crKeyCompromise), "Key Compromise");
  EXPECT_STREQ(CRLReasonName(crAACompromise), "AA Compromise");
  EXPECT_STREQ(CRLReasonName(crRemoveFromCRL), "Remove From CRL");
  EXPECT_STREQ(CRLReasonName(crUnspecified), "Unspecified");
  // The set is written with AA Compromise first, yet the text starts with Key Compromise: the
  // output order does not follow the order in which the reasons are given.
  EXPECT_EQ(CRLReasonsText(TKqCRLReasons{crAACompromise, crKeyCompromise}), "Key Compromise, AA Compromise");
  EXPECT_EQ(KeyUsageText(TKqKeyUsage{}), "");
}

// Counts the calls before and after a change separately, so a test can tell a refused change from
// a finished one. The handlers are bound to its address, so it has to outlive the object that
// calls them.
class EventCounter {
 public:
  void Changing(TObject*) { ++Before; }
  void Changed(TObject*) { ++After; }
  int Before = 0, After = 0;
};

// Runs the helpers in two groups: the first fills objects from parsed elements, the second
// attaches handlers and sets or lifts read-only locks. The order of the second half matters, since
// the counters add up over the whole test.
TEST_F(ExtensionValueTest, ASNUtilitiesFillAndLockObjects) {
  // A certificate made for the ASN.1 tests: the RSA CA.
  asn1test::TestPkiFiles files;
  TKqASN1Compiler c;
  // ASSERT ends the test here on a failed parse, because the items fetched below would have
  // nothing behind them.
  ASSERT_TRUE(c.Parse(asn1_CERTIFICATE_DESC, asn1test::ReadFileBytes(files.dir.File("rsa.der"))));
  TKqSignatureAlgorithmIdentifier signature;
  TKqASNUtils::ReadAlgorithmIdentifier(signature, *c.GetItem("SignatureAlgorithm"));
  // This identifier is sha256WithRSAEncryption, from which the object derives SHA-256 as its hash
  // algorithm.
  EXPECT_EQ(signature.GetAlgorithm().GetValue(), "1.2.840.113549.1.1.11");
  EXPECT_EQ(signature.GetHashAlgorithm(), haSHA2_256);
  TKqDistinguishedName subject;
  TKqASNUtils::ReadDistinguishedName(subject, c.GetItem("Subject"));
  EXPECT_EQ(subject.GetValueByOId("2.5.4.3"), "Test CA");
  TKqExtensions extensions;
  TKqASNUtils::ReadExtensions(extensions, c.GetItem("Extensions"));
  // Find returns null when the class is absent, so this must stop the test before the pointer is
  // used.
  ASSERT_NE(extensions.Find<TKqCertBasicConstraintsExtension>(), nullptr);
  EXPECT_TRUE(extensions.Find<TKqCertBasicConstraintsExtension>()->GetCA());
  EXPECT_EQ(extensions.Find<TKqCertKeyUsageExtension>()->ToString(), "Certificate Signing, CRL Signing");

  TKqASN1Compiler attrs;
  ASSERT_TRUE(attrs.Parse(asn1_ATTRIBUTES_DESC, HexBytes("31 0C 30 0A 06 03 2A 03 04 31 03 0C 01 78")));
  TKqPKCS7Attributes list;
  TKqASNUtils::ReadAttributes(list, *attrs.GetRoot());
  ASSERT_EQ(list.GetCount(), 1);
  EXPECT_EQ(list.GetAttribute(0)->GetValue(0)->GetValueAsString(), "x");

  EventCounter events;
  TKqOId oid("1.2.3");
  TKqASNUtils::SetOIdOnChanging(oid, TNotifyEvent::Bind<&EventCounter::Changing>(&events));
  TKqASNUtils::SetOIdOnChanged(oid, TNotifyEvent::Bind<&EventCounter::Changed>(&events));
  // One assignment must raise exactly one call of each handler.
  oid.SetValue("1.2.4");
  EXPECT_EQ(events.Before, 1);
  EXPECT_EQ(events.After, 1);
  TKqASNUtils::SetOIdReadOnly(oid, true);
  ExpectKqError(seChangingReadOnlyObject, [&] { oid.SetValue("1.2.5"); }, "read-only identifier");
  EXPECT_EQ(oid.GetValue(), "1.2.4");
  // The count stays at 1: the lock is checked before the changing handler runs, so a refused write
  // is not announced.
  EXPECT_EQ(events.Before, 1);
  TKqASNUtils::SetOIdReadOnly(oid, false);
  oid.SetValue("1.2.5");
  // Lifting the lock makes writes work again, and the handlers attached earlier are still in
  // place.
  EXPECT_EQ(events.After, 2);

  TKqASNUtils::SetAlgorithmIdentifierReadOnly(signature, true);
  ExpectKqError(seChangingReadOnlyObject, [&] { signature.SetParameters({}); }, "read-only identifier");
  // Locking the algorithm identifier must also lock the OId nested in it, otherwise the algorithm
  // could still be replaced through GetAlgorithm.
  EXPECT_TRUE(signature.GetAlgorithm().GetReadOnly());
  TKqASNUtils::SetAlgorithmIdentifierReadOnly(signature, false);
  EXPECT_FALSE(signature.GetAlgorithm().GetReadOnly());
  // Has no check of its own; if the lock were still on, the exception would fail the test.
  signature.SetParameters({});
}

}  // namespace
}  // namespace tavrin

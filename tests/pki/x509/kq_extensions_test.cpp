// Extension lists read from real certificates against the oracle: two
// openssl certificates carrying every extension openssl writes, and every
// certificate of the system's CA bundle, field by field as
// python3-cryptography (and asn1crypto where it stops) decodes them; the
// classes the list creates; lookup by exact class; copies of lists and
// extensions.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "crypto/base64.h"
#include "ext_test_certs.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/x509/kq_cert_extensions.h"
#include "pki/x509/kq_extensions.h"
#include "pki/x509/kq_info_access.h"
#include "pki/x509/kq_policy_extensions.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using exttest::TExtensionCertificates;

// Turns a decoded extension list into lines of tab-separated fields and compares them with lines
// that an independent decoder produced for the same certificate. ReadCertificateExtensions parses
// the DER and fills the list, Describe writes the lines, and the tests compare them in order, so a
// missing, extra or moved entry shows as well as a wrong field. The remaining tests use short
// handmade lists to pin down lookup, repeated reading, the state after a failed read, and copying.
// Line format and order are a contract with the oracle and must change on both sides together.
class ExtensionListTest : public asn1test::PkiTest {};

// Free text goes into the lines as hexadecimal, so a tab, a line break or a non-ASCII character in
// a certificate cannot upset the field layout.
std::string Hex(const std::string& Text) { return BytesToHex(reinterpret_cast<const uint8_t*>(Text.data()), Text.size()); }

// Joins the fields with tabs. A separator is written once the output is non-empty, so the first
// field must not be empty or its column would vanish; the callers start with a fixed tag. Later
// empty fields keep their column: {"aki", "", ""} gives the tag followed by two tabs.
std::string Line(std::initializer_list<std::string> Fields) {
  std::string out;
  for (const std::string& f : Fields) out += (out.empty() ? "" : "\t") + f;
  return out;
}

// A directory name is given as the hexadecimal of its DER encoding, which does not depend on how
// either side formats names as text. Other kinds use their text, so a DNSName "abc" gives DNSName,
// a tab and 616263.
std::string NameLine(const TKqGeneralName& G) {
  const std::string text = G.NameType == "DirectoryName" ? BytesToHex(G.GetDirectoryName().Encode()) : G.Value;
  return G.NameType + "\t" + Hex(text);
}

// Appends one line per name in list order. Both the authority key identifier and the alternative
// names use it, so their names look alike in the output.
void DescribeNames(const TKqGeneralNames& Names, std::vector<std::string>& Out) {
  for (int i = 0; i < Names.GetCount(); ++i) Out.push_back("name\t" + NameLine(*Names.GetName(i)));
}

// The oracle's view (ext_test_certs.h) of a decoded list.
void Describe(const TKqExtensions& List, std::vector<std::string>& Out) {
  for (int i = 0; i < List.GetCount(); ++i) {
    const TKqCertificateExtension* e = List.GetExtension(i);
    // Written for each extension whatever its class, with the raw value, so even an extension that
    // has no branch below is still compared byte by byte. The lines that follow belong to it until
    // the next "ext" line.
    Out.push_back(Line({"ext", e->GetOId().GetValue(), e->GetCritical() ? "1" : "0", BytesToHex(e->GetValue())}));
    if (auto* bc = dynamic_cast<const TKqCertBasicConstraintsExtension*>(e)) {
      // A missing path length is written as None, which keeps it apart from a real length of 0.
      Out.push_back(Line({"bc", bc->GetCA() ? "1" : "0",
                          bc->GetHasPathLenConstraint() ? std::to_string(bc->GetPathLenConstraint()) : "None"}));
    } else if (auto* ku = dynamic_cast<const TKqCertKeyUsageExtension*>(e)) {
      std::string flags;
      // Writes one character per flag, '1' if set, in the order of the enumeration. The loop
      // counts from the first flag to the last, so it depends on their values being consecutive; a
      // flag added beyond kfDecipherOnly would be left out.
      for (int f = kfDigitalSignature; f <= kfDecipherOnly; ++f)
        flags += ku->GetKeyUsage().Contains(static_cast<TKqKeyUsageFlag>(f)) ? '1' : '0';
      Out.push_back("ku\t" + flags);
    } else if (auto* eku = dynamic_cast<const TKqCertExtendedKeyUsageExtension*>(e)) {
      for (int p = 0; p < eku->GetKeyPurposes().GetCount(); ++p)
        Out.push_back("eku\t" + eku->GetKeyPurposes().GetOId(p)->GetValue());
    } else if (auto* ski = dynamic_cast<const TKqCertSubjectKeyIdExtension*>(e)) {
      Out.push_back("ski\t" + ski->GetKeyIdentifier());
    } else if (auto* aki = dynamic_cast<const TKqCertAuthorityKeyIdExtension*>(e)) {
      // Key identifier and serial number may both be empty, but their columns stay. The issuer's
      // names follow as lines of their own.
      Out.push_back(Line({"aki", aki->GetKeyIdentifier(), aki->GetSerialNumber()}));
      DescribeNames(aki->GetCertIssuer(), Out);
    } else if (auto* pol = dynamic_cast<const TKqCertPoliciesExtension*>(e)) {
      for (int p = 0; p < pol->GetPolicies().GetCount(); ++p) {
        const TKqPolicy& policy = *pol->GetPolicies().GetPolicy(p);
        Out.push_back("policy\t" + policy.PolicyIdentifier);
        // Each qualifier fills all its columns whatever its kind: a CPS pointer leaves the
        // organization and notice text empty, and a user notice leaves the URI empty.
        for (const TKqQualifier& q : policy.Qualifiers)
          Out.push_back(Line({"qualifier", q.QualifierId, Hex(q.CPSuri), Hex(q.Organization), Hex(q.ExplicitText)}));
      }
    } else if (auto* map = dynamic_cast<const TKqCertPolicyMappingsExtension*>(e)) {
      for (int m = 0; m < map->GetPolicyMappings().GetCount(); ++m) {
        const TKqPolicyMapping& pm = *map->GetPolicyMappings().GetPolicyMapping(m);
        Out.push_back(Line({"mapping", pm.GetIssuerDomainPolicy().GetValue(), pm.GetSubjectDomainPolicy().GetValue()}));
      }
    } else if (auto* alt = dynamic_cast<const TKqCertAlternativeNameExtension*>(e)) {
      // The cast is to the common base class, so this one branch serves subject and issuer
      // alternative names; the identifier in the "ext" line tells them apart.
      DescribeNames(alt->GetGeneralNames(), Out);
    } else {
      // The two info access classes are tried one after the other and at most one cast succeeds.
      // For any other class the pointer stays null, the loop condition ends at once and the
      // extension has just its "ext" line.
      const TKqInfoAccessList* access = nullptr;
      if (auto* aia = dynamic_cast<const TKqCertAuthorityInfoAccessExtension*>(e)) access = &aia->GetAccessDescriptions();
      if (auto* sia = dynamic_cast<const TKqCertSubjectInfoAccessExtension*>(e)) access = &sia->GetAccessDescriptions();
      for (int a = 0; access && a < access->GetCount(); ++a)
        Out.push_back(Line({"access", access->GetInfoAccess(a)->GetAccessMethod().GetValue(),
                            NameLine(access->GetInfoAccess(a)->GetAccessLocation())}));
    }
  }
}

// Reads the extensions of a DER certificate into List.
void ReadCertificateExtensions(const TBytes& Der, TKqExtensions& List) {
  // The parser is local and gone on return, while the callers go on using List, so the list must
  // hold its own copies of what it read.
  TKqASN1Compiler c;
  // ASSERT in a helper returns from the helper alone: the test is marked as failed, but the caller
  // continues with List unchanged.
  ASSERT_TRUE(c.Parse(asn1_CERTIFICATE_DESC, Der));
  // Decoding errors are thrown as EKqError and pass through to the caller.
  List.ReadFromElement(c.GetItem("Extensions"));
}

// Whole line vectors are compared first; the literal classes and texts after that cover what the
// oracle's lines do not show.
TEST_F(ExtensionListTest, OpensslCertificatesAgreeWithTheOracle) {
  const TExtensionCertificates& certs = TExtensionCertificates::Get();
  for (const char* name : {"full", "leaf"}) {
    TKqExtensions list;
    ReadCertificateExtensions(certs.Der(name), list);
    std::vector<std::string> mine;
    Describe(list, mine);
    EXPECT_EQ(mine, certs.View(name)) << name;
  }

  // The class each identifier makes, in the certificate's order.
  TKqExtensions list;
  ReadCertificateExtensions(certs.Der("full"), list);
  // The classes are listed in the order of the certificate, so this also proves that reading does
  // not reorder the extensions.
  const std::vector<std::string> classes = {
      "TKqCertBasicConstraintsExtension", "TKqCertKeyUsageExtension", "TKqCertExtendedKeyUsageExtension",
      "TKqCertSubjectKeyIdExtension", "TKqCertAuthorityKeyIdExtension", "TKqCertPoliciesExtension",
      "TKqCertPolicyMappingsExtension", "TKqCertSubjectAlternativeNameExtension",
      "TKqCertIssuerAlternativeNameExtension", "TKqCertAuthorityInfoAccessExtension",
      "TKqCertSubjectInfoAccessExtension"};
  // Stops on a different count, since the loop below uses the list's index on the vector of class
  // names.
  ASSERT_EQ(list.GetCount(), static_cast<int>(classes.size()));
  for (int i = 0; i < list.GetCount(); ++i)
    EXPECT_EQ(list.GetExtension(i)->ClassName(), classes[static_cast<size_t>(i)]) << i;

  // The texts that do not depend on the generated key and serial.
  const auto* pol = list.Find<TKqCertPoliciesExtension>();
  ASSERT_NE(pol, nullptr);
  EXPECT_EQ(pol->ToString(),
            "[1]Certificate Policy: \r\nPolicy Identifier=All Issuance Policies; \r\n"
            "[2]Certificate Policy: \r\nPolicy Identifier=1.3.6.1.4.1.99999.1; \r\n"
            "[2,1]Policy Qualifier Info: \r\nPolicy Qualifier Id=CPS; Qualifier: http://cps.example/cps; \r\n"
            "[2,2]Policy Qualifier Info: \r\nPolicy Qualifier Id=User Notice; Qualifier: Organization=Notice Org; "
            "Explicit Text=Explicit notice text; \r\n"
            "[3]Certificate Policy: \r\nPolicy Identifier=1.3.6.1.4.1.99999.2; \r\n"
            "[3,1]Policy Qualifier Info: \r\nPolicy Qualifier Id=User Notice; Qualifier: Explicit Text=Only text");
  const auto* aki = list.Find<TKqCertAuthorityKeyIdExtension>();
  ASSERT_NE(aki, nullptr);
  // The key identifier and serial number are taken from the object itself, which leaves the
  // labels, the separators and the issuer name as the fixed part of the comparison.
  EXPECT_EQ(aki->ToString(), "KeyID=" + aki->GetKeyIdentifier() +
                                 "; \r\nCertificate Issuer: \r\nDirectory Address: C=DE; O=Tavrin; CN=Ext Test; "
                                 "\r\nCertificate SerialNumber=" + aki->GetSerialNumber());
  // The authority key identifier equals the certificate's own subject key identifier, so the two
  // classes must render the same octets alike.
  EXPECT_EQ(aki->GetKeyIdentifier(), list.Find<TKqCertSubjectKeyIdExtension>()->ToString());
  EXPECT_EQ(list.Find<TKqCertAuthorityInfoAccessExtension>()->ToString(),
            "[1]Authority Info Access \r\nAccess Method=On-line Certificate Status Protocol (1.3.6.1.5.5.7.48.1); "
            "\r\nAlternative Name: URL=http://ocsp.example/; \r\n"
            "[2]Authority Info Access \r\nAccess Method=Certification Authority Issuer (1.3.6.1.5.5.7.48.2); "
            "\r\nAlternative Name: URL=http://ca.example/ca.crt");
  EXPECT_EQ(list.Find<TKqCertSubjectInfoAccessExtension>()->ToString(),
            "[1]Subject Info Access \r\nAccess Method=CA Repository (1.3.6.1.5.5.7.48.5); "
            "\r\nAlternative Name: URL=http://repo.example/");
  EXPECT_EQ(list.Find<TKqCertPolicyMappingsExtension>()->ToString(),
            "Issuer Domain Policy=1.3.6.1.4.1.99999.1, Subject Domain Policy=1.3.6.1.4.1.99999.3; \r\n"
            "Issuer Domain Policy=All Issuance Policies, Subject Domain Policy=1.2.3");
  EXPECT_EQ(list.Find<TKqCertIssuerAlternativeNameExtension>()->ToString(),
            "URL=http://issuer.example/; DNSName=issuer.example");
}

TEST_F(ExtensionListTest, EveryCertificateOfTheSystemBundleAgreesWithTheOracle) {
  const std::string path = "/etc/ssl/certs/ca-certificates.crt";
  std::ifstream f(path);
  // A missing bundle fails the test instead of skipping it.
  ASSERT_TRUE(f) << path << " is missing (package ca-certificates)";
  // The extra parentheses around the first iterator keep C++ from reading this line as a function
  // declaration.
  const std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  std::vector<std::string> mine;
  int count = 0;
  // Each round ends with at on the END marker just handled, so the next search starts behind the
  // finished body. Text between the certificates is skipped.
  for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
    const size_t body = at + begin.size();
    const size_t stop = pem.find(end, body);
    // A BEGIN without an END would make the range below meaningless, so the test stops.
    ASSERT_NE(stop, std::string::npos);
    // The body is passed on with its line breaks, from the end of the BEGIN marker up to the END
    // marker.
    const TBytes der = TBase64::Decode(TBytes(pem.begin() + static_cast<std::ptrdiff_t>(body),
                                              pem.begin() + static_cast<std::ptrdiff_t>(stop)));
    // The number used is the one before the increment, so the first certificate is "cert" 0. From
    // here on count is one ahead, which is why the failure message subtracts 1.
    mine.push_back("cert\t" + std::to_string(count++));
    TKqExtensions list;
    // An extension that does not decode is recorded as a failure without ending the loop, so one
    // run reports all such certificates. Describe then still lists the extensions read before the
    // error.
    try {
      ReadCertificateExtensions(der, list);
    } catch (const EKqError& e) {
      ADD_FAILURE() << "certificate " << count - 1 << ": " << e.what();
    }
    Describe(list, mine);
    at = stop;
  }
  // Guards against an empty pass: with no certificate found, there would be next to nothing to
  // compare.
  EXPECT_GT(count, 100);
  const std::vector<std::string> oracle = TExtensionCertificates::Get().BundleView(path);
  // Equal sizes are required before indexing both vectors. Comparing line by line then reports the
  // position of each difference instead of printing two huge vectors.
  ASSERT_EQ(mine.size(), oracle.size());
  for (size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(mine[i], oracle[i]) << i;
}

TEST_F(ExtensionListTest, DuplicatesStayAndLookupIsByExactClass) {
  // Two subject alternative names, an unknown extension and a CRL
  // distribution point list, which stays generic here.
  const char* der =
      "30 3C"
      " 30 0F 06 03 55 1D 11 04 08 30 06 82 04 61 2E 65 78"
      " 30 0F 06 03 55 1D 11 04 08 30 06 82 04 62 2E 65 78"
      " 30 0B 06 03 2A 03 04 01 01 FF 04 01 AB"
      " 30 0B 06 03 55 1D 1F 04 04 30 02 30 00";
  TKqASN1Compiler c;
  // Parses the bare extension list with its own description, so no certificate has to be built
  // around it.
  ASSERT_TRUE(c.Parse(asn1_EXTENSIONS_DESC, asn1test::HexBytes(der)));
  TKqExtensions list;
  list.ReadFromElement(c.GetRoot());
  ASSERT_EQ(list.GetCount(), 4);
  auto* san = list.Find<TKqCertSubjectAlternativeNameExtension>();
  // Both entries have this class; the lookup returns the first one, and the second can be reached
  // by index.
  ASSERT_EQ(san, list.GetExtension(0));
  EXPECT_EQ(san->ToString(), "DNSName=a.ex");
  EXPECT_EQ(static_cast<TKqCertAlternativeNameExtension*>(list.GetExtension(1))->ToString(), "DNSName=b.ex");
  // The base class finds nothing although two objects derived from it are in the list: the lookup
  // compares the class itself and does not accept descendants, unlike dynamic_cast.
  EXPECT_EQ(list.Find<TKqCertAlternativeNameExtension>(), nullptr);
  EXPECT_EQ(list.Find<TKqCertIssuerAlternativeNameExtension>(), nullptr);
  // Asking for the generic class skips the two alternative names and returns the first extension
  // without a class of its own, at index 2 rather than 3.
  EXPECT_EQ(list.FindExtension(TKqCertificateExtension::Class()), list.GetExtension(2));
  EXPECT_TRUE(list.GetExtension(2)->GetCritical());
  // The value is the content of the OCTET STRING 04 01 AB, so the text has neither tag nor length.
  // AB alone is no complete DER element, which the generic class accepts.
  EXPECT_EQ(list.GetExtension(2)->ToString(), "ab");
  EXPECT_EQ(list.GetExtension(3)->ClassName(), std::string("TKqCertificateExtension"));

  // Reading again replaces the list; a null element empties it.
  list.ReadFromElement(c.GetRoot());
  // Without clearing first, the second read would leave 8 entries.
  EXPECT_EQ(list.GetCount(), 4);
  list.ReadFromElement(nullptr);
  EXPECT_EQ(list.GetCount(), 0);
}

TEST_F(ExtensionListTest, AnExtensionThatDoesNotDecodeStopsTheListAfterTheOnesBefore) {
  // A key usage, then basic constraints whose value is an INTEGER, then a
  // subject key identifier that is never reached.
  const char* der =
      "30 24"
      " 30 0B 06 03 55 1D 0F 04 04 03 02 01 86"
      " 30 0A 06 03 55 1D 13 04 03 02 01 00"
      " 30 09 06 03 55 1D 0E 04 02 04 00";
  TKqASN1Compiler c;
  ASSERT_TRUE(c.Parse(asn1_EXTENSIONS_DESC, asn1test::HexBytes(der)));
  TKqExtensions list;
  // Reading is not all or nothing: the exception leaves the list with what was added before it. A
  // caller that catches the error must not take the list for complete.
  ExpectKqError(seWrongExtensionData, [&] { list.ReadFromElement(c.GetRoot()); }, "basic constraints");
  // The failing extension itself is not added, so the count is 1 and not 2.
  ASSERT_EQ(list.GetCount(), 1);
  EXPECT_EQ(list.GetExtension(0)->ToString(), "Digital Signature, Certificate Signing, CRL Signing");
}

TEST_F(ExtensionListTest, CopiesAreOfTheSameClassAndEqual) {
  TKqExtensions list;
  ReadCertificateExtensions(TExtensionCertificates::Get().Der("full"), list);
  TKqExtensions copy;
  // Copies the whole list in one call; the loop below checks that each entry is a new object of
  // the same class.
  copy.Assign(&list);
  std::vector<std::string> a, b;
  Describe(list, a);
  Describe(copy, b);
  EXPECT_EQ(a, b);
  for (int i = 0; i < list.GetCount(); ++i) {
    const TKqCertificateExtension* e = list.GetExtension(i);
    // Compares addresses: equal pointers would mean that both lists hold the same object.
    EXPECT_NE(copy.GetExtension(i), e);
    EXPECT_EQ(copy.GetExtension(i)->ClassName(), std::string(e->ClassName()));
    EXPECT_EQ(copy.GetExtension(i)->ToString(), e->ToString());

    // Assign into another extension of the same class.
    std::unique_ptr<TKqCertificateExtension> target =
        e->GetClass().Create(e->GetOId().GetValue(), !e->GetCritical(), e->GetValue());
    // The target was created with the opposite critical flag, so the equality checked next can
    // come only from Assign having copied it.
    target->Assign(e);
    EXPECT_EQ(target->GetCritical(), e->GetCritical());
    EXPECT_EQ(target->ToString(), e->ToString());
  }

  // Assign decodes the copied value with the target's class: a value it
  // cannot read raises 122 and leaves the target as it was.
  auto* bc = list.Find<TKqCertBasicConstraintsExtension>();
  // Starts from an empty SEQUENCE, which means end entity without a path length, so that any
  // change made by the failed Assign would be visible.
  TKqCertBasicConstraintsExtension target("2.5.29.19", false, asn1test::HexBytes("30 00"));
  // A key usage value is a BIT STRING, which basic constraints cannot read. Identifier, raw value
  // and decoded fields must all keep their old state, so decoding has to succeed before anything
  // is stored.
  ExpectKqError(seWrongExtensionData, [&] { target.Assign(list.Find<TKqCertKeyUsageExtension>()); }, "key usage");
  EXPECT_EQ(target.GetOId().GetValue(), "2.5.29.19");
  EXPECT_EQ(BytesToHex(target.GetValue()), "3000");
  EXPECT_EQ(target.ToString(), "Subject Type=End Entity; Path Length Constraint=None");
  // The same target then takes a fitting source, which shows that the failed attempt did not spoil
  // it. The critical flag changes from false to true along with the value.
  target.Assign(bc);
  EXPECT_TRUE(target.GetCritical());
  EXPECT_EQ(target.ToString(), "Subject Type=CA; Path Length Constraint=0");

  TKqOId oid("2.5.29.19");
  // Null and an object that is no extension are refused with an assign error, a different code
  // from the one for an undecodable value.
  ExpectKqError(seAssignError, [&] { target.Assign(nullptr); }, "from nil");
  ExpectKqError(seAssignError, [&] { target.Assign(&oid); }, "from an OId");
  ExpectKqError(seInvalidInputArgs, [&] { list.SetExtension(0, nullptr); }, "nil extension");
  // The refused call must keep the old entry: the list still returns the very object found
  // earlier, not a copy or null.
  EXPECT_EQ(list.GetExtension(0), bc);
}

}  // namespace
}  // namespace tavrin

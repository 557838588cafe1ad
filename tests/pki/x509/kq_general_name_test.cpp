// General names from an openssl certificate's subject alternative names of
// every kind openssl writes, against python3-cryptography's SAN view: kinds,
// value texts (hexadecimal addresses, dotted identifiers, the directory name
// and the other-name's wrapped value), the text forms, comparison, lookups,
// copying, and reading that appends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "name_test_certs.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/x509/kq_general_name.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::HexBytes;
using nametest::FromHex;
using nametest::TNameCertificates;

class GeneralNameTest : public asn1test::PkiTest {};

// The DER of the certificate's subject alternative name extension value.
TBytes SubjectAltNameValue(const std::string& Cert) {
  TKqASN1Compiler c;
  EXPECT_TRUE(c.Parse(asn1_CERTIFICATE_DESC, TNameCertificates::Get().Der(Cert)));
  TKqLexemInfo* extensions = c.GetItem("Extensions");
  for (int i = 0; i < extensions->GetItemCount(); ++i) {
    TKqLexemInfo* e = extensions->GetItem(i);
    if (e->GetLexem("ExtnID")->GetAsOID() == "2.5.29.17") return e->GetLexem("ExtnValue")->GetAsBytes();
  }
  ADD_FAILURE() << "no subject alternative names in " << Cert;
  return {};
}

// Appends the general names of an extension value to Names.
void ReadNames(const TBytes& Value, TKqGeneralNames& Names) {
  TKqASN1Compiler c;
  ASSERT_TRUE(c.Parse(asn1_ALTERNATIVE_NAME_EXTENSION_DESC, Value));
  Names.ReadFromLexem(c.GetItem("GeneralNames"));
}

TEST_F(GeneralNameTest, AlternativeNamesAgreeWithTheOracle) {
  TKqGeneralNames names;
  ReadNames(SubjectAltNameValue("san"), names);
  std::vector<nametest::TViewLine> san;
  for (const nametest::TViewLine& line : TNameCertificates::Get().View("san"))
    if (line[0] == "san") san.push_back(line);
  ASSERT_EQ(san.size(), 8u);
  ASSERT_EQ(names.GetCount(), 8);
  for (int i = 0; i < names.GetCount(); ++i) {
    const TKqGeneralName& g = *names.GetName(i);
    const nametest::TViewLine& want = san[static_cast<size_t>(i)];
    EXPECT_EQ(g.NameType, want[1]) << i;
    if (g.NameType == "DirectoryName") {
      EXPECT_EQ(BytesToHex(g.GetDirectoryName().Encode()), FromHex(want[2]));
      EXPECT_EQ(g.Value, g.GetDirectoryName().ToString());
    } else {
      EXPECT_EQ(g.Value, FromHex(want[2])) << g.NameType;
      EXPECT_EQ(g.GetDirectoryName().GetRDNCount(), 0) << g.NameType;
    }
  }
  EXPECT_EQ(names.GetName(1)->Value, "7f 00 00 01");
  EXPECT_EQ(names.GetName(2)->Value, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01");
  EXPECT_EQ(names.GetName(5)->Value, "1.2.3.4");
  // The other name's value is the wrapped UTF8String, header included.
  EXPECT_EQ(names.GetName(7)->Value, std::string("1.2.3=\x0c\x01v"));
  EXPECT_EQ(names.ToString(),
            "DNSName=h.example; IPAddress=7f 00 00 01; IPAddress=00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01; "
            "URL=http://h/x; Rfc822Name=a@h; RegisteredID=1.2.3.4; "
            "Directory Address: C=DE; O=Dir Org; CN=Dir Name; OtherName: 1.2.3=\x0c\x01v");
}

TEST_F(GeneralNameTest, KindsThatOpensslDoesNotWrite) {
  // X400Address as hexadecimal, EdiPartyName as assigner=party (the
  // explicitly tagged ANY elements give their wrapped encoding).
  struct Case {
    const char* Der;
    const char* Kind;
    const char* Value;
    const char* Text;
  } cases[] = {
      {"30 05 A3 03 02 01 07", "X400Address", "02 01 07", "X400Address=02 01 07"},
      {"30 0C A5 0A A0 03 0C 01 61 A1 03 0C 01 62", "EdiPartyName", "\x0c\x01" "a=\x0c\x01" "b",
       "EdiPartyName: \x0c\x01" "a=\x0c\x01" "b"},
  };
  for (const Case& k : cases) {
    TKqGeneralNames names;
    ReadNames(HexBytes(k.Der), names);
    ASSERT_EQ(names.GetCount(), 1) << k.Der;
    EXPECT_EQ(names.GetName(0)->NameType, k.Kind);
    EXPECT_EQ(names.GetName(0)->Value, k.Value);
    EXPECT_EQ(names.GetName(0)->ToString(), k.Text);
  }
  TKqGeneralName g;
  g.NameType = "Relative Name";
  g.Value = "CN=x";
  EXPECT_EQ(g.ToString(), "Relative Name: CN=x");
  g.NameType.clear();
  EXPECT_EQ(g.ToString(), "CN=x");
}

TEST_F(GeneralNameTest, ComparisonRules) {
  TKqGeneralNames names;
  ReadNames(SubjectAltNameValue("san"), names);
  const TKqGeneralName* dir = names.FindByType("directoryname");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(names.FindByType("dnsname"), names.GetName(0));
  EXPECT_EQ(names.FindByType("ipaddress"), names.GetName(1));
  EXPECT_EQ(names.FindByType("EdiPartyName"), nullptr);

  // Texts differing only in ASCII case are equal, whatever the kinds.
  TKqGeneralName url;
  url.NameType = "URL";
  url.Value = "H.EXAMPLE";
  EXPECT_TRUE(url.Equals(names.GetName(0)));
  EXPECT_TRUE(names.GetName(0)->Equals(&url));
  url.Value = "h.example.";
  EXPECT_FALSE(url.Equals(names.GetName(0)));
  EXPECT_FALSE(url.Equals(nullptr));

  // Directory names compare as names: the same name built by hand is
  // equal (its text is not consulted), another string type is not.
  TKqDistinguishedName same;
  same.AddValue("2.5.4.6", "DE", dtPrintableString);
  same.AddValue("2.5.4.10", "Dir Org", dtPrintableString);
  same.AddValue("2.5.4.3", "Dir Name", dtPrintableString);
  TKqGeneralName other;
  other.NameType = "DirectoryName";
  other.SetDirectoryName(&same);
  other.Value = "not the text";
  EXPECT_TRUE(other.Equals(dir));
  EXPECT_TRUE(dir->EqualsDirectoryName(&same));
  EXPECT_TRUE(names.ContainsDirectoryName(&same));
  same.GetRDN(2)->Clear();
  same.GetRDN(2)->AddValue("2.5.4.3", "Dir Name", dtUTF8String);
  EXPECT_FALSE(dir->EqualsDirectoryName(&same));
  EXPECT_FALSE(names.ContainsDirectoryName(&same));
  other.SetDirectoryName(&same);
  EXPECT_FALSE(other.Equals(dir));
  EXPECT_FALSE(names.ContainsDirectoryName(nullptr));
  EXPECT_FALSE(dir->EqualsDirectoryName(nullptr));
  // Names of other kinds hold no directory name, not even an empty one.
  const TKqDistinguishedName empty;
  EXPECT_FALSE(names.ContainsDirectoryName(&empty));
  EXPECT_FALSE(names.GetName(0)->EqualsDirectoryName(&empty));

  // Lists compare pairwise in order.
  TKqGeneralNames copy;
  copy.Assign(&names);
  EXPECT_TRUE(copy.Equals(&names));
  copy.SetName(0, std::unique_ptr<TKqGeneralName>(static_cast<TKqGeneralName*>(url.Clone().release())));
  EXPECT_FALSE(copy.Equals(&names));
  copy.Delete(0);
  EXPECT_FALSE(copy.Equals(&names));
  EXPECT_FALSE(names.Equals(nullptr));
}

TEST_F(GeneralNameTest, ReadingAppendsAndCopiesAreDeep) {
  const TBytes value = SubjectAltNameValue("san");
  TKqGeneralNames names;
  names.ReadFromLexem(nullptr);
  EXPECT_EQ(names.GetCount(), 0);
  ReadNames(value, names);
  ReadNames(value, names);
  ASSERT_EQ(names.GetCount(), 16);
  EXPECT_TRUE(names.GetName(14)->Equals(names.GetName(6)));

  // An element that is not a list of GeneralNames adds nothing.
  TKqASN1Compiler c;
  ASSERT_TRUE(c.Parse(asn1_CERTIFICATE_DESC, TNameCertificates::Get().Der("san")));
  ExpectKqError(seLexemNotFound, [&] { names.ReadFromLexem(c.GetItem("Subject")); }, "a Name");
  EXPECT_EQ(names.GetCount(), 16);

  const TKqGeneralName* dir = names.GetName(6);
  std::unique_ptr<TKqPersistent> clone = dir->Clone();
  auto* g = static_cast<TKqGeneralName*>(clone.get());
  EXPECT_EQ(g->NameType, "DirectoryName");
  EXPECT_EQ(g->Value, dir->Value);
  EXPECT_TRUE(g->GetDirectoryName().Equals(&dir->GetDirectoryName()));
  g->GetDirectoryName().Delete(0);
  EXPECT_EQ(dir->GetDirectoryName().GetRDNCount(), 3);

  TKqGeneralName assigned;
  assigned.Assign(dir);
  EXPECT_TRUE(assigned.Equals(dir));
  EXPECT_EQ(assigned.ToString(), dir->ToString());
  assigned.Assign(names.GetName(0));
  EXPECT_EQ(assigned.ToString(), "DNSName=h.example");
  EXPECT_EQ(assigned.GetDirectoryName().GetRDNCount(), 0);

  TKqOId oid("2.5.4.3");
  ExpectKqError(seAssignError, [&] { assigned.Assign(nullptr); }, "from nil");
  ExpectKqError(seAssignError, [&] { assigned.Assign(&oid); }, "from an OId");
  ExpectKqError(seAssignError, [&] { assigned.SetDirectoryName(nullptr); }, "nil directory name");
  EXPECT_EQ(assigned.ToString(), "DNSName=h.example");
  ExpectKqError(seInvalidInputArgs, [&] { names.SetName(0, nullptr); }, "SetName");
  ExpectKqError(seInvalidInputArgs, [&] { names.Add(nullptr); }, "Add");
  EXPECT_EQ(names.GetCount(), 16);
}

}  // namespace
}  // namespace tavrin

// Distinguished names against certificates made by openssl and read by
// python3-cryptography: issuer and subject decode to the oracle's attributes
// and encode back to the certificate's bytes; lookups by OID and by name,
// flat access, comparison (attribute order and string types), text forms,
// copying, and the refusals (bad indices, bad bytes, nil and wrong classes).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "name_test_certs.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/x509/kq_distinguished_name.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::HexBytes;
using nametest::FromHex;
using nametest::TNameCertificates;

// Adds nothing to PkiTest; it gives these tests a suite name of their own.
class DistinguishedNameTest : public asn1test::PkiTest {};

// The issuer or subject of a certificate, read through the certificate
// template, with the bytes it was read from.
struct CertName {
  // Owned here, so a CertName can be returned by move while the tests pass around raw pointers
  // taken from it.
  std::unique_ptr<TKqDistinguishedName> Name = std::make_unique<TKqDistinguishedName>();
  TBytes Source;
};

// Which is an item name in the certificate template, "Issuer" or "Subject". The parse is checked
// with EXPECT because ASSERT returns without a value and cannot be used in a function that returns
// one. The compiler is local, so the name and the bytes must both be taken from the element before
// the return.
CertName ReadCertName(const std::string& Cert, const std::string& Which) {
  CertName out;
  TKqASN1Compiler c;
  EXPECT_TRUE(c.Parse(asn1_CERTIFICATE_DESC, TNameCertificates::Get().Der(Cert))) << Cert;
  TKqLexemInfo* element = c.GetItem(Which);
  out.Name->ReadFromLexem(element);
  out.Source = element->GetEncodedData();
  return out;
}

// "C=US; O=Org; CN=Host": C PrintableString, O UTF8String, CN PrintableString.
void FillHostName(TKqDistinguishedName& Name) {
  Name.AddValue("2.5.4.6", "US", dtPrintableString);
  Name.AddValue("2.5.4.10", "Org", dtUTF8String);
  Name.AddValue("2.5.4.3", "Host", dtPrintableString);
}

TEST_F(DistinguishedNameTest, CertificateNamesMatchTheOracleAndEncodeToTheirBytes) {
  for (const char* cert : {"host", "multi", "printable", "utf8", "san"}) {
    const std::vector<nametest::TViewLine> view = TNameCertificates::Get().View(cert);
    ASSERT_FALSE(view.empty()) << cert;
    for (const char* which : {"issuer", "subject"}) {
      SCOPED_TRACE(std::string(cert) + " " + which);
      // The oracle writes the side in lower case and the template in upper case. Wrapping the
      // literal in std::string makes this a comparison of text, not of pointers.
      const CertName read = ReadCertName(cert, which == std::string("issuer") ? "Issuer" : "Subject");
      // Per RDN, "OID value tag" of each attribute, sorted: the oracle
      // gives an RDN's attributes as a set.
      std::vector<std::vector<std::string>> want;
      for (const nametest::TViewLine& line : view) {
        // An oracle line holds a kind, a side and then data. A "name" line carries the whole
        // encoding in hex; the others carry RDN index, OID, value in hex and tag, six fields in
        // all.
        if (line.size() < 3 || line[1] != which) continue;
        if (line[0] == "name") {
          EXPECT_EQ(BytesToHex(read.Name->Encode()), line[2]);
          // A second check, against the bytes the certificate parser found, so the oracle's hex
          // and our own parse both have to agree with Encode.
          EXPECT_EQ(read.Name->Encode(), read.Source);
          continue;
        }
        ASSERT_EQ(line.size(), 6u);
        const size_t rdn = std::stoul(line[2]);
        // Grows the list up to the index just read, so attributes that share an RDN index land in
        // the same group.
        if (want.size() <= rdn) want.resize(rdn + 1);
        want[rdn].push_back(line[3] + " " + FromHex(line[4]) + " " + line[5]);
      }
      std::vector<std::vector<std::string>> seen(static_cast<size_t>(read.Name->GetRDNCount()));
      for (int i = 0; i < read.Name->GetRDNCount(); ++i) {
        const TKqRelativeDistinguishedName& rdn = *read.Name->GetRDN(i);
        for (int k = 0; k < rdn.GetCount(); ++k) {
          const TKqASN1Attribute& a = *rdn.GetAttribute(k);
          // Builds the same "OID value tag" text as the oracle side; the data type table turns the
          // value type into its tag number.
          seen[static_cast<size_t>(i)].push_back(a.GetOId().GetValue() + " " + rdn.GetValue(k) + " " +
                                                 std::to_string(KqASN1DataTypes[a.ValueType].Tag));
        }
      }
      // Sorts only inside each RDN. The order of the RDNs themselves stays under test.
      for (auto* side : {&want, &seen})
        for (auto& attrs : *side) std::sort(attrs.begin(), attrs.end());
      // Without this, an oracle view with no attribute lines would match an empty name and the
      // comparison would prove nothing.
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(seen, want);
    }
  }
}

TEST_F(DistinguishedNameTest, HostNameTextAndLookups) {
  const CertName host = ReadCertName("host", "Subject");
  const TKqDistinguishedName& n = *host.Name;
  EXPECT_EQ(n.ToString(), "C=US; O=Org; CN=Host");
  EXPECT_EQ(ReadCertName("host", "Issuer").Name->ToString(), "C=DE; O=Tavrin Test; CN=Name CA");
  ASSERT_EQ(n.GetRDNCount(), 3);
  // GetRDNCount counts RDNs and GetCount counts attributes. They agree here only because each RDN
  // holds one attribute.
  EXPECT_EQ(n.GetCount(), 3);
  // A key may be a dotted OID or a short name, and short names match in any letter case.
  for (const char* key : {"2.5.4.3", "cn", "CN", "Cn"}) EXPECT_EQ(n.GetValueByOId(key), "Host") << key;
  EXPECT_EQ(n.IndexOf("o"), 1);
  EXPECT_EQ(n.IndexOf("2.5.4.6"), 0);
  // IndexOf reports a missing attribute as -1, while GetValueByOId below throws for the same OID.
  EXPECT_EQ(n.IndexOf("2.5.4.7"), -1);
  EXPECT_EQ(n.GetName(2), "CN");
  try {
    n.GetValueByOId("2.5.4.7");
    ADD_FAILURE() << "no error";
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, seDistinguishedNameNotFound);
    EXPECT_STREQ(e.what(), "Distinguished name 2.5.4.7 not found");
  }
  // An RDN searches only its own attributes: RDN 0 holds C, so CN is not found although the name
  // has one in RDN 2.
  ExpectKqError(seDistinguishedNameNotFound, [&] { n.GetRDN(0)->GetValueByName("CN"); }, "RDN lookup");
  EXPECT_EQ(n.GetRDN(2)->GetValueByName("cn"), "Host");
}

TEST_F(DistinguishedNameTest, MultiValuedRDNComparesRegardlessOfOrderButKeepsIt) {
  const CertName multi = ReadCertName("multi", "Subject");
  ASSERT_EQ(multi.Name->GetRDNCount(), 1);
  // A comma separates attributes within an RDN, a semicolon separates RDNs.
  EXPECT_EQ(multi.Name->ToString(), "CN=a, OU=b");
  EXPECT_EQ(multi.Name->GetCount(), 2);
  // Flat indices run on through the attributes of an RDN, so index 1 is the second attribute of
  // RDN 0.
  EXPECT_EQ(multi.Name->GetName(1), "OU");
  EXPECT_EQ(multi.Name->IndexOf("ou"), 1);

  // The same attributes in the other order: equal, and written as listed.
  TKqDistinguishedName swapped;
  // The name takes ownership and hands back a plain pointer, so the later edits through rdn change
  // swapped itself.
  TKqRelativeDistinguishedName* rdn = swapped.Add(std::make_unique<TKqRelativeDistinguishedName>());
  rdn->AddValue("2.5.4.11", "b", dtPrintableString);
  rdn->AddValue("2.5.4.3", "a", dtPrintableString);
  EXPECT_EQ(swapped.ToString(), "OU=b, CN=a");
  EXPECT_TRUE(swapped.Equals(multi.Name.get()));
  EXPECT_TRUE(multi.Name->Equals(&swapped));
  // OU (55040b) comes before CN (550403) in these bytes. A sorted SET OF would reverse them, so
  // this pins that Encode keeps list order.
  EXPECT_EQ(BytesToHex(swapped.Encode()), "301631143008060355040b130162300806035504031301" "61");
  TKqDistinguishedName back;
  ASSERT_TRUE(back.Decode(swapped.Encode()));
  EXPECT_EQ(back.ToString(), "OU=b, CN=a");

  // A different value, a different type or a missing attribute breaks it.
  rdn->GetAttribute(1)->Value = {'z'};
  EXPECT_FALSE(swapped.Equals(multi.Name.get()));
  // Takes out the CN changed above, then puts back the right value under another string type, so
  // that only the type differs from the certificate.
  rdn->Delete(1);
  rdn->AddValue("2.5.4.3", "a", dtUTF8String);
  EXPECT_FALSE(swapped.Equals(multi.Name.get()));
  rdn->Remove("cn");
  EXPECT_EQ(rdn->GetCount(), 1);
  rdn->Remove("cn");  // nothing left to match
  EXPECT_EQ(rdn->GetCount(), 1);
  // One attribute against two: the OU still matches, but the counts differ.
  EXPECT_FALSE(swapped.Equals(multi.Name.get()));
  EXPECT_FALSE(multi.Name->GetRDN(0)->Equals(nullptr));

  // Two attributes of one type: each finds its own counterpart.
  TKqRelativeDistinguishedName twice, twiceSwapped;
  twice.AddValue("2.5.4.11", "x", dtPrintableString);
  twice.AddValue("2.5.4.11", "y", dtPrintableString);
  twiceSwapped.AddValue("2.5.4.11", "y", dtPrintableString);
  twiceSwapped.AddValue("2.5.4.11", "x", dtPrintableString);
  EXPECT_TRUE(twice.Equals(&twice));
  EXPECT_TRUE(twice.Equals(&twiceSwapped));
  // {x, y} against {x, x}: the second x has no counterpart left.
  twiceSwapped.GetAttribute(0)->Value = {'x'};
  // Checked from both sides, because a one-way search would find a match for both x entries in {x,
  // y} and call the RDNs equal.
  EXPECT_FALSE(twice.Equals(&twiceSwapped));
  EXPECT_FALSE(twiceSwapped.Equals(&twice));
}

TEST_F(DistinguishedNameTest, StringTypesTakePartInComparison) {
  const CertName printable = ReadCertName("printable", "Subject");
  const CertName utf8 = ReadCertName("utf8", "Subject");
  EXPECT_EQ(printable.Name->GetRDN(0)->GetAttribute(0)->ValueType, dtPrintableString);
  EXPECT_EQ(utf8.Name->GetRDN(0)->GetAttribute(0)->ValueType, dtUTF8String);
  // The text form leaves out the string type, so equal text does not mean equal names.
  EXPECT_EQ(printable.Name->ToString(), utf8.Name->ToString());
  EXPECT_FALSE(printable.Name->Equals(utf8.Name.get()));
  EXPECT_FALSE(utf8.Name->Equals(printable.Name.get()));
  EXPECT_TRUE(utf8.Name->Equals(ReadCertName("utf8", "Issuer").Name.get()));

  // RDNs compare pairwise in order: the same RDNs in another order differ.
  TKqDistinguishedName a, b;
  FillHostName(a);
  b.AddValue("2.5.4.3", "Host", dtPrintableString);
  b.AddValue("2.5.4.10", "Org", dtUTF8String);
  b.AddValue("2.5.4.6", "US", dtPrintableString);
  EXPECT_FALSE(a.Equals(&b));
  b.Clear();
  FillHostName(b);
  EXPECT_TRUE(a.Equals(&b));
  // Now b is a two-RDN prefix of a; matching the shared part is not enough.
  b.Delete(2);
  EXPECT_FALSE(a.Equals(&b));
  EXPECT_FALSE(a.Equals(nullptr));
}

TEST_F(DistinguishedNameTest, FlatIndexOutsideTheAttributesIsAListError) {
  TKqDistinguishedName n;
  FillHostName(n);
  // With three attributes the valid indices are 0 to 2, so 3 is the first one past the end.
  for (int index : {5, 3, -1}) {
    for (int which = 0; which < 2; ++which) {
      try {
        which ? (void)n.GetValue(index) : (void)n.GetName(index);
        ADD_FAILURE() << "no error for " << index;
      } catch (const EKqError& e) {
        // This handler stands before the general one so that a library error is told apart from
        // the expected list error.
        ADD_FAILURE() << "EKqError " << e.what();
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "List index out of bounds (" + std::to_string(index) + ")");
      }
    }
  }
  EXPECT_EQ(n.GetValue(2), "Host");
}

TEST_F(DistinguishedNameTest, DecodeReadsANameAndLeavesOtherBytesAlone) {
  // A Name inside other bytes: the certificate's subject at its offset.
  const TBytes der = TNameCertificates::Get().Der("host");
  TKqASN1Compiler c;
  ASSERT_TRUE(c.Parse(asn1_CERTIFICATE_DESC, der));
  const TKqLexemInfo* subject = c.GetItem("Subject");
  TKqDistinguishedName n;
  // The length is header plus content, because Decode wants the whole element with its tag and
  // length bytes, starting at the offset of the tag.
  ASSERT_TRUE(n.Decode(der, subject->GetOffset(), subject->HeaderLength + subject->Length));
  EXPECT_EQ(n.ToString(), "C=US; O=Org; CN=Host");

  const char* notNames[] = {
      "",                                   // nothing
      "02 01 05",                           // an INTEGER
      "30 03 02 01 05",                     // a SEQUENCE of no SETs
      "30 05 31 03 02 01 05",               // an RDN of no attribute
      "30 10 31 0E",                        // cut off
      "FF FF FF",                           // no encoding
      "30 0B 31 09 30 07 06 02 80 01 13 01 41",  // a malformed OID
  };
  // n still holds the host name from above, so each refused input also shows that a failed Decode
  // returns false without touching the old content.
  for (const char* hex : notNames) {
    EXPECT_FALSE(n.Decode(HexBytes(hex))) << hex;
    EXPECT_EQ(n.ToString(), "C=US; O=Org; CN=Host") << hex;
  }
  // Offset 10 plus the full size runs 10 bytes past the end. A bad range throws, unlike bad bytes,
  // which only return false.
  ExpectKqError(seInvalidInputArgs, [&] { n.Decode(der, 10, static_cast<int64_t>(der.size())); }, "range");
  EXPECT_EQ(n.GetCount(), 3);

  // No RDNs: no bytes at all; one empty RDN keeps its place.
  EXPECT_TRUE(TKqDistinguishedName().Encode().empty());
  ASSERT_TRUE(n.Decode(HexBytes("30 02 31 00")));
  EXPECT_EQ(n.GetRDNCount(), 1);
  EXPECT_EQ(n.GetCount(), 0);
  EXPECT_EQ(n.Encode(), HexBytes("30 02 31 00"));
  // A null element empties the name, in contrast to a failed Decode, which keeps it.
  n.ReadFromLexem(nullptr);
  EXPECT_EQ(n.GetRDNCount(), 0);
}

TEST_F(DistinguishedNameTest, BuiltNamesEncodeInListOrderAndReadBack) {
  TKqDistinguishedName n;
  FillHostName(n);
  // A second attribute in the CN's RDN, written after it although DER's
  // SET OF order would put it first.
  n.GetRDN(2)->AddValue("1.2.840.113549.1.9.1", "a@h", dtIA5String);
  // This attribute's SEQUENCE starts 30 09 and the CN's 30 0B, so sorting would move it to the
  // front; it must stay third. Its OID has no short name, so the text shows the dotted form, with
  // the octets in hex.
  n.GetRDN(2)->Add(std::make_unique<TKqASN1Attribute>("1.2.3.4", HexBytes("01 02"), dtOctetString));
  EXPECT_EQ(n.ToString(), "C=US; O=Org; CN=Host, E=a@h, 1.2.3.4=01 02");
  const TBytes der = n.Encode();
  // An independent parser prints one line per RDN, each attribute as OID and encoded value. In
  // 13025553, 13 is the PrintableString tag, 02 the length and 5553 the text "US".
  const std::vector<std::string> seen = asn1test::SplitLines(asn1test::RunCommand(
      "/usr/bin/python3 -c \"import sys\nfrom asn1crypto import x509\n"
      "for rdn in x509.Name.load(bytes.fromhex(sys.argv[1])).chosen:\n"
      "    print(' '.join(a['type'].dotted + ':' + a['value'].dump().hex() for a in rdn))\" " +
      BytesToHex(der)));
  EXPECT_EQ(seen, (std::vector<std::string>{"2.5.4.6:13025553", "2.5.4.10:0c034f7267",
                                            "2.5.4.3:1304486f7374 1.2.840.113549.1.9.1:1603614068 1.2.3.4:04020102"}));
  TKqDistinguishedName back;
  ASSERT_TRUE(back.Decode(der));
  EXPECT_TRUE(back.Equals(&n));
  EXPECT_EQ(back.Encode(), der);
  // The string type has to survive the round trip too, since comparison depends on it.
  EXPECT_EQ(back.GetRDN(2)->GetAttribute(1)->ValueType, dtIA5String);
}

TEST_F(DistinguishedNameTest, CloneAndAssignCopyDeeply) {
  TKqDistinguishedName n;
  FillHostName(n);
  std::unique_ptr<TKqPersistent> copy = n.Clone();
  // Clone returns the base class. The cast pointer only borrows; copy remains the owner.
  auto* c = static_cast<TKqDistinguishedName*>(copy.get());
  EXPECT_TRUE(c->Equals(&n));
  c->GetRDN(0)->GetAttribute(0)->Value = {'D', 'E'};
  // Clearing an RDN empties it but leaves it in the list, hence the blank place between the
  // semicolons below.
  c->GetRDN(1)->Clear();
  EXPECT_EQ(n.ToString(), "C=US; O=Org; CN=Host");
  EXPECT_EQ(c->ToString(), "C=DE; ; CN=Host");
  n.Assign(c);
  EXPECT_EQ(n.ToString(), "C=DE; ; CN=Host");
  // Self-assignment must not clear the source before copying from it.
  n.Assign(&n);
  EXPECT_EQ(n.GetRDNCount(), 3);

  std::unique_ptr<TKqPersistent> rdnCopy = n.GetRDN(2)->Clone();
  auto* r = static_cast<TKqRelativeDistinguishedName*>(rdnCopy.get());
  r->AddValue("2.5.4.11", "x", dtUTF8String);
  // The attribute added to the clone does not show up in the original RDN.
  EXPECT_EQ(n.GetRDN(2)->GetCount(), 1);
  n.GetRDN(2)->Assign(r);
  EXPECT_EQ(n.GetRDN(2)->ToString(), "CN=Host, OU=x");

  TKqOId other("2.5.4.3");
  ExpectKqError(seAssignError, [&] { n.Assign(nullptr); }, "DN from nil");
  ExpectKqError(seAssignError, [&] { n.Assign(&other); }, "DN from an OId");
  // Names and RDNs do not convert into each other, although both hold attributes.
  ExpectKqError(seAssignError, [&] { n.Assign(r); }, "DN from an RDN");
  ExpectKqError(seAssignError, [&] { r->Assign(nullptr); }, "RDN from nil");
  ExpectKqError(seAssignError, [&] { r->Assign(&n); }, "RDN from a DN");
  try {
    // The throw itself is covered above; this looks at the message, which names the target class.
    n.Assign(nullptr);
  } catch (const EKqError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a nil to a TKqDistinguishedName");
  }
}

TEST_F(DistinguishedNameTest, ListsRefuseNilItems) {
  TKqDistinguishedName n;
  ExpectKqError(seInvalidInputArgs, [&] { n.Add(nullptr); }, "DN.Add");
  // AddValue on a name returns the RDN it made, so this reaches the RDN's own Add.
  ExpectKqError(seInvalidInputArgs, [&] { n.AddValue("2.5.4.3", "x", dtPrintableString)->Add(nullptr); },
                "RDN.Add");
  TKqDistinguishedNameList list;
  list.Add(std::make_unique<TKqDistinguishedName>());
  FillHostName(*list.GetName(0));
  // The refusal must come before the old entry is dropped; the text check below shows it is still
  // there.
  ExpectKqError(seInvalidInputArgs, [&] { list.SetName(0, nullptr); }, "SetName");
  EXPECT_EQ(list.GetName(0)->ToString(), "C=US; O=Org; CN=Host");
  auto replacement = std::make_unique<TKqDistinguishedName>();
  replacement->AddValue("2.5.4.3", "New", dtUTF8String);
  list.SetName(0, std::move(replacement));
  EXPECT_EQ(list.GetName(0)->ToString(), "CN=New");
  // An RDN is accepted by Add's parameter type, so the list has to check the class at run time.
  ExpectKqError(seInvalidObjectClass, [&] { list.Add(std::make_unique<TKqRelativeDistinguishedName>()); },
                "an RDN in a name list");
  TKqDistinguishedNameList copy;
  copy.Assign(&list);
  EXPECT_TRUE(copy.GetName(0)->Equals(list.GetName(0)));
  // Equal content in a different object: Assign copied the entry and did not share it.
  EXPECT_NE(copy.GetName(0), list.GetName(0));
}

}  // namespace
}  // namespace tavrin

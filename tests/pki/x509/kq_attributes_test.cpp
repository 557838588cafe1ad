// Attributes against python3-asn1crypto: typed values made from text encode
// as the oracle encodes the same string types, a multi-valued attribute and
// an attribute list encode as asn1crypto's CMS classes and read back from
// their encodings unchanged, and values keep list order (no DER sorting).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/x509/kq_attributes.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::HexBytes;
using asn1test::RunCommand;
using asn1test::ScratchDir;
using asn1test::SplitLines;

class AttributeTest : public asn1test::PkiTest {};

// Runs Script with python3 and returns its output lines.
std::vector<std::string> Oracle(const std::string& Script, const std::string& Args = "") {
  // The directory object has to outlive the command, since the script is run from it. The output
  // is already collected when the function returns.
  ScratchDir dir;
  // The asn1crypto names are imported for each script, but sys is not, so a script that reads Args
  // imports it itself.
  const std::string path = dir.Write("oracle.py", "from asn1crypto import core, cms, x509\n" + Script);
  // Args goes into the shell command unquoted, so it has to be free of spaces and shell characters
  // unless several arguments are meant. Hex text fits.
  return SplitLines(RunCommand("/usr/bin/python3 " + path + " " + Args));
}

// OracleClass is looked up by name in asn1crypto's core module. Text is UTF-8 and is placed
// between single quotes in the Python source, so it must not contain a quote or a backslash.
struct TextCase {
  TKqASN1DataType Type;
  const char* OracleClass;
  const char* Text;
};

// The non-ASCII texts show the width of each encoding: "Ω" is 03 A9 in a BMPString, and "Ω𝄞" is 00
// 00 03 A9 00 01 D1 1E in a UniversalString, as the second character lies beyond the 16-bit range.
const TextCase kTextCases[] = {
    {dtPrintableString, "PrintableString", "John"}, {dtUTF8String, "UTF8String", "Jürgen"},
    {dtBMPString, "BMPString", "Ωmega"},             {dtUniversalString, "UniversalString", "Ω𝄞"},
    {dtIA5String, "IA5String", "a@b.example"},       {dtTeletexString, "TeletexString", "T61"},
    {dtNumericString, "NumericString", "0123"},      {dtVisibleString, "VisibleString", "Vis"},
};

TEST_F(AttributeTest, TextValuesEncodeAsTheOracle) {
  auto john = TKqASN1Attribute::CreateFromText("2.5.4.3", "John", dtPrintableString);
  // Value holds the content octets without tag and length. ValueType supplies the tag when
  // encoding, here 13 for a PrintableString.
  EXPECT_EQ(john->Value, HexBytes("4A 6F 68 6E"));
  // A single attribute encodes as the OID element followed directly by the value element, with no
  // SEQUENCE around them. The oracle script below therefore joins two dumps.
  EXPECT_EQ(john->Encode(), HexBytes("06 03 55 04 03 13 04 4A 6F 68 6E"));
  EXPECT_EQ(john->GetOId().GetName(), "CN");

  // All cases go into one script that prints a line for each, so Python starts once and line i
  // belongs to case i.
  std::string script = "for cls, text in [";
  for (const TextCase& k : kTextCases) script += "('" + std::string(k.OracleClass) + "', '" + k.Text + "'),";
  script += "]:\n    print((core.ObjectIdentifier('2.5.4.3').dump() + getattr(core, cls)(text).dump()).hex())\n";
  const std::vector<std::string> expected = Oracle(script);
  // Fatal, because the loop uses the index of an output line to index the case table.
  ASSERT_EQ(expected.size(), std::size(kTextCases));
  for (size_t i = 0; i < expected.size(); ++i) {
    const TextCase& k = kTextCases[i];
    auto a = TKqASN1Attribute::CreateFromText("2.5.4.3", k.Text, k.Type);
    // Python's hex() writes lower case and the comparison is by text, so BytesToHex has to give
    // lower case too.
    EXPECT_EQ(BytesToHex(a->Encode()), expected[i]) << k.OracleClass;
    EXPECT_EQ(a->GetValueAsString(), k.Text) << k.OracleClass;
    EXPECT_EQ(a->ValueType, k.Type);
  }
}

TEST_F(AttributeTest, ValueEqualsComparesTypeAndOctetsOnly) {
  auto printable = TKqASN1Attribute::CreateFromText("2.5.4.3", "Tavrin", dtPrintableString);
  auto sameOtherOid = TKqASN1Attribute::CreateFromText("2.5.4.10", "Tavrin", dtPrintableString);
  auto utf8 = TKqASN1Attribute::CreateFromText("2.5.4.3", "Tavrin", dtUTF8String);
  auto other = TKqASN1Attribute::CreateFromText("2.5.4.3", "Tavrim", dtPrintableString);
  EXPECT_TRUE(printable->ValueEquals(*sameOtherOid));
  // The octets are identical, since ASCII text encodes the same in both types. The type alone
  // makes the values differ.
  EXPECT_FALSE(printable->ValueEquals(*utf8));
  EXPECT_FALSE(printable->ValueEquals(*other));

  // Assign and Clone copy OID, type and value into an independent object.
  std::unique_ptr<TKqPersistent> copy = printable->Clone();
  auto* c = static_cast<TKqASN1Attribute*>(copy.get());
  EXPECT_TRUE(c->ValueEquals(*printable));
  EXPECT_EQ(c->GetOId().GetValue(), "2.5.4.3");
  // The copy is changed in place, in both value and OID, so that any storage shared with the
  // original would show in the two checks below.
  c->Value[0] = 'X';
  c->SetOId(TKqOId("2.5.4.6"));
  EXPECT_EQ(printable->GetValueAsString(), "Tavrin");
  EXPECT_EQ(printable->GetOId().GetName(), "CN");
  // Assign replaces the type along with the value: the target was a UTF8String and ends as the
  // PrintableString of its source.
  utf8->Assign(c);
  EXPECT_EQ(utf8->GetOId().GetName(), "C");
  EXPECT_EQ(utf8->GetValueAsString(), "Xavrin");
  EXPECT_EQ(utf8->ValueType, dtPrintableString);
}

TEST_F(AttributeTest, TwoValuedAttributeEncodesAsCMSAttribute) {
  TKqPKCS7Attribute attr;
  attr.SetOId(TKqOId("1.2.840.113549.1.9.3"));  // content type
  attr.AddValueText("1.2.840.113549.1.7.1", dtObjectIdentifier);
  // The value is created with an empty OID, which does no harm to the encoding: the attribute's
  // OID is written once, ahead of the SET of values.
  attr.AddValue(TKqASN1Attribute::CreateFromText("", "1.2.840.113549.1.7.2", dtObjectIdentifier));
  ASSERT_EQ(attr.GetValueCount(), 2);
  EXPECT_EQ(attr.GetValue(0)->GetOId().GetValue(), "1.2.840.113549.1.9.3");
  const std::vector<std::string> expected = Oracle(
      "print(cms.CMSAttribute({'type': 'content_type', 'values': [cms.ContentType('data'),"
      " cms.ContentType('signed_data')]}).dump().hex())\n");
  ASSERT_EQ(expected.size(), 1u);
  // The two content types already stand in ascending order, so the oracle's sorting of the SET
  // leaves them as they are and the bytes can be compared directly.
  EXPECT_EQ(BytesToHex(attr.Encode()), expected[0]);

  // Read back from the oracle's bytes: the same values, and the same bytes.
  TKqASN1Compiler c;
  ASSERT_TRUE(c.Parse(asn1_ATTRIBUTE_DESC, HexBytes(expected[0])));
  TKqPKCS7Attribute back;
  // Reading has to replace the values, not add to them. With this one kept, the count below would
  // be 3.
  back.AddValueText("stale", dtPrintableString);
  back.ReadFromLexem(*c.GetRoot());
  EXPECT_EQ(back.GetOId().GetName(), attr.GetOId().GetName());
  ASSERT_EQ(back.GetValueCount(), 2);
  EXPECT_EQ(back.GetValue(1)->ValueType, dtObjectIdentifier);
  EXPECT_EQ(back.GetValue(1)->GetValueAsString(), "1.2.840.113549.1.7.2");
  // The encoding holds no OID for a single value, so reading gives each checked value the OID of
  // the attribute around it.
  EXPECT_EQ(back.GetValue(1)->GetOId().GetValue(), "1.2.840.113549.1.9.3");
  EXPECT_EQ(BytesToHex(back.Encode()), expected[0]);
}

TEST_F(AttributeTest, ValuesKeepListOrder) {
  // DER would sort the UTF8String (tag 0C) first; the list order stands.
  TKqPKCS7Attribute attr;
  attr.SetOId(TKqOId("1.2.3.4.5"));
  attr.AddValueText("zz", dtPrintableString);
  attr.AddValueText("aa", dtUTF8String);
  attr.AddValue(HexBytes("01 02"), dtOctetString);
  // The oracle just loads these bytes and prints the values as they come, so it shows the written
  // order. Its tags are decimal: 19 is PrintableString (13 hex), 12 is UTF8String and 4 is OCTET
  // STRING.
  const std::vector<std::string> seen = Oracle(
      "import sys\n"
      "a = cms.CMSAttribute.load(bytes.fromhex(sys.argv[1]))\n"
      "print(a['type'].dotted)\n"
      "for v in a['values']: print(v.parse().tag, v.parse().contents.hex())\n",
      BytesToHex(attr.Encode()));
  EXPECT_EQ(seen, (std::vector<std::string>{"1.2.3.4.5", "19 7a7a", "12 6161", "4 0102"}));

  // Later values move down by one: "aa" goes to index 0 and the octet string to index 1, where
  // SetValue then replaces it.
  attr.DeleteValue(0);
  ASSERT_EQ(attr.GetValueCount(), 2);
  EXPECT_EQ(attr.GetValue(0)->GetValueAsString(), "aa");
  attr.SetValue(1, std::make_unique<TKqASN1Attribute>("1.2.3.4.5", HexBytes("FF"), dtOctetString));
  EXPECT_EQ(attr.GetValue(1)->Value, HexBytes("FF"));
  // Without values the SET stays, so the encoding reads back.
  attr.ClearValues();
  const TBytes empty = attr.Encode();
  // Length 08 is the 6 bytes of the OID element plus the 2 bytes of the empty SET, 31 00.
  EXPECT_EQ(empty, HexBytes("30 08 06 04 2A 03 04 05 31 00"));
  TKqASN1Compiler c;
  EXPECT_TRUE(c.Parse(asn1_ATTRIBUTE_DESC, empty));
}

// A list written with the CMS signed-attributes template.
class SignedAttributes : public TKqPKCS7Attributes {
 public:
  // Encode takes its template from this override. The inherited reading and list handling stay the
  // same.
  TKqASN1Description GetDescription() const override { return asn1_SIGNED_ATTRS_DESC; }
};

TEST_F(AttributeTest, AttributeListReadsAndWritesTheOracleEncoding) {
  const std::vector<std::string> expected = Oracle(
      "import datetime\n"
      "t = core.UTCTime(datetime.datetime(2026, 12, 27, 12, 0, 0, tzinfo=datetime.timezone.utc))\n"
      "print(cms.CMSAttributes([cms.CMSAttribute({'type': 'content_type', 'values': ['data']}),"
      " cms.CMSAttribute({'type': 'message_digest', 'values': [bytes(range(32))]}),"
      " cms.CMSAttribute({'type': 'signing_time', 'values': [cms.Time({'utc_time': t})]})]).dump().hex())\n");
  ASSERT_EQ(expected.size(), 1u);
  const TBytes der = HexBytes(expected[0]);
  TKqASN1Compiler c;
  ASSERT_TRUE(c.Parse(asn1_ATTRIBUTES_DESC, der));
  TKqPKCS7Attributes list;
  list.Add(std::make_unique<TKqPKCS7Attribute>());  // replaced by the reading
  list.ReadFromLexem(*c.GetRoot());
  ASSERT_EQ(list.GetCount(), 3);
  // asn1crypto sorts the SET: content type, signing time, message digest.
  EXPECT_EQ(list.GetAttribute(0)->GetOId().GetValue(), "1.2.840.113549.1.9.3");
  // The SET is ordered by encoded bytes, and here the lengths decide: the attributes begin with 30
  // 18, 30 1C and 30 2F. The script lists the digest before the time, so the order seen here comes
  // from the sorting.
  EXPECT_EQ(list.GetAttribute(1)->GetOId().GetValue(), "1.2.840.113549.1.9.5");
  EXPECT_EQ(list.GetAttribute(1)->GetValue(0)->ValueType, dtUTCTime);
  EXPECT_EQ(list.GetAttribute(1)->GetValue(0)->GetValueAsString(), "2026-12-27 12:00:00");
  EXPECT_EQ(list.GetAttribute(2)->GetValue(0)->ValueType, dtOctetString);
  EXPECT_EQ(list.GetAttribute(2)->GetValue(0)->Value.size(), 32u);
  // The list writes its attributes in the order it read them, so the oracle's sorted order
  // survives without any sorting here.
  EXPECT_EQ(BytesToHex(list.Encode()), expected[0]);

  // The same list under the signed-attributes template: [0] IMPLICIT.
  SignedAttributes signedAttrs;
  // The second list receives clones because Add takes ownership, and the first list must keep its
  // own attributes.
  for (int i = 0; i < list.GetCount(); ++i) signedAttrs.Add(list.GetAttribute(i)->Clone());
  const TBytes signedDer = signedAttrs.Encode();
  // Fatal, because the next lines read the first byte and step past it.
  ASSERT_FALSE(signedDer.empty());
  // Implicit tagging swaps the SET tag 31 for A0 and leaves length and content alone, so
  // everything after the first byte equals the oracle's encoding.
  EXPECT_EQ(signedDer[0], 0xA0);
  EXPECT_EQ(TBytes(signedDer.begin() + 1, signedDer.end()), TBytes(der.begin() + 1, der.end()));

  TKqPKCS7Attributes none;
  // An empty list gives no bytes at all, unlike an attribute without values, which still writes
  // its empty SET.
  EXPECT_TRUE(none.Encode().empty());
}

TEST_F(AttributeTest, FailedReadsKeepWhatWasThere) {
  TKqPKCS7Attributes list;
  auto kept = std::make_unique<TKqPKCS7Attribute>();
  kept->SetOId(TKqOId("2.5.4.3"));
  kept->AddValueText("kept", dtUTF8String);
  list.Add(std::move(kept));
  // The second attribute's type is not a valid OID encoding.
  TKqASN1Compiler c;
  // Parsing succeeds because the structure is sound: two attributes of 11 bytes make the 22 (16
  // hex) of the SET. The bad OID, 2A 80, is found when the second attribute is read, after the
  // first was read without error.
  ASSERT_TRUE(c.Parse(asn1_ATTRIBUTES_DESC, HexBytes("31 16 30 09 06 03 55 04 0A 31 02 05 00 30 09 06 02 2A 80 31 03 "
                                                     "0C 01 41")));
  ExpectKqError(seWrongDataFormat, [&] { list.ReadFromLexem(*c.GetRoot()); }, "bad OID");
  ASSERT_EQ(list.GetCount(), 1);
  // The count alone would not prove much, as a list holding just the first new attribute also has
  // one entry. The text shows that the entry is the old one.
  EXPECT_EQ(list.GetAttribute(0)->GetValue(0)->GetValueAsString(), "kept");
}

TEST_F(AttributeTest, CopiesAreDeepAndNilItemsAreRefused) {
  TKqPKCS7Attribute attr;
  attr.SetOId(TKqOId("2.5.4.3"));
  attr.AddValueText("one", dtUTF8String);
  std::unique_ptr<TKqPersistent> copy = attr.Clone();
  auto* c = static_cast<TKqPKCS7Attribute*>(copy.get());
  // Changing an existing value and adding another test different things: the first needs the
  // values themselves to be copied, the second just a separate list.
  c->GetValue(0)->Value = HexBytes("41");
  c->AddValueText("two", dtUTF8String);
  EXPECT_EQ(attr.GetValueCount(), 1);
  EXPECT_EQ(attr.GetValue(0)->GetValueAsString(), "one");
  // Assign replaces the old value with the two of the source, giving 2 and not 3. The pointer
  // check below shows that they are copied again and not shared.
  attr.Assign(c);
  EXPECT_EQ(attr.GetValueCount(), 2);
  EXPECT_NE(attr.GetValue(0), c->GetValue(0));

  // Each list gets one item so that index 0 is valid and the null pointer is the sole reason for
  // the refusal.
  TKqASN1Attributes values;
  values.Add(std::make_unique<TKqASN1Attribute>());
  TKqPKCS7Attributes list;
  list.Add(std::make_unique<TKqPKCS7Attribute>());
  ExpectKqError(seInvalidInputArgs, [&] { attr.AddValue(nullptr); }, "AddValue nil");
  ExpectKqError(seInvalidInputArgs, [&] { attr.SetValue(0, nullptr); }, "SetValue nil");
  ExpectKqError(seInvalidInputArgs, [&] { values.SetAttribute(0, nullptr); }, "SetAttribute nil");
  ExpectKqError(seInvalidInputArgs, [&] { list.SetAttribute(0, nullptr); }, "list SetAttribute nil");
  ExpectKqError(seInvalidObjectClass, [&] { list.Add(std::make_unique<TKqASN1Attribute>()); }, "another class");
  // The refused calls leave the counts as they were, so neither a null nor an item of the wrong
  // class was stored before the error was raised.
  EXPECT_EQ(attr.GetValueCount(), 2);
  EXPECT_EQ(list.GetCount(), 1);
}

}  // namespace
}  // namespace tavrin

// Attribute lists of messages: the signed attributes of an `openssl cms
// -sign` signature read in openssl's order and re-encode to their bytes; the
// S/MIME capabilities among them decode to the list `openssl cms -cmsout
// -print` shows (compared as openssl's own dump of the decoded list, built by
// `openssl asn1parse -genconf`) and round-trip, capabilities without
// parameters staying without them; capabilities of every parameter kind made
// by asn1crypto round-trip; signed and unsigned lists encode as asn1crypto's
// CMSAttributes under [0] and [1]; bad input is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "cms_test_files.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/cms/kq_cms_attributes.h"
#include "pki/cms/kq_cms_types.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::HexBytes;
using asn1test::RunCommand;
using asn1test::ScratchDir;
using asn1test::SplitLines;
using cmstest::AsnOracle;
using cmstest::TCMSTestFiles;
using cmstest::TParsedMessage;

class CMSAttributeTest : public asn1test::PkiTest {};

// The line without its leading and trailing blanks.
std::string Trimmed(const std::string& Line) {
  const size_t start = Line.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  return Line.substr(start, Line.find_last_not_of(' ') - start + 1);
}

// Whether a trimmed line is a line of an asn1parse dump ("0:d=0  hl=2 ...").
bool IsDumpLine(const std::string& Line) {
  const size_t colon = Line.find(":d=");
  return colon != std::string::npos && colon > 0 &&
         Line.find_first_not_of("0123456789") == colon;
}

// The dump lines, trimmed, of the first dump at or after line From.
std::vector<std::string> DumpLines(const std::vector<std::string>& Lines, size_t From) {
  std::vector<std::string> out;
  for (size_t i = From; i < Lines.size(); ++i) {
    const std::string line = Trimmed(Lines[i]);
    if (!IsDumpLine(line)) {
      if (!out.empty()) break;
      continue;
    }
    out.push_back(line);
  }
  return out;
}

// openssl's dump of the capabilities as a list holds them: the list rebuilt
// with asn1parse's generator from OIDs and parameters.
std::vector<std::string> OpenSSLDumpOf(const TKqCMSSMIMEAttributes& Caps) {
  std::string conf = "asn1=SEQUENCE:caps\n[caps]\n";
  std::string sections;
  for (int i = 0; i < Caps.GetCount(); ++i) {
    const TKqASN1Attribute* a = Caps.GetAttribute(i);
    const std::string name = "c" + std::to_string(i);
    conf += name + "=SEQUENCE:" + name + "\n";
    sections += "[" + name + "]\noid=OID:" + a->GetOId().GetValue() + "\n";
    if (a->ValueType == dtInteger) {
      sections += "param=INTEGER:0x" + BytesToHex(a->Value) + "\n";
    } else if (a->ValueType != dtAny || !a->Value.empty()) {
      ADD_FAILURE() << "parameters of type " << int(a->ValueType) << " in openssl's capabilities";
    }
  }
  ScratchDir dir;
  const std::string path = dir.Write("caps.cnf", conf + sections);
  return DumpLines(SplitLines(RunCommand("openssl asn1parse -i -genconf " + path)), 0);
}

TEST_F(CMSAttributeTest, SignedAttributesAndCapabilitiesOfOpenSSLSignature) {
  TParsedMessage message("sign");
  TKqLexemInfo* element = message.SignerInfo()->FindLexem("SignedAttrs");
  TKqCMSSignedAttributes attrs;
  attrs.ReadFromLexem(*element);

  // The attribute types in the order openssl prints them.
  const std::vector<std::string> print = SplitLines(TCMSTestFiles::Get().Text("sign.print"));
  // "object: contentType (1.2.840.113549.1.9.3)"
  std::vector<std::string> printed;
  size_t capsAt = 0;
  size_t signedAt = 0;
  while (signedAt < print.size() && Trimmed(print[signedAt]) != "signedAttrs:") ++signedAt;
  for (size_t i = signedAt; i < print.size(); ++i) {
    const std::string line = Trimmed(print[i]);
    const size_t open = line.rfind('(');
    if (line.rfind("object: ", 0) == 0 && open != std::string::npos && line.back() == ')')
      printed.push_back(line.substr(open + 1, line.size() - open - 2));
    if (line.find("(1.2.840.113549.1.9.15)") != std::string::npos) capsAt = i;
  }
  ASSERT_NE(capsAt, 0u);
  std::vector<std::string> read;
  for (int i = 0; i < attrs.GetCount(); ++i) read.push_back(attrs.GetAttribute(i)->GetOId().GetValue());
  EXPECT_EQ(read, printed);
  EXPECT_EQ(BytesToHex(attrs.Encode()), BytesToHex(element->GetEncodedData()));

  const TKqPKCS7Attribute* capsAttr = nullptr;
  for (int i = 0; i < attrs.GetCount(); ++i)
    if (attrs.GetAttribute(i)->GetOId().GetValue() == cmsoid::kSMIMECapabilities) capsAttr = attrs.GetAttribute(i);
  ASSERT_NE(capsAttr, nullptr);
  ASSERT_EQ(capsAttr->GetValueCount(), 1);
  const TKqASN1Attribute* value = capsAttr->GetValue(0);
  EXPECT_EQ(value->ValueType, dtSequence);
  TKqCMSSMIMEAttributes caps(value->Value);
  ASSERT_GT(caps.GetCount(), 0);
  EXPECT_EQ(OpenSSLDumpOf(caps), DumpLines(print, capsAt));
  // aes-256-cbc comes first and has no parameters; the list round-trips.
  EXPECT_EQ(caps.GetAttribute(0)->GetOId().GetValue(), "2.16.840.1.101.3.4.1.42");
  EXPECT_EQ(caps.GetAttribute(0)->ValueType, dtAny);
  EXPECT_TRUE(caps.GetAttribute(0)->Value.empty());
  EXPECT_EQ(BytesToHex(caps.Encode()), BytesToHex(value->Value));
}

TEST_F(CMSAttributeTest, CapabilitiesOfEveryParameterKindRoundTrip) {
  const std::vector<std::string> oracle = AsnOracle(R"PY(
caps = cms.SMIMECapabilites([  # sic: asn1crypto's spelling
    {'capability_id': '2.16.840.1.101.3.4.1.2'},
    {'capability_id': '1.2.840.113549.3.2', 'parameters': core.Integer(128)},
    {'capability_id': '1.2.3.4', 'parameters': core.Null()},
    {'capability_id': '1.2.3.5', 'parameters': core.OctetString(b'\x01\x02')},
    {'capability_id': '1.2.3.6', 'parameters': core.Sequence.load(bytes.fromhex('3006020101020102'))},
    {'capability_id': '1.2.3.7'},
])
print(caps.contents.hex())
)PY");
  ASSERT_EQ(oracle.size(), 1u);
  const TBytes bytes = HexBytes(oracle[0]);
  TKqCMSSMIMEAttributes caps(bytes);
  ASSERT_EQ(caps.GetCount(), 6);
  const TKqASN1DataType types[] = {dtAny, dtInteger, dtNull, dtOctetString, dtSequence, dtAny};
  const char* values[] = {"", "0080", "", "0102", "020101020102", ""};
  for (int i = 0; i < caps.GetCount(); ++i) {
    EXPECT_EQ(caps.GetAttribute(i)->ValueType, types[i]) << i;
    EXPECT_EQ(BytesToHex(caps.GetAttribute(i)->Value), values[i]) << i;
  }
  EXPECT_EQ(caps.GetAttribute(5)->GetOId().GetValue(), "1.2.3.7");
  EXPECT_EQ(BytesToHex(caps.Encode()), oracle[0]);

  // Built by hand, a capability without parameters is written without them.
  TKqCMSSMIMEAttributes made;
  made.Add(std::make_unique<TKqASN1Attribute>("2.16.840.1.101.3.4.1.2", TBytes(), dtAny));
  made.Add(std::make_unique<TKqASN1Attribute>("1.2.840.113549.3.2", HexBytes("0080"), dtInteger));
  EXPECT_EQ(BytesToHex(made.Encode()), oracle[0].substr(0, 2 * (13 + 16)));
  EXPECT_TRUE(TKqCMSSMIMEAttributes().Encode().empty());
}

TEST_F(CMSAttributeTest, BadCapabilitiesAreRefusedAndTheListKept) {
  TKqCMSSMIMEAttributes caps(HexBytes("300b0609608648016503040102"));
  ASSERT_EQ(caps.GetCount(), 1);
  ExpectKqError(seInvalidInputArgs, [&] { caps.Decode(TBytes()); }, "empty");
  for (const char* hex : {"040100", "3003020105", "300b06096086480165030401", "300306012a00"}) {
    ExpectKqError(seWrongDataFormat, [&] { caps.Decode(HexBytes(hex)); }, hex);
  }
  ASSERT_EQ(caps.GetCount(), 1);
  EXPECT_EQ(caps.GetAttribute(0)->GetOId().GetValue(), "2.16.840.1.101.3.4.1.2");
}

TEST_F(CMSAttributeTest, SignedAndUnsignedListsEncodeAsAsn1crypto) {
  const std::vector<std::string> oracle = AsnOracle(R"PY(
attrs = [{'type': 'message_digest', 'values': [b'\x01\x02\x03']},
         {'type': 'content_type', 'values': ['data']}]
print(cms.CMSAttributes(attrs, implicit=0).dump().hex())
print(cms.CMSAttributes(attrs, implicit=1).dump().hex())
)PY");
  ASSERT_EQ(oracle.size(), 2u);
  // In DER order, which asn1crypto writes (the lists keep any order given).
  auto fill = [](TKqPKCS7Attributes& List) {
    auto digest = std::make_unique<TKqPKCS7Attribute>();
    digest->SetOId(TKqOId(cmsoid::kMessageDigest));
    digest->AddValue(HexBytes("010203"), dtOctetString);
    List.Add(std::move(digest));
    auto type = std::make_unique<TKqPKCS7Attribute>();
    type->SetOId(TKqOId(cmsoid::kContentType));
    type->AddValueText(cmsoid::kData, dtObjectIdentifier);
    List.Add(std::move(type));
  };
  TKqCMSSignedAttributes signedAttrs;
  TKqCMSUnsignedAttributes unsignedAttrs;
  fill(signedAttrs);
  fill(unsignedAttrs);
  EXPECT_EQ(BytesToHex(signedAttrs.Encode()), oracle[0]);
  EXPECT_EQ(BytesToHex(unsignedAttrs.Encode()), oracle[1]);

  // Read back through their own templates.
  TKqASN1Compiler c;
  ASSERT_TRUE(c.Parse(asn1_UNSIGNED_ATTRS_DESC, HexBytes(oracle[1])));
  TKqCMSUnsignedAttributes back;
  back.ReadFromLexem(*c.GetRoot());
  ASSERT_EQ(back.GetCount(), 2);
  EXPECT_EQ(back.GetAttribute(1)->GetOId().GetValue(), cmsoid::kContentType);
  EXPECT_EQ(BytesToHex(back.Encode()), oracle[1]);
  // The [0] list does not read as the [1] one.
  EXPECT_FALSE(c.Parse(asn1_UNSIGNED_ATTRS_DESC, HexBytes(oracle[0])));
}

}  // namespace
}  // namespace tavrin

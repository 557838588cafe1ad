// Decoding DER into compiled templates: the matching rules (optional and
// tagged elements, CHOICE and ANY, arrays, indefinite lengths), the content
// checks, the typed getters and setters, and input built to break a decoder.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "asn1_test_util.h"
#include "base/cr_functions.h"
#include "base/encoding.h"
#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "base/rtl_streams.h"
#include "pki/asn1/asn1_compiler.h"

namespace tavrin {
namespace {

using ASN1DecoderTest = asn1test::PkiTest;
using asn1test::ExpectKqError;
using asn1test::HexBytes;

// Copies the characters without a terminator, so the size equals the length a DER header has to
// carry.
TBytes Ascii(const std::string& s) { return TBytes(s.begin(), s.end()); }

// What labels the trace. Fits is the result expected from Parse, and Check looks at the tree
// afterwards; it may be null and is skipped for input that must not fit.
struct DecodeCase {
  const char* What;
  const char* Template;
  std::string Der;  // hex
  bool Fits;
  std::function<void(TKqASN1Compiler&)> Check;
};

const char* const kRS = "SEQ {\"R\" INT, \"S\" INT}";
// The tag on Version is explicit: the value comes as A0 around a whole INTEGER. If it is missing,
// the decoder meets 02 where A0 could stand and has to go on to SerialNumber.
const char* const kVersioned = "SEQ {\"Version\" OPTIONAL [0] INT, \"SerialNumber\" INT}";
// Rest follows the optional time, so an absent NextUpdate has to be recognised by the tag 30,
// which belongs to neither time type.
const char* const kTimes =
    "SEQ {\"ThisUpdate\" CHOICE {UTCTIME, GENTIME}, \"NextUpdate\" OPTIONAL CHOICE {UTCTIME, GENTIME}, "
    "\"Rest\" SEQ {\"N\" INT}}";
// Two arrays nested in each other: the outer one has an item per RDN, the inner one an item per
// attribute within it.
const char* const kName = "\"Issuer\" SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}}";

std::string Utc(const std::string& text) {
  // The length octet is fixed at 0d, so the text must have exactly 13 characters, as in
  // YYMMDDHHMMSSZ.
  return "17 0d" + BytesToHex(Ascii(text));
}

std::string Rdn(const std::string& oidHex, const std::string& value) {
  // SET { SEQ { OID, PrintableString } }
  TBytes oid = HexBytes(oidHex), v = Ascii(value);
  // Content length of the inner SEQUENCE: two header bytes for the OID and two for the string,
  // plus their contents. For a three-byte OID and "DE" this is 2 + 3 + 2 + 2 = 9, the SET then
  // holds 11 bytes and the whole RDN takes 13.
  size_t seq = 2 + oid.size() + 2 + v.size();
  char head[32];
  // Lengths are written as one octet in short form, which holds as long as the SET's content stays
  // below 128 bytes.
  std::snprintf(head, sizeof head, "31%02zx30%02zx06%02zx", seq + 2, seq, oid.size());
  char str[8];
  std::snprintf(str, sizeof str, "13%02zx", v.size());
  return head + BytesToHex(oid) + str + BytesToHex(v);
}

const std::vector<DecodeCase>& Cases() {
  // Built on the first call and kept, so the returned reference stays valid for the whole run.
  static const std::vector<DecodeCase> cases = {
      {"two integers", kRS, "30 06 02 01 05 02 01 07", true,
       [](TKqASN1Compiler& c) {
         EXPECT_EQ(c.GetItem("R")->GetAsInteger(), 5);
         // The text form of an INT is its content in hex, not a decimal number.
         EXPECT_EQ(c.GetItem("R")->GetAsString(), "05");
         EXPECT_EQ(c.GetItem("s")->GetAsInteger(), 7);
         EXPECT_EQ(c.GetRoot()->Offset, 0);
         // Length counts the content without the two header bytes. S therefore starts at 2 + 3 =
         // 5, after the SEQUENCE header and the three bytes of R.
         EXPECT_EQ(c.GetRoot()->Length, 6);
         EXPECT_EQ(c.GetItem("S")->Offset, 5);
       }},
      {"trailing element ignored", kRS, "30 09 02 01 05 02 01 07 02 01 09", true,
       [](TKqASN1Compiler& c) { EXPECT_EQ(c.GetItem("S")->GetAsInteger(), 7); }},
      {"missing S", kRS, "30 03 02 01 05", false, nullptr},
      {"wrong type for S", kRS, "30 06 02 01 05 04 01 07", false, nullptr},
      {"length past the content", kRS, "30 07 02 01 05 02 01 07", false, nullptr},
      {"non-minimal length form", kRS, "30 81 07 02 01 05 02 81 01 07", true,
       [](TKqASN1Compiler& c) {
         // The header is 02 81 01: the tag, the octet saying that one length octet follows, and
         // the length. The long form is accepted although the short one would do.
         EXPECT_EQ(c.GetItem("S")->HeaderLength, 3);
         EXPECT_EQ(c.GetItem("S")->GetAsInteger(), 7);
       }},
      {"integer FF is 255", "\"I\" INT", "02 01 FF", true,
       [](TKqASN1Compiler& c) {
         // Content is read as unsigned, so a set top bit does not make the number negative.
         EXPECT_EQ(c.GetItem("I")->GetAsInteger(), 255);
         EXPECT_EQ(c.GetItem("I")->GetAsBigInteger(), TBytes{0xFF});
       }},
      {"big integer leading zeros", kRS, "30 08 02 03 00 00 7F 02 01 00", true,
       [](TKqASN1Compiler& c) {
         // Leading zeros are dropped from the big integer, but a value that is just zero keeps its
         // one byte. The text form shows the content as it was sent, zeros included.
         EXPECT_EQ(c.GetItem("R")->GetAsBigInteger(), TBytes{0x7F});
         EXPECT_EQ(c.GetItem("S")->GetAsBigInteger(), TBytes{0x00});
         EXPECT_EQ(c.GetItem("R")->GetAsString(), "00007F");
       }},
      {"nine-byte integer", "\"I\" INT", "02 09 01 00 00 00 00 00 00 00 00", true,
       [](TKqASN1Compiler& c) {
         // Nine octets do not fit the 64-bit result, so the integer getter throws while the big
         // integer getter still returns them.
         EXPECT_THROW(c.GetItem("I")->GetAsInteger(), EKqError);
         EXPECT_EQ(c.GetItem("I")->GetAsBigInteger().size(), 9u);
       }},
      {"optional version absent", kVersioned, "30 03 02 01 09", true,
       [](TKqASN1Compiler& c) {
         // An absent optional element keeps its node in the tree, marked null, so looking it up is
         // no error.
         EXPECT_TRUE(c.GetItem("Version")->GetIsNull());
         EXPECT_EQ(c.GetItem("SerialNumber")->GetAsInteger(), 9);
       }},
      {"optional version present", kVersioned, "30 08 A0 03 02 01 02 02 01 09", true,
       [](TKqASN1Compiler& c) {
         TKqLexemInfo* v = c.GetItem("Version");
         EXPECT_FALSE(v->GetIsNull());
         EXPECT_EQ(v->GetAsInteger(), 2);
         // With an explicit tag the header covers both layers, A0 03 and 02 01, which makes 4
         // bytes, and Length is that of the innermost content. The encoded data starts at the
         // outer tag and so has 4 + 1 = 5 bytes.
         EXPECT_EQ(v->HeaderLength, 4);
         EXPECT_EQ(v->Length, 1);
         EXPECT_EQ(v->GetEncodedData(), HexBytes("A0 03 02 01 02"));
         auto pos = v->GetValuePosition();
         // The node starts at 2, after the SEQUENCE header, and its value lies behind the 4 header
         // bytes: 2 + 4 = 6.
         EXPECT_EQ(pos.Offset, 6);
         EXPECT_EQ(pos.Length, 1);
         EXPECT_NE(pos.Stream, nullptr);
       }},
      {"explicit tag around the wrong type", kVersioned, "30 08 A0 03 04 01 02 02 01 09", false, nullptr},
      {"optional time choice absent", kTimes, "30 14 " + Utc("491231235959Z") + " 30 03 02 01 01", true,
       [](TKqASN1Compiler& c) {
         // Two-digit years up to 49 belong to the 2000s and from 50 on to the 1900s; this case and
         // the next stand on the two sides of that limit.
         EXPECT_EQ(asn1test::DateText(c.GetItem("ThisUpdate")->GetAsDateTime()), "2049-12-31 23:59:59");
         // Decoding replaces the simple choice's type with the type that was found, so the getter
         // knows which time format to read.
         EXPECT_EQ(c.GetItem("ThisUpdate")->DataType, dtUTCTime);
         EXPECT_TRUE(c.GetItem("NextUpdate")->GetIsNull());
         EXPECT_EQ(c.GetItem("N")->GetAsInteger(), 1);
       }},
      {"both times, the second generalized", kTimes,
       "30 25 " + Utc("500101000000Z") + " 18 0f " + BytesToHex(Ascii("20500101000000Z")) + " 30 03 02 01 01", true,
       [](TKqASN1Compiler& c) {
         EXPECT_EQ(asn1test::DateText(c.GetItem("ThisUpdate")->GetAsDateTime()), "1950-01-01 00:00:00");
         EXPECT_EQ(c.GetItem("NextUpdate")->DataType, dtGeneralizedTime);
         EXPECT_EQ(asn1test::DateText(c.GetItem("NextUpdate")->GetAsDateTime()), "2050-01-01 00:00:00");
       }},
      {"time choice of another type", kTimes, "30 08 02 01 05 30 03 02 01 01", false, nullptr},
      {"fractional seconds", "\"T\" GENTIME", "18 11 " + BytesToHex(Ascii("20240101000000.5Z")), true,
       [](TKqASN1Compiler& c) {
         try {
           // Parse accepted this content; the format of a time is examined when it is read as a
           // date.
           c.GetItem("T")->GetAsDateTime();
           ADD_FAILURE() << "read a fractional time";
         } catch (const EKqError& e) {
           EXPECT_EQ(e.ErrorCode, seCannotConvert);
         }
       }},
      {"time without Z", "\"T\" UTCTIME", Utc("491231235959+"), true,
       [](TKqASN1Compiler& c) {
         try {
           // The text has its 13 characters but ends in "+", which counts as malformed, unlike the
           // well-formed fraction above that merely cannot be converted.
           c.GetItem("T")->GetAsDateTime();
           ADD_FAILURE();
         } catch (const EKqError& e) {
           EXPECT_EQ(e.ErrorCode, seWrongDataFormat);
         }
       }},
      {"impossible date", "\"T\" UTCTIME", Utc("491331235959Z"), true,
       [](TKqASN1Compiler& c) { EXPECT_THROW(c.GetItem("T")->GetAsDateTime(), EConvertError); }},
      {"object identifier", "\"O\" OID", "06 03 2A 86 48", true,
       [](TKqASN1Compiler& c) {
         // The first octet joins two arcs: 2A is 42 = 1 * 40 + 2. The next arc has seven bits per
         // octet: 86 48 gives 6 * 128 + 72 = 840.
         EXPECT_EQ(c.GetItem("O")->GetAsOID(), "1.2.840");
         EXPECT_EQ(c.GetItem("O")->GetAsString(), "1.2.840");
       }},
      {"object identifier of the 2 arc", "\"O\" OID", "06 03 88 37 03", true,
       [](TKqASN1Compiler& c) { EXPECT_EQ(c.GetItem("O")->GetAsOID(), "2.999.3"); }},
      {"fixed OID matches", "SEQ {OID(1.2.840.10045.2.1), \"P\" ANY}", "30 0B 06 07 2A 86 48 CE 3D 02 01 05 00", true,
       [](TKqASN1Compiler& c) { EXPECT_EQ(c.GetItem("P")->DataType, dtNull); }},
      {"fixed OID differs", "SEQ {OID(1.2.840.10045.2.1), \"P\" ANY}", "30 0B 06 07 2A 86 48 CE 3D 02 02 05 00", false,
       nullptr},
      {"boolean of two bytes", "\"B\" BOOL", "01 02 00 01", false, nullptr},
      {"boolean", "\"B\" BOOL", "01 01 FF", true,
       [](TKqASN1Compiler& c) {
         // The content octet FF reads as true, and the text form is the word rather than hex.
         EXPECT_TRUE(c.GetItem("B")->GetAsBoolean());
         EXPECT_EQ(c.GetItem("B")->GetAsString(), "True");
       }},
      {"null with content", "SEQ {\"N\" NULL}", "30 03 05 01 00", false, nullptr},
      {"empty integer", "\"I\" INT", "02 00", false, nullptr},
      {"empty OID", "\"O\" OID", "06 00", false, nullptr},
      {"indefinite sequence", kRS, "30 80 02 01 01 02 01 02 00 00", true,
       [](TKqASN1Compiler& c) {
         EXPECT_EQ(c.GetRoot()->Length, 8);  // content and the end-of-contents marker
         // The flag is cleared once the marker is found and the length is known: two integers of 3
         // bytes and the marker make 8.
         EXPECT_FALSE(c.GetRoot()->IsIndefinite);
         EXPECT_EQ(c.GetItem("S")->GetAsInteger(), 2);
       }},
      {"indefinite sequence without its marker", "SEQ {\"R\" INT, \"S\" INT} INT", "30 80 02 01 01 02 01 02 02 01 03",
       false, nullptr},
      {"indefinite string", "\"U\" UTF8STR", "0C 80 00 00", false, nullptr},
      {"open ANY sequence", "\"X\" ANY", "30 80 02 01 01 04 01 AA 00 00", true,
       [](TKqASN1Compiler& c) {
         // An ANY that meets an indefinite element must be walked to find its end, so it gets
         // children built from the input instead of staying an undecoded leaf.
         auto* x = dynamic_cast<TKqComplexLexemInfo*>(c.GetItem("X"));
         ASSERT_NE(x, nullptr);
         EXPECT_TRUE(x->IsOpen);
         ASSERT_EQ(x->LexemCount(), 2);
         EXPECT_EQ(x->Lexem(0)->DataType, dtInteger);
         EXPECT_EQ(x->Lexem(1)->GetAsBytes(), TBytes{0xAA});
         // Again the marker counts: 3 bytes for the INTEGER, 3 for the OCTET STRING and 2 for the
         // marker.
         EXPECT_EQ(x->Length, 8);
       }},
      {"ANY explicit wrapper", "\"X\" ANY", "A0 03 02 01 05", true,
       [](TKqASN1Compiler& c) {
         // The context tag is not unwrapped under an ANY: the inner INTEGER stays in the content
         // with its header, and the node reports this string type for it.
         EXPECT_EQ(c.GetItem("X")->DataType, dtPrintableString);
         EXPECT_EQ(c.GetItem("X")->GetAsBytes(), HexBytes("02 01 05"));
       }},
      {"multi-byte tag refused", "\"X\" ANY", "3F 81 01 00", false, nullptr},
      {"choice by tag", "CHOICE {\"A\" [0] IMPLICIT INT, \"B\" OCTSTR}", "04 02 01 02", true,
       [](TKqASN1Compiler& c) {
         EXPECT_EQ(c.GetItem("B")->GetAsBytes(), HexBytes("01 02"));
         EXPECT_TRUE(c.GetRoot()->GetIsNull());  // the CHOICE itself keeps no position
         // Tag 04 matches B, and that decision is recorded as the selection, the same one
         // SelectChoice would make.
         EXPECT_EQ(c.GetRoot()->GetActualLexem()->Name, "B");
         // With a selection, lookups go into the chosen alternative only.
         EXPECT_THROW(c.GetItem("A"), EKqError);
       }},
      {"implicit choice alternative", "CHOICE {\"A\" [0] IMPLICIT INT, \"B\" OCTSTR}", "80 01 07", true,
       [](TKqASN1Compiler& c) { EXPECT_EQ(c.GetItem("A")->GetAsInteger(), 7); }},
      {"no alternative fits", "CHOICE {\"A\" [0] IMPLICIT INT, \"B\" OCTSTR}", "02 01 07", false, nullptr},
      {"ANY alternative takes the rest", "\"C\" CHOICE{OCTSTR, IA5STR, \"Other\" ANY}", "02 01 07", true,
       [](TKqASN1Compiler& c) {
         // Tag 02 matches neither OCTSTR nor IA5STR and falls through to the ANY. Looking up C
         // then answers with the chosen alternative, hence the other name.
         EXPECT_EQ(c.GetItem("C")->Name, "Other");
         EXPECT_EQ(c.GetItem("C")->GetAsInteger(), 7);
       }},
      {"explicitly tagged choice", "SEQ {\"T\" [1] CHOICE {UTCTIME, GENTIME}}", "30 11 A1 0F " + Utc("491231235959Z"),
       true,
       [](TKqASN1Compiler& c) {
         // The explicit tag A1 0F and the time's own 17 0D together make a header of 4 bytes.
         EXPECT_EQ(c.GetItem("T")->HeaderLength, 4);
         EXPECT_EQ(asn1test::DateText(c.GetItem("T")->GetAsDateTime()), "2049-12-31 23:59:59");
       }},
      {"three RDNs", kName,
       "30 2D " + Rdn("55 04 06", "DE") + Rdn("55 04 0A", "Tavrin") + Rdn("55 04 03", "Test"), true,
       [](TKqASN1Compiler& c) {
         TKqLexemInfo* issuer = c.GetItem("Issuer");
         ASSERT_EQ(issuer->GetItemCount(), 3);
         // The first RDN has "DE" and the second "Tavrin", so an index that is off by one would
         // show.
         EXPECT_EQ(issuer->GetItem(1)->GetLexem("AttrValue")->GetAsString(), "Tavrin");
         EXPECT_EQ(issuer->GetItem(2)->GetLexem("AttrType")->GetAsOID(), "2.5.4.3");
         // From the array, the search goes through the items: the first wins.
         EXPECT_EQ(issuer->GetLexem("Attr")->GetLexem("AttrValue")->GetAsString(), "DE");
         // An item spans the whole element, header included: 2 + 11 = 13 bytes for the first RDN.
         // The second item then starts at 2 + 13 = 15.
         EXPECT_EQ(issuer->GetItem(0)->Length, 13);
         EXPECT_EQ(issuer->GetItem(1)->Offset, 15);
       }},
      {"empty name", kName, "30 00", true, [](TKqASN1Compiler& c) { EXPECT_EQ(c.GetItem("Issuer")->GetItemCount(), 0); }},
      {"indefinite array", kName, "30 80 " + Rdn("55 04 06", "DE") + " 00 00", true,
       [](TKqASN1Compiler& c) {
         // The closing 00 00 ends the array and must not be counted as a second item.
         ASSERT_EQ(c.GetItem("Issuer")->GetItemCount(), 1);
         EXPECT_EQ(c.GetItem("Issuer")->GetItem(0)->GetLexem("AttrValue")->GetAsString(), "DE");
       }},
      // BER as streaming writers make it: an indefinite SET OF ends at its
      // own marker and its siblings follow.
      {"indefinite SET OF followed by a sibling", "SEQ {\"L\" SET[] {INT}, \"N\" INT}",
       "30 0D 31 80 02 01 01 02 01 02 00 00 02 01 07", true,
       [](TKqASN1Compiler& c) {
         ASSERT_EQ(c.GetItem("L")->GetItemCount(), 2);
         // An item is a container cloned from the SET node with the INT as its child, so the
         // number is read from its first child.
         auto* second = dynamic_cast<TKqComplexLexemInfo*>(c.GetItem("L")->GetItem(1));
         ASSERT_NE(second, nullptr);
         EXPECT_EQ(second->Lexem(0)->GetAsInteger(), 2);
         // The range has to take in the marker, 2 + 3 + 3 + 2 = 10 bytes; otherwise the search for
         // N would begin on 00 00.
         EXPECT_EQ(c.GetItem("L")->GetEncodedData(), HexBytes("31 80 02 01 01 02 01 02 00 00"));
         EXPECT_EQ(c.GetItem("N")->GetAsInteger(), 7);
       }},
      {"indefinite SET OFs inside an indefinite SEQUENCE", "SEQ {\"A\" SET[] {INT}, \"B\" SET[] {INT}, \"N\" INT}",
       "30 80 31 80 02 01 01 00 00 31 80 00 00 02 01 03 00 00", true,
       [](TKqASN1Compiler& c) {
         // Three markers follow one another here. The first ends A after one item, the second
         // comes at once and leaves B empty, the last closes the outer SEQUENCE.
         EXPECT_EQ(c.GetItem("A")->GetItemCount(), 1);
         EXPECT_EQ(c.GetItem("B")->GetItemCount(), 0);
         EXPECT_EQ(c.GetItem("N")->GetAsInteger(), 3);
       }},
      // Constructed OCTET STRINGs: segments joined, nested to any depth,
      // definite or not, universal or implicitly tagged.
      {"constructed octet string", "SEQ {\"O\" OCTSTR, \"N\" INT}",
       "30 80 24 80 04 02 AA BB 24 80 04 01 CC 00 00 24 04 04 02 DD EE 00 00 02 01 05 00 00", true,
       [](TKqASN1Compiler& c) {
         // Three segments are joined without their headers: AA BB directly, CC from a nested
         // indefinite string and DD EE from a nested definite one.
         EXPECT_EQ(c.GetItem("O")->GetAsBytes(), HexBytes("AA BB CC DD EE"));
         EXPECT_TRUE(c.GetItem("O")->IsConstructedString);
         EXPECT_EQ(c.GetItem("N")->GetAsInteger(), 5);
       }},
      {"empty constructed octet string", "SEQ {\"O\" OCTSTR, \"N\" INT}", "30 07 24 80 00 00 02 01 06", true,
       [](TKqASN1Compiler& c) {
         // The marker follows the header at once: the string is present but empty, and N still has
         // to be found after it.
         EXPECT_TRUE(c.GetItem("O")->GetAsBytes().empty());
         EXPECT_EQ(c.GetItem("N")->GetAsInteger(), 6);
       }},
      {"implicitly tagged constructed octet string", "SEQ {\"E\" [0] IMPLICIT OCTSTR, \"N\" INT}",
       "30 80 A0 80 04 01 11 04 01 22 00 00 02 01 04 00 00", true,
       [](TKqASN1Compiler& c) {
         // The template's tag is 80, but a constructed encoding sets bit 20, so the input has A0.
         // The decoder has to accept both forms of the tag for an OCTSTR.
         EXPECT_EQ(c.GetItem("E")->GetAsBytes(), HexBytes("11 22"));
         EXPECT_EQ(c.GetItem("N")->GetAsInteger(), 4);
       }},
      // An indefinite explicit tag ends with its own marker after its
      // element's.
      {"indefinite explicit tag around a constructed octet string", "SEQ {\"C\" [0] OCTSTR, \"N\" INT}",
       "30 80 A0 80 24 80 04 01 33 00 00 00 00 02 01 09 00 00", true,
       [](TKqASN1Compiler& c) {
         // Two markers follow the segment, one for the string 24 80 and one for the tag A0 80.
         // Taking just the first would leave 00 00 where N is expected.
         EXPECT_EQ(c.GetItem("C")->GetAsBytes(), HexBytes("33"));
         EXPECT_EQ(c.GetItem("N")->GetAsInteger(), 9);
       }},
      {"indefinite explicit tag around an indefinite SEQUENCE", "SEQ {\"C\" [0] SEQ {\"I\" INT}, \"N\" INT}",
       "30 80 A0 80 30 80 02 01 01 00 00 00 00 02 01 02 00 00", true,
       [](TKqASN1Compiler& c) {
         EXPECT_EQ(c.GetItem("I")->GetAsInteger(), 1);
         // The encoded data runs from the outer tag to the outer marker and so includes both pairs
         // of zeros.
         EXPECT_EQ(c.GetItem("C")->GetEncodedData(), HexBytes("A0 80 30 80 02 01 01 00 00 00 00"));
         EXPECT_EQ(c.GetItem("N")->GetAsInteger(), 2);
       }},
      {"indefinite explicit tag without its marker", "SEQ {\"C\" [0] SEQ {\"I\" INT}, \"N\" INT}",
       "30 80 A0 80 30 80 02 01 01 00 00 02 01 02 00 00", false, nullptr},
      {"bit string with a template", "\"K\" BIT {SEQ {\"N\" INT}}", "03 06 00 30 03 02 01 2A", true,
       [](TKqASN1Compiler& c) {
         // The template in braces is decoded from the bit string's content, behind the leading
         // octet that counts unused bits: 2A is 42. GetAsBytes leaves that octet out too, which
         // gives 5 bytes from a content of 6.
         EXPECT_EQ(c.GetItem("N")->GetAsInteger(), 42);
         EXPECT_EQ(c.GetItem("K")->GetAsBytes(), HexBytes("30 03 02 01 2A"));
         EXPECT_EQ(c.GetItem("K")->GetAsString(), "300302012A");
       }},
      {"octet string with a template", "\"K\" OCTSTR {\"N\" INT}", "04 03 02 01 2A", true,
       [](TKqASN1Compiler& c) { EXPECT_EQ(c.GetItem("N")->GetAsInteger(), 42); }},
      {"implicit array", "SEQ {\"Attrs\" ARRAY[] {SEQ {\"AttrType\" OID, \"AttrValue\" OPTIONAL ANY}}}",
       "30 0C 30 04 06 02 2A 03 30 04 06 02 2B 04", true,
       [](TKqASN1Compiler& c) {
         // An ARRAY has no tag or length of its own: its items are read straight from the
         // surrounding SEQUENCE until that ends, here 2 * 6 = 12 bytes.
         TKqLexemInfo* attrs = c.GetItem("Attrs");
         ASSERT_EQ(attrs->GetItemCount(), 2);
         EXPECT_EQ(attrs->GetItem(1)->GetLexem("AttrType")->GetAsOID(), "1.3.4");
         // The item ends after its OID, so the optional ANY finds nothing to take and stays null.
         EXPECT_TRUE(attrs->GetItem(1)->GetLexem("AttrValue")->GetIsNull());
       }},
      {"one byte left over is ignored", kRS, "30 07 02 01 05 02 01 07 00", true, nullptr},
      {"unknown tag in ANY kept as SET", "\"X\" ANY", "09 01 00", true,
       [](TKqASN1Compiler& c) { EXPECT_EQ(c.GetItem("X")->DataType, dtSet); }},
  };
  return cases;
}

TEST_F(ASN1DecoderTest, EdgeCases) {
  for (const DecodeCase& dc : Cases()) {
    SCOPED_TRACE(dc.What);
    TKqASN1TemplateSlot slot(dc.Template);
    TKqASN1Compiler c;
    try {
      // Input that does not fit is reported by a false result, not by an exception. A wrong result
      // is recorded without stopping, so Check still runs and may throw on a half-filled tree; the
      // handler below turns that into a failure of this row alone.
      EXPECT_EQ(c.Parse(slot, HexBytes(dc.Der)), dc.Fits);
      if (dc.Fits && dc.Check) dc.Check(c);
    } catch (const Exception& e) {
      ADD_FAILURE() << e.ClassName() << ": " << e.what();
    }
  }
}

TEST_F(ASN1DecoderTest, StringTypes) {
  struct Case {
    const char* Keyword;
    const char* Der;
    const char* Text;  // UTF-8
  };
  // The same text takes a different width in each type: U+20AC is E2 82 AC in UTF-8 but 20 AC in a
  // BMPSTR. The UNIVERSALSTR row uses U+1D11E, which needs more than 16 bits and so also tests
  // surrogate pairs where wide characters have two bytes.
  const Case cases[] = {
      {"UTF8STR", "0C 05 C3 A9 E2 82 AC", "\xC3\xA9\xE2\x82\xAC"},
      {"PRINTABLESTR", "13 02 41 42", "AB"},
      {"IA5STR", "16 03 61 40 62", "a@b"},
      {"BMPSTR", "1E 04 00 E9 20 AC", "\xC3\xA9\xE2\x82\xAC"},
      {"UNIVERSALSTR", "1C 08 00 00 00 E9 00 01 D1 1E", "\xC3\xA9\xF0\x9D\x84\x9E"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Keyword);
    const std::string text = std::string("\"S\" ") + k.Keyword;
    TKqASN1TemplateSlot slot(text);
    TKqASN1Compiler c;
    ASSERT_TRUE(c.Parse(slot, HexBytes(k.Der)));
    EXPECT_EQ(c.GetItem("S")->GetAsString(), k.Text);
    EXPECT_EQ(c.GetItem("S")->GetAsWideString(), Utf8DecodeToWide(k.Text));
    // Written back, the content is the same bytes.
    TKqASN1Compiler w;
    w.Compile(slot);
    w.GetItem("S")->SetAsString(k.Text);
    const TBytes der = HexBytes(k.Der);
    // Skips the tag and the length octet; two bytes are enough because the contents here are far
    // shorter than 128 bytes.
    const TBytes content(der.begin() + 2, der.end());
    EXPECT_EQ(w.GetItem("S")->Value, content);
    // The wide setter must arrive at the same bytes as the UTF-8 one.
    w.GetItem("S")->SetAsWideString(Utf8DecodeToWide(k.Text));
    EXPECT_EQ(w.GetItem("S")->Value, content);
  }
}

TEST_F(ASN1DecoderTest, SettersStoreContents) {
  TKqASN1TemplateSlot slot(
      "SEQ {\"I\" INT, \"E\" ENUM, \"B\" BOOL, \"O\" OID, \"U\" UTCTIME, \"G\" GENTIME, \"T\" CHOICE {UTCTIME, "
      "GENTIME}, \"Bits\" BIT, \"Oct\" OCTSTR, \"N\" NULL, \"A\" ANY}");
  TKqASN1Compiler c;
  c.Compile(slot);
  // Looks the node up anew on each call and returns a copy of its content, so a later setter
  // cannot change a value already fetched.
  auto value = [&](const char* name) { return c.GetItem(name)->Value; };
  struct IntCase {
    int64_t In;
    const char* Out;
  };
  // A number whose first octet would have its top bit set gets a zero in front, as 128 becomes 00
  // 80; 127 and 0x1234 need none. A negative number is stored as 00, the same as zero.
  for (const IntCase& k : {IntCase{-5, "00"}, {0, "00"}, {127, "7F"}, {128, "00 80"}, {0x1234, "12 34"},
                           {INT64_MAX, "7F FF FF FF FF FF FF FF"}}) {
    c.GetItem("I")->SetAsInteger(k.In);
    EXPECT_EQ(value("I"), HexBytes(k.Out)) << k.In;
  }
  // The same rule for big integers: 80 01 gets a leading zero. An empty array becomes one zero
  // octet, since an INTEGER without content is refused when decoding.
  c.GetItem("I")->SetAsBigInteger(HexBytes("80 01"));
  EXPECT_EQ(value("I"), HexBytes("00 80 01"));
  c.GetItem("I")->SetAsBigInteger({});
  EXPECT_EQ(value("I"), HexBytes("00"));
  // Mirrors the getter: the text for an INT is hex, in either case.
  c.GetItem("I")->SetAsString("0a1B");
  EXPECT_EQ(value("I"), HexBytes("0A 1B"));
  c.GetItem("E")->SetAsInteger(3);
  EXPECT_EQ(value("E"), HexBytes("03"));
  c.GetItem("B")->SetAsBoolean(true);
  EXPECT_EQ(value("B"), HexBytes("FF"));
  c.GetItem("B")->SetAsString("False");
  EXPECT_EQ(value("B"), HexBytes("00"));

  struct OidCase {
    const char* Text;
    const char* Der;
  };
  // Larger arcs are split into groups of seven bits, with the top bit set on all but the last
  // octet: 113549 = 6 * 16384 + 119 * 128 + 13 gives 86 F7 0D. 2.47 is 80 + 47 = 127, the largest
  // first octet without that bit.
  for (const OidCase& k : {OidCase{"1.2.840.113549", "2A 86 48 86 F7 0D"}, {"1.2.128", "2A 81 00"},
                           {"1.2.16384", "2A 81 80 00"}, {"2.5.4.3", "55 04 03"}, {"2.47", "7F"},
                           {"0.0", "00"}, {"1.2.4294967295", "2A 8F FF FF FF 7F"}}) {
    c.GetItem("O")->SetAsOID(k.Text);
    EXPECT_EQ(value("O"), HexBytes(k.Der)) << k.Text;
    // and back through the getter's rules
    TKqASN1TemplateSlot one("\"O\" OID");
    TKqASN1Compiler r;
    TBytes der = HexBytes("06");
    // One length octet will do, as the contents in this list have at most six bytes.
    der.push_back(static_cast<uint8_t>(HexBytes(k.Der).size()));
    for (uint8_t b : HexBytes(k.Der)) der.push_back(b);
    ASSERT_TRUE(r.Parse(one, der));
    EXPECT_EQ(r.GetItem("O")->GetAsOID(), k.Text);
  }
  // Next to plain syntax errors stand the limits: under arcs 0 and 1 the second arc ends at 39,
  // 2.48 would give 128 in the first octet, and 4294967296 is one more than 32 bits hold.
  for (const char* bad : {"", "1", "1.", ".1", "1..2", "1.2a", "3.1", "1.40", "2.48", "1.2.4294967296", "1 .2"})
    ExpectKqError(seCannotConvert, [&] { c.GetItem("O")->SetAsOID(bad); }, bad);
  std::string many = "1.2";
  // The two arcs of the start and 31 more make 33.
  for (int i = 0; i < 31; ++i) many += ".1";
  ExpectKqError(seCannotConvert, [&] { c.GetItem("O")->SetAsOID(many); }, "33 arcs");

  // The 999 milliseconds show that fractions are cut off and not rounded: both formats must still
  // end in second 58.
  const TDateTime t = EncodeDateTime(2049, 12, 31, 23, 59, 58, 999);
  c.GetItem("U")->SetAsDateTime(t);
  EXPECT_EQ(value("U"), Ascii("491231235958Z"));
  c.GetItem("G")->SetAsDateTime(t);
  EXPECT_EQ(value("G"), Ascii("20491231235958Z"));
  ExpectKqError(seCannotConvert, [&] { c.GetItem("U")->SetAsDateTime(EncodeDateTime(2050, 1, 1, 0, 0, 0, 0)); },
                "UTCTime in 2050");
  // A choice of both time types picks the one that can hold the date. 2050 is past the range of
  // UTCTIME, where the year 50 reads as 1950, so the node becomes a GENTIME.
  c.GetItem("T")->SetAsDateTime(EncodeDateTime(2050, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(c.GetItem("T")->DataType, dtGeneralizedTime);
  EXPECT_EQ(value("T"), Ascii("20500101000000Z"));

  // The setter puts the count of unused bits, 00, in front of the data, and the getter takes it
  // off again.
  c.GetItem("Bits")->SetAsBytes(HexBytes("AB"));
  EXPECT_EQ(value("Bits"), HexBytes("00 AB"));
  EXPECT_EQ(c.GetItem("Bits")->GetAsBytes(), HexBytes("AB"));
  // Blanks and colons are skipped and the single digit left at the end is dropped. The getter
  // writes lower-case pairs with blanks between them, so the text does not come back as it was
  // given.
  c.GetItem("Oct")->SetAsString("0A 1b:2C 3");
  EXPECT_EQ(value("Oct"), HexBytes("0A 1B 2C"));
  EXPECT_EQ(c.GetItem("Oct")->GetAsString(), "0a 1b 2c");

  // Types an accessor does not list.
  ExpectKqError(seCannotConvert, [&] { c.GetItem("Oct")->SetAsInteger(1); }, "integer into OCTSTR");
  ExpectKqError(seCannotConvert, [&] { c.GetItem("E")->SetAsBigInteger({1}); }, "big integer into ENUM");
  ExpectKqError(seCannotConvert, [&] { c.GetItem("I")->SetAsOID("1.2"); }, "OID into INT");
  ExpectKqError(seCannotConvert, [&] { c.GetItem("I")->GetAsBoolean(); }, "boolean of INT");
  ExpectKqError(seCannotConvert, [&] { c.GetItem("B")->SetAsDateTime(t); }, "time into BOOL");

  // Every setter marks the node and its ancestors present.
  EXPECT_FALSE(c.GetRoot()->GetIsNull());
  // The root lies above GetRoot's node, so the mark has to travel up through both.
  EXPECT_FALSE(c.Tree->GetIsNull());
  TKqASN1Compiler fresh;
  fresh.Compile(slot);
  // Stores a complete element with its header, here a NULL, and marks it so; the getter then
  // returns the bytes as given instead of building a header around them.
  fresh.GetItem("A")->SetEncodedData(HexBytes("05 00"));
  EXPECT_TRUE(fresh.GetItem("A")->Status.Contains(lsIsEncodedData));
  EXPECT_FALSE(fresh.GetRoot()->GetIsNull());
  EXPECT_EQ(fresh.GetItem("A")->GetEncodedData(), HexBytes("05 00"));
  // A tree being built has no source to point into.
  ExpectKqError(seInternalError, [&] { fresh.GetItem("A")->GetValuePosition(); }, "position without a source");
  EXPECT_NO_THROW(fresh.GetItem("I")->GetValuePosition());  // null: nothing to point at, no error
}

TEST_F(ASN1DecoderTest, RangesAndStreams) {
  TKqASN1TemplateSlot slot(kRS);
  // The SEQUENCE fills the 8 bytes from index 2 to 9, with two foreign bytes before it and one
  // after.
  const TBytes bytes = HexBytes("FF FF 30 06 02 01 05 02 01 07 EE");
  TKqASN1Compiler c;
  ASSERT_TRUE(c.ParseRange(slot, bytes, 2, 8));
  EXPECT_EQ(c.GetItem("S")->GetAsInteger(), 7);
  EXPECT_EQ(c.GetItem("S")->Offset, 5);  // within the range's own stream
  // The array has 11 bytes, and 4 + 8 = 12 reaches one past its end.
  ExpectKqError(seInvalidInputArgs, [&] { c.ParseRange(slot, bytes, 4, 8); }, "range past the end");
  ExpectKqError(seInvalidInputArgs, [&] { c.ParseRange(slot, bytes, -1, 2); }, "negative offset");

  // A caller's stream is read from its position and not taken over.
  TMemoryStream stream;
  // Leaves out the last byte, so the stream ends exactly with the SEQUENCE.
  stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()) - 1);
  stream.SetPosition(2);
  ASSERT_TRUE(c.CompileAndParse(slot, &stream));
  EXPECT_EQ(c.Data, &stream);
  // Offsets count from the start of the caller's stream and not from where reading began: 2
  // skipped bytes and the 2-byte header put R at 4, while ParseRange above counted from the range.
  EXPECT_EQ(c.GetItem("R")->Offset, 4);
  EXPECT_EQ(c.GetItem("R")->GetAsInteger(), 5);
  EXPECT_EQ(c.GetItem("R")->GetValuePosition().Stream, &stream);
  // Without a stream the call compiles the template and succeeds; the stream of the previous parse
  // must be forgotten and the values with it.
  EXPECT_TRUE(c.CompileAndParse(slot, nullptr));
  EXPECT_EQ(c.Data, nullptr);
  EXPECT_TRUE(c.GetItem("R")->GetIsNull());
}

TEST_F(ASN1DecoderTest, HostileInputEndsCleanly) {
  struct Case {
    const char* What;
    const char* Template;
    TBytes Der;
  };
  TBytes nestedIndefinite, nestedDefinite;
  // Opened 10,000 times here and closed as often in the next line, so the nesting is well-formed
  // and its depth is the one thing that can stop the decoder.
  for (int i = 0; i < 10000; ++i) nestedIndefinite.insert(nestedIndefinite.end(), {0x30, 0x80});
  for (int i = 0; i < 10000; ++i) nestedIndefinite.insert(nestedIndefinite.end(), {0x00, 0x00});
  // 10,000 definite SEQUENCEs: the innermost is empty, each wraps the next
  // with a long-form length.
  nestedDefinite = {0x30, 0x00};
  for (int i = 1; i < 10000; ++i) {
    const size_t n = nestedDefinite.size();
    // The octet 83 announces three length octets, which is enough: the finished array has 2 + 9999
    // * 5 = 49997 bytes.
    TBytes outer{0x30, 0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    outer.insert(outer.end(), nestedDefinite.begin(), nestedDefinite.end());
    nestedDefinite = std::move(outer);
  }
  TBytes deepSegments{0x30, 0x80};
  for (int i = 0; i < 10000; ++i) deepSegments.insert(deepSegments.end(), {0x24, 0x80});
  // One marker more than there are strings, because the SEQUENCE around them is indefinite as
  // well.
  for (int i = 0; i < 10001; ++i) deepSegments.insert(deepSegments.end(), {0x00, 0x00});
  // The lengths around 2^63 and 2^64 would turn negative or wrap if added to a position without a
  // check. The one with nine length octets spells a plain 3, which matches its content, so it has
  // to fail for the number of octets. The array whose item is optional would add empty items
  // forever if an item that consumes nothing did not end the loop.
  const std::vector<Case> cases = {
      {"10,000 indefinite SEQUENCEs", "\"X\" ANY", nestedIndefinite},
      {"length of 2^64 - 1", "\"X\" ANY", HexBytes("30 88 FF FF FF FF FF FF FF FF 00")},
      {"length of 2^63", "SEQ {INT}", HexBytes("30 88 80 00 00 00 00 00 00 00 02 01 00")},
      {"length just below 2^63", "SEQ {INT}", HexBytes("30 88 7F FF FF FF FF FF FF FF 02 01 00")},
      {"nine length octets", "SEQ {INT}", HexBytes("30 89 00 00 00 00 00 00 00 00 03 02 01 00")},
      {"length octets cut off", "SEQ {INT}", HexBytes("30 84 00 00")},
      {"inner header cut off", "SEQ {INT}", HexBytes("30 02 02 81")},
      {"arc of 2^32", "SEQ {OID(1.2.3)}", HexBytes("30 08 06 06 2A 90 80 80 80 00")},
      {"arc led by 0x80", "SEQ {OID(1.2.3)}", HexBytes("30 05 06 03 2A 80 03")},
      {"OID ends inside an arc", "SEQ {OID(1.2.3)}", HexBytes("30 04 06 02 2A 83")},
      {"item that consumes nothing", "\"L\" SEQ[] {\"X\" OPTIONAL INT}", HexBytes("30 03 04 01 00")},
      {"indefinite array without room for its marker", "\"L\" SEQ[] {INT}", HexBytes("30 80 02 01 00")},
      {"bit string template without content", "\"K\" BIT {INT}", HexBytes("03 00")},
      {"indefinite plain octet string", "SEQ {OCTSTR}", HexBytes("30 80 04 80 00 00 00 00")},
      {"constructed octet string with a segment of another type", "SEQ {OCTSTR}",
       HexBytes("30 80 24 80 02 01 00 00 00 00 00")},
      {"constructed octet string segment past its end", "SEQ {OCTSTR}", HexBytes("30 06 24 04 04 05 AA BB")},
      {"constructed octet string without its marker", "SEQ {OCTSTR}", HexBytes("30 80 24 80 04 01 AA")},
      {"constructed octet string nested 10,000 deep", "SEQ {OCTSTR}", deepSegments},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.What);
    TKqASN1TemplateSlot slot(k.Template);
    TKqASN1Compiler c;
    try {
      // Two endings are accepted, a false result or seWrongDataFormat. An EKqError with another
      // code fails the row, and so does a successful parse.
      EXPECT_FALSE(c.Parse(slot, k.Der));
    } catch (const EKqError& e) {
      EXPECT_EQ(e.ErrorCode, seWrongDataFormat) << e.what();
    }
  }
  // Definite nesting under an ANY is one undecoded leaf, not a recursion.
  TKqASN1TemplateSlot any("\"X\" ANY");
  TKqASN1Compiler deep;
  ASSERT_TRUE(deep.Parse(any, nestedDefinite));
  // Just the outermost header, 30 and four length bytes, is taken off; the 49992 bytes of content
  // stay unread.
  EXPECT_EQ(deep.GetItem("X")->Length, static_cast<int64_t>(nestedDefinite.size()) - 5);

  // The OID getters refuse the same arcs when no template fixes the value.
  for (const char* der : {"06 06 2A 90 80 80 80 00", "06 03 2A 80 03", "06 02 2A 83"}) {
    TKqASN1TemplateSlot slot("\"O\" OID");
    TKqASN1Compiler c;
    // Without a fixed OID to compare with, decoding does not look into the arcs, so the parse
    // succeeds and the error appears in the getter. In the first input the second arc is 16 *
    // 128^4 = 2^32, one more than 32 bits hold.
    ASSERT_TRUE(c.Parse(slot, HexBytes(der)));
    ExpectKqError(seWrongDataFormat, [&] { c.GetItem("O")->GetAsOID(); }, der);
  }
}

}  // namespace
}  // namespace tavrin

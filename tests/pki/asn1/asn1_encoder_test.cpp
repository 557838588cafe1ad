// Building DER from filled templates: minimal lengths, explicit and implicit
// tags, CHOICE selection, arrays from items or from their template, absent
// elements, verbatim encodings, and contents left out for streaming.
#include <gtest/gtest.h>

#include <functional>

#include "asn1_test_util.h"
#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "pki/asn1/asn1_compiler.h"

namespace tavrin {
namespace {

using ASN1EncoderTest = asn1test::PkiTest;
using asn1test::ExpectKqError;
using asn1test::HexBytes;

// Fills compiled templates and compares the DER that Build returns with expected bytes. The table
// test runs rows of template, fill function and expected encoding through a fresh compiler, then
// parses non-empty output against the same slot. The other tests cover an element whose content is
// declared by length only, and the errors raised when a tree, an element, a selection or a type is
// missing. Items are looked up only after Compile, because they belong to the tree that it builds.
TBytes Filled(size_t n, uint8_t b) { return TBytes(n, b); }

// Joins literal header bytes to long contents, so that an expected value such as 04 82 01 2C plus
// 300 bytes needs no full hex dump.
TBytes Concat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const TBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fill receives a compiler whose template is already compiled. An empty Der means that Build
// should return no bytes.
struct BuildCase {
  const char* What;
  const char* Template;
  std::function<void(TKqASN1Compiler&)> Fill;
  TBytes Der;
};

// The list is built on the first call and shared afterwards; each Fill runs later, on the compiler
// of the test loop. DER lengths below 128 take one byte and longer ones get a count byte first:
// 127 is 7F, 128 is 81 80, 300 is 82 01 2C. In the explicit SEQ row, 124 content bytes make an
// OCTSTR of 126 and a SEQ of 128, so only the outer A0 header needs the long form.
const std::vector<BuildCase>& Cases() {
  static const std::vector<BuildCase> cases = {
      {"negative integer", "\"V\" INT", [](TKqASN1Compiler& c) { c.GetItem("V")->SetAsInteger(-5); },
       HexBytes("02 01 00")},
      {"128", "\"V\" INT", [](TKqASN1Compiler& c) { c.GetItem("V")->SetAsInteger(128); }, HexBytes("02 02 00 80")},
      {"big integer with the top bit", "\"V\" INT",
       [](TKqASN1Compiler& c) { c.GetItem("V")->SetAsBigInteger(HexBytes("80 01")); }, HexBytes("02 03 00 80 01")},
      {"true", "\"V\" BOOL", [](TKqASN1Compiler& c) { c.GetItem("V")->SetAsBoolean(true); }, HexBytes("01 01 FF")},
      {"rsadsi OID", "\"V\" OID", [](TKqASN1Compiler& c) { c.GetItem("V")->SetAsOID("1.2.840.113549"); },
       HexBytes("06 06 2A 86 48 86 F7 0D")},
      {"arcs 128 and 16384", "\"V\" OID", [](TKqASN1Compiler& c) { c.GetItem("V")->SetAsOID("1.2.128.16384"); },
       HexBytes("06 06 2A 81 00 81 80 00")},
      {"200 content bytes", "\"V\" OCTSTR", [](TKqASN1Compiler& c) { c.GetItem("V")->SetAsBytes(Filled(200, 7)); },
       Concat({HexBytes("04 81 C8"), Filled(200, 7)})},
      {"300 content bytes", "\"V\" OCTSTR", [](TKqASN1Compiler& c) { c.GetItem("V")->SetAsBytes(Filled(300, 7)); },
       Concat({HexBytes("04 82 01 2C"), Filled(300, 7)})},
      {"127 and 128", "SEQ {\"A\" OCTSTR, \"B\" OCTSTR}",
       [](TKqASN1Compiler& c) {
         // A takes 2 + 127 = 129 bytes and B, with its longer header, 3 + 128 = 131. The SEQ thus
         // holds 260 = 0x0104 bytes and its length reads 82 01 04.
         c.GetItem("A")->SetAsBytes(Filled(127, 1));
         c.GetItem("B")->SetAsBytes(Filled(128, 2));
       },
       Concat({HexBytes("30 82 01 04 04 7F"), Filled(127, 1), HexBytes("04 81 80"), Filled(128, 2)})},
      {"explicit SEQ of 126 bytes", "\"E\" [0] SEQ {\"O\" OCTSTR}",
       [](TKqASN1Compiler& c) { c.GetItem("O")->SetAsBytes(Filled(124, 9)); },
       Concat({HexBytes("A0 81 80 30 7E 04 7C"), Filled(124, 9)})},
      {"explicit INT", "SEQ {\"Version\" OPTIONAL [0] INT, \"N\" INT}",
       [](TKqASN1Compiler& c) {
         // The explicit [0] wraps the whole INT, A0 03 around 02 01 02, so the INT keeps its own
         // tag.
         c.GetItem("Version")->SetAsInteger(2);
         c.GetItem("N")->SetAsInteger(9);
       },
       HexBytes("30 08 A0 03 02 01 02 02 01 09")},
      {"implicit tags", "SEQ {\"K\" [0] IMPLICIT OCTSTR, \"S\" [1] IMPLICIT SEQ {\"N\" INT}}",
       [](TKqASN1Compiler& c) {
         // IMPLICIT replaces the element's tag: the OCTSTR starts with 80 instead of 04, and the
         // SEQ with A1, which keeps the constructed bit 0x20 of 30.
         c.GetItem("K")->SetAsBytes({0xAA});
         c.GetItem("N")->SetAsInteger(1);
       },
       HexBytes("30 08 80 01 AA A1 03 02 01 01")},
      {"unset optionals left out", "SEQ {\"A\" INT, \"B\" OPTIONAL INT, \"C\" OPTIONAL SEQ {\"D\" INT}}",
       [](TKqASN1Compiler& c) { c.GetItem("A")->SetAsInteger(5); }, HexBytes("30 03 02 01 05")},
      {"unset SEQ left out, NULL of a written parent kept", "SEQ {\"X\" INT, \"S\" OPTIONAL SEQ {\"Y\" INT, NULL}, NULL}",
       [](TKqASN1Compiler& c) { c.GetItem("X")->SetAsInteger(1); }, HexBytes("30 05 02 01 01 05 00")},
      {"nothing set", "SEQ {\"X\" INT}", [](TKqASN1Compiler&) {}, TBytes{}},
      {"set integer without value", "SEQ {\"X\" INT}",
       [](TKqASN1Compiler& c) {
         // No setter is called, so the null flag is cleared by hand. X is then expected with the
         // content 00, whereas the row above, with nothing set, yields no bytes.
         c.GetItem("X")->Status.Exclude(lsIsNull);
         c.GetItem("X")->MarkParentsNotNull();
       },
       HexBytes("30 03 02 01 00")},
      {"array items", "\"L\" SEQ[] {\"X\" INT}",
       [](TKqASN1Compiler& c) {
         TKqLexemInfo* l = c.GetItem("L");
         // Both items are created before they are filled. X is looked up through its item, since
         // the name alone would not tell the two apart.
         l->SetItemCount(2);
         l->GetItem(0)->GetLexem("X")->SetAsInteger(1);
         l->GetItem(1)->GetLexem("X")->SetAsInteger(2);
       },
       HexBytes("30 06 02 01 01 02 01 02")},
      {"array from its template", "\"L\" SEQ[] {\"X\" INT}",
       [](TKqASN1Compiler& c) { c.GetItem("L")->GetLexem("X")->SetAsInteger(5); }, HexBytes("30 03 02 01 05")},
      {"unfilled item left out", "\"L\" SET[] {\"X\" INT}",
       [](TKqASN1Compiler& c) {
         TKqLexemInfo* l = c.GetItem("L");
         l->SetItemCount(3);
         // Indexes start at 0, so this fills the middle one of three items. Items 0 and 2 stay
         // unset and leave no bytes behind.
         l->GetItem(1)->GetLexem("X")->SetAsInteger(4);
       },
       HexBytes("31 03 02 01 04")},
      {"implicit SET OF", "SEQ {\"A\" [0] IMPLICIT SET[] {\"V\" INT}}",
       [](TKqASN1Compiler& c) {
         TKqLexemInfo* a = c.GetItem("A");
         a->SetItemCount(1);
         a->GetItem(0)->GetLexem("V")->SetAsInteger(3);
       },
       HexBytes("30 05 A0 03 02 01 03")},
      {"implicit list", "SEQ {\"Attrs\" ARRAY[] {SEQ {\"T\" OID}}}",
       [](TKqASN1Compiler& c) {
         // ARRAY[] adds no tag or length of its own: two inner SEQs of 5 bytes each lie directly
         // in the outer one, hence its length 0A. The arcs 1.2 and 1.3 pack into one byte each, 40
         // + 2 = 2A and 40 + 3 = 2B.
         TKqLexemInfo* a = c.GetItem("Attrs");
         a->SetItemCount(2);
         a->GetItem(0)->GetLexem("T")->SetAsOID("1.2");
         a->GetItem(1)->GetLexem("T")->SetAsOID("1.3");
       },
       HexBytes("30 0A 30 03 06 01 2A 30 03 06 01 2B")},
      {"choice", "SEQ {\"C\" CHOICE {\"A\" INT, \"B\" OCTSTR}}",
       [](TKqASN1Compiler& c) {
         // The value is set on the CHOICE itself, so the alternative must be selected first; B
         // gives the tag 04.
         c.GetItem("C")->SelectChoice("B");
         c.GetItem("C")->SetAsBytes({0});
       },
       HexBytes("30 03 04 01 00")},
      {"explicitly tagged choice", "SEQ {\"C\" [1] CHOICE {\"A\" [0] IMPLICIT INT, \"B\" OCTSTR}}",
       [](TKqASN1Compiler& c) {
         // The explicit [1] of the CHOICE encloses the alternative's own tag: A1 03 around 80 01
         // 07, where 80 is the implicit [0] of A.
         c.GetItem("C")->SelectChoice("A");
         c.GetItem("C")->SetAsInteger(7);
       },
       HexBytes("30 05 A1 03 80 01 07")},
      {"time choice", "\"T\" CHOICE {UTCTIME, GENTIME}",
       [](TKqASN1Compiler& c) { c.GetItem("T")->SetAsDateTime(EncodeDateTime(2049, 12, 31, 23, 59, 59, 0)); },
       Concat({HexBytes("17 0D"), HexBytes("34 39 31 32 33 31 32 33 35 39 35 39 5A")})},
      {"typed ANY", "SEQ {\"A\" ANY}",
       [](TKqASN1Compiler& c) {
         // ANY prescribes no tag, so the data type has to supply one, here 0C for a UTF8String.
         c.GetItem("A")->SetDataType(dtUTF8String);
         c.GetItem("A")->SetAsString("hi");
       },
       HexBytes("30 04 0C 02 68 69")},
      {"verbatim encoding", "SEQ {\"A\" ANY, \"B\" [0] SEQ {INT}}",
       [](TKqASN1Compiler& c) {
         c.GetItem("A")->SetEncodedData(HexBytes("05 00"));
         // The given bytes are a complete element that already has the A0 header of the [0], and
         // no second header is put around them.
         c.GetItem("B")->SetEncodedData(HexBytes("A0 05 30 03 02 01 01"));
       },
       HexBytes("30 09 05 00 A0 05 30 03 02 01 01")},
      {"bit string", "\"K\" BIT", [](TKqASN1Compiler& c) { c.GetItem("K")->SetAsBytes({0xAB}); },
       HexBytes("03 02 00 AB")},
      {"bit string from its template", "\"K\" BIT {SEQ {\"N\" INT}}",
       [](TKqASN1Compiler& c) { c.GetItem("N")->SetAsInteger(42); }, HexBytes("03 06 00 30 03 02 01 2A")},
      {"octet string from its template", "\"K\" OCTSTR {\"N\" INT}",
       [](TKqASN1Compiler& c) { c.GetItem("N")->SetAsInteger(42); }, HexBytes("04 03 02 01 2A")},
      {"fixed OIDs need nothing", "SEQ {SEQ {OID(1.2.840.113549.1.1.1), NULL}, \"K\" OPTIONAL OCTSTR}",
       [](TKqASN1Compiler&) {}, HexBytes("30 0F 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00")},
  };
  return cases;
}

TEST_F(ASN1EncoderTest, EdgeCases) {
  for (const BuildCase& bc : Cases()) {
    SCOPED_TRACE(bc.What);
    TKqASN1TemplateSlot slot(bc.Template);
    TKqASN1Compiler c;
    c.Compile(slot);
    // The handler sits inside the loop, so a row that throws is reported and the rows after it
    // still run.
    try {
      bc.Fill(c);
      TBytes der = c.Build();
      EXPECT_EQ(BytesToHex(der), BytesToHex(bc.Der));
      if (der.empty()) continue;
      // What is written reads back against the same template.
      TKqASN1Compiler r;
      EXPECT_TRUE(r.Parse(slot, der));
    } catch (const Exception& e) {
      ADD_FAILURE() << e.ClassName() << ": " << e.what();
    }
  }
}

// Encodes the same values twice, once with the bytes of Body and once with just their length, and
// shows that inserting the bytes at the reported offset makes both results equal.
TEST_F(ASN1EncoderTest, PreDefinedContentIsLeftOut) {
  const char* text = "SEQ {\"H\" INT, \"Body\" OCTSTR, \"T\" INT}";
  TKqASN1TemplateSlot slot(text);
  const TBytes body = Filled(1000, 0x5A);

  TKqASN1Compiler whole;
  whole.Compile(slot);
  whole.GetItem("H")->SetAsInteger(1);
  whole.GetItem("Body")->SetAsBytes(body);
  whole.GetItem("T")->SetAsInteger(2);
  const TBytes full = whole.Build();

  TKqASN1Compiler streamed;
  streamed.Compile(slot);
  streamed.GetItem("H")->SetAsInteger(1);
  streamed.GetItem("Body")->SetPreDefinedLength(1000);
  streamed.GetItem("T")->SetAsInteger(2);
  const TBytes gapped = streamed.Build();
  // The headers still count the absent bytes. The full encoding takes 4 + 3 + 1004 + 3 = 1014
  // bytes, the gapped one 14.
  ASSERT_EQ(gapped.size() + 1000, full.size());
  // Read after Build, this is where the content belongs in the gapped output: 4 bytes of SEQ
  // header, 3 of H and 4 of Body's header give 11.
  const int64_t gap = streamed.GetItem("Body")->GetOffset();
  // This has to end the test on failure, since the next check steps back 4 bytes from the gap and
  // would leave the buffer.
  ASSERT_GE(gap, 4);
  EXPECT_EQ(BytesToHex(TBytes(gapped.begin() + gap - 4, gapped.begin() + gap)), "048203e8");
  TBytes spliced = gapped;
  spliced.insert(spliced.begin() + gap, body.begin(), body.end());
  EXPECT_EQ(spliced, full);

  ExpectKqError(seInvalidInputArgs, [&] { streamed.GetItem("T")->SetPreDefinedLength(-1); }, "negative length");
  TKqASN1Compiler empty;
  empty.Compile(slot);
  // A length of zero leaves no gap to fill, so the flag stays off, yet Body counts as set and
  // comes out as 04 00. H and T were not filled and are absent.
  empty.GetItem("Body")->SetPreDefinedLength(0);
  EXPECT_FALSE(empty.GetItem("Body")->Status.Contains(lsIsPreDefined));
  EXPECT_EQ(BytesToHex(empty.Build()), "30020400");
}

TEST_F(ASN1EncoderTest, Refusals) {
  TKqASN1Compiler none;
  ExpectKqError(seInternalError, [&] { none.Build(); }, "no tree");

  TKqASN1TemplateSlot empty("");
  // An empty template compiles but gives Build no element to write, which is reported with the
  // same code as a missing tree.
  none.Compile(empty);
  ExpectKqError(seInternalError, [&] { none.Build(); }, "no element");

  TKqASN1TemplateSlot choice("SEQ {\"C\" CHOICE {\"A\" INT, \"B\" OCTSTR}}");
  TKqASN1Compiler c;
  c.Compile(choice);
  c.GetItem("A")->SetAsInteger(1);  // fills an alternative without choosing it
  ExpectKqError(seChoiceLexemNotDefined, [&] { c.Build(); }, "no selection");

  TKqASN1TemplateSlot any("SEQ {\"A\" ANY}");
  TKqASN1Compiler a;
  a.Compile(any);
  // The bytes alone do not say which tag to write; the typed ANY row above sets a data type first.
  a.GetItem("A")->SetAsBytes({1});
  ExpectKqError(seCannotConvert, [&] { a.Build(); }, "ANY without a type");
}

}  // namespace
}  // namespace tavrin

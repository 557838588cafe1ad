// The template compiler: what each construct compiles to, the texts it
// refuses, the cache of compiled templates (one compilation, independent
// copies, concurrent first use) and the node operations on a compiled tree.
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "asn1_test_util.h"
#include "base/kq_errors.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/pki_library.h"

namespace tavrin {
namespace {

using ASN1CompilerTest = asn1test::PkiTest;
using asn1test::ExpectKqError;

// One line per tree: type (SCHOICE(types) for a simple choice, [] for an
// array node), "(oid)" for a fixed OID, the tag byte in hex, the status
// letters n(ull) i(mplicit) o(ptional) or "-", then the children in braces.
std::string Render(const TKqLexemInfo& node) {
  // Nothing separates a missing name from an empty one here: an unnamed node starts straight with
  // its type, as in "INT 02 n", a named one with "R:INT 02 n".
  std::string s;
  if (!node.Name.empty()) s += node.Name + ":";
  if (node.DataType == dtSimpleChoice) {
    s += "SCHOICE(";
    // The loop runs in enumerator order, so the accepted types are listed in table order whatever
    // their order in the template. The test on the last character tells whether a type is the
    // first in the list and needs no blank before it.
    for (int t = 0; t < KqASN1DataTypeCount; ++t)
      if (node.SimpleChoiceTypes.Contains(static_cast<TKqASN1DataType>(t)))
        s += std::string(s.back() == '(' ? "" : " ") + KqASN1DataTypes[t].Keyword;
    s += ")";
  } else {
    s += KqASN1DataTypes[node.DataType].Keyword;
  }
  // A root is left without the suffix even where the cast to the array class succeeds, so a
  // compiled template's text starts with plain "ANY".
  if (dynamic_cast<const TKqArrayLexemInfo*>(&node) && !dynamic_cast<const TKqRootLexemInfo*>(&node))
    s += "[]";
  // An OID written with empty parentheses has an empty FixedOID and prints like a plain OID, which
  // is what the "OID()" row expects.
  if (auto* oid = dynamic_cast<const TKqOidLexemInfo*>(&node); oid && !oid->FixedOID.empty())
    s += "(" + oid->FixedOID + ")";
  // Two hex digits and the terminator take three of the four bytes; snprintf would cut anything
  // longer instead of writing past the end.
  char tag[4];
  std::snprintf(tag, sizeof tag, "%02X", node.Tag);
  s += std::string(" ") + tag + " ";
  std::string flags;
  if (node.Status.Contains(lsIsNull)) flags += 'n';
  if (node.Status.Contains(lsIsImplicit)) flags += 'i';
  if (node.Status.Contains(lsIsOptional)) flags += 'o';
  s += flags.empty() ? "-" : flags;
  // A container without children prints no braces, so the empty template gives just "ANY 3F n" and
  // an empty SEQ looks like a leaf. Where that difference matters, a test has to look at the node
  // class instead.
  if (auto* c = dynamic_cast<const TKqComplexLexemInfo*>(&node); c && !c->Lexems.empty()) {
    s += " {";
    for (size_t i = 0; i < c->Lexems.size(); ++i) s += (i ? ", " : "") + Render(*c->Lexems[i]);
    s += "}";
  }
  return s;
}

// Every child's Parent is the node that owns it.
void ExpectParentsLinked(const TKqLexemInfo& node) {
  // Leaves fail the cast and end the recursion. The node passed in has its own Parent left
  // unchecked, so a caller that starts at the root has to test that one itself.
  if (auto* c = dynamic_cast<const TKqComplexLexemInfo*>(&node)) {
    for (const auto& child : c->Lexems) {
      EXPECT_EQ(child->Parent, &node) << child->Name;
      ExpectParentsLinked(*child);
    }
  }
}

// Gathers the addresses of a node and its descendants, so that two trees can be tested for shared
// nodes by looking for common pointers. Equal Render texts could not show that, since they say
// nothing about identity.
void CollectNodes(const TKqLexemInfo& node, std::set<const TKqLexemInfo*>& out) {
  out.insert(&node);
  if (auto* c = dynamic_cast<const TKqComplexLexemInfo*>(&node))
    for (const auto& child : c->Lexems) CollectNodes(*child, out);
}

// Text goes into a fresh template slot, and Tree is compared with the rendering of the whole
// compiled tree, including the ANY root that holds the template's elements.
struct CompileCase {
  const char* Text;
  const char* Tree;  // Render of the root
};

// The tag bytes follow the template's brackets. An explicit [1] gives A0 + 1 = A1, while IMPLICIT
// gives 80 + n for a primitive type and A0 + n for SEQ or SET: [30] IMPLICIT GENTIME is 80 + 1E =
// 9E and [0] IMPLICIT SEQ is A0. A fixed OID is present from the start, so it and its ancestors
// lack the n; a NULL also lacks it, but its parents keep theirs.
const CompileCase kCompileCases[] = {
    {"SEQ {\"R\" INT, \"S\" INT}", "ANY 3F n {SEQ 30 n {R:INT 02 n, S:INT 02 n}}"},
    {"[0] IMPLICIT OCTSTR", "ANY 3F n {OCTSTR 80 ni}"},
    {"[1] SEQ {\"Algorithm\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY},\"PublicKey\" BIT}",
     "ANY 3F n {SEQ A1 n {Algorithm:SEQ 30 n {Algorithm:OID 06 n, Parameters:ANY FF no}, PublicKey:BIT 03 n}}"},
    {"[0] IMPLICIT SET[] {SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}}",
     "ANY 3F n {SET[] A0 ni {SEQ 30 n {Type:OID 06 n, Values:SET[] 31 n {Value:ANY FF n}}}}"},
    {"\"ThisUpdate\" CHOICE {UTCTIME, GENTIME}", "ANY 3F n {ThisUpdate:SCHOICE(UTCTIME GENTIME) 3F n}"},
    {"\"NextUpdate\" OPTIONAL [2] CHOICE {BOOL, INT, NULL, ENUM, UTF8STR, BMPSTR}",
     "ANY 3F n {NextUpdate:SCHOICE(BOOL INT NULL ENUM UTF8STR BMPSTR) A2 no}"},
    {"CHOICE{OCTSTR, IA5STR, ANY}", "ANY 3F n {CHOICE 3F n {OCTSTR 04 n, IA5STR 16 n, ANY FF n}}"},
    // Alternatives that carry a tag, an IMPLICIT or an array marker keep the
    // CHOICE whole, so their tags stay matchable.
    {"CHOICE {[0] IMPLICIT INT, UTCTIME}", "ANY 3F n {CHOICE 3F n {INT 80 ni, UTCTIME 17 n}}"},
    {"CHOICE {[1] INT, UTCTIME}", "ANY 3F n {CHOICE 3F n {INT A1 n, UTCTIME 17 n}}"},
    {"CHOICE {INT[], UTCTIME}", "ANY 3F n {CHOICE 3F n {INT[] 02 n, UTCTIME 17 n}}"},
    {"SEQ {\"Algorithm\" OID(1.2.840.10045.2.1), \"Parameters\" OPTIONAL ANY}",
     "ANY 3F - {SEQ 30 - {Algorithm:OID(1.2.840.10045.2.1) 06 -, Parameters:ANY FF no}}"},
    {"SEQ {\"Algorithm\" OID(), \"Parameters\" NULL}", "ANY 3F n {SEQ 30 n {Algorithm:OID 06 n, Parameters:NULL 05 -}}"},
    {"\"Attrs\" ARRAY[] {SEQ {\"AttrType\" OID, \"AttrValue\" OPTIONAL ANY}}",
     "ANY 3F n {Attrs:ARRAY[] 3F n {SEQ 30 n {AttrType:OID 06 n, AttrValue:ANY FF no}}}"},
    // Separators: runs of blanks and commas, a name glued to its keyword,
    // blanks inside the braces.
    {"SEQ {  \"a\"INT,, \"b\"  BOOL , ,}", "ANY 3F n {SEQ 30 n {a:INT 02 n, b:BOOL 01 n}}"},
    {"OCTSTR {SEQ {\"V\" [3] IMPLICIT INT}} BIT OCTSTR", "ANY 3F n {OCTSTR 04 n {SEQ 30 n {V:INT 83 ni}}, BIT 03 n, OCTSTR 04 n}"},
    {"[30] SET {[30] IMPLICIT GENTIME, [0] IMPLICIT SEQ {INT}}",
     "ANY 3F n {SET BE n {GENTIME 9E ni, SEQ A0 ni {INT 02 n}}}"},
    {"\"a{b\" SEQ {\"(x)\" NUMERICSTR PRINTABLESTR TELETEXSTR VIDEOTEXSTR GRAPHICSTR VISIBLESTR GENERALSTR UNIVERSALSTR}",
     "ANY 3F n {a{b:SEQ 30 n {(x):NUMERICSTR 12 n, PRINTABLESTR 13 n, TELETEXSTR 14 n, VIDEOTEXSTR 15 n, "
     "GRAPHICSTR 19 n, VISIBLESTR 1A n, GENERALSTR 1B n, UNIVERSALSTR 1C n}}"},
    {"", "ANY 3F n"},
    // A surplus closing brace at the very end is tolerated.
    {"\"I\" SEQ {INT,}}", "ANY 3F n {I:SEQ 30 n {INT 02 n}}"},
};

TEST_F(ASN1CompilerTest, TemplatesCompileToTheirTrees) {
  for (const CompileCase& c : kCompileCases) {
    SCOPED_TRACE(c.Text);
    TKqASN1TemplateSlot slot(c.Text);
    TKqASN1Compiler compiler;
    compiler.Compile(slot);
    // A fatal assertion, because the lines below dereference the tree; it leaves the whole test,
    // so the remaining rows are not run after such a failure.
    ASSERT_TRUE(compiler.Tree);
    EXPECT_EQ(Render(*compiler.Tree), c.Tree);
    // The helper on the next line looks at children's links, so the root's missing parent needs
    // its own check.
    EXPECT_EQ(compiler.Tree->Parent, nullptr);
    ExpectParentsLinked(*compiler.Tree);
  }
}

TEST_F(ASN1CompilerTest, NodeClassesFollowTheTypeTable) {
  // The order of the elements has to match the rows of the list below, which are compared by
  // index. CHOICE appears twice: the SEQ inside the first keeps it a container, while the second
  // holds plain types and collapses into one leaf.
  TKqASN1TemplateSlot slot(
      "SEQ {ANY, ARRAY, CHOICE {INT, SEQ {INT}}, CHOICE {INT, BOOL}, BOOL, INT, BIT, OCTSTR, NULL, OID, ENUM, "
      "UTF8STR, BMPSTR, UTCTIME, GENTIME, SEQ {}, SET {}, INT[]}");
  TKqASN1Compiler compiler;
  compiler.Compile(slot);
  // GetRoot gives the template's first element, here the SEQ, and not the ANY node that Tree
  // points to.
  auto* seq = dynamic_cast<TKqComplexLexemInfo*>(compiler.GetRoot());
  ASSERT_NE(seq, nullptr);
  // The array marker outranks the data type when the class is chosen: INT gives a plain leaf in
  // the sixth row, while INT[] in the last row keeps dtInteger but becomes an array node.
  const std::vector<std::pair<TKqASN1DataType, const TKqLexemInfoClass*>> want = {
      {dtAny, &TKqComplexLexemInfo::Class()},       {dtImplicitArray, &TKqComplexLexemInfo::Class()},
      {dtChoice, &TKqComplexLexemInfo::Class()},    {dtSimpleChoice, &TKqLexemInfo::Class()},
      {dtBoolean, &TKqLexemInfo::Class()},          {dtInteger, &TKqLexemInfo::Class()},
      {dtBit, &TKqComplexLexemInfo::Class()},       {dtOctetString, &TKqComplexLexemInfo::Class()},
      {dtNull, &TKqLexemInfo::Class()},             {dtObjectIdentifier, &TKqOidLexemInfo::Class()},
      {dtEnumerated, &TKqLexemInfo::Class()},       {dtUTF8String, &TKqLexemInfo::Class()},
      {dtBMPString, &TKqLexemInfo::Class()},        {dtUTCTime, &TKqLexemInfo::Class()},
      {dtGeneralizedTime, &TKqLexemInfo::Class()},  {dtSequence, &TKqComplexLexemInfo::Class()},
      {dtSet, &TKqComplexLexemInfo::Class()},       {dtInteger, &TKqArrayLexemInfo::Class()},
  };
  // Fatal, since the loop indexes the children by the size of the list and would run past them if
  // the template gave fewer.
  ASSERT_EQ(seq->LexemCount(), static_cast<int>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seq->Lexem(static_cast<int>(i))->DataType, want[i].first);
    // Compares the exact class. A dynamic_cast would also let a derived class through, for example
    // an array node where a plain leaf is due.
    EXPECT_TRUE(seq->Lexem(static_cast<int>(i))->GetClass() == *want[i].second)
        << seq->Lexem(static_cast<int>(i))->ClassName();
  }
  EXPECT_EQ(seq->Lexem(2)->Parent, seq);
  EXPECT_EQ(seq->Lexem(3)->Parent, seq);  // the collapsed CHOICE is linked too
}

TEST_F(ASN1CompilerTest, DataTypeByKeywordTakesTheFirstRow) {
  for (int t = 0; t < KqASN1DataTypeCount; ++t) {
    // Both kinds of CHOICE share one keyword, and the lookup answers with the first row that has
    // it, so the row for the simple kind cannot be found by its own keyword.
    if (t == dtSimpleChoice) continue;
    EXPECT_EQ(TKqASN1Compiler::DataTypeByKeyword(KqASN1DataTypes[t].Keyword), t);
  }
  EXPECT_EQ(TKqASN1Compiler::DataTypeByKeyword("CHOICE"), dtChoice);
  // Keywords have to match in full and in case: the long form INTEGER and a trailing blank are
  // refused just as the empty text is.
  for (const char* bad : {"", "Int", "INTEGER", "CHOICE "}) {
    try {
      TKqASN1Compiler::DataTypeByKeyword(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const EKqError& e) {
      EXPECT_EQ(e.ErrorCode, seWrongDataFormat);
    }
  }
}

// Several rows sit right beside an accepted text. [30] compiles but [31] does not, because 31 in
// the low five bits of a tag byte announces a multi-byte tag number. Likewise a surplus brace
// passes at the very end of a template but not with text after it.
const char* const kMalformed[] = {
    "seq {INT}",                          // keyword in lower case
    "SEQ {\"A\" Int}",                    // mixed case
    "SEQ {INT,\tINT}",                    // tab between elements
    "SEQ {INT\nINT}",                     // line break between elements
    "SEQ {INT,\r\nINT}",                  // CR LF
    "SEQ[x] {INT}",                       // "[" not followed by "]"
    "INT [",                              // "[" at the end
    "\"Name INT",                         // missing quote
    "[0 INT",                             // missing bracket
    "OID(1.2.3",                          // missing parenthesis
    "SEQ {INT",                           // missing brace
    "SEQ {SEQ {INT}",                     // missing outer brace
    "SEQ",                                // SEQ without braces
    "SET INT",                            // SET without braces
    "CHOICE",                             // CHOICE without braces
    "[0] IMPLICIT CHOICE {INT, BOOL}",    // IMPLICIT before CHOICE
    "[0] IMPLICIT ANY",                   // ... ANY
    "[0] IMPLICIT ARRAY[] {INT}",         // ... ARRAY
    "IMPLICIT INT",                       // IMPLICIT without a tag
    "[a] INT",                            // non-numeric tag number
    "[] INT",                             // empty tag number
    "[ 1] INT",                           // blank inside the tag
    "[1x] INT",                           // trailing garbage in the tag
    "[-1] INT",                           // negative tag number
    "[31] INT",                           // multi-byte tag numbers
    "[99999999999999999999] INT",         // beyond any integer
    "INTEGER",                            // unknown keyword
    "\"Name\"",                           // a name without a keyword
    "INT } BOOL",                         // stray brace with text after it
    "INT {SEQ {INT}}",                    // braces after a type that takes none
    "SEQ {INT} (1.2)",                    // parenthesis after a non-OID
};

TEST_F(ASN1CompilerTest, MalformedTemplatesFailEveryTimeAndAreNotCached) {
  for (const char* text : kMalformed) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    TKqASN1TemplateSlot slot(text);
    // Both attempts share the slot but use a new compiler, so the second one shows whether the
    // first failure left something in the slot that would be handed out as a result.
    for (int attempt = 0; attempt < 2; ++attempt) {
      TKqASN1Compiler compiler;
      try {
        compiler.Compile(slot);
        ADD_FAILURE() << "compiled: " << Render(*compiler.Tree);
      } catch (const EKqError& e) {
        EXPECT_EQ(e.ErrorCode, seWrongDataFormat);
        EXPECT_STREQ(e.what(), "Wrong data format");
      }
      // A failed compile must leave the compiler as if it had not compiled: no half-built tree,
      // and a null root.
      EXPECT_FALSE(compiler.Tree);
      EXPECT_EQ(compiler.GetRoot(), nullptr);
    }
  }
}

TEST_F(ASN1CompilerTest, CompileTextRange) {
  // Only the characters From..To (1-based, inclusive) count.
  TKqRootLexemInfo root;
  const std::string text = "xx INT, BOOL yy";
  TKqASN1Compiler::CompileText(text, 4, 12, root);
  // CompileText adds children to the root it is given and leaves the root's tag alone, hence 00
  // here where trees from a slot show 3F.
  EXPECT_EQ(Render(root), "ANY 00 n {INT 02 n, BOOL 01 n}");
  // Starting at 1 brings "xx" into the range, which is no keyword.
  EXPECT_THROW(TKqASN1Compiler::CompileText(text, 1, 12, root), EKqError);
}

TEST_F(ASN1CompilerTest, TheCacheCompilesOnceAndHandsOutIndependentCopies) {
  TKqASN1TemplateSlot slot("\"Outer\" SEQ {\"Version\" OPTIONAL [0] INT, \"Items\" SEQ[] {\"X\" INT}}");
  const TKqRootLexemInfo& cached = slot.Compiled();
  // The same address on a second call shows that the stored tree was returned and not a newly
  // compiled one.
  EXPECT_EQ(&slot.Compiled(), &cached);
  // Taken before anything is changed, as the reference for the cached tree and for both copies.
  const std::string pristine = Render(cached);

  TKqASN1Compiler first, second;
  first.Compile(slot);
  second.Compile(slot);
  std::set<const TKqLexemInfo*> a, b, c;
  CollectNodes(*first.Tree, a);
  CollectNodes(*second.Tree, b);
  CollectNodes(cached, c);
  // The first loop compares copy one with copy two and with the cache, the second compares copy
  // two with the cache; together they cover the three pairs.
  for (const TKqLexemInfo* n : a) EXPECT_FALSE(b.count(n) || c.count(n));
  for (const TKqLexemInfo* n : b) EXPECT_FALSE(c.count(n));

  // Names are matched without regard to case: "version" finds "Version".
  TKqLexemInfo* version = first.GetItem("version");
  // Writing Value directly does not touch the status, so the node's null flag is cleared by hand
  // and MarkParentsNotNull does the same for the ancestors.
  version->Value = {0x02};
  version->Status.Exclude(lsIsNull);
  version->MarkParentsNotNull();
  first.GetItem("Items")->SetItemCount(2);

  EXPECT_EQ(Render(*second.Tree), pristine);
  EXPECT_EQ(Render(cached), pristine);
  // Render prints neither values nor item counts, so changes of those kinds leaking into the
  // second copy need checks of their own.
  EXPECT_TRUE(second.GetItem("Version")->Value.empty());
  EXPECT_EQ(second.GetItem("Items")->GetItemCount(), 0);
  // Cloning must set Parent in the clone without redirecting the original's links.
  EXPECT_EQ(cached.Lexem(0)->Parent, &cached);
  EXPECT_FALSE(first.GetRoot()->GetIsNull());

  // A compiler that compiles again drops its first tree.
  first.Compile(slot);
  // The n letters removed from Version and its ancestors are back, so the second compile started
  // from the cached tree and not from the changed one.
  EXPECT_EQ(Render(*first.Tree), pristine);
}

TEST_F(ASN1CompilerTest, EightThreadsCompileOneTemplateAtOnce) {
  TKqASN1TemplateSlot slot(
      "SEQ {\"TBS\" SEQ {\"Version\" OPTIONAL [0] INT, \"Serial\" INT, \"Issuer\" SEQ[] {SET[] {SEQ {\"T\" OID, "
      "\"V\" ANY}}}, \"Validity\" SEQ {\"NotBefore\" CHOICE {UTCTIME, GENTIME}, \"NotAfter\" CHOICE {UTCTIME, "
      "GENTIME}}, \"Key\" SEQ {\"Alg\" SEQ {\"Algorithm\" OID(1.2.840.113549.1.1.1), \"P\" OPTIONAL ANY}, "
      "\"Bits\" BIT}}}");
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<TKqASN1Compiler>> compilers;
  // The compilers exist before the first thread starts, so the vector is not resized while threads
  // index it and each thread touches one element of its own.
  for (int i = 0; i < kThreads; ++i) compilers.push_back(std::make_unique<TKqASN1Compiler>());
  // Holds the threads back until the eighth has arrived, so that they race for the first
  // compilation of the slot instead of finding it done.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      compilers[static_cast<size_t>(i)]->Compile(slot);
      // Each thread works on its own copy.
      compilers[static_cast<size_t>(i)]->GetItem("Serial")->Value = {static_cast<uint8_t>(i)};
    });
  }
  // Joining comes before any reading: it makes the threads' writes visible here and ends their use
  // of the slot.
  for (auto& t : threads) t.join();
  std::set<const TKqLexemInfo*> seen;
  const std::string want = Render(slot.Compiled());
  for (int i = 0; i < kThreads; ++i) {
    TKqASN1Compiler& c = *compilers[static_cast<size_t>(i)];
    ASSERT_TRUE(c.Tree);
    // Equal texts are expected although the threads wrote to Serial, because Render prints no
    // values and assigning Value leaves the flags as they were.
    EXPECT_EQ(Render(*c.Tree), want);
    EXPECT_EQ(c.GetItem("Serial")->Value, TBytes{static_cast<uint8_t>(i)});
    std::set<const TKqLexemInfo*> nodes;
    CollectNodes(*c.Tree, nodes);
    // The insert fails when a node was already seen in an earlier compiler's tree, which would
    // mean two threads had been given the same node.
    for (const TKqLexemInfo* n : nodes) EXPECT_TRUE(seen.insert(n).second);
  }
}

TEST_F(ASN1CompilerTest, ArrayItems) {
  // Three shapes to compare: an array with an element template in braces, an array without one,
  // and a plain SEQ that is no array.
  TKqASN1TemplateSlot slot("SEQ {\"L\" SEQ[] {\"X\" INT, \"Y\" OPTIONAL BOOL}, \"Ints\" INT[], \"S\" SEQ {INT}}");
  TKqASN1Compiler compiler;
  compiler.Compile(slot);
  TKqLexemInfo* list = compiler.GetItem("L");
  EXPECT_EQ(list->GetItemCount(), 0);
  ExpectKqError(seInvalidInputArgs, [&] { list->GetItem(0); }, "no items");

  list->SetItemCount(3);
  ASSERT_EQ(list->GetItemCount(), 3);
  for (int i = 0; i < 3; ++i) {
    TKqLexemInfo* item = list->GetItem(i);
    EXPECT_EQ(item->Parent, list);
    // An item is a clone that has lost the array marker: it keeps the array's name, tag and
    // element template but is an ordinary container, so it renders as "L:SEQ" and not "L:SEQ[]".
    EXPECT_TRUE(item->GetClass() == TKqComplexLexemInfo::Class());
    EXPECT_EQ(Render(*item), "L:SEQ 30 n {X:INT 02 n, Y:BOOL 01 no}");
    ExpectParentsLinked(*item);
  }
  // With three items the valid indexes are 0 to 2, so 3 and -1 test the first value beyond either
  // end.
  ExpectKqError(seInvalidInputArgs, [&] { list->GetItem(3); }, "past the end");
  ExpectKqError(seInvalidInputArgs, [&] { list->GetItem(-1); }, "negative");

  // Different values mark the items, so the checks after trimming can tell which ones were kept.
  list->GetItem(0)->GetLexem("X")->Value = {1};
  list->GetItem(1)->GetLexem("X")->Value = {2};
  list->GetItem(2)->GetLexem("X")->Value = {3};
  // Searching from the array searches its items, the first hit wins.
  EXPECT_EQ(list->GetLexem("x")->Value, TBytes{1});

  list->SetItemCount(2);  // trims from the end
  ASSERT_EQ(list->GetItemCount(), 2);
  EXPECT_EQ(list->GetItem(0)->GetLexem("X")->Value, TBytes{1});
  EXPECT_EQ(list->GetItem(1)->GetLexem("X")->Value, TBytes{2});
  list->SetItemCount(4);  // appends fresh clones
  EXPECT_TRUE(list->GetItem(2)->GetLexem("X")->Value.empty());  // not the trimmed item
  EXPECT_TRUE(list->GetItem(3)->GetLexem("X")->Value.empty());
  list->SetItemCount(0);
  EXPECT_EQ(list->GetItemCount(), 0);
  // A negative count raises no error and leaves the array empty.
  list->SetItemCount(-1);
  EXPECT_EQ(list->GetItemCount(), 0);

  // INT[] has no element template to clone and the plain SEQ is no array, so neither can grow.
  // Asking for the count is harmless on a non-array and gives 0, while GetItem is an error there.
  ExpectKqError(seCannotConvert, [&] { compiler.GetItem("Ints")->SetItemCount(1); }, "INT[]");
  ExpectKqError(seCannotConvert, [&] { compiler.GetItem("S")->SetItemCount(1); }, "plain SEQ");
  ExpectKqError(seInvalidInputArgs, [&] { compiler.GetItem("S")->GetItem(0); }, "GetItem on a SEQ");
  EXPECT_EQ(compiler.GetItem("S")->GetItemCount(), 0);
  ExpectKqError(seInvalidInputArgs, [&] { compiler.GetItem("Ints")->GetItem(0); }, "GetItem, no items");
}

TEST_F(ASN1CompilerTest, ChoiceSelectionAndLookup) {
  TKqASN1TemplateSlot slot(
      "SEQ {\"Id\" CHOICE {\"IssuerAndSerial\" SEQ {\"Serial\" INT}, \"Ski\" [0] IMPLICIT OCTSTR}, "
      "\"Time\" CHOICE {UTCTIME, GENTIME}, \"Any\" ANY, \"Int\" INT}");
  TKqASN1Compiler compiler;
  compiler.Compile(slot);
  // This pointer stays on the CHOICE node itself. Once an alternative is selected, GetItem("Id")
  // answers with the alternative, so choosing again has to go through the pointer.
  TKqLexemInfo* id = compiler.GetItem("Id");
  EXPECT_EQ(id->DataType, dtChoice);
  // Without a selection the CHOICE stands for itself.
  EXPECT_EQ(id->GetActualLexem(), id);
  ExpectKqError(seInvalidInputArgs, [&] { id->SelectChoice("Nope"); }, "unknown alternative");
  // A collapsed CHOICE holds a set of types and no child nodes, so there is nothing to select by
  // name.
  ExpectKqError(seInvalidInputArgs, [&] { compiler.GetItem("Time")->SelectChoice("UTCTIME"); }, "simple choice");
  ExpectKqError(seInvalidInputArgs, [&] { compiler.GetItem("Int")->SelectChoice("Int"); }, "not a choice");
  ExpectKqError(seInvalidInputArgs, [&] { compiler.GetRoot()->SelectChoice("Id"); }, "SEQ");

  id->SelectChoice("ski");
  TKqLexemInfo* ski = compiler.GetItem("Id");
  EXPECT_EQ(ski->Name, "Ski");
  EXPECT_EQ(ski->Tag, 0x80);
  EXPECT_EQ(id->GetActualLexem(), ski);
  // A later selection replaces the earlier one, again without regard to case.
  id->SelectChoice("ISSUERANDSERIAL");
  EXPECT_EQ(compiler.GetItem("Id")->Name, "IssuerAndSerial");
  // With a selection, the search goes into the chosen alternative only.
  EXPECT_EQ(compiler.GetItem("Serial")->Parent, compiler.GetItem("Id"));

  // Caught by hand so that the message, which quotes the requested name, can be compared along
  // with the code.
  try {
    compiler.GetItem("Missing");
    ADD_FAILURE() << "found Missing";
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, seLexemNotFound);
    EXPECT_STREQ(e.what(), "Lexem 'Missing' not found");
  }
  // The search looks below the node and does not count the node itself, so a leaf does not even
  // find its own name.
  ExpectKqError(seLexemNotFound, [&] { compiler.GetItem("Int")->FindLexem("Int"); }, "plain node");
}

TEST_F(ASN1CompilerTest, SetDataTypeOnlyOnAny) {
  TKqASN1TemplateSlot slot("SEQ {\"Any\" ANY, \"Int\" INT}");
  TKqASN1Compiler compiler;
  compiler.Compile(slot);
  TKqLexemInfo* any = compiler.GetItem("Any");
  // Once set, the node is no longer ANY, which is why the second call is refused just like a call
  // on a node typed by the template.
  any->SetDataType(dtUTF8String);
  EXPECT_EQ(any->GetDataType(), dtUTF8String);
  ExpectKqError(seDataTypeIsSet, [&] { any->SetDataType(dtInteger); }, "twice");
  ExpectKqError(seDataTypeIsSet, [&] { compiler.GetItem("Int")->SetDataType(dtBoolean); }, "typed node");
  EXPECT_EQ(compiler.GetItem("Int")->GetDataType(), dtInteger);
}

TEST_F(ASN1CompilerTest, NothingCompiled) {
  TKqASN1Compiler compiler;
  EXPECT_EQ(compiler.GetRoot(), nullptr);
  // Before any compile a lookup returns null, whereas on a compiled tree an unknown name raises
  // seLexemNotFound.
  EXPECT_EQ(compiler.GetItem("Anything"), nullptr);
}

TEST_F(ASN1CompilerTest, TheCacheNeedsTheLibrary) {
  // The slot below can still be created while the library is stopped; the error comes when it is
  // compiled.
  PkiLibraryStop();
  TKqASN1TemplateSlot slot("INT");
  TKqASN1Compiler compiler;
  ExpectKqError(seObjNotReady, [&] { compiler.Compile(slot); }, "stopped library");
  // Restarting must come before the second compile, which uses the same slot: the refusal must not
  // have spoiled it.
  PkiLibraryStart();
  compiler.Compile(slot);
  EXPECT_EQ(compiler.GetRoot()->DataType, dtInteger);
}

}  // namespace
}  // namespace tavrin

// The leaf values of the JSON tree: kinds and initial sizes, string sizes
// under both text forms, the abstract string operations, scalar payloads, the
// composite values' children (paths, search order, cloning, replacement), and
// the quoting and ObjectId hex routines.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/clr_exceptions.h"
#include "json/json_leaves.h"
#include "json/json_test_util.h"
#include "json/json_text.h"

namespace tavrin::json {
namespace {

// The leaf classes and the composites sit in separate tables because GetValuePtr answers
// differently: a leaf returns an address or nullptr, which a bool can record, while a composite
// throws.
TEST(JsonLeaves, EachClassStartsWithItsKindSizeAndPayload) {
  struct Case {
    std::function<std::unique_ptr<TCRJSONValue>()> make;
    TCRJSONTag tag;
    // Size of a value that was only constructed. Empty strings already count their terminator, 1
    // byte for the narrow form and 2 for the wide one. A number starts as the text "0" and so
    // takes 2.
    int32_t size;
    bool hasPayload;  // GetValuePtr gives an address (false: nullptr)
  };
  const Case cases[] = {
      {[] { return std::make_unique<TCRJSONNull>(nullptr); }, jtNull, 0, false},
      {[] { return std::make_unique<TCRJSONUndefined>(nullptr); }, jtUndefined, 4, false},
      {[] { return std::make_unique<TCRJSONMinKey>(nullptr); }, jtMinKey, 1, false},
      {[] { return std::make_unique<TCRJSONMaxKey>(nullptr); }, jtMaxKey, 1, false},
      {[] { return std::make_unique<TCRJSONAnsiString>(nullptr); }, jtString, 1, false},
      {[] { return std::make_unique<TCRJSONWideString>(nullptr); }, jtString, 2, false},
      {[] { return std::make_unique<TCRJSONNumber>(nullptr); }, jtNumber, 2, true},
      {[] { return std::make_unique<TCRJSONDecimal128>(nullptr); }, jtDecimal128, 2, true},
      {[] { return std::make_unique<TCRJSONBoolean>(nullptr); }, jtBoolean, 1, true},
      {[] { return std::make_unique<TCRJSONObjectId>(nullptr); }, jtObjectId, 0, true},
      {[] { return std::make_unique<TCRJSONInt32>(nullptr); }, jtInt32, 4, true},
      {[] { return std::make_unique<TCRJSONInt64>(nullptr); }, jtInt64, 8, true},
      {[] { return std::make_unique<TCRJSONDateTime>(nullptr); }, jtDateTime, 8, true},
      {[] { return std::make_unique<TCRJSONDouble>(nullptr); }, jtDouble, 0, true},
      {[] { return std::make_unique<TCRJSONBytes>(nullptr); }, jtBytes, 0, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TCRJSONValue> v = c.make();
    // The class name is streamed into the failure text because the same line checks each row of
    // the table.
    EXPECT_EQ(v->Tag(), c.tag) << v->ClassName();
    EXPECT_EQ(v->Size(), c.size) << v->ClassName();
    EXPECT_EQ(v->GetValuePtr() != nullptr, c.hasPayload) << v->ClassName();
    // A clone keeps the class.
    EXPECT_STREQ(v->Clone(nullptr, nullptr)->ClassName(), v->ClassName());
  }
  const std::function<std::unique_ptr<TCRJSONValue>()> composites[] = {
      [] { return std::make_unique<TCRJSONJavaCode>(nullptr); },
      [] { return std::make_unique<TCRJSONJavaScopeCode>(nullptr); },
      [] { return std::make_unique<TCRJSONRegex>(nullptr); },
      [] { return std::make_unique<TCRJSONTimestamp>(nullptr); },
      [] { return std::make_unique<TCRJSONBinary>(nullptr); },
      [] { return std::make_unique<TCRJSONDBPointer>(nullptr); },
  };
  // Paired with composites by index, so both arrays must keep the same order and length. The loop
  // bound comes from composites alone.
  const TCRJSONTag compositeTags[] = {jtJavaCode, jtJavaScopeCode, jtRegex, jtTimestamp, jtBinary, jtDBPointer};
  for (size_t i = 0; i < std::size(composites); ++i) {
    std::unique_ptr<TCRJSONValue> v = composites[i]();
    EXPECT_EQ(v->Tag(), compositeTags[i]);
    EXPECT_EQ(v->Size(), 0);
    // A composite holds child values and has no single buffer whose address it could hand out, so
    // the call raises an exception instead of returning nullptr.
    EXPECT_THROW(v->GetValuePtr(), Exception) << v->ClassName();
  }
}

// The narrow class counts UTF-8 bytes plus one, the wide class counts UTF-16 units plus one and
// doubles the sum. The setters convert from either form, so the size follows from the class and
// not from the setter used.
TEST(JsonLeaves, StringSizesCountTheStoredFormWithItsTerminator) {
  TCRJSONAnsiString ansi(nullptr);
  // With nothing stored there is no buffer to point at, although Size already reports the
  // terminator.
  EXPECT_EQ(ansi.GetValuePtr(), nullptr);
  ansi.SetAsAnsiString("abc");
  EXPECT_EQ(ansi.Size(), 4);
  EXPECT_EQ(*static_cast<char*>(ansi.GetValuePtr()), 'a');
  ansi.SetAsWideString(u"\u00E9\U0001D11E");  // 2 + 4 UTF-8 bytes
  // 2 + 4 bytes of text and 1 for the terminator make 7; the source literal was three UTF-16
  // units.
  EXPECT_EQ(ansi.Size(), 7);
  EXPECT_EQ(ansi.GetAsWideString(), u"\u00E9\U0001D11E");

  TCRJSONWideString wide(nullptr);
  wide.SetAsAnsiString("abc");
  // Three units and the terminator at 2 bytes each: (3 + 1) * 2 = 8.
  EXPECT_EQ(wide.Size(), 8);
  wide.SetStringValue("\xC3\xA9\xF0\x9D\x84\x9E");  // one unit + a surrogate pair
  // (1 + 2 + 1) * 2 = 8, the same size as "abc" had, so this check alone would not show that the
  // text changed. The reads that follow do.
  EXPECT_EQ(wide.Size(), 8);
  EXPECT_EQ(wide.GetStringValue(), "\xC3\xA9\xF0\x9D\x84\x9E");
  EXPECT_EQ(wide.GetAsString(), "\xC3\xA9\xF0\x9D\x84\x9E");
  EXPECT_EQ(*static_cast<char16_t*>(wide.GetValuePtr()), u'\u00E9');

  // AllocateValue takes a length and Size then returns it as given, with nothing added for a
  // terminator. After AllocateValue(5) both Size and the text length are 5, whereas setting a text
  // of five characters would give a Size of 6.
  ansi.AllocateValue(5);
  EXPECT_EQ(ansi.Size(), 5);
  EXPECT_EQ(ansi.GetAsAnsiString().size(), 5u);
  // For the wide form the argument counts units, not bytes: 3 gives a text of three units, and
  // Size reports 3 instead of a byte count.
  wide.AllocateValue(3);
  EXPECT_EQ(wide.Size(), 3);
  EXPECT_EQ(wide.GetAsWideString().size(), 3u);
  EXPECT_THROW(ansi.AllocateValue(-1), JSONException);
}

TEST(JsonLeaves, TheAbstractStringNamesTheOperationToOverride) {
  TCRJSONString s(nullptr);
  // Messages are compared letter for letter. The getters are called a function and the setters a
  // procedure, so a changed wording in the base class must be repeated here.
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { s.GetAsAnsiString(); }, "The TCRJSONString.GetAsAnsiString function must be overriden"},
      {[&] { s.SetAsAnsiString("x"); }, "The TCRJSONString.SetAsAnsiString procedure must be overriden"},
      {[&] { s.GetAsWideString(); }, "The TCRJSONString.GetAsWideString function must be overriden"},
      {[&] { s.SetAsWideString(u"x"); }, "The TCRJSONString.SetAsWideString procedure must be overriden"},
  };
  for (const auto& [run, message] : cases) {
    // A try block is used in place of EXPECT_THROW because the message matters too. ADD_FAILURE is
    // not fatal, so the remaining rows still run when one call returns normally.
    try {
      run();
      ADD_FAILURE() << message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), message);
    }
  }
}

// A number is kept as its text together with a kind tag. Clone and Assign have to carry both, or
// "1.25" could come back labelled as an integer.
TEST(JsonLeaves, NumbersAndStringsCloneAndAssignTheirText) {
  TCRJSONNumber fresh(nullptr);
  EXPECT_EQ(fresh.GetAsString(), "0");
  EXPECT_EQ(fresh.Kind(), jtInt32);

  TCRJSONNumber number(nullptr, "1.25", jtDouble);
  std::unique_ptr<TCRJSONValue> copy = number.Clone(nullptr, nullptr);
  // Clone returns the base type, and Kind is reached through the derived one. The assertion after
  // the cast stops the test before a null pointer is used.
  auto* typed = dynamic_cast<TCRJSONNumber*>(copy.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->GetAsString(), "1.25");
  EXPECT_EQ(typed->Kind(), jtDouble);
  // The target already holds "0" with kind jtInt32, so the next two checks show that both parts
  // were overwritten.
  fresh.Assign(number);
  EXPECT_EQ(fresh.GetAsString(), "1.25");
  EXPECT_EQ(fresh.Kind(), jtDouble);

  TCRJSONWideString wide(nullptr, "\xC3\xA9t\xC3\xA9");
  std::unique_ptr<TCRJSONValue> wideCopy = wide.Clone(nullptr, nullptr);
  EXPECT_STREQ(wideCopy->ClassName(), "TCRJSONWideString");
  // The text is 5 bytes in UTF-8 but three UTF-16 units, hence (3 + 1) * 2 = 8.
  EXPECT_EQ(wideCopy->Size(), 8);
  TCRJSONAnsiString ansi(nullptr);
  ansi.Assign(wide);  // across the two text forms
  EXPECT_EQ(ansi.GetAsString(), "\xC3\xA9t\xC3\xA9");
  // 5 bytes plus the terminator. Assign converted the text, since copying the wide buffer would
  // have carried over its size of 8.
  EXPECT_EQ(ansi.Size(), 6);

  TCRJSONDecimal128 decimal(nullptr);
  decimal.SetStringValue("-1.5E-7");
  std::unique_ptr<TCRJSONValue> decimalCopy = decimal.Clone(nullptr, nullptr);
  EXPECT_STREQ(decimalCopy->ClassName(), "TCRJSONDecimal128");
  // The exponent form is handed back as it was written, with no rounding or reformatting on the
  // way.
  EXPECT_EQ(decimalCopy->GetAsString(), "-1.5E-7");
}

TEST(JsonLeaves, ScalarsKeepTheirPayloadAndSize) {
  TCRJSONObjectId id(nullptr);
  id.SetValue(HexToObjectId("0102030405060708090a0b0c"));
  // The size was 0 until a value was set and is now the 12 bytes given by 24 hex digits.
  EXPECT_EQ(id.Size(), 12);
  // The last digit pair lands in the last byte, so the bytes are stored in reading order.
  EXPECT_EQ(static_cast<uint8_t*>(id.GetValuePtr())[11], 0x0C);

  TCRJSONInt64 big(nullptr);
  *static_cast<int64_t*>(big.GetValuePtr()) = -5;  // how the BSON reader fills it
  // The value written through the pointer is visible here, which shows that GetValuePtr exposes
  // the live storage and not a copy.
  EXPECT_EQ(big.Value(), -5);
  big.SetValue(1);
  EXPECT_EQ(big.Size(), 8);
  TCRJSONInt64 other(nullptr);
  other.Assign(big);
  EXPECT_EQ(other.Value(), 1);

  TCRJSONBoolean flag(nullptr, true);
  *static_cast<uint8_t*>(flag.GetValuePtr()) = 2;  // any non-zero byte stays true
  // Value tests the byte against zero. Comparing it with 1 would turn the stored 2 into false.
  EXPECT_TRUE(flag.Value());
  TCRJSONBoolean copy(nullptr);
  copy.Assign(flag);
  EXPECT_TRUE(copy.Value());

  TCRJSONBytes bytes(nullptr);
  EXPECT_EQ(bytes.GetValuePtr(), nullptr);
  // SetSize allocates the buffer, after which GetValuePtr is no longer null.
  bytes.SetSize(3);
  EXPECT_EQ(bytes.GetValue().size(), 3u);
  ASSERT_NE(bytes.GetValuePtr(), nullptr);
  bytes.SetValue({1, 2});
  // SetValue replaces the buffer together with its size, so the earlier 3 does not linger.
  EXPECT_EQ(bytes.Size(), 2);
  EXPECT_THROW(bytes.SetSize(-1), JSONException);
  TCRJSONBytes assigned(nullptr);
  assigned.Assign(bytes);
  EXPECT_EQ(assigned.GetValue(), (TBytes{1, 2}));
  EXPECT_EQ(assigned.Size(), 2);
}

using testing::Int;
using testing::Text;

// The composites are added to the root first and filled afterwards through borrowed pointers. The
// root owns them, so these pointers are good for as long as it lives.
TEST(JsonLeaves, CompositeChildrenTakeFixedSuffixesAndAreFoundInOrder) {
  TCRJSONObject root(nullptr);
  auto* code = &testing::Add<TCRJSONJavaScopeCode>(root, "js");
  code->SetCode(Text("f()"));
  code->SetScope(std::make_unique<TCRJSONObject>(nullptr));
  // The pair is given the scope object as its parent, so SetScope has to come before this line.
  // AddPair then takes ownership of the pair.
  auto scopePair = std::make_unique<TCRJSONPair>(code->Scope(), "v", false);
  scopePair->SetValue(Int(1));
  code->Scope()->AddPair(std::move(scopePair));
  auto* regex = &testing::Add<TCRJSONRegex>(root, "re");
  regex->SetPattern(Text("^a"));
  regex->SetOptions(Text("i"));
  auto* stamp = &testing::Add<TCRJSONTimestamp>(root, "ts");
  stamp->SetTime(Int(1));
  stamp->SetIncrement(Int(2));
  auto* binary = &testing::Add<TCRJSONBinary>(root, "bin");
  binary->SetSubtype(Int(4));
  binary->SetData(std::make_unique<TCRJSONBytes>(nullptr));
  auto* pointer = &testing::Add<TCRJSONDBPointer>(root, "ptr");
  pointer->SetRef(Text("coll"));
  pointer->SetId(std::make_unique<TCRJSONObjectId>(nullptr));

  // The path is set on the root after the tree is complete, and the children derive theirs from
  // it: "doc", then the member name "js", then the fixed suffix "code" give "doc.js.code".
  root.SetPath("doc");
  const std::pair<const char*, TCRJSONValue*> expected[] = {
      {"doc.js.code", code->Code()},      {"doc.js.scope", code->Scope()},
      {"doc.js.scope.v", code->Scope()->Pairs().GetItem(0)->Value()},
      {"doc.re.regex", regex->Pattern()}, {"doc.re.options", regex->Options()},
      {"doc.ts.t", stamp->Time()},        {"doc.ts.i", stamp->Increment()},
      {"doc.bin.binary", binary->Data()}, {"doc.bin.type", binary->Subtype()},
      {"doc.ptr.ref", pointer->Ref()},    {"doc.ptr.id", pointer->GetId()},
  };
  for (const auto& [path, value] : expected) {
    EXPECT_EQ(value->Path(), path);
    // Compares pointers, so the search must return that very node and not one with an equal value.
    EXPECT_EQ(FindByPath(&root, path), value) << path;
    EXPECT_NE(value->Parent(), nullptr) << path;
  }
  // A bare member name inside the scope is still found at depth.
  EXPECT_EQ(FindByPath(&root, "V"), code->Scope()->Pairs().GetItem(0)->Value());

  // A clone rebuilds every child with the same paths and contents.
  std::unique_ptr<TCRJSONValue> copy = root.Clone(nullptr, nullptr);
  // The path may leave out the root's own "doc", while the lookup of "doc.js" below spells it out.
  auto* copiedStamp = dynamic_cast<TCRJSONTimestamp*>(FindByPath(copy.get(), "ts"));
  ASSERT_NE(copiedStamp, nullptr);
  EXPECT_EQ(copiedStamp->Increment()->Value(), 2);
  // The copied child must point at the copied timestamp. A parent left pointing into the original
  // tree would dangle once that tree is gone.
  EXPECT_EQ(copiedStamp->Increment()->Parent(), copiedStamp);
  auto* copiedCode = dynamic_cast<TCRJSONJavaScopeCode*>(FindByPath(copy.get(), "doc.js"));
  ASSERT_NE(copiedCode, nullptr);
  EXPECT_EQ(copiedCode->Code()->GetAsString(), "f()");
  auto* copiedV = dynamic_cast<TCRJSONInt32*>(FindByPath(copy.get(), "doc.js.scope.v"));
  ASSERT_NE(copiedV, nullptr);
  EXPECT_EQ(copiedV->Value(), 1);
}

TEST(JsonLeaves, CompositeAssignCopiesEachChildAndReplacedChildrenAreFreed) {
  TCRJSONBinary source(nullptr);
  source.SetSubtype(Int(128));
  auto data = std::make_unique<TCRJSONBytes>(nullptr);
  data->SetValue({9, 8, 7});
  source.SetData(std::move(data));

  TCRJSONBinary target(nullptr);
  target.SetSubtype(Int(0));
  target.SetData(std::make_unique<TCRJSONBytes>(nullptr));
  target.SetData(std::make_unique<TCRJSONBytes>(nullptr));  // the first one is freed
  // The target already has children with other contents, so the checks below show that Assign
  // overwrites them and does not merely fill gaps.
  target.Assign(source);
  EXPECT_EQ(target.Subtype()->Value(), 128);
  EXPECT_EQ(target.Data()->GetValue(), (TBytes{9, 8, 7}));
  EXPECT_EQ(target.Data()->Size(), 3);

  TCRJSONDBPointer pointer(nullptr);
  pointer.SetRef(Text("a"));
  pointer.SetRef(Text("b"));
  pointer.SetId(std::make_unique<TCRJSONObjectId>(nullptr));
  // Setting null removes the child that was there and leaves the sibling alone: Ref still reads
  // "b".
  pointer.SetId(nullptr);
  EXPECT_EQ(pointer.GetId(), nullptr);
  EXPECT_EQ(pointer.Ref()->GetAsString(), "b");
}

// The accepted forms are bare digits, quoted digits and the $oid object. Digits may be in either
// case, and spaces around or between them are skipped.
TEST(JsonText, HexToObjectIdAcceptsTheThreeWrittenForms) {
  const TObjectIdBytes expected = {0x50, 0x7F, 0x1F, 0x77, 0xBC, 0xF8, 0x6C, 0xD7, 0x99, 0x43, 0x90, 0x11};
  for (const char* text : {"507f1f77bcf86cd799439011", "507F1F77BCF86CD799439011", "\"507f1f77bcf86cd799439011\"",
                           "{\"$oid\" : \"507f1f77bcf86cd799439011\"}", "{\"$oid\":\"507F1F77bcf86cd799439011\"}",
                           " 507f1f77 bcf86cd7 99439011 "})
    EXPECT_EQ(HexToObjectId(text), expected) << text;
  // The output is upper case whichever case was read, so a lower-case id does not come back letter
  // for letter.
  EXPECT_EQ(BytesToHex(expected.data(), expected.size()), "507F1F77BCF86CD799439011");

  // In order: 23 digits, 25 digits, a letter that is not hex, nothing, the key in the wrong case,
  // and a 0x prefix. The last has 24 hex digits if the x is skipped, so the x itself must cause
  // the refusal.
  for (const char* text : {"507f1f77bcf86cd79943901", "507f1f77bcf86cd7994390111", "507f1f77bcf86cd79943901g",
                           "", "{\"$OID\": \"507f1f77bcf86cd799439011\"}", "0x07f1f77bcf86cd799439011"}) {
    try {
      HexToObjectId(text);
      ADD_FAILURE() << text;
    } catch (const JSONException& e) {
      EXPECT_EQ(e.Message(), "Invalid ObjectId") << text;
    }
  }
}

TEST(JsonText, BytesToHexIsUpperCaseHighHalfFirst) {
  const uint8_t bytes[] = {0x0A, 0xFF};
  // 0x0A keeps its leading zero, giving two characters per byte.
  EXPECT_EQ(BytesToHex(bytes, 2), "0AFF");
  EXPECT_EQ(BytesToHex(bytes, 0), "");
}

TEST(JsonText, QuotingLooksAtBothEnds) {
  struct Case {
    const char* text;
    bool quoted;
    const char* quote;
    const char* unquote;
  };
  // A text counts as quoted when it has a quote at both ends and at least two characters. A lone
  // quote therefore fails the test and gets a further pair around it. QuoteString leaves a quoted
  // text alone, so calling it twice adds nothing.
  const Case cases[] = {
      {"abc", false, "\"abc\"", "abc"},
      {"\"abc\"", true, "\"abc\"", "abc"},
      {"\"\"", true, "\"\"", ""},
      {"\"", false, "\"\"\"", "\""},
      {"\"abc", false, "\"\"abc\"", "\"abc"},
      {"", false, "\"\"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsQuoted(c.text), c.quoted) << c.text;
    EXPECT_EQ(QuoteString(c.text), c.quote) << c.text;
    EXPECT_EQ(UnquoteString(c.text), c.unquote) << c.text;
  }
}

}  // namespace
}  // namespace tavrin::json

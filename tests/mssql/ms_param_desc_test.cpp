// SQL Server parameter descriptions: the value a parameter holds after
// SetValue for each data type and direction, the failures that must leave
// the old value, and large-object parameters holding blobs.
#include "mssql/ms_param_desc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "access/cr_command.h"
#include "base/encoding.h"
#include "memdata/blob.h"
#include "mssql/ms_types.h"

namespace tavrin {
namespace {

// A variant as "kind:value", so a table can say what is held.
std::string Describe(const Variant& v) {
  // Empty, null and byte arrays are settled before the switch, which then deals only with single
  // values.
  if (v.IsEmpty()) return "empty";
  if (v.IsNull()) return "null";
  if (VarIsArrayOfBytes(v)) {
    std::string s = "bytes:";
    // Two hex digits and the terminator fit into this buffer, as each byte is printed on its own.
    char hex[4];
    for (uint8_t b : v.Bytes()) {
      std::snprintf(hex, sizeof hex, "%02X", b);
      s += hex;
    }
    return s;
  }
  switch (v.VarType()) {
    case varString: return "str:" + v.AsString();
    // Both wide string kinds get the same prefix, so the tables below cannot tell them apart.
    case varOleStr:
    case varUString: return "wstr:" + Utf8EncodeWide(v.AsWideString());
    // The integer kinds are all read as 64 bits; only the prefix shows the width held, so a value
    // stored with the wrong width still fails a comparison.
    case varInt64: return "int64:" + std::to_string(v.AsInt64());
    case varInteger: return "int32:" + std::to_string(v.AsInt64());
    case varSmallint: return "int16:" + std::to_string(v.AsInt64());
    case varDouble: return "double:" + v.AsString();
    case varBoolean: return std::string("bool:") + (v.AsBoolean() ? "1" : "0");
    default: return "kind" + std::to_string(v.VarType()) + ":" + v.AsString();
  }
}

TEST(MSParamDesc, SetValueGivesEachTypeTheValueItsWriterExpects) {
  struct Case {
    const char* what;
    TDataType type;
    TParamDirection dir;
    Variant value;
    std::string held;
  };
  // Dates lose their fraction toward zero, so -1.5 gives -1, not -2. Integers become bytes at
  // their own width, high byte first: int16 0x0102 gives 0102 and int8 -2 gives FE. Text becomes
  // its UTF-8 bytes, while floats and booleans are left alone. String and XML types convert only
  // for input parameters; the memo rows show conversion for output too.
  const Case cases[] = {
      {"date keeps whole days", dtDate, pdInput, Variant(2.75), "int64:2"},
      {"negative date cut toward zero", dtDate, pdInput, Variant(-1.5), "int64:-1"},
      {"date-time value", dtDate, pdOutput, Variant::FromDate(45000.999), "int64:45000"},
      {"int32 into varbytes", dtVarBytes, pdInput, Variant(int32_t{1}), "bytes:00000001"},
      {"int16 into varbytes", dtVarBytes, pdInput, Variant(int16_t{0x0102}), "bytes:0102"},
      {"int8 into bytes", dtBytes, pdInput, Variant(int8_t{-2}), "bytes:FE"},
      {"uint8 into bytes", dtBytes, pdInput, Variant(uint8_t{0x80}), "bytes:80"},
      {"uint16 into bytes", dtBytes, pdInput, Variant(uint16_t{0xABCD}), "bytes:ABCD"},
      {"uint32 into bytes", dtBytes, pdInput, Variant(uint32_t{0x01020304}), "bytes:01020304"},
      {"int64 into bytes", dtBytes, pdInput, Variant(int64_t{-2}), "bytes:FFFFFFFFFFFFFFFE"},
      {"uint64 into bytes", dtVarBytes, pdInput, Variant(uint64_t{0x8000000000000001ull}), "bytes:8000000000000001"},
      {"text into bytes", dtBytes, pdInput, Variant(std::string("h\xc3\xa9")), "bytes:68C3A9"},
      {"wide text into bytes", dtVarBytes, pdInput, Variant(WideString(u"\u00e9\u20ac")), "bytes:C3A9E282AC"},
      {"bytes stay bytes", dtBytes, pdInput, Variant::FromBytes({1, 2}), "bytes:0102"},
      {"float into bytes stays", dtBytes, pdInput, Variant(1.5), "double:1.5"},
      {"boolean into bytes stays", dtBytes, pdInput, Variant(true), "bool:1"},
      {"input string from integer", dtString, pdInput, Variant(int32_t{12}), "str:12"},
      {"output string keeps integer", dtString, pdOutput, Variant(int32_t{12}), "int32:12"},
      {"in/out string keeps integer", dtString, pdInputOutput, Variant(int32_t{12}), "int32:12"},
      {"input wide string from integer", dtWideString, pdInput, Variant(int16_t{7}), "wstr:7"},
      {"input wide string from text", dtWideString, pdInput, Variant(std::string("\xc3\xa9")), "wstr:\xc3\xa9"},
      {"input xml from text", dtXML, pdInput, Variant(std::string("<a/>")), "wstr:<a/>"},
      {"output xml keeps text", dtXML, pdOutput, Variant(std::string("<a/>")), "str:<a/>"},
      {"output memo from integer", dtMemo, pdOutput, Variant(int32_t{5}), "str:5"},
      {"output wide memo from text", dtWideMemo, pdOutput, Variant(std::string("x")), "wstr:x"},
      {"blob from wide text", dtBlob, pdUnknown, Variant(WideString(u"\u00e9")), "str:\xc3\xa9"},
      {"input string keeps bytes", dtString, pdInput, Variant::FromBytes({0x41}), "bytes:41"},
      {"integer parameter keeps text", dtInt32, pdInput, Variant(std::string("12")), "str:12"},
      {"null stays null", dtDate, pdInput, Variant::Null(), "null"},
      {"null bytes stay null", dtBytes, pdInput, Variant::Null(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMSParamDesc p;
    // Type and direction are set before the value, because SetValue chooses the conversion from
    // them.
    p.SetDataType(c.type);
    p.SetParamType(c.dir);
    p.SetValue(c.value);
    EXPECT_EQ(Describe(p.GetValue()), c.held);
    // Conversion must not change nullness: the parameter is null exactly when the given value was.
    EXPECT_EQ(p.GetNull(), c.value.IsNull());
  }
}

// A blob holding Text (wide when Unicode), referenced by the variant.
Variant BlobValue(const TSharedRef<TBlob>& blob) {
  Variant v;
  // The variant refers to the blob and does not copy its text, so tests can compare blob addresses
  // and see changes made through either side.
  blob->ToVariant(v);
  return v;
}

TEST(MSParamDesc, BatchValuesAreStoredAsGiven) {
  TMSParamDesc p;
  p.SetDataType(dtDate);
  // As a single value, 1.5 in a date parameter would be cut to 1. In a batch it stays the double
  // 1.5.
  p.SetValue(ParamBatchOf({Variant(1.5), Variant(2.5), Variant::Null()}));
  ASSERT_EQ(p.GetArraySize(), 3);
  EXPECT_EQ(Describe(p.GetItemValue(0)), "double:1.5");
  EXPECT_TRUE(p.GetItemNull(2));

  // Blob items: each item's blob gives its own null state; a null first
  // blob neither makes the whole batch null nor is cleared by it.
  TSharedRef<TBlob> empty = MakeShared<TBlob>(false), full = MakeShared<TBlob>(false);
  // Only this blob gets text; the other is never written and so counts as null.
  full->SetAsString("x");
  TMSParamDesc lob;
  lob.SetDataType(dtMemo);
  lob.SetValue(ParamBatchOf({BlobValue(empty), BlobValue(full)}));
  ASSERT_EQ(lob.GetArraySize(), 2);
  EXPECT_TRUE(lob.GetItemNull(0));
  EXPECT_FALSE(lob.GetItemNull(1));
  // The first item is null, yet the parameter as a whole is not.
  EXPECT_FALSE(lob.GetNull());
  // Clearing the null flag must leave the blobs' contents alone, so the text is still there
  // afterwards.
  lob.SetNull(false);
  EXPECT_EQ(full->GetAsString(), "x");
}

TEST(MSParamDesc, AValueThatCannotBeAdjustedLeavesTheOldOne) {
  // None of these has a day number: NaN and infinity are not finite, 1e300 is far beyond the
  // 64-bit range, and the text is no date.
  const Variant bad[] = {Variant(std::numeric_limits<double>::quiet_NaN()),
                         Variant(std::numeric_limits<double>::infinity()), Variant(1e300),
                         Variant(std::string("not a date"))};
  for (const Variant& v : bad) {
    SCOPED_TRACE(Describe(v));
    TMSParamDesc p;
    p.SetDataType(dtDate);
    // Gives the parameter a known old value, held as int64 3. The failing call must convert before
    // it stores anything, or this value or the null flag would be lost.
    p.SetValue(Variant(3.0));
    EXPECT_ANY_THROW(p.SetValue(v));
    EXPECT_EQ(Describe(p.GetValue()), "int64:3");
    EXPECT_FALSE(p.GetNull());
  }
}

TEST(MSParamDesc, LargeObjectsReadAsTheirBlobText) {
  struct Case {
    TDataType type;
    TParamDirection dir;
    bool unicode;
  };
  // The unicode flag belongs to the blob and not to the data type. The last row shows this: an XML
  // parameter with a non-Unicode blob reads as a plain string.
  const Case cases[] = {{dtMemo, pdInput, false},     {dtWideMemo, pdOutput, true}, {dtBlob, pdInput, false},
                        {dtXML, pdInput, true},       {dtXML, pdOutput, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TSharedRef<TBlob> blob = MakeShared<TBlob>(c.unicode);
    if (c.unicode)
      blob->SetAsWideString(u"t\u00e9xt");
    else
      blob->SetAsString("t\xc3\xa9xt");
    TMSParamDesc p;
    p.SetDataType(c.type);
    p.SetParamType(c.dir);
    p.SetValue(BlobValue(blob));
    // Not converted to text: the parameter holds the blob itself.
    EXPECT_EQ(p.GetObject(), blob.get());
    EXPECT_FALSE(p.GetNull());
    // GetValue returns the text in the blob's own form, wide or not, even though the parameter was
    // given a reference.
    EXPECT_EQ(Describe(p.GetValue()), std::string(c.unicode ? "wstr:" : "str:") + "t\xc3\xa9xt");

    // Null sets clear the blob; the parameter then reads as null.
    p.SetNull(true);
    EXPECT_TRUE(p.GetNull());
    EXPECT_EQ(blob->GetSize(), 0);
    EXPECT_TRUE(blob->IsNull());
    // Setting null empties the blob but does not detach it: the parameter still holds the same
    // object.
    EXPECT_EQ(p.GetObject(), blob.get());
  }
}

TEST(MSParamDesc, ABlobWithNoBytesMarkedNullReadsAsNull) {
  TMSParamDesc p;
  p.SetDataType(dtMemo);
  // Gives the parameter a blob of its own without any value being set. The blob exists at once,
  // but with no bytes in it the parameter reads as null.
  p.CreateBlobs();
  auto* blob = static_cast<TBlob*>(p.GetObject());
  // Stops the test here, since the pointer is used directly below.
  ASSERT_NE(blob, nullptr);
  EXPECT_TRUE(p.GetNull());
  // Writing to the blob behind the parameter's back is enough to change its null state, because
  // that state is read from the blob. Clear turns it back the same way.
  blob->SetAsString("x");
  EXPECT_FALSE(p.GetNull());
  EXPECT_EQ(Describe(p.GetValue()), "str:x");
  blob->Clear();
  EXPECT_TRUE(p.GetNull());
  // A null large object reads as the core value (the blob reference), not
  // as an empty text.
  EXPECT_EQ(p.GetValue().VarType(), varSharedObjectRef);
}

TEST(TDS7ParamDesc, CommandsCreateItThroughItsClassWithNothingDescribed) {
  // Created through the class reference and held by its base type. The unique_ptr keeps ownership;
  // p below is only a typed view of the same object.
  std::unique_ptr<TParamDesc> created = TParamDescClass::Of<TTDS7ParamDesc>().Create();
  ASSERT_TRUE(created->InheritsFrom(TMSParamDesc::StaticClassInfo()));
  auto& p = static_cast<TTDS7ParamDesc&>(*created);
  // A new description must start with nothing omitted and no type described, so that values left
  // unset are not mistaken for a server's answer.
  EXPECT_FALSE(p.Omit);
  EXPECT_FALSE(p.HasDescribedType);
  EXPECT_EQ(p.DescribedUserType, 0u);
  EXPECT_EQ(p.DescribedDataType, 0);
  EXPECT_TRUE(p.TableTypeName.empty());
  // The value rules reach it through the base interface.
  created->SetDataType(dtVarBytes);
  created->SetValue(Variant(int32_t{258}));
  // 258 is 0x0102, so the four bytes of the int32 are 00 00 01 02, high byte first.
  EXPECT_EQ(Describe(created->GetValue()), "bytes:00000102");
}

}  // namespace
}  // namespace tavrin

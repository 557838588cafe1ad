// Conversions of raw values that depend on the context's settings: text for
// record buffers (code pages, cut and trim), blobs, sql_variant cells and
// output parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/rtl_bcd.h"
#include "tds/tds_protocol.h"
#include "tds/tds_command_context.h"

namespace tavrin {
namespace {

using Bytes = std::vector<uint8_t>;

const TTDSCollation Latin1{0x0409, 0x00D0, 0x34};    // code page 1252
// Sort id 0 leaves the choice to the LCID. A non-zero one takes precedence, as 0x34 does in
// Latin1, and would turn this into 1252.
const TTDSCollation Cyrillic{0x0419, 0x00D0, 0x00};  // code page 1251 by LCID

// TypeDetails points into the type table and is not a copy. Precision and Scale are left for the
// caller to set where the type needs them.
TTDSFieldInfo Field(uint8_t Type, const TTDSCollation& C = Latin1) {
  TTDSFieldInfo f;
  f.TdsFieldType = Type;
  f.TypeDetails = &Tds7TypeDetails()[Type];
  f.Collation = C;
  return f;
}

Bytes Utf16(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  return b;
}

// Members are built in declaration order and destroyed in reverse, so Protocol exists before Ctx
// takes its address and outlives it. Heap is handed to the text converters, so keep the Context
// alive while their results are in use.
struct Context {
  TTDS7Protocol Protocol;
  TTDS7CommandContext Ctx{&Protocol};
  TStringHeap Heap;
  Context() {
    Protocol.SetTDSVersion(TDS_VERSION_74);
    Ctx.AutoTranslate = true;
  }
};

struct AnsiCase {
  const char* Name;
  uint8_t Type;
  TTDSCollation Collation;
  Bytes Data;
  bool Translate;
  int32_t MaxLength;
  bool Trim;
  std::string Expected;
};

void PrintTo(const AnsiCase& c, std::ostream* os) { *os << c.Name; }

class ConvertAnsiTextTest : public ::testing::TestWithParam<AnsiCase> {};

TEST_P(ConvertAnsiTextTest, GivesClientText) {
  const AnsiCase& c = GetParam();
  Context x;
  x.Ctx.AutoTranslate = c.Translate;
  // len goes in as the source size in bytes and comes back as the length of the returned text.
  int32_t len = static_cast<int32_t>(c.Data.size());
  // An empty value goes in as nullptr with length 0 and must still give a terminated string, not
  // null.
  const char* s = x.Ctx.ConvertAnsiText(Field(c.Type, c.Collation), c.Data.empty() ? nullptr : c.Data.data(), len,
                                        c.MaxLength, c.Trim, false, x.Heap);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s, static_cast<size_t>(len)), c.Expected);
  EXPECT_EQ(s[len], '\0');
}

// In CutToMaxLength the trailing blanks fall to the limit of 5, not to trimming, and the inner
// blank stays. CodePageToUtf8 turns single bytes into longer sequences: FC into ü, DF into ß, 80
// into €. NoTranslateKeepsBytes expects the lone byte E9, which translation would make C3 A9.
// WideToUtf8 decodes UTF-16 although its field carries a 1252 collation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertAnsiTextTest,
    ::testing::Values(AnsiCase{"CutToMaxLength", BIGVARCHRTYPE, Latin1, {'a', 'b', ' ', 'c', 'd', ' ', ' '}, true, 5,
                               false, "ab cd"},
                      AnsiCase{"TrimDropsBlanks", BIGCHARTYPE, Latin1, {'a', 'b', 'c', ' ', ' ', ' ', ' '}, true, 100,
                               true, "abc"},
                      AnsiCase{"CodePageToUtf8", BIGVARCHRTYPE, Latin1, {'G', 'r', 0xFC, 0xDF, 'e', ' ', 0x80}, true,
                               100, false, "Grüße €"},
                      AnsiCase{"Cyrillic", BIGVARCHRTYPE, Cyrillic, {0xCC, 0xE8, 0xF0}, true, 100, false, "Мир"},
                      AnsiCase{"NoTranslateKeepsBytes", BIGVARCHRTYPE, Latin1, {0xE9}, false, 100, false, "\xE9"},
                      AnsiCase{"WideToUtf8", NVARCHARTYPE, Latin1, Utf16(u"Ωx"), true, 100, false, "Ωx"},
                      AnsiCase{"Empty", BIGVARCHRTYPE, Latin1, {}, true, 100, false, ""}),
    [](const auto& i) { return std::string(i.param.Name); });

TEST(ConvertWideTextTest, DecodesCutsAndTrims) {
  Context x;
  const Bytes mir = {0xCC, 0xE8, 0xF0};
  int32_t len = 3;
  const WideChar* w = x.Ctx.ConvertWideText(Field(BIGVARCHRTYPE, Cyrillic), mir.data(), len, 100, false, false, x.Heap);
  EXPECT_EQ(std::u16string(w, static_cast<size_t>(len)), u"Мир");
  len = 3;
  w = x.Ctx.ConvertWideText(Field(BIGVARCHRTYPE, Cyrillic), mir.data(), len, 4, false, false, x.Heap);
  // The limit of 4 counts bytes of wide text: two characters of two bytes fit, and the third is
  // cut.
  EXPECT_EQ(len, 2);
  EXPECT_EQ(std::u16string(w, 2), u"Ми");
  EXPECT_EQ(w[2], 0);
  const Bytes ab = Utf16(u"ab  ");
  // The source size is 8 bytes; with the two blanks trimmed, len comes back as 2 characters.
  len = static_cast<int32_t>(ab.size());
  w = x.Ctx.ConvertWideText(Field(NCHARTYPE), ab.data(), len, 100, true, false, x.Heap);
  EXPECT_EQ(std::u16string(w, static_cast<size_t>(len)), u"ab");
}

TEST(WriteTextToBlobTest, ConvertsOnlyWithAutoTranslate) {
  Context x;
  const Bytes mir = {0xCC, 0xE8, 0xF0};
  TSharedRef<TBlob> ansi = TSharedRef<TBlob>::Create(false);
  x.Ctx.WriteTextToBlob(*ansi, mir.data(), 3, Cyrillic, sbAnsi);
  EXPECT_EQ(ansi->GetAsString(), "Мир");
  TSharedRef<TBlob> wide = TSharedRef<TBlob>::Create(true);
  const Bytes w = Utf16(u"Ω");
  x.Ctx.WriteTextToBlob(*wide, w.data(), 2, Latin1, sbWide);
  EXPECT_EQ(wide->GetAsWideString(), u"Ω");
  x.Ctx.AutoTranslate = false;
  TSharedRef<TBlob> raw = TSharedRef<TBlob>::Create(false);
  x.Ctx.WriteTextToBlob(*raw, mir.data(), 3, Cyrillic, sbAnsi);
  // As UTF-8 the text would take 6 bytes; a size of 3 shows that the code page bytes were stored
  // unchanged.
  EXPECT_EQ(raw->GetSize(), 3);
}

// sql_variant cells
struct VariantCase {
  const char* Name;
  Bytes Data;
  bool Translate;
  TVarType Kind;
  std::string Text;  // AsString of the value
};

void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.Name; }

class VariantValueTest : public ::testing::TestWithParam<VariantCase> {};

// How much is checked depends on the case: a Null stops after the kind, a byte array compares its
// size alone, and an empty Text skips the comparison, as for Time3.
TEST_P(VariantValueTest, BaseTypeValue) {
  const VariantCase& c = GetParam();
  Context x;
  x.Ctx.AutoTranslate = c.Translate;
  TTDSCellValue cell;
  // The cell is marked non-null even for the Empty case, so the Null expected there comes from the
  // missing bytes.
  cell.IsNull = false;
  cell.Assign(c.Data);
  Variant v;
  x.Ctx.ReadVariantValue(v, cell);
  EXPECT_EQ(v.VarType(), c.Kind);
  if (c.Kind == varNull) return;
  if (VarIsArrayOfBytes(v)) {
    EXPECT_EQ(v.Bytes().size(), c.Text.size());
  } else if (!c.Text.empty()) {
    EXPECT_EQ(v.AsString(), c.Text);
  }
}

// Data holds the base type, the number of property bytes, the properties and the value. For
// varchar the properties are five collation bytes and a little-endian maximum length, so 2, 0 in
// MaxLengthCuts shortens abc to ab. Decimal has precision 10 and scale 3, then sign byte 1 and
// 0x12D687 = 1234567, read as 1234.567. With no value bytes the result depends on the base type: a
// zero GUID, an empty array or a Byte of 0, not Null.
INSTANTIATE_TEST_SUITE_P(
    Cases, VariantValueTest,
    ::testing::Values(
        VariantCase{"Empty", {}, true, varNull, ""},
        VariantCase{"Varchar1251", {BIGVARCHRTYPE, 7, 0x19, 0x04, 0xD0, 0x00, 0x00, 20, 0, 0xCC, 0xE8, 0xF0}, true,
                    varString, "Мир"},
        VariantCase{"Varchar1251Raw", {BIGVARCHRTYPE, 7, 0x19, 0x04, 0xD0, 0x00, 0x00, 20, 0, 0xCC, 0xE8, 0xF0}, false,
                    varString, "\xCC\xE8\xF0"},
        VariantCase{"MaxLengthCuts", {BIGVARCHRTYPE, 7, 0x09, 0x04, 0xD0, 0x00, 0x34, 2, 0, 'a', 'b', 'c'}, true,
                    varString, "ab"},
        VariantCase{"Time3", {TIMENTYPE, 1, 3, 0x65, 0x68, 0xE0, 0x00}, true, varDate, ""},
        VariantCase{"EmptyGuid", {GUIDTYPE, 0}, true, varString, "{00000000-0000-0000-0000-000000000000}"},
        VariantCase{"EmptyBinary", {BIGVARBINTYPE, 2, 8, 0}, true, varArray | varByte, ""},
        VariantCase{"EmptyOther", {DATENTYPE, 0}, true, varByte, "0"},
        VariantCase{"Int8", {INT8TYPE, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, varInt64, "-1"},
        VariantCase{"Decimal", {DECIMALNTYPE, 2, 10, 3, 1, 0x87, 0xD6, 0x12, 0x00}, true, varDecimal, "1234.567"}),
    [](const auto& i) { return std::string(i.param.Name); });

TEST(VariantValueTest, Time3ReadsScaleFromItsProperty) {
  Context x;
  TTDSCellValue cell;
  cell.IsNull = false;
  cell.Assign(TBytes{TIMENTYPE, 1, 3, 0x65, 0x68, 0xE0, 0x00});  // 14706789 ms = 04:05:06.789
  Variant v;
  x.Ctx.ReadVariantValue(v, cell);
  // The Time3 table case checks the kind alone. The number here comes out right when scale 3 is
  // taken from the property byte.
  EXPECT_NEAR(v.AsDouble(), 14706789.0 / 86400000.0, 1e-12);
}

struct VariantFaultCase {
  const char* Name;
  Bytes Data;
  const char* Message;
};

void PrintTo(const VariantFaultCase& c, std::ostream* os) { *os << c.Name; }

class VariantFaultTest : public ::testing::TestWithParam<VariantFaultCase> {};

TEST_P(VariantFaultTest, Raises) {
  const VariantFaultCase& c = GetParam();
  Context x;
  TTDSCellValue cell;
  cell.IsNull = false;
  cell.Assign(c.Data);
  Variant v;
  try {
    x.Ctx.ReadVariantValue(v, cell);
    FAIL();
  } catch (const Exception& e) {
    // The full text is compared, since catching Exception alone would accept a failure for some
    // other reason.
    EXPECT_EQ(e.Message(), c.Message);
  }
}

Bytes LongVariant() {
  Bytes b = {BIGVARBINTYPE, 2, 0x40, 0x1F};
  // One byte over the 8016 limit, header included: the 4 bytes above stay and 8013 zeros follow.
  b.resize(8017, 0);
  return b;
}

// INTN and FLTN choose the number's width from the value bytes left after the header, and 3 and 2
// bytes match no integer or float width.
INSTANTIATE_TEST_SUITE_P(
    Cases, VariantFaultTest,
    ::testing::Values(VariantFaultCase{"IntNLength", {INTNTYPE, 0, 1, 2, 3}, "TDS_INTNTYPE: unknown DataLen 3"},
                      VariantFaultCase{"FltNLength", {FLTNTYPE, 0, 1, 2}, "TDS_FLTNTYPE: unknown DataLen 2"},
                      VariantFaultCase{"LongBase", {NTEXTTYPE, 7, 0, 0, 0, 0, 0, 8, 0, 'a', 0},
                                       "Unknown LengthType 3 for dtVariant"},
                      VariantFaultCase{"TooLong", LongVariant(), "Broken packet, data length 8017 exceeds field length 8016"}),
    [](const auto& i) { return std::string(i.param.Name); });

// Output parameters
struct Sink {
  std::map<int32_t, Variant> Values;
  std::map<int32_t, bool> Nulls;
  TSharedRef<TBlob> Kept;
  void SetNull(int32_t Idx, int32_t, bool V) { Nulls[Idx] = V; }
  void SetValue(int32_t Idx, int32_t, const Variant& V) {
    Values[Idx] = V;
    // Blobs arrive as an object reference inside the Variant. The cast below assumes that such an
    // object is a TBlob, so another kind of object would need its own branch.
    if (V.VarType() == (varByRef | varUnknown))
      if (TSharedObject* o = TSharedObject::FromVariant(V)) Kept = TSharedRef<TBlob>::Share(static_cast<TBlob*>(o));
  }
  // Null means there is no existing object to fill, so ReadFieldValue has to create the blob
  // itself.
  TSharedObject* GetObject(int32_t, int32_t) { return nullptr; }
};

struct OutputCase {
  const char* Name;
  uint8_t Type;
  Bytes Data;
  uint32_t UserType;
  // varEmpty marks a case where SetValue must not be called.
  TVarType Kind;
  std::string Text;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.Name; }

class OutputValueTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputValueTest, StoresTheValue) {
  const OutputCase& c = GetParam();
  Context x;
  Sink sink;
  TTDSFieldInfo f = Field(c.Type);
  f.Precision = 10;
  f.Scale = 3;
  TTDSParamRef ref;
  ref.Idx = 4;
  ref.UserType = c.UserType;
  TTDSCellValue cell;
  cell.IsNull = false;
  cell.Assign(c.Data);
  x.Ctx.ReadFieldValue(TTDSOnParamSetNull::Bind<&Sink::SetNull>(&sink), TTDSOnParamSetValue::Bind<&Sink::SetValue>(&sink),
                       ref, TTDSOnParamGetObject::Bind<&Sink::GetObject>(&sink), f, cell);
  // at() throws if SetNull was not called, so this also proves that false was reported, even for
  // the cases that store no value.
  EXPECT_FALSE(sink.Nulls.at(4));
  if (c.Kind == varEmpty) {
    EXPECT_FALSE(sink.Values.count(4));
    return;
  }
  ASSERT_TRUE(sink.Values.count(4));
  EXPECT_EQ(sink.Values[4].VarType(), c.Kind);
  if (c.Kind == varDouble) {
    EXPECT_NEAR(sink.Values[4].AsDouble(), std::stod(c.Text), 1e-9);
  } else if (VarIsArrayOfBytes(sink.Values[4])) {
    EXPECT_EQ(std::string(sink.Values[4].Bytes().begin(), sink.Values[4].Bytes().end()), c.Text);
  } else if (c.Kind == varCurrency) {
    EXPECT_EQ(std::to_string(sink.Values[4].AsCurrency()), c.Text);
  } else {
    EXPECT_EQ(sink.Values[4].AsString(), c.Text);
  }
}

// In Guid the first three groups are little-endian, so FF 19 96 6F reads as 6F9619FF, while the
// last eight bytes keep their order. The two decimal rows share the same bytes; UserType 8 alone
// turns the result into a Double. EmptyBinaryStoresNothing and VariantOfUnsupportedBase report
// non-null without a value, so a receiver cannot assume that SetValue follows SetNull.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputValueTest,
    ::testing::Values(
        OutputCase{"TinyInt", INT1TYPE, {200}, 0, varByte, "200"},
        OutputCase{"BitAnyNonZero", BITTYPE, {2}, 0, varBoolean, "True"},
        OutputCase{"Guid",
                   GUIDTYPE,
                   {0xFF, 0x19, 0x96, 0x6F, 0x86, 0x8B, 0x11, 0xD0, 0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF},
                   0,
                   varString,
                   "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
        OutputCase{"MoneyExact", MONEYTYPE, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}, 0, varCurrency,
                   "-9223372036854775808"},
        OutputCase{"DecimalAsBcd", DECIMALNTYPE, {1, 0x87, 0xD6, 0x12, 0x00}, 0, varDecimal, "1234.567"},
        OutputCase{"DecimalForFloatParam", DECIMALNTYPE, {1, 0x87, 0xD6, 0x12, 0x00}, 8, varDouble, "1234.567"},
        OutputCase{"EmptyBinaryStoresNothing", BIGVARBINTYPE, {}, 0, varEmpty, ""},
        OutputCase{"Binary", BIGVARBINTYPE, {1, 2, 3}, 0, varArray | varByte, "\x01\x02\x03"},
        OutputCase{"WideText", NVARCHARTYPE, {'a', 0, 'b', 0}, 0, varOleStr, "ab"},
        OutputCase{"VariantInt", SSVARIANTTYPE, {INT4TYPE, 0, 42, 0, 0, 0}, 0, varInteger, "42"},
        OutputCase{"VariantOfUnsupportedBase", SSVARIANTTYPE, {BITNTYPE, 0, 1}, 0, varEmpty, ""}),
    [](const auto& i) { return std::string(i.param.Name); });

TEST(OutputValueTest, TextGoesIntoANewBlobAndUnknownTypesRaise) {
  Context x;
  Sink sink;
  TTDSFieldInfo f = Field(TEXTTYPE, Cyrillic);
  TTDSParamRef ref;
  ref.Idx = 1;
  TTDSCellValue cell;
  cell.IsNull = false;
  cell.Assign(TBytes{0xCC, 0xE8, 0xF0});
  // The SetNull callback may be null; the value is still delivered.
  x.Ctx.ReadFieldValue(nullptr, TTDSOnParamSetValue::Bind<&Sink::SetValue>(&sink), ref,
                       TTDSOnParamGetObject::Bind<&Sink::GetObject>(&sink), f, cell);
  ASSERT_TRUE(sink.Kept);
  EXPECT_EQ(sink.Kept->GetAsString(), "Мир");

  // NULL reaches only the null callback.
  Sink nulls;
  // Left as constructed: the test relies on a new cell being NULL.
  TTDSCellValue null;
  x.Ctx.ReadFieldValue(TTDSOnParamSetNull::Bind<&Sink::SetNull>(&nulls), TTDSOnParamSetValue::Bind<&Sink::SetValue>(&nulls),
                       ref, nullptr, Field(INT4TYPE), null);
  EXPECT_TRUE(nulls.Nulls.at(1));
  EXPECT_TRUE(nulls.Values.empty());

  try {
    // TEXT is converted on this path but NTEXT is not: it raises an error that gives the type
    // number, 99.
    x.Ctx.ReadFieldValue(nullptr, TTDSOnParamSetValue::Bind<&Sink::SetValue>(&sink), ref, nullptr, Field(NTEXTTYPE),
                         cell);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Unknown FieldInfo.TdsFieldType 99");
  }
}

}  // namespace
}  // namespace tavrin

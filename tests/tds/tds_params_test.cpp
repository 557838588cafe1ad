// Byte-exact tests of the RPC parameter writers: TYPE_INFO and values per
// type and TDS version, statuses, collations of 8-bit text, declarations,
// sql_variant values and table-valued column descriptions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/rtl_exception.h"
#include "memdata/blob.h"
#include "memdata/shared_object.h"
#include "memdata/sql_timestamp.h"
#include "tds/tds_command_context.h"
#include "tds/tds_params.h"
#include "tds/tds_protocol.h"

namespace tavrin {
namespace {

// SQL_Latin1_General_CP1_CI_AS (code page 1252) and Cyrillic_General_CI_AS
// (LCID 0x0419, code page 1251).
const uint8_t kLatin1[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};
// The LCID is stored low byte first, so 0x0419 opens the array as 19 04. Tests look for exactly
// those two bytes to tell which collation was written.
const uint8_t kCyrillic[5] = {0x19, 0x04, 0xD0, 0x00, 0x00};

// Separators go between bytes and never at the ends, so n bytes give 3n - 1 characters and zero
// bytes give an empty string. The tests that slice the output rely on this: byte k starts at
// character 3k.
std::string Hex(const uint8_t* p, int32_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (int32_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// One writer with its protocol, context and parameter values, all in memory with no server. The
// members are declared in the order they depend on each other, so destruction runs from the writer
// back to the protocol. The callback registered with Ctx carries this object's address, so a
// Harness must stay where it was constructed.
struct Harness {
  TTDS7Protocol Protocol;
  std::unique_ptr<TTDS7CommandContext> Ctx;
  std::unique_ptr<TTDS7ParamWriter> W;
  // Values[i] belongs to the reference whose Idx is i; Add keeps the two lists in step.
  std::vector<Variant> Values;

  // Version, collation and code page are set on the protocol before the context is built from it,
  // so a context never starts with other settings. Tests that need a different server pass both
  // Collation and CodePage, which have to agree.
  explicit Harness(uint32_t Version, const uint8_t* Collation = kLatin1, int32_t CodePage = 1252) {
    Protocol.SetTDSVersion(Version);
    Protocol.DefaultCollation = TTDSCollation::FromBytes(Collation);
    Protocol.SetCodePage(CodePage);
    Ctx = std::make_unique<TTDS7CommandContext>(&Protocol);
    // The writer gets values through this callback, so a value must already be in Values when
    // writing starts.
    Ctx->OnParamGetValue = TTDSOnParamGetValue(&GetValueThunk, this);
    W = std::make_unique<TTDS7ParamWriter>(*Ctx);
    // Leaves the stream empty, so expected strings start at the first byte the test itself writes.
    Ctx->GetWriteStream().Clear();
  }
  // Static because the callback is a plain function plus a context pointer. A bad index makes at()
  // throw instead of reading past the vector. The returned pointer goes stale when a later Add
  // reallocates Values.
  static Variant* GetValueThunk(void* Self, int32_t Idx, int32_t) {
    return &static_cast<Harness*>(Self)->Values.at(static_cast<size_t>(Idx));
  }
  // Appends a value and the reference describing it. The defaults describe a bound input parameter
  // with no size or scale. Use the returned reference before the next Add, since it refers to an
  // element inside ParamRefs.
  TTDSParamRef& Add(const std::string& Name, uint8_t Type, uint32_t UserType, Variant Value,
                    TParamDirection Dir = pdInput, bool Bound = true, int32_t Size = 0, int32_t Scale = 0) {
    TTDSParamRef r;
    r.Name = Name;
    // Read before the push_back below, so the first parameter gets 0 and the index matches the
    // slot the value is about to take.
    r.Idx = static_cast<int32_t>(Values.size());
    r.TdsType = Type;
    r.UserType = UserType;
    r.Direction = Dir;
    r.IsBound = Bound;
    r.Size = Size;
    r.Scale = Scale;
    Values.push_back(std::move(Value));
    Ctx->ParamRefs.push_back(r);
    return Ctx->ParamRefs.back();
  }
  // Returns everything in the stream without clearing it. A test that writes twice has to clear
  // the stream in between, or the second result contains the first.
  std::string Out() {
    TTDSWriteMemoryStream& s = Ctx->GetWriteStream();
    return Hex(s.GetBuffer(), s.GetSize());
  }
  std::string WriteAll(bool UseNames = false) {
    // The upper bound of 1000 is far above the handful of references a test adds, so one call
    // covers them all.
    W->WriteParamValues(UseNames, 0, 1000);
    return Out();
  }
};

std::string Repeat(const std::string& Unit, int N) {
  std::string s;
  for (int i = 0; i < N; ++i) s += Unit;
  return s;
}

// Gives the time as a fraction of a day, to be used alone or added to a whole day number. Dividing
// by 1000.0 keeps the milliseconds, which integer division would drop: 12:00:00.500 is 43200.5 /
// 86400.
TDateTime TimeOfDay(int H, int M, int S, int Ms) { return ((H * 60 + M) * 60 + S + Ms / 1000.0) / 86400.0; }

// ---- one value parameter: everything after the empty name -----------------

struct ValueCase {
  // Also becomes the gtest name suffix, so it must be unique in the table and made of letters,
  // digits and underscores only.
  const char* Label;
  uint32_t Version;
  uint8_t Type;
  // Picks the width within a nullable type family: INTNTYPE writes one byte for TDS_UT_TINYINT,
  // four for TDS_UT_INT and eight for TDS_UT_BIGINT. With 0, FLTNTYPE, MONEYNTYPE and DATETIMNTYPE
  // take their eight-byte forms.
  uint32_t UserType;
  // Number of fractional second digits for the time types. At scale 3, 12:00:00.500 is 43200500
  // units, or 0x02932FF4, sent low byte first as F4 2F 93 02.
  int32_t Scale;
  TParamDirection Dir;
  // An unbound input is sent as status 02 and type 1F with no value, even though Make supplies
  // one. An unbound output keeps its type and sends a zero length under status 03.
  bool Bound;
  // A function instead of a stored Variant, so conversions such as StrToBcd run inside the test
  // and not during static initialization.
  Variant (*Make)();
  const char* Expected;  // status onwards
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ValueCase.
// Without it a failure would print the struct as raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.Label; }

// Null and empty must stay distinct: a 7.1 varchar sends length FF FF for null and 00 00 for
// empty, while the 7.2 chunked form marks null with eight FF bytes. Dates count from different
// origins: DATENTYPE from 0001-01-01, DATETIMNTYPE from 1900-01-01, which is TDateTime 2.0. Time
// in DATETIMNTYPE is in 1/300 second, so 1.003 s is 300.9, rounded to 301 (2D 01).
// DATETIMEOFFSETNTYPE sends UTC and then the offset in minutes: 10:00 at -8 becomes 18:00, 64800 s
// (20 FD 00), followed by -480 (20 FE).
const ValueCase kValueCases[] = {
    {"varchar_abc_72", TDS_VERSION_72, BIGVARCHRTYPE, 0, 0, pdInput, true, [] { return Variant("abc"); },
     "00 A7 FF FF 09 04 D0 00 34 03 00 00 00 00 00 00 00 03 00 00 00 61 62 63 00 00 00 00"},
    {"varchar_abc_71", TDS_VERSION_71, BIGVARCHRTYPE, 0, 0, pdInput, true, [] { return Variant("abc"); },
     "00 A7 40 1F 09 04 D0 00 34 03 00 61 62 63"},
    {"varchar_abc_70_no_collation", TDS_VERSION_70, BIGVARCHRTYPE, 0, 0, pdInput, true,
     [] { return Variant("abc"); }, "00 A7 40 1F 03 00 61 62 63"},
    {"varchar_empty_is_not_null_71", TDS_VERSION_71, BIGVARCHRTYPE, 0, 0, pdInput, true,
     [] { return Variant(""); }, "00 A7 40 1F 09 04 D0 00 34 00 00"},
    {"varchar_null_71", TDS_VERSION_71, BIGVARCHRTYPE, 0, 0, pdInput, true, [] { return Variant::Null(); },
     "00 A7 40 1F 09 04 D0 00 34 FF FF"},
    {"nvarchar_null_72_plp", TDS_VERSION_72, NVARCHARTYPE, 0, 0, pdInput, true, [] { return Variant::Null(); },
     "00 E7 FF FF 09 04 D0 00 34 FF FF FF FF FF FF FF FF"},
    {"nvarchar_ab_71", TDS_VERSION_71, NVARCHARTYPE, 0, 0, pdInput, true, [] { return Variant(WideString(u"ab")); },
     "00 E7 40 1F 09 04 D0 00 34 04 00 61 00 62 00"},
    {"decimal_null_72", TDS_VERSION_72, DECIMALNTYPE, 0, 0, pdInput, true, [] { return Variant::Null(); },
     "00 6A 11 1D 00 00"},
    {"decimal_null_70", TDS_VERSION_70, DECIMALNTYPE, 0, 0, pdInput, true, [] { return Variant::Null(); },
     "00 6A 11 1C 00 00"},
    {"decimal_minus_12_345", TDS_VERSION_74, DECIMALNTYPE, 0, 0, pdInput, true,
     [] { return Variant(StrToBcd("-12.345")); },
     "00 6A 11 05 03 11 00 39 30 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"time3_noon_and_half", TDS_VERSION_74, TIMENTYPE, 0, 3, pdInput, true,
     [] { return Variant::FromDate(TimeOfDay(12, 0, 0, 500)); }, "00 29 03 04 F4 2F 93 02"},
    {"time3_from_timestamp", TDS_VERSION_74, TIMENTYPE, 0, 3, pdInput, true,
     [] { return VarSQLTimeStampCreate(TSQLTimeStamp{2000, 1, 1, 12, 0, 0, 500000}); }, "00 29 03 04 F4 2F 93 02"},
    {"time7_null", TDS_VERSION_74, TIMENTYPE, 0, 7, pdInput, true, [] { return Variant::Null(); }, "00 29 07 00"},
    {"date_null", TDS_VERSION_74, DATENTYPE, 0, 0, pdInput, true, [] { return Variant::Null(); }, "00 28 00"},
    {"date_2024_01_01", TDS_VERSION_74, DATENTYPE, 0, 0, pdInput, true,
     [] { return VarSQLTimeStampCreate(TSQLTimeStamp{2024, 1, 1, 0, 0, 0, 0}); }, "00 28 03 45 46 0B"},
    {"dto_minus_8_keeps_instant", TDS_VERSION_74, DATETIMEOFFSETNTYPE, 0, 0, pdInput, true,
     [] { return VarSQLTimeStampOffsetCreate(TSQLTimeStampOffset{2024, 1, 1, 10, 0, 0, 0, -8, 0}); },
     "00 2B 00 08 20 FD 00 45 46 0B 20 FE"},
    {"dto_naive_is_utc", TDS_VERSION_74, DATETIMEOFFSETNTYPE, 0, 0, pdInput, true,
     [] { return VarSQLTimeStampCreate(TSQLTimeStamp{2024, 1, 1, 18, 0, 0, 0}); },
     "00 2B 00 08 20 FD 00 45 46 0B 00 00"},
    {"datetime2_scale7", TDS_VERSION_74, DATETIME2NTYPE, 0, 7, pdInput, true,
     [] { return VarSQLTimeStampCreate(TSQLTimeStamp{2024, 1, 1, 0, 0, 1, 0}); },
     "00 2A 07 08 80 96 98 00 00 45 46 0B"},
    {"int_5", TDS_VERSION_74, INTNTYPE, TDS_UT_INT, 0, pdInput, true, [] { return Variant(int32_t{5}); },
     "00 26 04 04 05 00 00 00"},
    {"tinyint_200", TDS_VERSION_74, INTNTYPE, TDS_UT_TINYINT, 0, pdInput, true, [] { return Variant(int32_t{200}); },
     "00 26 01 01 C8"},
    {"bigint_output_bound", TDS_VERSION_74, INTNTYPE, TDS_UT_BIGINT, 0, pdOutput, true,
     [] { return Variant(-2LL); }, "01 26 08 08 FE FF FF FF FF FF FF FF"},
    {"int_output_unbound", TDS_VERSION_74, INTNTYPE, TDS_UT_INT, 0, pdOutput, false, [] { return Variant::Null(); },
     "03 26 04 00"},
    {"int_input_unbound_is_default", TDS_VERSION_74, INTNTYPE, TDS_UT_INT, 0, pdInput, false,
     [] { return Variant(int32_t{1}); }, "02 1F"},
    {"bit_true", TDS_VERSION_74, BITNTYPE, 0, 0, pdInput, true, [] { return Variant(true); }, "00 68 01 01 01"},
    {"real_1_5", TDS_VERSION_74, FLTNTYPE, TDS_UT_REAL, 0, pdInput, true, [] { return Variant(1.5); },
     "00 6D 04 04 00 00 C0 3F"},
    {"float_1_5", TDS_VERSION_74, FLTNTYPE, 0, 0, pdInput, true, [] { return Variant(1.5); },
     "00 6D 08 08 00 00 00 00 00 00 F8 3F"},
    {"money_high_then_low", TDS_VERSION_74, MONEYNTYPE, 0, 0, pdInput, true,
     [] { return Variant::FromCurrency(0x100000002LL); }, "00 6E 08 08 01 00 00 00 02 00 00 00"},
    {"datetime_1900_01_02_noon", TDS_VERSION_74, DATETIMNTYPE, 0, 0, pdInput, true,
     [] { return Variant::FromDate(3.5); }, "00 6F 08 08 01 00 00 00 00 C1 C5 00"},
    {"datetime_ms_to_300ths", TDS_VERSION_74, DATETIMNTYPE, 0, 0, pdInput, true,
     [] { return Variant::FromDate(2.0 + TimeOfDay(0, 0, 1, 3)); }, "00 6F 08 08 00 00 00 00 2D 01 00 00"},
    {"smalldatetime", TDS_VERSION_74, DATETIMNTYPE, TDS_UT_SMALLDATETIME, 0, pdInput, true,
     [] { return Variant::FromDate(3.5); }, "00 6F 04 04 01 00 D0 02"},
    {"guid_without_braces", TDS_VERSION_74, GUIDTYPE, 0, 0, pdInput, true,
     [] { return Variant("6F9619FF-8B86-D011-B42D-00C04FC964FF"); },
     "00 24 10 10 FF 19 96 6F 86 8B 11 D0 B4 2D 00 C0 4F C9 64 FF"},
    {"varbinary_72", TDS_VERSION_72, BIGVARBINTYPE, 0, 0, pdInput, true,
     [] { return Variant::FromBytes({0xDE, 0xAD}); }, "00 A5 FF FF 02 00 00 00 00 00 00 00 02 00 00 00 DE AD 00 00 00 00"},
    {"varbinary_empty_71", TDS_VERSION_71, BIGVARBINTYPE, 0, 0, pdInput, true, [] { return Variant::FromBytes({}); },
     "00 A5 40 1F 00 00"},
    {"image_null", TDS_VERSION_74, IMAGETYPE, 0, 0, pdInput, true, [] { return Variant::Null(); },
     "00 22 00 00 00 00 FF FF FF FF"},
    {"ntext_ab", TDS_VERSION_74, NTEXTTYPE, 0, 0, pdInput, true, [] { return Variant("ab"); },
     "00 63 04 00 00 00 09 04 D0 00 34 04 00 00 00 61 00 62 00"},
    {"variant_null", TDS_VERSION_74, SSVARIANTTYPE, 0, 0, pdInput, true, [] { return Variant::Null(); },
     "00 62 00 00 00 00 00 00 00 00"},
    {"variant_int_5", TDS_VERSION_74, SSVARIANTTYPE, 0, 0, pdInput, true, [] { return Variant(int32_t{5}); },
     "00 62 06 00 00 00 06 00 00 00 38 00 05 00 00 00"},
    {"variant_wide_ab", TDS_VERSION_72, SSVARIANTTYPE, 0, 0, pdInput, true, [] { return Variant(WideString(u"ab")); },
     "00 62 0D 00 00 00 0D 00 00 00 E7 07 09 04 D0 00 34 04 00 61 00 62 00"},
    {"variant_8bit_e_acute_goes_utf16", TDS_VERSION_74, SSVARIANTTYPE, 0, 0, pdInput, true,
     [] { return Variant(std::string("\xC3\xA9")); },
     "00 62 0B 00 00 00 0B 00 00 00 E7 07 09 04 D0 00 34 02 00 E9 00"},
    {"variant_bytes", TDS_VERSION_74, SSVARIANTTYPE, 0, 0, pdInput, true,
     [] { return Variant::FromBytes({1, 2}); }, "00 62 06 00 00 00 06 00 00 00 A5 02 02 00 01 02"},
    {"variant_datetime_ms", TDS_VERSION_74, SSVARIANTTYPE, 0, 0, pdInput, true,
     [] { return Variant::FromDate(2.0 + TimeOfDay(0, 0, 1, 3)); },
     "00 62 0A 00 00 00 0A 00 00 00 3D 00 00 00 00 00 2D 01 00 00"},
};

class ParamValueTest : public ::testing::TestWithParam<ValueCase> {};

// Size is passed as 0 for every case, so the lengths in the output come from the type, user type,
// version and value.
TEST_P(ParamValueTest, WritesBytes) {
  const ValueCase& c = GetParam();
  Harness h(c.Version);
  h.Add("", c.Type, c.UserType, c.Make(), c.Dir, c.Bound, 0, c.Scale);
  // The leading 00 is the length of the empty parameter name, which the table leaves out.
  EXPECT_EQ(h.WriteAll(), std::string("00 ") + c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Types, ParamValueTest, ::testing::ValuesIn(kValueCases),
                         [](const ::testing::TestParamInfo<ValueCase>& i) { return std::string(i.param.Label); });

// ---- failures ---------------------------------------------------------------

struct FailCase {
  const char* Label;
  uint8_t Type;
  uint32_t UserType;
  Variant (*Make)();
  // Compared as a whole, so rewording a message in the writer breaks the case.
  const char* Message;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.Label; }

// Each entry stops the writer at a different check: the user type, the kind of value, the type's
// length class or the text conversion. The GUID message shows braces that the input lacks, because
// text without them is wrapped before it is parsed.
const FailCase kFailCases[] = {
    {"intn_user_type", INTNTYPE, 99, [] { return Variant(int32_t{1}); }, "GetVarlenSize wrong UserType 99"},
    {"image_of_text", IMAGETYPE, 0, [] { return Variant("x"); }, "Not an array or Blob"},
    {"variant_decimal", SSVARIANTTYPE, 0, [] { return Variant(StrToBcd("1.5")); },
     "Unknown VariantTypeToTdsParamType 14"},
    {"byte_type_without_writer", VARBINARYTYPE, 0, [] { return Variant::FromBytes({1}); },
     "LENGTH_TYPE_BYTE: TdsFieldType 37 not implemented yet"},
    {"no_length_class", INT4TYPE, 0, [] { return Variant(int32_t{1}); }, "Unknown lengthType 0"},
    {"guid_text_invalid", GUIDTYPE, 0, [] { return Variant("not-a-guid"); }, "'{not-a-guid}' is not a valid GUID value"},
};

class ParamFailTest : public ::testing::TestWithParam<FailCase> {};

// An exception of another type is not caught here and reaches gtest, which also reports it as a
// failure. Bytes written before the exception are not examined.
TEST_P(ParamFailTest, Raises) {
  const FailCase& c = GetParam();
  Harness h(TDS_VERSION_74);
  h.Add("", c.Type, c.UserType, c.Make());
  try {
    h.WriteAll();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), c.Message);
  }
}

INSTANTIATE_TEST_SUITE_P(Errors, ParamFailTest, ::testing::ValuesIn(kFailCases),
                         [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.Label); });

TEST(ParamTextTest, LongNVarCharFailsBefore72AndGoesAsPLPFrom72) {
  // One character more than the 4000 that a non-chunked NVARCHAR can hold.
  const WideString text(4001, u'x');
  {
    Harness h(TDS_VERSION_71);
    h.Add("", NVARCHARTYPE, 0, Variant(text));
    try {
      h.WriteAll();
      FAIL() << "no exception";
    } catch (const Exception& e) {
      // The message counts characters, not the 8002 bytes they occupy.
      EXPECT_EQ(e.Message(), "US_VARBYTE size 4001 exceeds max length 4000");
    }
  }
  Harness h(TDS_VERSION_72);
  h.Add("", NVARCHARTYPE, 0, Variant(text));
  const std::string out = h.WriteAll();
  // These 22 bytes are name length, status, type, the FF FF size marker and collation (10), the
  // total length (8) and the first chunk length (4). Both lengths are 0x1F42 = 8002, so the whole
  // text travels in one chunk.
  EXPECT_EQ(out.substr(0, 3 * 22 - 1), "00 00 E7 FF FF 09 04 D0 00 34 42 1F 00 00 00 00 00 00 42 1F 00 00");
  // Eleven characters are four bytes: the zero-length chunk that ends the value.
  EXPECT_EQ(out.substr(out.size() - 11), "00 00 00 00");
  // Turns the string length back into a byte count; adding 1 makes up for the missing final
  // separator. The terms are header, total length, chunk length, text and terminator, 8028 in all.
  EXPECT_EQ(static_cast<int32_t>((out.size() + 1) / 3), 10 + 8 + 4 + 8002 + 4);
}

// 8-bit text carries the collation whose code page made its bytes.
TEST(ParamTextTest, AnsiTextBytesMatchTheirCollation) {
  struct Case {
    const char* Label;
    const uint8_t* Server;
    int32_t CodePage;
    bool AutoTranslate;
    const char* Charset;
    // Input text is UTF-8, and the length on the wire counts the converted bytes: C3 A9 goes in as
    // two bytes and comes out as the single byte E9 with length 1.
    const char* Utf8;
    const char* Expected;  // collation, 2-byte length, bytes
  } cases[] = {
      {"e_acute_1252_translated", kLatin1, 1252, true, "", "\xC3\xA9", "09 04 D0 00 34 01 00 E9"},
      {"e_acute_1252_not_translated", kLatin1, 1252, false, "", "\xC3\xA9", "09 04 D0 00 34 01 00 E9"},
      {"cyrillic_to_1251_server", kCyrillic, 1251, true, "",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "19 04 D0 00 00 06 00 CF F0 E8 E2 E5 F2"},
      {"ascii_any", kLatin1, 1252, true, "", "abc", "09 04 D0 00 34 03 00 61 62 63"},
  };
  for (const Case& c : cases) {
    // The cases share one test, so the label is what tells which of them failed.
    SCOPED_TRACE(c.Label);
    Harness h(TDS_VERSION_71, c.Server, c.CodePage);
    h.Ctx->AutoTranslate = c.AutoTranslate;
    h.Ctx->SetCollationByCharset(c.Charset);
    h.Add("", BIGVARCHRTYPE, 0, Variant(std::string(c.Utf8)));
    // The prefix is the empty name, status 0, the type byte and the maximum size 0x1F40 = 8000.
    EXPECT_EQ(h.WriteAll(), std::string("00 00 A7 40 1F ") + c.Expected);
  }
}

TEST(ParamTextTest, CharsetCollationLabelsBytesOfItsOwnCodePage) {
  // A Latin-1 server, a Cyrillic charset: the bytes follow the charset.
  Harness h(TDS_VERSION_71);
  h.Ctx->AutoTranslate = true;
  h.Ctx->SetCollationByCharset("ru");
  // Stops here if the charset was not recognized, since the byte checks below would then fail for
  // a less obvious reason.
  ASSERT_NE(h.Ctx->CharsetLCID, 0);
  h.Add("", BIGVARCHRTYPE, 0, Variant(std::string("\xD0\x9C\xD0\xB8\xD1\x80")));
  const std::string out = h.WriteAll();
  // The last three bytes are the text in code page 1251, one byte per letter.
  EXPECT_EQ(out.substr(out.size() - 8), "CC E8 F0");
  // Character 15 is byte 5, just after name length, status, type and the two size bytes. These are
  // the first collation bytes, LCID 0x0419, although the server default is Latin-1.
  EXPECT_EQ(out.substr(15, 5), "19 04");
}

// Blob values: the text kind of the blob and of the type decide the bytes.
TEST(ParamBlobTest, BlobValues) {
  // The cases below hold plain pointers to these blobs, so both references must stay in scope
  // until the loop ends.
  TSharedRef<TBlob> wide = MakeShared<TBlob>(true);
  wide->SetAsWideString(u"\u00e9");
  TSharedRef<TBlob> ansi = MakeShared<TBlob>(false);
  ansi->SetAsAnsiString("ab");
  struct Case {
    const char* Label;
    uint8_t Type;
    TBlob* Blob;
    // Lengths follow the converted text. The ANSI blob "ab" takes four bytes as NTEXT, and both
    // length fields say 4. For the wide blob sent as TEXT, the first field is 2, the size of its
    // UTF-16 data, and the second is 1, the converted byte that follows.
    const char* Expected;  // status onwards
  } cases[] = {
      {"wide_blob_to_varchar_is_converted", BIGVARCHRTYPE, wide.get(), "00 A7 40 1F 09 04 D0 00 34 01 00 E9"},
      {"ansi_blob_to_nvarchar", NVARCHARTYPE, ansi.get(), "00 E7 40 1F 09 04 D0 00 34 04 00 61 00 62 00"},
      {"wide_blob_to_nvarchar", NVARCHARTYPE, wide.get(), "00 E7 40 1F 09 04 D0 00 34 02 00 E9 00"},
      {"ansi_blob_to_varbinary", BIGVARBINTYPE, ansi.get(), "00 A5 40 1F 02 00 61 62"},
      {"ansi_blob_to_image", IMAGETYPE, ansi.get(), "00 22 02 00 00 00 02 00 00 00 61 62"},
      {"ansi_blob_to_ntext_doubles_pointer_length", NTEXTTYPE, ansi.get(),
       "00 63 04 00 00 00 09 04 D0 00 34 04 00 00 00 61 00 62 00"},
      {"wide_blob_to_text", TEXTTYPE, wide.get(), "00 23 02 00 00 00 09 04 D0 00 34 01 00 00 00 E9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    Harness h(TDS_VERSION_71);
    h.Ctx->AutoTranslate = true;
    h.Add("", c.Type, 0, Variant::FromUnknownRef(c.Blob));
    EXPECT_EQ(h.WriteAll(), std::string("00 ") + c.Expected);
  }
}

// ---- names -----------------------------------------------------------------

TEST(ParamNameTest, UseNamesGivesAtNamesOnlyToNamedReferences) {
  Harness h(TDS_VERSION_71);
  h.Add("a", INTNTYPE, TDS_UT_INT, Variant(int32_t{1}));
  h.Add("", INTNTYPE, TDS_UT_INT, Variant(int32_t{2}));
  // The name length counts UTF-16 characters including the added @, so "a" is sent as 02 and then
  // 40 00 61 00. The unnamed reference still gets a zero length, even with UseNames set.
  EXPECT_EQ(h.WriteAll(true),
            "02 40 00 61 00 00 26 04 04 01 00 00 00 "
            "00 00 26 04 04 02 00 00 00");
}

TEST(ParamNameTest, OmittedAndResultReferencesAreSkipped) {
  Harness h(TDS_VERSION_74);
  // Omitted is set through the returned reference at once, before the next Add can invalidate it.
  h.Add("", INTNTYPE, TDS_UT_INT, Variant(int32_t{1})).Omitted = true;
  h.Add("", INTNTYPE, TDS_UT_INT, Variant(int32_t{2}), pdResult);
  h.Add("", INTNTYPE, TDS_UT_TINYINT, Variant(int32_t{3}));
  EXPECT_EQ(h.WriteAll(), "00 00 26 01 01 03");
  // The same references are written a second time, so the first output has to go.
  h.Ctx->GetWriteStream().Clear();
  // With this set, the result reference is sent with output status 01. The omitted one is still
  // skipped, so the two conditions are independent.
  h.Ctx->ResultParamInRequest = true;
  EXPECT_EQ(h.WriteAll(), "00 01 26 04 04 02 00 00 00 00 00 26 01 01 03");
}

// ---- declarations ------------------------------------------------------------

struct DeclCase {
  const char* Label;
  uint32_t Version;
  uint8_t Type;
  uint32_t UserType;
  // A nonzero size does not appear in character declarations: 10 still gives VARCHAR(8000) and 50
  // gives NVARCHAR(4000). Zero gives MAX from 7.2 on and 8000 at 7.1. For decimals it is the
  // precision.
  int32_t Size;
  int32_t Scale;
  // Output and input-output directions both append OUTPUT; NULLTYPE is declared as SQL_VARIANT
  // without the suffix.
  TParamDirection Dir;
  // The value can change the declaration. Text longer than the limit switches to MAX whatever Size
  // says, and -12.345 gives NUMERIC(5,3): five digits, three of them after the point. A null
  // decimal falls back to Size and Scale, or to (8,2) when both are 0.
  Variant (*Make)();
  const char* Expected;
};

void PrintTo(const DeclCase& c, std::ostream* os) { *os << c.Label; }

const DeclCase kDeclCases[] = {
    {"varchar_size_10", TDS_VERSION_72, BIGVARCHRTYPE, 0, 10, 0, pdInput, [] { return Variant("x"); },
     "VARCHAR(8000)"},
    {"varchar_size_0_72", TDS_VERSION_72, BIGVARCHRTYPE, 0, 0, 0, pdInput, [] { return Variant("x"); },
     "VARCHAR(MAX)"},
    {"varchar_size_0_71", TDS_VERSION_71, BIGVARCHRTYPE, 0, 0, 0, pdInput, [] { return Variant("x"); },
     "VARCHAR(8000)"},
    {"varchar_value_past_limit_72", TDS_VERSION_72, BIGVARCHRTYPE, 0, 10, 0, pdInput,
     [] { return Variant(Repeat("y", 9000)); }, "VARCHAR(MAX)"},
    {"nvarchar_value_past_limit_74", TDS_VERSION_74, NVARCHARTYPE, 0, 100, 0, pdInput,
     [] { return Variant(WideString(4001, u'z')); }, "NVARCHAR(MAX)"},
    {"nvarchar_size_50", TDS_VERSION_74, NVARCHARTYPE, 0, 50, 0, pdInput, [] { return Variant(WideString(u"z")); },
     "NVARCHAR(4000)"},
    {"varbinary_72", TDS_VERSION_72, BIGVARBINTYPE, 0, 4, 0, pdInput, [] { return Variant::FromBytes({1}); },
     "VARBINARY(MAX)"},
    {"varbinary_71", TDS_VERSION_71, BIGVARBINTYPE, 0, 4, 0, pdInput, [] { return Variant::FromBytes({1}); },
     "VARBINARY(8000)"},
    {"bigint_output", TDS_VERSION_74, INTNTYPE, TDS_UT_BIGINT, 0, 0, pdOutput, [] { return Variant::Null(); },
     "BIGINT OUTPUT"},
    {"smallint_inout", TDS_VERSION_74, INTNTYPE, TDS_UT_SMALLINT, 0, 0, pdInputOutput, [] { return Variant(1); },
     "SMALLINT OUTPUT"},
    {"time_scale_7", TDS_VERSION_74, TIMENTYPE, 0, 0, 7, pdInput, [] { return Variant::Null(); }, "TIME(7)"},
    {"decimal_null_default", TDS_VERSION_74, DECIMALNTYPE, 0, 0, 0, pdInput, [] { return Variant::Null(); },
     "DECIMAL(8,2)"},
    {"decimal_null_sized", TDS_VERSION_74, DECIMALNTYPE, 0, 20, 4, pdInput, [] { return Variant::Null(); },
     "DECIMAL(20,4)"},
    {"decimal_from_value", TDS_VERSION_74, NUMERICNTYPE, 0, 0, 0, pdInput,
     [] { return Variant(StrToBcd("-12.345")); }, "NUMERIC(5,3)"},
    {"smalldatetime", TDS_VERSION_74, DATETIMNTYPE, TDS_UT_SMALLDATETIME, 0, 0, pdInput,
     [] { return Variant::Null(); }, "SMALLDATETIME"},
    {"real", TDS_VERSION_74, FLTNTYPE, TDS_UT_REAL, 0, 0, pdInput, [] { return Variant::Null(); }, "REAL"},
    {"float", TDS_VERSION_74, FLTNTYPE, 0, 0, 0, pdInput, [] { return Variant::Null(); }, "FLOAT"},
    {"variant", TDS_VERSION_74, SSVARIANTTYPE, 0, 0, 0, pdInput, [] { return Variant::Null(); }, "SQL_VARIANT"},
    {"null_type_output_no_suffix", TDS_VERSION_74, NULLTYPE, 0, 0, 0, pdOutput, [] { return Variant::Null(); },
     "SQL_VARIANT"},
};

class DeclarationTest : public ::testing::TestWithParam<DeclCase> {};

TEST_P(DeclarationTest, Text) {
  const DeclCase& c = GetParam();
  Harness h(c.Version);
  TTDSParamRef& r = h.Add("", c.Type, c.UserType, c.Make(), c.Dir, true, c.Size, c.Scale);
  // The first Add uses slot 0, so Values[0] is the value that belongs to r.
  EXPECT_EQ(h.W->GetParamDeclaration(r, h.Values[0]), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Types, DeclarationTest, ::testing::ValuesIn(kDeclCases),
                         [](const ::testing::TestParamInfo<DeclCase>& i) { return std::string(i.param.Label); });

TEST(DeclarationListTest, NamesPositionsAndFailures) {
  Harness h(TDS_VERSION_74);
  h.Add("a", INTNTYPE, TDS_UT_INT, Variant(int32_t{1}));
  h.Add("", INTNTYPE, TDS_UT_INT, Variant(int32_t{2}));
  h.Ctx->ParamOrdinalBase = 1;
  h.W->BuildParamDeclarations();
  // The base rises by one for the call, not by one for each of the two declared parameters.
  EXPECT_EQ(h.Ctx->ParamOrdinalBase, 2);
  // Unnamed NTEXT parameter holding "@a INT,@p_2 INT" (15 characters).
  const std::string out = h.Out();
  // The size field 0x1E is 30 bytes, 15 UTF-16 characters. Name length, status, type, size and
  // collation make up the 12 bytes checked here.
  EXPECT_EQ(out.substr(0, 3 * 12 - 1), "00 00 63 1E 00 00 00 09 04 D0 00 34");
  EXPECT_EQ(out.substr(3 * 12, 3 * 4 - 1), "1E 00 00 00");
  // Skips those 12 bytes and the four-byte data length checked above, landing on the first
  // character.
  const uint8_t* text = h.Ctx->GetWriteStream().GetBuffer() + 16;
  std::string decoded;
  // Keeps the low byte of each UTF-16 unit, which is enough because the declaration text is ASCII.
  for (int i = 0; i < 15; ++i) decoded += static_cast<char>(text[2 * i]);
  EXPECT_EQ(decoded, "@a INT,@p_2 INT");

  Harness bad(TDS_VERSION_74);
  // The same bad user type as in the value failures, but here building the declaration text raises
  // first, with its own message.
  bad.Add("", INTNTYPE, 99, Variant(int32_t{1}));
  try {
    bad.W->BuildParamDeclarations();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "GetParamDeclaration: Unknown UserType 99");
  }
  Harness longName(TDS_VERSION_74);
  // One character past the 128 that SQL Server allows in an identifier.
  longName.Add(std::string(129, 'n'), INTNTYPE, TDS_UT_INT, Variant(int32_t{1}));
  EXPECT_THROW(longName.W->BuildParamDeclarations(), EAssertionFailed);
}

// ---- table-valued column descriptions ----------------------------------------

TEST(TVPColumnTest, Descriptions) {
  struct Case {
    const char* Label;
    uint32_t Version;
    // Gives the column user type 0x50 instead of 0. The user type takes two bytes at 7.1 and four
    // in the 7.4 cases, which is why the rowversion line is shorter at the front.
    bool IsTimestamp;
    int32_t DataType;
    uint8_t Type;
    // Counted in characters for NVARCHAR, so 50 is written as 100 bytes (64 00), and 0 becomes the
    // MAX marker FF FF. For decimals it is the precision, for binary the byte length.
    uint16_t Size;
    uint16_t Scale;
    // Written as the decimal's storage length, 17 as 11, ahead of precision and scale. BITNTYPE
    // and GUIDTYPE pass 0 here and still write 01 and 10, so their lengths do not come from this
    // field.
    uint8_t LengthByte;
    // Runs from the user type through flags and type information to the column name: 01 63 00 is
    // one UTF-16 character, "c".
    const char* Expected;
  } cases[] = {
      {"nvarchar_50", TDS_VERSION_74, false, 1, NVARCHARTYPE, 50, 0, 0,
       "00 00 00 00 01 00 E7 64 00 09 04 D0 00 34 01 63 00"},
      {"nvarchar_max", TDS_VERSION_74, false, 1, NVARCHARTYPE, 0, 0, 0,
       "00 00 00 00 01 00 E7 FF FF 09 04 D0 00 34 01 63 00"},
      {"decimal", TDS_VERSION_74, false, 19, DECIMALNTYPE, 10, 2, 17, "00 00 00 00 01 00 6A 11 0A 02 01 63 00"},
      {"bit", TDS_VERSION_74, false, 26, BITNTYPE, 0, 0, 0, "00 00 00 00 01 00 68 01 01 63 00"},
      {"guid", TDS_VERSION_74, false, 39, GUIDTYPE, 0, 0, 0, "00 00 00 00 01 00 24 10 01 63 00"},
      {"rowversion_71", TDS_VERSION_71, true, 1, BIGBINARYTYPE, 8, 0, 0, "50 00 01 00 AD 08 00 01 63 00"},
      {"image", TDS_VERSION_74, false, 1, IMAGETYPE, 0, 0, 0, "00 00 00 00 01 00 22 FF FF FF 7F 01 63 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    Harness h(c.Version);
    // The type details are looked up by the type byte itself. Every case passes a collation, but
    // only the NVARCHAR columns write it.
    h.W->WriteTVPColumnMetaData(c.IsTimestamp, 1, c.DataType, c.Type, Tds7TypeDetails()[c.Type],
                                TTDSCollation::FromBytes(kLatin1), "c", c.Size, c.Scale, c.LengthByte);
    EXPECT_EQ(h.Out(), c.Expected);
  }
}

}  // namespace
}  // namespace tavrin

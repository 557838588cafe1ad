// Field access: outside forms of every data type, null indicators, text
// cutting, trimming and line-end widening, float rounding, variant reads
// and writes with their errors, range-checked integer puts, the provider
// hooks (change marks, PrepareFieldBuf) driven by small doubles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_conv.h"
#include "base/rtl_bcd.h"
#include "memdata/blob.h"
#include "memdata/data.h"
#include "memdata/sql_timestamp.h"
#include "param_names.h"
#include "tests/memdata/field_test_support.h"

namespace tavrin {
namespace {

using testing_support::RecordFixture;

// Copies the first n bytes of an object as they lie in memory. The size can be given because a
// long double may carry padding after its 10 value bytes, and padding has no defined content to
// compare.
template <class T>
TBytes Raw(const T& v, size_t n = sizeof(T)) {
  TBytes b(n);
  std::memcpy(b.data(), static_cast<const void*>(&v), n);
  return b;
}
TBytes Text(const std::string& s) { return TBytes(s.begin(), s.end()); }
TBytes TextZ(const std::string& s) {
  TBytes b = Text(s);
  b.push_back(0);
  return b;
}
// The buffer starts zero-filled and two bytes longer when a terminator is wanted, so copying the
// text alone leaves a 16-bit zero at the end.
TBytes Wide(const std::u16string& s, bool zero) {
  TBytes b(s.size() * 2 + (zero ? 2 : 0), 0);
  std::memcpy(b.data(), s.data(), s.size() * 2);
  return b;
}

// ---- outside forms ------------------------------------------------------------

struct OutsideCase {
  const char* name;
  TDataType type;
  uint16_t length;
  TBytes in;        // outside form put
  uint16_t inLen;   // value length given with it
  TBytes out;       // outside form read back (prefix of the buffer)
  uint16_t outLen;  // value length read back
  TVarType vt;      // kind GetFieldAsVariant gives
};

// GoogleTest finds this by argument lookup and prints the case name in failures instead of a dump
// of the struct's bytes.
void PrintTo(const OutsideCase& c, std::ostream* os) { *os << c.name; }

std::vector<OutsideCase> OutsideCases() {
  TSQLTimeStamp ts{2024, 5, 6, 7, 8, 9, 123456};
  TSQLTimeStampOffset tso{2024, 5, 6, 7, 8, 9, 123456, 2, 30};
  const long double ext = 1.25L;
  const TBcd bcd = StrToBcd("123.45");
  // Day number times the milliseconds in a day, plus a time of day: 45296789 ms is 12:34:56.789.
  const double msecs = 738000.0 * 86400000.0 + 45296789.0;
  // An arbitrary address that is only compared as raw bytes, never followed by the test. It needs
  // more than 32 bits, so a pointer cut to half its width would show.
  void* const address = reinterpret_cast<void*>(uintptr_t{0x1234567890});
  const std::string guid = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  // Outside forms are often wider than the type: 8-bit integers travel in two bytes, UInt32 in
  // eight, Single and Currency as doubles, BCD as an integer scaled by 10000 (123456 is 12.3456).
  // Var-bytes carry their count in the first two bytes, so they are put with length 0 and still
  // read back with 2 or 3. Fixed Bytes report the 2 bytes given but fill the buffer with zeros up
  // to Length 4.
  return {
      {"String", dtString, 5, Text("abc"), 3, TextZ("abc"), 3, varString},
      {"ExtString", dtExtString, 10, Text("hello"), 5, TextZ("hello"), 5, varString},
      {"WideString", dtWideString, 4, Wide(u"h\u00e9", false), 2, Wide(u"h\u00e9", true), 2, varOleStr},
      {"ExtWideString", dtExtWideString, 10, Wide(u"wide", false), 4, Wide(u"wide", true), 4, varOleStr},
      {"Int8", dtInt8, 0, Raw<int16_t>(-2), 0, Raw<int16_t>(-2), 0, varShortInt},
      {"Int16", dtInt16, 0, Raw<int16_t>(-12345), 0, Raw<int16_t>(-12345), 0, varSmallint},
      {"Int32", dtInt32, 0, Raw<int32_t>(-123456789), 0, Raw<int32_t>(-123456789), 0, varInteger},
      {"Int64", dtInt64, 0, Raw<int64_t>(-5000000000LL), 0, Raw<int64_t>(-5000000000LL), 0, varInt64},
      {"UInt8", dtUInt8, 0, Raw<uint16_t>(200), 0, Raw<uint16_t>(200), 0, varByte},
      {"UInt16", dtUInt16, 0, Raw<uint16_t>(65000), 0, Raw<uint16_t>(65000), 0, varWord},
      // put takes the first 4 of the 8 bytes; read widens to 8
      {"UInt32", dtUInt32, 0, Raw<uint64_t>(0xAABBCCDDFFFFFFFEull), 0, Raw<uint64_t>(0xFFFFFFFEull), 0, varLongWord},
      {"UInt64", dtUInt64, 0, Raw<uint64_t>(UINT64_MAX), 0, Raw<uint64_t>(UINT64_MAX), 0, varUInt64},
      {"Single", dtSingle, 0, Raw<double>(1.5), 0, Raw<double>(1.5), 0, varDouble},
      {"Float", dtFloat, 0, Raw<double>(3.25), 0, Raw<double>(3.25), 0, varDouble},
      {"Extended", dtExtended, 0, Raw(ext, 10), 0, Raw(ext, 10), 0, varDouble},
      {"Currency", dtCurrency, 0, Raw<double>(12.3456), 0, Raw<double>(12.3456), 0, varDouble},
      {"BCD", dtBCD, 0, Raw<int64_t>(123456), 0, Raw<int64_t>(123456), 0, varCurrency},
      {"FMTBCD", dtFMTBCD, 0, Raw(bcd), 0, Raw(bcd), 0, varFMTBcd},
      {"Date", dtDate, 0, Raw<int32_t>(738000), 0, Raw<int32_t>(738000), 0, varDate},
      {"Time", dtTime, 0, Raw<int32_t>(45296789), 0, Raw<int32_t>(45296789), 0, varDate},
      {"DateTime", dtDateTime, 0, Raw<double>(msecs), 0, Raw<double>(msecs), 0, varDate},
      {"SQLTimeStamp", dtSQLTimeStamp, 0, Raw(ts), 0, Raw(ts), 0, VarSQLTimeStamp()},
      {"SQLTimeStampOffset", dtSQLTimeStampOffset, 0, Raw(tso), 0, Raw(tso), 0, VarSQLTimeStamp()},
      {"Boolean", dtBoolean, 0, Raw<uint16_t>(1), 0, Raw<uint16_t>(1), 0, varBoolean},
      {"Bytes", dtBytes, 4, TBytes{1, 2}, 2, TBytes{1, 2, 0, 0}, 2, varArray | varByte},
      {"VarBytes", dtVarBytes, 4, TBytes{2, 0, 9, 8}, 0, TBytes{2, 0, 9, 8}, 2, varArray | varByte},
      {"ExtVarBytes", dtExtVarBytes, 10, TBytes{3, 0, 7, 6, 5}, 0, TBytes{3, 0, 7, 6, 5}, 3, varArray | varByte},
      {"ExtBytes", dtExtBytes, 0, Raw(address), 0, Raw(address), 0, varEmpty},
      {"Guid", dtGuid, 38, Text(guid), 38, TextZ(guid), 38, varString},
  };
}

class OutsideFormTest : public RecordFixture, public ::testing::WithParamInterface<OutsideCase> {};

// Runs one table row through a record with a single field: put the outside form, read it back the
// same way, then read the stored value as a variant and check its kind.
TEST_P(OutsideFormTest, PutThenGetRoundTrips) {
  const OutsideCase& c = GetParam();
  TFieldDesc* fd = Add(c.type, c.length);
  Layout();
  void* rec = NewRecord();
  // A new record must start as null; otherwise the check after the put could not show that
  // PutField cleared the flag.
  ASSERT_TRUE(data.GetNull(*fd, rec));

  data.PutField(*fd, rec, c.in.data(), c.inLen);
  EXPECT_FALSE(data.GetNull(*fd, rec));
  EXPECT_EQ(data.changeMarks, 1);

  // The fill is neither zero nor expected output, so a missing terminator or missing zero padding
  // shows in the comparison. 64 bytes hold the longest value, a GUID of 38 characters and its
  // terminator.
  std::vector<uint8_t> out(64, 0xCC);
  // The start values 999 and true are wrong for each row, so GetField has to write both results
  // itself.
  uint16_t len = 999;
  bool blank = true;
  data.GetField(*fd, rec, out.data(), len, true, blank);
  EXPECT_FALSE(blank);
  EXPECT_EQ(len, c.outLen);
  EXPECT_EQ(TBytes(out.begin(), out.begin() + static_cast<long>(c.out.size())), c.out);

  Variant v;
  // In the table varEmpty marks a type without a variant form. The read must then throw, and the
  // message ends with the numeric code of the type.
  if (c.vt == varEmpty) {
    try {
      data.GetFieldAsVariant(*fd, rec, v);
      ADD_FAILURE() << "no variant form expected";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "Cannot convert type 29");
    }
  } else {
    data.GetFieldAsVariant(*fd, rec, v);
    EXPECT_EQ(v.VarType(), c.vt);
  }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, OutsideFormTest, ::testing::ValuesIn(OutsideCases()),
                         tavrin::testing::NameFromLabel<&OutsideCase::name>());

class FieldAccessTest : public RecordFixture {};

// The stored forms behind the outside ones, and the variants read from them.
TEST_F(FieldAccessTest, DatesAndNumbersStoreTheirCellForms) {
  TFieldDesc* d = Add(dtDate);
  TFieldDesc* t = Add(dtTime);
  TFieldDesc* dt = Add(dtDateTime);
  TFieldDesc* s = Add(dtSingle);
  TFieldDesc* u = Add(dtUInt32);
  Layout();
  void* rec = NewRecord();
  // The outside day number runs DateDelta ahead of the stored one, so DateDelta + 10 is stored as
  // 10.0.
  const int32_t day = DateDelta + 10;  // 1900-01-09
  const int32_t ms = 6 * 3600 * 1000 + 500;
  // In stored days this is day -1 plus a quarter of a day. Before day 0 the fraction counts away
  // from zero, so the cell holds -1 - 0.25 = -1.25 and not -0.75.
  const double total = static_cast<double>(DateDelta - 1) * MSecsPerDay + 6 * 3600 * 1000;  // 1899-12-29 06:00
  const double single = 0.1;
  const uint64_t u64 = 7;
  data.PutField(*d, rec, &day, 0);
  data.PutField(*t, rec, &ms, 0);
  data.PutField(*dt, rec, &total, 0);
  data.PutField(*s, rec, &single, 0);
  data.PutField(*u, rec, &u64, 0);
  EXPECT_DOUBLE_EQ(Marshal::ReadDouble(rec, d->DataOffset), 10.0);
  EXPECT_DOUBLE_EQ(Marshal::ReadDouble(rec, t->DataOffset), ms / 86400000.0);
  EXPECT_DOUBLE_EQ(Marshal::ReadDouble(rec, dt->DataOffset), -1.25);  // time subtracted before 1899-12-30
  float f;
  // Copying the four bytes reads the float without requiring the record offset to be aligned for
  // it.
  std::memcpy(&f, static_cast<uint8_t*>(rec) + s->DataOffset, 4);
  EXPECT_EQ(f, 0.1f);
  EXPECT_EQ(Marshal::ReadUInt32(rec, u->DataOffset), 7u);

  Variant v;
  data.GetFieldAsVariant(*t, rec, v);
  EXPECT_DOUBLE_EQ(v.AsDateTime(), ms / 86400000.0);
  data.GetFieldAsVariant(*dt, rec, v);
  EXPECT_DOUBLE_EQ(v.AsDateTime(), -1.25);
  data.GetFieldAsVariant(*s, rec, v);
  // The double was narrowed to a float on the way in, so the variant gives the widened 0.1f, which
  // differs from the double 0.1.
  EXPECT_EQ(v.AsDouble(), static_cast<double>(0.1f));

  // Date variants: the whole days only, the time of day only, whole milliseconds.
  Marshal::WriteDouble(rec, d->DataOffset, 45000.75);
  data.GetFieldAsVariant(*d, rec, v);
  EXPECT_DOUBLE_EQ(v.AsDateTime(), 45000.0);
  // Writing the cell directly plants a value with both a day and a time part, which a put of
  // milliseconds within one day would not produce.
  Marshal::WriteDouble(rec, t->DataOffset, 45000.75);
  data.GetFieldAsVariant(*t, rec, v);
  EXPECT_DOUBLE_EQ(v.AsDateTime(), 0.75);
  // 1.4 ms after the start of day 1 comes back as 1 ms, with the part below a millisecond gone.
  Marshal::WriteDouble(rec, dt->DataOffset, 1.0 + 1.4 / 86400000.0);
  data.GetFieldAsVariant(*dt, rec, v);
  EXPECT_DOUBLE_EQ(v.AsDateTime(), 1.0 + 1.0 / 86400000.0);
}

// Calls the two conversion routines on plain variables, with no record involved. The format
// decides what the outside pointer refers to: an int32 for dfDate and dfTime, a double for dfMSecs
// and dfDateTime. A variable of the wrong size would be overrun or half filled.
TEST_F(FieldAccessTest, DateConversionsOfTheClass) {
  const double stored = 2.5;  // 1900-01-01 12:00
  int32_t i = 0;
  double m = 0;
  data.GetDateFromBuf(&stored, &i, false, dfDate);
  EXPECT_EQ(i, DateDelta + 2);
  // Half a day is 43200000 ms; the day part 2 is dropped.
  data.GetDateFromBuf(&stored, &i, false, dfTime);
  EXPECT_EQ(i, 43200000);
  data.GetDateFromBuf(&stored, &m, false, dfMSecs);
  EXPECT_DOUBLE_EQ(m, (DateDelta + 2.0) * 86400000.0 + 43200000.0);
  data.GetDateFromBuf(&stored, &m, false, dfDateTime);
  EXPECT_DOUBLE_EQ(m, 2.5);

  double back = -1;
  const double fractional = (DateDelta + 2.0) * 86400000.0 + 43200000.9;  // truncated to whole ms first
  data.PutDateToBuf(&back, &fractional, false, dfMSecs);
  EXPECT_DOUBLE_EQ(back, 2.5);
  // Reset to a value no conversion here gives, so the 0.0 below proves that an unknown format
  // writes zero rather than leaving the destination alone.
  back = -1;
  data.PutDateToBuf(&back, &fractional, false, static_cast<TDateFormat>(9));
  EXPECT_EQ(back, 0.0);

  // A day number below 1 is no date: EConvertError, the destination kept.
  const int32_t zeroDay = 0;
  // 7 stands for earlier content and must survive the throw, which means the range check comes
  // before the write.
  back = 7;
  EXPECT_THROW(data.PutDateToBuf(&back, &zeroDay, false, dfDate), EConvertError);
  EXPECT_EQ(back, 7.0);
}

TEST_F(FieldAccessTest, NullSourceAndEmptyValues) {
  TFieldDesc* s = Add(dtString, 5);
  Layout();
  void* rec = NewRecord();
  // A non-null pointer with length 0 is an empty string, which is a value: the flag is cleared and
  // the length word becomes 0.
  data.PutField(*s, rec, "", 0);
  EXPECT_FALSE(data.GetNull(*s, rec));
  EXPECT_EQ(LengthWord(s, rec), 0);
  // A null pointer is what makes the field null. It counts as a change too, hence two marks after
  // the two puts.
  data.PutField(*s, rec, nullptr, 0);
  EXPECT_TRUE(data.GetNull(*s, rec));
  EXPECT_EQ(data.changeMarks, 2);

  // A null Dest only reports IsBlank; a blank in-record field is not read.
  uint16_t len = 5;
  bool blank = false;
  data.GetField(*s, rec, nullptr, len, true, blank);
  EXPECT_TRUE(blank);
  EXPECT_EQ(len, 0);
  char out[8] = "zzzzzzz";
  data.GetField(*s, rec, out, len, true, blank);
  EXPECT_TRUE(blank);
  // The caller's buffer keeps its old bytes when the field is blank, so callers have to test
  // IsBlank before using it.
  EXPECT_EQ(out[0], 'z');

  // Other indicator values read as not null.
  Marshal::WriteByte(rec, data.IndicatorOffset(*s), 2);
  EXPECT_FALSE(data.GetNull(*s, rec));
}

TEST_F(FieldAccessTest, TextIsCutToTheDeclaredLength) {
  TFieldDesc* s = Add(dtString, 5);
  TFieldDesc* x = Add(dtExtString, 5);
  TFieldDesc* w = Add(dtWideString, 3);
  TFieldDesc* g = Add(dtGuid, 38);
  Layout();
  void* rec = NewRecord();
  data.PutField(*s, rec, "0123456789", 10);
  EXPECT_EQ(LengthWord(s, rec), 5);
  char out[16];
  uint16_t len;
  bool blank;
  data.GetField(*s, rec, out, len, true, blank);
  EXPECT_EQ(len, 5);
  // Six bytes are compared so that the terminator after the five kept characters is covered as
  // well.
  EXPECT_EQ(std::string(out, 6), std::string("01234\0", 6));

  data.PutField(*x, rec, "0123456789", 10);
  EXPECT_EQ(LengthWord(x, rec), 5);
  // The cell of an extended string holds a pointer to the text, so the cut and its terminator are
  // checked where that pointer leads.
  EXPECT_STREQ(static_cast<char*>(CellPtr(x, rec)), "01234");

  // A cut never leaves half a character: "abcd" + "é" (2 bytes) into 5.
  data.PutField(*s, rec, "abcd\xC3\xA9", 6);
  EXPECT_EQ(LengthWord(s, rec), 4);
  // Four UTF-16 units go into a length of 3. Keeping three would split the surrogate pair, so two
  // remain.
  const std::u16string pair = u"ab\U0001F600";  // a, b, surrogate pair
  data.PutField(*w, rec, pair.data(), static_cast<uint16_t>(pair.size()));
  EXPECT_EQ(LengthWord(w, rec), 2);

  // The text after the closing brace falls outside the 38 characters and is dropped without an
  // error.
  const std::string longGuid = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}EXTRA";
  data.PutField(*g, rec, longGuid.data(), static_cast<uint16_t>(longGuid.size()));
  EXPECT_EQ(LengthWord(g, rec), 38);
}

// Two switches steer trimming: one for fields marked Fixed, the other for the rest. The same four
// characters, "ab" and two blanks, are stored in each field and read under three settings.
TEST_F(FieldAccessTest, TrimmingFollowsTheFieldsKind) {
  TFieldDesc* var = Add(dtString, 10);
  TFieldDesc* fixed = Add(dtString, 10);
  fixed->Fixed = true;
  TFieldDesc* wide = Add(dtExtWideString, 10);
  Layout();
  void* rec = NewRecord();
  data.PutField(*var, rec, "ab  ", 4);
  data.PutField(*fixed, rec, "ab  ", 4);
  const std::u16string w = u"ab  ";
  data.PutField(*wide, rec, w.data(), 4);

  struct Case {
    bool trimVar, trimFixed;
    uint16_t varLen, fixedLen;
  };
  // The first and third rows turn on one switch each and expect just the matching field to shrink
  // from 4 to 2, so swapped switches would fail.
  for (const Case& c : {Case{true, false, 2, 4}, Case{false, false, 4, 4}, Case{false, true, 4, 2}}) {
    data.SetTrimVarChar(c.trimVar);
    data.SetTrimFixedChar(c.trimFixed);
    char out[16];
    uint16_t len;
    bool blank;
    data.GetField(*var, rec, out, len, true, blank);
    EXPECT_EQ(len, c.varLen);
    // The terminator has to follow the trimmed text; left at the old end, the trailing blanks
    // would still show to code that reads up to the zero.
    EXPECT_EQ(out[len], '\0');
    data.GetField(*fixed, rec, out, len, true, blank);
    EXPECT_EQ(len, c.fixedLen);
    WideChar wout[16];
    data.GetField(*wide, rec, wout, len, true, blank);
    // The wide field is not marked Fixed, so it follows the same switch as the variable one. Its
    // length counts characters, not bytes.
    EXPECT_EQ(len, c.varLen);
    EXPECT_EQ(wout[len], 0);
    Variant v;
    data.GetFieldAsVariant(*var, rec, v);
    // Variant reads obey the same switches as buffer reads.
    EXPECT_EQ(v.AsString().size(), c.varLen);
  }
  // The stored value itself is never trimmed.
  EXPECT_EQ(LengthWord(var, rec), 4);
}

TEST_F(FieldAccessTest, LineEndsWidenWhenTheRecordSetAsks) {
  TFieldDesc* s = Add(dtString, 8);
  TFieldDesc* w = Add(dtExtWideString, 8);
  Layout();
  void* rec = NewRecord();
  data.PutField(*s, rec, "a\nb\r\nc", 6);
  const std::u16string text = u"a\nb\r\nc";
  data.PutField(*w, rec, text.data(), 6);
  char out[16];
  WideChar wout[16];
  uint16_t len;
  bool blank;
  data.GetField(*s, rec, out, len, true, blank);
  EXPECT_EQ(std::string(out, len), "a\nb\r\nc");
  // With the flag set, a lone line feed gains a carriage return while an existing pair stays as it
  // is. The six characters become seven, which still fits Length 8.
  data.eol = true;
  data.GetField(*s, rec, out, len, true, blank);
  EXPECT_EQ(std::string(out, len), "a\r\nb\r\nc");
  EXPECT_EQ(out[len], '\0');
  data.GetField(*w, rec, wout, len, true, blank);
  EXPECT_EQ(std::u16string(wout, len), u"a\r\nb\r\nc");

  // The widened text never outgrows the field's Length.
  data.PutField(*s, rec, "\n\n\n\n\n", 5);
  data.GetField(*s, rec, out, len, true, blank);
  EXPECT_EQ(std::string(out, len), "\r\n\r\n\r\n\r\n");
  EXPECT_EQ(out[8], '\0');
}

TEST_F(FieldAccessTest, BytesPadTheirDeclaredLength) {
  TFieldDesc* b = Add(dtBytes, 4);
  TFieldDesc* vb = Add(dtVarBytes, 4);
  Layout();
  void* rec = NewRecord();
  const uint8_t two[] = {0xAB, 0xCD};
  data.PutField(*b, rec, two, 2);
  uint8_t out[8];
  // The fill makes it visible which bytes GetField writes: the two stored ones, zeros up to Length
  // 4, and nothing at index 4.
  std::memset(out, 0xEE, sizeof out);
  uint16_t len;
  bool blank;
  data.GetField(*b, rec, out, len, true, blank);
  // The length reports the bytes that were put, not the padded size.
  EXPECT_EQ(len, 2);
  EXPECT_EQ(TBytes(out, out + 5), (TBytes{0xAB, 0xCD, 0, 0, 0xEE}));

  // A var-bytes source longer than the field is cut to its Length.
  const uint8_t six[] = {6, 0, 1, 2, 3, 4, 5, 6};
  data.PutField(*vb, rec, six, 0);
  EXPECT_EQ(LengthWord(vb, rec), 4);
  Variant v;
  data.GetFieldAsVariant(*vb, rec, v);
  EXPECT_EQ(v.Bytes(), (TBytes{1, 2, 3, 4}));
}

// Checks the stored cell directly, because a read could hide whether the rounding happened on the
// put.
TEST_F(FieldAccessTest, FloatsRoundToTheScale) {
  TFieldDesc* f2 = Add(dtFloat, 0, 2);
  // A scale of 0 turns rounding off instead of rounding to whole numbers, so 0.125 is kept.
  TFieldDesc* f0 = Add(dtFloat, 0, 0);
  // Currency fields keep 0.125 despite their scale of 2; a plain PutField rounds just the float
  // fields here.
  TFieldDesc* cur = Add(dtCurrency, 0, 2);
  Layout();
  void* rec = NewRecord();
  struct Case {
    TFieldDesc* fd;
    double in;
    bool noRound;
    double stored;
  };
  // 0.125 is exact in binary and therefore a true tie at two digits. It goes away from zero, to
  // 0.13 and -0.13. 1.0e16 has to come through unharmed by the scaling that rounding involves.
  const Case cases[] = {
      {f2, 0.125, false, 0.13},  {f2, -0.125, false, -0.13}, {f2, 0.125, true, 0.125},
      {f2, 0.5, false, 0.5},     {f0, 0.125, false, 0.125},  {cur, 0.125, false, 0.125},
      {f2, 1.0e16, false, 1.0e16}, {f2, 0.0, false, 0.0},
  };
  for (const Case& c : cases) {
    data.PutField(*c.fd, rec, &c.in, 0, false, c.noRound);
    EXPECT_EQ(Marshal::ReadDouble(rec, c.fd->DataOffset), c.stored) << c.in;
  }
  // Variant puts round single, double and currency, not integers or NoRound.
  data.PutFieldAsVariant(*f2, rec, Variant(0.125));
  EXPECT_EQ(Marshal::ReadDouble(rec, f2->DataOffset), 0.13);
  // Text is converted to a number first and then rounded like a double.
  data.PutFieldAsVariant(*f2, rec, Variant("-0.125"));
  EXPECT_EQ(Marshal::ReadDouble(rec, f2->DataOffset), -0.13);
  data.PutFieldAsVariant(*f2, rec, Variant(0.125), true);
  EXPECT_EQ(Marshal::ReadDouble(rec, f2->DataOffset), 0.125);
  data.PutFieldAsVariant(*f2, rec, Variant(int32_t{7}));
  EXPECT_EQ(Marshal::ReadDouble(rec, f2->DataOffset), 7.0);
}

// ---- variants ---------------------------------------------------------------

TEST_F(FieldAccessTest, VariantErrors) {
  TFieldDesc* ext = Add(dtExtBytes);
  TFieldDesc* vb = Add(dtVarBytes, 4);
  TFieldDesc* i16 = Add(dtInt16);
  TFieldDesc* guid = Add(dtGuid, 38);
  TFieldDesc* s = Add(dtString, 4);
  TFieldDesc* xvb = Add(dtExtVarBytes, 10);
  Layout();
  void* rec = NewRecord();
  // Clears the null flag by hand, since this type has no variant put. A field still marked null
  // would read as null and never reach the conversion error.
  Marshal::WriteByte(rec, data.IndicatorOffset(*ext), 0);

  Variant v;
  try {
    data.GetFieldAsVariant(*ext, rec, v);
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot convert type 29");
  }

  // Tries a put that must fail and checks the exact error class and text. It then compares the
  // change marks and the null indicator with their values before the call, so a refused value must
  // leave neither trace.
  const auto expectRefused = [&](TFieldDesc* fd, const Variant& value, const char* cls, const std::string& msg) {
    const int marks = data.changeMarks;
    const uint8_t ind = Indicator(fd, rec);
    try {
      data.PutFieldAsVariant(*fd, rec, value);
      ADD_FAILURE() << msg;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassInfo().Name, cls) << msg;
      EXPECT_EQ(e.Message(), msg);
    }
    EXPECT_EQ(data.changeMarks, marks) << msg;
    EXPECT_EQ(Indicator(fd, rec), ind) << msg;
  };
  // Six bytes into Length 4: a variant that is too long is refused, whereas PutField cuts a
  // var-bytes source to fit.
  expectRefused(vb, Variant::FromBytes(TBytes(6, 1)), "EAssertionFailed", "Invalid data size");
  expectRefused(vb, Variant("bytes?"), "EAssertionFailed", "Invalid VType");
  expectRefused(i16, Variant("x"), "EConvertError", "\"x\" is an invalid integer");
  expectRefused(i16, Variant::FromDate(45000.0), "EConvertError", "Cannot convert type");
  expectRefused(s, Variant::FromBytes(TBytes{1}), "EVariantError", "Invalid variant type cast");
  expectRefused(ext, Variant(int32_t{1}), "EConvertError", "Cannot convert type");
  // More bytes than a length word counts are refused, not wrapped.
  expectRefused(xvb, Variant::FromBytes(TBytes(70000, 1)), "EAssertionFailed", "Invalid data size");
  EXPECT_EQ(CellPtr(xvb, rec), nullptr);

  data.PutFieldAsVariant(*i16, rec, Variant("12"));
  data.GetFieldAsVariant(*i16, rec, v);
  EXPECT_EQ(v.VarType(), varSmallint);
  EXPECT_EQ(v.AsInteger(), 12);

  // An empty GUID reads as the null GUID; a null one as null.
  Marshal::WriteByte(rec, data.IndicatorOffset(*guid), 0);
  // Flag 0 and length word 0 together make a GUID field that is not null yet has no text.
  Marshal::WriteUInt16(rec, guid->Offset, 0);
  data.GetFieldAsVariant(*guid, rec, v);
  EXPECT_EQ(v.AsString(), "{00000000-0000-0000-0000-000000000000}");
  data.PutFieldAsVariant(*guid, rec, Variant::Null());
  data.GetFieldAsVariant(*guid, rec, v);
  EXPECT_TRUE(v.IsNull());
}

// Puts one variant per field into a single record and reads each straight back. The kind that
// returns depends on the field's type, not on the variant given: the text "250" put into a UInt8
// field returns as varByte.
TEST_F(FieldAccessTest, VariantsRoundTripThroughEveryVariantForm) {
  struct Case {
    TDataType type;
    uint16_t length;
    Variant in;
    TVarType vt;
    std::string text;  // VarToStr of what is read back
  };
  // The Boolean rows guard against narrowing. 65536 has sixteen zero low bits and 0.25 has a whole
  // part of 0, so converting either to a short integer before testing it would give False.
  const std::vector<Case> cases = {
      {dtString, 10, Variant("hello"), varString, "hello"},
      {dtExtString, 10, Variant("h\xC3\xA9llo"), varString, "h\xC3\xA9llo"},
      {dtWideString, 10, Variant(WideString(u"wide")), varOleStr, "wide"},
      {dtExtWideString, 10, Variant("ext"), varOleStr, "ext"},
      {dtInt8, 0, Variant(int32_t{-100}), varShortInt, "-100"},
      {dtUInt8, 0, Variant("250"), varByte, "250"},
      {dtInt16, 0, Variant(-32768.0), varSmallint, "-32768"},
      {dtUInt16, 0, Variant(uint16_t{65535}), varWord, "65535"},
      {dtInt32, 0, Variant(2.5), varInteger, "2"},  // half to even
      {dtUInt32, 0, Variant("4294967295"), varLongWord, "4294967295"},
      {dtInt64, 0, Variant("5000000000"), varInt64, "5000000000"},
      {dtUInt64, 0, Variant("18446744073709551615"), varUInt64, "18446744073709551615"},
      {dtSingle, 0, Variant(1.5), varDouble, "1.5"},
      {dtExtended, 0, Variant("2.75"), varDouble, "2.75"},
      {dtCurrency, 0, Variant(int64_t{3}), varDouble, "3"},
      {dtBCD, 0, Variant(12.3456), varCurrency, "12.3456"},
      {dtFMTBCD, 0, Variant(StrToBcd("-987.65")), varFMTBcd, "-987.65"},
      {dtDateTime, 0, Variant::FromDate(45000.5), varDate, ""},
      {dtBoolean, 0, Variant("True"), varBoolean, "True"},
      {dtBoolean, 0, Variant(int32_t{65536}), varBoolean, "True"},  // never false for non-zero
      {dtBoolean, 0, Variant(0.25), varBoolean, "True"},
      {dtBytes, 4, Variant::FromBytes({1, 2, 3}), varArray | varByte, ""},
      {dtExtVarBytes, 10, Variant::FromBytes({9, 8}), varArray | varByte, ""},
      {dtMemo, 0, Variant("memo text"), varString, "memo text"},
      {dtWideMemo, 0, Variant("wide memo"), varOleStr, "wide memo"},
      {dtVariant, 0, Variant(int32_t{42}), varInteger, "42"},
      {dtGuid, 38, Variant("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"), varString,
       "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
  };
  std::vector<TFieldDesc*> fds;
  for (const Case& c : cases) fds.push_back(Add(c.type, c.length));
  Layout();
  void* rec = NewRecord();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(c.type));
    data.PutFieldAsVariant(*fds[i], rec, c.in);
    EXPECT_FALSE(data.GetNull(*fds[i], rec));
    Variant v;
    data.GetFieldAsVariant(*fds[i], rec, v);
    EXPECT_EQ(v.VarType(), c.vt);
    // An empty text means the row has no text check; byte arrays and date-times are compared by
    // value below.
    if (!c.text.empty()) {
      EXPECT_EQ(VarToStr(v), c.text);
    }
    if (c.type == dtBytes || c.type == dtExtVarBytes) {
      // The array has the length that was put: three bytes in a Bytes field of Length 4 return as
      // three, without the padding a buffer read adds.
      EXPECT_EQ(v.Bytes(), c.in.Bytes());
    }
    if (c.type == dtDateTime) {
      EXPECT_DOUBLE_EQ(v.AsDateTime(), 45000.5);
    }
  }
  // One mark for each put, large objects and variants included.
  EXPECT_EQ(data.changeMarks, static_cast<int>(cases.size()));
}

TEST_F(FieldAccessTest, TimeStampVariants) {
  TFieldDesc* ts = Add(dtSQLTimeStamp);
  TFieldDesc* tso = Add(dtSQLTimeStampOffset);
  Layout();
  void* rec = NewRecord();
  // A timestamp variant carries no offset, so the put can fill just the date and time part of this
  // cell. The planted 5 shows whether the offset bytes behind it are overwritten.
  Marshal::WriteInt16(rec, tso->DataOffset + 16, 5);  // offset part of the cell
  const TSQLTimeStamp value{2024, 2, 29, 23, 59, 58, 500000};
  data.PutFieldAsVariant(*ts, rec, VarSQLTimeStampCreate(value));
  data.PutFieldAsVariant(*tso, rec, VarSQLTimeStampCreate(value));
  EXPECT_EQ(Marshal::ReadInt16(rec, tso->DataOffset + 16), 5);  // left as it was
  for (TFieldDesc* fd : {ts, tso}) {
    Variant v;
    data.GetFieldAsVariant(*fd, rec, v);
    ASSERT_TRUE(VarIsSQLTimeStamp(v));
    EXPECT_EQ(CompareSQLTimeStamp(VarToSQLTimeStamp(v), value), 0);
  }
}

// ---- the range-checked integer puts ------------------------------------------

struct IntCase {
  TDataType type;
  Variant value;
  bool accepted;
  std::string stored;  // what reads back when accepted
};

void PrintTo(const IntCase& c, std::ostream* os) {
  *os << "data type " << c.type << (c.accepted ? ", stores " + c.stored : ", refused");
}

// Each case starts from a stored 1 and then tries one more value, so a refusal can be compared
// with known content.
class IntegerPutTest : public RecordFixture, public ::testing::WithParamInterface<IntCase> {};

TEST_P(IntegerPutTest, StoresInRangeAndRefusesOverflowUnchanged) {
  const IntCase& c = GetParam();
  TFieldDesc* fd = Add(c.type);
  Layout();
  void* rec = NewRecord();
  // Makes the field non-null with a valid value first; a refused put that clears the field or sets
  // its flag then shows up.
  data.PutFieldAsVariant(*fd, rec, Variant("1"));
  const int marks = data.changeMarks;
  // The whole record is copied, flag bytes included, so a stray write outside the field's cell is
  // caught too.
  const TBytes before(static_cast<uint8_t*>(rec), static_cast<uint8_t*>(rec) + data.RecordSize);
  if (c.accepted) {
    data.PutFieldAsVariant(*fd, rec, c.value);
    Variant v;
    data.GetFieldAsVariant(*fd, rec, v);
    EXPECT_EQ(VarToStr(v), c.stored);
    EXPECT_EQ(data.changeMarks, marks + 1);
  } else {
    EXPECT_THROW(data.PutFieldAsVariant(*fd, rec, c.value), EConvertError);
    const TBytes after(static_cast<uint8_t*>(rec), static_cast<uint8_t*>(rec) + data.RecordSize);
    EXPECT_EQ(after, before);  // value, null flag untouched
    EXPECT_EQ(data.changeMarks, marks);
  }
}

// Values sit at or just past the limits and arrive as integers, text and doubles, since each kind
// converts in its own way. -1 is refused by the unsigned types rather than wrapped to their
// maximum. 1.0e19 is above the Int64 limit of about 9.22e18 but below the UInt64 limit of about
// 1.84e19. NaN has no integer value and is refused.
INSTANTIATE_TEST_SUITE_P(
    Ranges, IntegerPutTest,
    ::testing::Values(
        IntCase{dtInt64, Variant("5000000000"), true, "5000000000"},
        IntCase{dtInt64, Variant("-9223372036854775808"), true, "-9223372036854775808"},
        IntCase{dtInt64, Variant("9223372036854775808"), false, ""},
        IntCase{dtInt64, Variant(1.0e19), false, ""},
        IntCase{dtInt16, Variant(int32_t{70000}), false, ""},
        IntCase{dtInt16, Variant("70000"), false, ""},
        IntCase{dtInt16, Variant(int32_t{-32769}), false, ""},
        IntCase{dtUInt16, Variant(int32_t{-1}), false, ""},
        IntCase{dtUInt16, Variant(int32_t{65536}), false, ""},
        IntCase{dtInt32, Variant(static_cast<long long>(2147483648LL)), false, ""},
        IntCase{dtInt32, Variant(-2147483648.0), true, "-2147483648"},
        IntCase{dtUInt32, Variant(static_cast<long long>(4294967296LL)), false, ""},
        IntCase{dtUInt32, Variant(1.0e12), false, ""},
        IntCase{dtUInt32, Variant(int32_t{-1}), false, ""},
        IntCase{dtUInt64, Variant(int32_t{-1}), false, ""},
        IntCase{dtUInt64, Variant("-1"), false, ""},
        IntCase{dtUInt64, Variant("18446744073709551616"), false, ""},
        IntCase{dtUInt64, Variant(1.0e19), true, "10000000000000000000"},
        IntCase{dtInt8, Variant(int32_t{128}), false, ""},
        IntCase{dtInt8, Variant(int32_t{-128}), true, "-128"},
        IntCase{dtUInt8, Variant(int32_t{256}), false, ""},
        IntCase{dtUInt8, Variant(int32_t{-1}), false, ""},
        IntCase{dtInt16, Variant(std::nan("")), false, ""}));

// ---- large objects in field access ---------------------------------------------

TEST_F(FieldAccessTest, NullOfLargeObjectsFollowsTheirContent) {
  TFieldDesc* blob = Add(dtBlob);
  TFieldDesc* memo = Add(dtMemo);
  Layout();
  void* rec = NewRecord();
  // Content arrives in the blob directly (a fetch); the indicator still says null.
  TBlob* b = data.GetBlob(*blob, rec);
  b->Write(0, 3, "abc");
  ASSERT_EQ(Indicator(blob, rec), 1);
  // GetNull is more than a read for large objects: finding content in the blob, it also resets the
  // stored indicator, which the next line checks. The order of these checks therefore matters.
  EXPECT_FALSE(data.GetNull(*blob, rec));
  EXPECT_EQ(Indicator(blob, rec), 0);
  // An empty blob stays null.
  EXPECT_TRUE(data.GetNull(*memo, rec));

  data.PutFieldAsVariant(*memo, rec, Variant("some text"));
  EXPECT_EQ(data.GetBlob(*memo, rec)->GetSize(), 9);
  // Setting null has to empty the blob as well. If the content stayed, the next GetNull would find
  // it and report the field as not null.
  data.SetNull(*memo, rec, true);
  EXPECT_EQ(data.GetBlob(*memo, rec)->GetSize(), 0);
  EXPECT_TRUE(data.GetNull(*memo, rec));
  Variant v;
  data.GetFieldAsVariant(*memo, rec, v);
  EXPECT_TRUE(v.IsNull());

  // A null large-object field still delivers its handle through GetField.
  void* handle = nullptr;
  uint16_t len;
  bool blank;
  data.GetField(*memo, rec, &handle, len, true, blank);
  EXPECT_TRUE(blank);
  EXPECT_EQ(handle, static_cast<void*>(data.GetBlob(*memo, rec)));
}

TEST_F(FieldAccessTest, BlobVariantsReadTheRollbackCopyWhenAsked) {
  TFieldDesc* memo = Add(dtMemo);
  Layout();
  void* rec = NewRecord();
  data.PutFieldAsVariant(*memo, rec, Variant("old"));
  // Commit makes "old" the state to return to. The next put then keeps it as the rollback copy
  // beside the new value.
  data.GetBlob(*memo, rec)->Commit();
  data.PutFieldAsVariant(*memo, rec, Variant("new value"));
  Variant v;
  // The last argument asks for the rollback copy. The read after it, without that argument, must
  // see the current value again.
  data.GetFieldAsVariant(*memo, rec, v, true);
  EXPECT_EQ(v.AsString(), "old");
  data.GetFieldAsVariant(*memo, rec, v);
  EXPECT_EQ(v.AsString(), "new value");  // switched back
  // Both sizes can be asked for independently: 3 for "old", 9 for "new value".
  EXPECT_EQ(data.GetBlobSize(*memo, rec, true), 3);
  EXPECT_EQ(data.GetBlobSize(*memo, rec), 9);
}

TEST_F(FieldAccessTest, VariantFieldsHoldTheirOwnValue) {
  TFieldDesc* var = Add(dtVariant);
  Layout();
  void* rec = NewRecord();
  const Variant in("text in a variant");
  // The outside form of this type is a Variant object, so its address is passed and the length is
  // not used to measure it.
  data.PutField(*var, rec, &in, 0);
  Variant out;
  uint16_t len;
  bool blank;
  data.GetField(*var, rec, &out, len, true, blank);
  EXPECT_EQ(out.AsString(), "text in a variant");
  data.SetNull(*var, rec, true);
  // The 5 is a marker: the blank read must leave the caller's variant as it was.
  out = Variant(int32_t{5});
  data.GetField(*var, rec, &out, len, true, blank);  // blank: not read
  EXPECT_TRUE(blank);
  EXPECT_EQ(out.AsInteger(), 5);
}

// ---- GetFieldBuf and the PrepareFieldBuf hook ---------------------------------------

// Hands every Int32 value out converted into a text buffer of its own.
class MappingData : public testing_support::TestData {
 public:
  // Counts the conversions, so a test can tell a read that went through the hook from one that did
  // not.
  int prepared = 0;
  // Replaces an Int32 by the text "#" and its digits. The out parameters must describe the new
  // buffer, not the field, because the reader goes by them: length and type are changed, and
  // Native becomes false. Other types go to the base class unchanged. The buffer passes to the
  // caller, as nothing here keeps or frees it.
  void* PrepareFieldBuf(const TFieldDesc& FieldDesc, void* Source, uint16_t& ValueLen, TDataType& DataType,
                        bool& Fixed, bool& Native) override {
    if (FieldDesc.DataType() != dtInt32) return TData::PrepareFieldBuf(FieldDesc, Source, ValueLen, DataType, Fixed, Native);
    ++prepared;
    const std::string text = "#" + std::to_string(Marshal::ReadInt32(Source));
    void* buf = Marshal::AllocHGlobal(text.size() + 1);
    std::memcpy(buf, text.c_str(), text.size() + 1);
    // The length leaves out the terminator that was copied along: "#77" gives 3 in a buffer of 4
    // bytes.
    ValueLen = static_cast<uint16_t>(text.size());
    DataType = dtString;
    Native = false;
    return buf;
  }
};

class MappingTest : public ::testing::Test {
 protected:
  // Numbers the field from the current count, so the first one gets 1; this has to be read before
  // the descriptor joins the list. The list takes ownership, and the returned plain pointer is
  // valid as long as the list keeps the descriptor.
  TFieldDesc* Add(TDataType type, uint16_t length) {
    auto fd = data.CreateFieldDesc();
    fd->SetDataType(type);
    fd->Length = length;
    fd->Size = data.ClassType().GetBufferSize(type, length);
    fd->FieldNo = static_cast<uint16_t>(data.Fields().Count() + 1);
    TFieldDesc* raw = fd.get();
    data.Fields().Add(std::move(fd));
    return raw;
  }
  MappingData data;
};

TEST_F(MappingTest, MappedReadsGoThroughTheHookAndFreeItsBuffer) {
  TFieldDesc* i = Add(dtInt32, 0);
  TFieldDesc* x = Add(dtExtString, 10);
  TFieldDesc* vb = Add(dtExtVarBytes, 10);
  data.InitRecordSize();
  // Set by hand because the fixture builds its fields without the usual open of a data set; two of
  // the three fields keep their values outside the record.
  data.HasComplexFields = true;
  void* rec = nullptr;
  data.AllocRecBuf(rec);
  data.InitRecord(rec);
  // Prepares the heap-held cells. It must run before the puts, which rely on those cells having a
  // defined state.
  data.CreateComplexFields(rec, true);

  const int32_t n = 77;
  data.PutField(*i, rec, &n, 0);
  data.PutField(*x, rec, "ext", 3);
  const uint8_t bytes[] = {2, 0, 5, 6};
  data.PutField(*vb, rec, bytes, 0);

  Variant v;
  data.GetMappedFieldAsVariant(*i, rec, v);
  EXPECT_EQ(v.AsString(), "#77");
  EXPECT_EQ(data.prepared, 1);
  // The stored 77 has not changed: mapping applies to the value handed out, not to the record.
  data.GetFieldAsVariant(*i, rec, v);  // the plain read sees the stored value
  EXPECT_EQ(v.AsInteger(), 77);

  data.GetMappedFieldAsVariant(*x, rec, v, false, true);
  EXPECT_EQ(v.AsString(), "ext");
  data.GetMappedFieldAsVariant(*vb, rec, v, false, true);
  EXPECT_EQ(v.Bytes(), (TBytes{5, 6}));

  // Outside-form values given outside a record.
  data.GetMappedDataAsVariant(*i, &n, 0, v);
  EXPECT_EQ(v.AsString(), "#77");
  data.GetMappedDataAsVariant(*x, "abc", 3, v, false, true);
  EXPECT_EQ(v.AsString(), "abc");
  // Length 0 is enough because the var-bytes form starts with its own count of 2.
  data.GetMappedDataAsVariant(*vb, bytes, 0, v, false, true);
  EXPECT_EQ(v.Bytes(), (TBytes{5, 6}));

  // A blank heap-held field gives no buffer.
  data.SetNull(*x, rec, true);
  uint16_t len;
  TDataType dt;
  bool fixed, blank, native;
  // With no value there is nothing to convert, so the result is a null pointer and Native stays
  // true, telling the caller there is no converted buffer to free.
  EXPECT_EQ(data.GetFieldBuf(rec, *x, len, dt, fixed, blank, native), nullptr);
  EXPECT_TRUE(blank);
  EXPECT_TRUE(native);
  data.GetMappedFieldAsVariant(*x, rec, v);
  EXPECT_TRUE(v.IsNull());

  // Heap-held values go before the record, since the record holds the pointers to them and freeing
  // it first would lose them.
  data.FreeComplexFields(rec, true);
  data.FreeRecBuf(rec);
}

// ---- field constraints ---------------------------------------------------------

class ConstraintData : public testing_support::TestData {
 public:
  // Fails without looking at its arguments, so a put succeeds only when this check is not called
  // at all.
  void CheckFieldConstraint(const TFieldDesc&, void*, const void*, uint16_t, TFieldConstraint*) override {
    throw Exception("constraint violated");
  }
};

TEST(FieldConstraintTest, AFailedCheckWritesNothing) {
  ConstraintData data;
  auto fd = data.CreateFieldDesc();
  fd->SetDataType(dtInt32);
  fd->Size = 4;
  fd->FieldNo = 1;
  // The address is a dummy that is not a real constraint. It must never be followed, which holds
  // here because the override above ignores it.
  fd->FieldConstraint = reinterpret_cast<TFieldConstraint*>(&data);  // only tested for presence
  TFieldDesc* f = fd.get();
  data.Fields().Add(std::move(fd));
  data.InitRecordSize();
  void* rec = nullptr;
  data.AllocRecBuf(rec);
  data.InitRecord(rec);
  // Plants 5 in the cell without touching the flag. The field is thus null with known bytes
  // beneath, and the failed put must change neither, nor add a mark.
  Marshal::WriteInt32(rec, 0, 5);
  const int32_t n = 9;
  EXPECT_THROW(data.PutField(*f, rec, &n, 0), Exception);
  EXPECT_EQ(Marshal::ReadInt32(rec, 0), 5);
  EXPECT_TRUE(data.GetNull(*f, rec));
  EXPECT_EQ(data.changeMarks, 0);
  // Without a constraint the throwing check is skipped, so the same put now goes through. That
  // shows the earlier failure came from the check and not from the field's setup.
  f->FieldConstraint = nullptr;
  data.PutField(*f, rec, &n, 0);
  EXPECT_EQ(Marshal::ReadInt32(rec, 0), 9);
  data.FreeRecBuf(rec);
}

}  // namespace
}  // namespace tavrin

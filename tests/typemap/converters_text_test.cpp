// The converters from the four text types, reached only through the
// registry (TConverterManager). The value tables run for every text source
// (in-record and heap-held, 8-bit and UTF-16) and must give the same
// result for each: with IgnoreConvertErrors the table's value and status;
// without it the same status, and a failing case must leave the sentinel-
// filled destination byte for byte as it was (guard bytes included).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "converter_test_support.h"
#include "base/encoding.h"
#include "base/rtl_bcd.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "base/rtl_variant.h"
#include "memdata/blob.h"
#include "memdata/shared_object.h"
#include "memdata/sql_timestamp.h"
#include "memdata/string_heap.h"
#include "typemap/converter_manager.h"
#include "typemap/data_converters.h"

namespace tavrin {

// Declared in tavrin itself and not in the unnamed namespace below, because gtest finds PrintTo by
// argument-dependent lookup, which does not look into an unnamed namespace. With it a failed
// status check prints the number.
static void PrintTo(TConvertStatus Status, std::ostream* Out) { *Out << static_cast<int>(Status); }

namespace {

using Bytes = std::vector<uint8_t>;

// The order matters: the registry test uses the index into this array to pick the column of its
// member table, so it must stay 8-bit in-record, 8-bit heap, wide in-record, wide heap.
const TDataType kTextTypes[] = {dtString, dtExtString, dtWideString, dtExtWideString};

// The two tests below split the text types along independent lines: width of a character here,
// place of the characters in the next. Source and the expectations of the copy and blob tests are
// built from them.
bool IsWide(TDataType t) { return t == dtWideString || t == dtExtWideString; }
// For these types the cell holds a pointer to a heap block instead of the characters.
bool IsHeld(TDataType t) { return t == dtExtString || t == dtExtWideString; }

using convtest::Manager;
using convtest::Procedure;


// Two lower-case digits per byte, high half first, so 0xA5 becomes "a5". The expected strings in
// the byte tables are compared with this output as text and so must be lower case too.
std::string Hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}
std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

// A text value in one of the four source forms. The characters are
// followed by a zero character; heap forms live in a heap block.
class Source {
 public:
  // Builds the cell a converter will read. For the heap forms the cell keeps just a pointer into
  // heap, so the heap must outlive this object; the block is not given back here.
  Source(TDataType type, const std::string& utf8, TStringHeap& heap) {
    Bytes chars;
    if (IsWide(type)) {
      const WideString w = Utf8DecodeToWide(utf8);
      // The length is in the source's own units and leaves out the closing zero: "h\xC3\xA9llo"
      // has 5 UTF-16 units here but 6 bytes in the 8-bit branch.
      len_ = static_cast<int32_t>(w.size());
      // One unit more than the text, filled with zeros, gives the two-byte terminator. "AB" takes
      // 6 bytes, of which the copy below fills 4.
      chars.resize((w.size() + 1) * 2, 0);
      std::memcpy(chars.data(), w.data(), w.size() * 2);
    } else {
      len_ = static_cast<int32_t>(utf8.size());
      chars.assign(utf8.begin(), utf8.end());
      chars.push_back(0);
    }
    if (IsHeld(type)) {
      // The block size includes the terminator, so a converter that measures the text up to its
      // zero stays inside the block.
      void* block = heap.NewBuf(static_cast<int32_t>(chars.size()));
      std::memcpy(block, chars.data(), chars.size());
      cell_.resize(sizeof(void*));
      // The pointer goes in bytewise because the cell is a plain byte vector. A converter gets the
      // address of this cell and has to follow one more pointer to reach the characters.
      std::memcpy(cell_.data(), &block, sizeof block);
    } else {
      cell_ = chars;
    }
  }
  void* Ptr() { return cell_.data(); }
  int32_t Len() const { return len_; }

 private:
  Bytes cell_;
  int32_t len_ = 0;
};

// Sentinel for memory a converter has not written. Tests recognise an untouched destination by it,
// so expected values should not consist of this byte alone.
constexpr uint8_t kFill = 0xA5;
// Bytes kept behind the value in ConvertValue's cell. They are part of each comparison, so a
// converter that writes too wide a value is noticed.
constexpr size_t kGuard = 8;

// Size in bytes of a fixed-size destination. It must agree with the Raw size used by the Expect
// helpers, or the expected and actual cells differ in length. A type not listed gives 0, which
// leaves a cell of guard bytes alone.
int32_t Width(TDataType t) {
  switch (t) {
    case dtInt8: case dtUInt8: return 1;
    case dtInt16: case dtUInt16: case dtBoolean: return 2;
    case dtInt32: case dtUInt32: case dtSingle: case dtDate: case dtTime: return 4;
    case dtInt64: case dtUInt64: case dtFloat: case dtCurrency: case dtBCD: case dtDateTime: return 8;
    // The ten bytes that carry an extended value, without the padding a long double may have.
    // Padding has no defined content and could not be compared.
    case dtExtended: return 10;
    case dtSQLTimeStamp: return 16;
    case dtSQLTimeStampOffset: return 20;
    case dtFMTBCD: return 34;
    default: return 0;
  }
}

// The bytes of v as they lie in memory. The width may be smaller than the type, as for the ten
// bytes of an extended value, but not larger, since the copy would then read past v.
template <class T>
Bytes Raw(T v, size_t width = sizeof(T)) {
  Bytes b(width);
  std::memcpy(b.data(), &v, width);
  return b;
}

// Keeps the destination type together with its bytes, so a table row picks the converter under
// test simply by the helper it calls.
struct Expect {
  TDataType type;
  Bytes value;  // written when errors are ignored (and on success)
};

// The helper, not the C++ type, decides the destination: int32_t serves dtInt32, dtDate and dtTime
// alike. The parameter type fixes the number of bytes, which is why these are separate functions
// and not one overloaded on the value.
Expect I8(int8_t v) { return {dtInt8, Raw(v)}; }
Expect U8(uint8_t v) { return {dtUInt8, Raw(v)}; }
Expect I16(int16_t v) { return {dtInt16, Raw(v)}; }
Expect U16(uint16_t v) { return {dtUInt16, Raw(v)}; }
Expect I32(int32_t v) { return {dtInt32, Raw(v)}; }
Expect U32(uint32_t v) { return {dtUInt32, Raw(v)}; }
Expect I64(int64_t v) { return {dtInt64, Raw(v)}; }
Expect U64(uint64_t v) { return {dtUInt64, Raw(v)}; }
Expect F32(float v) { return {dtSingle, Raw(v)}; }
Expect F64(double v) { return {dtFloat, Raw(v)}; }
// A currency cell holds a plain double, with the same bytes as F64; the registry table lists the
// same members for both types.
Expect Cur(double v) { return {dtCurrency, Raw(v)}; }
Expect Ext(long double v) { return {dtExtended, Raw(v, 10)}; }
// The number scaled by 10000 in 64 bits: 12.34 is written as 123400 and -0.0001 as -1.
Expect BCD(int64_t v) { return {dtBCD, Raw(v)}; }
Expect FMT(const char* text) { return {dtFMTBCD, Raw(StrToBcd(text))}; }
Expect FMTZero() { return {dtFMTBCD, Raw(NullBcdZero())}; }
// True is stored as -1 and false as 0, in 16 bits. A converter that stored 1 for true would fail
// the comparison.
Expect Bool(int16_t v) { return {dtBoolean, Raw(v)}; }
// Days counted so that 0001-01-01 is 1. The day expected after a failed conversion, 693594, is
// 1899-12-30, the same date the failing TS and TSO rows spell out.
Expect Day(int32_t v) { return {dtDate, Raw(v)}; }
// Milliseconds since midnight.
Expect MSecs(int32_t v) { return {dtTime, Raw(v)}; }
// Milliseconds as a double, with the day number times 86400000 as the date part; 0001-01-01 at
// midnight is therefore 86400000 and not 0.
Expect Stamp(double v) { return {dtDateTime, Raw(v)}; }
Expect TS(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s) {
  return {dtSQLTimeStamp, Raw(TSQLTimeStamp{y, mo, d, h, mi, s, 0})};
}
Expect TSO(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s) {
  return {dtSQLTimeStampOffset, Raw(TSQLTimeStampOffset{y, mo, d, h, mi, s, 0, 0, 0})};
}

struct Outcome {
  TConvertStatus status;
  Bytes cell;  // value width plus guard
};

// Runs one conversion with its own heap, source and destination, so nothing carries over between
// cases. The returned cell is the whole buffer, guard included, and the caller decides what should
// have changed in it.
Outcome ConvertValue(TDataType source, const std::string& text, TDataType dest, bool ignore, int32_t destLen,
                     int32_t destScale, const std::string& format) {
  const TConvertProcedure proc = Procedure(source, dest);
  // ASSERT macros cannot be used in a function that returns a value. The exception makes gtest
  // fail the test instead of letting a null procedure be called.
  if (!proc) throw Exception("no converter registered");
  TStringHeap heap;
  Source src(source, text, heap);
  // For dtInt32 this is 4 + 8 = 12 bytes, all holding the sentinel before the call.
  Bytes cell(static_cast<size_t>(Width(dest)) + kGuard, kFill);
  TConvertInfo ci;
  ci.StringHeap = &heap;
  ci.Source = src.Ptr();
  ci.SourceLen = src.Len();
  ci.Dest = cell.data();
  // For the decimal types this pair acts as the digit limit and the digits after the point. The
  // tables leave both at 0 where no such limit is wanted.
  ci.DestLen = destLen;
  ci.DestScale = destScale;
  ci.IgnoreConvertErrors = ignore;
  ci.Format = format;
  ci.FormatSettings = &DefaultFormatSettings();
  const TConvertStatus st = proc(ci);
  return {st, cell};
}

// Rows fill these fields by position, so a new field belongs at the end, with a default. Otherwise
// the existing tables change their meaning.
struct ValueCase {
  std::string text;
  Expect expect;
  TConvertStatus status;
  int32_t destLen = 0;
  int32_t destScale = 0;
  std::string format = std::string();
  // An int so that -1, which is no status, can stand for "the same as status".
  int strictStatus = -1;  // when it differs: the status without the flag
};

// Packed decimals compare by value: equal numbers may differ in layout.
std::string Shown(TDataType type, const Bytes& cell) {
  // Other types are compared byte by byte, guard included.
  if (type != dtFMTBCD) return Hex(cell);
  bool old = true;
  // A cell still full of the sentinel is shown as "<old>", so that it cannot be mistaken for a
  // decimal read from those bytes.
  for (size_t i = 0; i < 34; ++i) old = old && cell[i] == kFill;
  TBcd b;
  std::memcpy(&b, cell.data(), sizeof b);
  // The guard is appended in hex after the bar. Equal numbers with a damaged guard therefore still
  // compare as different.
  return (old ? std::string("<old>") : BcdToStr(b)) + "|" + Hex(cell.data() + 34, cell.size() - 34);
}

// Runs every case for all four sources; the results must agree.
void RunValueCases(const std::vector<ValueCase>& cases) {
  for (const ValueCase& c : cases) {
    const TDataType dest = c.expect.type;
    Bytes expected = c.expect.value;
    // The expected cell gets intact guard bytes, which makes it as long as the one ConvertValue
    // returns.
    expected.insert(expected.end(), kGuard, kFill);
    const Bytes untouched(expected.size(), kFill);
    for (TDataType source : kTextTypes) {
      SCOPED_TRACE("text \"" + c.text + "\" from type " + std::to_string(source) + " into type " +
                   std::to_string(dest));
      // Both modes run from a fresh cell, so what the lenient call wrote cannot hide or fake a
      // write by the strict one.
      const Outcome lenient = ConvertValue(source, c.text, dest, true, c.destLen, c.destScale, c.format);
      const Outcome strict = ConvertValue(source, c.text, dest, false, c.destLen, c.destScale, c.format);
      // Most rows leave this at -1. The row "300.5" into U8 uses it: ignoring errors ends with the
      // range status, while the strict call already stops at the lost fraction.
      const TConvertStatus strictStatus =
          c.strictStatus < 0 ? c.status : static_cast<TConvertStatus>(c.strictStatus);
      EXPECT_EQ(lenient.status, c.status);
      EXPECT_EQ(strict.status, strictStatus);
      EXPECT_EQ(Shown(dest, lenient.cell), Shown(dest, expected));
      // These two statuses write the value even in strict mode; a date taken from a full stamp
      // text is the truncated case. A lost fraction counts as a failure here: "1.5" into I32
      // writes 1 when errors are ignored and leaves the cell alone otherwise.
      if (c.status == csSuccess || c.status == csDataTruncated)
        EXPECT_EQ(Shown(dest, strict.cell), Shown(dest, expected));
      else
        EXPECT_EQ(Hex(strict.cell), Hex(untouched)) << "written although errors were not ignored";
    }
  }
}

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// Blanks, tabs and line ends around the number are skipped, but not inside it. The prefixes $, 0x
// and x mean hexadecimal, & octal and % binary, and a sign may come first: "&17" is 8 + 7 = 15,
// "%101" is 5 and "-$10" is -16. A prefix without digits, or with a digit outside its base, is
// invalid and gives 0.
TEST(TextConvertersTest, Integers) {
  // A value outside the destination is replaced by the nearer bound, so "0x80", 128, becomes 127
  // in I8. That differs from a number that does not fit 64 bits at all, which gives 0:
  // "9223372036854775808" into I64 does not become the maximum. Fractions are cut towards zero, so
  // "-2.9" gives -2, while "2.5E1" is the whole number 25 and succeeds.
  RunValueCases({
      {"", I32(0), csInvalidIntegerValue},
      {"   ", I8(0), csInvalidIntegerValue},
      {" 42 ", I8(42), csSuccess},
      {"\t42\r\n", I32(42), csSuccess},
      {"$7F", I8(127), csSuccess},
      {"0x80", I8(127), csValueOutOfRange},
      {"0X7fffffffffffffff", I64(kI64Max), csSuccess},
      {"x1F", I16(31), csSuccess},
      {"X1f", U16(31), csSuccess},
      {"-$10", I32(-16), csSuccess},
      {"&17", I16(15), csSuccess},
      {"%101", U32(5), csSuccess},
      {"+7", I8(7), csSuccess},
      {"$", I32(0), csInvalidIntegerValue},
      {"0x", I32(0), csInvalidIntegerValue},
      {"&9", I32(0), csInvalidIntegerValue},
      {"%2", I32(0), csInvalidIntegerValue},
      {"4 2", I32(0), csInvalidIntegerValue},
      {"300", U8(255), csValueOutOfRange},
      {"-1", U8(0), csValueOutOfRange},
      {"-129", I8(-128), csValueOutOfRange},
      {"70000", I16(32767), csValueOutOfRange},
      {"-32768", I16(-32768), csSuccess},
      {"65536", U16(65535), csValueOutOfRange},
      {"4294967295", U32(4294967295u), csSuccess},
      {"4294967296", U32(4294967295u), csValueOutOfRange},
      {"-2147483649", I32(std::numeric_limits<int32_t>::min()), csValueOutOfRange},
      {"1.5", I32(1), csFractionTruncated},
      {"-2.9", I32(-2), csFractionTruncated},
      {"2.5E1", I8(25), csSuccess},
      // A fraction and a range problem: the later status; without the flag
      // the first problem ends the conversion.
      {"300.5", U8(255), csValueOutOfRange, 0, 0, "", csFractionTruncated},
      // Beyond 64 bits already in the float read: 0, not the bound.
      {"1E30", I32(0), csValueOutOfRange},
      {"-1E30", I8(0), csValueOutOfRange},
      {"9223372036854775807", I64(kI64Max), csSuccess},
      {"-9223372036854775808", I64(kI64Min), csSuccess},
      {"9223372036854775808", I64(0), csValueOutOfRange},
      {"1.5", I64(1), csFractionTruncated},
      {"1,5", I32(0), csInvalidIntegerValue},
      {"1,5", I64(0), csInvalidIntegerValue},
      {"NAN", I32(0), csInvalidIntegerValue},
      {"INF", I64(0), csInvalidIntegerValue},
      // Only the first 255 characters are read.
      {std::string(255, '1') + "x", I64(0), csValueOutOfRange},
      {"7" + std::string(254, ' ') + "x", I8(0), csInvalidIntegerValue},
  });
}

// The upper half of the range has no signed 64-bit form, so 1.5E19 and the maximum itself would
// fail if the text went through int64_t. Out-of-range text gives 0 here, at both ends, and not the
// bound; "-0" is still a valid zero.
TEST(TextConvertersTest, UnsignedSixtyFourBits) {
  RunValueCases({
      {"18446744073709551615", U64(kU64Max), csSuccess},
      {"$FFFFFFFFFFFFFFFF", U64(kU64Max), csSuccess},
      {"1.5E19", U64(15000000000000000000ull), csSuccess},
      {"18446744073709551616", U64(0), csValueOutOfRange},
      {"-5", U64(0), csValueOutOfRange},
      {"-0", U64(0), csSuccess},
      {"7.9", U64(7), csFractionTruncated},
      {"", U64(0), csInvalidIntegerValue},
      {"1,5", U64(0), csInvalidIntegerValue},
  });
}

// The three float widths differ in where they overflow. A single is held to 3.4e38, slightly below
// the largest float, so "4E38" is reported while "3.4E38" passes. The same "4E38" fits a double,
// and "1E400" fits an extended.
TEST(TextConvertersTest, Floats) {
  // The extended rows for 0.1 and 1E400 compare ten bytes, so they need a long double wider than a
  // double, and a text that passed through a double on the way would not match. Unlike the integer
  // readers, these reject a "$" prefix.
  RunValueCases({
      {"", F32(0), csInvalidNumericValue},
      {" ", F64(0), csInvalidNumericValue},
      {"", Ext(0), csInvalidNumericValue},
      {"1.5", F32(1.5f), csSuccess},
      {" -2.25E2 ", F64(-225.0), csSuccess},
      {".5", F64(0.5), csSuccess},
      {"4E38", F32(3.4e38f), csValueOutOfRange},
      {"-4E38", F32(-3.4e38f), csValueOutOfRange},
      {"3.4E38", F32(3.4e38f), csSuccess},
      {"4E38", F64(4e38), csSuccess},
      {"2.5", Cur(2.5), csSuccess},
      // Beyond the double range: the largest double, reported.
      {"1E400", F64(std::numeric_limits<double>::max()), csValueOutOfRange},
      {"1E400", Ext(1e400L), csSuccess},
      {"0.1", Ext(0.1L), csSuccess},
      {"1,5", F32(0), csInvalidNumericValue},
      {"1,5", F64(0), csInvalidNumericValue},
      {"1,5", Ext(0), csInvalidNumericValue},
      {"NAN", F64(0), csInvalidNumericValue},
      {"-INF", F64(0), csInvalidNumericValue},
      {"$10", F64(0), csInvalidNumericValue},
      {"1.2.3", F64(0), csInvalidNumericValue},
      {"1E", F64(0), csInvalidNumericValue},
  });
}

// BCD keeps four digits after the point and cuts the rest without rounding: "12.34567" gives
// 123456, where rounding would give 123457. A scale of 2 cuts further, so "12.345" becomes 12.34,
// stored as 123400.
TEST(TextConvertersTest, Decimals) {
  // Digits lost to the four fixed places are reported as csFractionTruncated, digits lost to the
  // requested scale as csInvalidValueScale. Too many whole digits give the largest number of that
  // shape: with 4 digits and scale 1 "12345.6" becomes 999.9, and with 3 and 1 "-12345" becomes
  // -99.9.
  RunValueCases({
      {"", BCD(0), csInvalidNumericValue},
      {"abc", BCD(0), csInvalidNumericValue},
      {" 12.34 ", BCD(123400), csSuccess},
      {"-0.0001", BCD(-1), csSuccess},
      {"12.34567", BCD(123456), csFractionTruncated},
      {"12.345", BCD(123400), csInvalidValueScale, 10, 2},
      {"12.3", BCD(123000), csSuccess, 10, 2},
      // Beyond the 64-bit scaled range: the bound, only when ignored.
      {"1E20", BCD(kI64Max), csValueOutOfRange},
      {"-1E20", BCD(kI64Min), csValueOutOfRange},
      {"1,5", BCD(0), csInvalidNumericValue},
      {"", FMTZero(), csInvalidNumericValue},
      {"1,5", FMTZero(), csInvalidNumericValue},
      {"123.456", FMT("123.456"), csSuccess},
      {"123.456", FMT("123.45"), csInvalidValueScale, 5, 2},
      {"12345.6", FMT("999.9"), csValueOutOfRange, 4, 1},
      {"-12345", FMT("-99.9"), csValueOutOfRange, 3, 1},
  });
}

// The two words are matched without regard to case or outer blanks, but as a whole, so "Truee"
// fails. Other text is read as a number, where zero is false and the rest true. Empty text is an
// error and not simply false.
TEST(TextConvertersTest, Booleans) {
  RunValueCases({
      {"TRUE", Bool(-1), csSuccess},
      {" true ", Bool(-1), csSuccess},
      {"false", Bool(0), csSuccess},
      {"FaLsE", Bool(0), csSuccess},
      {"0", Bool(0), csSuccess},
      {"2.5", Bool(-1), csSuccess},
      {"-1", Bool(-1), csSuccess},
      {"0.0", Bool(0), csSuccess},
      {"yes", Bool(0), csInvalidBooleanValue},
      {"", Bool(0), csInvalidBooleanValue},
      {"   ", Bool(0), csInvalidBooleanValue},
      {"1,5", Bool(0), csInvalidBooleanValue},
      {"Truee", Bool(0), csInvalidBooleanValue},
  });
}

constexpr int32_t kDay20240229 = 738945;  // 0001-01-01 = 1
// A double, so that multiplying a day number is done in floating point. 738945 days are about
// 6.4E13 milliseconds, which an int32_t product could not hold but a double represents exactly.
constexpr double kMSecsPerDay = 86400000.0;

// 10:30:15 is 36000 + 1800 + 15 = 37815 seconds, hence 37815000. Taking the date out of a stamp
// text reports the dropped time as csDataTruncated, but taking the time out of it is a plain
// success. Failed dates and stamps give 1899-12-30, a failed time gives midnight.
TEST(TextConvertersTest, DatesAndTimes) {
  // RunValueCases wants one result from all four sources. A row for TS that succeeds through its
  // Format cannot stand here, because the in-record 8-bit text does not read it;
  // StampFormatOfInRecordText covers that difference.
  RunValueCases({
      {"2024-02-29", Day(kDay20240229), csSuccess},
      {" 2024-02-29 ", Day(kDay20240229), csSuccess},
      {"2024-02-29 10:30:15", Day(kDay20240229), csDataTruncated},
      {"2023-02-29", Day(693594), csInvalidDateTimeValue},
      {"garbage", Day(693594), csInvalidDateTimeValue},
      {"", Day(693594), csInvalidDateTimeValue},
      {"29.02.2024", Day(kDay20240229), csSuccess, 0, 0, "dd.mm.yyyy"},
      {"10:30:15", MSecs(37815000), csSuccess},
      {"2024-02-29 10:30:15", MSecs(37815000), csSuccess},
      {"25:00:00", MSecs(0), csInvalidDateTimeValue},
      {"2024-02-29 10:30:15", Stamp(kDay20240229 * kMSecsPerDay + 37815000), csSuccess},
      {"0001-01-01", Stamp(kMSecsPerDay), csSuccess},
      {"garbage", Stamp(693594 * kMSecsPerDay), csInvalidDateTimeValue},
      {"2024-02-29 10:30:15", TS(2024, 2, 29, 10, 30, 15), csSuccess},
      {"garbage", TS(1899, 12, 30, 0, 0, 0), csInvalidDateTimeValue},
      {"2024-13-01 00:00:00", TS(1899, 12, 30, 0, 0, 0), csInvalidDateTimeValue},
      {"2024-02-29 10:30:15", TSO(2024, 2, 29, 10, 30, 15), csSuccess},
      {"garbage", TSO(1899, 12, 30, 0, 0, 0), csInvalidDateTimeValue},
      {"29.02.2024 10:30:15", TSO(2024, 2, 29, 10, 30, 15), csSuccess, 0, 0, "dd.mm.yyyy hh:nn:ss"},
      // Fraction digits that are no number: a status, not an exception.
      {"2024-02-29 10:30:15.5x", TS(1899, 12, 30, 0, 0, 0), csInvalidDateTimeValue, 0, 0, "yyyy-mm-dd hh:nn:ss"},
      {"2024-02-29 10:30:15.5x", TSO(1899, 12, 30, 0, 0, 0), csInvalidDateTimeValue, 0, 0, "yyyy-mm-dd hh:nn:ss"},
  });
}

// The in-record 8-bit text reads stamps by the record's settings; the
// other three by Format.
TEST(TextConvertersTest, StampFormatOfInRecordText) {
  const Bytes good = Raw(TSQLTimeStamp{2024, 2, 29, 10, 30, 15, 0});
  for (TDataType source : kTextTypes) {
    SCOPED_TRACE(source);
    const bool bySettings = source == dtString;
    // Both texts are converted with the same dotted Format, so a source accepts one of them and
    // rejects the other. This shows which of the two rules it follows, where a single text would
    // show just half of it.
    const Outcome iso =
        ConvertValue(source, "2024-02-29 10:30:15", dtSQLTimeStamp, false, 0, 0, "dd.mm.yyyy hh:nn:ss");
    const Outcome dotted =
        ConvertValue(source, "29.02.2024 10:30:15", dtSQLTimeStamp, false, 0, 0, "dd.mm.yyyy hh:nn:ss");
    EXPECT_EQ(iso.status, bySettings ? csSuccess : csInvalidDateTimeValue);
    EXPECT_EQ(dotted.status, bySettings ? csInvalidDateTimeValue : csSuccess);
    const Outcome& parsed = bySettings ? iso : dotted;
    // Just the 16 bytes of the stamp are compared, since the returned cell has the guard behind
    // them.
    EXPECT_EQ(Hex(Bytes(parsed.cell.begin(), parsed.cell.begin() + 16)), Hex(good));
  }
}

// ---- copies into text and bytes ---------------------------------------------

struct CopyRun {
  TConvertStatus status;
  std::string text;  // text destinations: the text up to its zero (UTF-8)
  Bytes bytes;       // byte destinations: what the value holds
  // What the converter left in SourceLen: the length from the source offset to the end, counted in
  // the destination's units and not shortened by a truncation.
  int32_t sourceLen;
  // Where the written value ends, so it includes the part before DestOffset: five characters at
  // offset 4 give 9. Truncated text gives the length really kept.
  int32_t destLen;
};

struct CopySetting {
  int32_t sourceOffset = 0;
  int32_t destOffset = 0;
  // More room than the test texts need, so a row that does not set it sees no truncation.
  int32_t destLen = 64;
  // The marker cannot be -1, because a source length of -1 is itself a case to test: text measured
  // up to its zero.
  int32_t sourceLen = std::numeric_limits<int32_t>::min();  // min: the text's own length
};

// One copy into a fresh destination holding "abcdefgh" (text types; heap
// types in a heap block) or 0xA5 bytes.
CopyRun Copy(TDataType source, const std::string& text, TDataType dest, const CopySetting& s, bool ignore) {
  const TConvertProcedure proc = Procedure(source, dest);
  if (!proc) throw Exception("no converter registered");
  TStringHeap heap;
  Source src(source, text, heap);
  // Aligned because the same bytes are later read as UTF-16 units, and for the heap types they
  // hold a pointer.
  alignas(8) uint8_t cell[160];
  std::memset(cell, kFill, sizeof cell);
  void* old = nullptr;
  uint16_t refs = 0;
  const std::string oldText = "abcdefgh";
  // The old content shows two things later: whether the part before DestOffset was kept, and
  // whether a refused write left the text alone.
  if (dest == dtString) std::memcpy(cell, oldText.c_str(), oldText.size() + 1);
  if (dest == dtWideString) {
    const WideString w = Utf8DecodeToWide(oldText);
    std::memcpy(cell, w.c_str(), (w.size() + 1) * 2);
  }
  if (IsHeld(dest) || dest == dtExtBytes || dest == dtExtVarBytes) {
    old = heap.NewBuf(32);
    // The zeros behind the eight characters serve as terminator for both character widths, so the
    // text copies below leave it out.
    std::memset(old, 0, 32);
    if (dest == dtExtWideString) {
      const WideString w = Utf8DecodeToWide(oldText);
      std::memcpy(old, w.c_str(), w.size() * 2);
    } else if (dest == dtExtVarBytes) {
      // This form starts with a 16-bit byte count, followed by the data. The count is read back
      // below with the low byte first.
      const uint16_t n = 8;
      std::memcpy(old, &n, 2);
      std::memcpy(static_cast<uint8_t*>(old) + 2, oldText.data(), 8);
    } else {
      std::memcpy(old, oldText.data(), 8);
    }
    heap.AddRefStr(old);  // kept alive to see whether it was given back
    // Taken after the extra reference was added, so the check after the call expects this number,
    // or one less.
    refs = TStringHeap::BufRefWord(old);
    std::memcpy(cell, &old, sizeof old);
  }
  TConvertInfo ci;
  ci.StringHeap = &heap;
  ci.Source = src.Ptr();
  ci.SourceLen = s.sourceLen == std::numeric_limits<int32_t>::min() ? src.Len() : s.sourceLen;
  ci.SourceOffset = s.sourceOffset;
  ci.Dest = cell;
  ci.DestOffset = s.destOffset;
  ci.DestLen = s.destLen;
  ci.IgnoreConvertErrors = ignore;
  // A braced list is evaluated from left to right, so the conversion has run before SourceLen and
  // DestLen are read. With a parenthesised call that order would not be guaranteed.
  CopyRun run{proc(ci), {}, {}, ci.SourceLen, ci.DestLen};
  void* block = nullptr;
  std::memcpy(&block, cell, sizeof block);
  // The extra reference keeps the old block from being freed, so a new block cannot come back at
  // the same address and the comparison is reliable. For in-record types old is null and the bytes
  // read as a pointer are not used.
  const bool replaced = old && block != old;
  if (old) {
    // Given back (one reference dropped) exactly when replaced.
    EXPECT_EQ(TStringHeap::BufRefWord(old), replaced ? refs - 1 : refs);
  }
  switch (dest) {
    case dtString: run.text = reinterpret_cast<const char*>(cell); break;
    case dtWideString: {
      const auto* w = reinterpret_cast<const char16_t*>(cell);
      run.text = Utf8EncodeWide(w, std::char_traits<char16_t>::length(w));
      break;
    }
    case dtExtString: run.text = replaced ? static_cast<const char*>(block) : "<old>"; break;
    case dtExtWideString: {
      if (!replaced) {
        run.text = "<old>";
        break;
      }
      const auto* w = static_cast<const char16_t*>(block);
      run.text = Utf8EncodeWide(w, std::char_traits<char16_t>::length(w));
      break;
    }
    case dtBytes: {
      // Plain bytes carry no length, so the trailing sentinel bytes are stripped to find the end.
      // A value that itself ends in 0xA5 would come out too short; the tables contain none.
      size_t n = sizeof cell;
      while (n > 0 && cell[n - 1] == kFill) --n;
      run.bytes.assign(cell, cell + n);
      break;
    }
    case dtVarBytes: {
      // If both length bytes still hold the sentinel, nothing was written and the result is empty.
      // Otherwise it is the two length bytes plus as many data bytes as they say: "02006162" is 2
      // + 2.
      const size_t n = cell[0] == kFill && cell[1] == kFill ? 0 : 2 + (cell[0] | (cell[1] << 8));
      run.bytes.assign(cell, cell + n);
      break;
    }
    case dtExtBytes: {
      // The block has no length of its own, so the one reported in DestLen is used, and a wrong
      // DestLen shows up as wrong bytes.
      if (replaced) run.bytes.assign(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + run.destLen);
      break;
    }
    case dtExtVarBytes: {
      if (replaced) {
        const auto* b = static_cast<const uint8_t*>(block);
        run.bytes.assign(b, b + 2 + (b[0] | (b[1] << 8)));
      }
      break;
    }
    default: break;
  }
  // The new block is given back here. When it replaced the old one, the converter has already
  // dropped the cell's reference to that, and the next line drops the one added above.
  if (replaced) heap.DisposeBuf(block);
  if (old) heap.DisposeBuf(old);
  return run;
}

const TDataType kTextDests[] = {dtString, dtExtString, dtWideString, dtExtWideString};

// What Copy reports for a destination that was not written: the marker where the heap block was
// not replaced, the initial text where the characters lie in the record.
std::string Untouched(TDataType dest) { return IsHeld(dest) ? "<old>" : "abcdefgh"; }

TEST(TextCopyTest, TruncationAndOffsetsForEveryTextPair) {
  struct Row {
    CopySetting setting;
    TConvertStatus status;
    std::string text;  // written when ignored; "" + untouched when strict fails
    int32_t sourceLen;
    int32_t destLen;
  };
  // DestLen is the end position allowed, not the number of characters to write. In the fifth row
  // the source from offset 1 is "ello", 4 characters, and 7 - 4 = 3 of them fit behind "abcd",
  // giving "abcdell" with lengths 4 and 7. The heap types must give the same text, so the new
  // block takes over the first four characters of the old one.
  const Row rows[] = {
      {{0, 0, 3}, csStringTruncated, "hel", 5, 3},
      {{2, 0, 64}, csSuccess, "llo", 3, 3},
      {{0, 0, 5}, csSuccess, "hello", 5, 5},
      {{0, 4, 64}, csSuccess, "abcdhello", 5, 9},
      {{1, 4, 7}, csStringTruncated, "abcdell", 4, 7},
      // An offset beyond the capacity: nothing written, DestLen kept.
      {{0, 9, 8}, csStringTruncated, "", 5, 8},
  };
  for (TDataType source : kTextTypes)
    for (TDataType dest : kTextDests)
      for (const Row& r : rows) {
        SCOPED_TRACE("type " + std::to_string(source) + " -> " + std::to_string(dest) + ", offset " +
                     std::to_string(r.setting.sourceOffset) + ", dest offset " +
                     std::to_string(r.setting.destOffset) + ", cap " + std::to_string(r.setting.destLen));
        // "hello" is plain ASCII, so its length is the same in both widths and one row serves all
        // sixteen pairs.
        const CopyRun lenient = Copy(source, "hello", dest, r.setting, true);
        const CopyRun strict = Copy(source, "hello", dest, r.setting, false);
        EXPECT_EQ(lenient.status, r.status);
        // Ignoring errors does not change the status, just whether the shortened text is written.
        EXPECT_EQ(strict.status, r.status);
        EXPECT_EQ(lenient.sourceLen, r.sourceLen);
        EXPECT_EQ(lenient.destLen, r.destLen);
        // In-record text keeps what lies before DestOffset; a refused or
        // empty write leaves everything.
        std::string want = r.text.empty() ? Untouched(dest) : r.text;
        if (!IsHeld(dest) && r.setting.destOffset == 0 && !r.text.empty()) want = r.text;
        EXPECT_EQ(lenient.text, want);
        if (r.status == csSuccess)
          EXPECT_EQ(strict.text, want);
        else
          EXPECT_EQ(strict.text, Untouched(dest));
      }
}

TEST(TextCopyTest, ZeroTerminatedAndCrossWidthLengths) {
  CopySetting measured;
  // The length that asks for measuring up to the terminator, which Source places behind the
  // characters.
  measured.sourceLen = -1;
  // Same width: measured up to the zero; across widths: the empty text.
  CopyRun r = Copy(dtString, "hello", dtString, measured, false);
  EXPECT_EQ(r.status, csSuccess);
  EXPECT_EQ(r.text, "hello");
  EXPECT_EQ(r.destLen, 5);
  r = Copy(dtWideString, "hello", dtExtWideString, measured, false);
  EXPECT_EQ(r.text, "hello");
  // Between widths the same -1 is not measured. The result is a successful empty text, so a caller
  // that converts across widths must pass the real length.
  r = Copy(dtString, "hello", dtWideString, measured, false);
  EXPECT_EQ(r.status, csSuccess);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.destLen, 0);
  // Lengths count the destination's characters.
  r = Copy(dtString, "h\xC3\xA9llo", dtWideString, {}, false);
  // The accented letter takes two bytes in UTF-8 and one UTF-16 unit, so the 6 source bytes are
  // reported as 5 here and as 6 again in the opposite direction below.
  EXPECT_EQ(r.text, "h\xC3\xA9llo");
  EXPECT_EQ(r.sourceLen, 5);
  EXPECT_EQ(r.destLen, 5);
  r = Copy(dtExtWideString, "h\xC3\xA9llo", dtString, {}, false);
  EXPECT_EQ(r.text, "h\xC3\xA9llo");
  EXPECT_EQ(r.sourceLen, 6);
  EXPECT_EQ(r.destLen, 6);
}

// Wide text cut into 8-bit text stays valid UTF-8.
TEST(TextCopyTest, CutsNeverSplitACharacter) {
  // Three bytes in UTF-8 and one unit in UTF-16, so a byte limit can fall inside it.
  const std::string euro = "\xE2\x82\xAC";
  struct Row {
    std::string text;
    CopySetting setting;
    std::string written;
    int32_t sourceLen;
    int32_t destLen;
  };
  // "a", the sign and "b" make 1 + 3 + 1 = 5 bytes. With room for 3, just "a" is written and
  // DestLen is 1, below the limit, because the next character would need 4. Source offsets count
  // UTF-8 bytes as well: offsets 1 and 3 both lead to "x". With offset 2 and limit 6 there is room
  // for 4 bytes, so one sign fits and DestLen is 5.
  const Row rows[] = {
      {"a" + euro + "b", {0, 0, 3}, "a", 5, 1},
      {"a" + euro + "b", {0, 0, 2}, "a", 5, 1},
      {"a" + euro + "b", {0, 0, 4}, "a" + euro, 5, 4},
      {euro + euro, {0, 2, 6}, "ab" + euro, 6, 5},
      // An offset inside a character starts after it.
      {euro + "x", {1, 0, 64}, "x", 1, 1},
      {euro + "x", {3, 0, 64}, "x", 1, 1},
  };
  for (TDataType source : {dtWideString, dtExtWideString})
    for (TDataType dest : {dtString, dtExtString})
      for (const Row& r : rows) {
        SCOPED_TRACE("type " + std::to_string(source) + " -> " + std::to_string(dest) + " cap " +
                     std::to_string(r.setting.destLen));
        const CopyRun run = Copy(source, r.text, dest, r.setting, true);
        // The remaining source length is compared with the room behind the offset. The status
        // follows from this and not from what was written, so it stays the same however many bytes
        // the cut had to give up.
        const bool fits = r.setting.destLen - r.setting.destOffset >= r.sourceLen;
        EXPECT_EQ(run.status, fits ? csSuccess : csStringTruncated);
        std::string want = r.written;
        if (dest == dtString && r.setting.destOffset > 0) want = "ab" + r.written.substr(2);
        EXPECT_EQ(run.text, want);
        EXPECT_EQ(run.sourceLen, r.sourceLen);
        EXPECT_EQ(run.destLen, r.destLen);
      }
}

TEST(TextCopyTest, Bytes) {
  struct Row {
    TDataType source;
    std::string text;
    TDataType dest;
    CopySetting setting;
    TConvertStatus status;
    std::string hex;  // the value when ignored
    int32_t destLen;
  };
  // Offsets and limits count bytes here, even for wide text: offset 1 into "AB" drops half a
  // character and leaves 00 42 00. The length word covers the gap before DestOffset too: "abc" at
  // offset 2 gives 5, then two untouched sentinel bytes, then the text. DestLen leaves out the two
  // bytes of the length word itself.
  const Row rows[] = {
      {dtWideString, "AB", dtBytes, {}, csSuccess, "41004200", 4},
      {dtExtWideString, "AB", dtBytes, {}, csSuccess, "41004200", 4},
      {dtString, "AB", dtBytes, {}, csSuccess, "4142", 2},
      {dtExtString, "hello", dtBytes, {1, 0, 2}, csBinaryTruncated, "656c", 2},
      {dtWideString, "\xE2\x82\xAC", dtBytes, {}, csSuccess, "ac20", 2},
      {dtWideString, "AB", dtBytes, {1, 0, 64}, csSuccess, "004200", 3},
      {dtString, "abc", dtVarBytes, {0, 2, 64}, csSuccess, "0500a5a5616263", 5},
      {dtExtWideString, "AB", dtVarBytes, {}, csSuccess, "040041004200", 4},
      {dtString, "abc", dtVarBytes, {0, 0, 2}, csBinaryTruncated, "02006162", 2},
      {dtString, "xy", dtExtBytes, {0, 3, 64}, csSuccess, "6162637879", 5},
      {dtWideString, "A", dtExtBytes, {}, csSuccess, "4100", 2},
      {dtString, "xy", dtExtVarBytes, {0, 3, 64}, csSuccess, "0500616263" "7879", 5},
      {dtExtWideString, "AB", dtExtVarBytes, {0, 0, 3}, csBinaryTruncated, "0300410042", 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("type " + std::to_string(r.source) + " \"" + r.text + "\" -> " + std::to_string(r.dest));
    const CopyRun lenient = Copy(r.source, r.text, r.dest, r.setting, true);
    const CopyRun strict = Copy(r.source, r.text, r.dest, r.setting, false);
    EXPECT_EQ(lenient.status, r.status);
    EXPECT_EQ(strict.status, r.status);
    EXPECT_EQ(Hex(lenient.bytes), r.hex);
    EXPECT_EQ(lenient.destLen, r.destLen);
    // The truncated rows must write nothing at all in strict mode, not even a length word.
    if (r.status == csSuccess)
      EXPECT_EQ(Hex(strict.bytes), r.hex);
    else
      EXPECT_EQ(Hex(strict.bytes), "") << "written although errors were not ignored";
  }
}

TEST(TextCopyTest, ByteOffsetBeyondCapacityWritesNothing) {
  for (TDataType source : kTextTypes)
    for (TDataType dest : {dtBytes, dtVarBytes, dtExtBytes, dtExtVarBytes}) {
      SCOPED_TRACE("type " + std::to_string(source) + " -> " + std::to_string(dest));
      // Offset 6 lies past the limit of 4, so there is no room to cut the text to. Even with
      // errors ignored no length word may appear and no heap block may be replaced.
      const CopyRun run = Copy(source, "hi", dest, {0, 6, 4}, true);
      EXPECT_EQ(run.status, csBinaryTruncated);
      EXPECT_EQ(Hex(run.bytes), "");
    }
}

// A heap-held text whose cell holds no buffer is the empty text.
TEST(TextCopyTest, HeldTextWithoutBuffer) {
  for (TDataType source : {dtExtString, dtExtWideString}) {
    SCOPED_TRACE(source);
    void* none = nullptr;
    alignas(8) uint8_t cell[16];
    std::memset(cell, kFill, sizeof cell);
    TConvertInfo ci;
    // The cell itself exists but the pointer in it is null. This is the state a converter has to
    // check before it follows the pointer.
    ci.Source = &none;
    ci.SourceLen = 4;  // a length without characters
    ci.Dest = cell;
    ci.DestLen = 8;
    EXPECT_EQ(Procedure(source, dtInt32)(ci), csInvalidIntegerValue);
    EXPECT_EQ(cell[0], kFill);
    // The converters write back to SourceLen, so it is set again before the next call. Without
    // that, the later calls could pass with a length of 0 and prove nothing.
    ci.SourceLen = 4;
    EXPECT_EQ(Procedure(source, dtString)(ci), csSuccess);
    // Empty text is still a written value: the terminator replaces the sentinel, whereas the
    // failed integer conversion above left it in place.
    EXPECT_EQ(cell[0], 0);
    EXPECT_EQ(ci.DestLen, 0);
    ci.SourceLen = 4;
    // The call before left 0 here, which would mean no room for the bytes.
    ci.DestLen = 8;
    EXPECT_EQ(Procedure(source, dtBytes)(ci), csSuccess);
    EXPECT_EQ(ci.DestLen, 0);
  }
}

// ---- blobs, variants, GUIDs ------------------------------------------------------

struct BlobRun {
  TConvertStatus status;
  std::string raw;
  bool unicode;
  int32_t sourceLen;
  int32_t destLen;
};

BlobRun WriteBlob(TDataType source, const std::string& text, TDataType dest, TBlob& blob, int32_t destOffset,
                  int32_t destLen, bool ignore, int32_t sourceOffset = 0) {
  const TConvertProcedure proc = Procedure(source, dest);
  if (!proc) throw Exception("no converter registered");
  TStringHeap heap;
  Source src(source, text, heap);
  // For blob types the cell holds a pointer to the blob object, so Dest is the address of this
  // local and not of the blob.
  TBlob* handle = &blob;
  TConvertInfo ci;
  ci.StringHeap = &heap;
  ci.Source = src.Ptr();
  ci.SourceLen = src.Len();
  ci.SourceOffset = sourceOffset;
  ci.Dest = &handle;
  ci.DestOffset = destOffset;
  ci.DestLen = destLen;
  ci.IgnoreConvertErrors = ignore;
  const TConvertStatus st = proc(ci);
  // Reads the blob back by its real size, so leftover content behind the written text would show
  // up in the comparison.
  std::string raw(static_cast<size_t>(blob.GetSize()), '\0');
  blob.Read(0, static_cast<int32_t>(raw.size()), raw.data());
  return {st, raw, blob.IsUnicode(), ci.SourceLen, ci.DestLen};
}

// The expected content of a wide blob: two bytes per unit, low byte first, so "A" becomes 41 00.
// It is built by shifting and does not depend on the byte order of the machine.
std::string Utf16(const std::string& utf8) {
  const WideString w = Utf8DecodeToWide(utf8);
  std::string out;
  for (char16_t c : w) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

TEST(TextBlobTest, MemoAndWideMemoWriters) {
  for (TDataType source : kTextTypes) {
    SCOPED_TRACE(source);
    {
      auto blob = MakeShared<TBlob>(false);
      // A DestLen of 0 means no limit here. In the text copies the same field is the capacity.
      BlobRun r = WriteBlob(source, "hello", dtMemo, *blob, 0, 0, false);
      EXPECT_EQ(r.status, csSuccess);
      EXPECT_EQ(r.raw, "hello");
      EXPECT_FALSE(r.unicode);
      EXPECT_EQ(r.destLen, 5);
      // Offset 5 is the end of the present content, so this appends, and DestLen becomes the end
      // position 5 + 5 = 10.
      r = WriteBlob(source, "world", dtMemo, *blob, 5, 0, false);
      EXPECT_EQ(r.raw, "helloworld");
      EXPECT_EQ(r.destLen, 10);
      // A limit with no room left: reported, nothing written either way.
      for (bool ignore : {false, true}) {
        r = WriteBlob(source, "again", dtMemo, *blob, 10, 10, ignore);
        EXPECT_EQ(r.status, csStringTruncated);
        EXPECT_EQ(r.raw, "helloworld");
      }
      // Offset 0 replaces the content.
      r = WriteBlob(source, "hello", dtMemo, *blob, 0, 0, false, 1);
      // The blob held ten bytes before. Four remain, so a write at offset 0 also cuts off what lay
      // behind it.
      EXPECT_EQ(r.raw, "ello");
      EXPECT_EQ(r.sourceLen, 4);
    }
    {
      auto blob = MakeShared<TBlob>(false);
      BlobRun r = WriteBlob(source, "hello", dtWideMemo, *blob, 0, 0, false);
      EXPECT_EQ(r.status, csSuccess);
      EXPECT_EQ(r.raw, Utf16("hello"));
      // The blob was created for 8-bit text but was empty, so the first wide write could switch
      // it. WidthMismatchAndMissingBlobRaise shows that a blob with content is not switched.
      EXPECT_TRUE(r.unicode);
      EXPECT_EQ(r.destLen, 5);
      // Offset and DestLen count characters for this writer: offset 5 is byte 10, and the final
      // DestLen of 10 stands for 20 bytes.
      r = WriteBlob(source, "world", dtWideMemo, *blob, 5, 0, false);
      EXPECT_EQ(r.raw, Utf16("helloworld"));
      EXPECT_EQ(r.destLen, 10);
    }
  }
}

TEST(TextBlobTest, LimitsAndDefaults) {
  struct Row {
    TDataType dest;
    int32_t destOffset;
    int32_t destLen;
    TConvertStatus status;
    std::string lenient;  // blob content when ignored (starting from "hello")
  };
  // The limit is an end position, as for text: offset 5 and limit 7 leave room for 2 of the 3
  // characters, limit 8 for all of them. A negative limit means none, just as 0 does. For the wide
  // row the limit of 2 counts characters, so four bytes are kept.
  const Row rows[] = {
      {dtMemo, 0, 3, csStringTruncated, "hel"},
      {dtMemo, 5, 5, csStringTruncated, "hello"},
      {dtMemo, 5, 7, csStringTruncated, "helloab"},
      {dtMemo, 5, 8, csSuccess, "helloabc"},
      {dtMemo, 2, -1, csSuccess, "heabc"},
      {dtWideMemo, 0, 2, csStringTruncated, "ab"},
  };
  for (TDataType source : kTextTypes)
    for (const Row& r : rows) {
      SCOPED_TRACE("type " + std::to_string(source) + " offset " + std::to_string(r.destOffset) + " limit " +
                   std::to_string(r.destLen));
      const bool wide = r.dest == dtWideMemo;
      const std::string start = wide ? Utf16("hello") : "hello";
      // The first row writes "hello" over "hello" to show the cut to "hel"; the others write
      // "abc", so that new and old characters can be told apart.
      const std::string text = wide || r.destOffset != 0 ? "abc" : "hello";
      for (bool ignore : {false, true}) {
        // A new blob for each mode, because the lenient and strict runs must both start from the
        // same content.
        auto blob = MakeShared<TBlob>(wide);
        blob->Write(0, static_cast<int32_t>(start.size()), start.data());
        const BlobRun run = WriteBlob(source, text, r.dest, *blob, r.destOffset, r.destLen, ignore);
        EXPECT_EQ(run.status, r.status);
        const std::string want = wide ? Utf16(r.lenient) : r.lenient;
        if (ignore || r.status == csSuccess)
          EXPECT_EQ(run.raw, want);
        else
          EXPECT_EQ(run.raw, start);
      }
    }
}

TEST(TextBlobTest, WidthMismatchAndMissingBlobRaise) {
  for (TDataType source : kTextTypes) {
    SCOPED_TRACE(source);
    auto wide = MakeShared<TBlob>(true);
    wide->Write(0, 4, u"ab");
    // Raised although errors are to be ignored: a blob of the wrong width is treated as misuse by
    // the caller and not as a bad value. Offset 0 does not help either, even though that write
    // would replace the content.
    EXPECT_THROW(WriteBlob(source, "x", dtMemo, *wide, 0, 0, true), EAssertionFailed);
    // Still the two UTF-16 units from before, so the check comes before anything is written.
    EXPECT_EQ(wide->GetSize(), 4);
    auto narrow = MakeShared<TBlob>(false);
    narrow->Write(0, 2, "ab");
    EXPECT_THROW(WriteBlob(source, "x", dtWideMemo, *narrow, 0, 0, true), EAssertionFailed);
    EXPECT_EQ(narrow->GetSize(), 2);

    TStringHeap heap;
    Source src(source, "x", heap);
    // The cell is there but holds no blob. This must raise as well instead of following the null
    // pointer.
    TBlob* none = nullptr;
    TConvertInfo ci;
    ci.Source = src.Ptr();
    ci.SourceLen = src.Len();
    ci.Dest = &none;
    EXPECT_THROW(Procedure(source, dtMemo)(ci), EAssertionFailed);
  }
}

TEST(TextBlobTest, IntoBinaryBlob) {
  // Wide text as its UTF-16 bytes with the blob's mode left as it was;
  // 8-bit text as it is, through the memo writer.
  for (TDataType source : kTextTypes)
    for (bool unicode : {false, true}) {
      // 8-bit text goes through the memo writer, which raises for a wide blob that has content, so
      // this combination has no result to compare.
      if (!IsWide(source) && unicode) continue;
      SCOPED_TRACE("type " + std::to_string(source) + " unicode " + std::to_string(unicode));
      auto blob = MakeShared<TBlob>(unicode);
      // Gives the blob content, so its mode is that of existing text. Offset 0 replaces it below,
      // and the mode must still stay the same.
      if (unicode) blob->Write(0, 2, u"z");
      const BlobRun r = WriteBlob(source, "h\xC3\xA9", dtBlob, *blob, 0, 0, false);
      EXPECT_EQ(r.status, csSuccess);
      EXPECT_EQ(r.raw, IsWide(source) ? Utf16("h\xC3\xA9") : std::string("h\xC3\xA9"));
      EXPECT_EQ(r.unicode, unicode);
    }
  // The raw writer does not mind a blob of 8-bit text.
  auto narrow = MakeShared<TBlob>(false);
  narrow->Write(0, 2, "ab");
  // The raw writer counts the offset in bytes: 2 lies directly behind "ab". Counted in characters,
  // as the wide memo writer does, it would be byte 4.
  const BlobRun r = WriteBlob(dtWideString, "c", dtBlob, *narrow, 2, 0, false);
  // The explicit length keeps the final zero, which is the high byte of the wide "c" and would be
  // lost in a plain C string.
  EXPECT_EQ(r.raw, std::string("abc\0", 4));
  EXPECT_FALSE(r.unicode);
}

TEST(TextObjectTest, VariantHoldsTheWholeText) {
  for (TDataType source : kTextTypes) {
    SCOPED_TRACE(source);
    TStringHeap heap;
    Source src(source, "h\xC3\xA9llo", heap);
    auto object = MakeShared<TVariantObject>();
    // The shared pointer above keeps the object alive; the cell gets the bare pointer, as for
    // blobs.
    TVariantObject* handle = object.get();
    TConvertInfo ci;
    ci.Source = src.Ptr();
    ci.SourceLen = src.Len();
    // Set on purpose: the variant must still hold the text from its first character, so the offset
    // has no effect for this destination.
    ci.SourceOffset = 2;
    ci.Dest = &handle;
    EXPECT_EQ(Procedure(source, dtVariant)(ci), csSuccess);
    // The width of the source survives in the kind of string the variant holds; the text comes out
    // equal either way.
    EXPECT_EQ(object->Value.VarType(), IsWide(source) ? varOleStr : varString);
    EXPECT_EQ(VarToStr(object->Value), "h\xC3\xA9llo");
  }
}

TEST(TextObjectTest, GuidText) {
  const std::string zero = "{00000000-0000-0000-0000-000000000000}";
  struct Row {
    std::string text;
    TConvertStatus status;
    std::string stored;  // when ignored
  };
  // Missing braces are added and outer blanks removed, but the case of the digits is kept as
  // given. The last row has the right length and fails on its final "G", which is no hexadecimal
  // digit.
  const Row rows[] = {
      {"12345678-9ABC-DEF0-1234-56789ABCDEF0", csSuccess, "{12345678-9ABC-DEF0-1234-56789ABCDEF0}"},
      {" {12345678-9abc-def0-1234-56789abcdef0} ", csSuccess, "{12345678-9abc-def0-1234-56789abcdef0}"},
      {"abc", csInvalidGUIDValue, zero},
      {"", csInvalidGUIDValue, zero},
      {"12345678-9ABC-DEF0-1234-56789ABCDEFG", csInvalidGUIDValue, zero},
  };
  for (TDataType source : kTextTypes)
    for (const Row& r : rows)
      for (bool ignore : {false, true}) {
        SCOPED_TRACE("type " + std::to_string(source) + " \"" + r.text + "\" ignore " + std::to_string(ignore));
        TStringHeap heap;
        Source src(source, r.text, heap);
        // The text takes 38 characters and its terminator, indexes 0 to 38, so index 39 is the
        // first byte that has to keep the sentinel.
        char cell[48];
        std::memset(cell, static_cast<char>(kFill), sizeof cell);
        TConvertInfo ci;
        ci.Source = src.Ptr();
        ci.SourceLen = src.Len();
        ci.Dest = cell;
        ci.DestLen = 38;
        ci.IgnoreConvertErrors = ignore;
        EXPECT_EQ(Procedure(source, dtGuid)(ci), r.status);
        if (r.status == csSuccess || ignore) {
          // The search is bounded at 39 bytes, so a missing terminator gives a wrong text instead
          // of reading on past the cell.
          EXPECT_EQ(std::string(cell, strnlen(cell, 39)), r.stored);
          EXPECT_EQ(ci.DestLen, 38);
        } else {
          EXPECT_EQ(static_cast<uint8_t>(cell[0]), kFill);
        }
        EXPECT_EQ(static_cast<uint8_t>(cell[39]), kFill);
      }
}

// ---- the registry -----------------------------------------------------------

TEST(TextConverterRegistryTest, EveryTextPairResolvesToItsMember) {
  using C = TDataConverters;
  struct Row {
    TDataType dest;
    // The position must match kTextTypes, which the loop below indexes with the same i.
    TConvertProcedure members[4];  // by source: string, ext string, wide, ext wide
    // Set for pairs that have no converter registered from text to this type and are reached just
    // as the back-converter of the opposite pair.
    bool backOnly;
  };
  // Comparing function pointers also finds a pair registered with the wrong but similar member,
  // which might pass the value tests. Shared members are meant: dtCurrency uses the float
  // converters, and dtBlob takes the memo writers for 8-bit text.
  const Row rows[] = {
      {dtBoolean, {&C::StringToBoolean, &C::ExtStringToBoolean, &C::WideStringToBoolean, &C::ExtWideStringToBoolean}, false},
      {dtInt8, {&C::StringToInt8, &C::ExtStringToInt8, &C::WideStringToInt8, &C::ExtWideStringToInt8}, false},
      {dtUInt8, {&C::StringToUInt8, &C::ExtStringToUInt8, &C::WideStringToUInt8, &C::ExtWideStringToUInt8}, false},
      {dtInt16, {&C::StringToInt16, &C::ExtStringToInt16, &C::WideStringToInt16, &C::ExtWideStringToInt16}, false},
      {dtUInt16, {&C::StringToUInt16, &C::ExtStringToUInt16, &C::WideStringToUInt16, &C::ExtWideStringToUInt16}, false},
      {dtInt32, {&C::StringToInt32, &C::ExtStringToInt32, &C::WideStringToInt32, &C::ExtWideStringToInt32}, false},
      {dtUInt32, {&C::StringToUInt32, &C::ExtStringToUInt32, &C::WideStringToUInt32, &C::ExtWideStringToUInt32}, false},
      {dtInt64, {&C::StringToInt64, &C::ExtStringToInt64, &C::WideStringToInt64, &C::ExtWideStringToInt64}, false},
      {dtUInt64, {&C::StringToUInt64, &C::ExtStringToUInt64, &C::WideStringToUInt64, &C::ExtWideStringToUInt64}, false},
      {dtSingle, {&C::StringToSingle, &C::ExtStringToSingle, &C::WideStringToSingle, &C::ExtWideStringToSingle}, false},
      {dtFloat, {&C::StringToFloat, &C::ExtStringToFloat, &C::WideStringToFloat, &C::ExtWideStringToFloat}, false},
      {dtCurrency, {&C::StringToFloat, &C::ExtStringToFloat, &C::WideStringToFloat, &C::ExtWideStringToFloat}, false},
      {dtExtended, {&C::StringToExtended, &C::ExtStringToExtended, &C::WideStringToExtended, &C::ExtWideStringToExtended}, false},
      {dtBCD, {&C::StringToBCD, &C::ExtStringToBCD, &C::WideStringToBCD, &C::ExtWideStringToBCD}, false},
      {dtFMTBCD, {&C::StringToFMTBCD, &C::ExtStringToFMTBCD, &C::WideStringToFMTBCD, &C::ExtWideStringToFMTBCD}, false},
      {dtDate, {&C::StringToDate, &C::ExtStringToDate, &C::WideStringToDate, &C::ExtWideStringToDate}, false},
      {dtTime, {&C::StringToTime, &C::ExtStringToTime, &C::WideStringToTime, &C::ExtWideStringToTime}, false},
      {dtDateTime, {&C::StringToDateTime, &C::ExtStringToDateTime, &C::WideStringToDateTime, &C::ExtWideStringToDateTime}, false},
      {dtSQLTimeStamp, {&C::StringToSQLTimeStamp, &C::ExtStringToSQLTimeStamp, &C::WideStringToSQLTimeStamp, &C::ExtWideStringToSQLTimeStamp}, false},
      {dtSQLTimeStampOffset, {&C::StringToSQLTimeStampOffset, &C::ExtStringToSQLTimeStampOffset, &C::WideStringToSQLTimeStampOffset, &C::ExtWideStringToSQLTimeStampOffset}, false},
      {dtString, {&C::StringToString, &C::ExtStringToString, &C::WideStringToString, &C::ExtWideStringToString}, false},
      {dtExtString, {&C::StringToExtString, &C::ExtStringToExtString, &C::WideStringToExtString, &C::ExtWideStringToExtString}, false},
      {dtWideString, {&C::StringToWideString, &C::ExtStringToWideString, &C::WideStringToWideString, &C::ExtWideStringToWideString}, false},
      {dtExtWideString, {&C::StringToExtWideString, &C::ExtStringToExtWideString, &C::WideStringToExtWideString, &C::ExtWideStringToExtWideString}, false},
      {dtBytes, {&C::StringToBytes, &C::ExtStringToBytes, &C::WideStringToBytes, &C::ExtWideStringToBytes}, false},
      {dtVarBytes, {&C::StringToVarBytes, &C::ExtStringToVarBytes, &C::WideStringToVarBytes, &C::ExtWideStringToVarBytes}, false},
      {dtExtVarBytes, {&C::StringToExtVarBytes, &C::ExtStringToExtVarBytes, &C::WideStringToExtVarBytes, &C::ExtWideStringToExtVarBytes}, false},
      {dtMemo, {&C::StringToMemo, &C::ExtStringToMemo, &C::WideStringToMemo, &C::ExtWideStringToMemo}, false},
      {dtWideMemo, {&C::StringToWideMemo, &C::ExtStringToWideMemo, &C::WideStringToWideMemo, &C::ExtWideStringToWideMemo}, false},
      {dtVariant, {&C::StringToVariant, &C::ExtStringToVariant, &C::WideStringToVariant, &C::ExtWideStringToVariant}, false},
      {dtGuid, {&C::StringToGuid, &C::ExtStringToGuid, &C::WideStringToGuid, &C::ExtWideStringToGuid}, false},
      {dtExtBytes, {&C::StringToExtBytes, &C::ExtStringToExtBytes, &C::WideStringToExtBytes, &C::ExtWideStringToExtBytes}, true},
      {dtBlob, {&C::StringToMemo, &C::ExtStringToMemo, &C::WideStringToBlob, &C::ExtWideStringToBlob}, true},
  };
  for (const Row& r : rows)
    for (int i = 0; i < 4; ++i) {
      const TDataType source = kTextTypes[i];
      SCOPED_TRACE("type " + std::to_string(source) + " -> " + std::to_string(r.dest));
      const TOnDemandConverter* forward = Manager().FindOnDemandConverter(source, r.dest);
      if (r.backOnly) {
        EXPECT_EQ(forward, nullptr);
      } else {
        // ASSERT and not EXPECT, because the next line dereferences the entry.
        ASSERT_NE(forward, nullptr);
        EXPECT_EQ(forward->Convert, r.members[i]);
      }
      // Where the reverse pair is registered, its back-converter is the member.
      if (const TOnDemandConverter* back = Manager().FindOnDemandConverter(r.dest, source))
        EXPECT_EQ(back->BackConvert, r.members[i]);
      else
        EXPECT_FALSE(r.backOnly) << "back-converter-only pair missing";
    }
  // The memo writers of the 8-bit sources also write dtBlob.
  EXPECT_EQ(Manager().FindOnDemandConverter(dtBlob, dtString)->BackConvert, &C::StringToMemo);
  // The length needed for a GUID does not depend on the source length: 10 goes in and the fixed 38
  // characters of the braced form come out.
  EXPECT_EQ(Manager().FindOnDemandConverter(dtString, dtGuid)->CalcLength(10), 38);
}

}  // namespace
}  // namespace tavrin

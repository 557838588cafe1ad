// Fixed value layouts: date/time numbers and time stamps, money, decimal
// bytes, the datetime2/datetimeoffset encoders (round trip and carries), and
// the sql_variant split.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "base/rtl_bcd.h"
#include "tds/tds_numeric.h"
#include "tds/tds_values.h"

namespace tavrin {
namespace {

using Bytes = std::vector<uint8_t>;

// Lowest byte first, with N at most 8. Negative values are first cast to the unsigned type of the
// field's width: -210 as uint16_t is 0xFF2E and gives 2E FF.
Bytes LEBytes(uint64_t V, int N) {
  Bytes b;
  for (int i = 0; i < N; ++i) b.push_back(static_cast<uint8_t>(V >> (8 * i)));
  return b;
}
Bytes Cat(Bytes A, const Bytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// Days of DATE for a calendar date (0001-01-01 is 0).
constexpr uint32_t Days1999_12_31 = 730118;

// The two expectations differ in resolution: Number stops at whole milliseconds, while
// Stamp.Fractions holds microseconds. One DATETIME tick of 1/300 s is therefore 3 ms in the first
// and 3000 in the second.
struct DateTimeCase {
  const char* Name;
  uint8_t Type;
  int Scale;
  Bytes Data;
  double Number;  // expected date-time number
  TSQLTimeStamp Stamp;
};

void PrintTo(const DateTimeCase& c, std::ostream* os) { *os << c.Name; }

class DateTimeReadTest : public ::testing::TestWithParam<DateTimeCase> {};

TEST_P(DateTimeReadTest, NumberAndStampAgree) {
  const DateTimeCase& c = GetParam();
  const double n = ReadDateTimeValue(c.Type, c.Scale, c.Data.data(), static_cast<int32_t>(c.Data.size()));
  // 1e-10 of a day is about 9 microseconds, far below one millisecond (1.16e-8), so a result off
  // by a millisecond fails.
  EXPECT_NEAR(n, c.Number, 1e-10) << c.Name;
  TSQLTimeStamp ts;
  ReadDateTimeNValue(c.Type, c.Scale, c.Data.data(), static_cast<int32_t>(c.Data.size()), ts);
  EXPECT_EQ(ts.Year, c.Stamp.Year);
  EXPECT_EQ(ts.Month, c.Stamp.Month);
  EXPECT_EQ(ts.Day, c.Stamp.Day);
  EXPECT_EQ(ts.Hour, c.Stamp.Hour);
  EXPECT_EQ(ts.Minute, c.Stamp.Minute);
  EXPECT_EQ(ts.Second, c.Stamp.Second);
  EXPECT_EQ(ts.Fractions, c.Stamp.Fractions);
}

// 86400 seconds times 10^7 ticks of 100 ns, the unit at scale 7.
constexpr uint64_t MaxTime7 = 864000000000ull - 1;  // one tick before midnight

INSTANTIATE_TEST_SUITE_P(
    Layouts, DateTimeReadTest,
    ::testing::Values(
        DateTimeCase{"Date", DATENTYPE, 0, LEBytes(Days1999_12_31, 3), 36525.0, {1999, 12, 31, 0, 0, 0, 0}},
        DateTimeCase{"DateFirstDay", DATENTYPE, 0, LEBytes(0, 3), -693593.0, {1, 1, 1, 0, 0, 0, 0}},
        DateTimeCase{"Time7Max", TIMENTYPE, 7, LEBytes(MaxTime7, 5), (86400000.0 - 1) / 86400000.0,
                     {1899, 12, 30, 23, 59, 59, 999999}},
        DateTimeCase{"Time3", TIMENTYPE, 3, LEBytes(14706789, 4), 14706789.0 / 86400000.0,
                     {1899, 12, 30, 4, 5, 6, 789000}},
        DateTimeCase{"Time0", TIMENTYPE, 0, LEBytes(3661, 3), 3661000.0 / 86400000.0, {1899, 12, 30, 1, 1, 1, 0}},
        // 23:59:59.9999999 stays on its date, on the last millisecond.
        DateTimeCase{"DateTime2LastTick", DATETIME2NTYPE, 7, Cat(LEBytes(MaxTime7, 5), LEBytes(Days1999_12_31, 3)),
                     36525.0 + (86400000.0 - 1) / 86400000.0, {1999, 12, 31, 23, 59, 59, 999999}},
        // Before 1899-12-30 the fraction is subtracted from the day.
        DateTimeCase{"DateTime2BeforeEpoch", DATETIME2NTYPE, 0,
                     Cat(LEBytes(43200, 3), LEBytes(Days1999_12_31 - 36526, 3)), -1.5,
                     {1899, 12, 29, 12, 0, 0, 0}},
        DateTimeCase{"DateTimeOffsetIsUtc", DATETIMEOFFSETNTYPE, 0,
                     Cat(Cat(LEBytes(3600, 3), LEBytes(Days1999_12_31, 3)), LEBytes(static_cast<uint16_t>(-210), 2)),
                     36525.0 + 1.0 / 24, {1999, 12, 31, 1, 0, 0, 0}},
        DateTimeCase{"DateTime1753", DATETIMETYPE, 0, Cat(LEBytes(static_cast<uint32_t>(-53690), 4), LEBytes(0, 4)),
                     -53688.0, {1753, 1, 1, 0, 0, 0, 0}},
        DateTimeCase{"DateTime1753Tick", DATETIMETYPE, 0,
                     Cat(LEBytes(static_cast<uint32_t>(-53690), 4), LEBytes(1, 4)), -53688.0 - 3.0 / 86400000.0,
                     {1753, 1, 1, 0, 0, 0, 3000}},
        DateTimeCase{"DateTimeHalfSecond", DATETIMNTYPE, 0, Cat(LEBytes(45349, 4), LEBytes(14859150, 4)),
                     45351.0 + 49530500.0 / 86400000.0, {2024, 2, 29, 13, 45, 30, 500000}},
        DateTimeCase{"SmallDateTime", DATETIM4TYPE, 0, Cat(LEBytes(65535, 2), LEBytes(1439, 2)),
                     65537.0 + 1439.0 / 1440.0, {2079, 6, 6, 23, 59, 0, 0}}),
    [](const auto& i) { return std::string(i.param.Name); });

TEST(DateTimeReadTest, WrongLengthsAndTypesRaise) {
  // All zeros, so the bytes themselves give nothing to reject and the size, type or scale has to
  // cause each error.
  const Bytes b(8, 0);
  try {
    ReadDateTimeValue(DATETIMNTYPE, 0, b.data(), 6);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Packet reading error: Wrong TDS_DATETIMNTYPE size 6");
  }
  try {
    ReadDateTimeValue(INT4TYPE, 0, b.data(), 4);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Packet reading error: DateTime type 56");
  }
  // A TIME scale above 7 is not a layout the server sends.
  EXPECT_THROW(ReadDateTimeValue(TIMENTYPE, 9, b.data(), 5), EAssertionFailed);
  // Scale 7 takes exactly 5 time bytes, so a sixth is refused rather than ignored.
  EXPECT_THROW(ReadDateTimeValue(TIMENTYPE, 7, b.data(), 6), EAssertionFailed);
}

TEST(DateTimeOffsetReadTest, KeepsNegativeSubHourOffsetAndChecksRange) {
  // 2000-01-01 00:10 local at -00:30 is 00:40 UTC.
  const uint32_t day = Days1999_12_31 + 1;
  // Time, then date, then a signed offset in minutes. 00:40 UTC is 2400 s, or 2400000 ticks at
  // scale 3, and -30 is stored as 0xFFE2.
  Bytes b = Cat(Cat(LEBytes(2400000, 4), LEBytes(day, 3)), LEBytes(static_cast<uint16_t>(-30), 2));
  TSQLTimeStampOffset o;
  ReadDateTimeOffsetValue(3, b.data(), static_cast<int32_t>(b.size()), o);
  EXPECT_EQ(o.Hour, 0);
  EXPECT_EQ(o.Minute, 40);
  // With an hour part of 0 the minus sign can only live in the minutes, so splitting -30 into
  // hours and minutes must not lose it.
  EXPECT_EQ(TimeZoneOffsetMinutes(o), -30);
  const TSQLTimeStamp local = ApplyTimeZoneOffset(o);
  EXPECT_EQ(local.Year, 2000);
  EXPECT_EQ(local.Hour, 0);
  EXPECT_EQ(local.Minute, 10);

  // 841 is 0x0349, stored low byte first: one minute past the 14-hour limit of 840.
  b[b.size() - 2] = 0x49;  // 841 minutes
  b[b.size() - 1] = 0x03;
  try {
    ReadDateTimeOffsetValue(3, b.data(), static_cast<int32_t>(b.size()), o);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Wrong TDS_DATETIMEOFFSETNTYPE offset value 841");
  }
}

struct EncodeCase {
  const char* Name;
  TSQLTimeStampOffset Value;
  int Scale;
  TSQLTimeStamp Expected;  // what decoding the bytes gives
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.Name; }

class EncodeDateTimeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeDateTimeTest, EncodesWhatTheDecoderReadsBack) {
  const EncodeCase& c = GetParam();
  const TSQLTimeStampOffset& v = c.Value;
  // Ten bytes hold the longest form: 5 for the time at scale 7, 3 for the date and 2 for the
  // offset.
  uint8_t buf[10] = {};
  // The offset fields are left out: DATETIME2 has no zone, so date and time go in as they stand.
  const int32_t n2 = EncodeDateTime2(TSQLTimeStamp{v.Year, v.Month, v.Day, v.Hour, v.Minute, v.Second, v.Fractions},
                                     c.Scale, buf);
  EXPECT_EQ(n2, TimeByteCount(c.Scale) + 3);
  TSQLTimeStamp ts;
  ReadDateTimeNValue(DATETIME2NTYPE, c.Scale, buf, n2, ts);
  EXPECT_EQ(CompareSQLTimeStamp(ts, c.Expected), 0)
      << ts.Year << "-" << ts.Month << "-" << ts.Day << " " << ts.Hour << ":" << ts.Minute << ":" << ts.Second << "."
      << ts.Fractions;

  uint8_t buf2[10] = {};
  const int32_t n3 = EncodeDateTimeOffset(v, c.Scale, buf2);
  EXPECT_EQ(n3, n2 + 2);
  TSQLTimeStampOffset o;
  ReadDateTimeOffsetValue(c.Scale, buf2, n3, o);
  EXPECT_EQ(TimeZoneOffsetMinutes(o), TimeZoneOffsetMinutes(v));
  // A whole-minute offset cannot alter the seconds, so they must match the DATETIME2 result,
  // including any rounding or carry.
  EXPECT_EQ(o.Second, c.Expected.Second);
}

// Fractions are microseconds. Scale 3 rounds half up: 789500 becomes 790 ms. Scale 0 drops the
// fraction, so 999999 leaves the second at 6. At scale 2, 0.999999 s rounds to 1.00 and the carry
// runs through seconds, minutes, hours, day, month and year to 2000-01-01. FirstDay pairs day 0
// with the lowest offset, -14:00.
INSTANTIATE_TEST_SUITE_P(
    Values, EncodeDateTimeTest,
    ::testing::Values(
        EncodeCase{"Scale7", {2024, 2, 29, 13, 45, 30, 123456, -3, 30}, 7, {2024, 2, 29, 13, 45, 30, 123456}},
        EncodeCase{"Scale3Rounds", {2001, 2, 3, 4, 5, 6, 789500, 0, -30}, 3, {2001, 2, 3, 4, 5, 6, 790000}},
        EncodeCase{"Scale0DropsFraction", {2001, 2, 3, 4, 5, 6, 999999, 5, 45}, 0, {2001, 2, 3, 4, 5, 6, 0}},
        EncodeCase{"CarriesIntoNextDay", {1999, 12, 31, 23, 59, 59, 999999, 0, 0}, 2, {2000, 1, 1, 0, 0, 0, 0}},
        EncodeCase{"FirstDay", {1, 1, 1, 0, 0, 0, 0, -14, 0}, 5, {1, 1, 1, 0, 0, 0, 0}}),
    [](const auto& i) { return std::string(i.param.Name); });

TEST(MoneyTest, HighWordFirstAndSizeChecked) {
  // -922337203685477.5808: the smallest 64-bit amount.
  const Bytes m8 = {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00};
  // Each 32-bit half is little-endian, but the high half comes first: 0x80000000, then 0.
  EXPECT_EQ(MoneyToInt64(m8.data(), 8), INT64_MIN);
  // High word 1, low word 0xFFFFFFFF (unsigned).
  const Bytes m8b = {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  // The low word must be widened as unsigned. Sign-extended, it would add -1 and give 2^32 - 1
  // instead of 2^33 - 1.
  EXPECT_EQ(MoneyToInt64(m8b.data(), 8), (int64_t{1} << 32) + 0xFFFFFFFFll);
  const Bytes m4 = LEBytes(static_cast<uint32_t>(-15000), 4);
  // Money counts ten-thousandths: -15000 / 10000 = -1.5.
  EXPECT_DOUBLE_EQ(MoneyToDouble(m4.data(), 4), -1.5);
  try {
    MoneyToInt64(m8.data(), 6);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Packet reading error: Wrong Currency size 6");
  }
}

TEST(NumericValueTest, ToBcdAndDoubleAndLengthChecked) {
  // -12345678.90 as NUMERIC(10,2): magnitude 1234567890.
  const Bytes v = Cat({0x00}, LEBytes(1234567890, 4));
  TBcd bcd;
  NumericValueToBcd(10, 2, v.data(), static_cast<int32_t>(v.size()), bcd);
  EXPECT_EQ(BcdToStr(bcd), "-12345678.90");
  EXPECT_DOUBLE_EQ(NumericValueToDouble(10, 2, v.data(), static_cast<int32_t>(v.size())), -12345678.90);
  DB_NUMERIC n;
  MakeNumeric(n, 10, 2, v.data(), static_cast<int32_t>(v.size()));
  EXPECT_EQ(n.Sign, 0);
  EXPECT_EQ(n.Val[0], 0xD2);
  // Just four magnitude bytes were given, so MakeNumeric has to zero the rest; stale bytes there
  // would enlarge the number.
  EXPECT_EQ(n.Val[4], 0);
  // The longest valid value is 17 bytes, sign plus 16. 18 is one too many, and a length of 0 lacks
  // even the sign.
  const Bytes tooLong(18, 1);
  EXPECT_THROW(MakeNumeric(n, 38, 0, tooLong.data(), 18), Exception);
  EXPECT_THROW(MakeNumeric(n, 38, 0, tooLong.data(), 0), Exception);
}

TEST(VariantSplitTest, ReadsPropertiesByBaseType) {
  const TTdsTypeToDetailsArray& t = Tds7TypeDetails();
  TTDSVariantParts p;
  // time(3): base type, one property byte (the scale), 4 value bytes.
  const Bytes time3 = Cat({TIMENTYPE, 1, 3}, LEBytes(14706789, 4));
  ASSERT_TRUE(SplitVariantValue(time3.data(), static_cast<int32_t>(time3.size()), t, true, p));
  EXPECT_EQ(p.Base.Scale, 3);
  EXPECT_EQ(p.Length, 4);
  // varchar in code page 1251: collation and maximum length.
  const Bytes vc = {BIGVARCHRTYPE, 7, 0x19, 0x04, 0xD0, 0x00, 0x34, 20, 0, 0xCC, 0xE8, 0xF0};
  ASSERT_TRUE(SplitVariantValue(vc.data(), static_cast<int32_t>(vc.size()), t, true, p));
  EXPECT_EQ(p.Base.Collation.LCID(), 0x0419u);
  // The declared maximum, from the property bytes 20, 0. Length below is the actual text: the 3
  // bytes left after 2 header and 7 property bytes.
  EXPECT_EQ(p.Base.Size, 20u);
  EXPECT_EQ(p.Length, 3);
  // A zero length is not an error; false tells the caller there is nothing to read.
  EXPECT_FALSE(SplitVariantValue(vc.data(), 0, t, true, p));
  // A property count that does not match the base type is refused.
  const Bytes bad = {INT4TYPE, 2, 0, 0, 1, 0, 0, 0};
  EXPECT_THROW(SplitVariantValue(bad.data(), static_cast<int32_t>(bad.size()), t, true, p), EAssertionFailed);
  const Bytes unknown = {0x21, 0, 1};
  EXPECT_THROW(SplitVariantValue(unknown.data(), 3, t, true, p), EAssertionFailed);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// Every precision: the largest value of DECIMAL(p, p/2), all nines.
TEST(NumericValueTest, EveryPrecisionKeepsAllDigits) {
  unsigned __int128 v = 0;
  for (int p = 1; p <= 38; ++p) {
    // Builds p nines: 9, 99, 999 and so on. Even 38 of them stay below 2^128.
    v = v * 10 + 9;
    Bytes b = {1};
    unsigned __int128 m = v;
    for (int i = 0; i < 16; ++i) {
      b.push_back(static_cast<uint8_t>(m & 0xFF));
      m >>= 8;
    }
    const int scale = p / 2;
    std::string digits(static_cast<size_t>(p), '9');
    // Precision 5 has scale 2, which splits 99999 into 999.99; precision 1 has scale 0 and no
    // point.
    std::string expected = scale == 0 ? digits : digits.substr(0, static_cast<size_t>(p - scale)) + "." +
                                                     digits.substr(static_cast<size_t>(p - scale));
    if (p - scale == 0) expected = "0" + expected;
    TBcd bcd;
    NumericValueToBcd(p, scale, b.data(), static_cast<int32_t>(b.size()), bcd);
    EXPECT_EQ(BcdToStr(bcd), expected) << "precision " << p;
  }
}

// The column-shaped packing against the general one (digits then the
// column's precision and scale) and against the value's own decimal text,
// over magnitudes of every length, zero and both signs.
TEST(NumericValueTest, ColumnShapeEqualsGeneralPacking) {
  std::mt19937_64 rng(20261227);
  for (int p = 1; p <= 38; ++p) {
    for (int round = 0; round < 40; ++round) {
      const int scale = static_cast<int>(rng() % static_cast<uint64_t>(p + 1));
      unsigned __int128 limit = 1;
      for (int i = 0; i < p; ++i) limit *= 10;
      unsigned __int128 m = (static_cast<unsigned __int128>(rng()) << 64) | rng();
      if (round % 4 == 1) m %= 100;  // short values in a wide column
      // The remainder keeps m below 10^p, so it fits the precision. Round 0 is a zero with a
      // negative sign byte, since even rounds are negative.
      m = round == 0 ? 0 : m % limit;
      const bool negative = round % 2 == 0;
      Bytes b = {static_cast<uint8_t>(negative ? 0 : 1)};
      for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(m >> (8 * i)));
      // got and want start zeroed because memcmp looks at the whole structs, including any digits
      // past the ones in use.
      TBcd got{};
      NumericValueToBcd(p, scale, b.data(), static_cast<int32_t>(b.size()), got);
      DB_NUMERIC n;
      MakeNumeric(n, p, scale, b.data(), static_cast<int32_t>(b.size()));
      TBcd raw, want{};
      NumericToBcd(raw, n);
      NormalizeBcd(raw, want, p, scale);
      ASSERT_EQ(0, std::memcmp(&got, &want, sizeof got)) << "precision " << p << " scale " << scale;
      std::string digits;
      for (unsigned __int128 t = m; t != 0; t /= 10) digits.insert(digits.begin(), static_cast<char>('0' + t % 10));
      // Pads to scale + 1 digits so that one stands before the point: 5 at scale 3 becomes 0005,
      // then 0.005. Zero left digits empty and becomes 0 at scale 0.
      if (digits.size() < static_cast<size_t>(scale + 1)) digits.insert(0, static_cast<size_t>(scale + 1) - digits.size(), '0');
      std::string text = scale ? digits.substr(0, digits.size() - static_cast<size_t>(scale)) + "." +
                                     digits.substr(digits.size() - static_cast<size_t>(scale))
                               : digits;
      // A zero with a negative sign byte must come out without a minus.
      if (negative && m != 0) text.insert(0, "-");
      ASSERT_EQ(BcdToStr(got), text) << "precision " << p << " scale " << scale;
    }
  }
}

}  // namespace
}  // namespace tavrin

// Format settings, number text and date text. Every test here runs with the
// default settings set to the Python module's values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"

namespace tavrin {
namespace {

// The default settings are shared by the whole process, so they are set before each test and put
// back after it. A test that changed them would otherwise alter the results of later ones.
class SysUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDefaultFormatSettings(PythonModuleFormatSettings()); }
  void TearDown() override { SetDefaultFormatSettings(PythonModuleFormatSettings()); }
};

TEST_F(SysUtilsTest, DefaultsAreThePythonModuleValues) {
  const TFormatSettings& fs = DefaultFormatSettings();
  EXPECT_EQ(fs.DecimalSeparator, '.');
  EXPECT_EQ(fs.ThousandSeparator, ' ');
  EXPECT_EQ(fs.DateSeparator, '-');
  EXPECT_EQ(fs.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(fs.TimeSeparator, ':');
  EXPECT_EQ(fs.LongTimeFormat, "hh:mm:ss");
}

// --- float text ------------------------------------------------------------

struct FloatCase {
  double value;
  const char* text;
};

void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.text; }

// The parameter interface is mixed in separately because TestWithParam would bring a second Test
// base beside the one in SysUtilsTest, whose SetUp is needed here.
class FloatTextTest : public SysUtilsTest, public ::testing::WithParamInterface<FloatCase> {};

TEST_P(FloatTextTest, GeneralFormatWith15Digits) {
  EXPECT_EQ(FloatToStr(GetParam().value), GetParam().text);
}

// Values are rounded to 15 significant digits before the notation is chosen. 1E14 still fits in 15
// digits and is written out, while 1E15 gets an exponent, and so does 999999999999999.9, which
// rounds up to it. On the small side 0.00001 is still plain and 0.0000015 becomes 1.5E-6. Trailing
// zeros are dropped, 0.1 + 0.2 loses its binary error, and negative zero has no sign.
INSTANTIATE_TEST_SUITE_P(
    Values, FloatTextTest,
    ::testing::Values(FloatCase{0.1, "0.1"}, FloatCase{123.5, "123.5"},
                      FloatCase{0.00001, "0.00001"}, FloatCase{0, "0"}, FloatCase{-0.0, "0"},
                      FloatCase{1E20, "1E20"}, FloatCase{0.00000015, "1.5E-7"},
                      FloatCase{-0.5, "-0.5"}, FloatCase{1.0 / 3, "0.333333333333333"},
                      FloatCase{2.0 / 3, "0.666666666666667"}, FloatCase{1E14, "100000000000000"},
                      FloatCase{1E15, "1E15"}, FloatCase{123456789012345678.0, "1.23456789012346E17"},
                      FloatCase{0.000012345, "0.000012345"}, FloatCase{0.0000015, "1.5E-6"},
                      FloatCase{-1.5E-300, "-1.5E-300"}, FloatCase{12345.678, "12345.678"},
                      FloatCase{0.1 + 0.2, "0.3"}, FloatCase{1.7976931348623157E308, "1.79769313486232E308"},
                      FloatCase{999999999999999.9, "1E15"}, FloatCase{42, "42"}));

TEST_F(SysUtilsTest, SpecialFloatsAndSeparators) {
  EXPECT_EQ(FloatToStr(std::numeric_limits<double>::quiet_NaN()), "NAN");
  EXPECT_EQ(FloatToStr(std::numeric_limits<double>::infinity()), "INF");
  EXPECT_EQ(FloatToStr(-std::numeric_limits<double>::infinity()), "-INF");
  TFormatSettings comma = PythonModuleFormatSettings();
  // The separator applies to the mantissa in both notations; the exponent is not touched.
  comma.DecimalSeparator = ',';
  EXPECT_EQ(FloatToStr(1.5, comma), "1,5");
  EXPECT_EQ(FloatToStr(1.5E-7, comma), "1,5E-7");
  EXPECT_EQ(ExtendedToStr(0.1L), "0.1");
  // This literal needs a long double with a wider exponent than double, such as the 80-bit x87
  // format.
  EXPECT_EQ(ExtendedToStr(1E4000L), "1E4000");
}

TEST_F(SysUtilsTest, SingleRenderingShowsTenDigits) {
  // The nearest float to 0.1 is about 0.10000000149, and ten significant digits make the
  // difference visible. Values a float holds exactly, such as 1.5, stay short because trailing
  // zeros are dropped.
  EXPECT_EQ(SingleToStr(0.1f), "0.1000000015");
  EXPECT_EQ(SingleToStr(1.5f), "1.5");
  EXPECT_EQ(SingleToStr(3.4E38f), "3.399999952E38");
  EXPECT_EQ(SingleToStr(16777216.0f), "16777216");
  EXPECT_EQ(SingleToStr(1E10f), "1E10");
  EXPECT_EQ(SingleToStr(123456.789f), "123456.7891");
  EXPECT_EQ(SingleToStr(-0.3f), "-0.3000000119");
}

TEST_F(SysUtilsTest, CurrencyText) {
  // The argument is the amount times 10000, so 12345 stands for 1.2345.
  EXPECT_EQ(CurrToStr(12345), "1.2345");
  EXPECT_EQ(CurrToStr(-15000), "-1.5");
  // The whole part is 0 here, so the sign cannot come from it and has to be written separately.
  EXPECT_EQ(CurrToStr(-5000), "-0.5");
  EXPECT_EQ(CurrToStr(20000), "2");
  // The lowest value has no positive counterpart in int64_t, and its 19 digits are more than a
  // double could carry, so the text must come from integer digits.
  EXPECT_EQ(CurrToStr(INT64_MIN), "-922337203685477.5808");
}

// --- integer text ------------------------------------------------------------

TEST_F(SysUtilsTest, TextToIntegers) {
  // Each text is tried against all three types, with one flag for each. The rows sit on both sides
  // of every limit, for example 2147483647 and 2147483648. A leading blank or plus sign is
  // accepted, but a trailing blank, a fraction, a hexadecimal prefix or a sign without digits is
  // not.
  struct Case {
    const char* text;
    bool int32Ok, int64Ok, uint64Ok;
  } cases[] = {
      {"0", true, true, true},
      {"5000000000", false, true, true},
      {"18446744073709551615", false, false, true},
      {"18446744073709551616", false, false, false},
      {"9223372036854775807", false, true, true},
      {"9223372036854775808", false, false, true},
      {"-9223372036854775808", false, true, false},
      {"-9223372036854775809", false, false, false},
      {"2147483647", true, true, true},
      {"2147483648", false, true, true},
      {"-2147483648", true, true, false},
      {"-1", true, true, false},
      {"+7", true, true, true},
      {" 12", true, true, true},
      {"12 ", false, false, false},
      {"", false, false, false},
      {"-", false, false, false},
      {"1.5", false, false, false},
      {"x", false, false, false},
      {"0x10", false, false, false},
  };
  for (const Case& c : cases) {
    int32_t i32;
    int64_t i64;
    uint64_t u64;
    EXPECT_EQ(TryStrToInt(c.text, i32), c.int32Ok) << c.text;
    EXPECT_EQ(TryStrToInt64(c.text, i64), c.int64Ok) << c.text;
    EXPECT_EQ(TryStrToUInt64(c.text, u64), c.uint64Ok) << c.text;
  }
  EXPECT_EQ(StrToInt64("5000000000"), 5000000000LL);
  EXPECT_EQ(StrToInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(StrToUInt64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(StrToInt("-2147483648"), INT32_MIN);
  try {
    StrToInt64("x");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "\"x\" is an invalid integer");
  }
  // A negative number is refused and does not wrap round to a large unsigned value, as strtoull
  // would do.
  EXPECT_THROW(StrToUInt64("-1"), EConvertError);
  EXPECT_THROW(StrToInt("2147483648"), EConvertError);
}

// --- float parsing -----------------------------------------------------------

TEST_F(SysUtilsTest, TextToExtended) {
  // Unlike the integer parser, this one accepts blanks on both sides. Digits may be missing before
  // or after the point but not on both sides, and an exponent needs digits. A value too small to
  // hold becomes 0 and succeeds, as with 1e-5000, while one too large, such as 1e5000, fails.
  struct Case {
    const char* text;
    bool ok;
    long double value;
  } cases[] = {
      {"1.5", true, 1.5L},         {"-1e3", true, -1000.0L},   {".5", true, 0.5L},
      {"5.", true, 5.0L},          {" 2.5 ", true, 2.5L},      {"+4E-2", true, 0.04L},
      {"1e-5000", true, 0.0L},     {"0.1", true, 0.1L},        {"1e4000", true, 1e4000L},
      {"1e5000", false, 0},        {"abc", false, 0},          {"", false, 0},
      {"1,5", false, 0},           {"1e", false, 0},           {"1.2.3", false, 0},
      {".", false, 0},             {"--1", false, 0},          {"1 2", false, 0},
  };
  for (const Case& c : cases) {
    // The -7 is a marker: a failed parse must leave the caller's variable as it was.
    long double v = -7;
    ASSERT_EQ(TryStrToFloat(c.text, v), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(v, c.value) << c.text;
    else
      EXPECT_EQ(v, -7) << c.text;
  }
  long double v;
  ASSERT_TRUE(TryStrToFloat("nan", v));
  // NaN is not equal to itself, so it has to be tested with isnan.
  EXPECT_TRUE(std::isnan(v));
  ASSERT_TRUE(TryStrToFloat("-INF", v));
  EXPECT_TRUE(std::isinf(v) && v < 0);
  TFormatSettings comma = PythonModuleFormatSettings();
  comma.DecimalSeparator = ',';
  // The same text is refused in the table above, where the separator is a point.
  ASSERT_TRUE(TryStrToFloat("1,5", v, comma));
  EXPECT_EQ(v, 1.5L);
  double d;
  // The text is a valid number, but a double ends near 1.8E308, so this overload must check the
  // range and not return infinity.
  EXPECT_FALSE(TryStrToFloat("1e400", d));  // beyond a double
  try {
    StrToFloat("x1");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "\"x1\" is an invalid float");
  }
}

TEST_F(SysUtilsTest, FloatTextRoundTripsThroughTheParser) {
  for (double x : {0.1, 123.5, 1E20, 1.5E-7, -2.0 / 3, 6.02214076E23, 1E-300}) {
    double back;
    ASSERT_TRUE(TryStrToFloat(FloatToStr(x), back)) << x;
    // The texts are compared, not the numbers: 15 digits do not always give back the same double,
    // since that can take 17. For -2.0 / 3 the text ends in a rounded 7 and may parse to a
    // neighbouring value.
    EXPECT_EQ(FloatToStr(back), FloatToStr(x));
  }
}

TEST_F(SysUtilsTest, TextToBoolean) {
  // The two words are matched without regard to case or outer blanks. Other text has to be a
  // number, where 0 means false and any other value tried here means true, so -1 and 2.5 are both
  // true.
  struct Case {
    const char* text;
    bool ok, value;
  } cases[] = {{"True", true, true},  {"false", true, false}, {" TRUE ", true, true},
               {"0", true, false},    {"-1", true, true},     {"2.5", true, true},
               {"0.0", true, false},  {"yes", false, false},  {"", false, false}};
  for (const Case& c : cases) {
    bool v = false;
    ASSERT_EQ(TryStrToBool(c.text, v), c.ok) << c.text;
    // The value is compared only after success, as a failed parse promises nothing here about v.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  try {
    StrToBool("yes");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "\"yes\" is not a valid boolean");
  }
  EXPECT_EQ(BoolToStr(true), "True");
  EXPECT_EQ(BoolToStr(false), "False");
}

// --- date-time formatting ------------------------------------------------------

struct PatternCase {
  const char* format;
  const char* text;
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << '"' << c.format << '"'; }

class PatternTest : public SysUtilsTest, public ::testing::WithParamInterface<PatternCase> {};

// 2024-03-05 (a Tuesday) 14:07:09, Fractions 45.
TEST_P(PatternTest, FormatsTheStamp) {
  TDateTimeFields f;
  f.Year = 2024;
  f.Month = 3;
  f.Day = 5;
  f.Hour = 14;
  f.Minute = 7;
  f.Second = 9;
  // The number is padded with zeros to the count of z letters and cut on the right if longer: 45
  // gives 045 for zzz, 45 for zz and 4 for z. Nine letters still give seven digits, 0000045.
  f.Fractions = 45;
  EXPECT_EQ(FormatDateTimeFields(GetParam().format, f, DefaultFormatSettings()), GetParam().text)
      << GetParam().format;
}

// The letter m means minutes after an hour and the month elsewhere: "h m" gives 14 7, but "m"
// alone gives 3. An AM/PM marker changes the hour nearest before it to the 12-hour clock, so "h hh
// AM/PM" gives 14 02 PM, and it also reaches an hour that follows it. A marker inside quotes is
// plain text and changes nothing. An empty format acts like "c", an unclosed quote runs to the
// end, and unknown characters are copied.
INSTANTIATE_TEST_SUITE_P(
    Letters, PatternTest,
    ::testing::Values(
        PatternCase{"yyyy-mm-dd hh:nn:ss", "2024-03-05 14:07:09"}, PatternCase{"hh:mm", "14:07"},
        PatternCase{"zzz", "045"}, PatternCase{"zz", "45"}, PatternCase{"z", "4"},
        PatternCase{"zzzzzzzzz", "0000045"}, PatternCase{"h:nn AM/PM", "2:07 PM"},
        PatternCase{"hh:nn am/pm", "02:07 pm"}, PatternCase{"hh a/p", "02 p"},
        PatternCase{"h ampm", "2 PM"}, PatternCase{"ddd dddd mmm mmmm", "Tue Tuesday Mar March"},
        PatternCase{"aaa aaaa", "Tue Tuesday"}, PatternCase{"d/m/yy", "5-3-24"},
        PatternCase{"y", "24"}, PatternCase{"yyy", "2024"}, PatternCase{"'hh' \"nn\" x", "hh nn x"},
        PatternCase{"'unclosed", "unclosed"}, PatternCase{"h \"am/pm\"", "14 am/pm"},
        PatternCase{"hh 'x' AM/PM", "02 x PM"}, PatternCase{"h hh AM/PM", "14 02 PM"},
        PatternCase{"AM/PM h", "PM 2"}, PatternCase{"hh:nn h AM/PM", "14:07 2 PM"},
        PatternCase{"c", "2024-03-05 14:07:09"}, PatternCase{"ddddd", "2024-03-05"},
        PatternCase{"dddddd", "Tuesday, March 5, 2024"}, PatternCase{"t", "14:07"},
        PatternCase{"tt", "14:07:09"}, PatternCase{"n:s", "7:9"}, PatternCase{"m", "3"},
        PatternCase{"h m", "14 7"}, PatternCase{"mm/dd", "03-05"}, PatternCase{"aa", "aa"},
        PatternCase{"", "2024-03-05 14:07:09"}, PatternCase{"x#", "x#"}));

TEST_F(SysUtilsTest, GeneralFormLeavesOutMidnight) {
  EXPECT_EQ(DateTimeToStr(EncodeDate(2024, 3, 5)), "2024-03-05");
  // One millisecond past midnight is enough to show the time, although it prints as zeros; the
  // check looks at the time itself and not at the printed seconds.
  EXPECT_EQ(DateTimeToStr(EncodeDateTime(2024, 3, 5, 0, 0, 0, 1)), "2024-03-05 00:00:00");
  EXPECT_EQ(DateToStr(EncodeDateTime(2024, 3, 5, 10, 0, 0, 0)), "2024-03-05");
  EXPECT_EQ(TimeToStr(0.0), "00:00:00");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", -1.25), "1899-12-29 06:00:00.000");
}

TEST_F(SysUtilsTest, SeparatorsAndNamesComeFromTheSettings) {
  TFormatSettings fs = PythonModuleFormatSettings();
  // The slash in a format stands for this separator and the colon for the time separator, so
  // neither is copied as it is.
  fs.DateSeparator = '.';
  fs.TimeSeparator = 0;  // the zero character writes nothing
  fs.TimeAMString = "vorm.";
  fs.TimePMString = "nachm.";
  // The names are indexed from 0, so March is at 2.
  fs.ShortMonthNames[2] = "Mrz";
  const TDateTime v = EncodeDateTime(2024, 3, 5, 9, 7, 9, 0);
  EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:nn ampm mmm", v, fs), "05.03.2024 0907 vorm. Mrz");
}

TEST_F(SysUtilsTest, NestingStopsAtTwoLevels) {
  TFormatSettings fs = PythonModuleFormatSettings();
  fs.ShortDateFormat = "ddddd";  // refers to itself
  // The format C expands to the short date, whose own reference is then at the limit and writes
  // nothing. The time is midnight and is left out, so the result is empty. Without a limit the
  // expansion would not end.
  EXPECT_EQ(FormatDateTime("C", EncodeDate(2024, 3, 5), fs), "");
  fs.ShortDateFormat = "[ddddd]";
  // The first level writes the brackets, and the reference between them is not expanded again.
  EXPECT_EQ(FormatDateTime("ddddd", EncodeDate(2024, 3, 5), fs), "[]");
}

TEST_F(SysUtilsTest, WeekdayOfAnImpossibleDateRaises) {
  TDateTimeFields f;
  f.Year = 2023;
  f.Month = 2;
  f.Day = 29;
  // Plain numbers are printed straight from the fields without a check of the date.
  EXPECT_EQ(FormatDateTimeFields("yyyy-mm-dd", f, DefaultFormatSettings()), "2023-02-29");
  try {
    // A weekday name needs the day count, so here the date has to be encoded, and that raises for
    // 29 February 2023.
    FormatDateTimeFields("ddd", f, DefaultFormatSettings());
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "2023-2-29 is not a valid date specification");
  }
}

// --- date-time parsing -----------------------------------------------------------

TEST_F(SysUtilsTest, DefaultFormatsRoundTrip) {
  TDateTime v;
  ASSERT_TRUE(TryStrToDateTime("2024-03-05 14:07:09", v));
  EXPECT_EQ(v, EncodeDateTime(2024, 3, 5, 14, 7, 9, 0));
  EXPECT_EQ(DateTimeToStr(v), "2024-03-05 14:07:09");
  EXPECT_EQ(DateTimeToStr(StrToDateTime("1899-12-29 06:00:00")), "1899-12-29 06:00:00");
  // Parsing follows the same rule as encoding: six hours are subtracted from day -1.
  EXPECT_EQ(StrToDateTime("1899-12-29 06:00:00"), -1.25);
  EXPECT_EQ(DateToStr(StrToDate("0001-01-01")), "0001-01-01");
  EXPECT_EQ(TimeToStr(StrToTime("23:59:59")), "23:59:59");
}

TEST_F(SysUtilsTest, ParsesWithTheDefaults) {
  // A lone number such as "14" is no time, but "3 p" is, because the marker makes it an hour. With
  // a marker the hour must be at most 12, so 12:00 am is 0 and 13:00 PM fails. Fraction digits
  // count from the left, so .5 is 500 ms, and digits after the third are cut: .1239 gives 123.
  // Leading zeros may be left out, and a date that does not exist fails.
  struct Case {
    const char* text;
    bool ok;
    TDateTime value;
  } cases[] = {
      {"2024-03-05", true, EncodeDate(2024, 3, 5)},
      {" 2024-3-5 ", true, EncodeDate(2024, 3, 5)},
      {"14:07", true, EncodeTime(14, 7, 0, 0)},
      {"2:07 PM", true, EncodeTime(14, 7, 0, 0)},
      {"12:00 am", true, 0.0},
      {"12:30 PM", true, EncodeTime(12, 30, 0, 0)},
      {"3 p", true, EncodeTime(15, 0, 0, 0)},
      {"2024-03-05 1:02:03.5", true, EncodeDateTime(2024, 3, 5, 1, 2, 3, 500)},
      {"2024-03-05 10:20:30.1239", true, EncodeDateTime(2024, 3, 5, 10, 20, 30, 123)},
      {"2024-03-05   10:20", true, EncodeDateTime(2024, 3, 5, 10, 20, 0, 0)},
      {"24-03-05", true, EncodeDate(2024, 3, 5)},
      {"1800-01-01 12:00", true, EncodeDateTime(1800, 1, 1, 12, 0, 0, 0)},
      {"2024-02-30", false, 0},
      {"2023-02-29", false, 0},
      {"24:00:00", false, 0},
      {"13:00 PM", false, 0},
      {"10:60", false, 0},
      {"14", false, 0},
      {"2024-03-05 x", false, 0},
      {"2024-03-05T10:00", false, 0},
      {"2024/03/05", false, 0},
      {"2024-03", false, 0},
      {"10:20:30.", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // The 99 is a marker which a failed parse must leave in place.
    TDateTime v = 99;
    ASSERT_EQ(TryStrToDateTime(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 99) << c.text;
  }
  TDateTime v;
  // The separate date and time parsers refuse text that holds the other part.
  EXPECT_FALSE(TryStrToDate("2024-03-05 10:00", v));
  EXPECT_FALSE(TryStrToTime("2024-03-05", v));
  try {
    StrToDateTime("someday");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "\"someday\" is not a valid date and time");
  }
  EXPECT_THROW(StrToDate("x"), EConvertError);
  EXPECT_THROW(StrToTime("x"), EConvertError);
}

TEST_F(SysUtilsTest, ParsesWithGivenSettings) {
  TFormatSettings fs = PythonModuleFormatSettings();
  // The order of day, month and year is taken from this format, so 05.03.2024 is 5 March; the
  // comma set below starts the fraction, and ,25 becomes 250 ms.
  fs.ShortDateFormat = "dd.mm.yyyy";
  fs.DateSeparator = '.';
  fs.DecimalSeparator = ',';
  TDateTime v;
  ASSERT_TRUE(TryStrToDateTime("05.03.2024 10:20:30,25", v, fs));
  EXPECT_EQ(v, EncodeDateTime(2024, 3, 5, 10, 20, 30, 250));
  EXPECT_FALSE(TryStrToDateTime("2024-03-05", v, fs));
  fs.ShortDateFormat = "m/d/yyyy";
  fs.DateSeparator = '/';
  ASSERT_TRUE(TryStrToDate("3/5/2024", v, fs));
  EXPECT_EQ(v, EncodeDate(2024, 3, 5));
  // Two-digit years fall in the 50 years before now or in the years after.
  ASSERT_TRUE(TryStrToDate("1/1/80", v, fs));
  uint16_t y, m, d;
  DecodeDate(v, y, m, d);
  // The century depends on the current year, so the test checks wide bounds and the last two
  // digits instead of one fixed year.
  EXPECT_GE(y, 1950);
  EXPECT_LT(y, 2080 + 100);
  EXPECT_EQ(y % 100, 80);
}

}  // namespace
}  // namespace tavrin

// The packed decimal: layout, parsing limits, text, and comparison and float
// conversion checked against Python's decimal module.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/rtl_bcd.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"

namespace tavrin {
namespace {

class BcdTest : public ::testing::Test {
 protected:
  // Runs before each test, so calls without a settings argument all read and write '.' as the
  // decimal separator. The settings are a process-wide default and are not put back afterwards.
  void SetUp() override { SetDefaultFormatSettings(PythonModuleFormatSettings()); }
};

// Gives n digits, the first fixed and the rest counting k % 10: Digits(4) is "1123". The default
// first digit is not zero, so all n digits are significant. An n below 1 still gives one digit.
std::string Digits(int n, char first = '1') {
  std::string s(1, first);
  for (int k = 1; k < n; ++k) s.push_back(static_cast<char>('0' + k % 10));
  return s;
}

// Byte 0 holds the digit count, byte 1 the sign and places, and the digits follow two to a byte,
// high half first.
TEST_F(BcdTest, LayoutOf123_456) {
  const TBcd b = StrToBcd("123.456");
  EXPECT_EQ(b.Precision, 6);
  EXPECT_EQ(b.Places(), 3);
  EXPECT_FALSE(b.Negative());
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&b);
  EXPECT_EQ(raw[0], 6);
  EXPECT_EQ(raw[1], 3);
  EXPECT_EQ(raw[2], 0x12);
  EXPECT_EQ(raw[3], 0x34);
  EXPECT_EQ(raw[4], 0x56);
  // The record is 34 bytes: two header bytes and 32 for 64 digits. Unused digit bytes must be
  // zero.
  for (int k = 5; k < 34; ++k) EXPECT_EQ(raw[k], 0) << k;
  EXPECT_EQ(BcdToStr(b), "123.456");
  const TBcd n = StrToBcd("-123.456");
  // 0x80 is the sign bit and the low bits hold the 3 places.
  EXPECT_EQ(n.SignSpecialPlaces, 0x83);
  EXPECT_EQ(BcdToStr(n), "-123.456");
}

TEST_F(BcdTest, SixtyFourDigitsAtMost) {
  TBcd b;
  ASSERT_TRUE(TryStrToBcd(Digits(64), b));
  EXPECT_EQ(b.Precision, 64);
  EXPECT_EQ(BcdToStr(b), Digits(64));
  ASSERT_TRUE(TryStrToBcd("0." + Digits(63), b));
  EXPECT_EQ(b.Places(), 63);
  EXPECT_EQ(BcdToStr(b), "0." + Digits(63));

  // A refused text must leave the output as it was, so the 7 has to survive each failed parse
  // below.
  TBcd untouched = StrToBcd("7");
  EXPECT_FALSE(TryStrToBcd(Digits(65), untouched));
  EXPECT_EQ(BcdToStr(untouched), "7");
  EXPECT_FALSE(TryStrToBcd("1." + Digits(64), untouched));
  EXPECT_FALSE(TryStrToBcd("0." + Digits(64), untouched));  // 64 places
  EXPECT_THROW(StrToBcd(Digits(65)), EConvertError);
  // Leading zeros and trailing fraction zeros that are not needed do not count.
  ASSERT_TRUE(TryStrToBcd("000" + Digits(64), b));
  EXPECT_EQ(b.Precision, 64);
  // 60 digits and 8 fraction zeros make 68. Four zeros are dropped to fit 64, which leaves the 4
  // places in the expected text.
  ASSERT_TRUE(TryStrToBcd(Digits(60) + ".00000000", b));
  EXPECT_EQ(BcdToStr(b), Digits(60) + ".0000");
}

TEST_F(BcdTest, ParsesAndWritesText) {
  struct Case {
    const char* text;
    const char* back;  // nullptr: refused
    // Expected only for accepted texts. Zeros after the point count as digits, so 0.00000015 has
    // precision 8 and 8 places, while the zero before the point in -0.5 does not count.
    int precision, places;
  } cases[] = {
      {"0", "0", 1, 0},          {"-0", "0", 1, 0},          {"-0.5", "-0.5", 1, 1},
      {"007.50", "7.50", 3, 2},  {"0.00", "0.00", 2, 2},     {"+12", "12", 2, 0},
      {" 42 ", "42", 2, 0},      {".5", "0.5", 1, 1},        {"5.", "5", 1, 0},
      {"1E20", "100000000000000000000", 21, 0},              {"1.5E-7", "0.00000015", 8, 8},
      {"-2.5e3", "-2500", 4, 0}, {"0e99", "0", 1, 0},        {"1e300", nullptr, 0, 0},
      {"abc", nullptr, 0, 0},    {"", nullptr, 0, 0},        {"1.2.3", nullptr, 0, 0},
      {"1e", nullptr, 0, 0},     {"--1", nullptr, 0, 0},     {"1,5", nullptr, 0, 0},
      {".", nullptr, 0, 0},      {"12a", nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    TBcd b;
    // The text is attached because a mismatch here ends the whole test, leaving later rows
    // unchecked.
    ASSERT_EQ(TryStrToBcd(c.text, b), c.back != nullptr) << c.text;
    if (!c.back) continue;
    EXPECT_EQ(BcdToStr(b), c.back) << c.text;
    EXPECT_EQ(b.Precision, c.precision) << c.text;
    EXPECT_EQ(b.Places(), c.places) << c.text;
  }
  TFormatSettings comma = PythonModuleFormatSettings();
  // With ',' as separator the text refused in the table above is accepted, and it is written back
  // with the same separator.
  comma.DecimalSeparator = ',';
  EXPECT_EQ(BcdToStr(StrToBcd("1,5", comma), comma), "1,5");
  try {
    StrToBcd("x");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "\"x\" is not a valid BCD value");
  }
}

TEST_F(BcdTest, FromNumbers) {
  // The result is the short decimal form, not the long exact expansion of the binary value nearest
  // 0.1.
  EXPECT_EQ(BcdToStr(DoubleToBcd(0.1)), "0.1");
  EXPECT_EQ(BcdToStr(DoubleToBcd(-123.5)), "-123.5");
  EXPECT_EQ(BcdToStr(DoubleToBcd(1E20)), "100000000000000000000");
  EXPECT_EQ(BcdToStr(DoubleToBcd(1.5E-7)), "0.00000015");
  EXPECT_THROW(DoubleToBcd(std::nan("")), EConvertError);
  EXPECT_THROW(DoubleToBcd(1E300), EConvertError);
  // Currency is an integer counting ten-thousandths, so 15000 is 1.5000. All four places are kept,
  // zeros included.
  EXPECT_EQ(BcdToStr(CurrencyToBcd(15000)), "1.5000");
  EXPECT_EQ(BcdToStr(CurrencyToBcd(-5)), "-0.0005");
  // INT64_MIN has no positive counterpart in int64_t, so a conversion that simply negated the
  // value before taking digits would overflow.
  EXPECT_EQ(BcdToStr(CurrencyToBcd(INT64_MIN)), "-922337203685477.5808");
  EXPECT_EQ(BcdToStr(Int64ToBcd(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(BcdToStr(Int64ToBcd(0)), "0");
  EXPECT_EQ(BcdToStr(UInt64ToBcd(UINT64_MAX)), "18446744073709551615");
  const TBcd z = NullBcdZero();
  EXPECT_EQ(z.Precision, 8);
  EXPECT_EQ(z.SignSpecialPlaces, 2);
  EXPECT_EQ(BcdToStr(z), "0.00");
  EXPECT_TRUE(IsBcdZero(z));
  // A zero never counts as negative, whatever sign its text had.
  EXPECT_FALSE(IsBcdNegative(StrToBcd("-0.000")));
  EXPECT_TRUE(IsBcdNegative(StrToBcd("-0.001")));
}

// Python's decimal module is the oracle: for each text the float it rounds to
// (hex) and for each pair the sign of the comparison.
std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& args) {
  // The script and the arguments stand in single quotes for the shell, so none of them may contain
  // one. The scripts below use double quotes for that reason.
  std::string cmd = "/usr/bin/python3 -c '" + script + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  if (!p) return lines;
  // Output is gathered whole before it is split, so a line that crosses the 4096-byte buffer stays
  // in one piece.
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  pclose(p);
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Shared by both Python comparisons. Each entry must fit 64 digits and 63 places, because a
// refused one fails the float test and throws in the comparison test. It holds equal values with
// different places (1.5 and 1.50), neighbours around the unsigned 64-bit limit, and
// 9007199254740993, which a double cannot hold exactly.
const std::vector<std::string>& Table() {
  static const std::vector<std::string> t = {
      "0", "1", "-1", "0.1", "0.3", "-0.5", "1.50", "1.5", "123.456", "-123.456",
      "99999999999999999999", "100000000000000000000", "0.000000000000000000001",
      "12345678901234567890.1234567890123456789", "3.14159265358979323846264338327950288",
      "-9223372036854775808", "18446744073709551615", "18446744073709551616",
      "0.1000000000000000055511151231257827", "9007199254740993", "2.5", "-2.5000",
      "1234567890123456789012345678901234567890123456789012345678901234",
      "0.1234567890123456789012345678901234567890123456789012345678901",
      "-0.0000000000000000000000000000000000000000000000000000000000001",
      "1E63", "-1E-63", "123456.7890"};
  return t;
}

TEST_F(BcdTest, ToFloatAgreesWithPythonDecimal) {
  const auto& t = Table();
  const auto lines = RunPython(
      "import sys\nfrom decimal import Decimal\nfor s in sys.argv[1:]: print(float(Decimal(s)).hex())", t);
  ASSERT_EQ(lines.size(), t.size()) << "python3 oracle did not run";
  for (size_t k = 0; k < t.size(); ++k) {
    TBcd b;
    if (!TryStrToBcd(t[k], b)) {
      // Beyond 64 digits or 63 places: Python still has a value; we refuse it.
      ADD_FAILURE() << "refused " << t[k];
      continue;
    }
    // Python prints hex floats and strtod reads them back without rounding, so the expected value
    // arrives exact.
    const double expected = std::strtod(lines[k].c_str(), nullptr);
    const double got = BcdToDouble(b);
    // Accepts the exact double or one directly next to it.
    EXPECT_TRUE(got == expected || std::nextafter(got, expected) == expected)
        << t[k] << ": " << got << " vs " << expected;
    // The sign is compared only for nonzero results, so -0.0 and 0.0 count as equal.
    EXPECT_EQ(std::signbit(got) && got != 0, std::signbit(expected) && expected != 0) << t[k];
  }
}

TEST_F(BcdTest, ComparisonAgreesWithPythonDecimal) {
  const auto& t = Table();
  const auto lines = RunPython(
      "import sys\nfrom decimal import Decimal\na=[Decimal(s) for s in sys.argv[1:]]\n"
      "print(\" \".join(str((x>y)-(x<y)) for x in a for y in a))",
      t);
  // Python prints all pairs on one line, row by row, in the order the loops below read them.
  ASSERT_EQ(lines.size(), 1u) << "python3 oracle did not run";
  std::istringstream in(lines[0]);
  std::vector<TBcd> values;
  for (const auto& s : t) values.push_back(StrToBcd(s));
  for (size_t i = 0; i < t.size(); ++i)
    for (size_t j = 0; j < t.size(); ++j) {
      // 99 is no possible comparison result, so a line that ends early shows up as a mismatch.
      int expected = 99;
      in >> expected;
      // BcdCompare has to return exactly -1, 0 or 1, not just a value of the right sign.
      EXPECT_EQ(BcdCompare(values[i], values[j]), expected) << t[i] << " vs " << t[j];
    }
}

TEST_F(BcdTest, ExtendedIsSummedDigitByDigit) {
  // Compared without tolerance: the result must equal the long double quotient of 123456 and 1000.
  EXPECT_EQ(BcdToExtended(StrToBcd("123.456")), 123456.0L / 1000.0L);
  EXPECT_EQ(BcdToExtended(StrToBcd("-0.5")), -0.5L);
  // This value needs 64 mantissa bits; passing through a double would round it up to 2^64.
  EXPECT_EQ(BcdToExtended(StrToBcd("18446744073709551615")), 18446744073709551615.0L);
  EXPECT_EQ(BcdToExtended(StrToBcd("0")), 0.0L);
}

}  // namespace
}  // namespace tavrin

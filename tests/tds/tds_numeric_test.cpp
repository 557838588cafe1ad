// DECIMAL/NUMERIC conversions, checked by hand and against Python's integers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <algorithm>

#include "base/cr_functions.h"
#include "base/rtl_bcd.h"
#include "base/rtl_exception.h"
#include "tds/tds_numeric.h"

namespace tavrin {
namespace {

// Sign 1 stands for a positive value and 0 for a negative one. The magnitude is stored lowest byte
// first and isn't checked against prec, so a case can deliberately hold more digits than its
// precision allows.
DB_NUMERIC Make(uint8_t prec, uint8_t scale, uint8_t sign, unsigned __int128 mag) {
  DB_NUMERIC n;
  n.Precision = prec;
  n.Scale = scale;
  n.Sign = sign;
  for (int i = 0; i < 16; ++i) n.Val[i] = static_cast<uint8_t>(mag >> (8 * i));
  return n;
}

// Magnitude is the unscaled integer, so 12345 with Scale 2 is 123.45. BcdPrecision is the
// precision expected after conversion, which can differ from Precision.
struct ToBcdCase {
  uint8_t Precision, Scale, Sign;
  uint64_t Magnitude;
  const char* Text;
  uint8_t BcdPrecision;
  double Float;
};

void PrintTo(const ToBcdCase& c, std::ostream* os) { *os << c.Text; }

class NumericToBcdTest : public ::testing::TestWithParam<ToBcdCase> {};

TEST_P(NumericToBcdTest, PackedAndFloat) {
  const ToBcdCase& c = GetParam();
  DB_NUMERIC n = Make(c.Precision, c.Scale, c.Sign, c.Magnitude);
  TBcd b;
  NumericToBcd(b, n);
  EXPECT_EQ(BcdToStr(b), c.Text);
  EXPECT_EQ(b.Precision, c.BcdPrecision);
  // An exact comparison: dividing out the scale must land on the same double as the literal.
  // Negative zero equals zero here, so the Sign 0 zero case passes with either.
  EXPECT_EQ(NumericToDouble(n), c.Float);
}

INSTANTIATE_TEST_SUITE_P(Cases, NumericToBcdTest,
                         ::testing::Values(ToBcdCase{5, 2, 1, 12345, "123.45", 5, 123.45},
                                           ToBcdCase{38, 10, 1, 0, "0.00", 8, 0.0},
                                           ToBcdCase{38, 10, 0, 0, "0.00", 8, 0.0},
                                           ToBcdCase{1, 0, 0, 1, "-1", 1, -1.0},
                                           ToBcdCase{4, 4, 1, 5, "0.0005", 4, 0.0005},
                                           // more digits than the precision says: widened, not cut
                                           ToBcdCase{2, 0, 1, 12345, "12345", 5, 12345.0}));

TEST(NumericTest, LargestMagnitudeToFloat) {
  // 10^38 is multiplied up because C++ has no 128-bit literals; it still fits, as 2^128 is about
  // 3.4e38.
  unsigned __int128 max = 1;
  for (int i = 0; i < 38; ++i) max *= 10;
  DB_NUMERIC n = Make(38, 0, 1, max - 1);
  // Neighbouring doubles near 1e38 lie about 1.9e22 apart, so this allows some fifty steps of
  // rounding.
  EXPECT_NEAR(NumericToDouble(n), 1e38, 1e24);
  TBcd b;
  NumericToBcd(b, n);
  EXPECT_EQ(BcdToStr(b), std::string(38, '9'));
}

TEST(NumericTest, BcdToNumericSmallCases) {
  DB_NUMERIC n;
  BcdToNumeric(n, StrToBcd("-0.5"));
  EXPECT_EQ(n.Sign, 0);
  EXPECT_EQ(n.Scale, 1);
  EXPECT_EQ(n.Val[0], 5);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(n.Val[i], 0);
  BcdToNumeric(n, StrToBcd("123.45"));
  EXPECT_EQ(n.Precision, 5);
  EXPECT_EQ(n.Scale, 2);
  EXPECT_EQ(n.Sign, 1);
  // 12345 is 0x3039, stored low byte first.
  EXPECT_EQ(n.Val[0], 0x39);
  EXPECT_EQ(n.Val[1], 0x30);
}

TEST(NumericTest, ThirtyNineNinesOverflowAndLeaveOutputAlone) {
  // Recognisable old contents, so a partial write before the overflow is detected would show.
  DB_NUMERIC n = Make(7, 3, 1, 42);
  try {
    BcdToNumeric(n, StrToBcd(std::string(39, '9')));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Numeric overflow");
  }
  EXPECT_EQ(n.Precision, 7);
  EXPECT_EQ(n.Val[0], 42);
  // 39 digits that still fit in 16 bytes pass.
  EXPECT_NO_THROW(BcdToNumeric(n, StrToBcd("1" + std::string(38, '0'))));
}

// The shell sees the script inside single quotes, so it must not contain one itself; double quotes
// and newlines pass through.
std::string RunPython(const std::string& script) {
  const std::string cmd = "/usr/bin/python3 -c '" + script + "'";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// DECIMAL(38, s) values: magnitude bytes from Python's integers, and the
// text back through the packed decimal.
TEST(NumericTest, Decimal38AgainstPythonIntegers) {
  const std::vector<std::pair<std::string, int>> values = {
      {"0.1", 1},
      {"-1.000001", 6},
      {"12345678901234567890.123456789012345678", 18},
      {"-99999999999999999999999999999999999999", 0},
      {"0.00000000000000000000000000000000000001", 38},
      {"18446744073709551616", 0},
      {"-18446744073709551615.5", 1},
      {"3.14159265358979323846264338327950288", 35},
      {"170141183460469231731687303715884105727", 0},
  };
  // Python's default of 28 digits would round the 38-digit values in abs and scaleb.
  std::string script = "import decimal\ndecimal.getcontext().prec = 80\n";
  // For "-1.000001" with scale 6 Python prints 1000001 (0xF4241) as 41420f followed by zeros, 32
  // hex digits in all.
  for (const auto& [text, scale] : values)
    script += "print(int(abs(decimal.Decimal(\"" + text + "\")).scaleb(" + std::to_string(scale) +
              ")).to_bytes(16, \"little\").hex())\n";
  const std::string out = RunPython(script);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i; (i = out.find('\n', start)) != std::string::npos; start = i + 1)
    lines.push_back(out.substr(start, i - start));
  // Also catches a failed Python run, and must stop the test because the loop below indexes lines
  // by k.
  ASSERT_EQ(lines.size(), values.size()) << "python3 output: " << out;
  for (size_t k = 0; k < values.size(); ++k) {
    const auto& [text, scale] = values[k];
    SCOPED_TRACE(text);
    TBcd b = StrToBcd(text);
    TBcd wide;
    // The 39-digit value 2^127 - 1 needs more than 38 digits of precision, hence the max.
    ASSERT_TRUE(NormalizeBcd(b, wide, std::max<int>(38, b.Precision), scale));
    DB_NUMERIC n;
    BcdToNumeric(n, wide);
    // Each snprintf ends with a zero byte that the next one overwrites; the last lands in hex[32].
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", n.Val[i]);
    EXPECT_EQ(std::string(hex), lines[k]);
    EXPECT_EQ(n.Sign, text[0] == '-' ? 0 : 1);
    EXPECT_EQ(n.Scale, scale);
    TBcd back;
    NumericToBcd(back, n);
    EXPECT_EQ(BcdCompare(back, b), 0) << BcdToStr(back);
  }
}

}  // namespace
}  // namespace tavrin

// Decimal primitives: dtBCD to integers, floats and money to dtBCD, the scale
// rule, packed decimals to integers and dtBCD, and the fit of a packed
// decimal to a precision and scale. Python's decimal module is the oracle for
// the tables: it computes the expected value of each row independently.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "typemap/data_converters.h"

namespace tavrin {
namespace {

using DC = TDataConverters;

// Runs a Python script with Debian's interpreter and returns its output
// lines; an empty list when the interpreter cannot run.
std::vector<std::string> RunPython(const std::string& script) {
  char path[] = "/tmp/tavrin_decimal_oracle_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  const ssize_t n = write(fd, script.data(), script.size());
  close(fd);
  std::vector<std::string> lines;
  if (n == static_cast<ssize_t>(script.size())) {
    const std::string cmd = std::string("/usr/bin/python3 ") + path;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      std::string all;
      while (fgets(buf, sizeof buf, p)) all += buf;
      if (pclose(p) == 0) {
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
      }
    }
  }
  unlink(path);
  return lines;
}

TBcd Bcd(const char* text) { return StrToBcd(text); }

TEST(BcdValueTest, ToIntegers) {
  int64_t v = 0;
  EXPECT_EQ(DC::BCDValueToInt64(12345, &v), csFractionTruncated);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(DC::BCDValueToInt64(-20000, &v), csSuccess);
  EXPECT_EQ(v, -2);
  EXPECT_EQ(DC::BCDValueToInt64(-15000, &v), csFractionTruncated);
  EXPECT_EQ(v, -1);
  uint64_t u = 0;
  EXPECT_EQ(DC::BCDValueToUInt64(180000, &u), csSuccess);
  EXPECT_EQ(u, 18u);
}

TEST(BcdValueTest, ScaleRule) {
  int64_t v = 7;
  EXPECT_EQ(DC::ApplyBCDScale(12345, &v, 10, 2, false), csInvalidValueScale);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(DC::ApplyBCDScale(12345, &v, 10, 2, true), csInvalidValueScale);
  EXPECT_EQ(v, 12300);
  EXPECT_EQ(DC::ApplyBCDScale(-12345, &v, 10, 2, true), csInvalidValueScale);
  EXPECT_EQ(v, -12300);
  // Scale 4 or more, or no precision and scale: no check.
  EXPECT_EQ(DC::ApplyBCDScale(12345, &v, 10, 4, false), csSuccess);
  EXPECT_EQ(v, 12345);
  EXPECT_EQ(DC::ApplyBCDScale(12345, &v, 0, 0, false), csSuccess);
  EXPECT_EQ(v, 12345);
  uint64_t u = 0;
  EXPECT_EQ(DC::ApplyBCDScaleUnsigned(12345, &u, 5, 0, true), csInvalidValueScale);
  EXPECT_EQ(u, 10000u);
}

// Floats to dtBCD: the fraction loses its binary noise at the eighth
// decimal, then four decimals are kept (cut). The oracle rounds the exact
// binary value to eight decimals and cuts to four.
TEST(BcdValueTest, FloatToBcdAgainstPythonDecimal) {
  const std::vector<double> values = {1.23456, 0.1, 0.29, -2.5, 123.4567, -0.0001, 1.0 / 3.0, 98765.4321,
                                      -98765.43215, 1e15, -1e15, 922337203685477.0};
  std::string script =
      "from decimal import Decimal, ROUND_HALF_EVEN, ROUND_DOWN, getcontext\n"
      "getcontext().prec = 60\n"
      "LIM = Decimal(922337203685477)\n"
      "for x in [";
  for (double v : values) {
    char b[64];
    std::snprintf(b, sizeof b, "%.17g,", v);
    script += b;
  }
  script +=
      "]:\n"
      "    d = Decimal(x)\n"
      "    st = 'ok'\n"
      "    if d > LIM: d, st = LIM, 'range'\n"
      "    if d < -LIM: d, st = -LIM, 'range'\n"
      "    w = int(d)\n"
      "    f = (d - w).quantize(Decimal('1e-8'), rounding=ROUND_HALF_EVEN)\n"
      "    cut = (f * 10000).to_integral_value(rounding=ROUND_DOWN)\n"
      "    if st == 'ok' and f * 10000 != cut: st = 'frac'\n"
      "    print(w * 10000 + int(cut), st)\n";
  const std::vector<std::string> expected = RunPython(script);
  ASSERT_EQ(expected.size(), values.size()) << "python3 oracle did not run";
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    std::istringstream in(expected[i]);
    long long want;
    std::string st;
    in >> want >> st;
    const TConvertStatus wantStatus =
        st == "ok" ? csSuccess : st == "frac" ? csFractionTruncated : csValueOutOfRange;
    int64_t got = -1;
    EXPECT_EQ(DC::ExtendedToBCDValue(values[i], &got, 0, 0, true), wantStatus);
    EXPECT_EQ(got, want);
    int64_t untouched = -1;
    EXPECT_EQ(DC::ExtendedToBCDValue(values[i], &untouched, 0, 0, false), wantStatus);
    EXPECT_EQ(untouched, wantStatus == csSuccess ? want : -1);
  }
}

TEST(BcdValueTest, SpecifiedFloatRows) {
  int64_t v = 0;
  EXPECT_EQ(DC::ExtendedToBCDValue(1.23456L, &v, 0, 0, true), csFractionTruncated);
  EXPECT_EQ(v, 12345);
  EXPECT_EQ(DC::ExtendedToBCDValue(0.1, &v, 0, 0, false), csSuccess);
  EXPECT_EQ(v, 1000);
  EXPECT_EQ(DC::ExtendedToBCDValue(1e15L, &v, 0, 0, true), csValueOutOfRange);
  EXPECT_EQ(v, 9223372036854770000);
  // Noise in the fifth decimal below 0.09 of the fourth passes for money.
  EXPECT_EQ(DC::CurrencyToBCDValue(1.23450005L, &v, 0, 0, false), csSuccess);
  EXPECT_EQ(v, 12345);
  EXPECT_EQ(DC::ExtendedToBCDValue(1.23450005L, &v, 0, 0, false), csFractionTruncated);
  EXPECT_EQ(DC::CurrencyToBCDValue(1.2345500L, &v, 0, 0, false), csFractionTruncated);
  // The scale rule follows.
  EXPECT_EQ(DC::ExtendedToBCDValue(1.2345L, &v, 10, 2, true), csInvalidValueScale);
  EXPECT_EQ(v, 12300);
}

TEST(PackedDecimalTest, ToIntegers) {
  int64_t v = 0;
  EXPECT_EQ(DC::FMTBCDToInt64Value(Bcd("-123.9"), &v), csFractionTruncated);
  EXPECT_EQ(v, -123);
  EXPECT_EQ(DC::FMTBCDToInt64Value(Bcd("9223372036854775807"), &v), csSuccess);
  EXPECT_EQ(v, std::numeric_limits<int64_t>::max());
  uint64_t u = 0;
  EXPECT_EQ(DC::FMTBCDToUInt64Value(Bcd("18446744073709551615.5"), &u), csFractionTruncated);
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  // Beyond 64 bits the platform's integer parse raises.
  EXPECT_THROW(DC::FMTBCDToInt64Value(Bcd("1E30"), &v), EConvertError);
}

TEST(PackedDecimalTest, ToBcdValue) {
  int64_t v = 5;
  EXPECT_EQ(DC::FMTBCDToBCDValue(Bcd("1.234567"), &v, 0, 0, false), csFractionTruncated);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(DC::FMTBCDToBCDValue(Bcd("1.234567"), &v, 0, 0, true), csFractionTruncated);
  EXPECT_EQ(v, 12345);
  EXPECT_EQ(DC::FMTBCDToBCDValue(Bcd("-7.25"), &v, 0, 0, false), csSuccess);
  EXPECT_EQ(v, -72500);
  // Trailing zero decimals lose nothing.
  EXPECT_EQ(DC::FMTBCDToBCDValue(Bcd("1.500000"), &v, 0, 0, false), csSuccess);
  EXPECT_EQ(v, 15000);
  // Out of the 64-bit range the bound is written even without ignoring.
  EXPECT_EQ(DC::FMTBCDToBCDValue(Bcd("-1E20"), &v, 0, 0, false), csValueOutOfRange);
  EXPECT_EQ(v, std::numeric_limits<int64_t>::min());
}

std::string FitText(const char* value, int32_t p, int32_t s, bool ignore, TConvertStatus& st) {
  TBcd out;
  std::memset(&out, 0xEE, sizeof out);
  st = DC::FitFMTBCD(&out, p, s, ignore, Bcd(value));
  if (out.Precision == 0xEE) return "untouched";
  return BcdToStr(out);
}

// Fitting: extra decimals are cut (csInvalidValueScale), then a value with
// more significant digits than the precision becomes the largest value of
// the shape (csValueOutOfRange). The oracle: quantize down to the scale and
// count significant digits.
TEST(PackedDecimalTest, FitAgainstPythonDecimal) {
  const struct {
    const char* value;
    int32_t p, s;
  } rows[] = {{"123.456", 5, 2},  {"123.456", 4, 2}, {"-123.456", 4, 2}, {"123.45", 5, 2},
              {"0.00123", 5, 2},  {"99.5", 3, 0},     {"-0.5", 2, 0},     {"12345.6789", 9, 4},
              {"12345.6789", 6, 1}, {"1.5", 1, 0},   {"7.77", 2, 3}};
  std::string script =
      "from decimal import Decimal, ROUND_DOWN, getcontext\n"
      "getcontext().prec = 80\n"
      "def sig(d):\n"
      "    t = d.as_tuple().digits\n"
      "    s = ''.join(map(str, t)).strip('0')\n"
      "    return len(s)\n"
      "def scale(d):\n"
      "    e = d.normalize().as_tuple().exponent\n"
      "    return -e if e < 0 else 0\n"
      "for v, p, s in [";
  for (const auto& r : rows) script += "('" + std::string(r.value) + "'," + std::to_string(r.p) + "," +
                                       std::to_string(r.s) + "),";
  script +=
      "]:\n"
      "    d = Decimal(v)\n"
      "    st = first = 'ok'\n"
      "    if s < scale(d):\n"
      "        d = d.quantize(Decimal(1).scaleb(-s), rounding=ROUND_DOWN)\n"
      "        st = first = 'scale'\n"
      "    if p < sig(d):\n"
      "        st = 'range'\n"
      "        if first == 'ok': first = 'range'\n"
      "        ip = '0' if s >= p else '9' * (p - s)\n"
      "        d = Decimal(('-' if d < 0 else '') + ip + ('.' + '9' * s if s > 0 else ''))\n"
      "    print(format(d.normalize(), 'f'), st, first)\n";
  const std::vector<std::string> expected = RunPython(script);
  ASSERT_EQ(expected.size(), std::size(rows)) << "python3 oracle did not run";
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(std::string(r.value) + " (" + std::to_string(r.p) + "," + std::to_string(r.s) + ")");
    std::istringstream in(expected[i]);
    std::string want, st, first;
    in >> want >> st >> first;
    auto status = [](const std::string& t) {
      return t == "ok" ? csSuccess : t == "scale" ? csInvalidValueScale : csValueOutOfRange;
    };
    const TConvertStatus wantStatus = status(st);
    TConvertStatus got;
    const std::string text = FitText(r.value, r.p, r.s, true, got);
    EXPECT_EQ(got, wantStatus);
    EXPECT_EQ(BcdCompare(Bcd(text.c_str()), Bcd(want.c_str())), 0) << text << " vs " << want;
    // Without ignoring, the first problem is reported and only a clean
    // value is written.
    const std::string strict = FitText(r.value, r.p, r.s, false, got);
    EXPECT_EQ(got, status(first));
    if (wantStatus != csSuccess) {
      EXPECT_EQ(strict, "untouched");
    }
  }
}

TEST(PackedDecimalTest, SpecifiedFitRowsAndTheZeroDecimal) {
  TConvertStatus st;
  EXPECT_EQ(FitText("123.456", 5, 2, true, st), "123.45");
  EXPECT_EQ(st, csInvalidValueScale);
  EXPECT_EQ(FitText("123.456", 4, 2, true, st), "99.99");
  EXPECT_EQ(st, csValueOutOfRange);
  EXPECT_EQ(FitText("-123.456", 4, 2, true, st), "-99.99");
  EXPECT_EQ(st, csValueOutOfRange);

  // The zero decimal: 08 02 and 32 zero bytes.
  const TBcd zero = NullBcdZero();
  uint8_t expect[34] = {8, 2};
  EXPECT_EQ(std::memcmp(&zero, expect, 34), 0);
  TBcd out;
  EXPECT_EQ(DC::TextToFMTBCD("not a number", &out, 0, 0, true), csInvalidNumericValue);
  EXPECT_EQ(std::memcmp(&out, expect, 34), 0);
  std::memset(&out, 0xEE, sizeof out);
  EXPECT_EQ(DC::TextToFMTBCD("not a number", &out, 0, 0, false), csInvalidNumericValue);
  EXPECT_EQ(out.Precision, 0xEE);
  EXPECT_EQ(DC::TextToFMTBCD(" 12.345 ", &out, 4, 2, true), csInvalidValueScale);
  EXPECT_EQ(BcdToStr(out), "12.34");

  int64_t v = 1;
  EXPECT_EQ(DC::TextToBCD("1.23456", &v, 0, 0, true), csFractionTruncated);
  EXPECT_EQ(v, 12345);
  EXPECT_EQ(DC::TextToBCD("x", &v, 0, 0, true), csInvalidNumericValue);
  EXPECT_EQ(v, 0);
  TBcd parsed{};
  EXPECT_FALSE(TryTextToBCD("1.2.3", parsed));
  // 300 digits are cut to 255, still too many for a packed decimal.
  EXPECT_FALSE(TryTextToBCD(std::string(300, '1'), parsed));
  ASSERT_TRUE(TryTextToBCD(std::string(251, '0') + "12345", parsed));
  EXPECT_EQ(BcdToStr(parsed), "1234");
}

}  // namespace
}  // namespace tavrin

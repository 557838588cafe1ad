// Data-access helper routines: time stamps, trimming, hexadecimal text,
// date encoding, comparisons and half-precision floats (checked against
// python3's struct "<e").
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "base/rtl_exception.h"
#include "memdata/dac_utils.h"

namespace tavrin {
namespace {

// The day count is the date minus 693594, and the time is a share of the 86400000 milliseconds in
// a day. On a negative day the share is subtracted: 693593 gives day -1 and 21600000 ms gives
// 0.25, so the result is -1.25 and not -0.75.
TEST(DacUtilsTest, TimeStampToDateTimeChecked) {
  EXPECT_DOUBLE_EQ(TimeStampToDateTimeChecked(693594, 43200000), 0.5);
  EXPECT_DOUBLE_EQ(TimeStampToDateTimeChecked(693593, 21600000), -1.25);
  EXPECT_DOUBLE_EQ(TimeStampToDateTimeChecked(693596, 0), 2.0);
  struct Case {
    int32_t date, time;
    const char* message;
  };
  // A date must be at least 1 and a time must not be negative. The message shows both numbers as
  // passed in, joined by a dot.
  const Case bad[] = {{0, 0, "'0.0' is not a valid timestamp"},
                      {-3, 10, "'-3.10' is not a valid timestamp"},
                      {693594, -1, "'693594.-1' is not a valid timestamp"}};
  for (const Case& c : bad) {
    try {
      TimeStampToDateTimeChecked(c.date, c.time);
      ADD_FAILURE() << c.message;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(DacUtilsTest, TrimmingBuffers) {
  char blanks[] = "   ";
  EXPECT_EQ(TrimTrailingBlanksA(blanks, 3), 0);
  EXPECT_EQ(blanks[0], '\0');
  // The count passed is 5, so the zero at index 3 lies inside the range. It is stripped like the
  // blanks around it, which leaves the two letters.
  char text[] = "ab \0 ";
  EXPECT_EQ(TrimTrailingBlanksA(text, 5), 2);
  EXPECT_EQ(text[2], '\0');
  WideChar wide[] = u"xy  ";
  EXPECT_EQ(TrimTrailingBlanksW(wide, 4), 2);
  EXPECT_EQ(wide[2], 0);

  std::string dest = "keep";
  CopyTrimmedA(dest, "   ", 3);
  EXPECT_EQ(dest, "keep");  // nothing kept: the destination stays
  // A length of -1 stands for text that ends at its terminating zero.
  CopyTrimmedA(dest, "val  ", -1);
  EXPECT_EQ(dest, "val");
  WideString wdest;
  CopyTrimmedW(wdest, u"wide \0", -1);
  EXPECT_EQ(wdest, u"wide");
  EXPECT_EQ(WideStrLen(u"four"), 4);
  EXPECT_EQ(WideStrLen(nullptr), 0);
}

TEST(DacUtilsTest, HexText) {
  const uint8_t bytes[] = {0x00, 0x4A, 0x0F, 0xFF};
  // Exactly two digits per byte fit here, so a terminating zero would be written past the end. The
  // string below is therefore built with an explicit length.
  char text[8];
  BinToHexA(bytes, text, 4);
  EXPECT_EQ(std::string(text, 8), "004A0FFF");
  WideChar wtext[8];
  BinToHexW(bytes, wtext, 4);
  EXPECT_EQ(WideString(wtext, 8), u"004A0FFF");

  // count is the number of bytes asked for, and written is the number of bytes the call reports as
  // converted.
  struct Case {
    const char* text;
    int32_t count;
    int32_t written;
    std::vector<uint8_t> out;
  };
  // Characters between '0' and 'F' that are not digits count as 0, so "4G" becomes 0x40 and the
  // ':' in "ff:0" gives a zero digit. A character above that range, or text that ends inside a
  // pair, stops the conversion, and the result counts the whole pairs before it.
  const Case cases[] = {
      {"4A0f", 2, 2, {0x4A, 0x0F}},
      {"4G", 1, 1, {0x40}},   // G lies in the range and counts 0
      {"4g", 1, 0, {}},       // g does not
      {"4A0", 2, 1, {0x4A}},  // the text ends within the second pair
      {"ff:0", 2, 2, {0xFF, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[4] = {};
    EXPECT_EQ(HexToBinA(c.text, out, c.count), c.written);
    EXPECT_EQ(std::vector<uint8_t>(out, out + c.written), c.out);
    WideString wide(c.text, c.text + std::strlen(c.text));
    uint8_t wout[4] = {};
    EXPECT_EQ(HexToBinW(wide, wout, c.count), c.written);
    EXPECT_EQ(std::vector<uint8_t>(wout, wout + c.written), c.out);
  }
  // The low byte of U+0130 is 0x30, the code of '0'. A conversion that cut characters down to a
  // byte would accept this pair as 0x40 and return 1.
  uint8_t out[2] = {};
  EXPECT_EQ(HexToBinW(u"4\u0130", out, 1), 0);  // a non-ASCII character is no digit
}

TEST(DacUtilsTest, DateAndTimeEncoding) {
  struct Case {
    uint16_t y, m, d;
    bool ok;
    double value;
  };
  // Day 0 is 1899-12-30. The first of January of year 1 is -693593, which agrees with time stamp
  // date 1, since 1 - 693594 = -693593. The year 1900 is no leap year and 2000 is one; year 0 is
  // refused.
  const Case dates[] = {{1899, 12, 30, true, 0},     {1, 1, 1, true, -693593}, {1900, 2, 29, false, 0},
                        {2000, 2, 29, true, 36585},  {9999, 12, 31, true, 2958465},
                        {0, 1, 1, false, 0},         {2024, 13, 1, false, 0},  {2023, 4, 31, false, 0}};
  for (const Case& c : dates) {
    // The odd start value shows that a refused date leaves the output untouched.
    double v = 123;
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" + std::to_string(c.d));
    EXPECT_EQ(TryEncodeDateValue(c.y, c.m, c.d, v), c.ok);
    EXPECT_DOUBLE_EQ(v, c.ok ? c.value : 123);
  }
  double t = 0;
  EXPECT_TRUE(TryEncodeTimeValue(6, 0, 0, 0, t));
  EXPECT_DOUBLE_EQ(t, 0.25);
  EXPECT_FALSE(TryEncodeTimeValue(24, 0, 0, 0, t));
  EXPECT_FALSE(TryEncodeTimeValue(0, 0, 0, 1000, t));
  EXPECT_DOUBLE_EQ(EncodeDateTimeValue(1899, 12, 29, 6, 0, 0, 0), -1.25);  // time behind a negative day
  EXPECT_DOUBLE_EQ(EncodeDateTimeValue(1900, 1, 1, 12, 0, 0, 0), 2.5);
  try {
    EncodeDateTimeValue(2023, 2, 29, 0, 0, 0, 0);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Invalid argument to date encode");
  }
}

TEST(DacUtilsTest, Swap64) { EXPECT_EQ(Swap64(0x0102030405060708ull), 0x0807060504030201ull); }

TEST(DacUtilsTest, WideComparisons) {
  const WideChar a[] = u"abc";
  const WideChar b[] = u"aXc";
  EXPECT_NE(CompareWideBuf(a, b, 3), 0);
  EXPECT_EQ(CompareWideBuf(a, b, 1), 0);
  // Swapping the arguments must give the exact negative, so the two results have to agree in size
  // as well as in sign.
  EXPECT_EQ(CompareWideBuf(a, b, 3), -CompareWideBuf(b, a, 3));
  EXPECT_NE(CompareWideBuf(u"abc", u"ABC", 3), 0);
  EXPECT_EQ(CompareWideBufIgnoreCase(u"abc", u"ABC", 3), 0);
  EXPECT_EQ(CompareWideText(u"Stra\u00DFe", u"STRA\u00DFE"), 0);
  EXPECT_LT(CompareWideStr(u"a", u"b"), 0);
  // By character code 'B' (0x42) comes before 'a' (0x61), so a positive result shows that the
  // comparison ignores case.
  EXPECT_GT(CompareWideText(u"B", u"a"), 0);
}

float Pow2(int e) { return std::ldexp(1.0f, e); }

TEST(HalfFloatTest, SingleToHalfKnownValues) {
  struct Case {
    float value;
    uint16_t half;
  };
  // Near the top of the range halves lie 32 apart: 65519 still rounds down to 65504, while 65520
  // is the midpoint and goes to infinity. 1.9999 rounds up so far that the mantissa carries into
  // the exponent and gives 2.0. At the bottom, 2^-24 is the smallest half and 2^-14 the smallest
  // normal one; 2^-26 is a quarter of a step and becomes 0.
  const Case cases[] = {
      {1.0f, 0x3C00},     {1.9999f, 0x4000},  {65504.0f, 0x7BFF}, {65519.0f, 0x7BFF}, {65520.0f, 0x7C00},
      {65536.0f, 0x7C00}, {-2.0f, 0xC000},    {Pow2(-24), 0x0001}, {Pow2(-26), 0x0000}, {Pow2(-14), 0x0400},
      {0.0f, 0x0000},     {-0.0f, 0x0000},    {0.5f, 0x3800},      {-65504.0f, 0xFBFF},
      {std::numeric_limits<float>::infinity(), 0x7C00}, {-std::numeric_limits<float>::infinity(), 0xFC00},
      {1e10f, 0x7C00},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SingleToHalf(c.value), c.half) << c.value;
  }
}

TEST(HalfFloatTest, NaNStaysNaN) {
  // Payloads in the high mantissa bits carry over; one only in the low 13
  // bits would shift out to the infinity pattern, so the quiet bit is set.
  const uint32_t patterns[] = {0x7FC00000u, 0x7F800001u, 0xFF800FFFu, 0x7F801FFFu, 0x7FA00000u};
  for (uint32_t bits : patterns) {
    const uint16_t h = SingleToHalf(std::bit_cast<float>(bits));
    EXPECT_EQ(h & 0x7C00u, 0x7C00u) << std::hex << bits;
    // With all exponent bits set, a zero mantissa would mean infinity, so a nonzero one is what
    // keeps the value a NaN.
    EXPECT_NE(h & 0x03FFu, 0u) << std::hex << bits;
    EXPECT_EQ((h & 0x8000u) != 0, (bits & 0x80000000u) != 0);
    EXPECT_TRUE(std::isnan(HalfToSingle(h)));
  }
  // The payload 1 is lost in the shift by 13, so only the quiet bit 0x0200 remains. In the next
  // line the payload 0x400000 shifts to that same bit, and both end as 0x7E00.
  EXPECT_EQ(SingleToHalf(std::bit_cast<float>(0x7F800001u)), 0x7E00);
  EXPECT_EQ(SingleToHalf(std::bit_cast<float>(0x7FC00000u)), 0x7E00);
}

TEST(HalfFloatTest, HalfToSingleIsExactForEveryPattern) {
  EXPECT_EQ(HalfToSingle(0x0001), Pow2(-24));
  EXPECT_EQ(HalfToSingle(0xFC00), -std::numeric_limits<float>::infinity());
  // -0.0 compares equal to 0.0, so only the sign bit tells them apart.
  EXPECT_TRUE(std::signbit(HalfToSingle(0x8000)));
  // The counter is wider than 16 bits because a uint16_t would wrap from 0xFFFF to 0 and the loop
  // would not end.
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    const auto half = static_cast<uint16_t>(h);
    const float f = HalfToSingle(half);
    // Without the sign bit, patterns above 0x7C00 are NaNs. They compare unequal even to
    // themselves, so they are tested with isnan and skip the round trip.
    if ((h & 0x7FFF) > 0x7C00) {
      EXPECT_TRUE(std::isnan(f));
      continue;
    }
    if ((h & 0x7FFF) == 0) continue;  // zeros: SingleToHalf gives +0 for both
    ASSERT_EQ(SingleToHalf(f), half) << std::hex << h;  // round trip
  }
}

TEST(HalfFloatTest, HalfGreater) {
  struct Case {
    uint16_t a, b;
    bool greater;
  };
  // The order follows the values and not the bit patterns: 0xBC00 is -1 and greater than 0xC000,
  // which is -2. The two zeros are equal, and a comparison with a NaN is false on either side.
  const Case cases[] = {{0x3C00, 0xBC00, true},  {0xBC00, 0xC000, true},  {0xC000, 0xBC00, false},
                        {0x0000, 0x8000, false}, {0x8000, 0x0000, false}, {0x7E00, 0x3C00, false},
                        {0x3C00, 0x7E00, false}, {0x4000, 0x3C00, true},  {0x3C00, 0x3C00, false},
                        {0xBC00, 0x3C00, false}, {0x7C00, 0x7BFF, true},  {0x0001, 0x8000, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(HalfGreater(c.a, c.b), c.greater) << std::hex << c.a << " " << c.b;
  }
}

// python3 packs with round-half-even, this conversion rounds ties away from
// zero; every value that is not a tie must agree. Python also keeps the sign
// of a negative value that underflows to zero, where SingleToHalf gives +0.
TEST(HalfFloatTest, AgreesWithPythonStructOutsideTies) {
  // The seed is fixed, so each run sees the same values. The exponents run from -27 to 16 and so
  // cover underflow, subnormal, normal and overflowing halves. Each seventh value gets 0x1000 in
  // its low 13 bits, half of what a normal half drops, which makes it a tie. Python raises
  // OverflowError where a value is too large; the script prints the signed infinity instead.
  const char* script =
      "/usr/bin/python3 - <<'EOF'\n"
      "import random, struct\n"
      "r = random.Random(20261221)\n"
      "for i in range(30000):\n"
      "    e = r.randint(127 - 27, 127 + 16)\n"
      "    bits = (r.getrandbits(1) << 31) | (e << 23) | r.getrandbits(23)\n"
      "    if i % 7 == 0: bits = (bits & ~0x1fff) | 0x1000\n"
      "    x = struct.unpack('<f', struct.pack('<I', bits))[0]\n"
      "    try:\n"
      "        h = struct.unpack('<H', struct.pack('<e', x))[0]\n"
      "    except OverflowError:\n"
      "        h = 0x7c00 | ((bits >> 16) & 0x8000)\n"
      "    print('%08x %04x' % (bits, h))\n"
      "EOF\n";
  // popen starts a shell, so a missing interpreter does not show up here but in the exit status
  // that pclose returns.
  FILE* p = popen(script, "r");
  ASSERT_NE(p, nullptr);
  unsigned bits = 0, want = 0;
  int count = 0, ties = 0;
  while (std::fscanf(p, "%x %x", &bits, &want) == 2) {
    ++count;
    const float x = std::bit_cast<float>(static_cast<uint32_t>(bits));
    const uint16_t got = SingleToHalf(x);
    if (got == want) continue;
    if (got == 0 && want == 0x8000) continue;  // sign of an underflow
    // Halves and singles are exact as doubles, so equal distances mean that x lies midway between
    // both answers. The isfinite test keeps two infinite distances from passing as a tie.
    const double dGot = std::fabs(static_cast<double>(HalfToSingle(got)) - x);
    const double dWant = std::fabs(static_cast<double>(HalfToSingle(static_cast<uint16_t>(want))) - x);
    if (dGot == dWant && std::isfinite(dGot)) {
      ++ties;
      continue;
    }
    ADD_FAILURE() << std::hex << "bits " << bits << " python " << want << " ours " << got;
    // Reached only after a real mismatch, so a broken conversion does not print thousands of
    // failures.
    if (count > 100) break;
  }
  EXPECT_EQ(pclose(p), 0);
  // A script that stopped early would otherwise pass with only a part of the values compared.
  EXPECT_EQ(count, 30000);
  EXPECT_GT(ties, 0);  // the set does contain ties, and only those differ
}

}  // namespace
}  // namespace tavrin

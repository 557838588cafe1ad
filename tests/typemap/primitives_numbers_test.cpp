// Number and text primitives: text to integers with and without ignoring
// errors, NaN into every integer destination, the fit checks, number text,
// narrowing, float truncation and the text copies into buffers and heap
// blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "memdata/string_heap.h"
#include "typemap/data_converters.h"

namespace tavrin {
namespace {

using DC = TDataConverters;

// Sentinel byte put in destinations before a call, so a call that must not write can be told from
// one that writes 0 or a limit. It reads as 90 in an int8_t, a value no row of the table below
// expects.
constexpr uint8_t kUntouched = 0x5A;

// One row serves both calls. The strict call expects ignoredValue only when status is csSuccess,
// and the sentinel otherwise.
struct IntTextCase {
  const char* text;
  TConvertStatus status;
  int8_t ignoredValue;  // what ignoring errors writes
};

// Text to dtInt8: the status is the same with and without ignoring; only
// ignoring writes on failure.
TEST(TextToIntegerTest, Int8TableWithAndWithoutIgnoring) {
  // Out of range has two outcomes when errors are ignored. "1e3" is 1000, which a 64-bit integer
  // can hold, so it clips to 127. "1e30" is beyond 64 bits and gives 0, not the nearest limit.
  const IntTextCase cases[] = {
      {" 42 ", csSuccess, 42},
      {"42", csSuccess, 42},
      {"-128", csSuccess, -128},
      {"4.7", csFractionTruncated, 4},
      {"-4.7", csFractionTruncated, -4},
      {"1e3", csValueOutOfRange, 127},
      {"-1e3", csValueOutOfRange, -128},
      {"128", csValueOutOfRange, 127},
      {"1e30", csValueOutOfRange, 0},
      {"abc", csInvalidIntegerValue, 0},
      {"", csInvalidIntegerValue, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int8_t v = static_cast<int8_t>(kUntouched);
    EXPECT_EQ(DC::TextToInt8(c.text, &v, true), c.status);
    EXPECT_EQ(v, c.ignoredValue);
    // The strict call gets a fresh cell, because v already holds what the ignoring call wrote.
    int8_t w = static_cast<int8_t>(kUntouched);
    EXPECT_EQ(DC::TextToInt8(c.text, &w, false), c.status);
    EXPECT_EQ(w, c.status == csSuccess ? c.ignoredValue : static_cast<int8_t>(kUntouched));
  }
}

TEST(TextToIntegerTest, SixtyFourBitForms) {
  uint64_t u = 77;
  EXPECT_EQ(DC::TextToUInt64("-1", &u, true), csValueOutOfRange);
  EXPECT_EQ(u, 0u);
  // This value is above the signed 64-bit maximum and has more digits than a double can keep, so
  // the match is exact only if the text is read as an unsigned integer.
  EXPECT_EQ(DC::TextToUInt64("18446744073709551615", &u, false), csSuccess);
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  int64_t i = 0;
  EXPECT_EQ(DC::TextToInt64("-9223372036854775808", &i, false), csSuccess);
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  // 9.5e18 is just above the signed maximum of about 9.22e18. The 64-bit form writes 0 here, while
  // the narrower types clip to their limit.
  EXPECT_EQ(DC::TextToInt64("9.5e18", &i, true), csValueOutOfRange);
  EXPECT_EQ(i, 0);
  // The forms without an ignore flag write 0 on failure, the cut value on a
  // fraction.
  i = 5;
  EXPECT_EQ(DC::TextToInt64Value("x", &i), csInvalidIntegerValue);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(DC::TextToInt64Value(" -12.9 ", &i), csFractionTruncated);
  EXPECT_EQ(i, -12);
  u = 5;
  EXPECT_EQ(DC::TextToUInt64Value("-1", &u), csValueOutOfRange);
  EXPECT_EQ(u, 0u);
  // Unsigned narrower types read as signed 64-bit, then clip.
  uint16_t w = 1;
  EXPECT_EQ(DC::TextToUInt16("-5", &w, true), csValueOutOfRange);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(DC::TextToUInt16("70000", &w, true), csValueOutOfRange);
  EXPECT_EQ(w, 65535);
}

// NaN fails every range test; it must never reach a float-to-integer cast.
TEST(NaNTest, EveryIntegerDestinationGivesOutOfRangeAndZero) {
  using TextOp = TConvertStatus (*)(const std::string&, void*, bool);
  // The conversions share one signature with an untyped destination, so a single loop can drive
  // all eight widths and signs.
  const TextOp ops[] = {&DC::TextToInt8,  &DC::TextToUInt8,  &DC::TextToInt16, &DC::TextToUInt16,
                        &DC::TextToInt32, &DC::TextToUInt32, &DC::TextToInt64, &DC::TextToUInt64};
  for (const char* nan : {"NAN", "nan", " NaN "}) {
    for (TextOp op : ops) {
      // Eight bytes hold the widest destination. Only the first byte is checked, since an 8-bit
      // conversion owns just that one. The strict call must come first: the ignoring call
      // overwrites the sentinel.
      uint8_t cell[8];
      std::memset(cell, kUntouched, sizeof cell);
      EXPECT_EQ(op(nan, cell, false), csValueOutOfRange) << nan;
      EXPECT_EQ(cell[0], kUntouched);
      EXPECT_EQ(op(nan, cell, true), csValueOutOfRange) << nan;
      EXPECT_EQ(cell[0], 0);
    }
    uint8_t cell[8];
    std::memset(cell, kUntouched, sizeof cell);
    EXPECT_EQ(DC::TextToInt64Value(nan, cell), csValueOutOfRange);
    // These forms write a full 64-bit integer, so all eight bytes are compared.
    EXPECT_EQ(std::memcmp(cell, "\0\0\0\0\0\0\0\0", 8), 0);
    std::memset(cell, kUntouched, sizeof cell);
    EXPECT_EQ(DC::TextToUInt64Value(nan, cell), csValueOutOfRange);
    EXPECT_EQ(std::memcmp(cell, "\0\0\0\0\0\0\0\0", 8), 0);
  }

  const float fnan = std::numeric_limits<float>::quiet_NaN();
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  // The extended operand is a 10-byte cell rather than a long double variable, so it is filled
  // through WriteExtendedCell.
  uint8_t ext[10] = {};
  WriteExtendedCell(ext, std::numeric_limits<long double>::quiet_NaN());
  using FloatOp = TConvertStatus (*)(const void*, void*);
  // The operand is passed as an untyped pointer, so the compiler can't check the pairing. Each
  // function must stand beside a value of the width it reads: float, double or 10-byte cell.
  const struct {
    FloatOp op;
    const void* value;
  } floats[] = {{&DC::SingleToInt64Value, &fnan},   {&DC::SingleToUInt64Value, &fnan},
                {&DC::FloatToInt64Value, &dnan},    {&DC::FloatToUInt64Value, &dnan},
                {&DC::ExtendedToInt64Value, ext},   {&DC::ExtendedToUInt64Value, ext}};
  for (const auto& f : floats) {
    int64_t out = 99;
    EXPECT_EQ(f.op(f.value, &out), csValueOutOfRange);
    EXPECT_EQ(out, 0);
  }

  // dtBCD holds an integer too.
  int64_t bcd = 99;
  EXPECT_EQ(DC::ExtendedToBCDValue(std::nanl(""), &bcd, 0, 0, false), csValueOutOfRange);
  EXPECT_EQ(bcd, 99);
  EXPECT_EQ(DC::ExtendedToBCDValue(std::nanl(""), &bcd, 0, 0, true), csValueOutOfRange);
  EXPECT_EQ(bcd, 0);
  // The call before left 0 here, so the marker is set again to make the next write of 0 visible.
  bcd = 99;
  EXPECT_EQ(DC::CurrencyToBCDValue(std::nanl(""), &bcd, 10, 2, true), csValueOutOfRange);
  EXPECT_EQ(bcd, 0);
}

TEST(FloatToInt64Test, BoundsAndTruncation) {
  // 2^63 is exact as a double, but the largest int64_t is not and rounds up to this same number. A
  // range test of the form "not above the maximum as a double" would let it through, so the signed
  // bound has to exclude it.
  const double two63 = 9223372036854775808.0;
  int64_t s = 1;
  EXPECT_EQ(DC::FloatToInt64Value(&two63, &s), csValueOutOfRange);
  EXPECT_EQ(s, 0);
  uint64_t u = 1;
  EXPECT_EQ(DC::FloatToUInt64Value(&two63, &u), csSuccess);
  EXPECT_EQ(u, 9223372036854775808ull);
  const double neg = -2.75;
  // The cut goes toward zero: -2.75 becomes -2, where rounding down would give -3.
  EXPECT_EQ(DC::FloatToInt64Value(&neg, &s), csFractionTruncated);
  EXPECT_EQ(s, -2);
  EXPECT_EQ(DC::FloatToUInt64Value(&neg, &u), csValueOutOfRange);
  EXPECT_EQ(u, 0u);
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(DC::FloatToInt64Value(&inf, &s), csValueOutOfRange);
}

TEST(NarrowTest, ClipOnlyWhenIgnoring) {
  int8_t v = 3;
  // The source has its top bit set and a low byte of 5. Read as signed it would be negative and
  // clip to -128, and a plain cast would give 5. Only an unsigned comparison gives 127.
  EXPECT_EQ(DC::NarrowUInt64ToInt8((1ull << 63) + 5, &v, false), csValueOutOfRange);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(DC::NarrowUInt64ToInt8((1ull << 63) + 5, &v, true), csValueOutOfRange);
  EXPECT_EQ(v, 127);
  int32_t i = 0;
  // The low 32 bits of this value are all zero, so a plain cast would give 0 instead of the lower
  // limit.
  EXPECT_EQ(DC::NarrowInt64ToInt32(std::numeric_limits<int64_t>::min(), &i, true), csValueOutOfRange);
  EXPECT_EQ(i, std::numeric_limits<int32_t>::min());
  uint32_t u = 7;
  EXPECT_EQ(DC::NarrowInt32ToUInt32(-1, &u, true), csValueOutOfRange);
  EXPECT_EQ(u, 0u);
  EXPECT_EQ(DC::NarrowInt64ToUInt32(4294967295ll, &u, false), csSuccess);
  EXPECT_EQ(u, 4294967295u);
  uint64_t w = 7;
  EXPECT_EQ(DC::NarrowInt64ToUInt64(-9, &w, true), csValueOutOfRange);
  EXPECT_EQ(w, 0u);
}

TEST(TextToFloatTest, SingleRangeAndInvalidText) {
  float f = 1;
  // The limit for a single is 3.4e38, a little below the largest finite float of about 3.4028e38.
  // This text would fit a float and is still out of range.
  EXPECT_EQ(DC::TextToSingle("3.40000001E38", &f, false), csValueOutOfRange);
  EXPECT_EQ(f, 1.0f);
  EXPECT_EQ(DC::TextToSingle("3.40000001E38", &f, true), csValueOutOfRange);
  EXPECT_EQ(f, static_cast<float>(3.4e38L));
  EXPECT_EQ(DC::TextToSingle("-1e39", &f, true), csValueOutOfRange);
  EXPECT_EQ(f, -static_cast<float>(3.4e38L));
  EXPECT_EQ(DC::TextToSingle(" 1.5 ", &f, false), csSuccess);
  EXPECT_EQ(f, 1.5f);
  double d = 1;
  EXPECT_EQ(DC::TextToFloat("1,5", &d, true), csInvalidNumericValue);
  EXPECT_EQ(d, 0.0);
  uint8_t ext[10];
  EXPECT_EQ(DC::TextToExtended("0.1", ext, false), csSuccess);
  // The comparison is with 0.1L, so the text must be parsed at extended precision; a detour
  // through double would leave a different value on x86.
  EXPECT_EQ(ReadExtendedCell(ext), 0.1L);
}

TEST(TextToBooleanTest, WordsNumbersAndFailure) {
  int16_t b = 5;
  EXPECT_EQ(DC::TextToBoolean(" true ", &b, false), csSuccess);
  // True is stored as -1, all 16 bits set, not as 1.
  EXPECT_EQ(b, -1);
  EXPECT_EQ(DC::TextToBoolean("0", &b, false), csSuccess);
  EXPECT_EQ(b, 0);
  b = 5;
  EXPECT_EQ(DC::TextToBoolean("yes", &b, false), csInvalidBooleanValue);
  EXPECT_EQ(b, 5);
  EXPECT_EQ(DC::TextToBoolean("yes", &b, true), csInvalidBooleanValue);
  EXPECT_EQ(b, 0);
  // The low byte of 0x0100 is zero, so the text is "True" only if the whole 16-bit value is
  // tested.
  const int16_t t = 0x0100, z = 0;
  EXPECT_EQ(DC::BooleanToText(&t), "True");
  EXPECT_EQ(DC::BooleanToText(&z), "False");
}

struct FitCase {
  const char* text;
  int32_t precision, scale;
  TConvertStatus status;
};

TEST(FitCheckTest, PrecisionTable) {
  // Precision minus scale is the room for integer digits. At (7,2) that is 5, so 12345.678 loses
  // only its third decimal. At (6,2) it is 4, and the five integer digits overflow. The sign takes
  // no room: -12.5 fits (3,1).
  const FitCase cases[] = {
      {"12345.678", 7, 2, csFractionTruncated}, {"12345.678", 6, 2, csValueOverflow},
      {"-0.5", 2, 1, csSuccess},                {"12345.67", 7, 2, csSuccess},
      {"123456", 5, 0, csValueOverflow},        {"-12.5", 3, 1, csSuccess},
      {"1E20", 3, 0, csValueOverflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DC::CheckNumberTextPrecision(c.text, c.precision, c.scale), c.status);
  }
}

TEST(FitCheckTest, LengthAndScalePadding) {
  // The length check counts characters, sign included. "123.456" is too long for 5, but its
  // integer part fits, so only the fraction is lost. "-123" already needs 4 characters, so a limit
  // of 3 overflows.
  EXPECT_EQ(DC::CheckNumberTextLength("1E20", 3), csValueOverflow);
  EXPECT_EQ(DC::CheckNumberTextLength("1E20", 4), csSuccess);
  EXPECT_EQ(DC::CheckNumberTextLength("123.456", 5), csFractionTruncated);
  EXPECT_EQ(DC::CheckNumberTextLength("-123.456", 3), csValueOverflow);
  std::string t = "12";
  EXPECT_EQ(DC::ApplyNumberTextScale(t, 3, 10), csSuccess);
  EXPECT_EQ(t, "12.000");
  t = "1.5";
  // The text is padded in place before the result is known to fit: "1.50" has 4 characters against
  // a limit of 3, and it stays padded although the status reports a loss.
  EXPECT_EQ(DC::ApplyNumberTextScale(t, 2, 3), csFractionTruncated);
  EXPECT_EQ(t, "1.50");
  // An exponent form takes no zeros: "1E20.00" is no number.
  t = "1E20";
  EXPECT_EQ(DC::ApplyNumberTextScale(t, 2, 10), csSuccess);
  EXPECT_EQ(t, "1E20");
}

TEST(NumberTextTest, IntegersFloatsAndBcd) {
  const int8_t i8 = -128;
  const uint64_t u64 = std::numeric_limits<uint64_t>::max();
  const uint32_t u32 = 4000000000u;
  EXPECT_EQ(DC::Int8ToText(&i8), "-128");
  EXPECT_EQ(DC::UInt64ToText(&u64), "18446744073709551615");
  EXPECT_EQ(DC::UInt32ToText(&u32), "4000000000");
  // The integer counts ten-thousandths, and trailing zero decimals are dropped. -5000 has an
  // integer part of 0, so the sign must be carried separately. The minimum has no positive
  // counterpart in 64 bits, so it can't simply be negated.
  const struct {
    int64_t v;
    const char* text;
  } bcd[] = {{12345, "1.2345"}, {-15000, "-1.5"}, {-5000, "-0.5"}, {20000, "2"}, {0, "0"},
             {std::numeric_limits<int64_t>::min(), "-922337203685477.5808"}};
  for (const auto& c : bcd) EXPECT_EQ(DC::FormatBCDValue(c.v), c.text);

  std::string text;
  const float f = 0.1f;
  EXPECT_EQ(DC::SingleToText(&f, 20, text), csSuccess);
  EXPECT_EQ(text, "0.1000000015");
  const double d = 1e20;
  // The status only reports the misfit: the full text is returned, uncut, as the BCD case below
  // also shows.
  EXPECT_EQ(DC::FloatToText(&d, 3, text), csValueOverflow);
  EXPECT_EQ(text, "1E20");
  const int64_t b = 123456789;  // 12345.6789
  EXPECT_EQ(DC::BCDToTextPrec(&b, 7, 2, text), csFractionTruncated);
  EXPECT_EQ(text, "12345.6789");
  EXPECT_EQ(DC::NormalizeDecimalSeparator("1,5"), "1.5");
}

TEST(TextCopyTest, BufferTruncationAndIgnoring) {
  char buf[8];
  // Eight bytes take in the terminator after the seven characters.
  std::memcpy(buf, "Zxxxxxx", 8);
  // Both lengths are passed by reference and changed by the call, so they are set again before
  // each one.
  int32_t srcLen = 6, destLen = 4;
  EXPECT_EQ(DC::CopyAnsiToBuffer("abcdef", 0, srcLen, buf, 1, destLen, false), csStringTruncated);
  EXPECT_STREQ(buf, "Zxxxxxx");

  srcLen = 6;
  destLen = 4;
  // destLen counts from the start of the buffer, offset included and terminator excluded. Offset 1
  // with a limit of 4 leaves room for 3 characters, giving "Zabc" and a final length of 4.
  EXPECT_EQ(DC::CopyAnsiToBuffer("abcdef", 0, srcLen, buf, 1, destLen, true), csStringTruncated);
  EXPECT_STREQ(buf, "Zabc");
  EXPECT_EQ(destLen, 4);

  // A negative source length measures the text; the source offset skips.
  srcLen = -1;
  destLen = 7;
  EXPECT_EQ(DC::CopyAnsiToBuffer("abcdef", 2, srcLen, buf, 0, destLen, false), csSuccess);
  EXPECT_STREQ(buf, "cdef");
  EXPECT_EQ(srcLen, 4);
  EXPECT_EQ(destLen, 4);

  // No room at all while ignoring: nothing copied, the length as it was.
  srcLen = 3;
  destLen = 2;
  // The room would be 2 - 5 = -3, which must not turn into a copy count.
  EXPECT_EQ(DC::CopyAnsiToBuffer("abc", 0, srcLen, buf, 5, destLen, true), csStringTruncated);
  EXPECT_EQ(destLen, 2);
  EXPECT_STREQ(buf, "cdef");

  WideChar wbuf[6] = {u'Q', 0, 0, 0, 0, 0};
  srcLen = -1;
  destLen = 4;
  // Offsets and lengths count 16-bit characters, not bytes: one kept character plus three copied
  // ones make 4.
  EXPECT_EQ(DC::CopyWideToBuffer(u"hello", 0, srcLen, wbuf, 1, destLen, true), csStringTruncated);
  EXPECT_EQ(WideString(wbuf), u"Qhel");
  EXPECT_EQ(destLen, 4);
}

TEST(TextCopyTest, HeapCopyKeepsTheOldPrefix) {
  TStringHeap heap;
  // A null cell means there is no old block yet. The copy takes the cell's address because it
  // replaces the pointer, and the block must be returned with DisposeBuf on the same heap.
  void* cell = nullptr;
  int32_t srcLen = -1, destLen = 10;
  ASSERT_EQ(DC::CopyAnsiToHeap(heap, "abcdef", 0, srcLen, &cell, 0, destLen, false), csSuccess);
  ASSERT_NE(cell, nullptr);
  EXPECT_STREQ(static_cast<char*>(cell), "abcdef");

  srcLen = -1;
  destLen = 10;
  // Offset 2 keeps "ab" and the new text replaces everything after it, so the old "cdef" is gone
  // and the length is 2 + 3 = 5.
  EXPECT_EQ(DC::CopyAnsiToHeap(heap, "XYZ", 0, srcLen, &cell, 2, destLen, false), csSuccess);
  EXPECT_STREQ(static_cast<char*>(cell), "abXYZ");
  EXPECT_EQ(destLen, 5);

  // A prefix longer than the old block is padded with zeros, not read past it.
  srcLen = -1;
  destLen = 9000;
  EXPECT_EQ(DC::CopyAnsiToHeap(heap, "T", 0, srcLen, &cell, 4000, destLen, false), csSuccess);
  // The padding puts zeros right after the first five characters, so a string comparison would
  // stop there; the prefix, the last padding byte and the new text are checked by position.
  EXPECT_EQ(std::memcmp(cell, "abXYZ", 5), 0);
  EXPECT_EQ(static_cast<char*>(cell)[3999], 0);
  EXPECT_EQ(static_cast<char*>(cell)[4000], 'T');
  heap.DisposeBuf(cell);

  // A text that lives in the cell's own block survives: the old block goes
  // back to the heap (which reuses its first bytes) only after the copy.
  void* self = nullptr;
  srcLen = -1;
  destLen = 20;
  ASSERT_EQ(DC::CopyAnsiToHeap(heap, "abcdefghijkl", 0, srcLen, &self, 0, destLen, false), csSuccess);
  srcLen = -1;
  destLen = 20;
  // The source pointer is taken from self before the call replaces it. Offset 1 makes source and
  // result differ by one character, so a copy from reused memory would show.
  EXPECT_EQ(DC::CopyAnsiToHeap(heap, static_cast<char*>(self), 1, srcLen, &self, 0, destLen, false), csSuccess);
  EXPECT_STREQ(static_cast<char*>(self), "bcdefghijkl");
  heap.DisposeBuf(self);

  // The wide form copies 16-bit characters.
  void* wcell = nullptr;
  srcLen = -1;
  destLen = 3;
  EXPECT_EQ(DC::CopyWideToHeap(heap, u"wxyz", 0, srcLen, &wcell, 0, destLen, true), csStringTruncated);
  // Building the string from a bare pointer relies on the copy having written a 16-bit terminator
  // after the three characters.
  EXPECT_EQ(WideString(static_cast<WideChar*>(wcell)), u"wxy");
  heap.DisposeBuf(wcell);
}

}  // namespace
}  // namespace tavrin

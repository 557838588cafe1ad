// DB_NUMERIC conversions on unsigned 128-bit integers (see tds_numeric.h).
#include "tds/tds_numeric.h"

#include <array>
#include <cstring>

#include "base/byte_conv.h"
#include "base/cr_functions.h"
#include "base/rtl_exception.h"
#include "tds/tds_messages.h"

namespace tavrin {

namespace {

using u128 = unsigned __int128;

// Val holds the magnitude least significant byte first, the machine's order.
u128 Magnitude(const DB_NUMERIC& n) { return Load<u128>(n.Val); }

// Base-100 pairs, least significant first; returns the count.
int ToPairs(u128 v, uint8_t (&pairs)[20]) {
  int count = 0;
  while (v != 0) {
    pairs[count++] = static_cast<uint8_t>(v % 100);
    v /= 100;
  }
  return count;
}

}  // namespace

void NumericToBcd(TBcd& Bcd, const DB_NUMERIC& Numeric) {
  u128 v = Magnitude(Numeric);
  if (v == 0) {
    Bcd = NullBcdZero();
    return;
  }
  uint8_t digits[40];
  int count = 0;  // least significant first
  // 19 digits at a time through 64-bit words: a 128-bit division per digit
  // is a library call.
  constexpr uint64_t kTen19 = 10000000000000000000ull;
  while (v != 0) {
    uint64_t chunk = static_cast<uint64_t>(v % kTen19);
    v /= kTen19;
    for (int i = 0; i < 19 && (chunk != 0 || v != 0); ++i) {
      digits[count++] = static_cast<uint8_t>(chunk % 10);
      chunk /= 10;
    }
  }
  int precision = Numeric.Precision;
  const int scale = Numeric.Scale & 0x3F;
  if (precision < count) precision = count;
  if (precision < scale) precision = scale;
  TBcd r{};
  r.Precision = static_cast<uint8_t>(precision);
  r.SignSpecialPlaces = static_cast<uint8_t>(scale | (Numeric.Sign == 0 ? 0x80 : 0));
  for (int i = 0; i < count; ++i) r.SetDigit(precision - 1 - i, digits[i]);
  Bcd = r;
}

double NumericToDouble(const DB_NUMERIC& Numeric) {
  uint8_t pairs[20];
  const int count = ToPairs(Magnitude(Numeric), pairs);
  int next = count - 1;  // most significant pair not yet taken
  uint64_t high = 0;
  for (int i = 0; i < 4 && next >= 0; ++i) high = high * 100 + pairs[next--];
  uint64_t low = 0;
  uint64_t lowScale = 1;
  for (int i = 0; i < 4 && next >= 0; ++i) {
    low = low * 100 + pairs[next--];
    lowScale *= 100;
  }
  double value = static_cast<double>(high * lowScale + low);
  const int dropped = next + 1;  // pairs that enter only through the exponent
  if (dropped > 0) value += pairs[next] / 100.0;
  const int exponent = 2 * dropped - static_cast<int>(Numeric.Scale);
  if (exponent > 0)
    value *= Power10(static_cast<uint32_t>(exponent));
  else if (exponent < 0)
    value /= Power10(static_cast<uint32_t>(-exponent));
  return Numeric.Sign == 1 ? value : -value;
}

bool NumericFitsPrecision(const DB_NUMERIC& Numeric) {
  // 10^38 is below 2^128, so every limit up to the largest precision exists.
  if (Numeric.Precision > 38) return false;
  static const auto kLimits = [] {
    std::array<u128, 39> t{};
    t[0] = 1;
    for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  return Magnitude(Numeric) < kLimits[Numeric.Precision];
}

void BcdToNumeric(DB_NUMERIC& Numeric, const TBcd& Bcd) {
  u128 v = 0;
  for (int i = 0; i < Bcd.Precision; ++i) {
    u128 t;
    if (__builtin_mul_overflow(v, static_cast<u128>(10), &t) ||
        __builtin_add_overflow(t, static_cast<u128>(Bcd.Digit(i)), &v))
      throw EConvertError(tdsmsg::SNumericOverflow);
  }
  DB_NUMERIC r;
  r.Precision = Bcd.Precision;
  r.Scale = Bcd.SignSpecialPlaces & 0x3F;
  r.Sign = (Bcd.SignSpecialPlaces & 0x80) ? 0 : 1;
  int bytes = 1;
  for (u128 t = v >> 8; t != 0; t >>= 8) ++bytes;
  const int limit = (Bcd.Precision + 1) / 2;
  if (bytes > limit) bytes = limit;
  for (int i = 0; i < bytes; ++i) r.Val[i] = static_cast<uint8_t>(v >> (8 * i));
  Numeric = r;
}

}  // namespace tavrin

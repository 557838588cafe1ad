// Decimal128 text conversions (the reference algorithms of BSON's decimal128
// in their exact form). Text to value keeps every significant digit it reads
// so that dropping digits to fit 34 can check the digits it drops, wherever
// the point and leading zeros stand, and the whole text must be consumed.
#include "json/json_decimal128.h"

#include <vector>

#include "base/cr_functions.h"

namespace tavrin::json {

namespace {

// Converts between decimal128 bit patterns and text. Both directions treat a value as a
// whole-number significand times a power of ten, so 1.23 is 123 with exponent -2. Writing divides
// the 128-bit significand into groups of nine digits and then places the point; reading collects
// digits and shifts the exponent into range, refusing text that would need rounding. The exponent
// limits apply to that whole-number form, not to the scientific exponent that is printed.
constexpr int64_t kExponentMax = 6111;
constexpr int64_t kExponentMin = -6176;
// Added to an exponent to store it without a sign: the range -6176 to 6111 becomes 0 to 12287,
// which fits the 14-bit field.
constexpr int64_t kExponentBias = 6176;
constexpr size_t kMaxDigits = 34;
// Far beyond any exponent that can be encoded; keeps the arithmetic in range.
constexpr __int128 kExponentLimit = static_cast<__int128>(1) << 62;

bool IsDigit(char C) noexcept { return C >= '0' && C <= '9'; }

// An optional sign and at least one decimal digit, nothing else. Magnitudes
// beyond kExponentLimit saturate there: such an exponent only clamps a zero
// or fails any other value, whatever its exact size.
bool ParseExponent(const std::string& Text, size_t Pos, __int128& Exponent) {
  bool negative = false;
  if (Pos < Text.size() && (Text[Pos] == '+' || Text[Pos] == '-')) negative = Text[Pos++] == '-';
  // An "e" with nothing after it, or with a sign alone, is refused.
  if (Pos >= Text.size()) return false;
  __int128 magnitude = 0;
  for (; Pos < Text.size(); ++Pos) {
    if (!IsDigit(Text[Pos])) return false;
    // Digits after saturation are still checked, only no longer added. The value can pass the
    // limit by about one decimal place, which is beyond 64 bits, hence the wider type.
    if (magnitude < kExponentLimit) magnitude = magnitude * 10 + (Text[Pos] - '0');
  }
  Exponent = negative ? -magnitude : magnitude;
  return true;
}

// Takes the digits from From up to but not including To. The callers pass at most 17, which a
// 64-bit number holds without overflow.
uint64_t DigitsToNumber(const std::vector<uint8_t>& Digits, size_t From, size_t To) noexcept {
  uint64_t n = 0;
  for (size_t i = From; i < To; ++i) n = n * 10 + Digits[i];
  return n;
}

}  // namespace

void Multiply64x64(uint64_t A, uint64_t B, uint64_t& High, uint64_t& Low) noexcept {
  const unsigned __int128 product = static_cast<unsigned __int128>(A) * B;
  High = static_cast<uint64_t>(product >> 64);
  Low = static_cast<uint64_t>(product);
}

uint32_t DivideBy1E9(uint32_t (&Parts)[4]) noexcept {
  uint64_t remainder = 0;
  for (uint32_t& part : Parts) {
    // Long division in base 2^32, most significant part first. The remainder stays below 10^9, so
    // each quotient fits its 32-bit part. Parts {0, 0, 1, 0}, which is 4294967296, become 4 with
    // the remainder 294967296.
    const uint64_t current = (remainder << 32) | part;
    part = static_cast<uint32_t>(current / 1000000000U);
    remainder = current % 1000000000U;
  }
  return static_cast<uint32_t>(remainder);
}

std::string Decimal128ToString(uint64_t Low, uint64_t High) {
  std::string out;
  const uint32_t combination = static_cast<uint32_t>(High >> 58) & 0x1F;
  // When the two leading bits are set, the value is either infinity, NaN or a number in the second
  // layout, whose exponent field sits two bits lower.
  if ((combination >> 3) == 3) {
    if (combination == 0x1E) return (High & kDecimal128SignBit) ? "-Infinity" : "Infinity";
    if (combination == 0x1F) return "NaN";
  }
  if (High & kDecimal128SignBit) out.push_back('-');

  uint32_t topBits;
  int64_t biasedExponent;
  if ((combination >> 3) == 3) {
    topBits = 8 + static_cast<uint32_t>((High >> 46) & 1);
    biasedExponent = static_cast<int64_t>((High >> 47) & 0x3FFF);
  } else {
    topBits = static_cast<uint32_t>((High >> 46) & 7);
    biasedExponent = static_cast<int64_t>((High >> 49) & 0x3FFF);
  }
  const int64_t exponent = biasedExponent - kExponentBias;

  uint32_t parts[4] = {(topBits << 14) | static_cast<uint32_t>((High >> 32) & 0x3FFF),
                       static_cast<uint32_t>(High), static_cast<uint32_t>(Low >> 32), static_cast<uint32_t>(Low)};
  std::string digits;
  const bool zero = (parts[0] | parts[1] | parts[2] | parts[3]) == 0;
  // The second layout gives topBits of 8 or 9, hence a first part of at least 0x20000. Such a
  // significand exceeds 34 digits and counts as zero; sign and exponent are kept.
  if (zero || parts[0] >= 0x20000) {
    digits = "0";
  } else {
    char buffer[36];
    // Each division yields the lowest nine digits left, so the buffer is filled from its end, and
    // inner zeros of a group are kept.
    for (int group = 3; group >= 0; --group) {
      uint32_t remainder = DivideBy1E9(parts);
      for (int k = 8; k >= 0; --k) {
        buffer[group * 9 + k] = static_cast<char>('0' + remainder % 10);
        remainder /= 10;
      }
    }
    digits.assign(buffer, sizeof buffer);
    // Cannot run empty, since a zero significand was handled above.
    digits.erase(0, digits.find_first_not_of('0'));
  }

  const int64_t n = static_cast<int64_t>(digits.size());
  const int64_t scientificExponent = n - 1 + exponent;
  // Digit 5 with exponent -6 has the scientific exponent -6 and is written plainly as 0.000005;
  // with exponent -7 it becomes 5E-7.
  if (scientificExponent < -6 || exponent > 0) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('E');
    out += std::to_string(scientificExponent);
  } else if (exponent == 0) {
    out += digits;
  } else {
    // The number of digits before the point. 123 with exponent -2 gives 1 and "1.23"; 5 with
    // exponent -3 gives -2, so two zeros follow the point: "0.005".
    const int64_t r = n + exponent;
    if (r > 0)
      out.append(digits, 0, static_cast<size_t>(r));
    else
      out.push_back('0');
    out.push_back('.');
    if (r < 0) out.append(static_cast<size_t>(-r), '0');
    out.append(digits, static_cast<size_t>(r > 0 ? r : 0), std::string::npos);
  }
  return out;
}

bool StringToDecimal128(const std::string& Text, TDecimal128& Value) {
  // Value starts as NaN and is replaced only on success, so every failure leaves NaN there. It
  // also serves as the result for the text "nan", whose sign is ignored.
  Value = {0, kDecimal128NaNHigh};
  size_t pos = 0;
  bool negative = false;
  if (pos < Text.size() && (Text[pos] == '+' || Text[pos] == '-')) negative = Text[pos++] == '-';

  if (pos >= Text.size() || (!IsDigit(Text[pos]) && Text[pos] != '.')) {
    const std::string rest = Text.substr(pos);
    if (SameTextAscii(rest, "inf") || SameTextAscii(rest, "infinity")) {
      Value = {0, kDecimal128InfinityHigh | (negative ? kDecimal128SignBit : 0)};
      return true;
    }
    return SameTextAscii(rest, "nan");
  }

  // Every digit from the first non-zero one on; the first 34 are the stored ones.
  std::vector<uint8_t> digits;
  bool sawRadix = false;
  size_t digitsRead = 0;
  int64_t radixPosition = 0;
  for (; pos < Text.size() && (IsDigit(Text[pos]) || Text[pos] == '.'); ++pos) {
    if (Text[pos] == '.') {
      if (sawRadix) return false;
      sawRadix = true;
      continue;
    }
    const uint8_t digit = static_cast<uint8_t>(Text[pos] - '0');
    // Leading zeros are not stored, but those after the point still count in radixPosition: "0.05"
    // keeps the digit 5 and the position 2.
    if (digit != 0 || !digits.empty()) digits.push_back(digit);
    if (sawRadix) ++radixPosition;
    ++digitsRead;
  }
  // Refuses a point without any digit, such as "." or "-.".
  if (sawRadix && digitsRead == 0) return false;

  __int128 parsedExponent = 0;
  if (pos < Text.size()) {
    if (Text[pos] != 'e' && Text[pos] != 'E') return false;
    if (!ParseExponent(Text, pos + 1, parsedExponent)) return false;
  }

  const bool isZero = digits.empty();
  size_t digitCount = isZero ? 1 : digits.size();              // digits still to be held
  size_t stored = isZero ? 1 : std::min(digits.size(), kMaxDigits);
  if (isZero) digits.assign(1, 0);
  size_t lastDigit = stored - 1;
  // The significand grows by zeros when the exponent is lowered below.
  digits.resize(std::max(digits.size(), kMaxDigits), 0);

  // Moves the point behind the last digit: "1.50E3" has the digits 150 and the exponent 3 - 2 = 1.
  // The clamping that follows makes the cast to 64 bits possible.
  __int128 wideExponent = parsedExponent - radixPosition;
  if (wideExponent > kExponentLimit) wideExponent = kExponentLimit;
  if (wideExponent < -kExponentLimit) wideExponent = -kExponentLimit;
  int64_t exponent = static_cast<int64_t>(wideExponent);

  // Too large an exponent is lowered by appending zeros while there is room: 1E6112 is stored as
  // 10 with exponent 6111. With 34 digits in use, only a zero can still be clamped.
  while (exponent > kExponentMax) {
    if (lastDigit + 1 >= kMaxDigits) {
      if (!isZero) return false;
      exponent = kExponentMax;
      break;
    }
    ++lastDigit;
    ++stored;
    --exponent;
  }
  // Too small an exponent, or more than 34 digits, is cured by dropping digits from the end and
  // raising the exponent by one for each. Only zeros may go, so 10E-6177 becomes 1E-6176 while
  // 15E-6177 is refused.
  while (exponent < kExponentMin || stored < digitCount) {
    if (lastDigit == 0 && stored >= digitCount) {
      if (!isZero) return false;
      exponent = kExponentMin;
      break;
    }
    if (stored < digitCount) {
      // A digit that did not fit is dropped; it must be zero.
      if (digits[digitCount - 1] != 0) return false;
      --digitCount;
    } else {
      if (digits[lastDigit] != 0) return false;
      --lastDigit;
      --stored;
      --digitCount;
    }
    if (exponent >= kExponentMax) return false;
    ++exponent;
  }

  uint64_t significandHigh = 0;
  uint64_t significandLow = 0;
  if (!isZero) {
    const size_t count = lastDigit + 1;
    // Up to 17 digits fit one 64-bit number. Longer ones are split before the last 17 and joined
    // as high times 10^17 plus low.
    if (count < 18) {
      significandLow = DigitsToNumber(digits, 0, count);
    } else {
      const uint64_t high = DigitsToNumber(digits, 0, count - 17);
      const uint64_t low = DigitsToNumber(digits, count - 17, count);
      Multiply64x64(high, 100000000000000000ULL, significandHigh, significandLow);
      significandLow += low;
      // The unsigned sum wraps on overflow and is then smaller than low, which tells that a carry
      // is due.
      if (significandLow < low) ++significandHigh;
    }
  }

  // The loops above left the exponent within its limits, so the mask cuts nothing off. The text
  // "1" gives 6176 here and the high half 0x3040000000000000.
  const uint64_t biased = static_cast<uint64_t>(exponent + kExponentBias) & 0x3FFF;
  uint64_t high;
  if ((significandHigh >> 49) & 1)
    high = 0x6000000000000000ULL | (biased << 47) | (significandHigh & 0x00007FFFFFFFFFFFULL);
  else
    high = (biased << 49) | (significandHigh & 0x0001FFFFFFFFFFFFULL);
  // The sign is a bit of its own, so "-0" stays distinct from "0".
  if (negative) high |= kDecimal128SignBit;
  Value = {significandLow, high};
  return true;
}

}  // namespace tavrin::json

// Data-access helper routines. SingleToHalf keeps a NaN a NaN: a payload
// that lives only in the low 13 mantissa bits would vanish in the shift and
// leave the infinity pattern, so the quiet bit 0x0200 is set instead.
#include "memdata/dac_utils.h"

#include <bit>
#include <cstring>

#include "base/rtl_exception.h"
#include "memdata/locale_compare.h"

namespace tavrin {

namespace {
// Milliseconds in one day, kept as a double so that the divisions below give a day fraction and
// not an integer quotient.
constexpr double MSecsPerDayF = 86400000.0;

bool LeapYear(unsigned y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int Sign(int v) noexcept { return v < 0 ? -1 : (v > 0 ? 1 : 0); }
}  // namespace

// Rebases the day number so that day 693594 becomes 0, then adds the time of day as a fraction.
// Time has no upper check, so on day 0 or later a value of 86400000 or more runs into the
// following days.
TDateTime TimeStampToDateTimeChecked(int32_t Date, int32_t Time) {
  if (Time < 0 || Date <= 0) throw EConvertError(Format("'%d.%d' is not a valid timestamp", Date, Time));
  const double d = static_cast<double>(Date - DateDelta);
  const double t = Time / MSecsPerDayF;
  // The fraction always moves away from zero. Date 693593 with Time 21600000 (06:00) has d = -1
  // and t = 0.25, giving -1.25.
  return d >= 0 ? d + t : d - t;
}

void CopyBuffer(const void* Source, void* Dest, int32_t Count) noexcept {
  if (Count > 0) std::memmove(Dest, Source, static_cast<size_t>(Count));
}

int32_t WideStrLen(const WideChar* Str) noexcept {
  if (!Str) return 0;
  int32_t n = 0;
  while (Str[n] != 0) ++n;
  return n;
}

// Buf needs room for Len + 1 characters, because the terminator lands at Buf[Len] when nothing is
// trimmed.
int32_t TrimTrailingBlanksA(char* Buf, int32_t Len) noexcept {
  while (Len > 0 && (Buf[Len - 1] == ' ' || Buf[Len - 1] == '\0')) --Len;
  // The loop does not run for a negative Len, so this keeps the terminator at Buf[0] and not in
  // front of the buffer.
  if (Len < 0) Len = 0;
  Buf[Len] = '\0';
  return Len;
}

int32_t TrimTrailingBlanksW(WideChar* Buf, int32_t Len) noexcept {
  while (Len > 0 && (Buf[Len - 1] == u' ' || Buf[Len - 1] == 0)) --Len;
  if (Len < 0) Len = 0;
  Buf[Len] = 0;
  return Len;
}

// Any negative Len means that Source is zero-terminated and gets measured; otherwise exactly Len
// characters are examined and no terminator is needed.
void CopyTrimmedA(std::string& Dest, const char* Source, int32_t Len) {
  if (!Source) return;
  if (Len < 0) Len = static_cast<int32_t>(std::strlen(Source));
  while (Len > 0 && (Source[Len - 1] == ' ' || Source[Len - 1] == '\0')) --Len;
  if (Len > 0) Dest.assign(Source, static_cast<size_t>(Len));
}

void CopyTrimmedW(WideString& Dest, const WideChar* Source, int32_t Len) {
  if (!Source) return;
  if (Len < 0) Len = WideStrLen(Source);
  while (Len > 0 && (Source[Len - 1] == u' ' || Source[Len - 1] == 0)) --Len;
  if (Len > 0) Dest.assign(Source, static_cast<size_t>(Len));
}

// Both buffers must hold Count readable units. A zero unit does not end the comparison, since the
// views are built from Count alone.
int CompareWideBuf(const WideChar* Str1, const WideChar* Str2, int32_t Count) {
  if (Count <= 0) return 0;
  return LocaleCompareWideStr(std::u16string_view(Str1, static_cast<size_t>(Count)),
                              std::u16string_view(Str2, static_cast<size_t>(Count)));
}

int CompareWideBufIgnoreCase(const WideChar* Str1, const WideChar* Str2, int32_t Count) {
  if (Count <= 0) return 0;
  return LocaleCompareWideText(std::u16string_view(Str1, static_cast<size_t>(Count)),
                               std::u16string_view(Str2, static_cast<size_t>(Count)));
}

int CompareWideStr(const WideString& S1, const WideString& S2) { return Sign(LocaleCompareWideStr(S1, S2)); }
int CompareWideText(const WideString& S1, const WideString& S2) { return Sign(LocaleCompareWideText(S1, S2)); }

namespace {
constexpr char HexDigits[] = "0123456789ABCDEF";

// Value of a character already known to lie in '0'..'f'.
uint8_t HexValue(unsigned c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return 0;
}
// The range also admits characters between the digits and letters, such as 'G'. HexValue gives
// those 0, so "1G" converts to 0x10 and does not stop the conversion.
bool InHexRange(unsigned c) noexcept { return c >= 48 && c <= 102; }

// Shared by the 8-bit and 16-bit forms; bytes must have room for count entries. Bytes written
// before a stopping pair stay in place, and the result tells how many there are.
template <class View>
int32_t HexToBin(View text, uint8_t* bytes, int32_t count) noexcept {
  int32_t j = 0;
  for (; j < count; ++j) {
    const size_t pos = static_cast<size_t>(j) * 2;
    // An unpaired last character is ignored: "ABC" yields the single byte 0xAB.
    if (pos + 1 >= text.size()) break;
    // Going through the unsigned type of the same width keeps 8-bit codes from 0x80 up from
    // sign-extending. A 16-bit unit keeps all its bits, so 0x0130 is not mistaken for '0' (0x30).
    const auto c1 = static_cast<unsigned>(static_cast<std::make_unsigned_t<typename View::value_type>>(text[pos]));
    const auto c2 =
        static_cast<unsigned>(static_cast<std::make_unsigned_t<typename View::value_type>>(text[pos + 1]));
    if (!InHexRange(c1) || !InHexRange(c2)) break;
    bytes[j] = static_cast<uint8_t>(16 * HexValue(c1) + HexValue(c2));
  }
  return j;
}
}  // namespace

void BinToHexA(const uint8_t* Bytes, char* Text, int32_t Count) noexcept {
  for (int32_t i = 0; i < Count; ++i) {
    Text[2 * i] = HexDigits[Bytes[i] >> 4];
    Text[2 * i + 1] = HexDigits[Bytes[i] & 0x0F];
  }
}

void BinToHexW(const uint8_t* Bytes, WideChar* Text, int32_t Count) noexcept {
  for (int32_t i = 0; i < Count; ++i) {
    Text[2 * i] = static_cast<WideChar>(HexDigits[Bytes[i] >> 4]);
    Text[2 * i + 1] = static_cast<WideChar>(HexDigits[Bytes[i] & 0x0F]);
  }
}

int32_t HexToBinA(std::string_view Text, uint8_t* Bytes, int32_t Count) noexcept {
  return HexToBin(Text, Bytes, Count);
}

// A 16-bit character outside ASCII narrows to no hexadecimal-range
// character, so it ends the conversion like any other non-hex pair.
int32_t HexToBinW(std::u16string_view Text, uint8_t* Bytes, int32_t Count) noexcept {
  return HexToBin(Text, Bytes, Count);
}

// Date is written only on success.
bool TryEncodeDateValue(uint16_t Year, uint16_t Month, uint16_t Day, TDateTime& Date) noexcept {
  static const uint16_t kDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                        {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12) return false;
  const auto& days = kDays[LeapYear(Year) ? 1 : 0];
  if (Day < 1 || Day > days[Month - 1]) return false;
  int32_t n = Day;
  for (int m = 0; m < Month - 1; ++m) n += days[m];
  const int32_t y = Year - 1;
  // Days in the y full years before Year, with the Gregorian leap days, plus the day of the year
  // n. For 1899-12-30, y = 1898 gives 692770 + 474 - 18 + 4 = 693230, and n = 364 brings it to
  // 693594, which is date 0.
  Date = static_cast<double>(y * 365 + y / 4 - y / 100 + y / 400 + n - DateDelta);
  return true;
}

// 24:00 and second 60 are rejected, so the fraction stays below 1 and cannot spill into the next
// day. Noon gives 0.5.
bool TryEncodeTimeValue(uint16_t Hour, uint16_t Min, uint16_t Sec, uint16_t MSec, TDateTime& Time) noexcept {
  if (Hour > 23 || Min > 59 || Sec > 59 || MSec > 999) return false;
  Time = (Hour * 3600000.0 + Min * 60000.0 + Sec * 1000.0 + MSec) / MSecsPerDayF;
  return true;
}

bool TryEncodeDateTimeValue(uint16_t Year, uint16_t Month, uint16_t Day, uint16_t Hour, uint16_t Min,
                            uint16_t Sec, uint16_t MSec, TDateTime& DateTime) noexcept {
  // Locals take the partial results, so DateTime stays untouched if either half fails.
  double date = 0, time = 0;
  if (!TryEncodeDateValue(Year, Month, Day, date) || !TryEncodeTimeValue(Hour, Min, Sec, MSec, time)) return false;
  DateTime = date >= 0 ? date + time : date - time;
  return true;
}

TDateTime EncodeDateTimeValue(uint16_t Year, uint16_t Month, uint16_t Day, uint16_t Hour, uint16_t Min,
                           uint16_t Sec, uint16_t MSec) {
  double result = 0;
  if (!TryEncodeDateTimeValue(Year, Month, Day, Hour, Min, Sec, MSec, result))
    throw EConvertError("Invalid argument to date encode");
  return result;
}

uint64_t Swap64(uint64_t Value) noexcept { return __builtin_bswap64(Value); }

// Moves the sign to bit 15 and rebiases the exponent from 127 to 15; the rebiased e then selects
// the normal, subnormal, infinity/NaN or near-overflow path.
uint16_t SingleToHalf(float Value) noexcept {
  const uint32_t bits = std::bit_cast<uint32_t>(Value);
  const uint32_t s = (bits >> 16) & 0x8000u;
  int32_t e = static_cast<int32_t>((bits >> 23) & 0xFFu) - 127 + 15;
  uint32_t m = bits & 0x007FFFFFu;

  // The rounded mantissa is added, not OR-ed, so a carry moves into the exponent: the largest
  // float below 2.0 has e = 15 and rounds to 0x400, giving 0x4000, which is 2.0.
  if (e > 0 && e < 30) return static_cast<uint16_t>(s + static_cast<uint32_t>(e) * 1024u + ((m + 4096u) >> 13));
  if (bits == 0) return 0;
  if (e <= 0) {
    // Here the magnitude is below 2^-25, under half of the smallest subnormal 2^-24.
    if (e < -10) return 0;
    // Makes the hidden bit explicit and shifts it into subnormal position. For 2^-25, e = -10
    // leaves 0x1000, which the next step rounds up to pattern 0x0001.
    m = (m | 0x00800000u) >> (1 - e);
    if (m & 0x1000u) m += 8192u;
    return static_cast<uint16_t>(s | (m >> 13));
  }
  // 143 is the rebiased form of the all-ones exponent 255, so the value is an infinity or a NaN.
  if (e == 143) {
    if (m == 0) return static_cast<uint16_t>(s | 0x7C00u);
    uint32_t payload = m >> 13;
    if (payload == 0) payload = 0x0200u;  // keep it a NaN
    return static_cast<uint16_t>(s | 0x7C00u | payload);
  }
  // Reached with e of 30 or more. 65520 has m = 0x7FF000, so rounding carries, e becomes 31 and
  // the result is infinity; 65519 does not round up and gives 0x7BFF, which is 65504.
  if (m & 0x1000u) {
    m += 8192u;
    if (m & 0x00800000u) {
      m = 0;
      ++e;
    }
  }
  if (e > 30) return static_cast<uint16_t>(s | 0x7C00u);
  return static_cast<uint16_t>(s | static_cast<uint32_t>(e) * 1024u | (m >> 13));
}

// Exact, since each half value fits in a float; 112 is the difference of the exponent biases, 127
// - 15.
float HalfToSingle(uint16_t Value) noexcept {
  const uint32_t s = static_cast<uint32_t>(Value & 0x8000u) << 16;
  int32_t e = (Value >> 10) & 0x1F;
  uint32_t m = Value & 0x03FFu;
  uint32_t bits;
  if (e == 0) {
    if (m == 0) {
      bits = s;
    } else {
      // Subnormal: normalise until the hidden bit (bit 10) appears.
      e = 1;
      // m is not zero here, so the loop ends. Pattern 0x0001 takes ten shifts, leaving e = -9 and
      // a float exponent field of 103, which is 2^-24.
      while ((m & 0x0400u) == 0) {
        m <<= 1;
        --e;
      }
      m &= 0x03FFu;
      bits = s | (static_cast<uint32_t>(e + 112) << 23) | (m << 13);
    }
  } else if (e == 31) {
    bits = s | 0x7F800000u | (m << 13);
  } else {
    bits = s | (static_cast<uint32_t>(e + 112) << 23) | (m << 13);
  }
  return std::bit_cast<float>(bits);
}

// Compares the patterns without converting them. A NaN on either side gives false, so false does
// not imply that A <= B.
bool HalfGreater(uint16_t A, uint16_t B) noexcept {
  if ((A & 0x7FFFu) > 0x7C00u || (B & 0x7FFFu) > 0x7C00u) return false;
  // Both zeros count as equal, although their patterns 0x0000 and 0x8000 differ.
  if ((A & 0x7FFFu) == 0 && (B & 0x7FFFu) == 0) return false;
  const bool aNeg = (A & 0x8000u) != 0;
  const bool bNeg = (B & 0x8000u) != 0;
  if (!aNeg) return bNeg || A > B;
  if (!bNeg) return false;
  // With two negatives the smaller magnitude is greater: -1 (0xBC00) against -2 (0xC000) compares
  // 0x3C00 < 0x4000 and gives true.
  return (A & 0x7FFFu) < (B & 0x7FFFu);
}

}  // namespace tavrin

// The run-time's packed decimal, TBcd: 34 bytes laid out as stored in record
// buffers and on byte destinations (precision byte; sign-and-places byte with
// the sign in bit 7, a "special" flag in bit 6 and the places in bits 0-5; 32
// bytes of digit nibbles, first digit in the high nibble of Fraction[0]).
// Invariants kept by every routine here: 1 <= Precision <= 64, Places <=
// Precision and Places <= 63, digit nibbles beyond Precision are zero, a zero
// value never carries the sign bit. Text uses the decimal separator of the
// settings passed (the process default when none is).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

namespace tavrin {

struct TFormatSettings;

// A trivial record (copied with memcpy into record buffers); value-initialise
// it (TBcd b{}) for the zero bytes.
struct TBcd {
  uint8_t Precision;          // digits held, 1..64
  uint8_t SignSpecialPlaces;  // bit 7 negative, bit 6 special, bits 0-5 places
  uint8_t Fraction[32];       // digit nibbles, high nibble first

  uint8_t Places() const { return SignSpecialPlaces & 0x3F; }
  bool Negative() const { return (SignSpecialPlaces & 0x80) != 0; }
  // Digit at position i (0-based from the first digit held).
  uint8_t Digit(int i) const { return (i & 1) ? (Fraction[i >> 1] & 0x0F) : (Fraction[i >> 1] >> 4); }
  void SetDigit(int i, uint8_t d) {
    uint8_t& b = Fraction[i >> 1];
    b = (i & 1) ? static_cast<uint8_t>((b & 0xF0) | (d & 0x0F)) : static_cast<uint8_t>((b & 0x0F) | (d << 4));
  }
};
static_assert(sizeof(TBcd) == 34, "TBcd is the 34-byte record");
static_assert(std::is_trivial_v<TBcd>, "TBcd is a plain record");

inline constexpr int MaxFMTBcdDigits = 64;

// The zero decimal used when nothing else can be written: 0 with precision 8
// and two places (bytes 08 02 then 32 zero bytes).
TBcd NullBcdZero();

// Text to decimal: optional blanks, optional sign, digits with at most one
// decimal separator, optional exponent (E or e, optional sign, digits).
// Leading integer zeros are not counted; more than 64 significant digits, or
// more than 63 places, is refused. The failing form returns false and leaves
// `out` untouched; the raising form raises EConvertError.
bool TryStrToBcd(const std::string& text, TBcd& out);
bool TryStrToBcd(const std::string& text, TBcd& out, const TFormatSettings& fs);
TBcd StrToBcd(const std::string& text);
TBcd StrToBcd(const std::string& text, const TFormatSettings& fs);

// Decimal to text: "-" for a negative value, the integer digits (at least
// "0"), then the separator and all Places digits when Places > 0.
std::string BcdToStr(const TBcd& value);
std::string BcdToStr(const TBcd& value, const TFormatSettings& fs);

// -1, 0, 1 by value (precision and places do not matter: 1.50 equals 1.5).
int BcdCompare(const TBcd& a, const TBcd& b);
bool IsBcdNegative(const TBcd& value);
bool IsBcdZero(const TBcd& value);

// Decimal to float: the digits summed one by one in 80-bit arithmetic, then
// divided by 10^Places.
long double BcdToExtended(const TBcd& value);
double BcdToDouble(const TBcd& value);

// Float to decimal through the float's general text (15 significant digits,
// the exponent form accepted); NaN and infinities raise EConvertError.
TBcd DoubleToBcd(double value);
// Currency (value x 10000 as int64) to a decimal with 4 places.
TBcd CurrencyToBcd(int64_t scaled);
TBcd Int64ToBcd(int64_t value);
TBcd UInt64ToBcd(uint64_t value);

}  // namespace tavrin

// Conversions between decimal text and the 16-byte IEEE 754-2008 decimal128
// value in its binary integer decimal form, as BSON carries it (low word
// first on the wire, each word little-endian).
//
// Text to value is exact: a text the 34 significant digits and the exponent
// range -6176..6111 cannot hold without losing a non-zero digit fails, as do
// empty texts, stray or trailing characters and malformed exponents; a
// failure leaves the NaN pattern. Zeros clamp their exponent into range.
// Value to text accepts every bit pattern; non-canonical significands print
// as zero with their exponent.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::json {

struct TDecimal128 {
  uint64_t Low = 0;   // bits 0-63
  uint64_t High = 0;  // bits 64-127: sign, combination, exponent, top of the significand
};

constexpr uint64_t kDecimal128InfinityHigh = 0x7800000000000000ULL;
constexpr uint64_t kDecimal128NaNHigh = 0x7C00000000000000ULL;
constexpr uint64_t kDecimal128SignBit = 0x8000000000000000ULL;

std::string Decimal128ToString(uint64_t Low, uint64_t High);
// True and the value, or false and the NaN pattern. Never raises.
bool StringToDecimal128(const std::string& Text, TDecimal128& Value);

// The full 128-bit product of A and B.
void Multiply64x64(uint64_t A, uint64_t B, uint64_t& High, uint64_t& Low) noexcept;
// Divides the 128-bit number in Parts (most significant word first) by 10^9
// in place and returns the remainder.
uint32_t DivideBy1E9(uint32_t (&Parts)[4]) noexcept;

}  // namespace tavrin::json

// Comparison options and the text, byte and variant comparisons under the
// record-set data model's typed field comparison. Results are -1, 0 or 1.
// 8-bit text is UTF-8 and 16-bit text UTF-16; the locale-aware forms go
// through the locale layer, the ordinal forms compare code units unsigned.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/rtl_types.h"
#include "base/rtl_variant.h"

namespace tavrin {

enum TCompareOption : uint8_t {
  coCaseInsensitive = 0,
  coPartialKey = 1,
  coPartialCompare = 2,
  coOrdinalCompare = 3,
  coInvertNullOrder = 4,
};
// Bit i is the member of ordinal i.
using TCompareOptions = uint8_t;
constexpr TCompareOptions CompareOptionBit(TCompareOption o) noexcept { return static_cast<TCompareOptions>(1u << o); }
constexpr bool HasCompareOption(TCompareOptions s, TCompareOption o) noexcept { return (s & CompareOptionBit(o)) != 0; }

// coPartialCompare: 0 when S1 occurs in S2, else 1. coPartialKey: S1
// against the first length(S1) characters of S2 (1 when S2 is shorter).
// Otherwise ordinal, case-insensitive or case-sensitive.
int CompareStrings(std::string_view S1, std::string_view S2, TCompareOptions Options);
int CompareWideStrings(std::u16string_view S1, std::u16string_view S2, TCompareOptions Options);
// Unsigned bytes; the shorter is smaller when one is a prefix.
int CompareBinary(const void* V1, int32_t Len1, const void* V2, int32_t Len2, TCompareOptions Options);
// The variant comparison of the data model (byte arrays, numbers, texts,
// then the kind codes).
int CompareVariants(const Variant& V1, const Variant& V2);

}  // namespace tavrin

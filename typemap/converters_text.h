// The rules by which a text (UTF-8) becomes a number, truth value, date or
// time: what the converters from the four text types apply, and what the
// converters from other text holders (memos) apply to their text.
// Rules kept:
//  - the text is trimmed of codes below 33 at both ends; numbers read only
//    the first 255 characters;
//  - integers: decimal, or hexadecimal after "$", "x", "X", "0x", "0X",
//    octal after "&", binary after "%", with an optional sign; else a float
//    text truncated toward zero;
//  - floats: sign, digits with at most one ".", exponent; a text with ","
//    (or the thousands separator) is refused, as are NAN and INF;
//  - a failed conversion without IgnoreConvertErrors leaves Dest as it was
//    (time stamps and decimals included); with it the clipped or default
//    value is written; the later status of two problems is returned;
//  - nothing raises for bad text.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "base/encoding.h"
#include "base/rtl_types.h"
#include "memdata/data_types.h"

namespace tavrin {

// Text into the value of DestType at ConvertInfo.Dest, for DestType one of
// the integer, float, dtCurrency, dtBCD, dtFMTBCD, dtBoolean, dtDate,
// dtTime, dtDateTime, dtSQLTimeStamp and dtSQLTimeStampOffset codes (any
// other gives csInvalidDataMapping and writes nothing). Reads DestLen and
// DestScale (decimals), IgnoreConvertErrors and nothing else of the record;
// Format is the date, time or date-time format (empty: the defaults).
TConvertStatus ConvertTextValue(const std::string& Text, TDataType DestType, TConvertInfo& ConvertInfo,
                                const std::string& Format);

// How the converters read their source: dtString and dtWideString cells
// hold the characters, dtExtString and dtExtWideString cells the pointer to
// them (nil: the empty text). Pointers may be unaligned; wide characters
// are copied out bytewise.
namespace textconv {

template <TDataType S>
inline constexpr bool kWideSource = S == dtWideString || S == dtExtWideString;

template <TDataType S>
const void* SourceChars(const TConvertInfo& ConvertInfo) noexcept {
  static_assert(S == dtString || S == dtExtString || S == dtWideString || S == dtExtWideString);
  if constexpr (S == dtString || S == dtWideString) {
    return ConvertInfo.Source;
  } else {
    const void* p = nullptr;
    if (ConvertInfo.Source) std::memcpy(&p, ConvertInfo.Source, sizeof p);
    return p;
  }
}

// Count code units of a wide source (Count <= 0 or no characters: empty).
inline WideString ReadWide(const void* Chars, int32_t Count) {
  if (!Chars || Count <= 0) return {};
  WideString w(static_cast<size_t>(Count), u'\0');
  std::memcpy(w.data(), Chars, static_cast<size_t>(Count) * sizeof(WideChar));
  return w;
}

// The SourceLen characters of the source as UTF-8 (wide text encoded).
template <TDataType S>
std::string SourceText(const TConvertInfo& ConvertInfo) {
  const void* p = SourceChars<S>(ConvertInfo);
  const int32_t n = ConvertInfo.SourceLen;
  if (!p || n <= 0) return {};
  if constexpr (kWideSource<S>)
    return Utf8EncodeWide(ReadWide(p, n));
  else
    return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

// The SourceLen characters of the source as UTF-16 (8-bit text decoded).
template <TDataType S>
WideString SourceWideText(const TConvertInfo& ConvertInfo) {
  if constexpr (kWideSource<S>)
    return ReadWide(SourceChars<S>(ConvertInfo), ConvertInfo.SourceLen);
  else
    return Utf8DecodeToWide(SourceText<S>(ConvertInfo));
}

}  // namespace textconv

}  // namespace tavrin

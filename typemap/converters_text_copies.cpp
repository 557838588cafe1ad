// The converters from the four text types into text, byte arrays, large
// objects, variants and GUID text: copies of a part of the source (from
// SourceOffset) to a position of the destination (DestOffset), cut to the
// destination's room.
// Invariants:
//  - a copy that does not fit writes nothing unless IgnoreConvertErrors is
//    set, and then only what fits;
//  - 8-bit text made from wide text is valid UTF-8: a cut never splits a
//    character, and a copy never starts inside one;
//  - bytes of wide text are the UTF-16 code units, low byte first;
//  - a heap destination gets a new block and gives its old one back only
//    when it is written;
//  - a blob with a positive limit and no room left is not written.
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "base/encoding.h"
#include "base/rtl_exception.h"
#include "base/rtl_variant.h"
#include "memdata/shared_object.h"
#include "typemap/converters_text.h"
#include "typemap/numeric_converter_steps.h"

namespace tavrin {

namespace {

using Prim = TDataConverterPrimitives;
using textconv::kWideSource;
using textconv::SourceChars;

int32_t Clamp(int32_t Value, int32_t Low, int32_t High) noexcept {
  return Value < Low ? Low : (Value > High ? High : Value);
}

bool IsUtf8Continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// ---- text copies ------------------------------------------------------------

// Same width: the characters as they stand, a negative SourceLen measured
// up to the first zero character.
template <TDataType S, TDataType D>
TConvertStatus SameWidthCopy(TConvertInfo& c) {
  using Ch = std::conditional_t<kWideSource<S>, WideChar, char>;
  static const Ch kEmpty[1] = {0};
  const Ch* text = static_cast<const Ch*>(SourceChars<S>(c));
  if (!text) {
    text = kEmpty;
    c.SourceLen = 0;
  }
  const int32_t offset = c.SourceOffset < 0 ? 0 : c.SourceOffset;
  const bool ignore = c.IgnoreConvertErrors;
  if constexpr (D == dtString || D == dtWideString) {
    if constexpr (kWideSource<S>)
      return Prim::CopyWideToBuffer(text, offset, c.SourceLen, c.Dest, c.DestOffset, c.DestLen, ignore);
    else
      return Prim::CopyAnsiToBuffer(text, offset, c.SourceLen, c.Dest, c.DestOffset, c.DestLen, ignore);
  } else {
    TStringHeap& heap = numconv::HeapOf(c);
    if constexpr (kWideSource<S>)
      return Prim::CopyWideToHeap(heap, text, offset, c.SourceLen, c.Dest, c.DestOffset, c.DestLen, ignore);
    else
      return Prim::CopyAnsiToHeap(heap, text, offset, c.SourceLen, c.Dest, c.DestOffset, c.DestLen, ignore);
  }
}

// 8-bit text into a wide destination: decoded, then copied in code units.
template <TDataType S, TDataType D>
TConvertStatus AnsiToWideCopy(TConvertInfo& c) {
  const WideString text = textconv::SourceWideText<S>(c);
  c.SourceLen = static_cast<int32_t>(text.size());
  const int32_t offset = Clamp(c.SourceOffset, 0, c.SourceLen);
  const bool ignore = c.IgnoreConvertErrors;
  if constexpr (D == dtWideString)
    return Prim::CopyWideToBuffer(text.c_str(), offset, c.SourceLen, c.Dest, c.DestOffset, c.DestLen, ignore);
  else
    return Prim::CopyWideToHeap(numconv::HeapOf(c), text.c_str(), offset, c.SourceLen, c.Dest, c.DestOffset,
                                c.DestLen, ignore);
}

// Wide text into an 8-bit destination: encoded to UTF-8, offsets and counts
// in bytes. The tail of a character the offset falls into is skipped; an
// ignored cut stops before the character it would split. SourceLen is the
// length after the start, DestLen what was written.
template <TDataType S, TDataType D>
TConvertStatus WideToAnsiCopy(TConvertInfo& c) {
  const std::string whole = textconv::SourceText<S>(c);
  size_t start = static_cast<size_t>(Clamp(c.SourceOffset, 0, static_cast<int32_t>(whole.size())));
  while (start < whole.size() && IsUtf8Continuation(whole[start])) ++start;
  const std::string text = whole.substr(start);
  const int32_t remaining = static_cast<int32_t>(text.size());
  const bool ignore = c.IgnoreConvertErrors;
  int32_t count = remaining;
  TConvertStatus cut = csSuccess;
  const int32_t room = c.DestLen - c.DestOffset;
  if (ignore && room >= 0 && room < remaining) {
    count = room;
    while (count > 0 && IsUtf8Continuation(text[static_cast<size_t>(count)])) --count;
    cut = csStringTruncated;
  }
  TConvertStatus st;
  if constexpr (D == dtString)
    st = Prim::CopyAnsiToBuffer(text.c_str(), 0, count, c.Dest, c.DestOffset, c.DestLen, ignore);
  else
    st = Prim::CopyAnsiToHeap(numconv::HeapOf(c), text.c_str(), 0, count, c.Dest, c.DestOffset, c.DestLen, ignore);
  c.SourceLen = remaining;
  return Prim::MaxStatus(cut, st);
}

template <TDataType S, TDataType D>
TConvertStatus TextCopy(TConvertInfo& c) {
  constexpr bool wideDest = D == dtWideString || D == dtExtWideString;
  if constexpr (kWideSource<S> == wideDest)
    return SameWidthCopy<S, D>(c);
  else if constexpr (wideDest)
    return AnsiToWideCopy<S, D>(c);
  else
    return WideToAnsiCopy<S, D>(c);
}

// ---- byte copies ----------------------------------------------------------------

// The source bytes: the 8-bit characters, or the code units low byte first.
template <TDataType S>
std::vector<uint8_t> SourceBytes(const TConvertInfo& c) {
  const void* p = SourceChars<S>(c);
  if (!p || c.SourceLen <= 0) return {};
  if constexpr (kWideSource<S>) {
    const WideString w = textconv::ReadWide(p, c.SourceLen);
    std::vector<uint8_t> out;
    out.reserve(w.size() * 2);
    for (WideChar ch : w) {
      out.push_back(static_cast<uint8_t>(ch & 0xFF));
      out.push_back(static_cast<uint8_t>(ch >> 8));
    }
    return out;
  } else {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + c.SourceLen);
  }
}

// SourceOffset counts bytes. A DestOffset beyond the room writes nothing.
template <TDataType S, TDataType D>
TConvertStatus ByteCopy(TConvertInfo& c) {
  const std::vector<uint8_t> bytes = SourceBytes<S>(c);
  const int32_t total = static_cast<int32_t>(bytes.size());
  const int32_t offset = Clamp(c.SourceOffset, 0, total);
  const bool ignore = c.IgnoreConvertErrors;
  const int32_t room = c.DestLen - c.DestOffset;
  if (room < 0) {
    c.SourceLen = total - offset;
    if (!ignore) c.DestLen = room;
    return csBinaryTruncated;
  }
  static const uint8_t kNone[1] = {0};
  const uint8_t* data = bytes.empty() ? kNone : bytes.data();
  int32_t len = total;
  TConvertStatus st;
  if constexpr (D == dtBytes)
    st = Prim::CopyBytesToBuffer(data, offset, len, c.Dest, c.DestOffset, c.DestLen, ignore);
  else if constexpr (D == dtVarBytes)
    st = Prim::CopyBytesToVarBuffer(data, offset, len, c.Dest, c.DestOffset, c.DestLen, ignore);
  else if constexpr (D == dtExtBytes)
    st = Prim::CopyBytesToHeap(numconv::HeapOf(c), data, offset, len, c.Dest, c.DestOffset, c.DestLen, ignore);
  else
    st = Prim::CopyVarBytesToHeap(numconv::HeapOf(c), data, offset, len, c.Dest, c.DestOffset, c.DestLen, ignore);
  c.SourceLen = len;
  return st;
}

// ---- blob writers ----------------------------------------------------------------

enum class BlobWidth { Ansi, Wide, RawWide };

// Width 1 (8-bit memo), 2 (wide memo) or the raw UTF-16 bytes (no mode
// check). DestLen > 0 limits the object to DestLen characters from its
// start; no room left under a limit writes nothing.
template <TDataType S, BlobWidth W>
TConvertStatus BlobWrite(TConvertInfo& c) {
  const bool ignore = c.IgnoreConvertErrors;
  auto write = [&](const auto& text) {
    const int32_t length = static_cast<int32_t>(text.size());
    const int32_t offset = Clamp(c.SourceOffset, 0, length);
    if (c.DestLen > 0 && c.DestLen - c.DestOffset <= 0 && offset < length) {
      c.SourceLen = length - offset;
      c.DestLen -= c.DestOffset;
      return csStringTruncated;
    }
    int32_t sourceLen = 0;
    const int32_t limit = c.DestLen;
    TConvertStatus st;
    if constexpr (W == BlobWidth::Ansi)
      st = Prim::CopyAnsiToBlob(text, offset, sourceLen, c.Dest, c.DestOffset, c.DestLen, ignore);
    else
      st = Prim::CopyWideToBlob(text, offset, sourceLen, c.Dest, c.DestOffset, c.DestLen, ignore,
                                W == BlobWidth::Wide);
    if (st != csSuccess && !ignore) c.DestLen = limit - c.DestOffset;
    c.SourceLen = sourceLen;
    return st;
  };
  if constexpr (W == BlobWidth::Ansi)
    return write(textconv::SourceText<S>(c));
  else
    return write(textconv::SourceWideText<S>(c));
}

// ---- variants and GUIDs -----------------------------------------------------------

// The whole text, as an 8-bit or a wide string variant by the source.
template <TDataType S>
TConvertStatus ToVariant(TConvertInfo& c) {
  if constexpr (kWideSource<S>)
    return numconv::PutVariant(c, Variant(textconv::SourceWideText<S>(c)));
  else
    return numconv::PutVariant(c, Variant(textconv::SourceText<S>(c)));
}

template <TDataType S>
TConvertStatus ToGuid(TConvertInfo& c) {
  const std::string text = textconv::SourceText<S>(c);
  c.SourceLen = static_cast<int32_t>(text.size());
  return Prim::TextToGuid(text, c.SourceLen, c.Dest, c.DestLen, c.IgnoreConvertErrors);
}

}  // namespace

#define TAVRIN_TEXT_TARGETS(Source, S)                                                                          \
  TConvertStatus TDataConverters::Source##ToString(TConvertInfo& c) { return TextCopy<S, dtString>(c); }       \
  TConvertStatus TDataConverters::Source##ToExtString(TConvertInfo& c) { return TextCopy<S, dtExtString>(c); } \
  TConvertStatus TDataConverters::Source##ToWideString(TConvertInfo& c) { return TextCopy<S, dtWideString>(c); } \
  TConvertStatus TDataConverters::Source##ToExtWideString(TConvertInfo& c) {                                  \
    return TextCopy<S, dtExtWideString>(c);                                                                   \
  }                                                                                                           \
  TConvertStatus TDataConverters::Source##ToBytes(TConvertInfo& c) { return ByteCopy<S, dtBytes>(c); }         \
  TConvertStatus TDataConverters::Source##ToVarBytes(TConvertInfo& c) { return ByteCopy<S, dtVarBytes>(c); }   \
  TConvertStatus TDataConverters::Source##ToExtBytes(TConvertInfo& c) { return ByteCopy<S, dtExtBytes>(c); }   \
  TConvertStatus TDataConverters::Source##ToExtVarBytes(TConvertInfo& c) {                                    \
    return ByteCopy<S, dtExtVarBytes>(c);                                                                     \
  }                                                                                                           \
  TConvertStatus TDataConverters::Source##ToMemo(TConvertInfo& c) { return BlobWrite<S, BlobWidth::Ansi>(c); } \
  TConvertStatus TDataConverters::Source##ToWideMemo(TConvertInfo& c) {                                       \
    return BlobWrite<S, BlobWidth::Wide>(c);                                                                  \
  }                                                                                                           \
  TConvertStatus TDataConverters::Source##ToVariant(TConvertInfo& c) { return ToVariant<S>(c); }               \
  TConvertStatus TDataConverters::Source##ToGuid(TConvertInfo& c) { return ToGuid<S>(c); }

TAVRIN_TEXT_TARGETS(String, dtString)
TAVRIN_TEXT_TARGETS(ExtString, dtExtString)
TAVRIN_TEXT_TARGETS(WideString, dtWideString)
TAVRIN_TEXT_TARGETS(ExtWideString, dtExtWideString)

#undef TAVRIN_TEXT_TARGETS

// Wide text into a binary large object: its UTF-16 bytes, the blob's mode
// left as it is. (8-bit text reaches dtBlob through the memo writer.)
TConvertStatus TDataConverters::WideStringToBlob(TConvertInfo& c) {
  return BlobWrite<dtWideString, BlobWidth::RawWide>(c);
}
TConvertStatus TDataConverters::ExtWideStringToBlob(TConvertInfo& c) {
  return BlobWrite<dtExtWideString, BlobWidth::RawWide>(c);
}

}  // namespace tavrin

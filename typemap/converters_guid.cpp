// The converters from GUID text (dtGuid: 8-bit characters, normally
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" and a zero byte) into text and
// byte arrays.
// Invariants:
//  - text into bytes accepts only 32 hexadecimal digits grouped 8-4-4-4-12,
//    braces optional; anything else is csInvalidGUIDValue (16 zero bytes
//    when ignoring), never partial bytes;
//  - the bytes follow the text order (first digit pair = first byte), the
//    form the byte-array converters write GUID text in;
//  - a destination of less than 16 bytes is csBinaryTruncated (zeros when
//    ignoring).
#include <cstring>
#include <string>

#include "base/encoding.h"
#include "typemap/converters_blob.h"
#include "typemap/numeric_converter_steps.h"

namespace tavrin {

namespace {

using Prim = TDataConverterPrimitives;

// The SourceLen characters of the text; a negative length runs to the zero
// byte.
std::string GuidText(const TConvertInfo& c) {
  const char* p = static_cast<const char*>(c.Source);
  if (!p) return {};
  if (c.SourceLen < 0) return std::string(p);
  return std::string(p, static_cast<size_t>(c.SourceLen));
}

bool IsHex(char ch) noexcept {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

bool WellFormedGuid(const std::string& Text) noexcept {
  std::string_view t = Text;
  if (t.size() == 38) {
    if (t.front() != '{' || t.back() != '}') return false;
    t = t.substr(1, 36);
  }
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !IsHex(t[i])) return false;
  }
  return true;
}

// The 16 bytes of the text into Dest with Room bytes of space.
TConvertStatus DecodeGuid(const std::string& Text, void* Dest, int32_t Room, bool Ignore) {
  if (Room >= 16 && !WellFormedGuid(Text)) {
    if (Ignore) std::memset(Dest, 0, 16);
    return csInvalidGUIDValue;
  }
  return Prim::GuidTextToBytes(Text.data(), static_cast<int32_t>(Text.size()), Dest, Room, Ignore);
}

template <TDataType D>
TConvertStatus GuidWide(TConvertInfo& c) {
  const WideString text = Utf8DecodeToWide(GuidText(c));
  c.SourceLen = static_cast<int32_t>(text.size());
  if constexpr (D == dtWideString)
    return Prim::CopyWideToBuffer(text.c_str(), 0, c.SourceLen, c.Dest, c.DestOffset, c.DestLen,
                                  c.IgnoreConvertErrors);
  else
    return Prim::CopyWideToHeap(numconv::HeapOf(c), text.c_str(), 0, c.SourceLen, c.Dest, c.DestOffset, c.DestLen,
                                c.IgnoreConvertErrors);
}

// Heap destinations: decoded into a temporary, then the byte copy with the
// room DestLen - DestOffset.
template <TDataType D>
TConvertStatus GuidHeapBytes(TConvertInfo& c) {
  uint8_t bytes[16];
  const TConvertStatus st = DecodeGuid(GuidText(c), bytes, 16, c.IgnoreConvertErrors);
  if (st != csSuccess && !c.IgnoreConvertErrors) return st;
  const int32_t sourceOffset = c.SourceOffset;
  c.SourceOffset = 0;
  const TConvertStatus copy = byteconv::CopyBytesInto(D, c, bytes, 16);
  c.SourceOffset = sourceOffset;
  c.SourceLen = 16;
  return st != csSuccess ? st : copy;
}

}  // namespace

// Text: the 8-bit forms copy as a dtString source does.
TConvertStatus TDataConverters::GuidToString(TConvertInfo& c) { return StringToString(c); }
TConvertStatus TDataConverters::GuidToExtString(TConvertInfo& c) { return StringToExtString(c); }
TConvertStatus TDataConverters::GuidToWideString(TConvertInfo& c) { return GuidWide<dtWideString>(c); }
TConvertStatus TDataConverters::GuidToExtWideString(TConvertInfo& c) { return GuidWide<dtExtWideString>(c); }

TConvertStatus TDataConverters::GuidToBytes(TConvertInfo& c) {
  const TConvertStatus st = DecodeGuid(GuidText(c), c.Dest, c.DestLen, c.IgnoreConvertErrors);
  c.SourceLen = 16;
  return st;
}

TConvertStatus TDataConverters::GuidToVarBytes(TConvertInfo& c) {
  uint8_t* out = static_cast<uint8_t*>(c.Dest);
  const TConvertStatus st = DecodeGuid(GuidText(c), out + 2, c.DestLen, c.IgnoreConvertErrors);
  const int32_t len = st == csSuccess ? 16 : 0;
  numconv::Store<uint16_t>(out, static_cast<uint16_t>(len));
  c.SourceLen = len;
  return st;
}

TConvertStatus TDataConverters::GuidToExtBytes(TConvertInfo& c) { return GuidHeapBytes<dtExtBytes>(c); }
TConvertStatus TDataConverters::GuidToExtVarBytes(TConvertInfo& c) { return GuidHeapBytes<dtExtVarBytes>(c); }

}  // namespace tavrin

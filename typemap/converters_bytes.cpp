// The converters from the four byte arrays (dtBytes, dtVarBytes, dtExtBytes,
// dtExtVarBytes): byte images into numbers, booleans, dates and time stamps,
// 8-bit and UTF-16 text, other byte arrays, variant byte arrays, raw blob
// writes and GUID text.
// Invariants:
//  - a value is read within its length: L from SourceLen (dtBytes,
//    dtExtBytes) or the signed 16-bit length in front of the bytes (a
//    negative one reads as empty; the GUID members take it unsigned); a
//    heap-held value without a buffer is empty;
//  - a fixed-size destination receives a refused image only when
//    IgnoreConvertErrors is set (dtBoolean always receives true or false);
//  - a byte copy whose DestOffset lies beyond DestLen writes nothing.
#include <cstring>
#include <string>

#include "base/rtl_exception.h"
#include "base/rtl_variant.h"
#include "memdata/shared_object.h"
#include "typemap/converters_blob.h"
#include "typemap/numeric_converter_steps.h"

namespace tavrin {

namespace {

using Prim = TDataConverterPrimitives;
using imageconv::TImage;
using imageconv::TImageTarget;

// Where the bytes of a source value are and how many there are.
struct TByteValue {
  const uint8_t* Data;
  int32_t Length;
};

template <TDataType S>
TByteValue ReadSource(const TConvertInfo& c, bool UnsignedLength = false) {
  static_assert(S == dtBytes || S == dtVarBytes || S == dtExtBytes || S == dtExtVarBytes);
  const uint8_t* p = static_cast<const uint8_t*>(c.Source);
  if constexpr (S == dtExtBytes || S == dtExtVarBytes) p = p ? numconv::Load<const uint8_t*>(p) : nullptr;
  static const uint8_t kNone[1] = {0};
  if (!p) return {kNone, 0};
  if constexpr (S == dtBytes || S == dtExtBytes) {
    return {p, c.SourceLen < 0 ? 0 : c.SourceLen};
  } else {
    int32_t len = UnsignedLength ? numconv::Load<uint16_t>(p) : numconv::Load<int16_t>(p);
    if (len < 0) len = 0;
    return {p + 2, len};
  }
}

// ---- byte image ------------------------------------------------------------------

// Exactly the destination's width, from the value's first byte; any other
// length (0 too) is csInvalidBinaryValue, copied as far as it goes only when
// ignoring.
template <TDataType S, TDataType D>
TConvertStatus BytesImage(TConvertInfo& c) {
  constexpr TImageTarget target = imageconv::ImageTarget(D);
  static_assert(target.Width > 0);
  const TByteValue v = ReadSource<S>(c);
  TImage image;
  imageconv::StartImage(image, target, c.Dest);
  TConvertStatus st = csSuccess;
  if (v.Length == target.Width) {
    std::memcpy(image.Bytes, v.Data, static_cast<size_t>(target.Width));
  } else {
    st = csInvalidBinaryValue;
    if (c.IgnoreConvertErrors && v.Length > 0)
      std::memcpy(image.Bytes, v.Data, static_cast<size_t>(v.Length < target.Width ? v.Length : target.Width));
  }
  return imageconv::FinishImage(image, target, st, c.Dest, c.IgnoreConvertErrors);
}

// ---- text -------------------------------------------------------------------------

constexpr bool IsPlainBytes(TDataType S) { return S == dtBytes || S == dtExtBytes; }

// 8-bit text: dtBytes and dtExtBytes drop trailing zero bytes, the
// length-prefixed forms keep every byte.
template <TDataType S, TDataType D>
TConvertStatus BytesAnsiText(TConvertInfo& c) {
  const TByteValue v = ReadSource<S>(c);
  int32_t len = v.Length;
  std::string text;
  if constexpr (IsPlainBytes(S))
    Prim::BytesToAnsiText(v.Data, len, text);
  else
    text.assign(reinterpret_cast<const char*>(v.Data), static_cast<size_t>(len));
  c.SourceLen = len;
  const int32_t offset = c.SourceOffset < 0 ? 0 : c.SourceOffset;
  if constexpr (D == dtString)
    return Prim::CopyAnsiToBuffer(text.c_str(), offset, c.SourceLen, c.Dest, c.DestOffset, c.DestLen,
                                  c.IgnoreConvertErrors);
  else
    return Prim::CopyAnsiToHeap(numconv::HeapOf(c), text.c_str(), offset, c.SourceLen, c.Dest, c.DestOffset,
                                c.DestLen, c.IgnoreConvertErrors);
}

// UTF-16 text, low byte first: dtBytes and dtExtBytes keep an odd non-zero
// last byte as a unit and drop trailing zero units; the length-prefixed forms
// give (L + 1) / 2 units and drop nothing.
template <TDataType S, TDataType D>
TConvertStatus BytesWideText(TConvertInfo& c) {
  const TByteValue v = ReadSource<S>(c);
  int32_t len = v.Length;
  WideString text;
  if constexpr (IsPlainBytes(S)) {
    Prim::BytesToWideText(v.Data, len, text);
  } else {
    const int32_t units = (len + 1) / 2;
    text.assign(static_cast<size_t>(units), u'\0');
    for (int32_t i = 0; i < units; ++i) {
      const uint8_t hi = 2 * i + 1 < len ? v.Data[2 * i + 1] : 0;
      text[static_cast<size_t>(i)] = static_cast<WideChar>(v.Data[2 * i] | (hi << 8));
    }
    len = units;
  }
  c.SourceLen = len;
  const int32_t offset = c.SourceOffset < 0 ? 0 : c.SourceOffset;
  if constexpr (D == dtWideString)
    return Prim::CopyWideToBuffer(text.c_str(), offset, c.SourceLen, c.Dest, c.DestOffset, c.DestLen,
                                  c.IgnoreConvertErrors);
  else
    return Prim::CopyWideToHeap(numconv::HeapOf(c), text.c_str(), offset, c.SourceLen, c.Dest, c.DestOffset,
                                c.DestLen, c.IgnoreConvertErrors);
}

}  // namespace

namespace byteconv {

// The byte copy of a value of Length bytes into a byte-array destination.
// A negative room (DestOffset beyond DestLen) is csBinaryTruncated and
// writes nothing. Shared with the variant and GUID converters.
TConvertStatus CopyBytesInto(TDataType D, TConvertInfo& c, const uint8_t* Data, int32_t Length) {
  const bool ignore = c.IgnoreConvertErrors;
  const int32_t offset = c.SourceOffset < 0 ? 0 : (c.SourceOffset > Length ? Length : c.SourceOffset);
  if (c.DestLen - c.DestOffset < 0) {
    c.SourceLen = Length - offset;
    return csBinaryTruncated;
  }
  int32_t len = Length;
  TConvertStatus st;
  switch (D) {
    case dtBytes:
      st = Prim::CopyBytesToBuffer(Data, offset, len, c.Dest, c.DestOffset, c.DestLen, ignore);
      break;
    case dtVarBytes:
      st = Prim::CopyBytesToVarBuffer(Data, offset, len, c.Dest, c.DestOffset, c.DestLen, ignore);
      break;
    case dtExtBytes:
      st = Prim::CopyBytesToHeap(numconv::HeapOf(c), Data, offset, len, c.Dest, c.DestOffset, c.DestLen, ignore);
      break;
    case dtExtVarBytes:
      st = Prim::CopyVarBytesToHeap(numconv::HeapOf(c), Data, offset, len, c.Dest, c.DestOffset, c.DestLen, ignore);
      break;
    default:
      return csInvalidDataMapping;
  }
  c.SourceLen = len;
  return st;
}

// The raw blob write: DestLen > 0 limits the object to DestLen bytes from
// its start; DestOffset 0 replaces the content, else it is written from
// DestOffset on. The unicode flag of the object is left as it is.
TConvertStatus WriteBytesToBlob(TConvertInfo& c, const uint8_t* Data, int32_t Length) {
  int32_t len = Length;
  const int32_t offset = c.SourceOffset < 0 ? 0 : (c.SourceOffset > Length ? Length : c.SourceOffset);
  const TConvertStatus st =
      Prim::CopyBytesToBlob(Data, offset, len, c.Dest, c.DestOffset, c.DestLen, c.IgnoreConvertErrors);
  c.SourceLen = len;
  return st;
}

// The bytes after SourceOffset as a variant byte array.
TConvertStatus PutBytesVariant(TConvertInfo& c, const uint8_t* Data, int32_t Length) {
  const int32_t offset = c.SourceOffset < 0 ? 0 : c.SourceOffset;
  int32_t n = Length - offset;
  if (n < 0) n = 0;
  Variant value = VarArrayCreate(0, n - 1, varByte);
  if (n > 0) std::memcpy(value.MutableBytes().data(), Data + offset, static_cast<size_t>(n));
  numconv::PutVariant(c, std::move(value));
  c.SourceLen = n;
  return csSuccess;
}

}  // namespace byteconv

namespace {

using byteconv::CopyBytesInto;
using byteconv::PutBytesVariant;
using byteconv::WriteBytesToBlob;

template <TDataType S, TDataType D>
TConvertStatus BytesCopy(TConvertInfo& c) {
  const TByteValue v = ReadSource<S>(c);
  return CopyBytesInto(D, c, v.Data, v.Length);
}

template <TDataType S>
TConvertStatus BytesVariant(TConvertInfo& c) {
  const TByteValue v = ReadSource<S>(c);
  return PutBytesVariant(c, v.Data, v.Length);
}

template <TDataType S>
TConvertStatus BytesBlob(TConvertInfo& c) {
  const TByteValue v = ReadSource<S>(c);
  return WriteBytesToBlob(c, v.Data, v.Length);
}

// 16 bytes as the braced upper-case GUID text, digits in stored byte order.
template <TDataType S>
TConvertStatus BytesGuid(TConvertInfo& c) {
  const TByteValue v = ReadSource<S>(c, true);
  const TConvertStatus st = Prim::GuidBytesToText(v.Data, v.Length, c.Dest, c.DestLen, c.IgnoreConvertErrors);
  if (st == csSuccess || c.IgnoreConvertErrors) c.SourceLen = 38;
  return st;
}

}  // namespace

#define TAVRIN_BYTES_IMAGE(Source, S, Name) \
  TConvertStatus TDataConverters::Source##To##Name(TConvertInfo& c) { return BytesImage<S, dt##Name>(c); }

#define TAVRIN_BYTES_SOURCE(Source, S)                                                                         \
  TAVRIN_BYTES_IMAGE(Source, S, Boolean)                                                                       \
  TAVRIN_BYTES_IMAGE(Source, S, Int8)                                                                          \
  TAVRIN_BYTES_IMAGE(Source, S, UInt8)                                                                         \
  TAVRIN_BYTES_IMAGE(Source, S, Int16)                                                                         \
  TAVRIN_BYTES_IMAGE(Source, S, UInt16)                                                                        \
  TAVRIN_BYTES_IMAGE(Source, S, Int32)                                                                         \
  TAVRIN_BYTES_IMAGE(Source, S, UInt32)                                                                        \
  TAVRIN_BYTES_IMAGE(Source, S, Int64)                                                                         \
  TAVRIN_BYTES_IMAGE(Source, S, UInt64)                                                                        \
  TAVRIN_BYTES_IMAGE(Source, S, Single)                                                                        \
  TAVRIN_BYTES_IMAGE(Source, S, Float)                                                                         \
  TAVRIN_BYTES_IMAGE(Source, S, Extended)                                                                      \
  TAVRIN_BYTES_IMAGE(Source, S, BCD)                                                                           \
  TAVRIN_BYTES_IMAGE(Source, S, FMTBCD)                                                                        \
  TAVRIN_BYTES_IMAGE(Source, S, Date)                                                                          \
  TAVRIN_BYTES_IMAGE(Source, S, Time)                                                                          \
  TAVRIN_BYTES_IMAGE(Source, S, DateTime)                                                                      \
  TAVRIN_BYTES_IMAGE(Source, S, SQLTimeStamp)                                                                  \
  TAVRIN_BYTES_IMAGE(Source, S, SQLTimeStampOffset)                                                            \
  TConvertStatus TDataConverters::Source##ToString(TConvertInfo& c) { return BytesAnsiText<S, dtString>(c); }  \
  TConvertStatus TDataConverters::Source##ToExtString(TConvertInfo& c) {                                       \
    return BytesAnsiText<S, dtExtString>(c);                                                                   \
  }                                                                                                            \
  TConvertStatus TDataConverters::Source##ToWideString(TConvertInfo& c) {                                      \
    return BytesWideText<S, dtWideString>(c);                                                                  \
  }                                                                                                            \
  TConvertStatus TDataConverters::Source##ToExtWideString(TConvertInfo& c) {                                   \
    return BytesWideText<S, dtExtWideString>(c);                                                               \
  }                                                                                                            \
  TConvertStatus TDataConverters::Source##ToBytes(TConvertInfo& c) { return BytesCopy<S, dtBytes>(c); }        \
  TConvertStatus TDataConverters::Source##ToVarBytes(TConvertInfo& c) { return BytesCopy<S, dtVarBytes>(c); }  \
  TConvertStatus TDataConverters::Source##ToExtBytes(TConvertInfo& c) { return BytesCopy<S, dtExtBytes>(c); }  \
  TConvertStatus TDataConverters::Source##ToExtVarBytes(TConvertInfo& c) {                                     \
    return BytesCopy<S, dtExtVarBytes>(c);                                                                     \
  }                                                                                                            \
  TConvertStatus TDataConverters::Source##ToVariant(TConvertInfo& c) { return BytesVariant<S>(c); }            \
  TConvertStatus TDataConverters::Source##ToBlob(TConvertInfo& c) { return BytesBlob<S>(c); }                  \
  TConvertStatus TDataConverters::Source##ToGuid(TConvertInfo& c) { return BytesGuid<S>(c); }

TAVRIN_BYTES_SOURCE(Bytes, dtBytes)
TAVRIN_BYTES_SOURCE(VarBytes, dtVarBytes)
TAVRIN_BYTES_SOURCE(ExtBytes, dtExtBytes)
TAVRIN_BYTES_SOURCE(ExtVarBytes, dtExtVarBytes)

#undef TAVRIN_BYTES_SOURCE
#undef TAVRIN_BYTES_IMAGE

}  // namespace tavrin

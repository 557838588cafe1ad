// The byte image rule shared by the converters from large objects and from
// byte arrays: the stored bytes taken as the destination's own bytes
// (numbers, booleans, dates, times and time stamps), and the check each
// destination runs on the image.
// Invariants:
//  - the image is built in a temporary; the destination receives it only
//    when the image and its check passed or IgnoreConvertErrors is set, so a
//    refused value never leaves bytes behind (dtBoolean excepted: it always
//    receives true or false);
//  - a short image read under IgnoreConvertErrors keeps the destination's
//    other bytes (numbers, dates) or zeros (booleans, time stamps).
// Internal to typemap/: included only by the converter sources.
#pragma once

#include <cstdint>
#include <cstring>

#include "memdata/data_types.h"

namespace tavrin::imageconv {

// How a destination checks its image.
enum class TImageCheck : uint8_t { None, Boolean, Date, Time, DateTime, Stamp, StampOffset };

struct TImageTarget {
  int32_t Width;
  TImageCheck Check;
};

// Width and check of a fixed-size destination; Width 0 for any other type.
constexpr TImageTarget ImageTarget(TDataType D) noexcept {
  switch (D) {
    case dtInt8: case dtUInt8: return {1, TImageCheck::None};
    case dtInt16: case dtUInt16: return {2, TImageCheck::None};
    case dtBoolean: return {2, TImageCheck::Boolean};
    case dtInt32: case dtUInt32: case dtSingle: return {4, TImageCheck::None};
    case dtDate: return {4, TImageCheck::Date};
    case dtTime: return {4, TImageCheck::Time};
    case dtInt64: case dtUInt64: case dtFloat: case dtCurrency: case dtBCD: return {8, TImageCheck::None};
    case dtDateTime: return {8, TImageCheck::DateTime};
    case dtExtended: return {10, TImageCheck::None};
    case dtSQLTimeStamp: return {16, TImageCheck::Stamp};
    case dtSQLTimeStampOffset: return {20, TImageCheck::StampOffset};
    case dtFMTBCD: return {34, TImageCheck::None};
    default: return {0, TImageCheck::None};
  }
}

inline constexpr int32_t kMaxImageWidth = 34;

// The work area of one conversion: Bytes starts as the destination's
// current bytes (numbers, dates) or zeros (booleans, time stamps).
struct TImage {
  uint8_t Bytes[kMaxImageWidth];
};

inline void StartImage(TImage& Image, TImageTarget Target, const void* Dest) noexcept {
  std::memset(Image.Bytes, 0, sizeof Image.Bytes);
  const bool zeroStart =
      Target.Check == TImageCheck::Boolean || Target.Check == TImageCheck::Stamp || Target.Check == TImageCheck::StampOffset;
  if (!zeroStart) std::memcpy(Image.Bytes, Dest, static_cast<size_t>(Target.Width));
}

// The destination step after the image was read with status ImageStatus
// (csSuccess, or the source family's wrong-size status). Writes the image
// (or its replacement) to Dest as the check allows and returns the status.
TConvertStatus FinishImage(TImage& Image, TImageTarget Target, TConvertStatus ImageStatus, void* Dest,
                           bool IgnoreErrors);

}  // namespace tavrin::imageconv

namespace tavrin::byteconv {

// The byte copy of Length bytes at Data (from SourceOffset) into a dtBytes,
// dtVarBytes, dtExtBytes or dtExtVarBytes destination. A DestOffset beyond
// DestLen is csBinaryTruncated and writes nothing; SourceLen becomes the
// remainder (or what was copied).
TConvertStatus CopyBytesInto(TDataType D, TConvertInfo& ConvertInfo, const uint8_t* Data, int32_t Length);
// The raw write of the bytes from SourceOffset into the blob of the Dest slot.
TConvertStatus WriteBytesToBlob(TConvertInfo& ConvertInfo, const uint8_t* Data, int32_t Length);
// The bytes from SourceOffset as a variant byte array in the Dest slot.
TConvertStatus PutBytesVariant(TConvertInfo& ConvertInfo, const uint8_t* Data, int32_t Length);

}  // namespace tavrin::byteconv

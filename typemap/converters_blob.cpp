// The converters from the large objects (dtBlob, dtMemo, dtWideMemo): the
// byte image of a blob into numbers, booleans, dates and time stamps; memo
// and wide memo text through the text rules; text and byte copies of the
// stored bytes; a blob as a variant byte array. Also the destination step of
// the byte image rule that the byte-array converters share.
// Invariants:
//  - the source slot holds an assigned TBlob (else EAssertionFailed); a memo
//    is read only from an 8-bit blob and a wide memo only from a unicode one;
//  - a fixed-size destination receives a refused image only when
//    IgnoreConvertErrors is set (dtBoolean always receives true or false);
//  - a byte copy whose DestOffset lies beyond DestLen writes nothing.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/byte_conv.h"
#include "base/encoding.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "base/rtl_variant.h"
#include "memdata/blob.h"
#include "memdata/shared_object.h"
#include "memdata/sql_timestamp.h"
#include "typemap/converters_blob.h"
#include "typemap/converters_text.h"
#include "typemap/numeric_converter_steps.h"

namespace tavrin {

namespace imageconv {

namespace {

// A dtDateTime value (milliseconds as a float) splits into a day count and
// the milliseconds of the day, both of which must come out non-negative.
bool ValidMillisecondValue(double Value) noexcept {
  if (!std::isfinite(Value)) return false;
  const double m = std::trunc(Value);
  if (m < 0.0) return false;
  return m / MSecsPerDay < static_cast<double>(std::numeric_limits<int32_t>::max());
}

}  // namespace

TConvertStatus FinishImage(TImage& Image, TImageTarget Target, TConvertStatus ImageStatus, void* Dest,
                           bool IgnoreErrors) {
  const bool imageOk = ImageStatus == csSuccess;
  const size_t width = static_cast<size_t>(Target.Width);
  switch (Target.Check) {
    case TImageCheck::None:
      if (imageOk || IgnoreErrors) std::memcpy(Dest, Image.Bytes, width);
      return ImageStatus;

    case TImageCheck::Boolean: {
      const int16_t value = (Image.Bytes[0] | Image.Bytes[1]) != 0 ? int16_t{-1} : int16_t{0};
      numconv::Store<int16_t>(Dest, value);
      return ImageStatus;
    }

    case TImageCheck::Date:
    case TImageCheck::Time: {
      if (!imageOk && !IgnoreErrors) return ImageStatus;
      if (Load<int32_t>(Image.Bytes) < 0) {
        if (IgnoreErrors) numconv::Store<int32_t>(Dest, Target.Check == TImageCheck::Date ? DateDelta : 0);
        return csInvalidDateTimeValue;
      }
      std::memcpy(Dest, Image.Bytes, width);
      return ImageStatus;
    }

    case TImageCheck::DateTime: {
      TConvertStatus st = ImageStatus;
      if (imageOk && !ValidMillisecondValue(Load<double>(Image.Bytes))) st = csInvalidDateTimeValue;
      if (st == csSuccess)
        std::memcpy(Dest, Image.Bytes, width);
      else if (IgnoreErrors)
        numconv::Store<double>(Dest, static_cast<double>(DateDelta) * MSecsPerDay);
      return st;
    }

    case TImageCheck::Stamp: {
      if (!imageOk && !IgnoreErrors) return ImageStatus;
      TSQLTimeStamp stamp = Load<TSQLTimeStamp>(Image.Bytes);
      const TConvertStatus check = TDataConverterPrimitives::CheckSQLTimeStamp(stamp);
      if (check == csSuccess || IgnoreErrors) numconv::Store<TSQLTimeStamp>(Dest, stamp);
      return imageOk ? check : ImageStatus;
    }

    case TImageCheck::StampOffset: {
      if (!imageOk && !IgnoreErrors) return ImageStatus;
      TSQLTimeStampOffset stamp = Load<TSQLTimeStampOffset>(Image.Bytes);
      TSQLTimeStamp plain = Load<TSQLTimeStamp>(Image.Bytes);
      TConvertStatus check = TDataConverterPrimitives::CheckSQLTimeStamp(plain);
      if (check == csSuccess) {
        if (stamp.TimeZoneMinute < 0 || stamp.TimeZoneMinute > 59) {
          stamp.TimeZoneMinute = 0;
          check = csInvalidSQLTimeStampValue;
        }
      } else {
        stamp.Year = plain.Year;
        stamp.Month = plain.Month;
        stamp.Day = plain.Day;
        stamp.Hour = plain.Hour;
        stamp.Minute = plain.Minute;
        stamp.Second = plain.Second;
        stamp.Fractions = plain.Fractions;
      }
      if (check == csSuccess || IgnoreErrors) numconv::Store<TSQLTimeStampOffset>(Dest, stamp);
      return imageOk ? check : ImageStatus;
    }
  }
  return ImageStatus;
}

}  // namespace imageconv

namespace {

using Prim = TDataConverterPrimitives;
using imageconv::TImage;
using imageconv::TImageTarget;

TBlob* SourceBlob(const TConvertInfo& c) {
  TBlob* blob = c.Source ? numconv::Load<TBlob*>(c.Source) : nullptr;
  if (!blob) throw EAssertionFailed("Blob is not assigned");
  return blob;
}

void RequireTextMode(const TBlob* Blob, bool Unicode) {
  if (Blob->IsUnicode() != Unicode) throw EAssertionFailed("Blob is in the wrong text mode");
}

// ---- byte image ----------------------------------------------------------------

// An empty blob is the zero value; any other size but the width is
// csInvalidBlobValue, read as far as it goes only when ignoring.
template <TDataType D>
TConvertStatus BlobImage(TConvertInfo& c) {
  constexpr TImageTarget target = imageconv::ImageTarget(D);
  static_assert(target.Width > 0);
  const TBlob* blob = SourceBlob(c);
  TImage image;
  imageconv::StartImage(image, target, c.Dest);
  const int32_t size = blob->GetSize();
  TConvertStatus st = csSuccess;
  if (size == 0) {
    std::memset(image.Bytes, 0, static_cast<size_t>(target.Width));
  } else if (size == target.Width) {
    blob->Read(0, target.Width, image.Bytes);
  } else {
    st = csInvalidBlobValue;
    if (c.IgnoreConvertErrors) blob->Read(0, size < target.Width ? size : target.Width, image.Bytes);
  }
  return imageconv::FinishImage(image, target, st, c.Dest, c.IgnoreConvertErrors);
}

// ---- memo text into values -------------------------------------------------------

std::string WholeMemoText(TConvertInfo& c, bool Wide) {
  const TBlob* blob = SourceBlob(c);
  RequireTextMode(blob, Wide);
  // DestOffset = DestLen + 1 reads without a limit.
  if (Wide) {
    WideString text;
    Prim::ReadWideBlob(&blob, c.SourceOffset, c.SourceLen, 0, -1, text, true);
    return Utf8EncodeWide(text);
  }
  std::string text;
  Prim::ReadBlobAsAnsiText(&blob, c.SourceOffset, c.SourceLen, 0, -1, text);
  return text;
}

std::string StampFormat(const TConvertInfo& c) {
  const TFormatSettings& fs = c.FormatSettings ? *c.FormatSettings : DefaultFormatSettings();
  return fs.ShortDateFormat + " " + fs.LongTimeFormat;
}

template <bool Wide, TDataType D>
TConvertStatus MemoValue(TConvertInfo& c) {
  const std::string text = WholeMemoText(c, Wide);
  return ConvertTextValue(text, D, c, D == dtSQLTimeStamp ? StampFormat(c) : c.Format);
}

// ---- large objects into text ---------------------------------------------------------

enum class TBlobText { Ansi, Wide, RawWide };

// The read is limited by the room; the copy sees the remainder's full length
// for a same-width read (so a cut value is written only when ignoring) and
// the converted text for a converting one.
template <TBlobText Source, TDataType D>
TConvertStatus BlobText(TConvertInfo& c) {
  constexpr bool wideDest = D == dtWideString || D == dtExtWideString;
  constexpr bool heap = D == dtExtString || D == dtExtWideString;
  const TBlob* blob = SourceBlob(c);
  const bool ignore = c.IgnoreConvertErrors;
  TConvertStatus read;
  TConvertStatus copy;
  if constexpr (!wideDest) {
    std::string text;
    if constexpr (Source == TBlobText::Ansi) {
      read = Prim::ReadBlobAsAnsiText(&blob, c.SourceOffset, c.SourceLen, c.DestOffset, c.DestLen, text);
    } else {
      RequireTextMode(blob, true);
      WideString wide;
      read = Prim::ReadWideBlob(&blob, c.SourceOffset, c.SourceLen, c.DestOffset, c.DestLen, wide, true);
      text = Utf8EncodeWide(wide);
      c.SourceLen = static_cast<int32_t>(text.size());
    }
    if constexpr (heap)
      copy = Prim::CopyAnsiToHeap(numconv::HeapOf(c), text.c_str(), 0, c.SourceLen, c.Dest, c.DestOffset, c.DestLen,
                                  ignore);
    else
      copy = Prim::CopyAnsiToBuffer(text.c_str(), 0, c.SourceLen, c.Dest, c.DestOffset, c.DestLen, ignore);
  } else {
    WideString text;
    if constexpr (Source == TBlobText::Ansi)
      read = Prim::ReadAnsiBlobAsWideText(&blob, c.SourceOffset, c.SourceLen, c.DestOffset, c.DestLen, text);
    else
      read = Prim::ReadWideBlob(&blob, c.SourceOffset, c.SourceLen, c.DestOffset, c.DestLen, text,
                                Source == TBlobText::Wide);
    if constexpr (heap)
      copy = Prim::CopyWideToHeap(numconv::HeapOf(c), text.c_str(), 0, c.SourceLen, c.Dest, c.DestOffset, c.DestLen,
                                  ignore);
    else
      copy = Prim::CopyWideToBuffer(text.c_str(), 0, c.SourceLen, c.Dest, c.DestOffset, c.DestLen, ignore);
  }
  return read != csSuccess ? read : copy;
}

// ---- large objects into byte arrays -------------------------------------------------

// The stored bytes as they are. A DestOffset beyond DestLen leaves no room:
// csBinaryTruncated and nothing written, with or without ignoring.
template <TDataType D>
TConvertStatus BlobBytes(TConvertInfo& c) {
  const TBlob* blob = SourceBlob(c);
  const bool ignore = c.IgnoreConvertErrors;
  if (c.DestLen - c.DestOffset < 0) {
    c.SourceLen = blob->GetSize() - c.SourceOffset;
    if (c.SourceLen < 0) c.SourceLen = 0;
    return csBinaryTruncated;
  }
  if constexpr (D == dtBytes)
    return Prim::ReadBlobToBuffer(&blob, c.SourceOffset, c.SourceLen, c.Dest, c.DestOffset, c.DestLen, ignore);
  else if constexpr (D == dtVarBytes)
    return Prim::ReadBlobToVarBuffer(&blob, c.SourceOffset, c.SourceLen, c.Dest, c.DestOffset, c.DestLen, ignore);
  else if constexpr (D == dtExtBytes)
    return Prim::ReadBlobToHeap(numconv::HeapOf(c), &blob, c.SourceOffset, c.SourceLen, c.Dest, c.DestOffset,
                                c.DestLen, ignore);
  else
    return Prim::ReadBlobToHeapVar(numconv::HeapOf(c), &blob, c.SourceOffset, c.SourceLen, c.Dest, c.DestOffset,
                                   c.DestLen, ignore);
}

}  // namespace

// ---- members -------------------------------------------------------------------------

#define TAVRIN_BLOB_IMAGE(Name) \
  TConvertStatus TDataConverters::BlobTo##Name(TConvertInfo& c) { return BlobImage<dt##Name>(c); }
TAVRIN_BLOB_IMAGE(Boolean)
TAVRIN_BLOB_IMAGE(Int8)
TAVRIN_BLOB_IMAGE(UInt8)
TAVRIN_BLOB_IMAGE(Int16)
TAVRIN_BLOB_IMAGE(UInt16)
TAVRIN_BLOB_IMAGE(Int32)
TAVRIN_BLOB_IMAGE(UInt32)
TAVRIN_BLOB_IMAGE(Int64)
TAVRIN_BLOB_IMAGE(UInt64)
TAVRIN_BLOB_IMAGE(Single)
TAVRIN_BLOB_IMAGE(Float)
TAVRIN_BLOB_IMAGE(Extended)
TAVRIN_BLOB_IMAGE(BCD)
TAVRIN_BLOB_IMAGE(FMTBCD)
TAVRIN_BLOB_IMAGE(Date)
TAVRIN_BLOB_IMAGE(Time)
TAVRIN_BLOB_IMAGE(DateTime)
TAVRIN_BLOB_IMAGE(SQLTimeStamp)
TAVRIN_BLOB_IMAGE(SQLTimeStampOffset)
#undef TAVRIN_BLOB_IMAGE

#define TAVRIN_MEMO_VALUE(Source, Wide, Name) \
  TConvertStatus TDataConverters::Source##To##Name(TConvertInfo& c) { return MemoValue<Wide, dt##Name>(c); }
#define TAVRIN_MEMO_VALUES(Source, Wide)         \
  TAVRIN_MEMO_VALUE(Source, Wide, Boolean)       \
  TAVRIN_MEMO_VALUE(Source, Wide, Int8)          \
  TAVRIN_MEMO_VALUE(Source, Wide, UInt8)         \
  TAVRIN_MEMO_VALUE(Source, Wide, Int16)         \
  TAVRIN_MEMO_VALUE(Source, Wide, UInt16)        \
  TAVRIN_MEMO_VALUE(Source, Wide, Int32)         \
  TAVRIN_MEMO_VALUE(Source, Wide, UInt32)        \
  TAVRIN_MEMO_VALUE(Source, Wide, Int64)         \
  TAVRIN_MEMO_VALUE(Source, Wide, UInt64)        \
  TAVRIN_MEMO_VALUE(Source, Wide, Single)        \
  TAVRIN_MEMO_VALUE(Source, Wide, Float)         \
  TAVRIN_MEMO_VALUE(Source, Wide, Extended)      \
  TAVRIN_MEMO_VALUE(Source, Wide, BCD)           \
  TAVRIN_MEMO_VALUE(Source, Wide, FMTBCD)        \
  TAVRIN_MEMO_VALUE(Source, Wide, Date)          \
  TAVRIN_MEMO_VALUE(Source, Wide, Time)          \
  TAVRIN_MEMO_VALUE(Source, Wide, DateTime)      \
  TAVRIN_MEMO_VALUE(Source, Wide, SQLTimeStamp)  \
  TAVRIN_MEMO_VALUE(Source, Wide, SQLTimeStampOffset)
TAVRIN_MEMO_VALUES(Memo, false)
TAVRIN_MEMO_VALUES(WideMemo, true)
#undef TAVRIN_MEMO_VALUES
#undef TAVRIN_MEMO_VALUE

#define TAVRIN_BLOB_TEXT(Member, Source, Dest) \
  TConvertStatus TDataConverters::Member(TConvertInfo& c) { return BlobText<TBlobText::Source, Dest>(c); }
// The memo members also read plain blobs (8-bit, as a memo is).
TAVRIN_BLOB_TEXT(MemoToString, Ansi, dtString)
TAVRIN_BLOB_TEXT(MemoToExtString, Ansi, dtExtString)
TAVRIN_BLOB_TEXT(MemoToWideString, Ansi, dtWideString)
TAVRIN_BLOB_TEXT(MemoToExtWideString, Ansi, dtExtWideString)
TAVRIN_BLOB_TEXT(WideMemoToString, Wide, dtString)
TAVRIN_BLOB_TEXT(WideMemoToExtString, Wide, dtExtString)
TAVRIN_BLOB_TEXT(WideMemoToWideString, Wide, dtWideString)
TAVRIN_BLOB_TEXT(WideMemoToExtWideString, Wide, dtExtWideString)
TAVRIN_BLOB_TEXT(BlobToWideString, RawWide, dtWideString)
TAVRIN_BLOB_TEXT(BlobToExtWideString, RawWide, dtExtWideString)
#undef TAVRIN_BLOB_TEXT

// One member per byte destination serves all three large objects.
TConvertStatus TDataConverters::MemoToBytes(TConvertInfo& c) { return BlobBytes<dtBytes>(c); }
TConvertStatus TDataConverters::MemoToVarBytes(TConvertInfo& c) { return BlobBytes<dtVarBytes>(c); }
TConvertStatus TDataConverters::MemoToExtBytes(TConvertInfo& c) { return BlobBytes<dtExtBytes>(c); }
TConvertStatus TDataConverters::MemoToExtVarBytes(TConvertInfo& c) { return BlobBytes<dtExtVarBytes>(c); }

// The bytes after SourceOffset as a variant byte array (bounds 0 .. -1 when
// nothing is left).
TConvertStatus TDataConverters::BlobToVariant(TConvertInfo& c) {
  const TBlob* blob = SourceBlob(c);
  int32_t n = blob->GetSize() - c.SourceOffset;
  if (n < 0) n = 0;
  Variant value = VarArrayCreate(0, n - 1, varByte);
  if (n > 0) blob->Read(c.SourceOffset, n, value.MutableBytes().data());
  numconv::PutVariant(c, std::move(value));
  c.SourceLen = n;
  return csSuccess;
}

}  // namespace tavrin

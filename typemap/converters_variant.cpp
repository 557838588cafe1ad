// The converters from a variant (dtVariant: the slot holds a TVariantObject)
// into numbers, booleans, dates, text, byte arrays and blobs. Values go
// through the variant's own conversions; a conversion that fails becomes the
// destination's failure status and never escapes.
// Invariants:
//  - without IgnoreConvertErrors a failing member leaves Dest as it was;
//    with it the clipped value (or the destination's zero for a value that
//    did not convert) is written and the status still returned;
//  - dtBCD holds the value x 10000; any decimal beyond the destination's
//    scale (0 .. 3) is csInvalidValueScale, for negative values too;
//  - byte images come from the variant's raw data: nothing is written for
//    an empty image, and kinds without one are csInvalidDataMapping.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/encoding.h"
#include "base/rtl_datetime.h"
#include "base/rtl_exception.h"
#include "base/rtl_variant.h"
#include "memdata/shared_object.h"
#include "typemap/converters_blob.h"
#include "typemap/numeric_converter_steps.h"

namespace tavrin {

namespace {

using Prim = TDataConverterPrimitives;

// The slot holds a pointer to the object, so reading it takes two steps; a null Source and a null
// pointer in the slot both raise EAssertionFailed. Callers evaluate this outside the try block of
// TryGet, so that exception leaves the converter instead of becoming a status. The reference
// points into the object and must not outlive it.
const Variant& SourceValue(const TConvertInfo& c) {
  const TVariantObject* object = c.Source ? numconv::Load<TVariantObject*>(c.Source) : nullptr;
  if (!object) throw EAssertionFailed("Variant object is not assigned");
  return object->Value;
}

// Runs the variant conversion Get; false when the variant refuses it.
template <class T, class F>
bool TryGet(const Variant& Value, F Get, T& Out) {
  // Only these two exception classes count as a refusal; anything else Get raises passes through
  // to the caller.
  try {
    // Get runs to its end before Out is assigned, so when it raises, Out still holds the caller's
    // initial value.
    Out = Get(Value);
    return true;
  } catch (const EVariantError&) {
    return false;
  } catch (const EConvertError&) {
    return false;
  }
}

// ---- integers ----------------------------------------------------------------

template <class D, class W, W (Variant::*Get)() const>
TConvertStatus ToInteger(TConvertInfo& c) {
  // Conversion takes two steps: the variant yields a W, then StoreInteger fits that W into D under
  // the ignore flag. W therefore has to cover the range of D, or valid values would be refused
  // before the store step sees them.
  W v{};
  if (!TryGet(SourceValue(c), [](const Variant& x) { return (x.*Get)(); }, v)) {
    if (c.IgnoreConvertErrors) numconv::Store<D>(c.Dest, D{0});
    return csInvalidIntegerValue;
  }
  return numconv::StoreInteger<D>(v, c.Dest, c.IgnoreConvertErrors);
}

// ---- floats --------------------------------------------------------------------

template <class D>
TConvertStatus ToFloat(TConvertInfo& c) {
  long double v = 0;
  bool ok = TryGet(SourceValue(c), [](const Variant& x) { return x.AsExtended(); }, v);
  // A finite value beyond the destination's range does not convert.
  if (ok && std::isfinite(v) && std::fabs(v) > static_cast<long double>(std::numeric_limits<D>::max())) ok = false;
  // A value out of range shares the path of an unreadable one, so an ignored failure writes zero,
  // not the nearest limit: 1e39 into a float gives csInvalidNumericValue and 0. Infinities and NaN
  // skip the range test and are stored as they are.
  if (!ok) {
    if (c.IgnoreConvertErrors) numconv::Store<D>(c.Dest, D{0});
    return csInvalidNumericValue;
  }
  numconv::Store<D>(c.Dest, static_cast<D>(v));
  return csSuccess;
}

// ---- decimals ---------------------------------------------------------------------

constexpr long double kBCDBound = 922337203685477.0L;

// The packed value rule: the range, then at most four decimals, then the
// destination's scale.
TConvertStatus ExtendedToBCDCell(long double X, TConvertInfo& c) {
  const bool ignore = c.IgnoreConvertErrors;
  TConvertStatus st = csSuccess;
  // NaN needs its own test because both comparisons are false for it. The bound is the largest
  // int64 divided by 10000, without its fraction, so the scaled value below cannot overflow.
  if (std::isnan(X) || X < -kBCDBound || X > kBCDBound) {
    st = csValueOutOfRange;
    if (!ignore) return st;
    // A clipped value has no fraction, so the steps below leave csValueOutOfRange standing.
    X = std::isnan(X) ? 0.0L : (X < 0 ? -kBCDBound : kBCDBound);
  }
  const long double whole = std::trunc(X);
  // The fraction is taken to eight decimals, four to keep and four to detect loss; rounding there
  // absorbs the binary error of a value such as 0.1. For 1.23456 f is 23456000, whose remainder
  // 6000 reports the lost digits.
  const int64_t f = static_cast<int64_t>(std::llround((X - whole) * 10000.0L * 10000.0L));
  if (f % 10000 != 0) {
    st = csFractionTruncated;
    if (!ignore) return st;
  }
  // Both parts carry the sign of X, so they add up for negative values too: -1.25 gives -10000 -
  // 2500 = -12500. A fraction that rounds up to 100000000 adds 10000 here and so carries into the
  // whole part.
  int64_t v = static_cast<int64_t>(whole) * 10000 + f / 10000;
  TConvertStatus scale = csSuccess;
  // With DestLen and DestScale both zero no scale is checked, and a scale of 4 or more needs no
  // check since the cell has only four decimals.
  if ((c.DestLen > 0 || c.DestScale > 0) && c.DestScale >= 0 && c.DestScale <= 3) {
    static constexpr int64_t kDivisor[4] = {10000, 1000, 100, 10};
    const int64_t d = kDivisor[c.DestScale];
    // At scale 2 the divisor is 100: 12345 (1.2345) leaves 45 and is refused, or becomes 12300
    // when errors are ignored. The division truncates toward zero, so -12345 becomes -12300.
    if (v % d != 0) {
      scale = csInvalidValueScale;
      if (!ignore) return scale;
      v = v / d * d;
    }
  }
  numconv::Store<int64_t>(c.Dest, v);
  // A range or fraction problem outranks the scale: 1.23456 at scale 2, ignored, stores 12300 and
  // returns csFractionTruncated.
  return st != csSuccess ? st : scale;
}

TConvertStatus ToBCD(TConvertInfo& c) {
  long double v = 0;
  if (!TryGet(SourceValue(c), [](const Variant& x) { return x.AsExtended(); }, v)) {
    if (c.IgnoreConvertErrors) numconv::Store<int64_t>(c.Dest, 0);
    return csInvalidNumericValue;
  }
  return ExtendedToBCDCell(v, c);
}

TConvertStatus ToFMTBCD(TConvertInfo& c) {
  long double v = 0;
  const bool ok = TryGet(SourceValue(c), [](const Variant& x) { return x.AsExtended(); }, v);
  if (!ok && !c.IgnoreConvertErrors) return csInvalidNumericValue;
  // The value goes through the 80-bit float member (zero for a failure).
  uint8_t cell[10];
  WriteExtendedCell(cell, ok ? v : 0.0L);
  // The step works on a copy of the record because Source must point at the local cell; Dest is
  // the same pointer, so the result still lands in the caller's destination.
  TConvertInfo step = c;
  step.Source = cell;
  const TConvertStatus st = TDataConverters::ExtendedToFMTBCD(step);
  // After a refused conversion the step has only stored the substitute zero, so its own status is
  // dropped.
  return ok ? st : csInvalidNumericValue;
}

// ---- booleans, dates ----------------------------------------------------------------

TConvertStatus ToBoolean(TConvertInfo& c) {
  bool v = false;
  if (!TryGet(SourceValue(c), [](const Variant& x) { return x.AsBoolean(); }, v)) {
    if (c.IgnoreConvertErrors) numconv::Store<int16_t>(c.Dest, 0);
    return csInvalidBooleanValue;
  }
  // True is stored as -1, all 16 bits set, as the text converters do.
  numconv::Store<int16_t>(c.Dest, v ? int16_t{-1} : int16_t{0});
  return csSuccess;
}

// The variant's date-time is split into a day number and milliseconds of the day. dtDate stores
// the first, dtTime the second, and dtDateTime both as one count of milliseconds in a double.
template <TDataType D>
TConvertStatus ToDateTimeValue(TConvertInfo& c) {
  const bool ignore = c.IgnoreConvertErrors;
  TDateTime v = 0;
  // Infinities and NaN are rejected here, before the split into whole days and milliseconds. The
  // ignored default is a plain zero, whereas the text converters write DateDelta for a date.
  if (!TryGet(SourceValue(c), [](const Variant& x) { return x.AsDateTime(); }, v) || !std::isfinite(v)) {
    if (ignore) {
      if constexpr (D == dtDateTime)
        numconv::Store<double>(c.Dest, 0.0);
      else
        numconv::Store<int32_t>(c.Dest, 0);
    }
    return csInvalidDateTimeValue;
  }
  const TTimeStamp ts = DateTimeToTimeStamp(v);
  if constexpr (D == dtDate) {
    // A date destination cannot hold a time of day: 2.75 has 64800000 ms left over, so it is
    // reported and its day is stored only when errors are ignored.
    if (ts.Time != 0) {
      if (ignore) numconv::Store<int32_t>(c.Dest, ts.Date);
      return csDataTruncated;
    }
    numconv::Store<int32_t>(c.Dest, ts.Date);
  } else if constexpr (D == dtTime) {
    // A pure time has day 0 of the date-time scale, which the split returns as DateDelta: 0.75 is
    // accepted, while 1.75 carries a real day and is csDataTruncated.
    if (ts.Date != 0 && ts.Date != DateDelta) {
      if (ignore) numconv::Store<int32_t>(c.Dest, ts.Time);
      return csDataTruncated;
    }
    numconv::Store<int32_t>(c.Dest, ts.Time);
  } else {
    // The product is formed in double because it far exceeds 32 bits.
    numconv::Store<double>(c.Dest, static_cast<double>(ts.Date) * MSecsPerDay + ts.Time);
  }
  return csSuccess;
}

// ---- text ------------------------------------------------------------------------

template <TDataType D>
TConvertStatus ToText(TConvertInfo& c) {
  constexpr bool wide = D == dtWideString || D == dtExtWideString;
  const Variant& value = SourceValue(c);
  const bool ignore = c.IgnoreConvertErrors;
  // Remembers an ignored conversion failure, so that it outranks whatever status the copy of the
  // empty text returns.
  TConvertStatus failed = csSuccess;
  auto copy = [&](const auto& text) {
    c.SourceLen = static_cast<int32_t>(text.size());
    // The offset is clamped into the text, so 10 in a text of 4 characters becomes 4 and the copy
    // starts at its end.
    const int32_t offset = c.SourceOffset < 0 ? 0 : (c.SourceOffset > c.SourceLen ? c.SourceLen : c.SourceOffset);
    TConvertStatus st;
    if constexpr (D == dtString)
      st = Prim::CopyAnsiToBuffer(text.c_str(), offset, c.SourceLen, c.Dest, c.DestOffset, c.DestLen, ignore);
    else if constexpr (D == dtExtString)
      st = Prim::CopyAnsiToHeap(numconv::HeapOf(c), text.c_str(), offset, c.SourceLen, c.Dest, c.DestOffset,
                                c.DestLen, ignore);
    else if constexpr (D == dtWideString)
      st = Prim::CopyWideToBuffer(text.c_str(), offset, c.SourceLen, c.Dest, c.DestOffset, c.DestLen, ignore);
    else
      st = Prim::CopyWideToHeap(numconv::HeapOf(c), text.c_str(), offset, c.SourceLen, c.Dest, c.DestOffset,
                                c.DestLen, ignore);
    return failed != csSuccess ? failed : st;
  };
  // The destination's width picks the getter, so offsets and lengths count UTF-16 code units for
  // wide text and bytes for 8-bit text.
  if constexpr (wide) {
    WideString text;
    // A Null variant never reaches the getter: it is copied as an empty text and is no failure.
    if (!value.IsNull() && !TryGet(value, [](const Variant& x) { return x.AsWideString(); }, text)) {
      if (!ignore) return csInvalidDataMapping;
      failed = csInvalidDataMapping;
      text.clear();
    }
    return copy(text);
  } else {
    std::string text;
    if (!value.IsNull() && !TryGet(value, [](const Variant& x) { return x.AsString(); }, text)) {
      if (!ignore) return csInvalidDataMapping;
      failed = csInvalidDataMapping;
      text.clear();
    }
    return copy(text);
  }
}

// ---- byte arrays and blobs ----------------------------------------------------------------

template <TDataType D>
TConvertStatus ToBytes(TConvertInfo& c) {
  const void* data = nullptr;
  int32_t size = 0;
  const TConvertStatus image = Prim::VariantData(SourceValue(c), data, size);
  c.SourceLen = size;
  // An empty image writes nothing; DestLen is set to the offset, and the status of the image
  // lookup tells an empty value from a kind that has no image.
  if (size == 0) {
    c.DestLen = c.DestOffset;
    return image;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if constexpr (D == dtBlob)
    return byteconv::WriteBytesToBlob(c, bytes, size);
  else
    return byteconv::CopyBytesInto(D, c, bytes, size);
}

}  // namespace

TConvertStatus TDataConverters::VariantToInt8(TConvertInfo& c) {
  return ToInteger<int8_t, int32_t, &Variant::AsInteger>(c);
}
TConvertStatus TDataConverters::VariantToUInt8(TConvertInfo& c) {
  return ToInteger<uint8_t, int32_t, &Variant::AsInteger>(c);
}
TConvertStatus TDataConverters::VariantToInt16(TConvertInfo& c) {
  return ToInteger<int16_t, int32_t, &Variant::AsInteger>(c);
}
TConvertStatus TDataConverters::VariantToUInt16(TConvertInfo& c) {
  return ToInteger<uint16_t, int32_t, &Variant::AsInteger>(c);
}
TConvertStatus TDataConverters::VariantToInt32(TConvertInfo& c) {
  return ToInteger<int32_t, int32_t, &Variant::AsInteger>(c);
}
// Goes through 64 bits because the upper half of the range, 3000000000 for instance, does not fit
// AsInteger's 32.
TConvertStatus TDataConverters::VariantToUInt32(TConvertInfo& c) {
  return ToInteger<uint32_t, int64_t, &Variant::AsInt64>(c);
}
TConvertStatus TDataConverters::VariantToInt64(TConvertInfo& c) {
  return ToInteger<int64_t, int64_t, &Variant::AsInt64>(c);
}
// Needs the unsigned getter, as values above the int64 maximum would not survive AsInt64.
TConvertStatus TDataConverters::VariantToUInt64(TConvertInfo& c) {
  return ToInteger<uint64_t, uint64_t, &Variant::AsUInt64>(c);
}
TConvertStatus TDataConverters::VariantToSingle(TConvertInfo& c) { return ToFloat<float>(c); }
TConvertStatus TDataConverters::VariantToFloat(TConvertInfo& c) { return ToFloat<double>(c); }
TConvertStatus TDataConverters::VariantToExtended(TConvertInfo& c) { return ToFloat<long double>(c); }
TConvertStatus TDataConverters::VariantToBCD(TConvertInfo& c) { return ToBCD(c); }
TConvertStatus TDataConverters::VariantToFMTBCD(TConvertInfo& c) { return ToFMTBCD(c); }
TConvertStatus TDataConverters::VariantToBoolean(TConvertInfo& c) { return ToBoolean(c); }
TConvertStatus TDataConverters::VariantToDate(TConvertInfo& c) { return ToDateTimeValue<dtDate>(c); }
TConvertStatus TDataConverters::VariantToTime(TConvertInfo& c) { return ToDateTimeValue<dtTime>(c); }
TConvertStatus TDataConverters::VariantToDateTime(TConvertInfo& c) { return ToDateTimeValue<dtDateTime>(c); }
TConvertStatus TDataConverters::VariantToString(TConvertInfo& c) { return ToText<dtString>(c); }
TConvertStatus TDataConverters::VariantToExtString(TConvertInfo& c) { return ToText<dtExtString>(c); }
TConvertStatus TDataConverters::VariantToWideString(TConvertInfo& c) { return ToText<dtWideString>(c); }
TConvertStatus TDataConverters::VariantToExtWideString(TConvertInfo& c) { return ToText<dtExtWideString>(c); }
TConvertStatus TDataConverters::VariantToBytes(TConvertInfo& c) { return ToBytes<dtBytes>(c); }
TConvertStatus TDataConverters::VariantToVarBytes(TConvertInfo& c) { return ToBytes<dtVarBytes>(c); }
TConvertStatus TDataConverters::VariantToExtBytes(TConvertInfo& c) { return ToBytes<dtExtBytes>(c); }
TConvertStatus TDataConverters::VariantToExtVarBytes(TConvertInfo& c) { return ToBytes<dtExtVarBytes>(c); }
TConvertStatus TDataConverters::VariantToBlob(TConvertInfo& c) { return ToBytes<dtBlob>(c); }

}  // namespace tavrin

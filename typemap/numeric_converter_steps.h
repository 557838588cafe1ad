// The steps the converters from numeric and boolean sources share: how a
// source value is read, and how a destination of each kind receives it
// (integers with their range test, floats, dtBCD, packed decimals, the four
// text types, the two memos, the five byte forms and variants). Each source
// family is a small traits class (Source::Load, Source::Text, Source::kWidth,
// Source::kNumberText); the converters of converters_*.cpp are one-line
// instances of the templates here.
// Invariants:
//  - cells may be unaligned: they are read and written with memcpy; a
//    dtExtended cell is exactly 10 bytes;
//  - a float reaches an integer cast only after its range test (NaN and the
//    infinities never do);
//  - with IgnoreConvertErrors false a step that reports a loss writes
//    nothing into the destination value (length fields may be updated);
//    with it true the nearest value is written and the same status returned.
// Internal to typemap/: included only by the converter sources.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "base/byte_conv.h"
#include "base/encoding.h"
#include "base/rtl_bcd.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "base/rtl_variant.h"
#include "memdata/shared_object.h"
#include "typemap/data_converters.h"

namespace tavrin::numconv {

using Prim = TDataConverterPrimitives;

// ---- cells -----------------------------------------------------------------

// Cells are read and written as base/byte_conv.h does; only dtExtended differs.
template <class T>
T Load(const void* Cell) noexcept {
  return ::tavrin::Load<T>(Cell);
}
template <class T>
void Store(void* Cell, T Value) noexcept {
  ::tavrin::Store<T>(Cell, Value);
}

// dtExtended cells hold the 10 bytes of the x87 value, not sizeof(long double).
template <>
inline long double Load<long double>(const void* Cell) noexcept {
  return ReadExtendedCell(Cell);
}
template <>
inline void Store<long double>(void* Cell, long double Value) noexcept {
  WriteExtendedCell(Cell, Value);
}

inline TStringHeap& HeapOf(const TConvertInfo& ConvertInfo) {
  if (!ConvertInfo.StringHeap) throw EAssertionFailed("StringHeap is not assigned");
  return *ConvertInfo.StringHeap;
}

inline constexpr TConvertStatus FirstFailure(TConvertStatus First, TConvertStatus Then) noexcept {
  return First != csSuccess ? First : Then;
}

// ---- source families -------------------------------------------------------

template <class T>
struct IntegerSource {
  using Value = T;
  static constexpr int32_t kWidth = sizeof(T);
  static constexpr bool kNumberText = false;  // no separator: a short text overflows
  static T Load(const void* Cell) noexcept { return numconv::Load<T>(Cell); }
  static std::string Text(const void* Cell) { return std::to_string(Load(Cell)); }
  static const void* Raw(const void* Cell, uint8_t*) noexcept { return Cell; }
};

inline std::string GeneralFloatText(float Value) { return SingleToStr(Value); }
inline std::string GeneralFloatText(double Value) { return FloatToStr(Value); }
inline std::string GeneralFloatText(long double Value) { return ExtendedToStr(Value); }

// float: dtSingle; double: dtFloat and dtCurrency; long double: dtExtended.
template <class F>
struct FloatSource {
  using Value = F;
  static constexpr int32_t kWidth = std::is_same_v<F, long double> ? 10 : static_cast<int32_t>(sizeof(F));
  static constexpr bool kNumberText = true;
  static F Load(const void* Cell) noexcept { return numconv::Load<F>(Cell); }
  static std::string Text(const void* Cell) { return GeneralFloatText(Load(Cell)); }
  static const void* Raw(const void* Cell, uint8_t*) noexcept { return Cell; }
};

// dtBCD: the value x 10000 in a signed 64-bit integer.
struct BCDSource {
  static constexpr int32_t kWidth = 8;
  static constexpr bool kNumberText = true;
  static int64_t Load(const void* Cell) noexcept { return numconv::Load<int64_t>(Cell); }
  static std::string Text(const void* Cell) { return Prim::FormatBCDValue(Load(Cell)); }
  static const void* Raw(const void* Cell, uint8_t*) noexcept { return Cell; }
};

// dtFMTBCD: the 34-byte packed decimal record.
struct FMTBCDSource {
  static constexpr int32_t kWidth = sizeof(TBcd);
  static constexpr bool kNumberText = true;
  static TBcd Load(const void* Cell) noexcept { return numconv::Load<TBcd>(Cell); }
  static std::string Text(const void* Cell) { return BcdToStr(Load(Cell), DefaultFormatSettings()); }
  static const void* Raw(const void* Cell, uint8_t*) noexcept { return Cell; }
};

// dtBoolean: any non-zero 16-bit pattern is true; only true/false survives,
// also in the byte forms (the 16-bit 1 or 0, low byte first).
struct BooleanSource {
  static constexpr int32_t kWidth = 2;
  static constexpr bool kNumberText = false;
  static bool Load(const void* Cell) noexcept { return numconv::Load<int16_t>(Cell) != 0; }
  static std::string Text(const void* Cell) { return Load(Cell) ? "True" : "False"; }
  static const void* Raw(const void* Cell, uint8_t* Scratch) noexcept {
    Scratch[0] = Load(Cell) ? 1 : 0;
    Scratch[1] = 0;
    return Scratch;
  }
};

// ---- integer destinations --------------------------------------------------

// The range test of an integer destination D for an integer value: inside,
// the value; outside, csValueOutOfRange and (ignored) the bound on the
// value's side. Unsigned values are never negative.
template <class D, class S>
TConvertStatus StoreInteger(S Value, void* Dest, bool Ignore) noexcept {
  static_assert(std::is_integral_v<D> && std::is_integral_v<S>);
  if (std::in_range<D>(Value)) {
    Store<D>(Dest, static_cast<D>(Value));
    return csSuccess;
  }
  if (Ignore) Store<D>(Dest, std::cmp_less(Value, 0) ? std::numeric_limits<D>::min() : std::numeric_limits<D>::max());
  return csValueOutOfRange;
}

// A 64-bit candidate with the status of how it was found (a dropped fraction,
// a value beyond 64 bits) into D. Without Ignore a failed candidate is not
// written; with it the candidate goes through D's range test, and the first
// failure is reported.
template <class D, class C>
TConvertStatus StoreCandidate(C Candidate, TConvertStatus Found, void* Dest, bool Ignore) noexcept {
  if (Found != csSuccess && !Ignore) return Found;
  return FirstFailure(Found, StoreInteger<D>(Candidate, Dest, Ignore));
}

inline constexpr long double kTwo63 = 9223372036854775808.0L;
inline constexpr long double kTwo64 = 18446744073709551616.0L;

// A float truncated toward zero into a 64-bit candidate: for dtUInt64 the
// range is 0 <= x < 2^64, for every other destination -2^63 <= x < 2^63.
// Outside it (NaN and the infinities included) the candidate is 0 with
// csValueOutOfRange; a dropped fraction is csFractionTruncated.
template <class D>
TConvertStatus FloatToIntegerValue(long double X, void* Dest, bool Ignore) noexcept {
  if constexpr (std::is_same_v<D, uint64_t>) {
    uint64_t candidate = 0;
    TConvertStatus st = csValueOutOfRange;
    if (X >= 0.0L && X < kTwo64) {
      const long double t = std::trunc(X);
      candidate = static_cast<uint64_t>(t);
      st = t != X ? csFractionTruncated : csSuccess;
    }
    return StoreCandidate<D>(candidate, st, Dest, Ignore);
  } else {
    int64_t candidate = 0;
    TConvertStatus st = csValueOutOfRange;
    if (X >= -kTwo63 && X < kTwo63) {
      const long double t = std::trunc(X);
      candidate = static_cast<int64_t>(t);
      st = t != X ? csFractionTruncated : csSuccess;
    }
    return StoreCandidate<D>(candidate, st, Dest, Ignore);
  }
}

// ---- float destinations ----------------------------------------------------

// Into dtSingle: beyond +-3.4E38 (the infinities too) csValueOutOfRange, the
// single nearest the bound (3.39999995E38) written when ignored; NaN stays
// NaN; everything else rounds to nearest.
template <class F>
TConvertStatus StoreSingle(F X, void* Dest, bool Ignore) noexcept {
  constexpr F kMax = static_cast<F>(3.4e38L);
  if (X > kMax || X < -kMax) {
    if (Ignore) Store<float>(Dest, X < 0 ? -3.4e38f : 3.4e38f);
    return csValueOutOfRange;
  }
  Store<float>(Dest, static_cast<float>(X));
  return csSuccess;
}

// Into dtFloat from an 80-bit value: a finite value beyond the double range
// would become an infinity; it is csValueOutOfRange and, ignored, the
// largest double of its sign. Infinities and NaN carry over.
inline TConvertStatus StoreDoubleFromExtended(long double X, void* Dest, bool Ignore) noexcept {
  constexpr long double kMax = std::numeric_limits<double>::max();
  if (std::isfinite(X) && (X > kMax || X < -kMax)) {
    if (Ignore) Store<double>(Dest, X < 0 ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max());
    return csValueOutOfRange;
  }
  Store<double>(Dest, static_cast<double>(X));
  return csSuccess;
}

// ---- decimal destinations --------------------------------------------------

inline constexpr int64_t kBCDValueLimit = 922337203685477;       // |value| of a dtBCD
inline constexpr int64_t kBCDScaledLimit = 9223372036854770000;  // the same x 10000

// An integer value into dtBCD: beyond +-922337203685477 csValueOutOfRange
// (the scaled bound when ignored), then the scale rule, which an integer
// always passes.
template <class S>
TConvertStatus StoreIntegerBCD(S Value, const TConvertInfo& ConvertInfo) {
  const bool ignore = ConvertInfo.IgnoreConvertErrors;
  int64_t scaled;
  TConvertStatus st = csSuccess;
  if (std::cmp_greater(Value, kBCDValueLimit)) {
    if (!ignore) return csValueOutOfRange;
    scaled = kBCDScaledLimit;
    st = csValueOutOfRange;
  } else if (std::cmp_less(Value, -kBCDValueLimit)) {
    if (!ignore) return csValueOutOfRange;
    scaled = -kBCDScaledLimit;
    st = csValueOutOfRange;
  } else {
    scaled = static_cast<int64_t>(Value) * 10000;
  }
  return FirstFailure(
      st, Prim::ApplyBCDScale(scaled, ConvertInfo.Dest, ConvertInfo.DestLen, ConvertInfo.DestScale, ignore));
}

// A packed decimal fitted to DestLen and DestScale: too many decimals is
// csInvalidValueScale (cut), too many digits then csValueOutOfRange (the
// largest value of that precision and scale, or the zero decimal for
// precision 0). The fit runs whole on a copy, so a value failing both steps
// reports csValueOutOfRange with and without IgnoreConvertErrors; only the
// writing depends on the flag.
inline TConvertStatus StoreFMTBCD(const TConvertInfo& ConvertInfo, const TBcd& Value) {
  TBcd fitted{};
  const TConvertStatus st = Prim::FitFMTBCD(&fitted, ConvertInfo.DestLen, ConvertInfo.DestScale, true, Value);
  if (st == csSuccess || ConvertInfo.IgnoreConvertErrors) std::memcpy(ConvertInfo.Dest, &fitted, sizeof fitted);
  return st;
}

// A float's general text read as a packed decimal; a text the parser refuses
// (NaN, infinities, too many digits) is csValueOutOfRange and, ignored, the
// zero decimal fitted to the destination.
template <class F>
TConvertStatus StoreFloatFMTBCD(F X, const TConvertInfo& ConvertInfo) {
  TBcd value{};
  TConvertStatus st = csSuccess;
  if (!TryTextToBCD(GeneralFloatText(X), value)) {
    if (!ConvertInfo.IgnoreConvertErrors) return csValueOutOfRange;
    value = NullBcdZero();
    st = csValueOutOfRange;
  }
  return FirstFailure(st, StoreFMTBCD(ConvertInfo, value));
}

// ---- text destinations -----------------------------------------------------

template <TDataType D>
inline constexpr bool kIsWideText = D == dtWideString || D == dtExtWideString || D == dtWideMemo;

// The copier of the destination, from the text's first character.
template <TDataType D>
TConvertStatus CopyText(TConvertInfo& ConvertInfo, const std::string& Text) {
  static_assert(D == dtString || D == dtExtString || D == dtWideString || D == dtExtWideString);
  const bool ignore = ConvertInfo.IgnoreConvertErrors;
  TConvertInfo& c = ConvertInfo;
  if constexpr (kIsWideText<D>) {
    const WideString wide = Utf8DecodeToWide(Text);
    c.SourceLen = static_cast<int32_t>(wide.size());
    if constexpr (D == dtWideString)
      return Prim::CopyWideToBuffer(wide.c_str(), 0, c.SourceLen, c.Dest, c.DestOffset, c.DestLen, ignore);
    else
      return Prim::CopyWideToHeap(HeapOf(c), wide.c_str(), 0, c.SourceLen, c.Dest, c.DestOffset, c.DestLen, ignore);
  } else {
    c.SourceLen = static_cast<int32_t>(Text.size());
    if constexpr (D == dtString)
      return Prim::CopyAnsiToBuffer(Text.c_str(), 0, c.SourceLen, c.Dest, c.DestOffset, c.DestLen, ignore);
    else
      return Prim::CopyAnsiToHeap(HeapOf(c), Text.c_str(), 0, c.SourceLen, c.Dest, c.DestOffset, c.DestLen, ignore);
  }
}

template <TDataType D>
int32_t TextUnits(const std::string& Text) {
  if constexpr (kIsWideText<D>)
    return static_cast<int32_t>(Utf8DecodeToWide(Text).size());
  else
    return static_cast<int32_t>(Text.size());
}

// Integer and boolean text: a text that does not fit is csValueOverflow.
template <TDataType D>
TConvertStatus PutPlainText(TConvertInfo& ConvertInfo, const std::string& Text) {
  const TConvertStatus st = CopyText<D>(ConvertInfo, Text);
  return st == csStringTruncated ? csValueOverflow : st;
}

// Number text with a separator: the pre-check against DestLen tells a text
// that loses only decimals (csFractionTruncated) from one whose sign and
// integer digits do not fit (csValueOverflow); it wins over the copier's
// status.
template <TDataType D>
TConvertStatus PutNumberText(TConvertInfo& ConvertInfo, const std::string& Text) {
  const TConvertStatus pre = Prim::CheckNumberTextLength(Text, ConvertInfo.DestLen);
  if (pre != csSuccess && !ConvertInfo.IgnoreConvertErrors) {
    ConvertInfo.SourceLen = TextUnits<D>(Text);
    return pre;
  }
  return FirstFailure(pre, CopyText<D>(ConvertInfo, Text));
}

// Into the blob of a memo cell: SourceOffset characters of the text are
// skipped, DestLen > 0 limits it to DestLen - DestOffset characters
// (csStringTruncated), offset 0 clears the blob. Number texts get the
// pre-check first when there is a limit.
template <TDataType D, bool NumberText>
TConvertStatus PutMemo(TConvertInfo& ConvertInfo, const std::string& Text) {
  static_assert(D == dtMemo || D == dtWideMemo);
  TConvertInfo& c = ConvertInfo;
  const bool ignore = c.IgnoreConvertErrors;
  TConvertStatus pre = csSuccess;
  if (NumberText && c.DestLen > 0) pre = Prim::CheckNumberTextLength(Text, c.DestLen);
  const int32_t units = TextUnits<D>(Text);
  const int32_t offset = c.SourceOffset < 0 ? 0 : (c.SourceOffset > units ? units : c.SourceOffset);
  if (pre != csSuccess && !ignore) {
    c.SourceLen = units - offset;
    return pre;
  }
  TConvertStatus st;
  if constexpr (D == dtMemo)
    st = Prim::CopyAnsiToBlob(Text, offset, c.SourceLen, c.Dest, c.DestOffset, c.DestLen, ignore);
  else
    st = Prim::CopyWideToBlob(Utf8DecodeToWide(Text), offset, c.SourceLen, c.Dest, c.DestOffset, c.DestLen, ignore,
                              true);
  return FirstFailure(pre, st);
}

// ---- byte destinations -----------------------------------------------------

// The Count stored bytes of a value. SourceLen becomes Count. dtBytes and
// dtVarBytes write at Dest itself and keep DestLen; dtExtBytes leaves the
// count written in DestLen; dtExtVarBytes and dtBlob keep DestLen. A room
// below Count is csBinaryTruncated (the first bytes copied when ignored; a
// blob without a positive limit takes everything).
template <TDataType D>
TConvertStatus PutBytes(TConvertInfo& ConvertInfo, const void* Data, int32_t Count) {
  TConvertInfo& c = ConvertInfo;
  const bool ignore = c.IgnoreConvertErrors;
  c.SourceLen = Count;
  if constexpr (D == dtBytes || D == dtVarBytes) {
    int32_t n = Count;
    TConvertStatus st = csSuccess;
    if (c.DestLen < Count) {
      st = csBinaryTruncated;
      if (!ignore) return st;
      n = c.DestLen < 0 ? 0 : c.DestLen;
    }
    uint8_t* out = static_cast<uint8_t*>(c.Dest);
    if constexpr (D == dtVarBytes) {
      const uint8_t len[2] = {static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
      std::memcpy(out, len, 2);
      out += 2;
    }
    if (n > 0) std::memcpy(out, Data, static_cast<size_t>(n));
    return st;
  } else if constexpr (D == dtExtBytes) {
    return Prim::CopyBytesToHeapWhole(HeapOf(c), Data, c.SourceLen, c.Dest, c.DestLen, ignore);
  } else if constexpr (D == dtExtVarBytes) {
    int32_t destLen = c.DestLen;
    return Prim::CopyVarBytesToHeapWhole(HeapOf(c), Data, c.SourceLen, c.Dest, destLen, ignore);
  } else {
    static_assert(D == dtBlob);
    int32_t destLen = c.DestLen;
    return Prim::CopyBytesToBlobWhole(Data, c.SourceLen, c.Dest, destLen, ignore);
  }
}

// ---- variants --------------------------------------------------------------

// Replaces the value of the TVariantObject the cell holds.
inline TConvertStatus PutVariant(TConvertInfo& ConvertInfo, Variant Value) {
  TVariantObject* object = Load<TVariantObject*>(ConvertInfo.Dest);
  if (!object) throw EAssertionFailed("Variant object is not assigned");
  object->Value = std::move(Value);
  return csSuccess;
}

// ---- the destinations every numeric and boolean source shares ----------------

template <class Source, TDataType D>
TConvertStatus ToText(TConvertInfo& ConvertInfo) {
  const std::string text = Source::Text(ConvertInfo.Source);
  if constexpr (Source::kNumberText)
    return PutNumberText<D>(ConvertInfo, text);
  else
    return PutPlainText<D>(ConvertInfo, text);
}

template <class Source, TDataType D>
TConvertStatus ToMemo(TConvertInfo& ConvertInfo) {
  return PutMemo<D, Source::kNumberText>(ConvertInfo, Source::Text(ConvertInfo.Source));
}

template <class Source, TDataType D>
TConvertStatus ToBytes(TConvertInfo& ConvertInfo) {
  uint8_t scratch[Source::kWidth];
  return PutBytes<D>(ConvertInfo, Source::Raw(ConvertInfo.Source, scratch), Source::kWidth);
}

}  // namespace tavrin::numconv

// The text, memo and byte converters of source Name (TDataConverters
// members), from the traits class Source.
#define TAVRIN_NUMCONV_TEXT_AND_BYTES(Name, Source)                                                               \
  TConvertStatus TDataConverters::Name##ToString(TConvertInfo& c) { return numconv::ToText<Source, dtString>(c); } \
  TConvertStatus TDataConverters::Name##ToExtString(TConvertInfo& c) {                                             \
    return numconv::ToText<Source, dtExtString>(c);                                                               \
  }                                                                                                              \
  TConvertStatus TDataConverters::Name##ToWideString(TConvertInfo& c) {                                            \
    return numconv::ToText<Source, dtWideString>(c);                                                              \
  }                                                                                                              \
  TConvertStatus TDataConverters::Name##ToExtWideString(TConvertInfo& c) {                                         \
    return numconv::ToText<Source, dtExtWideString>(c);                                                           \
  }                                                                                                              \
  TConvertStatus TDataConverters::Name##ToMemo(TConvertInfo& c) { return numconv::ToMemo<Source, dtMemo>(c); }     \
  TConvertStatus TDataConverters::Name##ToWideMemo(TConvertInfo& c) {                                              \
    return numconv::ToMemo<Source, dtWideMemo>(c);                                                                \
  }                                                                                                              \
  TConvertStatus TDataConverters::Name##ToBytes(TConvertInfo& c) { return numconv::ToBytes<Source, dtBytes>(c); }  \
  TConvertStatus TDataConverters::Name##ToVarBytes(TConvertInfo& c) {                                              \
    return numconv::ToBytes<Source, dtVarBytes>(c);                                                               \
  }                                                                                                              \
  TConvertStatus TDataConverters::Name##ToExtBytes(TConvertInfo& c) {                                              \
    return numconv::ToBytes<Source, dtExtBytes>(c);                                                               \
  }                                                                                                              \
  TConvertStatus TDataConverters::Name##ToExtVarBytes(TConvertInfo& c) {                                           \
    return numconv::ToBytes<Source, dtExtVarBytes>(c);                                                            \
  }                                                                                                              \
  TConvertStatus TDataConverters::Name##ToBlob(TConvertInfo& c) { return numconv::ToBytes<Source, dtBlob>(c); }

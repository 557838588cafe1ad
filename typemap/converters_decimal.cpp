// The converters from the decimal sources: dtBCD (26; the value x 10000 in a
// signed 64-bit integer) and dtFMTBCD (26; the 34-byte packed decimal).
// Each procedure is one template over the destination; the steps shared with
// the other numeric sources live in numeric_converter_steps.h.
// Invariants: digits that do not fit are cut toward zero, never rounded; a
// failed conversion without IgnoreConvertErrors leaves the destination value
// as it was (a packed decimal beyond 64 bits into dtBCD included); the integer
// part of a packed decimal that does not fit 64 bits raises EConvertError
// ("... is an invalid integer") on the way to an integer or truth value.
#include "typemap/numeric_converter_steps.h"

namespace tavrin {

namespace numconv {
namespace {

// ---- dtBCD

// The candidate is the value div 10000; a remainder is csFractionTruncated.
template <class D>
TConvertStatus BCDToInteger(TConvertInfo& ConvertInfo) {
  const int64_t value = BCDSource::Load(ConvertInfo.Source);
  const TConvertStatus found = value % 10000 != 0 ? csFractionTruncated : csSuccess;
  return StoreCandidate<D>(value / 10000, found, ConvertInfo.Dest, ConvertInfo.IgnoreConvertErrors);
}

// value / 10000 in 64-bit arithmetic, then narrowed or widened.
template <class F>
TConvertStatus BCDToFloat(TConvertInfo& ConvertInfo) {
  const double x = static_cast<double>(BCDSource::Load(ConvertInfo.Source)) / 10000.0;
  Store<F>(ConvertInfo.Dest, static_cast<F>(x));
  return csSuccess;
}

// The integer part decides; a dropped fraction is reported first.
TConvertStatus BCDToBoolean(TConvertInfo& ConvertInfo) {
  const int64_t value = BCDSource::Load(ConvertInfo.Source);
  const TConvertStatus st = value % 10000 != 0 ? csFractionTruncated : csSuccess;
  if (st != csSuccess && !ConvertInfo.IgnoreConvertErrors) return st;
  Store<int16_t>(ConvertInfo.Dest, value / 10000 != 0 ? int16_t{-1} : int16_t{0});
  return st;
}

// ---- dtFMTBCD

// The integer part (cut, not rounded) as a 64-bit candidate: signed for every
// destination but dtUInt64. Raises beyond that range, ignored errors or not.
template <class D>
TConvertStatus FMTBCDToInteger(TConvertInfo& ConvertInfo) {
  const TBcd value = FMTBCDSource::Load(ConvertInfo.Source);
  if constexpr (std::is_same_v<D, uint64_t>) {
    uint64_t candidate = 0;
    const TConvertStatus found = Prim::FMTBCDToUInt64Value(value, &candidate);
    return StoreCandidate<D>(candidate, found, ConvertInfo.Dest, ConvertInfo.IgnoreConvertErrors);
  } else {
    int64_t candidate = 0;
    const TConvertStatus found = Prim::FMTBCDToInt64Value(value, &candidate);
    return StoreCandidate<D>(candidate, found, ConvertInfo.Dest, ConvertInfo.IgnoreConvertErrors);
  }
}

// The decimal summed in 80-bit arithmetic, stored at the destination's
// width. A decimal beyond the single range is csValueOutOfRange (the bound
// when ignored) rather than an infinity; the other widths hold every decimal.
template <class F>
TConvertStatus FMTBCDToFloat(TConvertInfo& ConvertInfo) {
  const long double x = BcdToExtended(FMTBCDSource::Load(ConvertInfo.Source));
  if constexpr (std::is_same_v<F, float>) {
    return StoreSingle(x, ConvertInfo.Dest, ConvertInfo.IgnoreConvertErrors);
  } else {
    Store<F>(ConvertInfo.Dest, static_cast<F>(x));
    return csSuccess;
  }
}

TConvertStatus FMTBCDToBoolean(TConvertInfo& ConvertInfo) {
  int64_t integerPart = 0;
  const TConvertStatus st = Prim::FMTBCDToInt64Value(FMTBCDSource::Load(ConvertInfo.Source), &integerPart);
  if (st != csSuccess && !ConvertInfo.IgnoreConvertErrors) return st;
  Store<int16_t>(ConvertInfo.Dest, integerPart != 0 ? int16_t{-1} : int16_t{0});
  return st;
}

// More than four significant decimals is csFractionTruncated (cut when
// ignored); beyond the 64-bit range csValueOutOfRange with the 64-bit limit
// of the value's sign; then the scale rule. The value is built aside and
// written only when it converted cleanly or errors are ignored.
TConvertStatus FMTBCDToBCD(TConvertInfo& ConvertInfo) {
  const TConvertInfo& c = ConvertInfo;
  int64_t scaled = 0;
  const TConvertStatus st =
      Prim::FMTBCDToBCDValue(FMTBCDSource::Load(c.Source), &scaled, c.DestLen, c.DestScale, c.IgnoreConvertErrors);
  if (st == csSuccess || c.IgnoreConvertErrors) Store<int64_t>(c.Dest, scaled);
  return st;
}

}  // namespace
}  // namespace numconv

#define TAVRIN_BCD_TO_INTEGER(D, DT) \
  TConvertStatus TDataConverters::BCDTo##D(TConvertInfo& c) { return numconv::BCDToInteger<DT>(c); }
#define TAVRIN_FMTBCD_TO_INTEGER(D, DT) \
  TConvertStatus TDataConverters::FMTBCDTo##D(TConvertInfo& c) { return numconv::FMTBCDToInteger<DT>(c); }

// ---- dtBCD

TAVRIN_BCD_TO_INTEGER(Int8, int8_t)
TAVRIN_BCD_TO_INTEGER(UInt8, uint8_t)
TAVRIN_BCD_TO_INTEGER(Int16, int16_t)
TAVRIN_BCD_TO_INTEGER(UInt16, uint16_t)
TAVRIN_BCD_TO_INTEGER(Int32, int32_t)
TAVRIN_BCD_TO_INTEGER(UInt32, uint32_t)
TAVRIN_BCD_TO_INTEGER(Int64, int64_t)
TAVRIN_BCD_TO_INTEGER(UInt64, uint64_t)

TConvertStatus TDataConverters::BCDToSingle(TConvertInfo& c) { return numconv::BCDToFloat<float>(c); }
TConvertStatus TDataConverters::BCDToFloat(TConvertInfo& c) { return numconv::BCDToFloat<double>(c); }
TConvertStatus TDataConverters::BCDToExtended(TConvertInfo& c) { return numconv::BCDToFloat<long double>(c); }
TConvertStatus TDataConverters::BCDToBoolean(TConvertInfo& c) { return numconv::BCDToBoolean(c); }

// Only the scale rule of the destination applies.
TConvertStatus TDataConverters::BCDToBCD(TConvertInfo& c) {
  return ApplyBCDScale(numconv::BCDSource::Load(c.Source), c.Dest, c.DestLen, c.DestScale, c.IgnoreConvertErrors);
}

// The decimal with four places, fitted.
TConvertStatus TDataConverters::BCDToFMTBCD(TConvertInfo& c) {
  return numconv::StoreFMTBCD(c, CurrencyToBcd(numconv::BCDSource::Load(c.Source)));
}

TConvertStatus TDataConverters::BCDToVariant(TConvertInfo& c) {
  return numconv::PutVariant(c, Variant(static_cast<double>(numconv::BCDSource::Load(c.Source)) / 10000.0));
}

TAVRIN_NUMCONV_TEXT_AND_BYTES(BCD, numconv::BCDSource)

// ---- dtFMTBCD

TAVRIN_FMTBCD_TO_INTEGER(Int8, int8_t)
TAVRIN_FMTBCD_TO_INTEGER(UInt8, uint8_t)
TAVRIN_FMTBCD_TO_INTEGER(Int16, int16_t)
TAVRIN_FMTBCD_TO_INTEGER(UInt16, uint16_t)
TAVRIN_FMTBCD_TO_INTEGER(Int32, int32_t)
TAVRIN_FMTBCD_TO_INTEGER(UInt32, uint32_t)
TAVRIN_FMTBCD_TO_INTEGER(Int64, int64_t)
TAVRIN_FMTBCD_TO_INTEGER(UInt64, uint64_t)

TConvertStatus TDataConverters::FMTBCDToSingle(TConvertInfo& c) { return numconv::FMTBCDToFloat<float>(c); }
TConvertStatus TDataConverters::FMTBCDToFloat(TConvertInfo& c) { return numconv::FMTBCDToFloat<double>(c); }
TConvertStatus TDataConverters::FMTBCDToExtended(TConvertInfo& c) { return numconv::FMTBCDToFloat<long double>(c); }
TConvertStatus TDataConverters::FMTBCDToBoolean(TConvertInfo& c) { return numconv::FMTBCDToBoolean(c); }
TConvertStatus TDataConverters::FMTBCDToBCD(TConvertInfo& c) { return numconv::FMTBCDToBCD(c); }

TConvertStatus TDataConverters::FMTBCDToFMTBCD(TConvertInfo& c) {
  return numconv::StoreFMTBCD(c, numconv::FMTBCDSource::Load(c.Source));
}

TConvertStatus TDataConverters::FMTBCDToVariant(TConvertInfo& c) {
  return numconv::PutVariant(c, Variant(static_cast<double>(BcdToExtended(numconv::FMTBCDSource::Load(c.Source)))));
}

TAVRIN_NUMCONV_TEXT_AND_BYTES(FMTBCD, numconv::FMTBCDSource)

#undef TAVRIN_FMTBCD_TO_INTEGER
#undef TAVRIN_BCD_TO_INTEGER

}  // namespace tavrin

// The converters from the binary floating-point sources: dtSingle (25),
// dtFloat (26, also serving dtCurrency), dtExtended (25), the dtCurrency
// form into dtBCD, and the two plain copies of the registry: FloatToCurrency
// (the 8 bytes between dtFloat and dtCurrency) and MemoToWideMemo (the blob
// handle between the large objects). Each procedure is one template over the
// source's float type (float, double, or the 10-byte 80-bit long double).
// Invariants: a float is range-checked before any integer cast, so NaN and
// the infinities are csValueOutOfRange (0 written when ignored) in every
// integer destination; texts use the general format with the default
// decimal separator; a failed conversion without IgnoreConvertErrors leaves
// the destination value as it was.
#include "typemap/numeric_converter_steps.h"

namespace tavrin {

namespace numconv {
namespace {

// Truncation toward zero into a 64-bit candidate, then the destination's
// range (a value beyond 64 bits is written as 0, not as a bound).
template <class F, class D>
TConvertStatus FloatToInteger(TConvertInfo& ConvertInfo) {
  return FloatToIntegerValue<D>(Load<F>(ConvertInfo.Source), ConvertInfo.Dest, ConvertInfo.IgnoreConvertErrors);
}

// Exact widening.
template <class F, class W>
TConvertStatus WidenFloat(TConvertInfo& ConvertInfo) {
  static_assert(sizeof(W) >= sizeof(F));
  Store<W>(ConvertInfo.Dest, static_cast<W>(Load<F>(ConvertInfo.Source)));
  return csSuccess;
}

template <class F>
TConvertStatus FloatToSingle(TConvertInfo& ConvertInfo) {
  return StoreSingle(Load<F>(ConvertInfo.Source), ConvertInfo.Dest, ConvertInfo.IgnoreConvertErrors);
}

// Zero and negative zero are false; everything else, NaN included, is true.
template <class F>
TConvertStatus FloatToBoolean(TConvertInfo& ConvertInfo) {
  Store<int16_t>(ConvertInfo.Dest, Load<F>(ConvertInfo.Source) != 0 ? int16_t{-1} : int16_t{0});
  return csSuccess;
}

// Money tolerates binary noise below the fourth decimal; the others do not.
template <class F, bool Money>
TConvertStatus FloatToBCD(TConvertInfo& ConvertInfo) {
  const long double x = Load<F>(ConvertInfo.Source);
  const TConvertInfo& c = ConvertInfo;
  if constexpr (Money)
    return Prim::CurrencyToBCDValue(x, c.Dest, c.DestLen, c.DestScale, c.IgnoreConvertErrors);
  else
    return Prim::ExtendedToBCDValue(x, c.Dest, c.DestLen, c.DestScale, c.IgnoreConvertErrors);
}

template <class F>
TConvertStatus FloatToFMTBCD(TConvertInfo& ConvertInfo) {
  return StoreFloatFMTBCD(Load<F>(ConvertInfo.Source), ConvertInfo);
}

// A 64-bit float variant (a currency source too).
template <class F>
TConvertStatus FloatToVariant(TConvertInfo& ConvertInfo) {
  return PutVariant(ConvertInfo, Variant(static_cast<double>(Load<F>(ConvertInfo.Source))));
}

}  // namespace
}  // namespace numconv

#define TAVRIN_FLOAT_TO_INTEGER(S, F, D, DT) \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& c) { return numconv::FloatToInteger<F, DT>(c); }

#define TAVRIN_FLOAT_SOURCE(S, F)                                                                           \
  TConvertStatus TDataConverters::S##ToBoolean(TConvertInfo& c) { return numconv::FloatToBoolean<F>(c); }   \
  TConvertStatus TDataConverters::S##ToBCD(TConvertInfo& c) { return numconv::FloatToBCD<F, false>(c); }    \
  TConvertStatus TDataConverters::S##ToFMTBCD(TConvertInfo& c) { return numconv::FloatToFMTBCD<F>(c); }     \
  TConvertStatus TDataConverters::S##ToVariant(TConvertInfo& c) { return numconv::FloatToVariant<F>(c); }   \
  TAVRIN_NUMCONV_TEXT_AND_BYTES(S, numconv::FloatSource<F>)

// ---- dtSingle

TAVRIN_FLOAT_TO_INTEGER(Single, float, Int8, int8_t)
TAVRIN_FLOAT_TO_INTEGER(Single, float, UInt8, uint8_t)
TAVRIN_FLOAT_TO_INTEGER(Single, float, Int16, int16_t)
TAVRIN_FLOAT_TO_INTEGER(Single, float, UInt16, uint16_t)
TAVRIN_FLOAT_TO_INTEGER(Single, float, Int32, int32_t)
TAVRIN_FLOAT_TO_INTEGER(Single, float, UInt32, uint32_t)
TAVRIN_FLOAT_TO_INTEGER(Single, float, Int64, int64_t)
TAVRIN_FLOAT_TO_INTEGER(Single, float, UInt64, uint64_t)

TConvertStatus TDataConverters::SingleToFloat(TConvertInfo& c) { return numconv::WidenFloat<float, double>(c); }
TConvertStatus TDataConverters::SingleToExtended(TConvertInfo& c) { return numconv::WidenFloat<float, long double>(c); }
TAVRIN_FLOAT_SOURCE(Single, float)

// ---- dtFloat, and dtCurrency through the same procedures

TAVRIN_FLOAT_TO_INTEGER(Float, double, Int8, int8_t)
TAVRIN_FLOAT_TO_INTEGER(Float, double, UInt8, uint8_t)
TAVRIN_FLOAT_TO_INTEGER(Float, double, Int16, int16_t)
TAVRIN_FLOAT_TO_INTEGER(Float, double, UInt16, uint16_t)
TAVRIN_FLOAT_TO_INTEGER(Float, double, Int32, int32_t)
TAVRIN_FLOAT_TO_INTEGER(Float, double, UInt32, uint32_t)
TAVRIN_FLOAT_TO_INTEGER(Float, double, Int64, int64_t)
TAVRIN_FLOAT_TO_INTEGER(Float, double, UInt64, uint64_t)

TConvertStatus TDataConverters::FloatToSingle(TConvertInfo& c) { return numconv::FloatToSingle<double>(c); }
TConvertStatus TDataConverters::FloatToExtended(TConvertInfo& c) { return numconv::WidenFloat<double, long double>(c); }
TAVRIN_FLOAT_SOURCE(Float, double)

// dtFloat and dtCurrency share the stored form: every bit is kept, NaN too.
TConvertStatus TDataConverters::FloatToCurrency(TConvertInfo& c) {
  std::memcpy(c.Dest, c.Source, 8);
  return csSuccess;
}

TConvertStatus TDataConverters::CurrencyToBCD(TConvertInfo& c) { return numconv::FloatToBCD<double, true>(c); }

// ---- dtExtended

TAVRIN_FLOAT_TO_INTEGER(Extended, long double, Int8, int8_t)
TAVRIN_FLOAT_TO_INTEGER(Extended, long double, UInt8, uint8_t)
TAVRIN_FLOAT_TO_INTEGER(Extended, long double, Int16, int16_t)
TAVRIN_FLOAT_TO_INTEGER(Extended, long double, UInt16, uint16_t)
TAVRIN_FLOAT_TO_INTEGER(Extended, long double, Int32, int32_t)
TAVRIN_FLOAT_TO_INTEGER(Extended, long double, UInt32, uint32_t)
TAVRIN_FLOAT_TO_INTEGER(Extended, long double, Int64, int64_t)
TAVRIN_FLOAT_TO_INTEGER(Extended, long double, UInt64, uint64_t)

TConvertStatus TDataConverters::ExtendedToSingle(TConvertInfo& c) { return numconv::FloatToSingle<long double>(c); }
TConvertStatus TDataConverters::ExtendedToFloat(TConvertInfo& c) {
  return numconv::StoreDoubleFromExtended(numconv::Load<long double>(c.Source), c.Dest, c.IgnoreConvertErrors);
}
TAVRIN_FLOAT_SOURCE(Extended, long double)

// ---- the large objects share one handle: no reference is added, the cell
// at Dest names the blob the source cell names, in its own text mode.
TConvertStatus TDataConverters::MemoToWideMemo(TConvertInfo& c) {
  std::memcpy(c.Dest, c.Source, sizeof(void*));
  return csSuccess;
}

#undef TAVRIN_FLOAT_SOURCE
#undef TAVRIN_FLOAT_TO_INTEGER

}  // namespace tavrin

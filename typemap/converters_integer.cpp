// The converters from the eight integer sources (dtInt8 .. dtUInt64): 25 per
// source, each an instance of one template over the source's width and sign
// (and the destination's, between integers).
// Invariants: only the source's own width is read (one byte for the 8-bit
// types) and only the destination's width written; integers compare by value
// across signs (std::in_range / std::cmp_less), so an unsigned value of 2^63
// or more is a large positive number, never a negative one; a destination
// that cannot hold the value keeps its old contents unless errors are
// ignored, and then receives the bound on the value's side.
#include "typemap/numeric_converter_steps.h"

namespace tavrin {

namespace numconv {
namespace {

template <class S, class D>
TConvertStatus IntegerToInteger(TConvertInfo& ConvertInfo) {
  return StoreInteger<D>(Load<S>(ConvertInfo.Source), ConvertInfo.Dest, ConvertInfo.IgnoreConvertErrors);
}

// Nearest float (ties to even); unsigned sources convert as unsigned. An
// 80-bit float holds every 64-bit integer exactly.
template <class S, class F>
TConvertStatus IntegerToFloat(TConvertInfo& ConvertInfo) {
  Store<F>(ConvertInfo.Dest, static_cast<F>(Load<S>(ConvertInfo.Source)));
  return csSuccess;
}

template <class S>
TConvertStatus IntegerToBCD(TConvertInfo& ConvertInfo) {
  return StoreIntegerBCD(Load<S>(ConvertInfo.Source), ConvertInfo);
}

template <class S>
TConvertStatus IntegerToFMTBCD(TConvertInfo& ConvertInfo) {
  const S value = Load<S>(ConvertInfo.Source);
  if constexpr (std::is_signed_v<S>)
    return StoreFMTBCD(ConvertInfo, Int64ToBcd(value));
  else
    return StoreFMTBCD(ConvertInfo, UInt64ToBcd(value));
}

template <class S>
TConvertStatus IntegerToBoolean(TConvertInfo& ConvertInfo) {
  Store<int16_t>(ConvertInfo.Dest, Load<S>(ConvertInfo.Source) != 0 ? int16_t{-1} : int16_t{0});
  return csSuccess;
}

// A variant of the source's own width and sign.
template <class S>
TConvertStatus IntegerToVariant(TConvertInfo& ConvertInfo) {
  return PutVariant(ConvertInfo, Variant(Load<S>(ConvertInfo.Source)));
}

}  // namespace
}  // namespace numconv

#define TAVRIN_INTEGER_TO_INTEGER(S, ST, D, DT) \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& c) { return numconv::IntegerToInteger<ST, DT>(c); }

#define TAVRIN_INTEGER_SOURCE(S, ST)                                                                             \
  TConvertStatus TDataConverters::S##ToBoolean(TConvertInfo& c) { return numconv::IntegerToBoolean<ST>(c); }     \
  TConvertStatus TDataConverters::S##ToSingle(TConvertInfo& c) { return numconv::IntegerToFloat<ST, float>(c); } \
  TConvertStatus TDataConverters::S##ToFloat(TConvertInfo& c) { return numconv::IntegerToFloat<ST, double>(c); } \
  TConvertStatus TDataConverters::S##ToExtended(TConvertInfo& c) {                                               \
    return numconv::IntegerToFloat<ST, long double>(c);                                                         \
  }                                                                                                            \
  TConvertStatus TDataConverters::S##ToBCD(TConvertInfo& c) { return numconv::IntegerToBCD<ST>(c); }             \
  TConvertStatus TDataConverters::S##ToFMTBCD(TConvertInfo& c) { return numconv::IntegerToFMTBCD<ST>(c); }       \
  TConvertStatus TDataConverters::S##ToVariant(TConvertInfo& c) { return numconv::IntegerToVariant<ST>(c); }     \
  TAVRIN_NUMCONV_TEXT_AND_BYTES(S, numconv::IntegerSource<ST>)

TAVRIN_INTEGER_TO_INTEGER(Int8, int8_t, UInt8, uint8_t)
TAVRIN_INTEGER_TO_INTEGER(Int8, int8_t, Int16, int16_t)
TAVRIN_INTEGER_TO_INTEGER(Int8, int8_t, UInt16, uint16_t)
TAVRIN_INTEGER_TO_INTEGER(Int8, int8_t, Int32, int32_t)
TAVRIN_INTEGER_TO_INTEGER(Int8, int8_t, UInt32, uint32_t)
TAVRIN_INTEGER_TO_INTEGER(Int8, int8_t, Int64, int64_t)
TAVRIN_INTEGER_TO_INTEGER(Int8, int8_t, UInt64, uint64_t)

TAVRIN_INTEGER_TO_INTEGER(UInt8, uint8_t, Int8, int8_t)
TAVRIN_INTEGER_TO_INTEGER(UInt8, uint8_t, Int16, int16_t)
TAVRIN_INTEGER_TO_INTEGER(UInt8, uint8_t, UInt16, uint16_t)
TAVRIN_INTEGER_TO_INTEGER(UInt8, uint8_t, Int32, int32_t)
TAVRIN_INTEGER_TO_INTEGER(UInt8, uint8_t, UInt32, uint32_t)
TAVRIN_INTEGER_TO_INTEGER(UInt8, uint8_t, Int64, int64_t)
TAVRIN_INTEGER_TO_INTEGER(UInt8, uint8_t, UInt64, uint64_t)

TAVRIN_INTEGER_TO_INTEGER(Int16, int16_t, Int8, int8_t)
TAVRIN_INTEGER_TO_INTEGER(Int16, int16_t, UInt8, uint8_t)
TAVRIN_INTEGER_TO_INTEGER(Int16, int16_t, UInt16, uint16_t)
TAVRIN_INTEGER_TO_INTEGER(Int16, int16_t, Int32, int32_t)
TAVRIN_INTEGER_TO_INTEGER(Int16, int16_t, UInt32, uint32_t)
TAVRIN_INTEGER_TO_INTEGER(Int16, int16_t, Int64, int64_t)
TAVRIN_INTEGER_TO_INTEGER(Int16, int16_t, UInt64, uint64_t)

TAVRIN_INTEGER_TO_INTEGER(UInt16, uint16_t, Int8, int8_t)
TAVRIN_INTEGER_TO_INTEGER(UInt16, uint16_t, UInt8, uint8_t)
TAVRIN_INTEGER_TO_INTEGER(UInt16, uint16_t, Int16, int16_t)
TAVRIN_INTEGER_TO_INTEGER(UInt16, uint16_t, Int32, int32_t)
TAVRIN_INTEGER_TO_INTEGER(UInt16, uint16_t, UInt32, uint32_t)
TAVRIN_INTEGER_TO_INTEGER(UInt16, uint16_t, Int64, int64_t)
TAVRIN_INTEGER_TO_INTEGER(UInt16, uint16_t, UInt64, uint64_t)

TAVRIN_INTEGER_TO_INTEGER(Int32, int32_t, Int8, int8_t)
TAVRIN_INTEGER_TO_INTEGER(Int32, int32_t, UInt8, uint8_t)
TAVRIN_INTEGER_TO_INTEGER(Int32, int32_t, Int16, int16_t)
TAVRIN_INTEGER_TO_INTEGER(Int32, int32_t, UInt16, uint16_t)
TAVRIN_INTEGER_TO_INTEGER(Int32, int32_t, UInt32, uint32_t)
TAVRIN_INTEGER_TO_INTEGER(Int32, int32_t, Int64, int64_t)
TAVRIN_INTEGER_TO_INTEGER(Int32, int32_t, UInt64, uint64_t)

TAVRIN_INTEGER_TO_INTEGER(UInt32, uint32_t, Int8, int8_t)
TAVRIN_INTEGER_TO_INTEGER(UInt32, uint32_t, UInt8, uint8_t)
TAVRIN_INTEGER_TO_INTEGER(UInt32, uint32_t, Int16, int16_t)
TAVRIN_INTEGER_TO_INTEGER(UInt32, uint32_t, UInt16, uint16_t)
TAVRIN_INTEGER_TO_INTEGER(UInt32, uint32_t, Int32, int32_t)
TAVRIN_INTEGER_TO_INTEGER(UInt32, uint32_t, Int64, int64_t)
TAVRIN_INTEGER_TO_INTEGER(UInt32, uint32_t, UInt64, uint64_t)

TAVRIN_INTEGER_TO_INTEGER(Int64, int64_t, Int8, int8_t)
TAVRIN_INTEGER_TO_INTEGER(Int64, int64_t, UInt8, uint8_t)
TAVRIN_INTEGER_TO_INTEGER(Int64, int64_t, Int16, int16_t)
TAVRIN_INTEGER_TO_INTEGER(Int64, int64_t, UInt16, uint16_t)
TAVRIN_INTEGER_TO_INTEGER(Int64, int64_t, Int32, int32_t)
TAVRIN_INTEGER_TO_INTEGER(Int64, int64_t, UInt32, uint32_t)
TAVRIN_INTEGER_TO_INTEGER(Int64, int64_t, UInt64, uint64_t)

TAVRIN_INTEGER_TO_INTEGER(UInt64, uint64_t, Int8, int8_t)
TAVRIN_INTEGER_TO_INTEGER(UInt64, uint64_t, UInt8, uint8_t)
TAVRIN_INTEGER_TO_INTEGER(UInt64, uint64_t, Int16, int16_t)
TAVRIN_INTEGER_TO_INTEGER(UInt64, uint64_t, UInt16, uint16_t)
TAVRIN_INTEGER_TO_INTEGER(UInt64, uint64_t, Int32, int32_t)
TAVRIN_INTEGER_TO_INTEGER(UInt64, uint64_t, UInt32, uint32_t)
TAVRIN_INTEGER_TO_INTEGER(UInt64, uint64_t, Int64, int64_t)

TAVRIN_INTEGER_SOURCE(Int8, int8_t)
TAVRIN_INTEGER_SOURCE(UInt8, uint8_t)
TAVRIN_INTEGER_SOURCE(Int16, int16_t)
TAVRIN_INTEGER_SOURCE(UInt16, uint16_t)
TAVRIN_INTEGER_SOURCE(Int32, int32_t)
TAVRIN_INTEGER_SOURCE(UInt32, uint32_t)
TAVRIN_INTEGER_SOURCE(Int64, int64_t)
TAVRIN_INTEGER_SOURCE(UInt64, uint64_t)

#undef TAVRIN_INTEGER_SOURCE
#undef TAVRIN_INTEGER_TO_INTEGER

}  // namespace tavrin

// The 25 converters from dtBoolean. The source is reduced to a truth value
// first (any non-zero 16-bit pattern is true): numbers receive 1 or 0, dtBCD
// 10000 or 0, texts and memos "True" or "False", the byte forms the two bytes
// of the 16-bit 1 or 0, low byte first; nothing of the stored pattern passes.
// Only the text, memo, byte and packed-decimal destinations can fail.
#include "typemap/numeric_converter_steps.h"

namespace tavrin {

namespace numconv {
namespace {

template <class D>
TConvertStatus BooleanToNumber(TConvertInfo& ConvertInfo) {
  Store<D>(ConvertInfo.Dest, BooleanSource::Load(ConvertInfo.Source) ? D{1} : D{0});
  return csSuccess;
}

}  // namespace
}  // namespace numconv

#define TAVRIN_BOOLEAN_TO_NUMBER(D, DT) \
  TConvertStatus TDataConverters::BooleanTo##D(TConvertInfo& c) { return numconv::BooleanToNumber<DT>(c); }

TAVRIN_BOOLEAN_TO_NUMBER(Int8, int8_t)
TAVRIN_BOOLEAN_TO_NUMBER(UInt8, uint8_t)
TAVRIN_BOOLEAN_TO_NUMBER(Int16, int16_t)
TAVRIN_BOOLEAN_TO_NUMBER(UInt16, uint16_t)
TAVRIN_BOOLEAN_TO_NUMBER(Int32, int32_t)
TAVRIN_BOOLEAN_TO_NUMBER(UInt32, uint32_t)
TAVRIN_BOOLEAN_TO_NUMBER(Int64, int64_t)
TAVRIN_BOOLEAN_TO_NUMBER(UInt64, uint64_t)
TAVRIN_BOOLEAN_TO_NUMBER(Single, float)
TAVRIN_BOOLEAN_TO_NUMBER(Float, double)
TAVRIN_BOOLEAN_TO_NUMBER(Extended, long double)

// 10000 or 0 always passes the scale rule.
TConvertStatus TDataConverters::BooleanToBCD(TConvertInfo& c) {
  return ApplyBCDScale(numconv::BooleanSource::Load(c.Source) ? 10000 : 0, c.Dest, c.DestLen, c.DestScale,
                       c.IgnoreConvertErrors);
}

// The decimal 1 or 0, fitted: only a precision of 0 with a positive scale
// refuses true.
TConvertStatus TDataConverters::BooleanToFMTBCD(TConvertInfo& c) {
  return numconv::StoreFMTBCD(c, Int64ToBcd(numconv::BooleanSource::Load(c.Source) ? 1 : 0));
}

TConvertStatus TDataConverters::BooleanToVariant(TConvertInfo& c) {
  return numconv::PutVariant(c, Variant(numconv::BooleanSource::Load(c.Source)));
}

TAVRIN_NUMCONV_TEXT_AND_BYTES(Boolean, numconv::BooleanSource)

#undef TAVRIN_BOOLEAN_TO_NUMBER

}  // namespace tavrin

// TDataConverters: the catalogue of converters between internal data types.
// Every converter is a stateless class-level operation named after its pair
// (source type name, "To", destination type name, without the dt prefix) that
// takes one TConvertInfo and returns a TConvertStatus. The registry's base
// table names these procedures; TAVRIN_DATA_CONVERTERS lists every name, once,
// grouped by source type, so that the declarations below and any code that
// must walk the whole set stay in step.
// Invariant: a name listed here has exactly one definition in the library
// (the linker checks it).
#pragma once

#include "memdata/data_types.h"
#include "typemap/converter_primitives.h"

namespace tavrin {

// X(Name) for every converter procedure.
#define TAVRIN_DATA_CONVERTERS(X) \
  /* dtBoolean */ \
  X(BooleanToInt8) X(BooleanToUInt8) X(BooleanToInt16) X(BooleanToUInt16) X(BooleanToInt32) \
  X(BooleanToUInt32) X(BooleanToInt64) X(BooleanToUInt64) X(BooleanToSingle) X(BooleanToFloat) \
  X(BooleanToExtended) X(BooleanToBCD) X(BooleanToFMTBCD) X(BooleanToString) \
  X(BooleanToExtString) X(BooleanToWideString) X(BooleanToExtWideString) X(BooleanToMemo) \
  X(BooleanToWideMemo) X(BooleanToBytes) X(BooleanToVarBytes) X(BooleanToExtBytes) \
  X(BooleanToExtVarBytes) X(BooleanToVariant) X(BooleanToBlob) \
  /* dtInt8 */ \
  X(Int8ToBoolean) X(Int8ToUInt8) X(Int8ToInt16) X(Int8ToUInt16) X(Int8ToInt32) X(Int8ToUInt32) \
  X(Int8ToInt64) X(Int8ToUInt64) X(Int8ToSingle) X(Int8ToFloat) X(Int8ToExtended) X(Int8ToBCD) \
  X(Int8ToFMTBCD) X(Int8ToString) X(Int8ToExtString) X(Int8ToWideString) X(Int8ToExtWideString) \
  X(Int8ToMemo) X(Int8ToWideMemo) X(Int8ToBytes) X(Int8ToVarBytes) X(Int8ToExtBytes) \
  X(Int8ToExtVarBytes) X(Int8ToVariant) X(Int8ToBlob) \
  /* dtUInt8 */ \
  X(UInt8ToBoolean) X(UInt8ToInt8) X(UInt8ToInt16) X(UInt8ToUInt16) X(UInt8ToInt32) \
  X(UInt8ToUInt32) X(UInt8ToInt64) X(UInt8ToUInt64) X(UInt8ToSingle) X(UInt8ToFloat) \
  X(UInt8ToExtended) X(UInt8ToBCD) X(UInt8ToFMTBCD) X(UInt8ToString) X(UInt8ToExtString) \
  X(UInt8ToWideString) X(UInt8ToExtWideString) X(UInt8ToMemo) X(UInt8ToWideMemo) X(UInt8ToBytes) \
  X(UInt8ToVarBytes) X(UInt8ToExtBytes) X(UInt8ToExtVarBytes) X(UInt8ToVariant) X(UInt8ToBlob) \
  /* dtInt16 */ \
  X(Int16ToBoolean) X(Int16ToInt8) X(Int16ToUInt8) X(Int16ToUInt16) X(Int16ToInt32) \
  X(Int16ToUInt32) X(Int16ToInt64) X(Int16ToUInt64) X(Int16ToSingle) X(Int16ToFloat) \
  X(Int16ToExtended) X(Int16ToBCD) X(Int16ToFMTBCD) X(Int16ToString) X(Int16ToExtString) \
  X(Int16ToWideString) X(Int16ToExtWideString) X(Int16ToMemo) X(Int16ToWideMemo) X(Int16ToBytes) \
  X(Int16ToVarBytes) X(Int16ToExtBytes) X(Int16ToExtVarBytes) X(Int16ToVariant) X(Int16ToBlob) \
  /* dtUInt16 */ \
  X(UInt16ToBoolean) X(UInt16ToInt8) X(UInt16ToUInt8) X(UInt16ToInt16) X(UInt16ToInt32) \
  X(UInt16ToUInt32) X(UInt16ToInt64) X(UInt16ToUInt64) X(UInt16ToSingle) X(UInt16ToFloat) \
  X(UInt16ToExtended) X(UInt16ToBCD) X(UInt16ToFMTBCD) X(UInt16ToString) X(UInt16ToExtString) \
  X(UInt16ToWideString) X(UInt16ToExtWideString) X(UInt16ToMemo) X(UInt16ToWideMemo) \
  X(UInt16ToBytes) X(UInt16ToVarBytes) X(UInt16ToExtBytes) X(UInt16ToExtVarBytes) \
  X(UInt16ToVariant) X(UInt16ToBlob) \
  /* dtInt32 */ \
  X(Int32ToBoolean) X(Int32ToInt8) X(Int32ToUInt8) X(Int32ToInt16) X(Int32ToUInt16) \
  X(Int32ToUInt32) X(Int32ToInt64) X(Int32ToUInt64) X(Int32ToSingle) X(Int32ToFloat) \
  X(Int32ToExtended) X(Int32ToBCD) X(Int32ToFMTBCD) X(Int32ToString) X(Int32ToExtString) \
  X(Int32ToWideString) X(Int32ToExtWideString) X(Int32ToMemo) X(Int32ToWideMemo) X(Int32ToBytes) \
  X(Int32ToVarBytes) X(Int32ToExtBytes) X(Int32ToExtVarBytes) X(Int32ToVariant) X(Int32ToBlob) \
  /* dtUInt32 */ \
  X(UInt32ToBoolean) X(UInt32ToInt8) X(UInt32ToUInt8) X(UInt32ToInt16) X(UInt32ToUInt16) \
  X(UInt32ToInt32) X(UInt32ToInt64) X(UInt32ToUInt64) X(UInt32ToSingle) X(UInt32ToFloat) \
  X(UInt32ToExtended) X(UInt32ToBCD) X(UInt32ToFMTBCD) X(UInt32ToString) X(UInt32ToExtString) \
  X(UInt32ToWideString) X(UInt32ToExtWideString) X(UInt32ToMemo) X(UInt32ToWideMemo) \
  X(UInt32ToBytes) X(UInt32ToVarBytes) X(UInt32ToExtBytes) X(UInt32ToExtVarBytes) \
  X(UInt32ToVariant) X(UInt32ToBlob) \
  /* dtInt64 */ \
  X(Int64ToBoolean) X(Int64ToInt8) X(Int64ToUInt8) X(Int64ToInt16) X(Int64ToUInt16) \
  X(Int64ToInt32) X(Int64ToUInt32) X(Int64ToUInt64) X(Int64ToSingle) X(Int64ToFloat) \
  X(Int64ToExtended) X(Int64ToBCD) X(Int64ToFMTBCD) X(Int64ToString) X(Int64ToExtString) \
  X(Int64ToWideString) X(Int64ToExtWideString) X(Int64ToMemo) X(Int64ToWideMemo) X(Int64ToBytes) \
  X(Int64ToVarBytes) X(Int64ToExtBytes) X(Int64ToExtVarBytes) X(Int64ToVariant) X(Int64ToBlob) \
  /* dtUInt64 */ \
  X(UInt64ToBoolean) X(UInt64ToInt8) X(UInt64ToUInt8) X(UInt64ToInt16) X(UInt64ToUInt16) \
  X(UInt64ToInt32) X(UInt64ToUInt32) X(UInt64ToInt64) X(UInt64ToSingle) X(UInt64ToFloat) \
  X(UInt64ToExtended) X(UInt64ToBCD) X(UInt64ToFMTBCD) X(UInt64ToString) X(UInt64ToExtString) \
  X(UInt64ToWideString) X(UInt64ToExtWideString) X(UInt64ToMemo) X(UInt64ToWideMemo) \
  X(UInt64ToBytes) X(UInt64ToVarBytes) X(UInt64ToExtBytes) X(UInt64ToExtVarBytes) \
  X(UInt64ToVariant) X(UInt64ToBlob) \
  /* dtSingle */ \
  X(SingleToBoolean) X(SingleToInt8) X(SingleToUInt8) X(SingleToInt16) X(SingleToUInt16) \
  X(SingleToInt32) X(SingleToUInt32) X(SingleToInt64) X(SingleToUInt64) X(SingleToFloat) \
  X(SingleToExtended) X(SingleToBCD) X(SingleToFMTBCD) X(SingleToString) X(SingleToExtString) \
  X(SingleToWideString) X(SingleToExtWideString) X(SingleToMemo) X(SingleToWideMemo) \
  X(SingleToBytes) X(SingleToVarBytes) X(SingleToExtBytes) X(SingleToExtVarBytes) \
  X(SingleToVariant) X(SingleToBlob) \
  /* dtFloat */ \
  X(FloatToBoolean) X(FloatToInt8) X(FloatToUInt8) X(FloatToInt16) X(FloatToUInt16) \
  X(FloatToInt32) X(FloatToUInt32) X(FloatToInt64) X(FloatToUInt64) X(FloatToSingle) \
  X(FloatToCurrency) X(FloatToExtended) X(FloatToBCD) X(FloatToFMTBCD) X(FloatToString) \
  X(FloatToExtString) X(FloatToWideString) X(FloatToExtWideString) X(FloatToMemo) \
  X(FloatToWideMemo) X(FloatToBytes) X(FloatToVarBytes) X(FloatToExtBytes) X(FloatToExtVarBytes) \
  X(FloatToVariant) X(FloatToBlob) \
  /* dtCurrency */ \
  X(CurrencyToBCD) \
  /* dtExtended */ \
  X(ExtendedToBoolean) X(ExtendedToInt8) X(ExtendedToUInt8) X(ExtendedToInt16) \
  X(ExtendedToUInt16) X(ExtendedToInt32) X(ExtendedToUInt32) X(ExtendedToInt64) \
  X(ExtendedToUInt64) X(ExtendedToSingle) X(ExtendedToFloat) X(ExtendedToBCD) X(ExtendedToFMTBCD) \
  X(ExtendedToString) X(ExtendedToExtString) X(ExtendedToWideString) X(ExtendedToExtWideString) \
  X(ExtendedToMemo) X(ExtendedToWideMemo) X(ExtendedToBytes) X(ExtendedToVarBytes) \
  X(ExtendedToExtBytes) X(ExtendedToExtVarBytes) X(ExtendedToVariant) X(ExtendedToBlob) \
  /* dtBCD */ \
  X(BCDToBoolean) X(BCDToInt8) X(BCDToUInt8) X(BCDToInt16) X(BCDToUInt16) X(BCDToInt32) \
  X(BCDToUInt32) X(BCDToInt64) X(BCDToUInt64) X(BCDToSingle) X(BCDToFloat) X(BCDToExtended) \
  X(BCDToBCD) X(BCDToFMTBCD) X(BCDToString) X(BCDToExtString) X(BCDToWideString) \
  X(BCDToExtWideString) X(BCDToMemo) X(BCDToWideMemo) X(BCDToBytes) X(BCDToVarBytes) \
  X(BCDToExtBytes) X(BCDToExtVarBytes) X(BCDToVariant) X(BCDToBlob) \
  /* dtFMTBCD */ \
  X(FMTBCDToBoolean) X(FMTBCDToInt8) X(FMTBCDToUInt8) X(FMTBCDToInt16) X(FMTBCDToUInt16) \
  X(FMTBCDToInt32) X(FMTBCDToUInt32) X(FMTBCDToInt64) X(FMTBCDToUInt64) X(FMTBCDToSingle) \
  X(FMTBCDToFloat) X(FMTBCDToExtended) X(FMTBCDToBCD) X(FMTBCDToFMTBCD) X(FMTBCDToString) \
  X(FMTBCDToExtString) X(FMTBCDToWideString) X(FMTBCDToExtWideString) X(FMTBCDToMemo) \
  X(FMTBCDToWideMemo) X(FMTBCDToBytes) X(FMTBCDToVarBytes) X(FMTBCDToExtBytes) \
  X(FMTBCDToExtVarBytes) X(FMTBCDToVariant) X(FMTBCDToBlob) \
  /* dtDate */ \
  X(DateToDateTime) X(DateToSQLTimeStamp) X(DateToSQLTimeStampOffset) X(DateToString) \
  X(DateToExtString) X(DateToWideString) X(DateToExtWideString) X(DateToMemo) X(DateToWideMemo) \
  X(DateToBytes) X(DateToVarBytes) X(DateToExtBytes) X(DateToExtVarBytes) X(DateToVariant) \
  X(DateToBlob) \
  /* dtTime */ \
  X(TimeToDateTime) X(TimeToSQLTimeStamp) X(TimeToSQLTimeStampOffset) X(TimeToString) \
  X(TimeToExtString) X(TimeToWideString) X(TimeToExtWideString) X(TimeToMemo) X(TimeToWideMemo) \
  X(TimeToBytes) X(TimeToVarBytes) X(TimeToExtBytes) X(TimeToExtVarBytes) X(TimeToVariant) \
  X(TimeToBlob) \
  /* dtDateTime */ \
  X(DateTimeToDate) X(DateTimeToTime) X(DateTimeToSQLTimeStamp) X(DateTimeToSQLTimeStampOffset) \
  X(DateTimeToString) X(DateTimeToExtString) X(DateTimeToWideString) X(DateTimeToExtWideString) \
  X(DateTimeToMemo) X(DateTimeToWideMemo) X(DateTimeToBytes) X(DateTimeToVarBytes) \
  X(DateTimeToExtBytes) X(DateTimeToExtVarBytes) X(DateTimeToVariant) X(DateTimeToBlob) \
  /* dtSQLTimeStamp */ \
  X(SQLTimeStampToDate) X(SQLTimeStampToTime) X(SQLTimeStampToDateTime) \
  X(SQLTimeStampToSQLTimeStampOffset) X(SQLTimeStampToString) X(SQLTimeStampToExtString) \
  X(SQLTimeStampToWideString) X(SQLTimeStampToExtWideString) X(SQLTimeStampToMemo) \
  X(SQLTimeStampToWideMemo) X(SQLTimeStampToBytes) X(SQLTimeStampToVarBytes) \
  X(SQLTimeStampToExtBytes) X(SQLTimeStampToExtVarBytes) X(SQLTimeStampToBlob) \
  /* dtSQLTimeStampOffset */ \
  X(SQLTimeStampOffsetToDate) X(SQLTimeStampOffsetToTime) X(SQLTimeStampOffsetToDateTime) \
  X(SQLTimeStampOffsetToSQLTimeStamp) X(SQLTimeStampOffsetToString) \
  X(SQLTimeStampOffsetToExtString) X(SQLTimeStampOffsetToWideString) \
  X(SQLTimeStampOffsetToExtWideString) X(SQLTimeStampOffsetToMemo) \
  X(SQLTimeStampOffsetToWideMemo) X(SQLTimeStampOffsetToBytes) X(SQLTimeStampOffsetToVarBytes) \
  X(SQLTimeStampOffsetToExtBytes) X(SQLTimeStampOffsetToExtVarBytes) X(SQLTimeStampOffsetToBlob) \
  /* dtString */ \
  X(StringToBoolean) X(StringToInt8) X(StringToUInt8) X(StringToInt16) X(StringToUInt16) \
  X(StringToInt32) X(StringToUInt32) X(StringToInt64) X(StringToUInt64) X(StringToSingle) \
  X(StringToFloat) X(StringToExtended) X(StringToBCD) X(StringToFMTBCD) X(StringToDate) \
  X(StringToTime) X(StringToDateTime) X(StringToSQLTimeStamp) X(StringToSQLTimeStampOffset) \
  X(StringToString) X(StringToExtString) X(StringToWideString) X(StringToExtWideString) \
  X(StringToMemo) X(StringToWideMemo) X(StringToBytes) X(StringToVarBytes) X(StringToExtBytes) \
  X(StringToExtVarBytes) X(StringToVariant) X(StringToGuid) \
  /* dtExtString */ \
  X(ExtStringToBoolean) X(ExtStringToInt8) X(ExtStringToUInt8) X(ExtStringToInt16) \
  X(ExtStringToUInt16) X(ExtStringToInt32) X(ExtStringToUInt32) X(ExtStringToInt64) \
  X(ExtStringToUInt64) X(ExtStringToSingle) X(ExtStringToFloat) X(ExtStringToExtended) \
  X(ExtStringToBCD) X(ExtStringToFMTBCD) X(ExtStringToDate) X(ExtStringToTime) \
  X(ExtStringToDateTime) X(ExtStringToSQLTimeStamp) X(ExtStringToSQLTimeStampOffset) \
  X(ExtStringToString) X(ExtStringToExtString) X(ExtStringToWideString) \
  X(ExtStringToExtWideString) X(ExtStringToMemo) X(ExtStringToWideMemo) X(ExtStringToBytes) \
  X(ExtStringToVarBytes) X(ExtStringToExtBytes) X(ExtStringToExtVarBytes) X(ExtStringToVariant) \
  X(ExtStringToGuid) \
  /* dtWideString */ \
  X(WideStringToBoolean) X(WideStringToInt8) X(WideStringToUInt8) X(WideStringToInt16) \
  X(WideStringToUInt16) X(WideStringToInt32) X(WideStringToUInt32) X(WideStringToInt64) \
  X(WideStringToUInt64) X(WideStringToSingle) X(WideStringToFloat) X(WideStringToExtended) \
  X(WideStringToBCD) X(WideStringToFMTBCD) X(WideStringToDate) X(WideStringToTime) \
  X(WideStringToDateTime) X(WideStringToSQLTimeStamp) X(WideStringToSQLTimeStampOffset) \
  X(WideStringToString) X(WideStringToExtString) X(WideStringToWideString) \
  X(WideStringToExtWideString) X(WideStringToMemo) X(WideStringToWideMemo) X(WideStringToBytes) \
  X(WideStringToVarBytes) X(WideStringToExtBytes) X(WideStringToExtVarBytes) \
  X(WideStringToVariant) X(WideStringToBlob) X(WideStringToGuid) \
  /* dtExtWideString */ \
  X(ExtWideStringToBoolean) X(ExtWideStringToInt8) X(ExtWideStringToUInt8) \
  X(ExtWideStringToInt16) X(ExtWideStringToUInt16) X(ExtWideStringToInt32) \
  X(ExtWideStringToUInt32) X(ExtWideStringToInt64) X(ExtWideStringToUInt64) \
  X(ExtWideStringToSingle) X(ExtWideStringToFloat) X(ExtWideStringToExtended) \
  X(ExtWideStringToBCD) X(ExtWideStringToFMTBCD) X(ExtWideStringToDate) X(ExtWideStringToTime) \
  X(ExtWideStringToDateTime) X(ExtWideStringToSQLTimeStamp) X(ExtWideStringToSQLTimeStampOffset) \
  X(ExtWideStringToString) X(ExtWideStringToExtString) X(ExtWideStringToWideString) \
  X(ExtWideStringToExtWideString) X(ExtWideStringToMemo) X(ExtWideStringToWideMemo) \
  X(ExtWideStringToBytes) X(ExtWideStringToVarBytes) X(ExtWideStringToExtBytes) \
  X(ExtWideStringToExtVarBytes) X(ExtWideStringToVariant) X(ExtWideStringToBlob) \
  X(ExtWideStringToGuid) \
  /* dtMemo */ \
  X(MemoToBoolean) X(MemoToInt8) X(MemoToUInt8) X(MemoToInt16) X(MemoToUInt16) X(MemoToInt32) \
  X(MemoToUInt32) X(MemoToInt64) X(MemoToUInt64) X(MemoToSingle) X(MemoToFloat) X(MemoToExtended) \
  X(MemoToBCD) X(MemoToFMTBCD) X(MemoToDate) X(MemoToTime) X(MemoToDateTime) \
  X(MemoToSQLTimeStamp) X(MemoToSQLTimeStampOffset) X(MemoToString) X(MemoToExtString) \
  X(MemoToWideString) X(MemoToExtWideString) X(MemoToWideMemo) X(MemoToBytes) X(MemoToVarBytes) \
  X(MemoToExtBytes) X(MemoToExtVarBytes) \
  /* dtWideMemo */ \
  X(WideMemoToBoolean) X(WideMemoToInt8) X(WideMemoToUInt8) X(WideMemoToInt16) \
  X(WideMemoToUInt16) X(WideMemoToInt32) X(WideMemoToUInt32) X(WideMemoToInt64) \
  X(WideMemoToUInt64) X(WideMemoToSingle) X(WideMemoToFloat) X(WideMemoToExtended) \
  X(WideMemoToBCD) X(WideMemoToFMTBCD) X(WideMemoToDate) X(WideMemoToTime) X(WideMemoToDateTime) \
  X(WideMemoToSQLTimeStamp) X(WideMemoToSQLTimeStampOffset) X(WideMemoToString) \
  X(WideMemoToExtString) X(WideMemoToWideString) X(WideMemoToExtWideString) \
  /* dtBlob */ \
  X(BlobToBoolean) X(BlobToInt8) X(BlobToUInt8) X(BlobToInt16) X(BlobToUInt16) X(BlobToInt32) \
  X(BlobToUInt32) X(BlobToInt64) X(BlobToUInt64) X(BlobToSingle) X(BlobToFloat) X(BlobToExtended) \
  X(BlobToBCD) X(BlobToFMTBCD) X(BlobToDate) X(BlobToTime) X(BlobToDateTime) \
  X(BlobToSQLTimeStamp) X(BlobToSQLTimeStampOffset) X(BlobToWideString) X(BlobToExtWideString) \
  X(BlobToVariant) \
  /* dtBytes */ \
  X(BytesToBoolean) X(BytesToInt8) X(BytesToUInt8) X(BytesToInt16) X(BytesToUInt16) \
  X(BytesToInt32) X(BytesToUInt32) X(BytesToInt64) X(BytesToUInt64) X(BytesToSingle) \
  X(BytesToFloat) X(BytesToExtended) X(BytesToBCD) X(BytesToFMTBCD) X(BytesToDate) X(BytesToTime) \
  X(BytesToDateTime) X(BytesToSQLTimeStamp) X(BytesToSQLTimeStampOffset) X(BytesToString) \
  X(BytesToExtString) X(BytesToWideString) X(BytesToExtWideString) X(BytesToBytes) \
  X(BytesToVarBytes) X(BytesToExtBytes) X(BytesToExtVarBytes) X(BytesToVariant) X(BytesToBlob) \
  X(BytesToGuid) \
  /* dtVarBytes */ \
  X(VarBytesToBoolean) X(VarBytesToInt8) X(VarBytesToUInt8) X(VarBytesToInt16) \
  X(VarBytesToUInt16) X(VarBytesToInt32) X(VarBytesToUInt32) X(VarBytesToInt64) \
  X(VarBytesToUInt64) X(VarBytesToSingle) X(VarBytesToFloat) X(VarBytesToExtended) \
  X(VarBytesToBCD) X(VarBytesToFMTBCD) X(VarBytesToDate) X(VarBytesToTime) X(VarBytesToDateTime) \
  X(VarBytesToSQLTimeStamp) X(VarBytesToSQLTimeStampOffset) X(VarBytesToString) \
  X(VarBytesToExtString) X(VarBytesToWideString) X(VarBytesToExtWideString) X(VarBytesToBytes) \
  X(VarBytesToVarBytes) X(VarBytesToExtBytes) X(VarBytesToExtVarBytes) X(VarBytesToVariant) \
  X(VarBytesToBlob) X(VarBytesToGuid) \
  /* dtExtBytes */ \
  X(ExtBytesToBoolean) X(ExtBytesToInt8) X(ExtBytesToUInt8) X(ExtBytesToInt16) \
  X(ExtBytesToUInt16) X(ExtBytesToInt32) X(ExtBytesToUInt32) X(ExtBytesToInt64) \
  X(ExtBytesToUInt64) X(ExtBytesToSingle) X(ExtBytesToFloat) X(ExtBytesToExtended) \
  X(ExtBytesToBCD) X(ExtBytesToFMTBCD) X(ExtBytesToDate) X(ExtBytesToTime) X(ExtBytesToDateTime) \
  X(ExtBytesToSQLTimeStamp) X(ExtBytesToSQLTimeStampOffset) X(ExtBytesToString) \
  X(ExtBytesToExtString) X(ExtBytesToWideString) X(ExtBytesToExtWideString) X(ExtBytesToBytes) \
  X(ExtBytesToVarBytes) X(ExtBytesToExtBytes) X(ExtBytesToExtVarBytes) X(ExtBytesToVariant) \
  X(ExtBytesToBlob) X(ExtBytesToGuid) \
  /* dtExtVarBytes */ \
  X(ExtVarBytesToBoolean) X(ExtVarBytesToInt8) X(ExtVarBytesToUInt8) X(ExtVarBytesToInt16) \
  X(ExtVarBytesToUInt16) X(ExtVarBytesToInt32) X(ExtVarBytesToUInt32) X(ExtVarBytesToInt64) \
  X(ExtVarBytesToUInt64) X(ExtVarBytesToSingle) X(ExtVarBytesToFloat) X(ExtVarBytesToExtended) \
  X(ExtVarBytesToBCD) X(ExtVarBytesToFMTBCD) X(ExtVarBytesToDate) X(ExtVarBytesToTime) \
  X(ExtVarBytesToDateTime) X(ExtVarBytesToSQLTimeStamp) X(ExtVarBytesToSQLTimeStampOffset) \
  X(ExtVarBytesToString) X(ExtVarBytesToExtString) X(ExtVarBytesToWideString) \
  X(ExtVarBytesToExtWideString) X(ExtVarBytesToBytes) X(ExtVarBytesToVarBytes) \
  X(ExtVarBytesToExtBytes) X(ExtVarBytesToExtVarBytes) X(ExtVarBytesToVariant) \
  X(ExtVarBytesToBlob) X(ExtVarBytesToGuid) \
  /* dtVariant */ \
  X(VariantToBoolean) X(VariantToInt8) X(VariantToUInt8) X(VariantToInt16) X(VariantToUInt16) \
  X(VariantToInt32) X(VariantToUInt32) X(VariantToInt64) X(VariantToUInt64) X(VariantToSingle) \
  X(VariantToFloat) X(VariantToExtended) X(VariantToBCD) X(VariantToFMTBCD) X(VariantToDate) \
  X(VariantToTime) X(VariantToDateTime) X(VariantToString) X(VariantToExtString) \
  X(VariantToWideString) X(VariantToExtWideString) X(VariantToBytes) X(VariantToVarBytes) \
  X(VariantToExtBytes) X(VariantToExtVarBytes) X(VariantToBlob) \
  /* dtGuid */ \
  X(GuidToString) X(GuidToExtString) X(GuidToWideString) X(GuidToExtWideString) X(GuidToBytes) \
  X(GuidToVarBytes) X(GuidToExtBytes) X(GuidToExtVarBytes) \
  /* end */

// The shared operations the converters use (converter_primitives.h) are
// inherited, so they read TDataConverters::Name as well.
class TDataConverters : public TDataConverterPrimitives {
 public:
// Turns one list entry into one static member declaration, so X(BooleanToInt8) becomes static
// TConvertStatus BooleanToInt8(TConvertInfo& ConvertInfo). The semicolon belongs to the macro
// because the entries in the list are separated by spaces alone. Being static, a converter has no
// this pointer and its address is an ordinary function pointer, which lets a table hold it.
// ConvertInfo is a non-const reference, so a converter can write its results through it. A change
// to this signature reaches every listed name at once, and the definitions must change with it.
#define TAVRIN_DECLARE_DATA_CONVERTER(Name) static TConvertStatus Name(TConvertInfo& ConvertInfo);
  // Expands the whole list into the class body. A pair without an entry has no member, so code
  // that names it does not compile: StringToVariant exists, SQLTimeStampToVariant does not, and
  // dtCurrency has the single entry CurrencyToBCD. Listing a name twice is an error too, because a
  // member function cannot be declared again in its class. Notes inside the list must stay block
  // comments, since the backslashes join it into one line and a // comment would swallow all later
  // entries. The helper macro is undefined straight afterwards, so it does not leak into files
  // that include this header.
  TAVRIN_DATA_CONVERTERS(TAVRIN_DECLARE_DATA_CONVERTER)
#undef TAVRIN_DECLARE_DATA_CONVERTER
};

}  // namespace tavrin

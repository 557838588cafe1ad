// Internal data type codes, the conversion record every converter is driven
// by (TConvertInfo), the converter signature, the conversion result
// (TConvertStatus) with its message table, and the error classes of type
// mapping. The numbers and the order of TConvertStatus are fixed: record
// buffers store the codes, and callers index ConvertStatusMessages with a
// status and keep the higher of two statuses.
#pragma once

#include <cstdint>
#include <string>

#include "base/rtl_exception.h"

namespace tavrin {

class TStringHeap;
struct TFormatSettings;

// ---- internal data type codes (16-bit) ----
using TDataType = uint16_t;

inline constexpr TDataType dtUnknown = 0;
inline constexpr TDataType dtString = 1;
inline constexpr TDataType dtExtString = 2;
inline constexpr TDataType dtWideString = 3;
inline constexpr TDataType dtExtWideString = 4;
inline constexpr TDataType dtFixedString = 5;
inline constexpr TDataType dtFixedWideString = 6;
inline constexpr TDataType dtInt8 = 7;
inline constexpr TDataType dtInt16 = 8;
inline constexpr TDataType dtInt32 = 9;
inline constexpr TDataType dtInt64 = 10;
inline constexpr TDataType dtUInt8 = 11;
inline constexpr TDataType dtUInt16 = 12;
inline constexpr TDataType dtUInt32 = 13;
inline constexpr TDataType dtUInt64 = 14;
inline constexpr TDataType dtSingle = 15;
inline constexpr TDataType dtFloat = 16;
inline constexpr TDataType dtExtended = 17;
inline constexpr TDataType dtCurrency = 18;
inline constexpr TDataType dtBCD = 19;
inline constexpr TDataType dtFMTBCD = 20;
inline constexpr TDataType dtDate = 21;
inline constexpr TDataType dtTime = 22;
inline constexpr TDataType dtDateTime = 23;
inline constexpr TDataType dtSQLTimeStamp = 24;
inline constexpr TDataType dtSQLTimeStampOffset = 25;
inline constexpr TDataType dtBoolean = 26;
inline constexpr TDataType dtBytes = 27;
inline constexpr TDataType dtVarBytes = 28;
inline constexpr TDataType dtExtBytes = 29;
inline constexpr TDataType dtExtVarBytes = 30;
inline constexpr TDataType dtBlob = 31;
inline constexpr TDataType dtMemo = 32;
inline constexpr TDataType dtWideMemo = 33;
inline constexpr TDataType dtVariant = 34;
// 35 to 38: the structured object kinds of the data model.
inline constexpr TDataType dtGuid = 39;

// Groupings other layers rely on.
constexpr bool DataTypeHasValueLen(TDataType t) noexcept {
  return (t >= dtString && t <= dtFixedWideString) || t == dtBytes || t == dtVarBytes ||
         t == dtExtVarBytes || t == dtGuid;
}
constexpr bool DataTypeIsLargeObject(TDataType t) noexcept { return t >= dtBlob && t <= dtWideMemo; }
constexpr bool DataTypeInStringHeap(TDataType t) noexcept {
  return t == dtExtString || t == dtExtWideString || t == dtExtBytes || t == dtExtVarBytes;
}

// ---- conversion result ----
enum TConvertStatus : uint8_t {
  csSuccess = 0,
  csBinaryTruncated = 1,
  csStringTruncated = 2,
  csDataTruncated = 3,
  csFractionTruncated = 4,
  csInvalidBinaryValue = 5,
  csInvalidBlobValue = 6,
  csInvalidDataMapping = 7,
  csInvalidValueScale = 8,
  csValueOverflow = 9,
  csValueOutOfRange = 10,
  csInvalidBooleanValue = 11,
  csInvalidGUIDValue = 12,
  csInvalidIntervalValue = 13,
  csInvalidDateTimeValue = 14,
  csInvalidSQLTimeStampValue = 15,
  csInvalidIntegerValue = 16,
  csInvalidNumericValue = 17,
};

inline constexpr int ConvertStatusMessageCount = 17;

// Whether a status only says part of the value was cut off (bytes or text
// beyond the destination's length, the time of a date or the date of a
// time, decimals beyond the destination's scale): the cut value is a real
// result. Every other failure leaves no value to deliver.
constexpr bool IsTruncationStatus(TConvertStatus status) noexcept {
  switch (status) {
    case csBinaryTruncated:
    case csStringTruncated:
    case csDataTruncated:
    case csFractionTruncated:
    case csInvalidValueScale:
      return true;
    default:
      return false;
  }
}

// Entry i is the message of status i + 1; each text has one "%s" for the
// offending value written as text. csSuccess has no entry.
extern const char* const ConvertStatusMessages[ConvertStatusMessageCount];

// The message of a failed status, or nullptr for csSuccess (and for a value
// outside the enumeration).
const char* ConvertStatusMessage(TConvertStatus status) noexcept;

// ---- the conversion record ----
struct TConvertInfo {
  TStringHeap* StringHeap = nullptr;   // heap destinations take their blocks here; not owned
  void* Source = nullptr;
  int32_t SourceOffset = 0;
  int32_t SourceLen = 0;               // in and out; negative: measure a zero-terminated text
  int32_t SourceScale = 0;
  void* Dest = nullptr;
  int32_t DestOffset = 0;
  int32_t DestLen = 0;                 // in and out
  int32_t DestScale = 0;
  bool IgnoreConvertErrors = false;
  std::string Format;                  // date/time format for text; empty: the default
  const TFormatSettings* FormatSettings = nullptr;
};

// Every converter: a stateless class-level operation taking the record.
using TConvertProcedure = TConvertStatus (*)(TConvertInfo& ConvertInfo);

// ---- error classes of type mapping ----
class EDataTypeMappingError : public Exception {
 public:
  EDataTypeMappingError() : Exception("Unexpected data type mapping error") {}
  explicit EDataTypeMappingError(std::string msg) : Exception(std::move(msg)) {}
  TAVRIN_EXCEPTION_CLASS(EDataTypeMappingError, Exception)
};

TAVRIN_DECLARE_EXCEPTION(EInvalidMapRuleExpression, EDataTypeMappingError)
TAVRIN_DECLARE_EXCEPTION(EUnsupportedDataTypeMapping, EDataTypeMappingError)
TAVRIN_DECLARE_EXCEPTION(EInvalidDBTypeMapping, EDataTypeMappingError)
TAVRIN_DECLARE_EXCEPTION(EInvalidFieldTypeMapping, EDataTypeMappingError)
TAVRIN_DECLARE_EXCEPTION(EDataMappingError, EDataTypeMappingError)

}  // namespace tavrin

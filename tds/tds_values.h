// Decoding and encoding of fixed TDS value layouts that need no connection
// state: date and time numbers and time stamps, money, DECIMAL bytes, GUID
// text, and the datetime2 / datetimeoffset parameter encoders. Also the
// split of a sql_variant value into its base type, properties and value.
// Invariants: every reader takes the value bytes and their length and never
// reads past that length; a length or scale outside what the layout allows
// raises instead of being guessed.
#pragma once

#include <cstdint>
#include <string>

#include "base/rtl_bcd.h"
#include "memdata/sql_timestamp.h"
#include "tds/tds_numeric.h"
#include "tds/tds_token.h"
#include "tds/tds_types.h"

namespace tavrin {

// How a long value is written into a blob.
enum TStoreBlobType : uint8_t { sbAnsi, sbWide, sbImage };

// Day number of DATE 0001-01-01 in date-time numbers (days since 1899-12-30).
inline constexpr int32_t TDS_DATE_OFFSET = 693593;
inline constexpr int32_t TDS_MAX_VARIANT_LENGTH = 8016;

// Bytes of a TIME value of the scale (3, 4 or 5).
int32_t TimeByteCount(int32_t Scale);

// Date-time number of a DATE, TIME, DATETIME2, DATETIMEOFFSET (UTC) or
// DATETIME / SMALLDATETIME value.
double ReadDateTimeValue(uint8_t TdsType, int32_t Scale, const uint8_t* Data, int32_t Length);
// The same value as a time stamp (UTC for datetimeoffset).
void ReadDateTimeNValue(uint8_t TdsType, int32_t Scale, const uint8_t* Data, int32_t Length, TSQLTimeStamp& Value);
// A DATETIMEOFFSET value with its offset (the date and time fields are UTC).
void ReadDateTimeOffsetValue(int32_t Scale, const uint8_t* Data, int32_t Length, TSQLTimeStampOffset& Value);

int64_t MoneyToInt64(const uint8_t* Data, int32_t Length);
double MoneyToDouble(const uint8_t* Data, int32_t Length);

// A DB_NUMERIC from DECIMAL value bytes (sign byte, then the magnitude).
void MakeNumeric(DB_NUMERIC& Numeric, int32_t Precision, int32_t Scale, const uint8_t* Data, int32_t Length);
double NumericValueToDouble(int32_t Precision, int32_t Scale, const uint8_t* Data, int32_t Length);
void NumericValueToBcd(int32_t Precision, int32_t Scale, const uint8_t* Data, int32_t Length, TBcd& Bcd);

// GUID text of the 16 wire bytes.
std::string TDSGuidToStr(const uint8_t* Data, bool WithBraces);

// Parameter encoders; they return the byte count written (6-8 / 8-10).
int32_t EncodeDateTime2(const TSQLTimeStamp& Value, int32_t Scale, uint8_t* Buffer);
int32_t EncodeDateTimeOffset(const TSQLTimeStampOffset& Value, int32_t Scale, uint8_t* Buffer);

// A sql_variant value split up. Base describes the base type (row,
// collation, precision, scale, maximum length); Value and Length are the
// base value bytes.
struct TTDSVariantParts {
  TTDSFieldInfo Base;
  const uint8_t* Value = nullptr;
  int32_t Length = 0;
};
// False for an empty (NULL) value. WithCollation: use the collation property
// (TDS 7.1 on).
bool SplitVariantValue(const uint8_t* Data, int32_t Length, const TTdsTypeToDetailsArray& Types, bool WithCollation,
                       TTDSVariantParts& Parts);

}  // namespace tavrin

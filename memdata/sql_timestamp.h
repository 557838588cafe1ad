// The calendar records of the data model and what works on them: null tests,
// comparison, the four validity checks, TDateTime conversions, shifts
// between an offset stamp and UTC or local time, parsing, formatting, and the
// two custom variant kinds (registered when the library loads).
//
// Units and signs, the invariants every producer keeps:
//  - Fractions counts microseconds (0 .. 999999). The operations specified
//    in milliseconds (the TDateTime conversions, the parsers' 3-digit
//    fractions) change unit only through FractionsFromUnit/FractionsToUnit.
//    The formatter's Z letters write the stored number as it is.
//  - The offset is east-positive. With a non-zero hour the sign is on
//    TimeZoneHour and TimeZoneMinute is 0..59; with hour 0 the sign is on
//    TimeZoneMinute (-00:30 is 0, -30). Readers take the signed total from
//    TimeZoneOffsetMinutes (negative when either field is).
//  - The local offset is the one in force at the value converted.
#pragma once

#include <cstdint>
#include <string>

#include "base/rtl_classes.h"
#include "base/rtl_datetime.h"
#include "base/rtl_sysutils.h"
#include "base/rtl_variant.h"

namespace tavrin {

struct TSQLTimeStamp {
  uint16_t Year = 0;
  uint16_t Month = 0;
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint32_t Fractions = 0;  // microseconds
};

struct TSQLTimeStampOffset {
  uint16_t Year = 0;
  uint16_t Month = 0;
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint32_t Fractions = 0;  // microseconds
  int16_t TimeZoneHour = 0;
  int16_t TimeZoneMinute = 0;
};

static_assert(sizeof(TSQLTimeStamp) == 16);
static_assert(sizeof(TSQLTimeStampOffset) == 20);

using PSQLTimeStamp = TSQLTimeStamp*;
using PSQLTimeStampOffset = TSQLTimeStampOffset*;

inline constexpr TSQLTimeStamp NullSQLTimeStamp{};
inline constexpr TSQLTimeStampOffset NullSQLTimeStampOffset{};

// ---- units of Fractions ----------------------------------------------------

// Digits of a second the record's Fractions holds (microseconds), and the
// units other layers speak in.
inline constexpr int SQLTimeStampFractionDigits = 6;
inline constexpr int MillisecondDigits = 3;
inline constexpr int MicrosecondDigits = 6;

// The one pair through which a fraction changes unit. Value counts units of
// 10^-Digits seconds (Digits 0..9); finer units are cut, never rounded. The
// results saturate at the 32-bit range.
uint32_t FractionsFromUnit(uint64_t Value, int Digits) noexcept;
uint32_t FractionsToUnit(uint32_t Fractions, int Digits) noexcept;

// ---- offsets -----------------------------------------------------------------

// Signed minutes east of UTC.
int TimeZoneOffsetMinutes(const TSQLTimeStampOffset& Value) noexcept;
// Stores minutes in the two fields by the sign rule above.
void SetTimeZoneOffsetMinutes(TSQLTimeStampOffset& Value, int Minutes) noexcept;

// ---- records and TDateTime ---------------------------------------------------

bool IsSQLTimeStampNull(const TSQLTimeStamp& Value) noexcept;
bool IsSQLTimeStampOffsetNull(const TSQLTimeStampOffset& Value) noexcept;
// -1, 0 or 1, field by field.
int CompareSQLTimeStamp(const TSQLTimeStamp& V1, const TSQLTimeStamp& V2) noexcept;
// Both at UTC first; the sign of the result is what counts. Raises for a
// date the shift cannot move (as SQLTimeStampOffsetToUTC).
int CompareSQLTimeStampOffset(const TSQLTimeStampOffset& V1, const TSQLTimeStampOffset& V2);
bool IsValidSQLTimeStamp(const TSQLTimeStamp& Value) noexcept;
bool IsValidSQLTimeStampOffset(const TSQLTimeStampOffset& Value) noexcept;
// Raise EConvertError "Invalid SQL date/time values".
void CheckSQLTimeStamp(const TSQLTimeStamp& Value);
void CheckSQLTimeStampOffset(const TSQLTimeStampOffset& Value);

TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime Value);
// The null record gives 0.0. An impossible date, or a fraction of a second
// of 1000 ms or more, raises the date/time encoding's EConvertError.
TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& Value);
TDateTime SQLTimeStampOffsetToDateTime(const TSQLTimeStampOffset& Value);
// The offset is the local one in force at Value.
TSQLTimeStampOffset DateTimeToSQLTimeStampOffset(TDateTime Value);

// UTC fields to local ones by the record's offset / local fields to UTC.
// Second and Fractions are kept. A date moved outside years 1..9999 raises
// EConvertError "Invalid SQL date/time values".
TSQLTimeStamp ApplyTimeZoneOffset(const TSQLTimeStampOffset& Value);
TSQLTimeStamp SQLTimeStampOffsetToUTC(const TSQLTimeStampOffset& Value);

// ---- text ----------------------------------------------------------------------

// Digits: the fraction digits kept from the text (every caller asks for 3,
// milliseconds); they are stored in the record's unit.
bool TryStrToSQLTimeStamp(const std::string& S, TSQLTimeStamp& Value, int Digits);
bool TryStrToSQLTimeStampFmt(const std::string& S, TSQLTimeStamp& Value, const TFormatSettings& FormatSettings,
                             int Digits);
// Raises EConvertError "Could not parse SQL TimeStamp string".
TSQLTimeStamp StrToSQLTimeStamp(const std::string& S, int Digits);
bool TryStrToSQLTimeStampOffset(const std::string& S, TSQLTimeStampOffset& Value, int Digits);
// Raises EConvertError "Could not parse SQL TimeStamp Offset string".
void StrToSQLTimeStampOffset(const std::string& S, TSQLTimeStampOffset& Value, int Digits);
// The digits after the seconds of the time in S, padded with "0" to Digits
// (a longer run stays as it is); 0 when there are none.
int32_t ExtractFractions(const std::string& S, const TFormatSettings& FormatSettings, int Digits);
// Formats by pattern (an empty format means "C").
std::string SQLTimeStampToStr(const std::string& Format, const TSQLTimeStamp& DateTime,
                              const TFormatSettings& FormatSettings);
std::string SQLTimeStampToStr(const std::string& Format, const TSQLTimeStamp& DateTime);

// ---- variants ------------------------------------------------------------------

// Payloads of the two kinds.
class TSQLTimeStampData : public TPersistent {
 public:
  TAVRIN_CLASS(TSQLTimeStampData, TPersistent)
  explicit TSQLTimeStampData(const TSQLTimeStamp& Value);
  explicit TSQLTimeStampData(const TSQLTimeStampData& Source) : TSQLTimeStampData(Source.DateTime) {}

  TSQLTimeStamp DateTime;
};

class TSQLTimeStampOffsetData : public TPersistent {
 public:
  TAVRIN_CLASS(TSQLTimeStampOffsetData, TPersistent)
  explicit TSQLTimeStampOffsetData(const TSQLTimeStampOffset& Value);
  explicit TSQLTimeStampOffsetData(const std::string& Text);
  explicit TSQLTimeStampOffsetData(const TSQLTimeStampOffsetData& Source)
      : TSQLTimeStampOffsetData(Source.DateTime) {}

  TSQLTimeStampOffset DateTime;
};

class TSQLTimeStampVariantType : public TCustomVariantType {
 public:
  void Clear(Variant& V) const override;
  void Copy(Variant& Dest, const Variant& Source, bool Indirect) const override;
  TVarCompareResult Compare(const Variant& Left, const Variant& Right) const override;
  TObject* GetInstance(const Variant& V) const override;
};

class TSQLTimeStampOffsetVariantType : public TCustomVariantType {
 public:
  void Clear(Variant& V) const override;
  void Copy(Variant& Dest, const Variant& Source, bool Indirect) const override;
  TVarCompareResult Compare(const Variant& Left, const Variant& Right) const override;
  TObject* GetInstance(const Variant& V) const override;
};

TVarType VarSQLTimeStamp();
void VarSQLTimeStampCreate(Variant& Target, const TSQLTimeStamp& Value);
void VarSQLTimeStampCreate(Variant& Target);
Variant VarSQLTimeStampCreate(const TSQLTimeStamp& Value);
bool VarIsSQLTimeStamp(const Variant& Value);
// Raises EVariantError "Invalid variant type cast" for other kinds.
TSQLTimeStamp VarToSQLTimeStamp(const Variant& Value);

TVarType VarSQLTimeStampOffset();
void VarSQLTimeStampOffsetCreate(Variant& Target, const TSQLTimeStampOffset& Value);
void VarSQLTimeStampOffsetCreate(Variant& Target);
Variant VarSQLTimeStampOffsetCreate(const TSQLTimeStampOffset& Value);
bool VarIsSQLTimeStampOffset(const Variant& Value);
TSQLTimeStampOffset VarToSQLTimeStampOffset(const Variant& Value);

}  // namespace tavrin

// Fixed value layouts of TDS: date/time, money, decimal, GUID, and the
// sql_variant split. Days are counted with the proleptic Gregorian calendar
// from 0001-01-01 (DATE day 0); a date-time number counts days from
// 1899-12-30, its fraction being the time of day (for a negative day the
// fraction is subtracted, so the integer part stays the day).
#include "tds/tds_values.h"

#include <cstring>

#include "base/byte_conv.h"
#include "base/cr_functions.h"
#include "base/rtl_exception.h"

namespace tavrin {
namespace {

// Turns the fixed-layout value bytes of a TDS reply into numbers, time stamps, decimals and GUID
// text, and time stamps back into parameter bytes. The functions share no state; each works on the
// buffer it is handed. Dates can be read in two forms from the same bytes, a day number or
// calendar fields, and the length is checked before any offset into the bytes is used. The decimal
// conversions go through MakeNumeric, which does their checking. SplitVariantValue copies no value
// bytes: its result points into the caller's data and type table.
constexpr int64_t MsPerDay = 86400000;
constexpr int64_t Pow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

uint64_t ReadLE(const uint8_t* P, int32_t N) { return LoadLEBytes(P, N); }

void WriteLE(uint8_t* P, uint64_t V, int32_t N) { StoreLEBytes(P, V, N); }

// Unlike the assert macro this stays active in every build, so a wrong length or scale from the
// wire raises before the bytes are read.
void Check(bool Ok, const char* What) {
  if (!Ok) throw EAssertionFailed(What);
}

// Days since 0001-01-01 to a calendar date (H. Hinnant's algorithm).
void DateFromDays(int64_t Days, uint16_t& Y, uint16_t& M, uint16_t& D) {
  // Day 0 gives z = 306, so era 0, yoe 0, doy 306 and mp 10, hence day 1 of month 1. The year runs
  // from March, so January and February belong to the next calendar year: year 0 becomes 1, and
  // the result is 0001-01-01.
  int64_t z = Days - 719162 + 719468;  // to 1970 epoch, then to 0000-03-01
  // C++ division truncates towards zero, so a negative z is first moved down by 146096 to get the
  // floor. One era is 400 years, 146097 days.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  Y = static_cast<uint16_t>(y);
  M = static_cast<uint16_t>(m);
  D = static_cast<uint16_t>(d);
}

// Inverse of DateFromDays, again with the year starting in March so that the leap day falls at its
// end. For 0001-01-01 the year becomes 0 and doy 306, and 306 - 719468 + 719162 = 0.
int64_t DaysFromDate(int64_t Y, int64_t M, int64_t D) {
  Y -= M <= 2;
  const int64_t era = (Y >= 0 ? Y : Y - 399) / 400;
  const int64_t yoe = Y - era * 400;
  const int64_t doy = (153 * (M > 2 ? M - 3 : M + 9) + 2) / 5 + D - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + 719162;
}

// Milliseconds of a TIME tick count, rounded; a value that rounds up to a
// whole day stays on the last millisecond.
double TimeFraction(uint64_t Ticks, int32_t Scale) {
  // Raising the ticks to 100 ns units first lets one rounding serve all scales: at scale 3 one
  // tick becomes 10000 units, and (10000 + 5000) / 10000 = 1 ms.
  const int64_t ms = static_cast<int64_t>((Ticks * static_cast<uint64_t>(Pow10[7 - Scale]) + 5000) / 10000);
  // At scale 7, 23:59:59.9999999 is 863999999999 ticks and rounds to 86400000 ms; a fraction of
  // 1.0 would move the value to the next day.
  if (ms >= MsPerDay) return static_cast<double>(MsPerDay - 1) / MsPerDay;
  return static_cast<double>(ms) / MsPerDay;
}

void CheckTimeArgs(int32_t Scale, int32_t TimeLength) {
  // The scale must be in range before it indexes Pow10. The length check also catches values too
  // short for their date and offset bytes, because callers pass what remains after subtracting
  // those.
  Check(Scale >= 0 && Scale <= 7, "Wrong TDS time scale");
  Check(TimeLength >= 3 && TimeLength <= 5, "Wrong TDS time length");
}

void TicksToTime(uint64_t Ticks, int32_t Scale, TSQLTimeStamp& V) {
  uint64_t seconds;
  if (Scale == 0) {
    V.Fractions = 0;
    seconds = Ticks;
  } else {
    const uint64_t p = static_cast<uint64_t>(Pow10[Scale]);
    const uint64_t frac = Ticks % p;
    // Fractions are microseconds: at scale 3 a remainder of 123 becomes 123000, while at scale 7 a
    // remainder of 1234567 is cut to 123456.
    V.Fractions = Scale <= 6 ? static_cast<uint32_t>(frac * static_cast<uint64_t>(Pow10[6 - Scale]))
                             : static_cast<uint32_t>(frac / static_cast<uint64_t>(Pow10[Scale - 6]));
    seconds = Ticks / p;
  }
  V.Hour = static_cast<uint16_t>(seconds / 3600);
  V.Minute = static_cast<uint16_t>((seconds / 60) % 60);
  V.Second = static_cast<uint16_t>(seconds % 60);
}

double DayPlusFraction(int64_t Day, double Fraction) {
  // Day -1 at 06:00 gives -1.25; adding the fraction would give -0.75, whose integer part is day
  // 0.
  return Day >= 0 ? static_cast<double>(Day) + Fraction : static_cast<double>(Day) - Fraction;
}

// Being [[noreturn]], it can end a case without a break: control does not run on into the default.
[[noreturn]] void WrongDateTimeSize(int32_t Length) {
  throw Exception(Format("Packet reading error: Wrong TDS_DATETIMNTYPE size %d", Length));
}

}  // namespace

// The size follows from the ticks in a day: 8640000 at scale 2 fit in 3 bytes, 864000000 at scale
// 4 in 4, and 864000000000 at scale 7 need 5.
int32_t TimeByteCount(int32_t Scale) { return Scale <= 2 ? 3 : Scale <= 4 ? 4 : 5; }

double ReadDateTimeValue(uint8_t TdsType, int32_t Scale, const uint8_t* Data, int32_t Length) {
  switch (TdsType) {
    case DATENTYPE:
      Check(Length == 3, "Wrong TDS date length");
      // The wire counts from 0001-01-01, so 1900-01-01 arrives as 693595 and gives 2.0.
      return static_cast<double>(static_cast<int64_t>(ReadLE(Data, 3)) - TDS_DATE_OFFSET);
    case TIMENTYPE:
      CheckTimeArgs(Scale, Length);
      return TimeFraction(ReadLE(Data, Length), Scale);
    case DATETIME2NTYPE:
    case DATETIMEOFFSETNTYPE: {
      // The time comes first, then 3 date bytes and, for DATETIMEOFFSETNTYPE, 2 offset bytes. The
      // time takes what is left: 10 bytes with an offset leave 5. The offset itself is not applied
      // here.
      const int32_t tail = TdsType == DATETIME2NTYPE ? 3 : 5;
      CheckTimeArgs(Scale, Length - tail);
      const int32_t t = Length - tail;
      const int64_t day = static_cast<int64_t>(ReadLE(Data + t, 3)) - TDS_DATE_OFFSET;
      return DayPlusFraction(day, TimeFraction(ReadLE(Data, t), Scale));
    }
    case DATETIM4TYPE:
    case DATETIMETYPE:
    case DATETIMNTYPE:
      // The length, not the type code, picks the layout, so DATETIMNTYPE can carry either form.
      if (Length == 4) {
        // Day 0 on the wire is 1900-01-01, two days after the 1899-12-30 origin. This count is
        // unsigned, so the minutes can simply be added.
        const int64_t day = static_cast<int64_t>(ReadLE(Data, 2)) + 2;
        return static_cast<double>(day) + static_cast<double>(ReadLE(Data + 2, 2)) / 1440.0;
      }
      if (Length == 8) {
        // The cast through int32_t restores the sign: 1753-01-01 arrives as -53690 and gives
        // -53688.
        const int64_t day = static_cast<int64_t>(static_cast<int32_t>(ReadLE(Data, 4))) + 2;
        const int64_t time = static_cast<int32_t>(ReadLE(Data + 4, 4));
        // The time counts 1/300 s; this is time * 10 / 3 rounded to the nearest, so 1, 2 and 3
        // ticks give 3, 7 and 10 ms.
        const int64_t ms = (time * 20 + 3) / 6;
        return DayPlusFraction(day, static_cast<double>(ms) / MsPerDay);
      }
      WrongDateTimeSize(Length);
    default:
      throw Exception(Format("Packet reading error: DateTime type %d", TdsType));
  }
}

void ReadDateTimeNValue(uint8_t TdsType, int32_t Scale, const uint8_t* Data, int32_t Length, TSQLTimeStamp& Value) {
  // The reset matters because not all branches set all fields: DATE leaves the time alone, and the
  // 4-byte form leaves the seconds and fractions.
  Value = TSQLTimeStamp{};
  switch (TdsType) {
    case DATENTYPE:
      Check(Length == 3, "Wrong TDS date length");
      DateFromDays(static_cast<int64_t>(ReadLE(Data, 3)), Value.Year, Value.Month, Value.Day);
      return;
    case TIMENTYPE:
      CheckTimeArgs(Scale, Length);
      // A TIME has no date, so it gets 1899-12-30, the same day 0 that the bare fraction from
      // ReadDateTimeValue stands for.
      DateFromDays(TDS_DATE_OFFSET, Value.Year, Value.Month, Value.Day);
      TicksToTime(ReadLE(Data, Length), Scale, Value);
      return;
    case DATETIME2NTYPE:
    case DATETIMEOFFSETNTYPE: {
      const int32_t t = Length - (TdsType == DATETIME2NTYPE ? 3 : 5);
      CheckTimeArgs(Scale, t);
      // DateFromDays counts from 0001-01-01 as the wire does, so no offset is taken off.
      // TicksToTime keeps microseconds, where ReadDateTimeValue rounds to milliseconds.
      DateFromDays(static_cast<int64_t>(ReadLE(Data + t, 3)), Value.Year, Value.Month, Value.Day);
      TicksToTime(ReadLE(Data, t), Scale, Value);
      return;
    }
    case DATETIM4TYPE:
    case DATETIMETYPE:
    case DATETIMNTYPE:
      if (Length == 4) {
        // This form counts from 1900-01-01, so day 0 becomes 693593 + 2 = 693595 for DateFromDays.
        DateFromDays(static_cast<int64_t>(ReadLE(Data, 2)) + TDS_DATE_OFFSET + 2, Value.Year, Value.Month, Value.Day);
        const uint32_t minutes = static_cast<uint32_t>(ReadLE(Data + 2, 2));
        Value.Hour = static_cast<uint16_t>(minutes / 60);
        Value.Minute = static_cast<uint16_t>(minutes % 60);
        return;
      }
      if (Length == 8) {
        const int64_t day = static_cast<int32_t>(ReadLE(Data, 4));
        const int64_t time = static_cast<int32_t>(ReadLE(Data + 4, 4));
        DateFromDays(day + TDS_DATE_OFFSET + 2, Value.Year, Value.Month, Value.Day);
        const int64_t ms = (time * 20 + 3) / 6;
        Value.Hour = static_cast<uint16_t>(ms / 3600000);
        Value.Minute = static_cast<uint16_t>((ms % 3600000) / 60000);
        Value.Second = static_cast<uint16_t>((ms % 60000) / 1000);
        // Milliseconds become microseconds, the unit TicksToTime also stores: 997 ms gives 997000.
        Value.Fractions = static_cast<uint32_t>((ms % 1000) * 1000);
        return;
      }
      WrongDateTimeSize(Length);
    default:
      throw Exception(Format("Packet reading error: DateTime type %d", TdsType));
  }
}

void ReadDateTimeOffsetValue(int32_t Scale, const uint8_t* Data, int32_t Length, TSQLTimeStampOffset& Value) {
  // A negative scale is caught later, by CheckTimeArgs inside ReadDateTimeNValue.
  Check(Length >= 8 && Length <= 10 && Scale < 8, "Wrong TDS datetimeoffset layout");
  TSQLTimeStamp ts;
  ReadDateTimeNValue(DATETIMEOFFSETNTYPE, Scale, Data, Length, ts);
  // The last two bytes are signed minutes, so the sign must be restored at 16 bits: 0xFED4 is
  // -300. The limit of 840 minutes is 14 hours.
  const int32_t offset = static_cast<int16_t>(ReadLE(Data + Length - 2, 2));
  if (offset < -840 || offset > 840)
    throw Exception(Format("Wrong TDS_DATETIMEOFFSETNTYPE offset value %d", offset));
  // Value is first touched after the checks above, so their exceptions leave the caller's value as
  // it was.
  Value = TSQLTimeStampOffset{};
  Value.Year = ts.Year;
  Value.Month = ts.Month;
  Value.Day = ts.Day;
  Value.Hour = ts.Hour;
  Value.Minute = ts.Minute;
  Value.Second = ts.Second;
  Value.Fractions = ts.Fractions;
  SetTimeZoneOffsetMinutes(Value, offset);
}

int64_t MoneyToInt64(const uint8_t* Data, int32_t Length) {
  if (Length == 4) return static_cast<int32_t>(ReadLE(Data, 4));
  if (Length == 8) {
    // The high half comes first, each half being little-endian. The high half carries the sign and
    // the low half must stay unsigned: -1 and 0xFFFFFFFF join to -1, an amount of -0.0001.
    const int64_t hi = static_cast<int32_t>(ReadLE(Data, 4));
    const uint64_t lo = ReadLE(Data + 4, 4);
    return static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo);
  }
  throw Exception(Format("Packet reading error: Wrong Currency size %d", Length));
}

// A double holds 53 significant bits, so very large amounts lose their last digits; the currency
// variants use MoneyToInt64 instead.
double MoneyToDouble(const uint8_t* Data, int32_t Length) {
  return static_cast<double>(MoneyToInt64(Data, Length)) / 10000.0;
}

namespace {
constexpr int32_t MaxNumericPrecision = 38;
constexpr const char* SWrongNumericPrecision = "Packet reading error: Wrong Numeric precision %d, scale %d";
}  // namespace

void MakeNumeric(DB_NUMERIC& Numeric, int32_t Precision, int32_t Scale, const uint8_t* Data, int32_t Length) {
  // Sign byte plus at most 16 magnitude bytes.
  if (Length < 1 || Length > 17) throw Exception(Format("Packet reading error: Wrong Numeric size %d", Length));
  // Precision and scale come from the server's metadata; beyond 38 digits
  // they would address digits a packed decimal does not have.
  if (Precision < 0 || Precision > MaxNumericPrecision || Scale < 0 || Scale > MaxNumericPrecision)
    throw Exception(Format(SWrongNumericPrecision, Precision, Scale));
  // Cleared first because the magnitude may be shorter than Val: with Length 5 four bytes are
  // copied and the rest must read as zero. The fit check needs the filled number, so when it
  // throws, Numeric has already been overwritten.
  Numeric = DB_NUMERIC{};
  Numeric.Precision = static_cast<uint8_t>(Precision);
  Numeric.Scale = static_cast<uint8_t>(Scale);
  Numeric.Sign = Data[0];
  std::memcpy(Numeric.Val, Data + 1, static_cast<size_t>(Length - 1));
  // More digits than the column declares: reading it as that column's value
  // would hand on a number the column cannot hold.
  if (!NumericFitsPrecision(Numeric))
    throw Exception(Format(SWrongNumericPrecision, Precision, Scale));
}

double NumericValueToDouble(int32_t Precision, int32_t Scale, const uint8_t* Data, int32_t Length) {
  DB_NUMERIC n;
  MakeNumeric(n, Precision, Scale, Data, Length);
  return NumericToDouble(n);
}

void NumericValueToBcd(int32_t Precision, int32_t Scale, const uint8_t* Data, int32_t Length, TBcd& Bcd) {
  DB_NUMERIC n;
  MakeNumeric(n, Precision, Scale, Data, Length);
  TBcd raw;
  NumericToBcd(raw, n);
  // A precision of 0 or a scale above the precision, such as 5 and 7, skips this branch and is
  // shaped by NormalizeBcd.
  if (Precision >= 1 && Scale <= Precision) {
    // The value fits the column (MakeNumeric checked), so a non-zero value's
    // digits already stand where the column's shape puts them; only zero
    // (NumericToBcd's own zero form) takes the column's precision and scale.
    bool zero = true;
    for (uint8_t b : n.Val) zero = zero && b == 0;
    if (!zero) {
      Bcd = raw;
      return;
    }
    Bcd = TBcd{};
    Bcd.Precision = static_cast<uint8_t>(Precision);
    // Scale is at most 38 here, so the top two bits of the byte stay clear, and a zero comes out
    // the same whatever its sign byte was.
    Bcd.SignSpecialPlaces = static_cast<uint8_t>(Scale);
    return;
  }
  NormalizeBcd(raw, Bcd, Precision, Scale);
}

// Takes no length, so the caller must make sure that 16 bytes are there, as both callers in the
// reader do.
std::string TDSGuidToStr(const uint8_t* Data, bool WithBraces) { return GUIDToStr(TGUID::FromBytes(Data), WithBraces); }

namespace {

// Writes TIME then DATE of Value; returns the byte count.
int32_t EncodeTimeAndDate(uint16_t Year, uint16_t Month, uint16_t Day, uint16_t Hour, uint16_t Minute, uint16_t Second,
                          uint32_t Fractions, int32_t Scale, uint8_t* Buffer) {
  if (Scale < 0 || Scale > 7) throw EAssertionFailed("Wrong TDS time scale");
  int64_t ticks = 0;
  int64_t carry = 0;
  if (Scale > 0) {
    // Fractions are microseconds; the division keeps one digit more than the scale and the next
    // line rounds it away. At scale 3, 123456 gives 1234, then (1234 + 5) / 10 = 123.
    ticks = static_cast<int64_t>(Fractions) * 1000 / Pow10[8 - Scale];
    ticks = (ticks + 5) / 10;
    // Rounding can fill a whole second: at scale 3, 999600 gives 9996, then 1000, which is no
    // valid fraction and is carried into the seconds.
    if (ticks >= Pow10[Scale]) {
      ticks = 0;
      carry = 1;
    }
  }
  int64_t seconds = carry + int64_t{Hour} * 3600 + int64_t{Minute} * 60 + Second;
  int64_t dayCarry = 0;
  // The carried second can end the day: 23:59:59.9996 at scale 3 is written as 00:00:00.000 of the
  // next day.
  if (seconds >= 86400) {
    seconds = 0;
    dayCarry = 1;
  }
  const int32_t n = TimeByteCount(Scale);
  WriteLE(Buffer, static_cast<uint64_t>(seconds * Pow10[Scale] + ticks), n);
  const int64_t days = DaysFromDate(Year, Month, Day) + dayCarry;
  WriteLE(Buffer + n, static_cast<uint64_t>(days), 3);
  return n + 3;
}

}  // namespace

int32_t EncodeDateTime2(const TSQLTimeStamp& Value, int32_t Scale, uint8_t* Buffer) {
  return EncodeTimeAndDate(Value.Year, Value.Month, Value.Day, Value.Hour, Value.Minute, Value.Second, Value.Fractions,
                           Scale, Buffer);
}

int32_t EncodeDateTimeOffset(const TSQLTimeStampOffset& Value, int32_t Scale, uint8_t* Buffer) {
  const int32_t n = EncodeTimeAndDate(Value.Year, Value.Month, Value.Day, Value.Hour, Value.Minute, Value.Second,
                                      Value.Fractions, Scale, Buffer);
  // The date and time fields above are written as they stand, without a shift by the offset. The
  // offset goes out as 16-bit two's complement: -300 becomes the bytes D4 FE.
  WriteLE(Buffer + n, static_cast<uint16_t>(static_cast<int16_t>(TimeZoneOffsetMinutes(Value))), 2);
  return n + 2;
}

bool SplitVariantValue(const uint8_t* Data, int32_t Length, const TTdsTypeToDetailsArray& Types, bool WithCollation,
                       TTDSVariantParts& Parts) {
  // Reset before the empty test, so a false result leaves no parts of an earlier value behind.
  Parts = TTDSVariantParts{};
  if (Length == 0) return false;
  Check(Length >= 2, "Wrong sql_variant layout");
  const uint8_t type = Data[0];
  const uint8_t props = Data[1];
  const TTdsTypeDatails& d = Types[type];
  // The property count must be exactly the one the type table gives, and the length must cover it,
  // so the value length computed at the end cannot be negative.
  Check(d.IsKnown() && d.VariantPropertyBytes == props && Length >= 2 + props, "Wrong sql_variant base type");
  TTDSFieldInfo& b = Parts.Base;
  b.TdsFieldType = type;
  // Points into Types, so the table must outlive Parts.
  b.TypeDetails = &d;
  // Defaults from the type table; the property bytes below replace those that the base type sends
  // itself.
  b.Size = static_cast<uint32_t>(d.MaxSize);
  b.Precision = static_cast<uint16_t>(d.Precision);
  b.Scale = static_cast<uint16_t>(d.Scale);
  const uint8_t* p = Data + 2;
  if (d.HasCollation) {
    // Five collation bytes, then a 2-byte maximum length. The collation bytes are stepped over
    // even when WithCollation is false.
    Check(props >= 7, "Wrong sql_variant properties");
    if (WithCollation) b.Collation = TTDSCollation::FromBytes(p);
    b.Size = static_cast<uint32_t>(ReadLE(p + 5, 2));
  } else if (type == DECIMALNTYPE || type == NUMERICNTYPE) {
    Check(props >= 2, "Wrong sql_variant properties");
    b.Precision = p[0];
    b.Scale = p[1];
  } else if (type == TIMENTYPE || type == DATETIME2NTYPE || type == DATETIMEOFFSETNTYPE) {
    Check(props >= 1, "Wrong sql_variant properties");
    b.Scale = p[0];
  } else if (type == BIGVARBINTYPE || type == BIGBINARYTYPE) {
    Check(props >= 2, "Wrong sql_variant properties");
    b.Size = static_cast<uint32_t>(ReadLE(p, 2));
  }
  // An NVARCHAR of two characters is 2 + 7 + 4 = 13 bytes and leaves a Length of 4. A Length of 0
  // still returns true: the value is empty, not NULL.
  Parts.Value = Data + 2 + props;
  Parts.Length = Length - 2 - props;
  return true;
}

}  // namespace tavrin

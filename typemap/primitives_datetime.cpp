// Date and time primitives of the converters: text forms of the five date
// and time types, the format fitted to a text destination, the parsers
// (with an optional format), the repairing time-stamp checks, the local-time
// shift of an offset stamp and the moves between the stored forms.
// Invariants:
//  - a parse with a format works on its own settings record, copied from
//    the load-time parsing settings for that one call; nothing process-wide
//    is written, so parses on several threads cannot see each other;
//  - Fractions is in the record's unit (microseconds); every change of unit
//    goes through FractionsFromUnit / FractionsToUnit;
//  - offsets are read with TimeZoneOffsetMinutes and written with
//    SetTimeZoneOffsetMinutes (a zero-hour negative offset keeps its sign);
//  - the local offset is the one in force at the value converted;
//  - shifts run on a linear millisecond count, never on a TDateTime before
//    1899-12-30 (whose time of day counts backwards).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/cr_functions_time.h"
#include "base/rtl_datetime.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "memdata/sql_timestamp.h"
#include "typemap/converter_primitives.h"
#include "typemap/typemap_unit.h"

namespace tavrin {

namespace {

constexpr int32_t kLastDayNumber = 3652059;  // 9999-12-31
constexpr int64_t kMSecsPerMinute = 60000;

TSQLTimeStamp PlainPart(const TSQLTimeStampOffset& v) {
  return TSQLTimeStamp{v.Year, v.Month, v.Day, v.Hour, v.Minute, v.Second, v.Fractions};
}

void SetPlainPart(TSQLTimeStampOffset& d, const TSQLTimeStamp& s) {
  d.Year = s.Year;
  d.Month = s.Month;
  d.Day = s.Day;
  d.Hour = s.Hour;
  d.Minute = s.Minute;
  d.Second = s.Second;
  d.Fractions = s.Fractions;
}

// 1899-12-30 00:00:00.000, the stamp of TDateTime 0.
TSQLTimeStamp ZeroDateStamp() { return tavrin::DateTimeToSQLTimeStamp(0.0); }

// The TDateTime of a stamp, or NaN when its fields do not encode (the null
// stamp is 0.0). Used only to look up an offset, so it never raises.
TDateTime StampValueOrNaN(const TSQLTimeStamp& s) {
  if (IsSQLTimeStampNull(s)) return 0.0;
  TDateTime d, t;
  if (!TryEncodeDate(s.Year, s.Month, s.Day, d)) return std::nan("");
  if (!TryEncodeTime(s.Hour, s.Minute, s.Second, static_cast<int>(FractionsToUnit(s.Fractions, MillisecondDigits)), t))
    return std::nan("");
  return d >= 0 ? d + t : d - t;
}

int LocalOffsetAt(const TSQLTimeStamp& s) { return GetUtcOffsetMinutes(StampValueOrNaN(s), TDateTimeKind::Local); }

// Days in a linear millisecond count (day 1 = 0001-01-01 starts at 86,400,000).
TDateTime LinearToDateTimeOrNaN(int64_t ms) {
  if (ms < MSecsPerDay || ms >= (int64_t{kLastDayNumber} + 1) * MSecsPerDay) return std::nan("");
  TTimeStamp ts;
  ts.Date = static_cast<int32_t>(ms / MSecsPerDay);
  ts.Time = static_cast<int32_t>(ms % MSecsPerDay);
  return TimeStampToDateTime(ts);
}

// The parsing settings of one call: a copy of the load-time record with
// the format's fields set (T3).
enum class ParseKind { Date, Time, DateTime };

TFormatSettings PrepareParseSettings(ParseKind Kind, const std::string& Format) {
  TFormatSettings fs = ParseFormatSettings();
  switch (Kind) {
    case ParseKind::Date: fs.ShortDateFormat = Format; break;
    case ParseKind::Time: fs.LongTimeFormat = Format; break;
    case ParseKind::DateTime: {
      const size_t blank = Format.find(' ');
      if (blank != std::string::npos) {
        fs.ShortDateFormat = Format.substr(0, blank);
        fs.LongTimeFormat = Format.substr(blank + 1);
      } else {
        fs.ShortDateFormat = Format;
        fs.LongTimeFormat.clear();
      }
      break;
    }
  }
  fs.DateSeparator = Format.find('-') != std::string::npos ? '-' : '.';
  fs.DecimalSeparator = '.';
  return fs;
}

// The date, time and date-time parsers all read with the date-time parser,
// so that a date text with a time (and a time text with a date) is seen
// whole; the callers report or drop the extra part.
bool TryParse(const std::string& Text, const std::string& Format, ParseKind Kind, TDateTime& Value) {
  const std::string s = Trim(Text);
  if (Format.empty()) return TryStrToDateTime(s, Value, DefaultFormatSettings());
  return TryStrToDateTime(s, Value, PrepareParseSettings(Kind, Format));
}

std::string TwoDigits(int v) {
  std::string s = std::to_string(std::abs(v));
  if (s.size() < 2) s.insert(0, 1, '0');
  return s;
}

// " +05:30": the sign of the signed total, then the hour and minute fields
// without their signs.
std::string OffsetText(const TSQLTimeStampOffset& v) {
  const bool negative = TimeZoneOffsetMinutes(v) < 0;
  return std::string(" ") + (negative ? "-" : "+") + TwoDigits(v.TimeZoneHour) + ":" + TwoDigits(v.TimeZoneMinute);
}

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Values to text.

TConvertStatus TDataConverterPrimitives::DateToText(int32_t Day, const std::string& Format, std::string& Text) {
  Text.clear();
  if (Day <= 0 || Day > kLastDayNumber) return csInvalidDateTimeValue;
  const TDateTime v = TimeStampToDateTime(TTimeStamp{0, Day});
  Text = Format.empty() ? DateToStr(v, DefaultFormatSettings()) : FormatDateTime(Format, v, DefaultFormatSettings());
  return csSuccess;
}

TConvertStatus TDataConverterPrimitives::TimeToText(int32_t MSecs, const std::string& Format, std::string& Text) {
  Text.clear();
  if (MSecs < 0) return csInvalidDateTimeValue;
  const TDateTime v = TimeStampToDateTime(TTimeStamp{MSecs, DateDelta});
  Text = Format.empty() ? TimeToStr(v, DefaultFormatSettings()) : FormatDateTime(Format, v, DefaultFormatSettings());
  return csSuccess;
}

TConvertStatus TDataConverterPrimitives::DateTimeToText(double Value, const std::string& Format, std::string& Text) {
  Text.clear();
  TTimeStamp ts;
  const TConvertStatus st = DateTimeValueToTimeStamp(Value, ts);
  if (st != csSuccess) return st;
  const TDateTime v = TimeStampToDateTime(ts);  // a day number of 0 raises
  Text = Format.empty() ? DateTimeToStr(v, DefaultFormatSettings())
                        : FormatDateTime(Format, v, DefaultFormatSettings());
  return csSuccess;
}

void TDataConverterPrimitives::SQLTimeStampToText(const TSQLTimeStamp& Value, int32_t FractionDigits,
                                                  std::string& Text, const std::string& Format,
                                                  const TFormatSettings& FormatSettings) {
  Text = SQLTimeStampToStr(Format, Value, FormatSettings);
  // The default form leaves the time out at midnight; a given format says
  // itself whether it shows the time.
  if (Format.empty() && Value.Hour == 0 && Value.Minute == 0 && Value.Second == 0 && Value.Fractions == 0)
    Text += " " + FormatDateTime(FormatSettings.LongTimeFormat, 0.0, FormatSettings);
  if (FractionDigits > 0) {
    std::string digits = std::to_string(Value.Fractions);
    if (digits.size() < static_cast<size_t>(SQLTimeStampFractionDigits))
      digits.insert(0, static_cast<size_t>(SQLTimeStampFractionDigits) - digits.size(), '0');
    Text += "." + digits.substr(0, static_cast<size_t>(FractionDigits));
  }
}

void TDataConverterPrimitives::SQLTimeStampOffsetToText(const TSQLTimeStampOffset& Value, int32_t FractionDigits,
                                                        std::string& Text, const std::string& Format) {
  SQLTimeStampToText(PlainPart(Value), FractionDigits, Text, Format, DefaultFormatSettings());
  Text += OffsetText(Value);
}

std::string TDataConverterPrimitives::CheckAMPMFormat(const std::string& Format, int32_t DestLen) {
  const int64_t len = static_cast<int64_t>(Format.size());
  if (DestLen >= len) return Format;
  std::string f = Format;
  if (len >= 6 && EndsWith(f, "AM/PM")) {
    f.resize(f.size() - 5);
  } else if (len >= 5 && EndsWith(f, "AMPM")) {
    f.resize(f.size() - 4);
  } else if (len >= 4 && EndsWith(f, "A/P")) {
    f.resize(f.size() - 3);
  } else {
    while (static_cast<int64_t>(f.size()) > DestLen && !f.empty() && f.back() == 'z') f.pop_back();
    if (!f.empty() && f.back() == '.') f.pop_back();
  }
  return Trim(f);
}

// ---------------------------------------------------------------------------
// Text to values.

bool TDataConverterPrimitives::TryTextToDate(const std::string& Text, const std::string& Format, double& Value) {
  return TryParse(Text, Format, ParseKind::Date, Value);
}

bool TDataConverterPrimitives::TryTextToTime(const std::string& Text, const std::string& Format, double& Value) {
  return TryParse(Text, Format, ParseKind::Time, Value);
}

bool TDataConverterPrimitives::TryTextToDateTime(const std::string& Text, const std::string& Format, double& Value) {
  return TryParse(Text, Format, ParseKind::DateTime, Value);
}

TConvertStatus TDataConverterPrimitives::TextToDate(const std::string& Text, const std::string& Format, void* Dest,
                                                    bool IgnoreErrors) {
  TDateTime v;
  if (!TryTextToDate(Text, Format, v)) {
    if (IgnoreErrors) {
      const int32_t day = DateDelta;
      std::memcpy(Dest, &day, sizeof day);
    }
    return csInvalidDateTimeValue;
  }
  const TTimeStamp ts = DateTimeToTimeStamp(v);
  std::memcpy(Dest, &ts.Date, sizeof ts.Date);
  return ts.Time != 0 ? csDataTruncated : csSuccess;
}

TConvertStatus TDataConverterPrimitives::TextToTime(const std::string& Text, const std::string& Format, void* Dest,
                                                    bool IgnoreErrors) {
  TDateTime v;
  if (!TryTextToTime(Text, Format, v)) {
    if (IgnoreErrors) std::memset(Dest, 0, sizeof(int32_t));
    return csInvalidDateTimeValue;
  }
  const TTimeStamp ts = DateTimeToTimeStamp(v);
  std::memcpy(Dest, &ts.Time, sizeof ts.Time);
  return csSuccess;
}

TConvertStatus TDataConverterPrimitives::TextToDateTime(const std::string& Text, const std::string& Format,
                                                        void* Dest, bool IgnoreErrors) {
  TDateTime v;
  double out;
  TConvertStatus st = csSuccess;
  if (TryTextToDateTime(Text, Format, v)) {
    out = TimeStampToMSecs(DateTimeToTimeStamp(v));
  } else {
    if (!IgnoreErrors) return csInvalidDateTimeValue;
    out = static_cast<double>(DateDelta) * MSecsPerDay;
    st = csInvalidDateTimeValue;
  }
  std::memcpy(Dest, &out, sizeof out);
  return st;
}

TConvertStatus TDataConverterPrimitives::TextToSQLTimeStamp(const std::string& Text, const std::string& Format,
                                                            void* Dest, bool IgnoreErrors) {
  TSQLTimeStamp v;
  if (!ParseDateTimeText(Text, Format, v)) {
    // A failed parse leaves the destination as it was.
    if (IgnoreErrors) {
      const TSQLTimeStamp zero = ZeroDateStamp();
      std::memcpy(Dest, &zero, sizeof zero);
    }
    return csInvalidDateTimeValue;
  }
  std::memcpy(Dest, &v, sizeof v);
  return csSuccess;
}

TConvertStatus TDataConverterPrimitives::TextToSQLTimeStampOffset(const std::string& Text, const std::string& Format,
                                                                  void* Dest, bool IgnoreErrors) {
  TSQLTimeStamp v;
  TSQLTimeStampOffset out;
  TConvertStatus st = csSuccess;
  if (ParseDateTimeText(Text, Format, v)) {
    SetPlainPart(out, v);
  } else {
    if (!IgnoreErrors) return csInvalidDateTimeValue;
    SetPlainPart(out, ZeroDateStamp());
    st = csInvalidDateTimeValue;
  }
  SetTimeZoneOffsetMinutes(out, 0);
  std::memcpy(Dest, &out, sizeof out);
  return st;
}

bool TDataConverterPrimitives::ParseDateTimeText(const std::string& Text, const std::string& Format,
                                                 TSQLTimeStamp& Value) {
  if (Format.empty()) return TryStrToSQLTimeStamp(Trim(Text), Value, MillisecondDigits);
  const TFormatSettings fs = PrepareParseSettings(ParseKind::DateTime, Format);
  std::string stampText;
  uint32_t fractions = 0;
  const bool split = SplitFractionText(Text, fs, stampText, fractions);
  TSQLTimeStamp r;
  if (!TryStrToSQLTimeStampFmt(stampText, r, fs, MillisecondDigits)) return false;
  // A fraction split off the text wins; without one, what the parser read
  // of the text stays.
  if (split) r.Fractions = fractions;
  Value = r;
  return true;
}

bool TDataConverterPrimitives::SplitFractionText(const std::string& Text, const TFormatSettings& Settings,
                                                 std::string& StampText, uint32_t& Fractions) {
  StampText = Text;
  Fractions = 0;
  size_t decimal = std::string::npos;
  for (size_t i = Text.size(); i-- > 0;) {
    const char c = Text[i];
    if (c == ' ' || c == Settings.TimeSeparator) break;
    if (c == Settings.DecimalSeparator) {
      decimal = i;
      break;
    }
  }
  if (decimal == std::string::npos || decimal == 0) return false;
  if (Text.rfind(' ', decimal - 1) == std::string::npos) return false;
  const std::string digits = Text.substr(decimal + 1);
  for (char c : digits)
    if (c < '0' || c > '9') throw EConvertError(Format("'%s' is not a valid integer value", digits.c_str()));
  // The digits name their own unit: n digits count 10^-n seconds.
  const size_t n = digits.size() > 9 ? 9 : digits.size();
  const uint64_t value = n == 0 ? 0 : std::strtoull(digits.substr(0, n).c_str(), nullptr, 10);
  Fractions = FractionsFromUnit(value, static_cast<int>(n));
  StampText = Text.substr(0, decimal);
  return true;
}

// ---------------------------------------------------------------------------
// Checks and moves.

TConvertStatus TDataConverterPrimitives::CheckSQLTimeStamp(TSQLTimeStamp& Value) {
  const TSQLTimeStamp& v = Value;
  bool valid = true;
  if (!(v.Year == 0 && v.Month == 0 && v.Day == 0 && v.Hour == 0 && v.Minute == 0 && v.Second == 0)) {
    if (v.Year != 0 || v.Month != 0 || v.Day != 0)
      valid = v.Year != 0 && v.Month != 0 && v.Day != 0 && v.Month <= 12 && v.Day <= 31 &&
              v.Day <= DaysInAMonth(v.Year, v.Month);
    if (valid && (v.Hour != 0 || v.Minute != 0 || v.Second != 0))
      valid = v.Hour <= 23 && v.Minute <= 59 && v.Second <= 59;
  }
  if (valid) return csSuccess;
  Value = ZeroDateStamp();
  return csInvalidSQLTimeStampValue;
}

TConvertStatus TDataConverterPrimitives::CheckSQLTimeStampOffset(TSQLTimeStampOffset& Value) {
  TSQLTimeStamp plain = PlainPart(Value);
  TConvertStatus st = CheckSQLTimeStamp(plain);
  SetPlainPart(Value, plain);
  // 0..59; with a zero hour the minute carries the sign, so -59..59.
  const int low = Value.TimeZoneHour == 0 ? -59 : 0;
  if (Value.TimeZoneMinute < low || Value.TimeZoneMinute > 59) {
    Value.TimeZoneMinute = 0;
    st = csInvalidSQLTimeStampValue;
  }
  return st;
}

TConvertStatus TDataConverterPrimitives::CopyCheckedSQLTimeStamp(const TSQLTimeStamp& Source, TSQLTimeStamp& Dest) {
  Dest = Source;
  return CheckSQLTimeStamp(Dest);
}

TConvertStatus TDataConverterPrimitives::CopyCheckedSQLTimeStampOffset(const TSQLTimeStampOffset& Source,
                                                                       TSQLTimeStampOffset& Dest) {
  Dest = Source;
  return CheckSQLTimeStampOffset(Dest);
}

TConvertStatus TDataConverterPrimitives::SQLTimeStampOffsetToLocal(const TSQLTimeStampOffset& Value,
                                                                   TSQLTimeStamp& Dest) {
  // Raises for fields that do not encode.
  const TTimeStamp ts = DateTimeToTimeStamp(tavrin::SQLTimeStampToDateTime(PlainPart(Value)));
  const int64_t wall = int64_t{ts.Date} * MSecsPerDay + ts.Time;
  const int64_t utc = wall - int64_t{TimeZoneOffsetMinutes(Value)} * kMSecsPerMinute;
  const int local = GetUtcOffsetMinutes(LinearToDateTimeOrNaN(utc), TDateTimeKind::Utc);
  const int64_t shifted = utc + int64_t{local} * kMSecsPerMinute;
  const TDateTime v = LinearToDateTimeOrNaN(shifted);
  if (std::isnan(v)) {
    Dest = ZeroDateStamp();
    return csInvalidSQLTimeStampValue;
  }
  Dest = tavrin::DateTimeToSQLTimeStamp(v);
  Dest.Fractions = Value.Fractions;
  return csSuccess;
}

TConvertStatus TDataConverterPrimitives::SQLTimeStampToTimeStamp(const TSQLTimeStamp& Value, TTimeStamp& Dest) {
  TSQLTimeStamp copy;
  if (CopyCheckedSQLTimeStamp(Value, copy) != csSuccess) {
    Dest = TTimeStamp{0, DateDelta};
    return csInvalidSQLTimeStampValue;
  }
  Dest = DateTimeToTimeStamp(tavrin::SQLTimeStampToDateTime(copy));
  return csSuccess;
}

TConvertStatus TDataConverterPrimitives::SQLTimeStampOffsetToTimeStamp(const TSQLTimeStampOffset& Value,
                                                                       TTimeStamp& Dest) {
  TSQLTimeStamp local;
  const TConvertStatus st = SQLTimeStampOffsetToLocal(Value, local);
  if (st != csSuccess) {
    Dest = TTimeStamp{0, DateDelta};
    return st;
  }
  return SQLTimeStampToTimeStamp(local, Dest);
}

TConvertStatus TDataConverterPrimitives::SQLTimeStampToDayNumber(const TSQLTimeStamp& Value, int32_t& Day) {
  TTimeStamp ts;
  const TConvertStatus st = SQLTimeStampToTimeStamp(Value, ts);
  Day = ts.Date;
  return st == csSuccess && ts.Time != 0 ? csDataTruncated : st;
}

TConvertStatus TDataConverterPrimitives::SQLTimeStampToMilliseconds(const TSQLTimeStamp& Value, int32_t& MSecs) {
  TTimeStamp ts;
  const TConvertStatus st = SQLTimeStampToTimeStamp(Value, ts);
  MSecs = ts.Time;
  return st == csSuccess && ts.Date != 0 && ts.Date != DateDelta ? csDataTruncated : st;
}

void TDataConverterPrimitives::TimeStampToSQLTimeStamp(const TTimeStamp& Value, TSQLTimeStamp& Dest) {
  Dest = tavrin::DateTimeToSQLTimeStamp(TimeStampToDateTime(Value));
}

void TDataConverterPrimitives::TimeStampToSQLTimeStampOffset(const TTimeStamp& Value, TSQLTimeStampOffset& Dest) {
  TSQLTimeStamp s;
  TimeStampToSQLTimeStamp(Value, s);
  AddLocalOffset(s, Dest);
}

void TDataConverterPrimitives::AddLocalOffset(const TSQLTimeStamp& Value, TSQLTimeStampOffset& Dest) {
  SetPlainPart(Dest, Value);
  SetTimeZoneOffsetMinutes(Dest, LocalOffsetAt(Value));
}

TConvertStatus TDataConverterPrimitives::DateTimeValueToTimeStamp(double Value, TTimeStamp& Dest) {
  TConvertStatus st = csSuccess;
  // Beyond the last day (or not a number) there is no date: repaired as a
  // negative day number is.
  constexpr double kLimit = (static_cast<double>(kLastDayNumber) + 1) * MSecsPerDay;
  if (!(Value > -kLimit && Value < kLimit)) {
    Dest = TTimeStamp{0, DateDelta};
    return csInvalidDateTimeValue;
  }
  const int64_t m = static_cast<int64_t>(std::trunc(Value));
  int64_t day = m / MSecsPerDay;
  int64_t ms = m - day * MSecsPerDay;
  if (day < 0) {
    day = DateDelta;
    st = csInvalidDateTimeValue;
  }
  if (ms < 0) {
    ms = 0;
    st = csInvalidDateTimeValue;
  }
  Dest.Date = static_cast<int32_t>(day);
  Dest.Time = static_cast<int32_t>(ms);
  return st;
}

}  // namespace tavrin

// The run-time's format settings and its number and date text:
//  - TFormatSettings and the one process-wide default record (initialised to
//    the Python module's values: ".", " ", "-", "yyyy-mm-dd", ":", "hh:mm:ss");
//  - the general float format (15 significant digits for doubles and 80-bit
//    floats, 10 for singles), text to int32/int64/uint64, to 80-bit float and
//    to boolean;
//  - date-time formatting by pattern and parsing with given settings.
// All text is 8-bit UTF-8; separators are single bytes. Every routine is a
// pure function of its arguments and of the default record, which is written
// only while the library starts (before other threads read it).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/rtl_datetime.h"

namespace tavrin {

struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ' ';
  char DateSeparator = '-';
  char TimeSeparator = ':';
  std::string ShortDateFormat = "yyyy-mm-dd";
  std::string LongDateFormat = "dddd, mmmm d, yyyy";
  std::string ShortTimeFormat = "hh:nn";
  std::string LongTimeFormat = "hh:mm:ss";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames{"January", "February", "March",     "April",
                                             "May",     "June",     "July",      "August",
                                             "September", "October", "November", "December"};
  // Index 0 is Sunday.
  std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  // Two-digit years are placed within this many years before the current
  // year and the years after it.
  int TwoDigitYearCenturyWindow = 50;
};

// A fresh record with the Python module's values (what the default holds
// unless someone replaced it).
TFormatSettings PythonModuleFormatSettings();
// The process-wide default record.
const TFormatSettings& DefaultFormatSettings();
// Replaces the default record; call only while no other thread formats or
// parses (the library's start, test fixtures).
void SetDefaultFormatSettings(const TFormatSettings& fs);

// ---------------------------------------------------------------------------
// Number text.

// General format with `precision` significant digits: fixed notation when
// the decimal exponent e satisfies -5 <= e < precision (trailing fraction
// zeros and a bare separator dropped, zero as "0"), else mantissa "E",
// optional "-" and the exponent without leading zeros ("1E20", "1.5E-7").
// NaN and infinities are "NAN", "INF", "-INF".
std::string FloatToStrG(long double value, int precision, const TFormatSettings& fs);
// Doubles with 15 digits.
std::string FloatToStr(double value);
std::string FloatToStr(double value, const TFormatSettings& fs);
// 80-bit floats with 15 digits.
std::string ExtendedToStr(long double value);
std::string ExtendedToStr(long double value, const TFormatSettings& fs);
// Singles with at most 10 digits of the stored binary value (0.1f gives
// "0.1000000015").
std::string SingleToStr(float value);
std::string SingleToStr(float value, const TFormatSettings& fs);
// Currency (value x 10000): integer digits, then the separator and the
// fraction digits without trailing zeros when there is a fraction.
std::string CurrToStr(int64_t scaled);
std::string CurrToStr(int64_t scaled, const TFormatSettings& fs);

// Text to integers: optional leading blanks, optional sign ("-" refused for
// unsigned), decimal digits, nothing after them, value in range. The raising
// forms raise EConvertError '"<text>" is an invalid integer'.
bool TryStrToInt(const std::string& s, int32_t& out);
bool TryStrToInt64(const std::string& s, int64_t& out);
bool TryStrToUInt64(const std::string& s, uint64_t& out);
int32_t StrToInt(const std::string& s);
int64_t StrToInt64(const std::string& s);
uint64_t StrToUInt64(const std::string& s);

// Text to 80-bit float: optional blanks around, optional sign, digits with at
// most one decimal separator (of the settings), optional exponent; also
// "NAN", "INF", "+INF", "-INF" in any case. Values beyond the 80-bit range
// are refused. The raising forms raise EConvertError '"<text>" is an invalid
// float'.
bool TryStrToFloat(const std::string& s, long double& out);
bool TryStrToFloat(const std::string& s, long double& out, const TFormatSettings& fs);
bool TryStrToFloat(const std::string& s, double& out);
bool TryStrToFloat(const std::string& s, double& out, const TFormatSettings& fs);
long double StrToFloat(const std::string& s);
long double StrToFloat(const std::string& s, const TFormatSettings& fs);

// Text to boolean: "True" / "False" in any case, or a number (not zero is
// true). The raising form raises EConvertError '"<text>" is not a valid
// boolean'.
bool TryStrToBool(const std::string& s, bool& out);
bool StrToBool(const std::string& s);
// "True" or "False".
std::string BoolToStr(bool value);

// Blanks and control characters (codes <= 32) removed at both ends.
std::string Trim(const std::string& s);

// ---------------------------------------------------------------------------
// Date-time text.

// The decoded fields a pattern is applied to. Fractions is written digit by
// digit by the Z letters (for TDateTime values it holds the milliseconds).
struct TDateTimeFields {
  uint16_t Year = 0, Month = 0, Day = 0;
  uint16_t Hour = 0, Minute = 0, Second = 0;
  uint32_t Fractions = 0;
};

// Formats fields by pattern. Letters (case-insensitive; a run is a sequence
// of the same character exactly as written):
//   "..." '...'   literal text
//   /  :          the settings' date / time separator (nothing when it is 0)
//   AM/PM A/P     marker letters as written; AMPM the settings' AM/PM texts;
//                 each switches hour runs of the same pattern to 12 hours
//   AAA AAAA      short / long weekday name
//   C             short date format, and a blank and the long time format
//                 when any time field or Fractions is not 0
//   D DD DDD DDDD DDDDD DDDDDD+   day, day 2 digits, weekday names, short
//                 date format, long date format
//   H HH          hour; M MM MMM MMMM+ month, or minutes after an H;
//   N NN  S SS    minute, second; T TT+ short / long time format
//   Y YY / YYY+   year mod 100 with two digits / year with at least 4 digits
//   Z..ZZZZZZZ    Fractions padded with zeros to n digits, cut to n digits
// Other characters stand for themselves. Nested formats (C, D runs of 5 or
// more, T) go at most two levels deep. Weekday names of an impossible date
// raise EConvertError (the invalid-date message of EncodeDate).
std::string FormatDateTimeFields(const std::string& format, const TDateTimeFields& fields,
                                 const TFormatSettings& fs);
// Fields of a TDateTime (Fractions = milliseconds). An empty format means "C".
std::string FormatDateTime(const std::string& format, TDateTime value);
std::string FormatDateTime(const std::string& format, TDateTime value, const TFormatSettings& fs);
// "C": the short date, and the long time when the time of day is not zero.
std::string DateTimeToStr(TDateTime value);
std::string DateTimeToStr(TDateTime value, const TFormatSettings& fs);
std::string DateToStr(TDateTime value);  // short date format
std::string DateToStr(TDateTime value, const TFormatSettings& fs);
std::string TimeToStr(TDateTime value);  // long time format
std::string TimeToStr(TDateTime value, const TFormatSettings& fs);

// Parsing with settings. A date is three numbers joined by the date
// separator, in the order of the letters D, M and Y in the short date format
// (a year of one or two digits is placed by the century window). A time is
// hours, minutes and optionally seconds joined by the time separator,
// optionally followed by the decimal separator and digits (fractions of a
// second, cut to milliseconds), and optionally by blanks and the AM or PM
// text (or "AM"/"PM"/"A"/"P" in any case; the hour alone is enough with one,
// hours 1..12 then). A date-time is a date, or a time, or a date then blanks
// then a time. Blanks around the text are ignored. The Try forms report
// failure by false and leave `out` untouched; the raising forms raise
// EConvertError '"<text>" is not a valid date' / '... time' / '... date and
// time'.
bool TryStrToDate(const std::string& s, TDateTime& out, const TFormatSettings& fs);
bool TryStrToTime(const std::string& s, TDateTime& out, const TFormatSettings& fs);
bool TryStrToDateTime(const std::string& s, TDateTime& out, const TFormatSettings& fs);
bool TryStrToDate(const std::string& s, TDateTime& out);
bool TryStrToTime(const std::string& s, TDateTime& out);
bool TryStrToDateTime(const std::string& s, TDateTime& out);
TDateTime StrToDate(const std::string& s, const TFormatSettings& fs);
TDateTime StrToTime(const std::string& s, const TFormatSettings& fs);
TDateTime StrToDateTime(const std::string& s, const TFormatSettings& fs);
TDateTime StrToDate(const std::string& s);
TDateTime StrToTime(const std::string& s);
TDateTime StrToDateTime(const std::string& s);

}  // namespace tavrin

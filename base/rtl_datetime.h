// The run-time's date-time value, TDateTime: a double counting days from
// 1899-12-30 with the time of day as the fraction. Before 1899-12-30 the time
// is subtracted from the (negative) day count: 1899-12-29 06:00 is -1.25.
// Also the day-number-and-milliseconds pair (TTimeStamp; day 1 = 0001-01-01,
// so 693594 is 1899-12-30). Gregorian calendar, years 1..9999.
#pragma once

#include <cstdint>

namespace tavrin {

using TDateTime = double;

struct TTimeStamp {
  int32_t Time = 0;  // milliseconds since midnight
  int32_t Date = 0;  // day number, day 1 = 0001-01-01
};

inline constexpr int32_t DateDelta = 693594;  // day number of 1899-12-30
inline constexpr int32_t MSecsPerDay = 86400000;
inline constexpr int32_t SecsPerDay = 86400;
inline constexpr int32_t MinsPerDay = 1440;

bool IsLeapYear(int year);
// Days of the month (0 for a month outside 1..12).
int DaysInAMonth(int year, int month);
bool IsValidDate(int year, int month, int day);

// Whole days from 1899-12-30 of a date / the fraction of a day of a time.
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out);
// Raise EConvertError "%d-%d-%d is not a valid date specification" and
// "%d:%d:%d.%d is not a valid time specification".
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int min, int sec, int msec);
// Date plus time, or minus the time for dates before 1899-12-30.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec);
bool TryEncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec,
                       TDateTime& out);

// Decoding goes through DateTimeToTimeStamp (whole milliseconds, rounded
// half away from zero). A value outside years 1..9999 decodes to zeros.
void DecodeDate(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day);
void DecodeTime(TDateTime value, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec);
void DecodeDateTime(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day,
                    uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec);
// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime value);

// m = value x 86,400,000 rounded half away from zero; Date = trunc(m /
// 86,400,000) + 693594; Time = |m| mod 86,400,000.
TTimeStamp DateTimeToTimeStamp(TDateTime value);
// Raises EConvertError "'%d.%d' is not a valid timestamp" (day number, then
// milliseconds) for a day number <= 0 or negative milliseconds.
TDateTime TimeStampToDateTime(const TTimeStamp& ts);
// Day number x 86,400,000 + milliseconds, and back (truncating the float).
double TimeStampToMSecs(const TTimeStamp& ts);
TTimeStamp MSecsToTimeStamp(double msecs);

// The day part (whole days toward zero) and the time part of a value.
TDateTime DateOf(TDateTime value);
TDateTime TimeOf(TDateTime value);

}  // namespace tavrin

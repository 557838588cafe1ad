// TDateTime encoding and decoding. Day counts use the proleptic Gregorian
// calendar; every decode goes through the day-number/millisecond pair so that
// a value decodes to whole milliseconds the same way everywhere.
#include "base/rtl_datetime.h"

#include <cmath>

#include "base/rtl_exception.h"

namespace tavrin {

namespace {

// Converts between calendar fields, TDateTime values and TTimeStamp pairs. Encoding validates the
// fields, counts days from 0001-01-01, shifts by DateDelta and adds the time as a fraction of a
// day. The field decoders and DayOfWeek first call DateTimeToTimeStamp, so they agree on the
// rounded millisecond. For values below zero, the whole part carries the sign and the fraction
// still counts forward from midnight.
const int kDaysInMonth[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                 {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

// Day number (day 1 = 0001-01-01) of a valid date.
int32_t DayNumber(int year, int month, int day) {
  // Does no checking itself; TryEncodeDate validates first. For 2000-03-01, days is 1+31+29 = 61,
  // and the 1999 full years add 729635+499-19+4, giving 730180.
  const int leap = IsLeapYear(year) ? 1 : 0;
  int32_t days = day;
  for (int m = 1; m < month; ++m) days += kDaysInMonth[leap][m - 1];
  const int y = year - 1;
  return days + y * 365 + y / 4 - y / 100 + y / 400;
}

// Calendar date of a day number >= 1; false beyond 9999-12-31.
bool DayNumberToDate(int32_t n, uint16_t& year, uint16_t& month, uint16_t& day) {
  // The output arguments stay untouched on failure, so the caller must set them.
  if (n <= 0 || n > 3652059) return false;
  int32_t t = n - 1;
  int y = 1;
  const int32_t d400 = 146097, d100 = 36524, d4 = 1461;
  y += (t / d400) * 400;
  t %= d400;
  int32_t c = t / d100;
  // For 2000-12-31 the division gives 4, which unclamped would yield 2001-01-01.
  if (c == 4) c = 3;  // last day of a 400-year cycle
  y += c * 100;
  t -= c * d100;
  y += (t / d4) * 4;
  t %= d4;
  int32_t k = t / 365;
  if (k == 4) k = 3;  // last day of a leap cycle
  y += k;
  t -= k * 365;
  const int leap = IsLeapYear(y) ? 1 : 0;
  int m = 1;
  // t is at most 364, or 365 in a leap year, so the loop stops by December and stays inside the
  // table.
  while (t >= kDaysInMonth[leap][m - 1]) {
    t -= kDaysInMonth[leap][m - 1];
    ++m;
  }
  year = static_cast<uint16_t>(y);
  month = static_cast<uint16_t>(m);
  day = static_cast<uint16_t>(t + 1);
  return true;
}

}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0); }

int DaysInAMonth(int year, int month) {
  // Checked before the lookup because month indexes the table.
  if (month < 1 || month > 12) return 0;
  return kDaysInMonth[IsLeapYear(year) ? 1 : 0][month - 1];
}

bool IsValidDate(int year, int month, int day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInAMonth(year, month);
}

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  // A failed check leaves out unchanged.
  if (!IsValidDate(year, month, day)) return false;
  out = static_cast<double>(DayNumber(year, month, day) - DateDelta);
  return true;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out) {
  if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 ||
      msec > 999)
    return false;
  // The 60.0 factors keep the sum in floating point; 06:00 gives 21600000 ms, or 0.25.
  out = (((hour * 60.0 + min) * 60.0 + sec) * 1000.0 + msec) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r))
    throw EConvertError(Format("%d-%d-%d is not a valid date specification", year, month, day));
  return r;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  TDateTime r;
  if (!TryEncodeTime(hour, min, sec, msec, r))
    throw EConvertError(
        Format("%d:%d:%d.%d is not a valid time specification", hour, min, sec, msec));
  return r;
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec,
                       TDateTime& out) {
  TDateTime d, t;
  if (!TryEncodeDate(year, month, day, d) || !TryEncodeTime(hour, min, sec, msec, t))
    return false;
  // The time moves away from zero on negative days: day -1 at 06:00 is -1.25, not -0.75.
  out = d >= 0 ? d + t : d - t;
  return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec) {
  const TDateTime d = EncodeDate(year, month, day);
  const TDateTime t = EncodeTime(hour, min, sec, msec);
  return d >= 0 ? d + t : d - t;
}

TTimeStamp DateTimeToTimeStamp(TDateTime value) {
  TTimeStamp ts;
  // The negated comparison that follows also catches NaN, which fails every ordering test.
  const double scaled = value * static_cast<double>(MSecsPerDay);
  // Values far outside the calendar decode to zeros rather than overflow.
  if (!(std::fabs(scaled) < 9.0e17)) return ts;
  const int64_t m = static_cast<int64_t>(std::round(scaled));  // half away from zero
  const int64_t days = m / MSecsPerDay;                          // toward zero
  const int64_t date = days + DateDelta;
  // The earlier limit only protects the 64-bit conversion; it still admits about 1.0e10 days, too
  // many for int32_t.
  if (date < INT32_MIN || date > INT32_MAX) return ts;
  ts.Date = static_cast<int32_t>(date);
  // Taking the magnitude keeps Time non-negative: -1.25 gives day -1 and 21600000 ms.
  ts.Time = static_cast<int32_t>((m < 0 ? -m : m) % MSecsPerDay);
  return ts;
}

TDateTime TimeStampToDateTime(const TTimeStamp& ts) {
  if (ts.Time < 0 || ts.Date <= 0)
    throw EConvertError(Format("'%d.%d' is not a valid timestamp", ts.Date, ts.Time));
  // Same sign rule as TryEncodeDateTime, so both build identical values for dates before day zero.
  const double days = static_cast<double>(ts.Date) - DateDelta;
  const double frac = static_cast<double>(ts.Time) / MSecsPerDay;
  return days >= 0 ? days + frac : days - frac;
}

double TimeStampToMSecs(const TTimeStamp& ts) {
  return static_cast<double>(ts.Date) * MSecsPerDay + ts.Time;
}

TTimeStamp MSecsToTimeStamp(double msecs) {
  TTimeStamp ts;
  if (!(std::fabs(msecs) < 9.0e18)) return ts;
  const int64_t m = static_cast<int64_t>(msecs);  // truncated
  // Days here count on the TTimeStamp.Date scale, so DateDelta plays no part. For negative input
  // the remainder stored in Time is negative or zero.
  const int64_t d = m / MSecsPerDay;
  if (d < INT32_MIN || d > INT32_MAX) return ts;
  ts.Date = static_cast<int32_t>(d);
  ts.Time = static_cast<int32_t>(m - d * MSecsPerDay);
  return ts;
}

void DecodeDate(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day) {
  const TTimeStamp ts = DateTimeToTimeStamp(value);
  // A day number outside years 1 to 9999 decodes to 0/0/0.
  if (!DayNumberToDate(ts.Date, year, month, day)) year = month = day = 0;
}

void DecodeTime(TDateTime value, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec) {
  const TTimeStamp ts = DateTimeToTimeStamp(value);
  int32_t t = ts.Time;
  msec = static_cast<uint16_t>(t % 1000);
  t /= 1000;
  sec = static_cast<uint16_t>(t % 60);
  t /= 60;
  min = static_cast<uint16_t>(t % 60);
  hour = static_cast<uint16_t>(t / 60);
}

void DecodeDateTime(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day,
                    uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec) {
  // Both calls round the same value alike, so a time that rounds up to midnight also moves the
  // date on.
  DecodeDate(value, year, month, day);
  DecodeTime(value, hour, min, sec, msec);
}

int DayOfWeek(TDateTime value) {
  const TTimeStamp ts = DateTimeToTimeStamp(value);
  // Day 1 (0001-01-01) was a Monday.
  int r = static_cast<int>(ts.Date % 7);
  // The remainder of a negative day number is negative in C++, so it is shifted into 0..6.
  if (r < 0) r += 7;
  // Sunday is 1 and Saturday 7: day 730180 (2000-03-01) leaves 3 and returns 4, Wednesday.
  return r + 1;
}

// Truncates toward zero, matching the sign rule: -1.25 gives -1, and TimeOf gives 0.25.
TDateTime DateOf(TDateTime value) { return std::trunc(value); }

TDateTime TimeOf(TDateTime value) { return std::fabs(value - std::trunc(value)); }

}  // namespace tavrin

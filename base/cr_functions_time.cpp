// Tick counts, the local UTC offset and HTTP dates (see cr_functions_time.h).
// The offset routines call tzset() first so that a TZ changed by the
// process is seen (localtime_r alone may keep the zone it read first).
#include "base/cr_functions_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/ascii.h"
#include "base/cr_functions.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"

namespace tavrin {

// ---------------------------------------------------------------------------
// Ticks.

uint64_t GetTickCountMs() noexcept {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t GetTickInterval(uint32_t StartTick, uint32_t EndTick) noexcept { return EndTick - StartTick; }

uint64_t GetTickInterval64(uint64_t StartTick, uint64_t EndTick) noexcept { return EndTick - StartTick; }

// ---------------------------------------------------------------------------
// Local offset from UTC.

namespace {

constexpr int32_t kUnixEpochDay = DateDelta + 25569;  // day number of 1970-01-01
constexpr double kBeforeFirstDay = -693594.0;         // 0001-01-01 is -693593 minus its time of day
constexpr double kBeyondLastDay = 2958466.0;          // the day after 9999-12-31

int OffsetAt(time_t t) noexcept {
  struct tm local {};
  if (!localtime_r(&t, &local)) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);  // truncates toward zero
}

}  // namespace

int GetUtcOffsetMinutes() noexcept {
  tzset();
  return OffsetAt(time(nullptr));
}

int GetUtcOffsetMinutes(TDateTime Value, TDateTimeKind Kind) noexcept {
  tzset();
  // Outside years 1..9999 (or NaN) there is no instant to look at: the offset now.
  if (!(Value > kBeforeFirstDay && Value < kBeyondLastDay)) return OffsetAt(time(nullptr));
  if (Kind == TDateTimeKind::Utc) {
    const TTimeStamp ts = DateTimeToTimeStamp(Value);
    const int64_t secs = int64_t{ts.Date - kUnixEpochDay} * SecsPerDay + ts.Time / 1000;
    return OffsetAt(static_cast<time_t>(secs));
  }
  uint16_t y, mo, d, h, mi, s, ms;
  DecodeDateTime(Value, y, mo, d, h, mi, s, ms);
  if (y == 0) return OffsetAt(time(nullptr));
  struct tm local {};
  local.tm_year = y - 1900;
  local.tm_mon = mo - 1;
  local.tm_mday = d;
  local.tm_hour = h;
  local.tm_min = mi;
  local.tm_sec = s;
  local.tm_isdst = -1;  // let the zone's rules decide
  const time_t t = mktime(&local);
  if (t == static_cast<time_t>(-1) && local.tm_isdst < 0) return OffsetAt(time(nullptr));
  return OffsetAt(t);
}

// ---------------------------------------------------------------------------
// HTTP dates.

namespace {

const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Month names accepted when parsing, by row; "" is no entry. The accented
// entries are single bytes of code page 1252 (0xC9 for É, 0xDB for Û).
const char* const kParseMonths[8][12] = {
    {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"},
    {"", "", "", "", "", "JUNE", "JULY", "", "SEPT", "", "", ""},
    {"ENO", "FBRO", "MZO", "AB", "", "", "", "AGTO", "SBRE", "OBRE", "NBRE", "DBRE"},
    {"", "", "MRZ", "", "MAI", "", "", "", "", "OKT", "", "DEZ"},
    {"", "", "MRT", "", "MEI", "", "", "", "", "OKT", "", ""},
    {"", "", "", "", "MAJ", "", "", "AVG", "", "", "", ""},
    {"JANV", "F\xC9V", "MARS", "AVR", "MAI", "JUIN", "JUIL", "AO\xDB", "SEPT", "", "", "D\xC9\x43"},
    {"", "F\xC9VR", "", "", "", "", "JUI", "AO\xDBT", "", "", "", ""},
};

// 1..12, or 0 when the token names no month (an empty token included).
int MonthIndex(const std::string& token) {
  if (token.empty()) return 0;
  for (const auto& row : kParseMonths)
    for (int m = 0; m < 12; ++m)
      if (row[m][0] != '\0' && SameTextAscii(token, row[m])) return m + 1;
  return 0;
}

void TrimLeft(std::string& s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
  s.erase(0, i);
}

int StrToIntDef(const std::string& s, int def) {
  int32_t v = 0;
  return TryStrToInt(s, v) ? v : def;
}

// True when c first occurs at index `from` or later and before the first
// blank (or the end when there is no blank).
bool OccursBeforeBlank(const std::string& s, char c, size_t from) {
  const size_t at = s.find(c);
  size_t blank = s.find(' ');
  if (blank == std::string::npos) blank = s.size();
  return at != std::string::npos && at >= from && at < blank;
}

TDateTime ParseHttpDate(const std::string& Text) {
  std::string s = Trim(Text);
  if (s.empty()) return 0;

  // A leading day name ("Sun," "Sunday," "Sun") goes.
  if (s.size() >= 3) {
    const std::string head = s.substr(0, 3);
    bool isDay = false;
    for (const char* d : kDayNames) isDay = isDay || SameTextAscii(head, d);
    if (isDay) {
      if (s.size() > 4 && s[3] == ',' && s[4] != ' ') s.insert(4, " ");
      SplitFirst(s, " ");
      TrimLeft(s);
    }
  }

  const std::string sep = OccursBeforeBlank(s, '-', 1) ? "-" : " ";
  int day = 0;
  int month = 0;
  if (MonthIndex(TextBefore(s, sep)) == 0) {
    day = StrToIntDef(SplitFirst(s, sep), 1);
    TrimLeft(s);
    month = MonthIndex(SplitFirst(s, sep));
    TrimLeft(s);
  } else {
    month = MonthIndex(SplitFirst(s, sep));
    TrimLeft(s);
    day = StrToIntDef(SplitFirst(s, sep), 1);
    TrimLeft(s);
  }

  // The year, or (asctime form) the time first and the year after it.
  std::string yearText = SplitFirst(s, " ");
  TrimLeft(s);
  int32_t year = 0;
  if (!TryStrToInt(yearText, year)) {
    const std::string timeText = yearText;
    yearText = SplitFirst(s, " ");
    s = timeText + " " + s;
    year = StrToInt(yearText);  // raises for a text that is no year: result 0
  }
  if (year >= 0 && year < 50)
    year += 2000;
  else if (year >= 50 && year < 1000)
    year += 1900;

  TDateTime result = 0;
  if (!TryEncodeDate(year, month, day, result)) return 0;

  bool am = false;
  bool pm = false;
  if (size_t at = s.find("AM"); at != std::string::npos) {
    s.erase(at);
    am = true;
  } else if (size_t at2 = s.find("PM"); at2 != std::string::npos) {
    s.erase(at2);
    pm = true;
  }

  const char timeSep = OccursBeforeBlank(s, '.', 0) ? '.' : ':';
  if (s.find(timeSep) != std::string::npos) {
    std::string t = TextBefore(s, " ");
    const std::string sepText(1, timeSep);
    int hour = StrToIntDef(SplitFirst(t, sepText), 0);
    const int minute = StrToIntDef(SplitFirst(t, sepText), 0);
    const int second = StrToIntDef(t, 0);
    if (am && hour == 12) hour = 0;
    if (pm && hour < 12) hour += 12;
    TDateTime time = 0;
    if (!TryEncodeTime(hour, minute, second, 0, time)) return 0;
    result = result >= 0 ? result + time : result - time;
  }
  return result;
}

}  // namespace

TDateTime HttpDateToDateTime(const std::string& Text) noexcept {
  try {
    return ParseHttpDate(Text);
  } catch (...) {
    return 0;
  }
}

std::string DateTimeToHttpDate(TDateTime Value) {
  uint16_t y, mo, d, h, mi, s, ms;
  DecodeDateTime(Value, y, mo, d, h, mi, s, ms);
  if (mo < 1 || mo > 12)
    throw EAssertionFailed(Format("Assertion failure (cr_functions_time.cpp, line %d)", __LINE__));
  const int dow = DayOfWeek(Value);
  if (dow < 1 || dow > 7)
    throw EAssertionFailed(Format("Assertion failure (cr_functions_time.cpp, line %d)", __LINE__));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %u %02u:%02u:%02u GMT", kDayNames[dow - 1], unsigned{d},
                kMonthNames[mo - 1], unsigned{y}, unsigned{h}, unsigned{mi}, unsigned{s});
  return buf;
}

}  // namespace tavrin

// The date and time primitives of the converters: fitting a format to a
// text destination, the text forms of time stamps (midnight, fraction
// digits, offsets), the parsers with and without a format (and two threads
// parsing with different formats at once), splitting the fraction, and the
// repairing time-stamp checks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "base/rtl_datetime.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "memdata/sql_timestamp.h"
#include "typemap/data_converters.h"

namespace tavrin {
namespace {

using C = TDataConverters;

// Counts days so that 1899-12-30 is DateDelta, the form that TextToDate writes and DateToText
// reads.
int32_t DayNumber(int y, int m, int d) { return DateTimeToTimeStamp(EncodeDate(y, m, d)).Date; }

TEST(DateTimePrimitivesTest, CheckAMPMFormatFitsTheDestination) {
  struct Case {
    const char* format;
    int32_t destLen;
    const char* expected;
  };
  // Two ways of saving room. An AM/PM marker that does not fit is removed whole, together with the
  // blank before it. A fraction loses one z at a time: "hh:nn:ss.zzz" has 12 characters, so 11
  // leaves two z and 10 leaves one, and at 8 the point goes as well, since nothing would follow
  // it.
  const Case cases[] = {
      {"hh:nn:ss AM/PM", 10, "hh:nn:ss"},
      {"hh:nn:ss AMPM", 10, "hh:nn:ss"},
      {"hh:nn:ss A/P", 10, "hh:nn:ss"},
      {"hh:nn:ss.zzz", 8, "hh:nn:ss"},
      {"hh:nn:ss.zzz", 10, "hh:nn:ss.z"},
      {"hh:nn:ss.zzz", 11, "hh:nn:ss.zz"},
      {"hh:nn:ss.zzz", 12, "hh:nn:ss.zzz"},
      {"hh:nn:ss.zzz", 20, "hh:nn:ss.zzz"},
      {"hh:nn:ss am/pm", 10, "hh:nn:ss am/pm"},  // compared with case
      {"AM/PM", 3, "AM/PM"},                     // nothing before the marker: kept
      {"", 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(C::CheckAMPMFormat(c.format, c.destLen), c.expected) << c.format << " at " << c.destLen;
}

TEST(DateTimePrimitivesTest, StampTextMidnightAndFractionDigits) {
  const TFormatSettings& fs = DefaultFormatSettings();
  struct Case {
    TSQLTimeStamp stamp;
    int32_t digits;
    const char* format;
    const char* expected;
  };
  // The digits are the leading ones of a six-digit fraction, cut and never rounded: 7 is written
  // as 000007 in full. Asking for 9 digits gives six, because the stamp holds no finer unit. A
  // format without a time part suppresses the time even though the stamp is otherwise printed with
  // it.
  const Case cases[] = {
      {{2024, 1, 2, 0, 0, 0, 0}, 0, "", "2024-01-02 00:00:00"},
      // A format that shows the time shows it once.
      {{2024, 1, 2, 0, 0, 0, 0}, 0, "yyyy-mm-dd hh:nn:ss", "2024-01-02 00:00:00"},
      {{2024, 1, 2, 0, 0, 0, 0}, 0, "yyyy-mm-dd", "2024-01-02"},
      {{2024, 5, 1, 0, 0, 0, 500}, 3, "", "2024-05-01 00:00:00.000"},  // 000500 cut to three
      {{2024, 1, 2, 0, 0, 0, 1234}, 3, "", "2024-01-02 00:00:00.001"},
      {{2024, 5, 1, 10, 20, 30, 250000}, 3, "", "2024-05-01 10:20:30.250"},
      {{2024, 5, 1, 10, 20, 30, 250000}, 9, "", "2024-05-01 10:20:30.250000"},
      {{2024, 5, 1, 10, 20, 30, 7}, 6, "", "2024-05-01 10:20:30.000007"},
  };
  for (const Case& c : cases) {
    std::string text;
    C::SQLTimeStampToText(c.stamp, c.digits, text, c.format, fs);
    EXPECT_EQ(text, c.expected) << c.format;
  }
}

TEST(DateTimePrimitivesTest, OffsetTextKeepsTheSign) {
  struct Case {
    int16_t hour, minute;
    const char* tail;
  };
  // Sign rule of the stored offset: with a non-zero hour the sign sits on the hour and the minute
  // is positive, so {-5, 30} is -05:30 and not -04:30. With hour 0 the minute itself is negative.
  const Case cases[] = {{-5, 30, " -05:30"}, {-8, 0, " -08:00"}, {5, 30, " +05:30"},
                        {0, 30, " +00:30"},  {0, -30, " -00:30"}, {14, 0, " +14:00"}};
  for (const Case& c : cases) {
    const TSQLTimeStampOffset v{2024, 5, 1, 10, 0, 0, 0, c.hour, c.minute};
    std::string text;
    C::SQLTimeStampOffsetToText(v, 0, text, "");
    EXPECT_EQ(text, std::string("2024-05-01 10:00:00") + c.tail);
  }
}

TEST(DateTimePrimitivesTest, DateTimeAndTimeText) {
  // One string is shared by all calls and not reset between them, so each "" after an error proves
  // that the failing call cleared the text of the call before it.
  std::string text;
  EXPECT_EQ(C::DateToText(0, "", text), csInvalidDateTimeValue);
  EXPECT_EQ(text, "");
  EXPECT_EQ(C::DateToText(DayNumber(2024, 5, 1), "", text), csSuccess);
  EXPECT_EQ(text, "2024-05-01");
  EXPECT_EQ(C::DateToText(DayNumber(2024, 5, 1), "dd.mm.yyyy", text), csSuccess);
  EXPECT_EQ(text, "01.05.2024");
  EXPECT_EQ(C::TimeToText(0, "", text), csSuccess);
  EXPECT_EQ(text, "00:00:00");
  EXPECT_EQ(C::TimeToText(-1, "", text), csInvalidDateTimeValue);
  EXPECT_EQ(text, "");
  const double noon = double(DayNumber(2024, 5, 1)) * MSecsPerDay + 12 * 3600000.0;
  EXPECT_EQ(C::DateTimeToText(noon, "", text), csSuccess);
  EXPECT_EQ(text, "2024-05-01 12:00:00");
  EXPECT_EQ(C::DateTimeToText(double(DayNumber(2024, 5, 1)) * MSecsPerDay, "", text), csSuccess);
  EXPECT_EQ(text, "2024-05-01");
  // A negative day count is caught by the range check and comes back as a status. The 0.0 below
  // passes that check as day 0 and fails only when it is turned into a date, hence an exception
  // there.
  EXPECT_EQ(C::DateTimeToText(-5.0 * MSecsPerDay, "", text), csInvalidDateTimeValue);
  EXPECT_EQ(text, "");
  // No date at all: the timestamp conversion error, as the date routines raise it.
  EXPECT_THROW(C::DateTimeToText(0.0, "", text), EConvertError);
}

TEST(DateTimePrimitivesTest, TextToDateReportsADroppedTime) {
  // A value that no parse in this test produces, so an untouched destination can be told from a
  // written one.
  int32_t day = -7;
  // The date is stored although the run is strict: csDataTruncated only tells that a time was
  // dropped. This differs from the registry's converters between date types, which write nothing
  // in that case.
  EXPECT_EQ(C::TextToDate("2024-05-01 10:00", "", &day, false), csDataTruncated);
  EXPECT_EQ(day, DayNumber(2024, 5, 1));
  // Blanks around the text are skipped and do not count as a dropped time.
  EXPECT_EQ(C::TextToDate(" 2024-05-01 ", "", &day, false), csSuccess);
  EXPECT_EQ(day, DayNumber(2024, 5, 1));
  EXPECT_EQ(C::TextToDate("02.05.2024", "dd.mm.yyyy", &day, false), csSuccess);
  EXPECT_EQ(day, DayNumber(2024, 5, 2));
  day = -7;
  EXPECT_EQ(C::TextToDate("no date", "", &day, false), csInvalidDateTimeValue);
  EXPECT_EQ(day, -7);
  EXPECT_EQ(C::TextToDate("no date", "", &day, true), csInvalidDateTimeValue);
  EXPECT_EQ(day, DateDelta);

  int32_t ms = -7;
  // Reading a time from text that also has a date drops the date without a warning, unlike the
  // lost time in TextToDate. 10:20:30 is 36000000 + 1200000 + 30000 ms.
  EXPECT_EQ(C::TextToTime("2024-05-01 10:20:30", "", &ms, false), csSuccess);
  EXPECT_EQ(ms, 37230000);
  double dt = -7;
  EXPECT_EQ(C::TextToDateTime("bad", "", &dt, false), csInvalidDateTimeValue);
  EXPECT_EQ(dt, -7);
  EXPECT_EQ(C::TextToDateTime("bad", "", &dt, true), csInvalidDateTimeValue);
  EXPECT_EQ(dt, double(DateDelta) * MSecsPerDay);

  // Every field has its own value, so a parse that stored even one field before failing would
  // change the comparison.
  TSQLTimeStamp old{1, 2, 3, 4, 5, 6, 7}, stamp = old;
  EXPECT_EQ(C::TextToSQLTimeStamp("bad", "yyyy-mm-dd hh:nn:ss", &stamp, false), csInvalidDateTimeValue);
  EXPECT_EQ(CompareSQLTimeStamp(stamp, old), 0) << "a failed parse must leave the destination";
  TSQLTimeStampOffset off{};
  EXPECT_EQ(C::TextToSQLTimeStampOffset("bad", "", &off, true), csInvalidDateTimeValue);
  EXPECT_EQ(off.Year, 1899);
  EXPECT_EQ(off.Day, 30);
}

TEST(DateTimePrimitivesTest, FractionWithAndWithoutFormatAgree) {
  const std::string text = "2024-05-01 10:20:30.25";
  // Both stamps start without values, so the comparison also requires the parser to set each field
  // on success.
  TSQLTimeStamp withFormat, without;
  ASSERT_TRUE(C::ParseDateTimeText(text, "yyyy-mm-dd hh:nn:ss", withFormat));
  ASSERT_TRUE(C::ParseDateTimeText(text, "", without));
  EXPECT_EQ(withFormat.Fractions, 250000u);
  EXPECT_EQ(CompareSQLTimeStamp(withFormat, without), 0);
  EXPECT_EQ(withFormat.Hour, 10);
  EXPECT_EQ(withFormat.Second, 30);
  // No blank before the fraction: nothing is split off, and the parser's
  // own reading of the fraction stays.
  TSQLTimeStamp timeOnly;
  ASSERT_TRUE(C::ParseDateTimeText("10:20:30.25", "hh:nn:ss", timeOnly));
  EXPECT_EQ(timeOnly.Fractions, 250000u);
}

TEST(DateTimePrimitivesTest, SplitFractionTextUnits) {
  const TFormatSettings& fs = DefaultFormatSettings();
  struct Case {
    const char* text;
    bool split;
    const char* stamp;
    uint32_t fractions;
  };
  // The digits behind the point are scaled to microseconds, so 25 becomes 250000, and a seventh
  // digit is cut off. A point with no digits still counts as split, with fraction 0. Without a
  // split the text is handed back whole.
  const Case cases[] = {
      {"2024-05-01 10:20:30.25", true, "2024-05-01 10:20:30", 250000},
      {"2024-05-01 10:20:30.123456", true, "2024-05-01 10:20:30", 123456},
      {"2024-05-01 10:20:30.1234567", true, "2024-05-01 10:20:30", 123456},  // 100 ns units cut
      {"2024-05-01 10:20:30.", true, "2024-05-01 10:20:30", 0},
      {"2024-05-01 10:20:30", false, "2024-05-01 10:20:30", 0},
      {"10:20:30.5", false, "10:20:30.5", 0},  // no blank in front
      {"01.05.2024", false, "01.05.2024", 0},
  };
  for (const Case& c : cases) {
    std::string stamp;
    // Preset to a value that no case expects, which shows that the fraction is set to 0 even when
    // nothing is split off.
    uint32_t fractions = 99;
    EXPECT_EQ(C::SplitFractionText(c.text, fs, stamp, fractions), c.split) << c.text;
    EXPECT_EQ(stamp, c.stamp) << c.text;
    EXPECT_EQ(fractions, c.fractions) << c.text;
  }
  std::string stamp;
  uint32_t fractions;
  // Once a point after a time has been found, a non-digit behind it raises an error; false is kept
  // for texts that have no fraction to split.
  EXPECT_THROW(C::SplitFractionText("2024-05-01 10:20:30.2x", fs, stamp, fractions), EConvertError);
}

// Each thread parses the same text with its own format many times; with a
// shared settings record they would read each other's day/month order.
TEST(DateTimePrimitivesTest, TwoThreadsParseWithDifferentFormats) {
  std::atomic<int> wrong{0};
  // The counter is captured by reference and shared by both threads, so it is atomic. Failures are
  // counted and checked once after the join, which keeps thousands of identical messages out of
  // the log.
  auto worker = [&](const char* format, int32_t expected) {
    for (int i = 0; i < 2000; ++i) {
      int32_t day = 0;
      if (C::TextToDate("02.05.2024", format, &day, false) != csSuccess || day != expected) ++wrong;
      TSQLTimeStamp s;
      // The longer format sends the second parse through the splitting of the fraction, so that
      // path runs concurrently too: .5 must come out as 500000 in both threads.
      const std::string withTime = std::string(format) + " hh:nn:ss";
      if (!C::ParseDateTimeText("02.05.2024 10:00:00.5", withTime, s) ||
          DateTimeToTimeStamp(EncodeDate(s.Year, s.Month, s.Day)).Date != expected || s.Fractions != 500000)
        ++wrong;
    }
  };
  // The same text has two valid readings, 2 May and 5 February, so settings mixed up between
  // threads give a wrong date and not a parse error.
  std::thread a(worker, "dd.mm.yyyy", DayNumber(2024, 5, 2));
  std::thread b(worker, "mm.dd.yyyy", DayNumber(2024, 2, 5));
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DateTimePrimitivesTest, CheckSQLTimeStampRepairs) {
  struct Case {
    TSQLTimeStamp stamp;
    TConvertStatus status;
  };
  // The date 0-0-0 is accepted as a stamp without a date, with or without a time, but a year 0
  // combined with a real month and day is refused. Hours run to 23 and minutes to 59, and 29
  // February depends on the leap year.
  const Case cases[] = {
      {{2024, 13, 1, 0, 0, 0, 0}, csInvalidSQLTimeStampValue},
      {{2024, 5, 1, 24, 0, 0, 0}, csInvalidSQLTimeStampValue},
      {{2023, 2, 29, 0, 0, 0, 0}, csInvalidSQLTimeStampValue},
      {{2024, 2, 29, 0, 0, 0, 0}, csSuccess},
      {{0, 5, 1, 0, 0, 0, 0}, csInvalidSQLTimeStampValue},
      {{0, 0, 0, 0, 0, 0, 7}, csSuccess},      // Fractions never checked
      {{0, 0, 0, 10, 0, 0, 0}, csSuccess},     // a time without a date passes
      {{2024, 5, 1, 23, 59, 59, 0}, csSuccess},
      {{2024, 5, 1, 23, 60, 0, 0}, csInvalidSQLTimeStampValue},
  };
  for (const Case& c : cases) {
    // The check repairs its argument in place, so it works on a copy and the table entry stays
    // available for comparison.
    TSQLTimeStamp s = c.stamp;
    EXPECT_EQ(C::CheckSQLTimeStamp(s), c.status) << c.stamp.Year << "-" << c.stamp.Month << "-" << c.stamp.Day;
    if (c.status == csSuccess)
      EXPECT_EQ(CompareSQLTimeStamp(s, c.stamp), 0);
    else
      EXPECT_EQ(CompareSQLTimeStamp(s, TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0}), 0);
  }
  struct ZoneCase {
    int16_t hour, minute;
    TConvertStatus status;
    int16_t minuteAfter;
  };
  // A minute may be negative only when the hour is 0, and its size must stay below 60. A bad
  // minute is set to 0 while the hour is kept, so 2:-30 turns into 2:00; the date part is not
  // replaced for it.
  const ZoneCase zones[] = {{0, -30, csSuccess, -30}, {0, -59, csSuccess, -59}, {0, -60, csInvalidSQLTimeStampValue, 0},
                            {-3, 30, csSuccess, 30},  {2, -30, csInvalidSQLTimeStampValue, 0},
                            {5, 60, csInvalidSQLTimeStampValue, 0}};
  for (const ZoneCase& z : zones) {
    TSQLTimeStampOffset v{2024, 5, 1, 10, 0, 0, 0, z.hour, z.minute};
    EXPECT_EQ(C::CheckSQLTimeStampOffset(v), z.status) << z.hour << ":" << z.minute;
    EXPECT_EQ(v.TimeZoneMinute, z.minuteAfter);
    EXPECT_EQ(v.TimeZoneHour, z.hour);
  }
}

TEST(DateTimePrimitivesTest, DateTimeValueToTimeStampRepairs) {
  struct Case {
    double value;
    int32_t date, time;
    TConvertStatus status;
  };
  // Shows how far each repair goes. At -1 ms the day part is still 0, so only the time is repaired
  // and the date stays 0. At -5 days the day itself is negative, and the whole value becomes
  // 1899-12-30. The huge value and NaN end the same way; they have to be caught before any cast,
  // since converting them to an integer is undefined in C++.
  const Case cases[] = {
      {double(DateDelta + 1) * MSecsPerDay + 21600000, DateDelta + 1, 21600000, csSuccess},
      {0.0, 0, 0, csSuccess},
      {-1.0, 0, 0, csInvalidDateTimeValue},
      {-5.0 * MSecsPerDay, DateDelta, 0, csInvalidDateTimeValue},
      {1e300, DateDelta, 0, csInvalidDateTimeValue},
      {std::nan(""), DateDelta, 0, csInvalidDateTimeValue},
  };
  for (const Case& c : cases) {
    // Left without values on purpose of the checks below: both fields must be set on the error
    // paths as well as on success.
    TTimeStamp ts;
    EXPECT_EQ(C::DateTimeValueToTimeStamp(c.value, ts), c.status) << c.value;
    EXPECT_EQ(ts.Date, c.date) << c.value;
    EXPECT_EQ(ts.Time, c.time) << c.value;
  }
}

}  // namespace
}  // namespace tavrin

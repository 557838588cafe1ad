// TDateTime encoding and decoding: day counts against the Gregorian
// calendar (values from Python's datetime), the time subtracted before
// 1899-12-30, whole-millisecond decoding and the platform's messages.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "base/rtl_datetime.h"
#include "base/rtl_exception.h"

namespace tavrin {
namespace {

struct DayCase {
  int y, m, d;
  double days;  // (date - 1899-12-30).days
  // Monday is 1 and Sunday is 7, which is not the numbering DayOfWeek uses.
  int isoWeekday;
};

// Googletest picks this overload up by argument lookup and shows the date of a failing row instead
// of its raw bytes.
void PrintTo(const DayCase& c, std::ostream* os) { *os << c.y << '-' << c.m << '-' << c.d; }

class DayCountTest : public ::testing::TestWithParam<DayCase> {};

TEST_P(DayCountTest, EncodesDecodesAndNamesTheWeekday) {
  const DayCase& c = GetParam();
  EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.days);
  uint16_t y, m, d;
  DecodeDate(c.days, y, m, d);
  EXPECT_EQ(y, c.y);
  EXPECT_EQ(m, c.m);
  EXPECT_EQ(d, c.d);
  // DayOfWeek counts from Sunday as 1, so the ISO number moves round by one: Saturday 6 gives 6 %
  // 7 + 1 = 7, and a Sunday 7 would give 1.
  EXPECT_EQ(DayOfWeek(c.days), c.isoWeekday % 7 + 1);
  EXPECT_EQ(DateTimeToTimeStamp(c.days).Date, static_cast<int32_t>(c.days) + DateDelta);
}

// Day 0 is 1899-12-30. 1900-03-01 is day 61 because 1900 has no 29 February: 31 December is day 1,
// 31 January is 32 and 28 February is 60. 1600 and 2000 do have that day, being divisible by 400.
// The same calendar rules run back to year 1, before the Gregorian calendar began.
INSTANTIATE_TEST_SUITE_P(Calendar, DayCountTest,
                         ::testing::Values(DayCase{1, 1, 1, -693593, 1},
                                           DayCase{1899, 12, 30, 0, 6},
                                           DayCase{1899, 12, 29, -1, 5},
                                           DayCase{1900, 3, 1, 61, 4},
                                           DayCase{2000, 2, 29, 36585, 2},
                                           DayCase{2024, 3, 5, 45356, 2},
                                           DayCase{1600, 2, 29, -109512, 2},
                                           DayCase{1582, 10, 15, -115858, 5},
                                           DayCase{9999, 12, 31, 2958465, 5}));

TEST(DateTime, TimeIsSubtractedBefore18991230) {
  // The day is -1 and 06:00 is a quarter of a day that is taken away from it: -1 - 0.25 = -1.25.
  // Adding the time would give -0.75.
  const TDateTime v = EncodeDateTime(1899, 12, 29, 6, 0, 0, 0);
  EXPECT_EQ(v, -1.25);
  uint16_t y, mo, d, h, mi, s, ms;
  DecodeDateTime(v, y, mo, d, h, mi, s, ms);
  EXPECT_EQ(y, 1899);
  EXPECT_EQ(mo, 12);
  EXPECT_EQ(d, 29);
  EXPECT_EQ(h, 6);
  EXPECT_EQ(mi, 0);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(ms, 0);
  // -0.25 has no whole day: it is 1899-12-30 06:00 like 0.25.
  DecodeDateTime(-0.25, y, mo, d, h, mi, s, ms);
  EXPECT_EQ(d, 30);
  EXPECT_EQ(h, 6);
}

TEST(DateTime, RoundTripsToTheMillisecond) {
  struct Case {
    int y, mo, d, h, mi, s, ms;
  } cases[] = {{1, 1, 1, 0, 0, 0, 1},       {1899, 12, 29, 23, 59, 59, 999},
               {1899, 12, 30, 0, 0, 0, 0},   {2000, 2, 29, 12, 34, 56, 789},
               {2024, 3, 5, 14, 7, 9, 45},   {9999, 12, 31, 23, 59, 59, 999},
               {1753, 1, 1, 0, 0, 0, 3}};
  for (const Case& c : cases) {
    const TDateTime v = EncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
    uint16_t y, mo, d, h, mi, s, ms;
    DecodeDateTime(v, y, mo, d, h, mi, s, ms);
    // Widening the parts to int lets one comparison cover all seven, and the streamed date names
    // the row that failed.
    EXPECT_EQ((std::array<int, 7>{y, mo, d, h, mi, s, ms}),
              (std::array<int, 7>{c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms}))
        << c.y << "-" << c.mo << "-" << c.d;
    // The millisecond total goes back to the same value.
    const TTimeStamp ts = DateTimeToTimeStamp(v);
    EXPECT_EQ(TimeStampToDateTime(ts), v);
    // For the year 9999 the total is about 3.2E14 ms, below 2^53, so even a double holds it
    // without losing a millisecond.
    const TTimeStamp back = MSecsToTimeStamp(TimeStampToMSecs(ts));
    EXPECT_EQ(back.Date, ts.Date);
    EXPECT_EQ(back.Time, ts.Time);
  }
}

TEST(DateTime, InvalidDatesAndTimesRaiseThePlatformMessages) {
  // Year 0 and year 10000 lie just outside the range, month 13 and 31 April do not exist, and 1900
  // is divisible by 100 but not by 400, so it is no leap year.
  struct Case {
    int y, m, d;
  } bad[] = {{2023, 2, 29}, {2024, 13, 1}, {2024, 4, 31}, {0, 1, 1}, {1900, 2, 29}, {10000, 1, 1}};
  for (const Case& c : bad) {
    try {
      EncodeDate(c.y, c.m, c.d);
      // ADD_FAILURE lets the loop go on to the next row; FAIL, used below, leaves the whole test.
      ADD_FAILURE() << "accepted " << c.y << "-" << c.m << "-" << c.d;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), Format("%d-%d-%d is not a valid date specification", c.y, c.m, c.d));
    }
  }
  try {
    EncodeDate(2023, 2, 29);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "2023-2-29 is not a valid date specification");
  }
  try {
    EncodeTime(24, 0, 0, 0);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "24:0:0.0 is not a valid time specification");
  }
  EXPECT_THROW(EncodeTime(10, 0, 0, 1000), EConvertError);
  EXPECT_THROW(EncodeTime(10, 60, 0, 0), EConvertError);
  EXPECT_TRUE(IsValidDate(2024, 2, 29));
  EXPECT_FALSE(IsValidDate(2100, 2, 29));
}

TEST(DateTime, TimeStampChecksItsParts) {
  // 21600000 ms are six hours, and the date part is one day before day 0, so the time is
  // subtracted here too: -1 - 0.25.
  EXPECT_EQ(TimeStampToDateTime(TTimeStamp{21600000, DateDelta - 1}), -1.25);
  try {
    // Date 0 is below the first valid day; the message joins the date and the time with a dot.
    TimeStampToDateTime(TTimeStamp{5, 0});
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'0.5' is not a valid timestamp");
  }
  EXPECT_THROW(TimeStampToDateTime(TTimeStamp{-1, DateDelta}), EConvertError);
  // 1899-12-31 06:00 as a millisecond total.
  const TTimeStamp ts = MSecsToTimeStamp((DateDelta + 1.0) * MSecsPerDay + 21600000);
  EXPECT_EQ(ts.Date, DateDelta + 1);
  EXPECT_EQ(ts.Time, 21600000);
}

TEST(DateTime, DecodingRoundsToWholeMilliseconds) {
  // 0.4 ms rounds down, 0.6 ms up to the next millisecond, also across midnight.
  uint16_t h, mi, s, ms;
  DecodeTime(EncodeTime(10, 0, 0, 5) + 0.4 / MSecsPerDay, h, mi, s, ms);
  EXPECT_EQ(ms, 5);
  DecodeTime(EncodeTime(10, 0, 0, 5) + 0.6 / MSecsPerDay, h, mi, s, ms);
  EXPECT_EQ(ms, 6);
  uint16_t y, mo, d;
  // Near day 45356 a double moves in steps of about 0.0006 ms, so the added 0.7 ms survives and
  // rounding has to carry through every time part into the day.
  const TDateTime nearMidnight = EncodeDateTime(2024, 3, 5, 23, 59, 59, 999) + 0.7 / MSecsPerDay;
  DecodeDateTime(nearMidnight, y, mo, d, h, mi, s, ms);
  EXPECT_EQ(d, 6);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(ms, 0);
}

TEST(DateTime, DateAndTimeParts) {
  // The day part is cut towards zero, giving -1 and not -2, and the time part comes back positive.
  EXPECT_EQ(DateOf(-1.25), -1.0);
  EXPECT_EQ(TimeOf(-1.25), 0.25);
  EXPECT_EQ(DateOf(45356.75), 45356.0);
  EXPECT_EQ(TimeOf(45356.75), 0.75);
  EXPECT_EQ(DaysInAMonth(2024, 2), 29);
  EXPECT_EQ(DaysInAMonth(2023, 2), 28);
  EXPECT_EQ(DaysInAMonth(2023, 13), 0);
}

}  // namespace
}  // namespace tavrin

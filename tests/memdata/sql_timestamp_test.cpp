// SQL time stamps: comparison, validity, TDateTime conversions and the unit
// of Fractions, shifts (zero-hour negative offsets included), parsing,
// formatting, the variant kinds, and the local offset in force at the value
// (run under another TZ in a child process, python3's zoneinfo as oracle).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/rtl_datetime.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "base/rtl_variant.h"
#include "memdata/sql_timestamp.h"

namespace tavrin {
namespace {

// Checks SQL time stamps, plain and with a zone offset, from comparison and validity through
// parsing and formatting to their variant kinds. The small builders fill records without checking
// them, so tests can pass impossible dates and zones on purpose, and results are mostly compared
// as text. The tests share no state and can run in any order. The last part depends on the
// process-wide TZ setting, so it computes offsets in a forked child, reads them back through a
// pipe and compares them with fixed values and with Python's zone data.
TSQLTimeStamp TS(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0,
                 uint32_t f = 0) {
  return TSQLTimeStamp{y, mo, d, h, mi, s, f};
}

// Second and Fractions are fixed at 0; a test that needs them sets the members afterwards. The
// zone parts are stored as given, so ranges such as 15:00 can be built for the refusal tests.
TSQLTimeStampOffset TSO(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, int16_t zh, int16_t zm) {
  return TSQLTimeStampOffset{y, mo, d, h, mi, 0, 0, zh, zm};
}

// The format leaves out Fractions, so tests that care about them check the member separately.
std::string Str(const TSQLTimeStamp& t) { return SQLTimeStampToStr("yyyy-mm-dd hh:nn:ss", t); }

// Takes a plain function pointer, so a lambda passed here cannot capture. Exceptions of unrelated
// types pass through and fail the test, and the marker text makes a missing exception show up in
// the comparison.
std::string ConvertMessage(void (*f)()) {
  try {
    f();
  } catch (const EConvertError& e) {
    return e.Message();
  }
  return "<no exception>";
}

TEST(SQLTimeStampTest, Comparison) {
  EXPECT_EQ(CompareSQLTimeStamp(TS(2024, 1, 1, 0, 0, 0, 5), TS(2024, 1, 1, 0, 0, 0, 7)), -1);
  EXPECT_EQ(CompareSQLTimeStamp(TS(2024, 1, 1, 0, 0, 0, 7), TS(2024, 1, 1, 0, 0, 0, 5)), 1);
  // A later day outweighs the larger time and Fractions of the earlier one.
  EXPECT_EQ(CompareSQLTimeStamp(TS(2024, 1, 2), TS(2024, 1, 1, 23, 59, 59, 999999)), 1);
  EXPECT_EQ(CompareSQLTimeStamp(TS(2024, 1, 1, 3), TS(2024, 1, 1, 3)), 0);

  // Same instant in different zones, a zero-hour negative offset included.
  EXPECT_EQ(CompareSQLTimeStampOffset(TSO(2024, 5, 1, 10, 0, 2, 0), TSO(2024, 5, 1, 8, 0, 0, 0)), 0);
  // Midnight at -00:30 is 00:30 UTC. The hour is 0 and cannot carry a sign, so the minutes do.
  EXPECT_EQ(CompareSQLTimeStampOffset(TSO(2024, 5, 1, 0, 0, 0, -30), TSO(2024, 5, 1, 0, 30, 0, 0)), 0);
  // Midnight at +00:30 is 23:30 UTC on the day before.
  EXPECT_EQ(CompareSQLTimeStampOffset(TSO(2024, 5, 1, 0, 0, 0, 30), TSO(2024, 4, 30, 23, 30, 0, 0)), 0);
  EXPECT_LT(CompareSQLTimeStampOffset(TSO(2024, 5, 1, 10, 0, 2, 0), TSO(2024, 5, 1, 9, 0, 0, 0)), 0);
  // 10:00 at -03:30 is 13:30 UTC, later than 13:00. The minutes are written as a positive 30
  // because the hour already holds the sign.
  EXPECT_GT(CompareSQLTimeStampOffset(TSO(2024, 5, 1, 10, 0, -3, 30), TSO(2024, 5, 1, 13, 0, 0, 0)), 0);
}

TEST(SQLTimeStampTest, Shifts) {
  struct Case {
    TSQLTimeStampOffset in;
    const char* local;  // ApplyTimeZoneOffset
    const char* utc;    // SQLTimeStampOffsetToUTC
  };
  // ApplyTimeZoneOffset adds the offset and SQLTimeStampOffsetToUTC subtracts it. For 23:30 at
  // +01:00 that gives 00:30 on the next day and 22:30 on the same day. The rows cross day, month
  // and year ends in both directions.
  const Case cases[] = {
      {TSO(2024, 1, 1, 23, 30, 1, 0), "2024-01-02 00:30:00", "2024-01-01 22:30:00"},
      {TSO(2024, 1, 1, 23, 30, -1, 0), "2024-01-01 22:30:00", "2024-01-02 00:30:00"},
      {TSO(2024, 1, 1, 23, 30, 0, -30), "2024-01-01 23:00:00", "2024-01-02 00:00:00"},  // -00:30
      {TSO(2024, 1, 1, 23, 30, 0, 30), "2024-01-02 00:00:00", "2024-01-01 23:00:00"},   // +00:30
      {TSO(2024, 3, 1, 0, 15, 5, 30), "2024-03-01 05:45:00", "2024-02-29 18:45:00"},    // the leap day
      {TSO(2023, 12, 31, 20, 0, -3, 30), "2023-12-31 16:30:00", "2023-12-31 23:30:00"},
      {TSO(2023, 12, 31, 22, 0, -3, 30), "2023-12-31 18:30:00", "2024-01-01 01:30:00"},
      {TSO(2024, 7, 4, 12, 0, 0, 0), "2024-07-04 12:00:00", "2024-07-04 12:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    EXPECT_EQ(Str(ApplyTimeZoneOffset(c.in)), c.local);
    EXPECT_EQ(Str(SQLTimeStampOffsetToUTC(c.in)), c.utc);
  }
  // Second and Fractions are kept.
  TSQLTimeStampOffset v = TSO(2024, 1, 1, 23, 30, 1, 0);
  v.Second = 17;
  v.Fractions = 123456;
  const TSQLTimeStamp r = ApplyTimeZoneOffset(v);
  EXPECT_EQ(r.Second, 17);
  EXPECT_EQ(r.Fractions, 123456u);
  // No year 10000.
  EXPECT_THROW(ApplyTimeZoneOffset(TSO(9999, 12, 31, 23, 30, 1, 0)), EConvertError);
  // Taking one hour from 00:30 on the first day of year 1 would leave the supported years, so it
  // throws as well.
  EXPECT_THROW(SQLTimeStampOffsetToUTC(TSO(1, 1, 1, 0, 30, 1, 0)), EConvertError);
}

TEST(SQLTimeStampTest, OffsetMinutesKeepTheirSign) {
  // The sign sits on the hour unless the hour is 0. So -210 splits into -3 and 30, while -30
  // becomes 0 and -30. The last check turns the parts back into minutes to prove that nothing is
  // lost.
  const struct {
    int minutes;
    int16_t hour, minute;
  } cases[] = {{0, 0, 0}, {30, 0, 30}, {-30, 0, -30}, {-210, -3, 30}, {330, 5, 30}, {-720, -12, 0}, {840, 14, 0}};
  for (const auto& c : cases) {
    TSQLTimeStampOffset v;
    SetTimeZoneOffsetMinutes(v, c.minutes);
    EXPECT_EQ(v.TimeZoneHour, c.hour) << c.minutes;
    EXPECT_EQ(v.TimeZoneMinute, c.minute) << c.minutes;
    EXPECT_EQ(TimeZoneOffsetMinutes(v), c.minutes);
  }
}

TEST(SQLTimeStampTest, Validity) {
  // The null stamp passes the throwing check.
  CheckSQLTimeStamp(NullSQLTimeStamp);
  CheckSQLTimeStamp(TS(0, 0, 0, 10, 20, 30));  // time only
  CheckSQLTimeStamp(TS(2024, 2, 29, 0, 0, 0, 4000000000u));  // Fractions is never checked
  // A partly zero date is refused, such as month 0 in 2024 or year 0 with a month and day; the
  // all-zero date above passes as time only. 2023-02-29 fails because 2023 is no leap year.
  const TSQLTimeStamp bad[] = {TS(2024, 13, 1), TS(2024, 2, 30), TS(2023, 2, 29), TS(2024, 0, 1),
                               TS(0, 1, 1), TS(2024, 1, 1, 24), TS(2024, 1, 1, 1, 60)};
  for (const TSQLTimeStamp& t : bad) {
    try {
      CheckSQLTimeStamp(t);
      ADD_FAILURE() << Str(t);
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "Invalid SQL date/time values");
    }
  }
  EXPECT_FALSE(IsValidSQLTimeStamp(TS(2024, 13, 1)));
  EXPECT_FALSE(IsValidSQLTimeStamp(TS(2024, 2, 30)));
  EXPECT_TRUE(IsValidSQLTimeStamp(TS(0, 1, 0)));  // Year 0 and Day 0 pass the boolean check
  // The throwing check accepts this same stamp, so the two checks cannot be swapped for each
  // other.
  EXPECT_FALSE(IsValidSQLTimeStamp(NullSQLTimeStamp));  // Month 0 never does

  // The two checks differ at the low end: -13:00 and -14:00 fail the boolean one but pass the
  // throwing one. At the top both accept +14:00 and refuse +14:01.
  const struct {
    int16_t hour, minute;
    bool valid, checks;
  } zones[] = {
      {-13, 0, false, true},  {-12, 59, true, true}, {14, 0, true, true},   {14, 1, false, false},
      {0, -59, true, true},   {0, -60, false, false}, {-14, 0, false, true}, {15, 0, false, false},
  };
  for (const auto& z : zones) {
    SCOPED_TRACE(std::to_string(z.hour) + ":" + std::to_string(z.minute));
    const TSQLTimeStampOffset v = TSO(2024, 1, 1, 0, 0, z.hour, z.minute);
    EXPECT_EQ(IsValidSQLTimeStampOffset(v), z.valid);
    if (z.checks)
      EXPECT_NO_THROW(CheckSQLTimeStampOffset(v));
    else
      EXPECT_THROW(CheckSQLTimeStampOffset(v), EConvertError);
  }
  CheckSQLTimeStampOffset(NullSQLTimeStampOffset);
}

TEST(SQLTimeStampTest, DateTimeConversionsAndTheUnitOfFractions) {
  // The record holds microseconds; TDateTime carries milliseconds.
  const TDateTime dt = EncodeDateTime(2024, 3, 5, 14, 7, 9, 123);
  const TSQLTimeStamp t = DateTimeToSQLTimeStamp(dt);
  EXPECT_EQ(Str(t), "2024-03-05 14:07:09");
  EXPECT_EQ(t.Fractions, 123000u);
  EXPECT_DOUBLE_EQ(SQLTimeStampToDateTime(t), dt);
  // Microseconds below a millisecond are cut, not misread as milliseconds.
  EXPECT_DOUBLE_EQ(SQLTimeStampToDateTime(TS(2024, 3, 5, 14, 7, 9, 123999)), dt);
  // Day 0 of TDateTime is 1899-12-30, so this date is day -1. The time of day is added to the
  // magnitude, so 06:00 gives -1.25 and not -0.75.
  EXPECT_DOUBLE_EQ(SQLTimeStampToDateTime(TS(1899, 12, 29, 6)), -1.25);
  EXPECT_EQ(SQLTimeStampToDateTime(NullSQLTimeStamp), 0.0);
  // 1000000 microseconds would be a full second. The conversion refuses it, although
  // CheckSQLTimeStamp does not look at Fractions.
  EXPECT_THROW(SQLTimeStampToDateTime(TS(2024, 3, 5, 14, 7, 9, 1000000)), EConvertError);
  EXPECT_THROW(SQLTimeStampToDateTime(TS(0, 0, 0, 10)), EConvertError);  // no date

  EXPECT_EQ(SQLTimeStampOffsetToDateTime(NullSQLTimeStampOffset), 0.0);
  // The offset is not applied: 12:00 at +05:30 stays 12:00.
  EXPECT_DOUBLE_EQ(SQLTimeStampOffsetToDateTime(TSO(2024, 3, 5, 12, 0, 5, 30)), EncodeDateTime(2024, 3, 5, 12, 0, 0, 0));
  // A zero date with a non-zero offset does not count as the null stamp, so it throws instead of
  // giving 0.
  EXPECT_THROW(SQLTimeStampOffsetToDateTime(TSO(0, 0, 0, 0, 0, 1, 0)), EConvertError);

  // The digits say which unit the value is in: 500 with 3 digits is 500 ms, or 500000
  // microseconds. A seventh digit is cut. 5000000 ms would be 5000000000 microseconds, too much
  // for 32 bits, so the result stops at 4294967295.
  const struct {
    uint64_t value;
    int digits;
    uint32_t fractions;
  } units[] = {{500, 3, 500000}, {999, 3, 999000}, {123456, 6, 123456}, {1234567, 7, 123456},
               {5, 1, 500000},   {0, 9, 0},         {5000000, 3, 4294967295u}};
  for (const auto& u : units) {
    EXPECT_EQ(FractionsFromUnit(u.value, u.digits), u.fractions) << u.value << "/" << u.digits;
  }
  EXPECT_EQ(FractionsToUnit(123456, MillisecondDigits), 123u);
  EXPECT_EQ(FractionsToUnit(123456, 7), 1234560u);
  EXPECT_EQ(FractionsToUnit(123456, MicrosecondDigits), 123456u);
}

TEST(SQLTimeStampTest, ExtractFractions) {
  const TFormatSettings& fs = DefaultFormatSettings();
  // The result is in the unit given by digits, so ".5" is 500 with 3 digits and 500000 with 6.
  // Shorter fractions are scaled up, but longer ones are not cut: ".1234" with 3 digits gives
  // 1234. Text that is not a date gives 0.
  const struct {
    const char* text;
    int digits;
    int32_t result;
  } cases[] = {
      {"2024-01-01 10:20:30.5", 3, 500},    {"2024-01-01 10:20:30.123", 3, 123},
      {"2024-01-01 10:20:30.1234", 3, 1234}, {"2024-01-01 10:20:05.25", 3, 250},
      {"2024-01-01 10:20:00.75", 3, 750},   {"2024-01-01 10:20:30", 3, 0},
      {"10:20:30.5", 6, 500000},            {"2024-01-01 2:20:30.5 PM", 3, 500},
      {"not a date", 3, 0},                 {"2024-01-01 09:05:00.007", 3, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractFractions(c.text, fs, c.digits), c.result) << c.text;
  // 12345678901 does not fit the int32_t result, and the call throws.
  EXPECT_THROW(ExtractFractions("2024-01-01 10:20:30.12345678901", fs, 3), EConvertError);
}

TEST(SQLTimeStampTest, ParsingPlainStamps) {
  // Starting from a recognisable date shows whether a failed parse leaves the target alone or
  // resets it.
  TSQLTimeStamp t = TS(1, 2, 3);
  EXPECT_FALSE(TryStrToSQLTimeStamp("", t, 3));
  EXPECT_EQ(Str(t), "0001-02-03 00:00:00");  // unchanged
  ASSERT_TRUE(TryStrToSQLTimeStamp("2024-03-05 14:07:09.5", t, 3));
  EXPECT_EQ(Str(t), "2024-03-05 14:07:09");
  EXPECT_EQ(t.Fractions, 500000u);
  ASSERT_TRUE(TryStrToSQLTimeStamp("2024-03-05 14:07:09.0004", t, 3));  // finer than the 3 digits asked
  EXPECT_EQ(t.Fractions, 0u);
  EXPECT_FALSE(TryStrToSQLTimeStamp("2024-13-05", t, 3));
  // Unlike empty text, text that fails to parse resets the target to the null stamp.
  EXPECT_TRUE(IsSQLTimeStampNull(t));

  TSQLTimeStamp f = TS(1, 1, 1);
  EXPECT_FALSE(TryStrToSQLTimeStampFmt("", f, DefaultFormatSettings(), 3));  // no empty-text shortcut
  EXPECT_TRUE(IsSQLTimeStampNull(f));
  // With these settings 05/03 is read as 5 March, which proves that the passed settings are used
  // and not the defaults.
  TFormatSettings dmy = DefaultFormatSettings();
  dmy.ShortDateFormat = "dd/mm/yyyy";
  dmy.DateSeparator = '/';
  ASSERT_TRUE(TryStrToSQLTimeStampFmt("05/03/2024 14:07:09", f, dmy, 3));
  EXPECT_EQ(Str(f), "2024-03-05 14:07:09");

  EXPECT_EQ(ConvertMessage([] { StrToSQLTimeStamp("garbage", 3); }), "Could not parse SQL TimeStamp string");
}

TEST(SQLTimeStampTest, ParsingOffsetStamps) {
  const struct {
    const char* text;
    int16_t hour, minute;
  } cases[] = {
      {"2024-03-05 14:07:09 +05:30", 5, 30},
      {"2024-03-05 14:07:09 -03:30", -3, 30},
      {"2024-03-05 14:07:09 -00:30", 0, -30},
      {"2024-03-05 14:07:09   +00:30", 0, 30},
      {"2024-03-05 14:07:09", 0, 0},  // no offset: +00:00 whatever the local offset is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TSQLTimeStampOffset v;
    ASSERT_TRUE(TryStrToSQLTimeStampOffset(c.text, v, 3));
    // The time stays as written in the text; the offset is stored beside it and not applied.
    EXPECT_EQ(v.Hour, 14);
    EXPECT_EQ(v.Second, 9);
    EXPECT_EQ(v.TimeZoneHour, c.hour);
    EXPECT_EQ(v.TimeZoneMinute, c.minute);
  }
  TSQLTimeStampOffset v;
  ASSERT_TRUE(TryStrToSQLTimeStampOffset("2024-03-05 14:07:09.25 +01:00", v, 3));
  EXPECT_EQ(v.Fractions, 250000u);
  // Parsing follows the narrower range: -13:00 is refused here although CheckSQLTimeStampOffset
  // accepts it.
  EXPECT_FALSE(TryStrToSQLTimeStampOffset("2024-03-05 14:07:09 -13:00", v, 3));  // invalid zone
  EXPECT_TRUE(IsSQLTimeStampOffsetNull(v));
  EXPECT_FALSE(TryStrToSQLTimeStampOffset("2024-03-05 14:07:09+01:00", v, 3));  // no blank before it
  // An offset that is not a number throws even from the Try function, so a caller cannot rely on
  // the return value alone.
  EXPECT_THROW(TryStrToSQLTimeStampOffset("2024-03-05 14:07:09 +xx", v, 3), EConvertError);
  EXPECT_EQ(ConvertMessage([] {
              TSQLTimeStampOffset o;
              StrToSQLTimeStampOffset("13/13/13", o, 3);
            }),
            "Could not parse SQL TimeStamp Offset string");
}

TEST(SQLTimeStampTest, Formatting) {
  // Fractions is 45 to tell the z formats apart: zzz pads it to three digits, while z gives just
  // the 4.
  const TSQLTimeStamp t = TS(2024, 3, 5, 14, 7, 9, 45);
  const TFormatSettings& fs = DefaultFormatSettings();
  // mm after hh means minutes, so "hh:mm" gives 14:07 and not 14:03.
  const struct {
    const char* format;
    const char* text;
  } cases[] = {
      {"yyyy-mm-dd hh:nn:ss", "2024-03-05 14:07:09"},
      {"hh:mm", "14:07"},
      {"zzz", "045"},
      {"zz", "45"},
      {"z", "4"},
      {"h:nn am/pm", "2:07 pm"},
      {"'at' hh\"h\"", "at 14h"},
      {"dddd d mmm yy", "Tuesday 5 Mar 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(SQLTimeStampToStr(c.format, t, fs), c.text) << c.format;
  // An empty format is "C": the short date alone at midnight, with the long time otherwise.
  EXPECT_EQ(SQLTimeStampToStr("", TS(2024, 3, 5), fs), "2024-03-05");
  EXPECT_EQ(SQLTimeStampToStr("", TS(2024, 3, 5, 0, 0, 1), fs), "2024-03-05 00:00:01");
  // A weekday name needs a real calendar day, and 30 February has none.
  EXPECT_THROW(SQLTimeStampToStr("dddd", TS(2024, 2, 30), fs), EConvertError);
}

TEST(SQLTimeStampTest, VariantKinds) {
  // Only the lower bound and the difference are checked, so the test does not depend on the exact
  // codes.
  EXPECT_GE(VarSQLTimeStamp(), varFirstCustom);
  EXPECT_GE(VarSQLTimeStampOffset(), varFirstCustom);
  EXPECT_NE(VarSQLTimeStamp(), VarSQLTimeStampOffset());

  Variant a = VarSQLTimeStampCreate(TS(2024, 3, 5, 14, 7, 9, 5));
  EXPECT_TRUE(VarIsSQLTimeStamp(a));
  EXPECT_FALSE(VarIsSQLTimeStampOffset(a));
  Variant b = a;  // an independent payload
  ASSERT_NE(b.VPayload(), a.VPayload());
  // Writing through the copy's payload must leave the original's 5 in place; the comparison below
  // then sees 5 < 7.
  static_cast<TSQLTimeStampData*>(b.VPayload())->DateTime.Fractions = 7;
  EXPECT_EQ(VarToSQLTimeStamp(a).Fractions, 5u);
  EXPECT_TRUE(a < b);
  EXPECT_EQ(FindCustomVariantType(VarSQLTimeStamp())->GetInstance(a), a.VPayload());

  // Both the empty and the null variant convert to the null stamp instead of throwing.
  EXPECT_TRUE(IsSQLTimeStampNull(VarToSQLTimeStamp(Variant())));
  EXPECT_TRUE(IsSQLTimeStampNull(VarToSQLTimeStamp(Variant::Null())));
  EXPECT_EQ(Str(VarToSQLTimeStamp(Variant::FromDate(EncodeDateTime(2024, 1, 2, 3, 4, 5, 0)))), "2024-01-02 03:04:05");
  EXPECT_EQ(Str(VarToSQLTimeStamp(Variant(EncodeDate(2024, 1, 2)))), "2024-01-02 00:00:00");
  try {
    // The plain kind does not parse text from a variant, while the offset kind further down does.
    VarToSQLTimeStamp(Variant("2024-01-01"));
    FAIL();
  } catch (const EVariantError& e) {
    EXPECT_EQ(e.Message(), "Invalid variant type cast");
  }

  // An impossible record never becomes a variant; the target stays as it was.
  Variant keep(int32_t{42});
  EXPECT_THROW(VarSQLTimeStampCreate(keep, TS(2024, 2, 30)), EConvertError);
  EXPECT_EQ(keep.AsInteger(), 42);
  // Without a stamp argument the target is overwritten with the null stamp.
  VarSQLTimeStampCreate(keep);
  EXPECT_TRUE(IsSQLTimeStampNull(VarToSQLTimeStamp(keep)));

  // Offset kind: text carries its own offset; equal instants compare equal.
  Variant o1 = VarSQLTimeStampOffsetCreate(TSO(2024, 5, 1, 10, 0, 2, 0));
  Variant o2;
  VarSQLTimeStampOffsetCreate(o2, VarToSQLTimeStampOffset(Variant("2024-05-01 08:00:00 +00:00")));
  // 10:00 at +02:00 and 08:00 at +00:00 are the same instant, so the variants are equal though
  // their fields differ.
  EXPECT_TRUE(o1 == o2);
  const TSQLTimeStampOffset fromText = VarToSQLTimeStampOffset(Variant(WideString(u"2024-05-01 07:30 -00:30")));
  EXPECT_EQ(fromText.TimeZoneHour, 0);
  EXPECT_EQ(fromText.TimeZoneMinute, -30);
  // 07:30 at -00:30 is 08:00 UTC, again the instant of o1.
  EXPECT_TRUE(VarSQLTimeStampOffsetCreate(fromText) == o1);
  EXPECT_THROW(VarToSQLTimeStampOffset(Variant("nonsense")), EConvertError);
  // Unreadable text raises a conversion error, but a kind that cannot be converted raises a
  // variant error.
  EXPECT_THROW(VarToSQLTimeStampOffset(Variant(true)), EVariantError);
  EXPECT_THROW(VarSQLTimeStampOffsetCreate(TSO(2024, 5, 1, 10, 0, 15, 0)), EConvertError);
}

// ---- the local offset in force at the value ----------------------------------------

// Runs DateTimeToSQLTimeStampOffset for each value under TZ in a child, so
// the zone never leaks into this process. Returns "h:m h:m ...".
std::string OffsetsUnderZone(const char* tz, const std::vector<TDateTime>& values) {
  int fds[2];
  // The pipe must exist before the fork so that both processes hold its ends.
  if (pipe(fds) != 0) return "<pipe>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ value before any offset is computed.
    tzset();
    std::string out;
    for (TDateTime v : values) {
      const TSQLTimeStampOffset o = DateTimeToSQLTimeStampOffset(v);
      out += std::to_string(o.TimeZoneHour) + ":" + std::to_string(o.TimeZoneMinute) + " ";
      // A date variant takes the same offset.
      const TSQLTimeStampOffset fromVariant = VarToSQLTimeStampOffset(Variant::FromDate(v));
      if (fromVariant.TimeZoneHour != o.TimeZoneHour || fromVariant.TimeZoneMinute != o.TimeZoneMinute)
        out += "(variant differs) ";
    }
    const ssize_t n = write(fds[1], out.data(), out.size());
    // _exit leaves without running exit handlers or flushing stdio buffers copied from the parent.
    // A short write becomes exit code 1, which the parent reports as a failed child.
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  // The parent has to close its own write end, or read would never see the end of the data and the
  // loop below would hang.
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // The child is waited for after its output has been drained, so it cannot block on a full pipe
  // while the parent waits.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return got;
}

// The dates argument is a Python literal pasted into the script, such as ((2024, 7, 15), (2024, 1,
// 15)). Each offset is taken at noon. int(o / 60) cuts towards zero, so -210 minutes print as
// -3:30, the same split the records use.
std::string PythonOffsets(const char* zone, const char* dates) {
  const std::string cmd = std::string("/usr/bin/python3 -c \"import zoneinfo, datetime as d\n"
                                      "z = zoneinfo.ZoneInfo('") +
                          zone + "')\nout = ''\nfor y, m, day in " + dates +
                          ":\n  o = int(d.datetime(y, m, day, 12, tzinfo=z).utcoffset().total_seconds() // 60)\n"
                          "  out += '%d:%d ' % (int(o / 60), abs(o) % 60)\nprint(out, end='')\"";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<popen>";
  std::string got;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) got.append(buf, n);
  pclose(p);
  return got;
}

TEST(SQLTimeStampTest, LocalOffsetIsTheOneInForceAtTheValue) {
  // One value in July and one in January, so a zone with summer time must give two different
  // offsets whatever the date of the run.
  const std::vector<TDateTime> values = {EncodeDateTime(2024, 7, 15, 12, 0, 0, 0),
                                         EncodeDateTime(2024, 1, 15, 12, 0, 0, 0)};
  const std::string ours = OffsetsUnderZone("Europe/Berlin", values);
  EXPECT_EQ(ours, "2:0 1:0 ");
  // Both helpers end each pair with a blank, so their strings can be compared directly.
  EXPECT_EQ(PythonOffsets("Europe/Berlin", "((2024, 7, 15), (2024, 1, 15))"), ours);
  // A zone half an hour west of UTC: the sign stays on the minutes.
  EXPECT_EQ(OffsetsUnderZone("<-0030>0:30", values), "0:-30 0:-30 ");
  // Here the hour is not 0, so it carries the sign and the minutes stay positive: -150 minutes
  // read -2:30.
  EXPECT_EQ(OffsetsUnderZone("America/St_Johns", values), "-2:30 -3:30 ");
  EXPECT_EQ(PythonOffsets("America/St_Johns", "((2024, 7, 15), (2024, 1, 15))"), "-2:30 -3:30 ");
}

}  // namespace
}  // namespace tavrin

// Tests of the clock routines: monotonic ticks, the local UTC offset for the
// value converted (zones set in child processes, so no other test sees them)
// and HTTP dates against Python's email.utils.
#include "base/cr_functions_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/rtl_exception.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// The code reaches the shell in single quotes, so it may hold newlines and double quotes but no
// single quote. stderr is joined to stdout, which puts a Python traceback into the returned text
// and so into the failed comparison. A failed popen returns a text that no expectation matches.
std::string RunPython(const std::string& code) {
  const std::string cmd = "/usr/bin/python3 -c '" + code + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return "popen failed";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  return out;
}

// ---------------------------------------------------------------------------
// Ticks.

TEST(CrFunctionsTicks, IntervalsWrap) {
  // The interval is taken modulo 2^32, which carries it over the wrap: from 4294967290 there are 6
  // ticks to 0 and 5 more to 5, so 11.
  EXPECT_EQ(GetTickInterval(4294967290u, 5u), 11u);
  EXPECT_EQ(GetTickInterval(5u, 10u), 5u);
  EXPECT_EQ(GetTickInterval(7u, 7u), 0u);
  EXPECT_EQ(GetTickInterval64(10u, 25u), 15u);
  EXPECT_EQ(GetTickInterval64(UINT64_MAX - 1, 3u), 5u);
}

TEST(CrFunctionsTicks, TickCountIsTheMonotonicClock) {
  struct timespec ts;
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &ts), 0);
  const int64_t mono = int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
  const uint64_t t0 = GetTickCountMs();
  // Same clock (not the wall clock, which counts from 1970).
  EXPECT_LT(std::llabs(static_cast<long long>(t0) - mono), 1000);

  uint64_t last = t0;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = GetTickCountMs();
    ASSERT_GE(now, last);
    last = now;
  }
  std::this_thread::sleep_for(20ms);
  // sleep_for blocks for at least 20 ms and t0 is older still, so this lower bound holds even on a
  // loaded machine, where an upper bound would not.
  EXPECT_GE(GetTickCountMs() - t0, 20u);
}

// ---------------------------------------------------------------------------
// Local offset from UTC. Each case runs in a child process with its own TZ.

struct OffsetCase {
  const char* tz;
  int year, month, day, hour, minute;
  TDateTimeKind kind;
  // Minutes to add to UTC to get local time: 120 for Berlin in July, -210 for St. John's in
  // January (3 h 30 min behind).
  int expected;
};

void PrintTo(const OffsetCase& c, std::ostream* os) {
  *os << c.tz << ' ' << c.year << '-' << c.month << '-' << c.day << ' ' << c.hour << ':' << c.minute
        << (c.kind == TDateTimeKind::Utc ? " UTC" : " local");
}

class CrFunctionsUtcOffset : public ::testing::TestWithParam<OffsetCase> {};

// The child prints the offset to stderr, and EXPECT_EXIT checks both that text and exit code 0.
// The "threadsafe" style starts the test binary afresh for the child instead of carrying on from a
// bare fork.
TEST_P(CrFunctionsUtcOffset, OffsetOfTheValueConverted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const OffsetCase c = GetParam();
  // The text is searched for anywhere in stderr, so both ends are marked: without the semicolon 12
  // would match 120, and without the equals sign 210 would match -210.
  const std::string want = "offset=" + std::to_string(c.expected) + ";";
  // tzset has to follow setenv and precede the conversion, because the C library keeps zone data
  // it has already loaded.
  EXPECT_EXIT(
      {
        setenv("TZ", c.tz, 1);
        tzset();
        const TDateTime v = EncodeDateTime(c.year, c.month, c.day, c.hour, c.minute, 0, 0);
        std::fprintf(stderr, "offset=%d;", GetUtcOffsetMinutes(v, c.kind));
        std::fflush(stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), want);
}

// Berlin on 29 March 2026 goes from 60 at 00:59 UTC to 120 a minute later, so a decision by date
// alone would fail one of the pair. In 1850 Kolkata ran on local mean time, 5:53:28 ahead in the
// tz data, which gives 5 * 60 + 53 = 353 with the seconds dropped.
INSTANTIATE_TEST_SUITE_P(Zones, CrFunctionsUtcOffset,
                         ::testing::Values(
                             // A local July date is in summer time, a January date is not.
                             OffsetCase{"Europe/Berlin", 2026, 7, 15, 12, 0, TDateTimeKind::Local, 120},
                             OffsetCase{"Europe/Berlin", 2026, 1, 15, 12, 0, TDateTimeKind::Local, 60},
                             OffsetCase{"Europe/Berlin", 1994, 11, 6, 8, 49, TDateTimeKind::Local, 60},
                             // Around the changes of 2026 (29 March and 25 October, 01:00 UTC).
                             OffsetCase{"Europe/Berlin", 2026, 3, 29, 0, 59, TDateTimeKind::Utc, 60},
                             OffsetCase{"Europe/Berlin", 2026, 3, 29, 1, 0, TDateTimeKind::Utc, 120},
                             OffsetCase{"Europe/Berlin", 2026, 10, 25, 0, 59, TDateTimeKind::Utc, 120},
                             OffsetCase{"Europe/Berlin", 2026, 10, 25, 1, 0, TDateTimeKind::Utc, 60},
                             OffsetCase{"Europe/Berlin", 2026, 3, 29, 4, 0, TDateTimeKind::Local, 120},
                             // Negative and positive sub-hour offsets keep their sign.
                             OffsetCase{"America/St_Johns", 2026, 1, 15, 12, 0, TDateTimeKind::Local, -210},
                             OffsetCase{"America/St_Johns", 2026, 7, 15, 12, 0, TDateTimeKind::Utc, -150},
                             OffsetCase{"Asia/Kolkata", 2026, 7, 15, 12, 0, TDateTimeKind::Local, 330},
                             OffsetCase{"UTC", 2026, 7, 15, 12, 0, TDateTimeKind::Local, 0},
                             // Before 1899-12-30 (a negative date-time value).
                             OffsetCase{"Asia/Kolkata", 1850, 7, 1, 12, 0, TDateTimeKind::Utc, 353}));

// The call without arguments must agree with the call for the present UTC instant. Fixing the zone
// to Berlin leaves 60 and 120 as possible answers, so two equal but wrong results such as 0 do not
// pass.
TEST(CrFunctionsUtcOffsetNow, NowMatchesTheCurrentInstant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        const time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        const TDateTime v = EncodeDateTime(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                           utc.tm_min, utc.tm_sec, 0);
        const int a = GetUtcOffsetMinutes();
        const int b = GetUtcOffsetMinutes(v, TDateTimeKind::Utc);
        std::fprintf(stderr, "%s", (a == b && (a == 60 || a == 120)) ? "same;" : "differ;");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "same;");
}

TEST(CrFunctionsUtcOffsetNow, ValueOutsideTheCalendarGivesTheOffsetNow) {
  const int now = GetUtcOffsetMinutes();
  // Counted in days from 1899-12-30, 3000000 lands after year 9999 and -700000 before year 1.
  // 1e300 and NaN do not fit an integer day number at all, so they have to be caught before such a
  // cast.
  for (TDateTime v : {1e300, -1e300, 3000000.0, -700000.0, std::nan("")}) {
    EXPECT_EQ(GetUtcOffsetMinutes(v, TDateTimeKind::Utc), now) << v;
    EXPECT_EQ(GetUtcOffsetMinutes(v, TDateTimeKind::Local), now) << v;
  }
}

// ---------------------------------------------------------------------------
// HTTP dates.

std::string Fields(TDateTime v) {
  uint16_t y, mo, d, h, mi, s, ms;
  DecodeDateTime(v, y, mo, d, h, mi, s, ms);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u", unsigned{y}, unsigned{mo}, unsigned{d},
                unsigned{h}, unsigned{mi}, unsigned{s}, unsigned{ms});
  return buf;
}

// Python's answers are compared with literals first, then the results of the code under test with
// the same instant, so the expected texts rest on a second implementation.
TEST(CrFunctionsHttpDate, TheThreeFormsAgreeWithPython) {
  const char* forms[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                         "Sun Nov  6 08:49:37 1994"};
  std::string code = "import email.utils\n";
  for (const char* f : forms)
    code += "print(email.utils.parsedate_to_datetime(\"" + std::string(f) +
            "\").strftime(\"%Y-%m-%d %H:%M:%S\"))\n";
  code += "print(email.utils.formatdate(784111777, usegmt=True))\n";
  const std::string py = RunPython(code);
  EXPECT_EQ(py,
            "1994-11-06 08:49:37\n1994-11-06 08:49:37\n1994-11-06 08:49:37\n"
            "Sun, 06 Nov 1994 08:49:37 GMT\n");

  const TDateTime expected = EncodeDateTime(1994, 11, 6, 8, 49, 37, 0);
  for (const char* f : forms) {
    SCOPED_TRACE(f);
    const TDateTime v = HttpDateToDateTime(f);
    EXPECT_EQ(Fields(v), "1994-11-06 08:49:37.000");
    EXPECT_EQ(DateTimeToHttpDate(v), "Sun, 06 Nov 1994 08:49:37 GMT");
  }
  EXPECT_EQ(DateTimeToHttpDate(expected), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// PM adds 12 to an hour below 12, so 8 becomes 20 while 12 stays; 12 AM becomes 0. The weekday is
// not checked against the date: 6 November 1894 was a Tuesday, yet the row with Sun is accepted.
TEST(CrFunctionsHttpDate, ParsesVariants) {
  struct Case {
    // In the December row the C after \xC9 is written \x43, because a hex escape runs on through
    // hex digits and \xC9C would be one value too large for a char. V and t end the escape by
    // themselves.
    const char* text;
    const char* expected;  // Fields, or "" for the result 0
  } cases[] = {
      {"  Sun,06 Nov 1994 08:49:37 GMT\r\n", "1994-11-06 08:49:37.000"},  // comma without blank
      {"sun, 06 nov 1994 08:49:37 gmt", "1994-11-06 08:49:37.000"},       // case ignored
      {"06 Nov 1994 08:49:37 +0100", "1994-11-06 08:49:37.000"},          // zone ignored
      {"Mon, 1 Jan 2001 00:00:00 GMT", "2001-01-01 00:00:00.000"},
      {"06 Nov 1994", "1994-11-06 00:00:00.000"},
      {"Nov 6 1994 08:49", "1994-11-06 08:49:00.000"},
      {"06 Nov 1994 08:49:37 PM", "1994-11-06 20:49:37.000"},
      {"06 Nov 1994 12:15:00 AM", "1994-11-06 00:15:00.000"},
      {"06 Nov 1994 12:15:00 PM", "1994-11-06 12:15:00.000"},
      {"06 Nov 1994 08.49.37", "1994-11-06 08:49:37.000"},
      {"Thursday, 01-Jan-70 00:00:01 GMT", "1970-01-01 00:00:01.000"},
      {"Wed, 31-Dec-49 23:59:59 GMT", "2049-12-31 23:59:59.000"},  // two-digit years
      {"Fri, 31-Dec-50 23:59:59 GMT", "1950-12-31 23:59:59.000"},
      {"01 Jan 994 00:00:00", "2894-01-01 00:00:00.000"},  // three digits: + 1900
      {"3 Okt 2021 10:00:00", "2021-10-03 10:00:00.000"},  // other languages
      {"3 Sept 2021 10:00:00", "2021-09-03 10:00:00.000"},
      {"3 F\xC9V 2021", "2021-02-03 00:00:00.000"},  // code page 1252 bytes
      {"1 d\xC9\x43 2021", "2021-12-01 00:00:00.000"},
      {"1 ao\xDBt 2021", "2021-08-01 00:00:00.000"},
      {"1 F\xE9V 2021", ""},  // the lower-case accented byte is another letter
      {"Sun, 06 Nov 1894 08:49:37 GMT", "1894-11-06 08:49:37.000"},  // negative date-time
      {"", ""},
      {"   ", ""},
      {"garbage", ""},
      {"Sun, 31 Feb 1994 08:49:37 GMT", ""},  // no such day
      {"Sun, 06 Foo 1994 08:49:37 GMT", ""},  // no such month
      {"Sun, 06 Nov 1994 25:00:00 GMT", ""},  // no such hour
      {"Sun, 06 Nov xx yy", ""},              // no year
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TDateTime v = HttpDateToDateTime(c.text);
    // 0 is also a valid date-time, 1899-12-30, so Fields would show a failed parse as a date; the
    // value itself is compared instead.
    if (*c.expected == '\0')
      EXPECT_EQ(v, 0.0);
    else
      EXPECT_EQ(Fields(v), c.expected);
  }
}

TEST(CrFunctionsHttpDate, FormattingAgreesWithPythonAcrossTheCalendar) {
  // Instants spread over 1970..2100 (leap days, month ends, every weekday).
  std::vector<long long> secs = {0, 951782400, 951868799, 1709164800, 2147483647, 4102444799};
  // The step is about 1428.9 days, a multiple of neither a day nor a week, so time of day and
  // weekday both shift from one instant to the next.
  for (long long s = 86399; s < 4102444800LL; s += 123456789LL) secs.push_back(s);
  std::string code = "import email.utils\nfor t in [";
  for (long long s : secs) code += std::to_string(s) + ",";
  code += "]: print(email.utils.formatdate(t, usegmt=True))\n";
  const std::string py = RunPython(code);

  std::string ours;
  for (long long s : secs) {
    // 25569 is the day number of 1970-01-01, and 86400 seconds make a day: 951782400 / 86400 =
    // 11016, giving 36585, which is 29 February 2000.
    const TDateTime v = 25569.0 + static_cast<double>(s) / 86400.0;
    const std::string text = DateTimeToHttpDate(v);
    ours += text + "\n";
    EXPECT_EQ(DateTimeToHttpDate(HttpDateToDateTime(text)), text);  // round trip
  }
  EXPECT_EQ(ours, py);
}

// Formatting has no fallback: the same two values that GetUtcOffsetMinutes answers with the
// present offset raise an exception here.
TEST(CrFunctionsHttpDate, OutOfCalendarFailsAnAssertion) {
  EXPECT_THROW(DateTimeToHttpDate(-700000.0), EAssertionFailed);
  EXPECT_THROW(DateTimeToHttpDate(3000000.0), EAssertionFailed);
}

}  // namespace
}  // namespace tavrin

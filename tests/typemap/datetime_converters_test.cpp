// The converters from the date and time types, reached only through the
// registry (TConverterManager). Each case of the tables runs with and
// without IgnoreConvertErrors on a destination holding an old value: one
// status both ways, the old value kept by a failing strict run, the repaired
// value written by the lenient one. The local-time cases run in a child
// process with TZ set (so the zone does not leak into other tests), with
// python3's zoneinfo as the oracle for a zone with summer time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "converter_test_support.h"
#include "base/encoding.h"
#include "base/rtl_datetime.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "base/rtl_variant.h"
#include "memdata/blob.h"
#include "memdata/shared_object.h"
#include "memdata/sql_timestamp.h"
#include "memdata/string_heap.h"
#include "typemap/converter_manager.h"
#include "typemap/data_converters.h"

namespace tavrin {
namespace {

using Bytes = std::vector<uint8_t>;

using convtest::Manager;
using convtest::Procedure;


// Copies the object's own bytes, so T must be trivially copyable. The same form serves as
// converter input and as expected output, which makes every comparison bit for bit: a double that
// is off in its last bit, or a zero with the wrong sign, fails.
template <class T>
Bytes Raw(const T& v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Day count as dtDate stores it: EncodeDate gives days from 1899-12-30, and DateTimeToTimeStamp
// shifts that so 1899-12-30 becomes DateDelta, 693594. For 2024-05-01 that is 45413 + 693594 =
// 739007.
int32_t DayNumber(int y, int m, int d) { return DateTimeToTimeStamp(EncodeDate(y, m, d)).Date; }
// Builds the dtDateTime form, milliseconds counted from day 0. The day is widened to double before
// the multiplication, because 739007 * 86400000 is far beyond 32 bits; the product is still a
// whole number that a double holds exactly.
double Msecs(int32_t day, int32_t ms) { return double(day) * MSecsPerDay + ms; }

// A non-zero pattern, so that a converter writing zeros into a destination it should leave alone
// still shows up.
constexpr uint8_t kFill = 0xA5;

// Runs one conversion into a fixed-width destination pre-filled with kFill.
struct FixedRun {
  TConvertStatus status;
  Bytes dest;  // what the destination holds afterwards
};

// The destination is larger than any fixed-width result: the first width bytes are returned for
// comparison and the rest serve as a guard zone. Here width is what the test inspects, while
// destLen is the room announced to the converter; RawBytes makes the two differ on purpose.
FixedRun RunFixed(TDataType s, const Bytes& source, TDataType d, size_t width, bool ignore, int32_t destLen = 0) {
  const TConvertProcedure proc = Procedure(s, d);
  // Throws because gtest's ASSERT macros cannot be used in a function that returns a value. Inside
  // UnderZone the exception also becomes readable output of the child process.
  if (!proc) throw Exception("no converter registered");
  // Converters read the source through typed pointers, so the bytes are moved from the vector into
  // aligned storage. A source may be at most 32 bytes long, since the copy below has no length
  // check of its own.
  alignas(16) uint8_t src[32] = {};
  std::memcpy(src, source.data(), source.size());
  Bytes dest(32, kFill);
  TConvertInfo ci;
  ci.Source = src;
  ci.Dest = dest.data();
  ci.DestLen = destLen;
  ci.IgnoreConvertErrors = ignore;
  ci.FormatSettings = &DefaultFormatSettings();
  const TConvertStatus st = proc(ci);
  // Everything from width on must still hold the fill byte; a single changed byte means the
  // converter wrote more than its type occupies.
  for (size_t i = width; i < dest.size(); ++i)
    if (dest[i] != kFill) throw Exception("written past the destination");
  dest.resize(width);
  return FixedRun{st, dest};
}

// The 3.112 rules between date types: the status both ways, the old value
// kept by a failed strict run, the expected value written otherwise.
struct DateCase {
  const char* what;
  TDataType source;
  Bytes value;
  TDataType dest;
  TConvertStatus status;
  Bytes expected;  // written when the status is csSuccess or errors are ignored
};

// The table pins the limits of each type. A dtDate is valid from day 1 to 3652059 (9999-12-31),
// and a value outside is repaired to 1899-12-30, which is DateDelta as a day and DateDelta *
// MSecsPerDay as a date-time. Dropping a non-zero time, or a day other than the base day, reports
// csDataTruncated yet still yields the remaining part.
TEST(DateTimeConvertersTest, BetweenDateTypes) {
  // The day right after the base date, so DateDelta + 1. With 21600000 ms (06:00) on top, both
  // halves are non-zero: conversion to dtDate loses the time and conversion to dtTime loses the
  // day, so each reports truncation. The table's entry on day 693594 itself converts to dtTime
  // with success.
  const int32_t d1231 = DayNumber(1899, 12, 31);
  const double dec31six = Msecs(d1231, 21600000);
  const std::vector<DateCase> cases = {
      {"date 0 to date-time", dtDate, Raw(int32_t{0}), dtDateTime, csInvalidDateTimeValue,
       Raw(Msecs(DateDelta, 0))},
      {"date to date-time", dtDate, Raw(DayNumber(2024, 5, 1)), dtDateTime, csSuccess,
       Raw(Msecs(DayNumber(2024, 5, 1), 0))},
      {"date beyond 9999 to stamp", dtDate, Raw(int32_t{3652060}), dtSQLTimeStamp, csInvalidDateTimeValue,
       Raw(TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0})},
      {"last date to stamp", dtDate, Raw(int32_t{3652059}), dtSQLTimeStamp, csSuccess,
       Raw(TSQLTimeStamp{9999, 12, 31, 0, 0, 0, 0})},
      {"date to stamp", dtDate, Raw(DayNumber(2024, 5, 1)), dtSQLTimeStamp, csSuccess,
       Raw(TSQLTimeStamp{2024, 5, 1, 0, 0, 0, 0})},
      {"time 0 to stamp", dtTime, Raw(int32_t{0}), dtSQLTimeStamp, csSuccess,
       Raw(TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0})},
      {"time to stamp", dtTime, Raw(int32_t{37230250}), dtSQLTimeStamp, csSuccess,
       Raw(TSQLTimeStamp{1899, 12, 30, 10, 20, 30, 250000})},
      {"negative time", dtTime, Raw(int32_t{-1}), dtDateTime, csInvalidDateTimeValue, Raw(Msecs(DateDelta, 0))},
      {"time beyond a day", dtTime, Raw(int32_t{MSecsPerDay + 1000}), dtSQLTimeStamp, csSuccess,
       Raw(TSQLTimeStamp{1899, 12, 31, 0, 0, 1, 0})},
      {"1899-12-31 06:00 to date", dtDateTime, Raw(dec31six), dtDate, csDataTruncated, Raw(d1231)},
      {"1899-12-31 06:00 to time", dtDateTime, Raw(dec31six), dtTime, csDataTruncated, Raw(int32_t{21600000})},
      {"day 693594 to time", dtDateTime, Raw(Msecs(DateDelta, 5000)), dtTime, csSuccess, Raw(int32_t{5000})},
      {"date-time to stamp", dtDateTime, Raw(Msecs(DayNumber(2024, 5, 1), 37230250)), dtSQLTimeStamp, csSuccess,
       Raw(TSQLTimeStamp{2024, 5, 1, 10, 20, 30, 250000})},
      {"negative date-time", dtDateTime, Raw(-5.0 * MSecsPerDay), dtDate, csInvalidDateTimeValue, Raw(DateDelta)},
      {"2023-02-29 to date", dtSQLTimeStamp, Raw(TSQLTimeStamp{2023, 2, 29, 0, 0, 0, 0}), dtDate,
       csInvalidSQLTimeStampValue, Raw(DateDelta)},
      {"2023-02-29 to date-time", dtSQLTimeStamp, Raw(TSQLTimeStamp{2023, 2, 29, 0, 0, 0, 0}), dtDateTime,
       csInvalidSQLTimeStampValue, Raw(Msecs(DateDelta, 0))},
      {"null stamp to date-time", dtSQLTimeStamp, Raw(TSQLTimeStamp{}), dtDateTime, csSuccess,
       Raw(Msecs(DateDelta, 0))},
      {"stamp to date", dtSQLTimeStamp, Raw(TSQLTimeStamp{2024, 5, 1, 0, 0, 0, 0}), dtDate, csSuccess,
       Raw(DayNumber(2024, 5, 1))},
      {"stamp with time to date", dtSQLTimeStamp, Raw(TSQLTimeStamp{2024, 5, 1, 10, 0, 0, 0}), dtDate,
       csDataTruncated, Raw(DayNumber(2024, 5, 1))},
      {"stamp to time", dtSQLTimeStamp, Raw(TSQLTimeStamp{2024, 5, 1, 10, 0, 0, 0}), dtTime, csDataTruncated,
       Raw(int32_t{36000000})},
      {"stamp before 1899 to date-time", dtSQLTimeStamp, Raw(TSQLTimeStamp{1899, 12, 29, 6, 0, 0, 0}), dtDateTime,
       csSuccess, Raw(Msecs(DayNumber(1899, 12, 29), 21600000))},
  };
  for (const DateCase& c : cases) {
    // The expected bytes have the size of the destination type, 4 for a day and 16 for a stamp, so
    // they also tell RunFixed where its guard zone starts.
    const size_t width = c.expected.size();
    const FixedRun strict = RunFixed(c.source, c.value, c.dest, width, false);
    const FixedRun lenient = RunFixed(c.source, c.value, c.dest, width, true);
    EXPECT_EQ(strict.status, c.status) << c.what;
    EXPECT_EQ(lenient.status, c.status) << c.what;
    EXPECT_EQ(lenient.dest, c.expected) << c.what;
    // Only success writes in a strict run. For any other status, truncation included, the
    // destination must still consist of fill bytes, even though the lenient run produced a usable
    // value.
    if (c.status == csSuccess)
      EXPECT_EQ(strict.dest, c.expected) << c.what;
    else
      EXPECT_EQ(strict.dest, Bytes(width, kFill)) << c.what << ": written although errors were not ignored";
  }
}

TEST(DateTimeConvertersTest, DateRoutineErrorsPassThrough) {
  // A variant of a date <= 0 is no date at all.
  for (int32_t d : {0, -1}) {
    auto variant = MakeShared<TVariantObject>();
    // For dtVariant the destination cell holds a pointer to the object, so Dest is the address of
    // that pointer. The shared reference above keeps the object alive during the call.
    TVariantObject* handle = variant.get();
    int32_t day = d;
    TConvertInfo ci;
    ci.Source = &day;
    ci.Dest = &handle;
    // This failure comes as an exception and not as a status, so a caller that only looks at the
    // returned status does not cover it.
    EXPECT_THROW(Procedure(dtDate, dtVariant)(ci), EConvertError) << d;
  }
  // Year, month and day 0 with a time passes the check, then cannot encode.
  try {
    RunFixed(dtSQLTimeStamp, Raw(TSQLTimeStamp{0, 0, 0, 10, 0, 0, 0}), dtTime, 4, false);
    // Reached only when nothing was thrown; without it the test would pass silently if the
    // converter started to accept the value.
    ADD_FAILURE() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.Message().c_str(), "0-0-0 is not a valid date specification");
  }
  // A date-time of day 0 has no date to make a stamp of.
  EXPECT_THROW(RunFixed(dtDateTime, Raw(0.0), dtSQLTimeStamp, 16, false), EConvertError);
}

TEST(DateTimeConvertersTest, Variants) {
  auto variant = MakeShared<TVariantObject>();
  TVariantObject* handle = variant.get();
  struct Case {
    TDataType source;
    Bytes value;
    bool ignore;
    TConvertStatus status;
    double expected;
  };
  // A variant holds the date as days with the time as a fraction: 21600000 / 86400000 = 0.25 and
  // 43200000 / 86400000 = 0.5. The repaired value is 0.0, which is 1899-12-30 on this scale, the
  // same date that DateDelta stands for in the other types.
  const Case cases[] = {
      {dtDate, Raw(DayNumber(2024, 5, 1)), false, csSuccess, EncodeDate(2024, 5, 1)},
      {dtTime, Raw(int32_t{21600000}), false, csSuccess, 0.25},
      {dtDateTime, Raw(Msecs(DayNumber(2024, 5, 1), 43200000)), false, csSuccess, EncodeDate(2024, 5, 1) + 0.5},
      {dtDateTime, Raw(-5.0 * MSecsPerDay), true, csInvalidDateTimeValue, 0.0},
  };
  for (const Case& c : cases) {
    // Starts each case from a string, so the varDate check below proves that the converter
    // replaced the type as well as the value.
    variant->Value = Variant(std::string("old"));
    alignas(16) uint8_t src[16] = {};
    std::memcpy(src, c.value.data(), c.value.size());
    TConvertInfo ci;
    ci.Source = src;
    ci.Dest = &handle;
    ci.IgnoreConvertErrors = c.ignore;
    EXPECT_EQ(Procedure(c.source, dtVariant)(ci), c.status);
    EXPECT_EQ(variant->Value.VarType(), varDate);
    EXPECT_DOUBLE_EQ(variant->Value.AsDateTime(), c.expected);
  }
  // The counterpart of the table's last case: the same bad value with IgnoreConvertErrors left at
  // its default must report the error and leave the string in place.
  variant->Value = Variant(std::string("old"));
  double bad = -5.0 * MSecsPerDay;
  TConvertInfo ci;
  ci.Source = &bad;
  ci.Dest = &handle;
  EXPECT_EQ(Procedure(dtDateTime, dtVariant)(ci), csInvalidDateTimeValue);
  EXPECT_EQ(VarToStr(variant->Value), "old");
}

TEST(DateTimeConvertersTest, RawBytes) {
  const double v = Msecs(DayNumber(2024, 5, 1), 1);
  // The value has 8 bytes but the destination announces only 4. The width stays 8 so that the four
  // bytes behind the announced room come back and can be checked too.
  const FixedRun strict = RunFixed(dtDateTime, Raw(v), dtBytes, 8, false, 4);
  EXPECT_EQ(strict.status, csBinaryTruncated);
  EXPECT_EQ(strict.dest, Bytes(8, kFill));
  const FixedRun lenient = RunFixed(dtDateTime, Raw(v), dtBytes, 8, true, 4);
  EXPECT_EQ(lenient.status, csBinaryTruncated);
  Bytes expected = Raw(v);
  // The lenient run copies the first 4 bytes and stops at DestLen, so bytes 4 to 7 keep the fill
  // pattern.
  std::fill(expected.begin() + 4, expected.end(), kFill);
  EXPECT_EQ(lenient.dest, expected);

  const TSQLTimeStampOffset o{2024, 5, 1, 10, 0, 0, 5, -3, 30};
  // dtVarBytes puts a two-byte length in front of the data, hence a width of 2 + 20 = 22, while
  // DestLen counts only the 20 data bytes and so is exactly enough.
  const FixedRun var = RunFixed(dtSQLTimeStampOffset, Raw(o), dtVarBytes, 22, false, 20);
  EXPECT_EQ(var.status, csSuccess);
  // The length prefix with its low byte first: 20 is stored as 20, 0.
  Bytes withLength = {20, 0};
  const Bytes body = Raw(o);
  withLength.insert(withLength.end(), body.begin(), body.end());
  EXPECT_EQ(var.dest, withLength);

  // Into a blob, through its back converter.
  auto blob = MakeShared<TBlob>(false);
  TBlob* handle = blob.get();
  int32_t day = DayNumber(2024, 5, 1);
  TConvertInfo ci;
  ci.Source = &day;
  ci.Dest = &handle;
  EXPECT_EQ(Procedure(dtDate, dtBlob)(ci), csSuccess);
  // The test never sets SourceLen; the converter has to fill in the 4 bytes of a dtDate by itself.
  EXPECT_EQ(ci.SourceLen, 4);
  int32_t back = 0;
  ASSERT_EQ(blob->GetSize(), 4);
  blob->Read(0, 4, &back);
  EXPECT_EQ(back, day);
}

// ---- text ---------------------------------------------------------------------

struct TextRun {
  // Result of one text conversion, with the text turned into UTF-8 whatever the destination was,
  // so one expected string can serve narrow, wide and blob destinations alike.
  TConvertStatus status;
  std::string text;
};

// Hides how the text destinations differ: dtString and dtWideString write into a buffer, the dtExt
// types store a pointer to heap text in a cell, and the memo types fill a blob reached through a
// handle. destLen counts characters, not bytes, for the wide types too: 5 leaves "2024-" in each
// of them.
TextRun RunText(TDataType s, const Bytes& source, TDataType d, int32_t destLen, const std::string& format = "",
                int32_t scale = 0, bool ignore = false) {
  const TConvertProcedure proc = Procedure(s, d);
  if (!proc) throw Exception("no converter registered");
  alignas(16) uint8_t src[32] = {};
  std::memcpy(src, source.data(), source.size());
  TStringHeap heap;
  TConvertInfo ci;
  ci.StringHeap = &heap;
  ci.Source = src;
  ci.SourceScale = scale;
  ci.DestLen = destLen;
  ci.Format = format;
  ci.IgnoreConvertErrors = ignore;
  ci.FormatSettings = &DefaultFormatSettings();
  alignas(16) char buf[256];
  // The old value. If a converter returns without touching the buffer, the test reads "old" and
  // not a chance empty string.
  std::strcpy(buf, "old");
  alignas(16) char16_t wbuf[256] = u"old";
  // Stays empty unless the destination is a memo type. It is declared outside the switch because
  // the blob must live until its content is read back after the conversion.
  TSharedRef<TBlob> blob;
  TBlob* handle = nullptr;
  void* cell = nullptr;
  TextRun r{};
  switch (d) {
    case dtString: ci.Dest = buf; break;
    case dtWideString: ci.Dest = wbuf; break;
    case dtExtString: case dtExtWideString: ci.Dest = &cell; break;
    default:
      blob = MakeShared<TBlob>(d == dtWideMemo);
      handle = blob.get();
      ci.Dest = &handle;
  }
  r.status = proc(ci);
  switch (d) {
    case dtString: r.text = buf; break;
    case dtWideString: r.text = Utf8EncodeWide(wbuf, std::char_traits<char16_t>::length(wbuf)); break;
    case dtExtString:
      r.text = cell ? static_cast<const char*>(cell) : "<none>";
      break;
    case dtExtWideString: {
      const auto* w = static_cast<const char16_t*>(cell);
      r.text = w ? Utf8EncodeWide(w, std::char_traits<char16_t>::length(w)) : "<none>";
      break;
    }
    default: {
      // GetSize counts bytes, so for dtWideMemo the number of UTF-16 units is half of it.
      std::string raw(static_cast<size_t>(blob->GetSize()), '\0');
      blob->Read(0, static_cast<int32_t>(raw.size()), raw.data());
      r.text = d == dtWideMemo ? Utf8EncodeWide(reinterpret_cast<const char16_t*>(raw.data()), raw.size() / 2) : raw;
    }
  }
  // The text in the cell belongs to the local string heap and is given back here, after the switch
  // has copied it into the result.
  if (cell) heap.DisposeBuf(cell);
  return r;
}

// Runs each case against all six text destinations. Unlike the fixed-width types, an invalid date
// or time gives empty text even in a strict run: the buffers start as "old" but must read "", and
// the dtExt cells must hold an empty string and not stay null.
TEST(DateTimeConvertersTest, TextForms) {
  const TDataType kTextTypes[] = {dtString, dtExtString, dtWideString, dtExtWideString, dtMemo, dtWideMemo};
  struct Case {
    const char* what;
    TDataType source;
    Bytes value;
    std::string format;
    int32_t scale;
    TConvertStatus status;
    const char* text;
  };
  // A date-time at midnight prints only its date, while a stamp at midnight prints 00:00:00 as
  // well. The scale cuts fraction digits without rounding: 1234 is written as 001234, and three
  // digits of it are 001. Offsets carry their sign on the hour, or on the minute when the hour is
  // 0.
  const std::vector<Case> cases = {
      {"date 0", dtDate, Raw(int32_t{0}), "", 0, csInvalidDateTimeValue, ""},
      {"date beyond 9999", dtDate, Raw(int32_t{3652060}), "", 0, csInvalidDateTimeValue, ""},
      {"date", dtDate, Raw(DayNumber(2024, 5, 1)), "", 0, csSuccess, "2024-05-01"},
      {"time 0", dtTime, Raw(int32_t{0}), "", 0, csSuccess, "00:00:00"},
      {"time, format that fits", dtTime, Raw(int32_t{13 * 3600000}), "hh:nn:ss AM/PM", 0, csSuccess,
       "01:00:00 PM"},
      {"negative time", dtTime, Raw(int32_t{-5}), "", 0, csInvalidDateTimeValue, ""},
      {"date-time", dtDateTime, Raw(Msecs(DayNumber(2024, 5, 1), 37230000)), "", 0, csSuccess,
       "2024-05-01 10:20:30"},
      {"date-time at midnight", dtDateTime, Raw(Msecs(DayNumber(2024, 5, 1), 0)), "", 0, csSuccess, "2024-05-01"},
      {"midnight stamp", dtSQLTimeStamp, Raw(TSQLTimeStamp{2024, 1, 2, 0, 0, 0, 0}), "", 0, csSuccess,
       "2024-01-02 00:00:00"},
      {"midnight stamp, format with time", dtSQLTimeStamp, Raw(TSQLTimeStamp{2024, 1, 2, 0, 0, 0, 0}),
       "yyyy-mm-dd hh:nn:ss", 0, csSuccess, "2024-01-02 00:00:00"},
      {"stamp, 3 digits", dtSQLTimeStamp, Raw(TSQLTimeStamp{2024, 1, 2, 0, 0, 0, 1234}), "", 3, csSuccess,
       "2024-01-02 00:00:00.001"},
      {"offset -05:30", dtSQLTimeStampOffset, Raw(TSQLTimeStampOffset{2024, 5, 1, 10, 0, 0, 0, -5, 30}), "", 0,
       csSuccess, "2024-05-01 10:00:00 -05:30"},
      {"offset -08:00", dtSQLTimeStampOffset, Raw(TSQLTimeStampOffset{2024, 5, 1, 10, 0, 0, 0, -8, 0}), "", 0,
       csSuccess, "2024-05-01 10:00:00 -08:00"},
      {"offset +05:30", dtSQLTimeStampOffset, Raw(TSQLTimeStampOffset{2024, 5, 1, 10, 0, 0, 0, 5, 30}), "", 0,
       csSuccess, "2024-05-01 10:00:00 +05:30"},
      {"offset -00:30", dtSQLTimeStampOffset, Raw(TSQLTimeStampOffset{2024, 5, 1, 10, 0, 0, 0, 0, -30}), "", 0,
       csSuccess, "2024-05-01 10:00:00 -00:30"},
  };
  for (const Case& c : cases)
    for (TDataType d : kTextTypes) {
      // A length of 100 is longer than any text in the table, so neither truncation nor the
      // fitting of the format comes into play here.
      const TextRun r = RunText(c.source, c.value, d, 100, c.format, c.scale);
      EXPECT_EQ(r.status, c.status) << c.what << " to type " << d;
      EXPECT_EQ(r.text, c.text) << c.what << " to type " << d;
    }
}

TEST(DateTimeConvertersTest, ShortTextDestinations) {
  const Bytes day = Raw(DayNumber(2024, 5, 1));
  for (TDataType d : {dtString, dtExtString, dtWideString, dtExtWideString}) {
    // The text "2024-05-01" needs 10 characters and gets 5. The string types report
    // csValueOverflow for this, whereas the memo types in the last loop report csStringTruncated.
    EXPECT_EQ(RunText(dtDate, day, d, 5).status, csValueOverflow) << d;
    const TextRun cut = RunText(dtDate, day, d, 5, "", 0, true);
    EXPECT_EQ(cut.status, csValueOverflow) << d;
    EXPECT_EQ(cut.text, "2024-") << d;
  }
  // The format is fitted to the room: without its marker the hour runs to 24.
  for (TDataType d : {dtString, dtWideString, dtMemo, dtWideMemo}) {
    // The format has 14 characters and the room is 10, so " AM/PM" is dropped before formatting.
    // 46800000 ms then prints as 13:00:00, which takes 8 characters and fits, so the status is
    // success and not an overflow.
    const TextRun fitted = RunText(dtTime, Raw(int32_t{13 * 3600000}), d, 10, "hh:nn:ss AM/PM");
    EXPECT_EQ(fitted.status, csSuccess) << d;
    EXPECT_EQ(fitted.text, "13:00:00") << d;
  }
  for (TDataType d : {dtMemo, dtWideMemo}) {
    const TextRun strict = RunText(dtDate, day, d, 5);
    EXPECT_EQ(strict.status, csStringTruncated) << d;
    // RunText creates the blob empty, so an empty text here means the strict run wrote nothing.
    EXPECT_EQ(strict.text, "") << d;
    const TextRun cut = RunText(dtDate, day, d, 5, "", 0, true);
    EXPECT_EQ(cut.status, csStringTruncated) << d;
    EXPECT_EQ(cut.text, "2024-") << d;
    // No limit: the whole text, and the format is not fitted to 0.
    const TextRun whole = RunText(dtTime, Raw(int32_t{13 * 3600000}), d, 0, "h AM/PM");
    EXPECT_EQ(whole.status, csSuccess) << d;
    EXPECT_EQ(whole.text, "1 PM") << d;
  }
}

// Only dtSQLTimeStamp text uses the record's settings.
TEST(DateTimeConvertersTest, StampTextUsesTheRecordSettings) {
  // A slash in the format stands for DateSeparator, so "dd/mm/yyyy" with a dot as separator prints
  // 01.05.2024. The default settings would give 2024-05-01, so the result tells which settings
  // were used.
  TFormatSettings fs = DefaultFormatSettings();
  fs.ShortDateFormat = "dd/mm/yyyy";
  fs.DateSeparator = '.';
  const TSQLTimeStamp s{2024, 5, 1, 10, 0, 0, 0};
  TStringHeap heap;
  char buf[64];
  alignas(16) uint8_t src[32];
  std::memcpy(src, &s, sizeof s);
  TConvertInfo ci;
  ci.StringHeap = &heap;
  ci.Source = src;
  ci.Dest = buf;
  // One less than the buffer, which leaves room for the terminating zero.
  ci.DestLen = 63;
  ci.FormatSettings = &fs;
  ASSERT_EQ(Procedure(dtSQLTimeStamp, dtString)(ci), csSuccess);
  EXPECT_STREQ(buf, "01.05.2024 10:00:00");
  const TSQLTimeStampOffset o{2024, 5, 1, 10, 0, 0, 0, 1, 0};
  std::memcpy(src, &o, sizeof o);
  // The record is used a second time, so DestLen is set again and the second conversion does not
  // depend on what the first one left there.
  ci.DestLen = 63;
  ASSERT_EQ(Procedure(dtSQLTimeStampOffset, dtString)(ci), csSuccess);
  EXPECT_STREQ(buf, "2024-05-01 10:00:00 +01:00");
}

// The same text read with a format and without gives one value, one
// date-time and one text.
TEST(DateTimeConvertersTest, FractionRoundTrip) {
  // The fraction .25 is 250000 microseconds in the stamp and 250 ms in the date-time: 36000000 +
  // 1200000 + 30000 + 250 = 37230250. A parser that took the digits as a plain number would give
  // 25 and fail in all three checks.
  const std::string text = "2024-05-01 10:20:30.25";
  for (const char* format : {"yyyy-mm-dd hh:nn:ss", ""}) {
    TSQLTimeStamp s{};
    ASSERT_EQ(TDataConverters::TextToSQLTimeStamp(text, format, &s, false), csSuccess) << format;
    const FixedRun dt = RunFixed(dtSQLTimeStamp, Raw(s), dtDateTime, 8, false);
    EXPECT_EQ(dt.status, csSuccess);
    EXPECT_EQ(dt.dest, Raw(Msecs(DayNumber(2024, 5, 1), 37230250))) << format;
    EXPECT_EQ(RunText(dtSQLTimeStamp, Raw(s), dtString, 100, "", 3).text, "2024-05-01 10:20:30.250") << format;
  }
}

// ---- local time (child processes with TZ set) -------------------------------------

// Runs body under TZ in a child and returns what it printed.
std::string UnderZone(const char* tz, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "<pipe>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("TZ", tz, 1);
    // The C library may have cached the zone inherited from the parent, so it has to be told to
    // read TZ again before any local-time call.
    tzset();
    std::string out;
    try {
      out = body();
    } catch (const Exception& e) {
      out = "<exception " + e.Message() + ">";
    }
    // Written in one piece; a short write turns into exit code 1, which the parent reports as a
    // failed child and not as a shortened result.
    const ssize_t n = write(fds[1], out.data(), out.size());
    // Leaves without running exit handlers or flushing the stdio buffers copied from the parent,
    // which would otherwise repeat test output and run the test program's cleanup twice.
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  // The parent must close its own copy of the write end, or the read loop below would never see
  // the end of the data.
  close(fds[1]);
  std::string got;
  char buf[256];
  // Reads until the child closes its end, and does so before waitpid: a child blocked on a full
  // pipe could not exit while the parent was waiting for it.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Covers a child that crashed as well as one that could not write everything, so a partial
  // answer is never compared as if it were whole.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return got;
}

std::string StampText(const TSQLTimeStamp& s) {
  return Format("%04d-%02d-%02d %02d:%02d:%02d.%06u", s.Year, s.Month, s.Day, s.Hour, s.Minute, s.Second,
                s.Fractions);
}

// Offset stamps to local stamps through the registry (errors ignored, so a
// repaired stamp shows).
std::string ShiftedStamps(const std::vector<TSQLTimeStampOffset>& values) {
  std::string out;
  for (const TSQLTimeStampOffset& v : values) {
    const FixedRun r = RunFixed(dtSQLTimeStampOffset, Raw(v), dtSQLTimeStamp, 16, true);
    TSQLTimeStamp s;
    std::memcpy(&s, r.dest.data(), sizeof s);
    out += std::to_string(r.status) + " " + StampText(s) + ";";
  }
  return out;
}

// Takes tuples of year, month, day, hour and offset hour, and prints them in the layout of
// ShiftedStamps. The leading 0 and the .000000 are fixed text, so it can only match conversions
// that succeed on whole seconds. Both arguments are pasted into a quoted shell command and must
// not contain quotes.
std::string PythonLocal(const char* zone, const char* values) {
  const std::string cmd = std::string(
                              "/usr/bin/python3 -c \"import zoneinfo, datetime as d\n"
                              "z = zoneinfo.ZoneInfo('") +
                          zone + "')\nout = ''\nfor y, m, day, h, oh in " + values +
                          ":\n  t = d.datetime(y, m, day, h, tzinfo=d.timezone(d.timedelta(hours=oh)))"
                          ".astimezone(z)\n  out += '0 %s.000000;' % t.strftime('%Y-%m-%d %H:%M:%S')\n"
                          "print(out, end='')\"";
  // popen starts a shell, so a missing interpreter does not fail here; it yields empty output, and
  // the comparison in the test fails instead.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<popen>";
  std::string got;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) got.append(buf, n);
  pclose(p);
  return got;
}

TEST(DateTimeConvertersTest, OffsetStampToLocalTime) {
  // One summer and one winter stamp, both 10:00 +02:00 and so 08:00 UTC. Berlin is two hours ahead
  // in July and one in January, giving 10:00 and 09:00; using today's offset for both dates would
  // get one of them wrong.
  const std::vector<TSQLTimeStampOffset> values = {
      {2024, 7, 15, 10, 0, 0, 0, 2, 0},
      {2024, 1, 15, 10, 0, 0, 0, 2, 0},
  };
  // With the local zone at UTC the result is just the value minus its offset, so these cases test
  // the arithmetic without any zone rules. In the last one the minute 75 becomes 0 while the hour
  // 2 stays, hence 08:00 along with an error status.
  EXPECT_EQ(UnderZone("UTC", [] {
              return ShiftedStamps({{2024, 5, 1, 10, 0, 0, 123456, 2, 0},
                                    {2024, 5, 1, 0, 30, 0, 0, 2, 0},
                                    {2024, 5, 1, 10, 0, 0, 0, 0, -30},
                                    {1899, 12, 29, 6, 0, 0, 0, 2, 0},
                                    {2024, 5, 1, 10, 0, 0, 0, 2, 75}});
            }),
            "0 2024-05-01 08:00:00.123456;"  // Fractions kept
            "0 2024-04-30 22:30:00.000000;"  // the day before
            "0 2024-05-01 10:30:00.000000;"  // -00:30 keeps its sign
            "0 1899-12-29 04:00:00.000000;"  // before 1899-12-30 the shift runs forward too
            "15 2024-05-01 08:00:00.000000;");  // a bad minute is dropped
  const std::string berlin = UnderZone("Europe/Berlin", [&] { return ShiftedStamps(values); });
  EXPECT_EQ(berlin, "0 2024-07-15 10:00:00.000000;0 2024-01-15 09:00:00.000000;");
  EXPECT_EQ(PythonLocal("Europe/Berlin", "((2024, 7, 15, 10, 2), (2024, 1, 15, 10, 2))"), berlin);

  // Through dtDateTime and dtDate as well.
  EXPECT_EQ(UnderZone("Europe/Berlin",
                      [] {
                        // 00:30 at +02:00 is 22:30 UTC on the day before, which is 23:30 in
                        // Berlin: 84600000 ms into 2024-01-14. A conversion that dropped the
                        // offset would stay on the 15th.
                        const TSQLTimeStampOffset v{2024, 1, 15, 0, 30, 0, 0, 2, 0};
                        const FixedRun dt = RunFixed(dtSQLTimeStampOffset, Raw(v), dtDateTime, 8, false);
                        // Errors are ignored here because the 23:30 is lost in a dtDate. The
                        // status is a truncation, printed as 3, and a strict run would have left
                        // the day unwritten.
                        const FixedRun day = RunFixed(dtSQLTimeStampOffset, Raw(v), dtDate, 4, true);
                        double m;
                        int32_t d;
                        std::memcpy(&m, dt.dest.data(), 8);
                        std::memcpy(&d, day.dest.data(), 4);
                        return std::to_string(m == Msecs(DayNumber(2024, 1, 14), 84600000)) + " " +
                               std::to_string(day.status) + " " + std::to_string(d == DayNumber(2024, 1, 14));
                      }),
            "1 3 1");
}

// Prints only the zone fields, as "hour:minute " with their signs as stored and no padding, which
// makes the sign rule of the offset visible. Statuses are not part of the output. Like
// ShiftedStamps it needs UnderZone to fix the zone.
std::string OffsetsOf(TDataType s, const std::vector<Bytes>& values) {
  std::string out;
  for (const Bytes& v : values) {
    const FixedRun r = RunFixed(s, v, dtSQLTimeStampOffset, 20, false);
    TSQLTimeStampOffset o;
    std::memcpy(&o, r.dest.data(), sizeof o);
    out += std::to_string(o.TimeZoneHour) + ":" + std::to_string(o.TimeZoneMinute) + " ";
  }
  return out;
}

TEST(DateTimeConvertersTest, LocalOffsetIntoOffsetStamps) {
  const std::vector<Bytes> days = {Raw(DayNumber(2024, 7, 15)), Raw(DayNumber(2024, 1, 15))};
  EXPECT_EQ(UnderZone("Europe/Berlin", [&] { return OffsetsOf(dtDate, days); }), "2:0 1:0 ");
  EXPECT_EQ(UnderZone("Europe/Berlin",
                      [] {
                        // Noon keeps the values far from the hour at which the clocks change.
                        return OffsetsOf(dtDateTime, {Raw(Msecs(DayNumber(2024, 7, 15), 43200000)),
                                                      Raw(Msecs(DayNumber(2024, 1, 15), 43200000))}) +
                               OffsetsOf(dtSQLTimeStamp, {Raw(TSQLTimeStamp{2024, 7, 15, 12, 0, 0, 0}),
                                                          Raw(TSQLTimeStamp{2024, 1, 15, 12, 0, 0, 0})});
                      }),
            "2:0 1:0 2:0 1:0 ");
  // West of UTC: -90 minutes is (-1, 30); a zero hour keeps the sign on the minute.
  EXPECT_EQ(UnderZone("<-0130>1:30", [&] { return OffsetsOf(dtDate, days); }), "-1:30 -1:30 ");
  // An offset of -30 minutes has the hour 0, which cannot show a sign, so the minute holds it. In
  // a TZ string of this form a positive number lies west of UTC, and the zone has one offset for
  // all dates, so it does not matter that a bare time falls on 1899-12-30.
  EXPECT_EQ(UnderZone("<-0030>0:30", [&] { return OffsetsOf(dtTime, {Raw(int32_t{0})}); }), "0:-30 ");
  // East of UTC with a part hour: 330 minutes splits into 5 and 30, both positive.
  EXPECT_EQ(UnderZone("Asia/Kolkata", [&] { return OffsetsOf(dtDate, days); }), "5:30 5:30 ");
}

}  // namespace
}  // namespace tavrin

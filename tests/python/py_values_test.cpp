// Value conversion of the SQL Server cursor inside the embedded interpreter:
// Python values written as raw values and read back, the refusals, money
// rounding, the time-of-day converters, and the fields of record sets
// opened over the test server's type fixture (exact numerics, offsets,
// sql_variant, XML) and of a record set under a type-cast rule.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>


#include "access/cr_props.h"
#include "base/rtl_bcd.h"
#include "memdata/sql_timestamp.h"
#include "mssql/ms_map_rules.h"
#include "mssql/tds7_record_set.h"
#include "python/py_converters.h"
#include "python/py_cursor.h"
#include "python/py_module.h"
#include "tests/mssql/mssql_test_support.h"
#include "tests/python/python_test_env.h"
#include "typemap/converter_manager.h"
#include "typemap/map_rules.h"

namespace tavrin {
namespace {

using pytest::EvalPython;
using pytest::RunPython;

// The pending Python error as "Type: message" (cleared); "" when none.
std::string TakeError() {
  if (!PyErr_Occurred()) return {};
  PyObject *type, *value, *tb;
  // PyErr_Fetch clears the error indicator and hands over three references, any of which may be
  // null. After normalising, value is a real exception object, and the TPyRef variables release
  // all three.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  TPyRef t(type), v(value), b(tb);
  TPyRef text(v ? PyObject_Str(v.Get()) : nullptr);
  std::string name = t ? reinterpret_cast<PyTypeObject*>(t.Get())->tp_name : "?";
  // tp_name may carry the module, so only the part after the last dot is kept:
  // "tavrin.TdsOperationalError" becomes "TdsOperationalError", while a built-in name without a
  // dot stays whole.
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(dot + 1);
  // PyObject_Str can itself fail and set a new error, which must not stay pending after the old
  // one was taken.
  PyErr_Clear();
  return name + ": " + (text ? PythonToText(text.Get()) : std::string());
}

// A cursor that can be given a record set without a connection.
class ProbeCursor : public TPythonTavrinCursor {
 public:
  // The cursor owns the record set from here until Detach, which moves it out and leaves the
  // cursor with none.
  void Attach(std::unique_ptr<TCRRecordSet> rs) { recordSet_ = std::move(rs); }
  std::unique_ptr<TCRRecordSet> Detach() { return std::move(recordSet_); }
};

// The C accelerator of `decimal` keeps module state the embedded
// interpreter never frees at finalisation, which LSan would report as this
// executable's leak. The tests therefore run on the pure-Python
// implementation under the same name (the same Decimal semantics); the
// module takes whatever `decimal` is in sys.modules.
void ImportDecimalOnce() {
  // The static initialiser runs the import once per process, however many tests call this
  // function. It has to come before the first use of decimal, as a module already loaded under
  // that name would have handed out its own Decimal class.
  static const bool done = [] {
    EXPECT_EQ(RunPython("import sys, _pydecimal\nsys.modules['decimal'] = _pydecimal\n"), "");
    return true;
  }();
  (void)done;
}

// PyObject_RichCompareBool returns -1 when the comparison raises. That counts as unequal, and the
// error is cleared so that it cannot leak into later calls.
bool PyEquals(PyObject* a, PyObject* b) {
  const int r = PyObject_RichCompareBool(a, b, Py_EQ);
  if (r < 0) PyErr_Clear();
  return r == 1;
}

// ---- Python value -> raw value -> Python value ------------------------------

struct TRoundTrip {
  const char* expr;
  uint16_t dataType;
  const char* expected;  // null: the value itself
};

void PrintTo(const TRoundTrip& c, std::ostream* os) { *os << c.expr << " as " << c.dataType; }

class ValueRoundTrip : public ::testing::TestWithParam<TRoundTrip> {};

// Writes the Python value in the raw form of the data type, copies it, and reads the copy with the
// same kind and type. The result must have the same Python type and be equal, since equality alone
// would accept True for 1.
TEST_P(ValueRoundTrip, GivesTheValueBack) {
  ImportDecimalOnce();
  const TRoundTrip& c = GetParam();
  TPyRef value(EvalPython(c.expr));
  ASSERT_TRUE(value) << c.expr;
  // TPyRef releases what it holds, so when the value serves as its own expectation a new reference
  // has to be made for the second owner.
  TPyRef expected(c.expected != nullptr ? EvalPython(c.expected) : PyNewRef(value.Get()));
  ASSERT_TRUE(expected);
  ProbeCursor cursor;
  const TPythonType kind = GetPythonValueKind(value.Get());
  int64_t length = -1;
  void* raw = nullptr;
  try {
    raw = cursor.PythonToValue(value.Get(), kind, c.dataType, length);
  } catch (const Exception& e) {
    FAIL() << c.expr << ": " << e.Message() << " " << TakeError();
  }
  // The field side reads its own copy, as a record would hold it.
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(raw), static_cast<const uint8_t*>(raw) + length);
  // Leaves eight zero bytes behind the value, so even an empty string has a valid address. The
  // length passed on still counts only the real bytes.
  copy.resize(copy.size() + 8);
  TPyRef back(cursor.FieldToPython(copy.data(), kind, c.dataType, 0, length));
  ASSERT_TRUE(back) << c.expr << ": " << TakeError();
  EXPECT_EQ(Py_TYPE(back.Get()), Py_TYPE(expected.Get())) << c.expr;
  EXPECT_TRUE(PyEquals(back.Get(), expected.Get()))
      << c.expr << " came back as " << PythonToText(TPyRef(PyObject_Repr(back.Get())).Get());
  // Aware datetimes compare equal when they mean the same instant, so a value returned in UTC
  // would pass the check above. For naive values both utcoffset calls give None, which also
  // compares equal.
  if (kind == ptDateTime) {
    // The offset too, not only the instant.
    TPyRef a(PyObject_CallMethod(back.Get(), "utcoffset", nullptr));
    TPyRef b(PyObject_CallMethod(expected.Get(), "utcoffset", nullptr));
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(PyEquals(a.Get(), b.Get())) << c.expr;
  }
}

// The pairs sit at the ends of each type's range, such as -2**63 and 2**64 - 1. Decimal equality
// ignores trailing zeros, so the decimal rows prove the value only; FieldExtremes below compares
// the digits as well.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ValueRoundTrip,
    ::testing::Values(
        TRoundTrip{"0", dtInt64, nullptr}, TRoundTrip{"-2**63", dtInt64, nullptr},
        TRoundTrip{"2**63 - 1", dtInt64, nullptr}, TRoundTrip{"-2**31", dtInt32, nullptr},
        TRoundTrip{"2**64 - 1", dtUInt64, nullptr}, TRoundTrip{"-1.5e300", dtFloat, nullptr},
        TRoundTrip{"0.1", dtFloat, nullptr}, TRoundTrip{"'ascii'", dtString, nullptr},
        TRoundTrip{"'\\u00e9'", dtString, nullptr}, TRoundTrip{"'a\\U0001d11eb'", dtString, nullptr},
        TRoundTrip{"''", dtString, nullptr}, TRoundTrip{"b'\\x00\\xff\\x10'", dtBytes, nullptr},
        TRoundTrip{"tavrin.Binary(b'\\x01\\x02')", dtBytes, nullptr},
        TRoundTrip{"datetime.date(1, 1, 1)", dtSQLTimeStamp, nullptr},
        TRoundTrip{"datetime.date(9999, 12, 31)", dtSQLTimeStamp, nullptr},
        TRoundTrip{"datetime.time(23, 59, 58, 999999)", dtSQLTimeStamp, nullptr},
        TRoundTrip{"datetime.datetime(2024, 2, 29, 13, 45, 30, 123456)", dtSQLTimeStamp, nullptr},
        // Through the float form only whole milliseconds survive.
        TRoundTrip{"datetime.datetime(2024, 2, 29, 13, 45, 30, 123456)", dtDateTime,
                   "datetime.datetime(2024, 2, 29, 13, 45, 30, 123000)"},
        TRoundTrip{"datetime.date(1899, 12, 29)", dtDateTime, nullptr},
        // The float form's ends and its day 0; a time alone is a fraction of
        // day 0, far below any millisecond count a record copy would give.
        TRoundTrip{"datetime.datetime(1, 1, 1)", dtDateTime, nullptr},
        TRoundTrip{"datetime.datetime(9999, 12, 31, 23, 59, 59, 999000)", dtDateTime, nullptr},
        TRoundTrip{"datetime.datetime(1899, 12, 30)", dtDateTime, nullptr},
        TRoundTrip{"datetime.time(10, 30, 15, 250000)", dtDateTime, nullptr},
        TRoundTrip{"datetime.time(0, 0, 0, 1000)", dtDateTime, nullptr},
        TRoundTrip{"True", dtBoolean, nullptr}, TRoundTrip{"False", dtBoolean, nullptr},
        TRoundTrip{"__import__('decimal').Decimal('-12345678901234567890.1234567890')", dtFMTBCD, nullptr},
        TRoundTrip{"__import__('decimal').Decimal('0.000')", dtFMTBCD, nullptr},
        TRoundTrip{"__import__('decimal').Decimal('1E+5')", dtFMTBCD, nullptr},
        TRoundTrip{"datetime.datetime(2024, 1, 2, 3, 4, 5, 678901, "
                   "datetime.timezone(datetime.timedelta(hours=-8)))",
                   dtSQLTimeStampOffset, nullptr},
        TRoundTrip{"datetime.datetime(2000, 1, 1, 0, 10, tzinfo="
                   "datetime.timezone(-datetime.timedelta(minutes=30)))",
                   dtSQLTimeStampOffset, nullptr}));

// The module's binding rules: decimals bind as exact decimals, str as
// Unicode text, aware datetimes with their offset.
TEST(ValueBinding, KindsGiveTheirDataTypes) {
  ImportDecimalOnce();
  TPythonModule* module = CurrentPythonModule();
  ASSERT_NE(module, nullptr);
  TPyRef decimal(EvalPython("__import__('decimal').Decimal('1.5')"));
  ASSERT_EQ(GetPythonValueKind(decimal.Get()), ptDecimal);
  uint16_t sub = 0;
  EXPECT_EQ(module->GetDataTypeByKind(ptDecimal, 0, sub), dtFMTBCD);
  EXPECT_STREQ(PythonTypeName(ptDecimal), "decimal.Decimal");

  // The data type is settled in up to three steps: moduleType from kind and size alone, valueType
  // after looking at the value, and paramType for the parameter. An aware datetime changes at the
  // second step, a str becomes wide only at the third.
  struct Case {
    const char* expr;
    uint16_t moduleType;
    uint16_t valueType;
    uint16_t paramType;
  } cases[] = {
      {"'x'", dtString, dtString, dtWideString},
      {"'x' * 70000", dtMemo, dtMemo, dtWideMemo},
      {"datetime.datetime(2020, 1, 1)", dtSQLTimeStamp, dtSQLTimeStamp, dtSQLTimeStamp},
      {"datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)", dtSQLTimeStamp, dtSQLTimeStampOffset,
       dtSQLTimeStampOffset},
      {"5", dtInt64, dtInt64, dtInt64},
  };
  for (const Case& c : cases) {
    TPyRef v(EvalPython(c.expr));
    ASSERT_TRUE(v) << c.expr;
    const TPythonType kind = GetPythonValueKind(v.Get());
    Py_ssize_t size = 0;
    // The size is the UTF-8 length in bytes, not the number of characters, and stays 0 for other
    // kinds. With 70000 bytes the module picks dtMemo in place of dtString.
    if (kind == ptUnicode) PyUnicode_AsUTF8AndSize(v.Get(), &size);
    const uint16_t d = module->GetDataTypeByKind(kind, static_cast<int32_t>(size), sub);
    EXPECT_EQ(d, c.moduleType) << c.expr;
    EXPECT_EQ(PythonValueDataType(v.Get(), kind, d), c.valueType) << c.expr;
    EXPECT_EQ(PythonParamDataType(v.Get(), kind, d), c.paramType) << c.expr;
  }
}

// ---- refusals -------------------------------------------------------------------

struct TRefusal {
  const char* expr;
  uint16_t dataType;
  const char* message;
};

void PrintTo(const TRefusal& c, std::ostream* os) { *os << c.expr << " as " << c.dataType; }

class ValueRefusal : public ::testing::TestWithParam<TRefusal> {};

// PythonToValue reports a refusal as a C++ exception, not as a pending Python error. The message
// names the kind of the value, so it is the same for whichever data type was asked for.
TEST_P(ValueRefusal, RaisesItsMessage) {
  ImportDecimalOnce();
  const TRefusal& c = GetParam();
  TPyRef value(EvalPython(c.expr));
  ASSERT_TRUE(value);
  ProbeCursor cursor;
  int64_t length = 0;
  try {
    cursor.PythonToValue(value.Get(), GetPythonValueKind(value.Get()), c.dataType, length);
    ADD_FAILURE() << c.expr << " was accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), c.message) << c.expr;
  }
  // A refused conversion may have left an error in the interpreter as well; it is dropped here so
  // that the next case starts without one.
  PyErr_Clear();
}

// The kind is matched strictly: True is refused for dtInt32 although bool derives from int, and
// 1.0 is not cut to an integer. NaN and infinity have no exact decimal or money form. A 30 second
// offset fails because SQL Server stores offsets in whole minutes.
INSTANTIATE_TEST_SUITE_P(
    Messages, ValueRefusal,
    ::testing::Values(TRefusal{"1", dtString, "cannot create value from the int object"},
                      TRefusal{"1.0", dtInt32, "cannot create value from the float object"},
                      TRefusal{"'x'", dtInt32, "cannot create value from the Unicode object"},
                      TRefusal{"datetime.date.today()", dtBoolean, "cannot create value from the datetime.date object"},
                      TRefusal{"datetime.time()", dtDate, "cannot create value from the datetime.time object"},
                      TRefusal{"datetime.datetime.now()", dtDate,
                               "cannot create value from the datetime.datetime object"},
                      TRefusal{"True", dtInt32, "cannot create value from the bool object"},
                      TRefusal{"__import__('decimal').Decimal('NaN')", dtFMTBCD,
                               "cannot create value from the decimal.Decimal object"},
                      TRefusal{"__import__('decimal').Decimal('Infinity')", dtFMTBCD,
                               "cannot create value from the decimal.Decimal object"},
                      TRefusal{"float('inf')", dtCurrency, "cannot create value from the float object"},
                      // An offset SQL Server cannot hold is refused, not cut.
                      TRefusal{"datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone("
                               "datetime.timedelta(seconds=30)))",
                               dtSQLTimeStampOffset, "cannot create value from the datetime.datetime object"},
                      TRefusal{"tavrin.NaN", dtFloat, "unsupported value type"},
                      TRefusal{"[1]", dtString, "unsupported value type"},
                      TRefusal{"None", dtString, "unsupported value type"}));

// In this direction a mismatch is a null result with a Python exception set, which TakeError turns
// into text and clears for the next row. The cell is all zeros, as these refusals depend on kind
// and data type alone.
TEST(FieldRefusal, KindAndDataTypeMustFit) {
  ProbeCursor cursor;
  uint8_t cell[64] = {};
  struct Case {
    TPythonType kind;
    uint16_t dataType;
    const char* message;
  } cases[] = {
      {ptLong, dtString, "TdsOperationalError: cannot create `int` from the value"},
      {ptFloat, dtInt32, "TdsOperationalError: cannot create `float` from the value"},
      {ptUnicode, dtInt32, "TdsOperationalError: cannot create `Unicode` from the value"},
      {ptBytes, dtInt32, "TdsOperationalError: cannot create `bytes` from the value"},
      {ptBinary, dtString, "TdsOperationalError: cannot create `Binary` from the value"},
      {ptBool, dtInt32, "TdsOperationalError: cannot create `bool` from the value"},
      {ptSpecific, 35, "TdsOperationalError: unsupported value type"},
      {ptTuple, dtString, "TdsOperationalError: unsupported value type"},
  };
  for (const Case& c : cases) {
    TPyRef r(cursor.FieldToPython(cell, c.kind, c.dataType, 0, 0));
    EXPECT_FALSE(r) << c.message;
    EXPECT_EQ(TakeError(), c.message);
  }
  // With ptNone the cell and its data type do not matter; the result is None itself.
  TPyRef none(cursor.FieldToPython(cell, ptNone, dtInt32, 0, 4));
  EXPECT_EQ(none.Get(), Py_None);
}

TEST(FieldText, InvalidUtf8KeepsTheInterpretersError) {
  ProbeCursor cursor;
  // Neither 0xff nor 0xfe can occur in UTF-8, so decoding fails at the first byte. Only the start
  // of the text is compared, because the rest is worded by the interpreter.
  const char bad[] = "\xff\xfe";
  TPyRef r(cursor.FieldToPython(bad, ptUnicode, dtString, 0, 2));
  EXPECT_FALSE(r);
  EXPECT_EQ(TakeError().rfind("UnicodeDecodeError", 0), 0u);
}

// ---- money from floats ------------------------------------------------------------

TEST(CurrencyFromFloat, RoundsHalfToEven) {
  // Money is a 64-bit count of 1/10000 units. 0.00025 scales to 2.5 and goes to the even 2,
  // 0.00035 scales to 3.5 and goes to 4, and 0.00005 scales to 0.5 and becomes 0.
  ProbeCursor cursor;
  struct Case {
    const char* expr;
    int64_t scaled;
  } cases[] = {{"0.00005", 0}, {"0.00025", 2}, {"-0.00025", -2}, {"0.00035", 4},
               {"12.3456", 123456}, {"-1e10", -100000000000000}};
  for (const Case& c : cases) {
    TPyRef v(EvalPython(c.expr));
    int64_t length = 0;
    void* raw = cursor.PythonToValue(v.Get(), ptFloat, dtCurrency, length);
    ASSERT_EQ(length, 8);
    int64_t got;
    // The raw pointer is untyped, so the eight bytes are copied into an int64_t instead of being
    // read through a cast, which would depend on alignment.
    std::memcpy(&got, raw, 8);
    EXPECT_EQ(got, c.scaled) << c.expr;
  }
}

// ---- time-of-day converters ----------------------------------------------------

TEST(TimeConverters, KeepTheSourceScale) {
  // Only checks that a converter for this pair is registered with the SQL Server manager; the loop
  // below calls the static function directly.
  TOnDemandConverter* toText = MSConverterManager().FindOnDemandConverter(dtPythonTime, dtString);
  ASSERT_NE(toText, nullptr);
  struct Case {
    uint32_t fractions;
    // Gives the number of fraction digits to print from the microseconds. 5000 at scale 3 prints
    // .005, at scale 0 no fraction at all, and 999999 at scale 1 prints .9, since surplus digits
    // are cut and not rounded up into the next second.
    int32_t scale;
    const char* text;
  } cases[] = {{5000, 3, "12:34:56.005"}, {5000, 0, "12:34:56"}, {5000, 6, "12:34:56.005000"},
               {999999, 1, "12:34:56.9"}};
  for (const Case& c : cases) {
    TPythonTime t;
    t.Hour = 12;
    t.Minute = 34;
    t.Second = 56;
    t.Fractions = c.fractions;
    char out[64] = {};
    TConvertInfo info;
    info.Source = &t;
    info.SourceScale = c.scale;
    info.Dest = out;
    info.DestLen = 40;
    info.FormatSettings = &DefaultFormatSettings();
    EXPECT_EQ(TPythonDataConverters::PythonTimeToText(info), csSuccess) << c.text;
    EXPECT_STREQ(out, c.text);
  }

  // A time stamp's time part with its digits, and back again.
  TSQLTimeStamp ts;
  ts.Year = 2001;
  ts.Month = 2;
  ts.Day = 3;
  ts.Hour = 4;
  ts.Minute = 5;
  ts.Second = 6;
  ts.Fractions = 123456;
  char text[64] = {};
  TConvertInfo info;
  info.Source = &ts;
  info.SourceScale = 6;
  info.Dest = text;
  info.DestLen = 40;
  ASSERT_EQ(TPythonDataConverters::TimeStampTimeToText(info), csSuccess);
  EXPECT_STREQ(text, "04:05:06.123456");
  TSQLTimeStamp back;
  TConvertInfo parse;
  parse.Source = text;
  parse.SourceLen = static_cast<int32_t>(std::strlen(text));
  parse.Dest = &back;
  // Parses the text produced just above, so both directions are held to the same format. Only the
  // time fields are compared, as the text carries no date.
  ASSERT_EQ(TPythonDataConverters::TextToTimeStampTime(parse), csSuccess);
  EXPECT_EQ(back.Hour, 4);
  EXPECT_EQ(back.Minute, 5);
  EXPECT_EQ(back.Second, 6);
  EXPECT_EQ(back.Fractions, 123456u);

  // Midnight still shows its time.
  TSQLTimeStamp midnight;
  midnight.Year = midnight.Month = midnight.Day = 1;
  // info still points at the same output buffer, so the earlier text has to be replaced
  // completely, terminator included: with scale 0 nothing may follow the seconds.
  info.Source = &midnight;
  info.SourceScale = 0;
  ASSERT_EQ(TPythonDataConverters::TimeStampTimeToText(info), csSuccess);
  EXPECT_STREQ(text, "00:00:00");

  // Wide text in, 251 out.
  const std::u16string wide = u"23:59:58.5";
  TPythonTime pt;
  TConvertInfo fromWide;
  fromWide.Source = const_cast<char16_t*>(wide.c_str());
  // The length counts UTF-16 units, nine here, not bytes. The single digit after the point stands
  // for tenths, so .5 must become 500000 microseconds.
  fromWide.SourceLen = static_cast<int32_t>(wide.size());
  fromWide.Dest = &back;
  ASSERT_EQ(TPythonDataConverters::WideTextToTimeStampTime(fromWide), csSuccess);
  EXPECT_EQ(back.Hour, 23);
  EXPECT_EQ(back.Fractions, 500000u);
  const std::string ansi = "07:08:09.000321";
  TConvertInfo toTime;
  toTime.Source = const_cast<char*>(ansi.c_str());
  toTime.SourceLen = static_cast<int32_t>(ansi.size());
  toTime.Dest = &pt;
  ASSERT_EQ(TPythonDataConverters::TextToPythonTime(toTime), csSuccess);
  EXPECT_EQ(pt.Hour, 7);
  EXPECT_EQ(pt.Minute, 8);
  EXPECT_EQ(pt.Second, 9);
  EXPECT_EQ(pt.Fractions, 321u);
}

TEST(TimeConverters, FailuresLeaveTheDestinationAndReportIt) {
  const std::string bad = "not a time";
  TPythonTime pt;
  // A marker value: the parser may write its result only after the whole text was accepted, so 9
  // must survive the failure.
  pt.Hour = 9;
  TConvertInfo info;
  info.Source = const_cast<char*>(bad.c_str());
  info.SourceLen = static_cast<int32_t>(bad.size());
  info.Dest = &pt;
  EXPECT_EQ(TPythonDataConverters::TextToPythonTime(info), csInvalidDateTimeValue);
  EXPECT_EQ(pt.Hour, 9);

  TPythonTime wrong;
  // One past the last valid hour. The output buffer starts with "keep" to show that nothing is
  // written when the fields are rejected.
  wrong.Hour = 24;
  char out[32] = "keep";
  TConvertInfo back;
  back.Source = &wrong;
  back.Dest = out;
  back.DestLen = 30;
  EXPECT_EQ(TPythonDataConverters::PythonTimeToText(back), csInvalidDateTimeValue);
  EXPECT_STREQ(out, "keep");

  // Text that does not fit is an overflow, not a silent cut.
  TPythonTime t;
  t.Hour = 1;
  char small[8] = {};
  TConvertInfo tight;
  tight.Source = &t;
  tight.SourceScale = 6;
  tight.Dest = small;
  // The full text "01:00:00.000000" needs 15 characters and even the part without a fraction needs
  // 8, so a limit of 5 cannot hold it. The buffer behind it is larger than the limit.
  tight.DestLen = 5;
  EXPECT_EQ(TPythonDataConverters::PythonTimeToText(tight), csValueOverflow);
}

// ---- extremes as the record set holds them ----------------------------------
// (The test server keeps CAST values as floats, so the extremes beyond the
// fixture's own values are built as record cells here.)

TEST(FieldExtremes, ExactNumericsAndOffsetsAreExact) {
  // Each row places a raw cell in the form its data type uses and reads it back with kind ptFloat,
  // which gives a Decimal for these exact types, never a float.
  ImportDecimalOnce();
  ProbeCursor cursor;
  struct Case {
    uint16_t dataType;
    const char* text;      // TBcd text, or the 1/10000 amount for dtBCD
    const char* expected;  // Python expression
  } cases[] = {
      {dtFMTBCD, "9999999999999999999999999999.9999999999",
       "D('9999999999999999999999999999.9999999999')"},
      {dtFMTBCD, "-9999999999999999999999999999.9999999999",
       "D('-9999999999999999999999999999.9999999999')"},
      {dtFMTBCD, "0.0000000001", "D('1E-10')"},
      {dtBCD, "9223372036854775807", "D('922337203685477.5807')"},
      {dtBCD, "-9223372036854775808", "D('-922337203685477.5808')"},
      {dtBCD, "2147483647", "D('214748.3647')"},
      {dtBCD, "-2147483648", "D('-214748.3648')"},
      {dtBCD, "0", "D('0.0000')"},
  };
  for (const Case& c : cases) {
    uint8_t cell[sizeof(TBcd)] = {};
    if (c.dataType == dtFMTBCD) {
      const TBcd bcd = StrToBcd(c.text);
      std::memcpy(cell, &bcd, sizeof bcd);
    } else {
      // A dtBCD cell is a 64-bit amount in 1/10000 units, so 2147483647 reads as 214748.3647. The
      // first two dtBCD rows are the limits of int64_t, where a detour through a double would lose
      // the last digits.
      const int64_t amount = std::stoll(c.text);
      std::memcpy(cell, &amount, sizeof amount);
    }
    TPyRef value(cursor.FieldToPython(cell, ptFloat, c.dataType, 0, 0));
    ASSERT_TRUE(value) << c.text << ": " << TakeError();
    // The lambda gives the class the short name D inside the expected expression, so the table can
    // write D('0.0000') without an import.
    TPyRef expected(EvalPython(std::string("(lambda D: ") + c.expected + ")(__import__('decimal').Decimal)"));
    ASSERT_TRUE(expected);
    EXPECT_EQ(Py_TYPE(value.Get()), Py_TYPE(expected.Get())) << c.text;
    // Equality would also accept Decimal('0') for Decimal('0.0000'). The comparison of the two
    // str() results that follows tells them apart.
    EXPECT_TRUE(PyEquals(value.Get(), expected.Get())) << c.text;
    // Same digits, same exponent: str() shows the scale is kept.
    EXPECT_EQ(PythonToText(TPyRef(PyObject_Str(value.Get())).Get()),
              PythonToText(TPyRef(PyObject_Str(expected.Get())).Get()));
  }

  // DATETIMEOFFSET at -08:00: an aware datetime with that offset.
  TSQLTimeStampOffset dto;
  dto.Year = 2024;
  dto.Month = 1;
  dto.Day = 2;
  dto.Hour = 3;
  dto.Minute = 4;
  dto.Second = 5;
  dto.Fractions = 123456;
  // The offset is given in minutes, -480 here. The other fields hold local time, so 03:04:05 at
  // -08:00 has to equal 11:04:05 in UTC, the value expected below.
  SetTimeZoneOffsetMinutes(dto, -8 * 60);
  TPyRef aware(cursor.FieldToPython(&dto, ptDateTime, dtSQLTimeStampOffset, 0, 0));
  ASSERT_TRUE(aware) << TakeError();
  TPyRef expected(EvalPython("datetime.datetime(2024, 1, 2, 11, 4, 5, 123456, datetime.timezone.utc)"));
  EXPECT_TRUE(PyEquals(aware.Get(), expected.Get()));
  TPyRef offset(PyObject_CallMethod(aware.Get(), "utcoffset", nullptr));
  TPyRef minus8(EvalPython("datetime.timedelta(hours=-8)"));
  ASSERT_TRUE(offset && minus8);
  EXPECT_TRUE(PyEquals(offset.Get(), minus8.Get()));
}

// ---- fields of the type fixture ---------------------------------------------------

class FixtureValues : public ::testing::Test {
 protected:
  // One server serves all tests of the suite, since starting it is shared work, while SetUp gives
  // each test its own connection. The tests only read the fixture or use a session's temporary
  // table.
  static void SetUpTestSuite() { server = new mstest::MSTestServer(std::vector<std::string>{}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ImportDecimalOnce();
    conn = mstest::Connect(*server);
  }
  void TearDown() override {
    // The test is needed because TearDown also runs after a SetUp that failed before conn was set.
    if (conn) conn->Disconnect();
  }

  // Opens `sql` on `rs` as the Python cursor sets its record set up.
  void OpenOn(TTDS7RecordSet& rs, const std::string& sql) {
    rs.SetConnection(conn.get());
    // ExactNumerics and the fetch-all property are set before Open, so that they apply when the
    // columns are described and the rows are read.
    rs.ExactNumerics = true;
    rs.SetProp(prFetchAll, Variant(true));
    rs.SetSQL(sql);
    rs.Open();
  }
  std::unique_ptr<TTDS7RecordSet> Open(const std::string& sql) {
    auto rs = std::make_unique<TTDS7RecordSet>();
    OpenOn(*rs, sql);
    return rs;
  }

  // Every column of the first row through the cursor's conversions, keyed
  // by name, as the fetch reads them.
  TPyRef FirstRow(TTDS7RecordSet& rs, ProbeCursor& cursor) {
    TPyRef row(PyDict_New());
    void* rec = nullptr;
    // The record buffer is allocated after Open, when the fields are known, and is paired with the
    // FreeRecBuf at the end. SetToBegin followed by GetNextRecord then loads the first row into
    // it.
    rs.AllocRecBuf(rec);
    rs.SetToBegin();
    rs.GetNextRecord(rec);
    EXPECT_FALSE(rs.GetEOF());
    TPythonModule* module = CurrentPythonModule();
    for (int i = 0; i < rs.Fields().Count(); ++i) {
      TFieldDesc& f = *rs.Fields()[i];
      if (f.Hidden) continue;
      TPyRef value;
      if (rs.GetNull(f, rec)) {
        value.Reset(PyNewRef(Py_None));
      } else {
        const auto* cr = dynamic_cast<TCRFieldDesc*>(&f);
        const void* data = static_cast<uint8_t*>(rec) + f.DataOffset;
        // Fields with a stored length keep it as a 16-bit number at Offset, and the data itself
        // starts at DataOffset. For the others the type fixes the size and 0 is passed.
        int64_t length = f.HasValueLen() ? Marshal::ReadUInt16(rec, f.Offset) : 0;
        uint16_t dataType = f.DataType();
        // A stored dtDateTime cell is read in place; a converter's one
        // comes in milliseconds and goes back to the stored form.
        if ((cr != nullptr && cr->MapConverter != nullptr) || dataType == dtDate || dataType == dtTime) {
          uint16_t len = 0;
          bool blank = false;
          // The cursor's own buffer receives the converted value. Its size is four times the field
          // length plus 64, so a field of length 10 gets 104 bytes, leaving room for a text form
          // longer than the stored one.
          uint8_t* buf = cursor.Buffer(static_cast<size_t>(f.GetLength()) * 4 + 64);
          rs.GetField(f, rec, buf, len, true, blank);
          data = buf;
          length = len;
          // The buffer now holds the converted value, so pointer, length and type are all replaced
          // together. Keeping the stored type would make FieldToPython read the new bytes by the
          // wrong layout.
          dataType = f.GetDataType();
          // Source and destination are the same buffer, so the value is rewritten in place before
          // FieldToPython sees it.
          if (dataType == dtDateTime) rs.PutDateToBuf(buf, buf, false, dfMSecs);
        }
        const TPythonType kind = module->GetKindByDataType(dataType, f.SubDataType());
        value.Reset(cursor.FieldToPython(data, kind, dataType, f.SubDataType(), length));
        if (!value) ADD_FAILURE() << f.Name << ": " << TakeError();
      }
      // The dict takes its own reference, so value can release its one at the end of the loop
      // body. A failed conversion was already reported and leaves the column out of the row.
      if (value) PyDict_SetItemString(row.Get(), f.Name.c_str(), value.Get());
    }
    // The copy shares the cache's blobs and variants: only the buffer goes.
    rs.FreeRecBuf(rec);
    return row;
  }

  // Runs `check` (Python, with the row as `row`) and expects no failure.
  void Check(PyObject* row, const std::string& check) {
    // PyImport_AddModule returns a borrowed reference, so main is not wrapped in a TPyRef. The row
    // reaches the script as an attribute of __main__ and is removed afterwards, so the next check
    // cannot pick up an old row.
    PyObject* main = PyImport_AddModule("__main__");
    ASSERT_NE(main, nullptr);
    PyObject_SetAttrString(main, "_p314_row", row);
    EXPECT_EQ(RunPython("import __main__\nrow = __main__._p314_row\n" + check), "");
    PyObject_DelAttrString(main, "_p314_row");
    PyErr_Clear();
  }

  static mstest::MSTestServer* server;
  std::unique_ptr<mstest::TestMSConnection> conn;
};

mstest::MSTestServer* FixtureValues::server = nullptr;

TEST_F(FixtureValues, ExactNumericsOffsetsVariantsAndXml) {
  ProbeCursor cursor;
  auto rs = Open("SELECT * FROM tavrin_type_fixture WHERE id = 1");
  TPyRef row = FirstRow(*rs, cursor);
  // same() compares the type as well as the value, since 214748.3647 as a float or True as 1
  // should not pass. The datetimes with an offset are checked through utcoffset too: c_dto_neg
  // must show 00:10 local time at minus 30 minutes.
  Check(row.Get(), R"(
from decimal import Decimal as D
import datetime as dt
def same(name, expected):
    got = row[name]
    assert type(got) is type(expected) and got == expected, (name, got, expected)
same('c_decimal', D('1234567890123456789012345678.0123456789'))
same('c_numeric', D('-12345678.90'))
same('c_money', D('-922337203685477.5808'))
same('c_smallmoney', D('214748.3647'))
same('c_int', -2147483648)
same('c_bigint', 9223372036854775807)
same('c_float', -1234.5678)
same('c_bit', True)
same('c_date', dt.date(1999, 12, 31))
same('c_time', dt.time(12, 34, 56, 123456))
same('c_datetime2', dt.datetime(2024, 2, 29, 13, 45, 30, 123456))
same('c_datetime', dt.datetime(2024, 2, 29, 13, 45, 30, 500000))
same('c_nvarchar', '\u03a9mega \u2248 \U0001d11e')
same('c_varbinary', b'\xde\xad\xbe\xef')
same('c_xml', '<a b="1">x</a>')
dto = row['c_dto']
assert dto.utcoffset() == -dt.timedelta(hours=3, minutes=30), dto
assert dto == dt.datetime(2024, 2, 29, 13, 45, 30, 123456, dt.timezone(-dt.timedelta(hours=3, minutes=30)))
neg = row['c_dto_neg']
assert neg.utcoffset() == -dt.timedelta(minutes=30), neg
assert (neg.hour, neg.minute) == (0, 10), neg
same('v_int', 42)
same('v_bigint', -9000000000)
same('v_varchar', 'caf\u00e9')
same('v_nvarchar', '\u03a9mega')
same('v_decimal', D('1234.567'))
same('v_money', D('12.3456'))
same('v_datetime', dt.datetime(2001, 2, 3, 4, 5, 6))
same('v_bit', True)
same('v_varbinary', b'\x01\x02\x03')
vdto = row['v_dto']
assert vdto.utcoffset() == -dt.timedelta(hours=5, minutes=45), vdto
)");
  // Closed explicitly, as the cursor does: the record set's own close frees
  // its XML blobs (its destructor alone would not, see the report).
  rs->Close();
}

TEST_F(FixtureValues, NullsComeBackAsNone) {
  ProbeCursor cursor;
  auto rs = Open("SELECT c_decimal, c_money, c_dto, c_xml, v_int FROM tavrin_type_fixture WHERE id = 2");
  TPyRef row = FirstRow(*rs, cursor);
  // all() is true for an empty dict, so the length check is what proves that the five columns were
  // really read.
  Check(row.Get(), "assert all(v is None for v in row.values()), row\nassert len(row) == 5, row\n");
  rs->Close();
}

TEST_F(FixtureValues, TypeCastRuleGivesTextAndClearingRemovesIt) {
  ProbeCursor cursor;
  // The cursor owns the record set here, because AddTypeCast and ClearTypeCast work on the set
  // attached to it. The downcast below is valid as the object was just created with that type.
  cursor.Attach(std::make_unique<TTDS7RecordSet>());
  auto& rs = static_cast<TTDS7RecordSet&>(*cursor.RecordSet());
  // The rule is added before Open. It names the column's database type, not a column, so c_numeric
  // becomes text while c_int keeps its number.
  cursor.AddTypeCast(msDecimal, dtString, -1);
  ASSERT_EQ(rs.MapRules().Count(), 1);
  OpenOn(rs, "SELECT c_numeric, c_int FROM tavrin_type_fixture WHERE id = 1");
  TPyRef row = FirstRow(rs, cursor);
  Check(row.Get(), "assert row['c_numeric'] == '-12345678.90', row\nassert row['c_int'] == -2147483648, row\n");
  rs.Close();

  // The set is closed before the rules change and then opened again with the same SQL, so the
  // columns are described anew without the rule and c_numeric comes back as a Decimal.
  cursor.ClearTypeCast();
  EXPECT_EQ(rs.MapRules().Count(), 0);
  rs.Open();
  row = FirstRow(rs, cursor);
  Check(row.Get(), "import decimal\nassert row['c_numeric'] == decimal.Decimal('-12345678.90'), row\n");
  rs.Close();
  // The returned unique_ptr is dropped at once, which destroys the record set here, before
  // TearDown disconnects the connection it points to.
  cursor.Detach();
}

// The cursor's own fetch of columns cast to dtDateTime, a rule no Python
// type names: the converters give the millisecond form, which the fetch
// turns back into the value form before the value is built. Text and time
// stamps on both sides of the float's day 0, a time alone and the ends of
// the range; text that is no date fails the row with DataError.
TEST_F(FixtureValues, CastToTheDateTimeFloatThroughTheFetch) {
  // The server's password is "Pw-<pid>-ms": nothing in it needs quoting.
  ASSERT_EQ(RunPython(Format("import sys, types\n"
                             "S = sys.modules['_casttest'] = types.ModuleType('_casttest')\n"
                             "S.con = tavrin.connect('Server=127.0.0.1;Port=%d;User ID=sa;Password=%s')\n"
                             "S.cur = S.con.cursor()\n",
                             server->Port(), server->Password.c_str())),
            "");
  TPyRef object(EvalPython("__import__('sys').modules['_casttest'].cur"));
  // The native cursor belongs to the Python object, and `object` keeps that alive while the
  // pointer is used.
  TPythonCursor* native = PythonCursorOf(object.Get());
  ASSERT_NE(native, nullptr);
  // The rules are tied to the column names t and s and added from C++ before the script selects
  // them. They stay on this cursor, so the script has to fetch through the same one.
  native->AddTypeCast("t", dtDateTime, -1);
  native->AddTypeCast("s", dtDateTime, -1);
  // Each value is stored twice, as text with three fraction digits and as DATETIME2(3), so both
  // columns must give the same datetime. Row 99 sorts last; its text fails the fetch, and the None
  // from the next fetchone shows that the failing row was consumed and is not delivered again.
  EXPECT_EQ(RunPython(R"py(
import sys, datetime as dt
S = sys.modules['_casttest']
cur = S.cur
D = dt.datetime
values = [D(1, 1, 1), D(1899, 12, 29, 23, 59, 59, 999000), D(1899, 12, 30), D(1899, 12, 30, 10, 30, 15, 250000),
          D(1900, 1, 1, 0, 0, 0, 1000), D(2024, 2, 29, 13, 45, 30, 123000), D(9999, 12, 31, 23, 59, 59, 999000)]
cur.execute("CREATE TABLE #dt (i INT, t VARCHAR(30), s DATETIME2(3))")
cur.executemany("INSERT INTO #dt VALUES (:i, :t, :s)",
                [(i, v.isoformat(sep=' ', timespec='milliseconds'), v) for i, v in enumerate(values)])
cur.execute("INSERT INTO #dt VALUES (99, 'no date', NULL)")
cur.execute("SELECT t, s FROM #dt ORDER BY i")
for v in values:
    row = cur.fetchone()
    assert row == (v, v), (row, v)
try:
    cur.fetchone()
    raise AssertionError('no error')
except tavrin.DataError as e:
    assert str(e) == 'Field: t\r\nno date is an invalid date or time value', str(e)
assert cur.fetchone() is None
S.con.close()
)py"),
            "");
  // Removes the helper module from sys.modules, so that its connection and cursor are not kept for
  // the rest of the process.
  EXPECT_EQ(RunPython("import sys\nsys.modules.pop('_casttest')\n"), "");
}

}  // namespace
}  // namespace tavrin

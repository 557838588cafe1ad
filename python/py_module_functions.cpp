// The module functions: `connect` (hands its arguments to the connection
// type), the DB-API date, time and ticks constructors, `Binary`; their doc
// texts; and the module-wide text format settings installed at load.
// Native failures of the date and time constructors become ProgrammingError;
// values the datetime constructors refuse raise their own ValueError.
#include "python/py_module_functions.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>

#include "base/rtl_sysutils.h"
#include "python/py_errors.h"
#include "python/py_module.h"

namespace tavrin {

namespace {

// The process's number and date text settings, installed when the library
// loads: every conversion to and from text in the library uses them.
[[maybe_unused]] const bool gFormatSettingsInstalled = [] {
  // Starting from the settings in force keeps the fields that are not set below. With these values
  // a date reads 2024-03-05 and a time reads 14:07:09.
  TFormatSettings fs = DefaultFormatSettings();
  fs.DecimalSeparator = '.';
  fs.ThousandSeparator = ' ';
  fs.DateSeparator = '-';
  fs.TimeSeparator = ':';
  fs.ShortDateFormat = "yyyy-mm-dd";
  fs.LongTimeFormat = "hh:mm:ss";
  SetDefaultFormatSettings(fs);
  return true;
}();

const char kTitle[] = "tavrin - a DB-API 2.0 interface to Microsoft SQL Server";

const char kModuleDoc[] =
    "tavrin is a DB-API 2.0 module for Microsoft SQL\r\n"
    "Server. It connects to the server directly over TCP/IP, without a database\r\n"
    "client library, and supports encrypted communication with TLS, SSH tunnelling\r\n"
    "and HTTP tunnelling.";

const char kConnectDoc[] =
    "connect(connection string|connection parameters)\r\n"
    "\r\n"
    "Opens a connection to SQL Server and returns a connection object. The\r\n"
    "connection string has the form \"parameter=value;parameter=value\"; the same\r\n"
    "parameters may be given as keyword arguments.\r\n"
    "\r\n"
    "Parameters:\r\n"
    "    Server         - the server name or address, with an optional instance name\r\n"
    "    Port           - the TCP port (default 1433)\r\n"
    "    UserId         - the login name\r\n"
    "    Password       - the login password\r\n"
    "    Database       - the database to connect to\r\n"
    "    PoolId         - the connection pool to take the connection from\r\n"
    "    DisablePooling - True or False (default False)";

// Indexed by TPythonDocIndex, so the order must follow that enum. The size is fixed by
// PythonDocCount: an index added there without a text here still compiles and leaves a null entry,
// which PythonDocText would hand out.
const char* const kDocs[PythonDocCount] = {
    kModuleDoc,
    kConnectDoc,
    "Date(year, month, day)\r\n\r\nReturns a datetime.date of the given year, month and day.",
    "Time(hour, minute, second[, timezone])\r\n\r\nReturns a datetime.time; second may carry a "
    "fraction, rounded to microseconds.",
    "Timestamp(year, month, day[, hour[, minute[, second[, timezone]]]])\r\n\r\nReturns a "
    "datetime.datetime; second may carry a fraction, rounded to microseconds.",
    "DateFromTicks(ticks)\r\n\r\nReturns the local datetime.date of ticks seconds since the epoch.",
    "TimeFromTicks(ticks)\r\n\r\nReturns the local datetime.time of ticks seconds since the epoch.",
    "TimestampFromTicks(ticks)\r\n\r\nReturns the local datetime.datetime of ticks seconds since "
    "the epoch.",
    "Binary(value)\r\n\r\nReturns a binary object holding the bytes of value (str as UTF-8, or any "
    "object that exports a contiguous buffer).",
};

// The datetime holder of the current module; null with a Python error set
// when the module has none.
const TPythonDateTime_CAPI* DateTimeTypes() {
  TPythonModule* module = CurrentPythonModule();
  const TPythonDateTime_CAPI* holder = module != nullptr ? module->DateTime() : nullptr;
  // All three types are checked together, so a caller that gets a holder can use each of them
  // without a test of its own, and a caller that gets null only has to return null.
  if (holder == nullptr || holder->DateType() == nullptr || holder->TimeType() == nullptr ||
      holder->DateTimeType() == nullptr) {
    ModuleErrorHandler().RaiseByName("ProgrammingError", "the datetime types are not available");
    return nullptr;
  }
  return holder;
}

// `tz` is borrowed and may be null. The two calls differ because a null pointer cannot be passed
// through the "O" format; an explicit None is passed on like any other object. For 12.25 seconds
// the type receives 12 and 250000.
PyObject* MakeTime(const TPythonDateTime_CAPI& dt, int hour, int minute, double second, PyObject* tz) {
  const TSecondsSplit s = SplitSeconds(second);
  if (tz != nullptr)
    return PyObject_CallFunction(dt.TimeType(), "iiiiO", hour, minute, s.Seconds, s.Microseconds, tz);
  return PyObject_CallFunction(dt.TimeType(), "iiii", hour, minute, s.Seconds, s.Microseconds);
}

enum class TicksResult { Date, Time, DateTime };

// Shared body of the three ticks constructors. Parsing stays outside the guarded call, so a wrong
// argument keeps the error that PyArg_ParseTuple set.
PyObject* FromTicks(PyObject* args, TicksResult result) {
  double ticks = 0;
  if (!PyArg_ParseTuple(args, "d", &ticks)) return nullptr;
  // TicksToLocal reports a bad value by throwing, and a C++ exception must not travel through the
  // interpreter's C frames. The guard turns it into a Python error and the null result.
  return GuardedCall(ModuleErrorHandler(), "ProgrammingError", static_cast<PyObject*>(nullptr),
                     [&]() -> PyObject* {
                       const TPythonDateTime_CAPI* dt = DateTimeTypes();
                       if (dt == nullptr) return nullptr;
                       const TLocalTicks l = TicksToLocal(ticks);
                       switch (result) {
                         case TicksResult::Date:
                           return PyObject_CallFunction(dt->DateType(), "iii", l.Year, l.Month, l.Day);
                         case TicksResult::Time:
                           return PyObject_CallFunction(dt->TimeType(), "iiii", l.Hour, l.Minute, l.Second,
                                                        l.Microsecond);
                         // Leaves the switch for the return below it, so every path through the
                         // lambda ends in a return.
                         case TicksResult::DateTime:
                           break;
                       }
                       return PyObject_CallFunction(dt->DateTimeType(), "iiiiiii", l.Year, l.Month, l.Day,
                                                    l.Hour, l.Minute, l.Second, l.Microsecond);
                     });
}

}  // namespace

const char* PythonDocText(int index) noexcept {
  // Both bounds are tested because callers pass a plain int, which can also be negative.
  return index >= 0 && index < PythonDocCount ? kDocs[index] : "";
}

const char* PythonModuleTitle() noexcept { return kTitle; }

// For 2.4 the difference is about 0.4 and the floor, 2, is returned; for 2.6 the result is 3.
// Working from the floor makes negative values follow the same path: -2.6 has floor -3 and
// difference 0.4, which gives -3.
double RoundHalfEven(double value) noexcept {
  const double floor = std::floor(value);
  const double diff = value - floor;
  if (diff < 0.5) return floor;
  if (diff > 0.5) return floor + 1;
  // Exactly halfway, the even neighbour wins: 2.5 gives 2 and 3.5 gives 4. For -2.5 the floor is
  // -3, fmod returns -1, so the result is -2.
  return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

TSecondsSplit SplitSeconds(double second) noexcept {
  // Out of range (or NaN): -1, which datetime refuses with its own error.
  if (!(second >= static_cast<double>(INT_MIN) && second < static_cast<double>(INT_MAX))) return {-1, 0};
  // Floor rather than a cast, which would cut toward zero: -0.25 becomes -1 and 750000, so the
  // microseconds never come out negative and the type refuses the -1.
  const double whole = std::floor(second);
  return {static_cast<int>(whole), static_cast<int>(RoundHalfEven((second - whole) * 1000000.0))};
}

TLocalTicks TicksToLocal(double ticks) {
  // time_t is 64-bit here; the bound keeps the conversion defined and far
  // beyond any year the datetime types accept.
  constexpr double kLimit = 1e17;
  // The test is written as a negated range because every comparison with NaN is false; NaN
  // therefore fails here too instead of reaching the cast.
  if (!(ticks > -kLimit && ticks < kLimit)) throw EConvertError("ticks value out of range");
  // Flooring keeps the fraction at or above zero for moments before the epoch: -1.5 becomes -2
  // whole seconds and 500000 microseconds.
  const double whole = std::floor(ticks);
  const time_t t = static_cast<time_t>(whole);
  struct tm local {};
  // The offset is the one in effect at the converted instant (daylight
  // saving included), as localtime_r gives it.
  if (localtime_r(&t, &local) == nullptr) throw EConvertError("ticks value out of range");
  // The fraction is taken from the double itself, as time_t has none. For present-day ticks,
  // around 1.7e9, neighbouring doubles lie about 0.24 microseconds apart, so whole microseconds
  // can still be told apart.
  const int us = static_cast<int>(RoundHalfEven((ticks - whole) * 1000000.0));
  // tm_year counts from 1900 and tm_mon from 0: 124 and 2 stand for March 2024.
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
          local.tm_min,         local.tm_sec,     us};
}

PyObject* PythonConnect(PyObject*, PyObject* args, PyObject* kwds) {
  TPythonModuleType* type = PythonModuleType();
  // A missing module type and a missing connection type end in the same error below.
  TPythonObjectType* connection = type != nullptr ? type->ConnectionType() : nullptr;
  if (connection == nullptr) {
    ModuleErrorHandler().RaiseByName("NotSupportedError", "connect is not available");
    return nullptr;
  }
  // Calling the type object runs its construction with the caller's own arguments, so they are
  // checked there and not here. `kwds` may be null, which PyObject_Call accepts.
  return PyObject_Call(reinterpret_cast<PyObject*>(connection->TypeRecord()), args, kwds);
}

PyObject* PythonDate(PyObject*, PyObject* args) {
  int year = 0, month = 0, day = 0;
  // Only the count and the int conversion are checked here. The range is left to datetime.date, so
  // Date(2024, 2, 30) ends in its ValueError.
  if (!PyArg_ParseTuple(args, "iii", &year, &month, &day)) return nullptr;
  const TPythonDateTime_CAPI* dt = DateTimeTypes();
  if (dt == nullptr) return nullptr;
  return PyObject_CallFunction(dt->DateType(), "iii", year, month, day);
}

PyObject* PythonTime(PyObject*, PyObject* args) {
  int hour = 0, minute = 0;
  double second = 0;
  PyObject* tz = nullptr;
  // The "d" format takes an int as well as a float. `tz` stays null when it is left out, which is
  // how MakeTime tells the two cases apart.
  if (!PyArg_ParseTuple(args, "iid|O", &hour, &minute, &second, &tz)) return nullptr;
  const TPythonDateTime_CAPI* dt = DateTimeTypes();
  if (dt == nullptr) return nullptr;
  return MakeTime(*dt, hour, minute, second, tz);
}

PyObject* PythonTimestamp(PyObject*, PyObject* args) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0;
  PyObject* tz = nullptr;
  // Arguments after the day are positional and optional from the right, so a time zone needs hour,
  // minute and second before it. Those left out keep their zeros: Timestamp(2024, 3, 5) is
  // midnight.
  if (!PyArg_ParseTuple(args, "iii|iidO", &year, &month, &day, &hour, &minute, &second, &tz)) return nullptr;
  const TPythonDateTime_CAPI* dt = DateTimeTypes();
  if (dt == nullptr) return nullptr;
  const TSecondsSplit s = SplitSeconds(second);
  if (tz != nullptr)
    return PyObject_CallFunction(dt->DateTimeType(), "iiiiiiiO", year, month, day, hour, minute, s.Seconds,
                                 s.Microseconds, tz);
  return PyObject_CallFunction(dt->DateTimeType(), "iiiiiii", year, month, day, hour, minute, s.Seconds,
                               s.Microseconds);
}

PyObject* PythonDateFromTicks(PyObject*, PyObject* args) { return FromTicks(args, TicksResult::Date); }
PyObject* PythonTimeFromTicks(PyObject*, PyObject* args) { return FromTicks(args, TicksResult::Time); }
PyObject* PythonTimestampFromTicks(PyObject*, PyObject* args) { return FromTicks(args, TicksResult::DateTime); }

PyObject* PythonBinaryFunction(PyObject*, PyObject* args) {
  TPythonModuleType* type = PythonModuleType();
  TPythonObjectType* binary = type != nullptr ? type->BinaryType() : nullptr;
  if (binary == nullptr) {
    PyErr_SetString(PyExc_SystemError, "the binary type is not ready");
    return nullptr;
  }
  // The argument tuple goes on unchanged, so the binary type itself decides how many values it
  // takes.
  return PyObject_Call(reinterpret_cast<PyObject*>(binary->TypeRecord()), args, nullptr);
}

}  // namespace tavrin

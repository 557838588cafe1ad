// The module's functions (the DB-API constructors and `connect`), their doc
// texts and the module documentation, and the pure date arithmetic behind
// them (seconds split, half-to-even microseconds, ticks to local time).
#pragma once

#include "python/py_object.h"

#include <cstdint>

namespace tavrin {

// Positions of the doc texts the module's function table uses.
enum TPythonDocIndex : int {
  pdiModule = 0,
  pdiConnect,
  pdiDate,
  pdiTime,
  pdiTimestamp,
  pdiDateFromTicks,
  pdiTimeFromTicks,
  pdiTimestampFromTicks,
  pdiBinary,
  PythonDocCount
};
// The doc text at `index`; empty for an index outside the table.
const char* PythonDocText(int index) noexcept;
// The title line of the module's doc.
const char* PythonModuleTitle() noexcept;

// Module functions (the flags of each are in the function table).
PyObject* PythonConnect(PyObject* module, PyObject* args, PyObject* kwds);
PyObject* PythonDate(PyObject* module, PyObject* args);
PyObject* PythonTime(PyObject* module, PyObject* args);
PyObject* PythonTimestamp(PyObject* module, PyObject* args);
PyObject* PythonDateFromTicks(PyObject* module, PyObject* args);
PyObject* PythonTimeFromTicks(PyObject* module, PyObject* args);
PyObject* PythonTimestampFromTicks(PyObject* module, PyObject* args);
PyObject* PythonBinaryFunction(PyObject* module, PyObject* args);

// A seconds value split into whole seconds (the largest integer not above
// it) and microseconds (the rest times 10^6, to the nearest integer, halves
// to even; may reach 1000000). A value that is not finite or lies outside
// the int range gives second -1, which the time constructors refuse.
struct TSecondsSplit {
  int Seconds;
  int Microseconds;
};
TSecondsSplit SplitSeconds(double second) noexcept;
// Nearest integer, halves to the even neighbour, whatever the rounding mode.
double RoundHalfEven(double value) noexcept;

// Local date and time of `ticks` seconds after 1970-01-01 00:00:00 UTC: the
// whole seconds floored, the offset that of the converted instant. Raises
// EConvertError when the value cannot be converted.
struct TLocalTicks {
  int Year, Month, Day, Hour, Minute, Second, Microsecond;
};
TLocalTicks TicksToLocal(double ticks);

}  // namespace tavrin

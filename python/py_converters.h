// The Python layer's converters and binding rules: the time-of-day records
// of data types 251 (dtPythonTime) and 252 (dtTimeStampTime), their text
// converters registered into the provider's converter manager, and the
// rules that refine a parameter's data type from the Python value itself
// (str as Unicode text, aware datetimes with their offset, times with all
// seven fraction digits), and the checks that refuse a parameter value
// the server types cannot hold.
//
// Invariants: a converter that fails leaves its destination untouched
// (except where IgnoreConvertErrors asks for the zero value) and reports a
// status other than csSuccess; fractions are microseconds throughout and
// SourceScale digits of them are kept, never rounded.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "memdata/data_types.h"
#include "memdata/shared_object.h"
#include "python/py_object.h"
#include "typemap/data_converters.h"

namespace tavrin {

class TBlob;
class TConverterManager;
class TParamDesc;

// Data type 251: a time of day.
struct TPythonTime {
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint32_t Fractions = 0;  // microseconds
};

class TPythonDataConverters : public TDataConverters {
 public:
  static TConvertStatus PythonTimeToText(TConvertInfo& ConvertInfo);
  static TConvertStatus TextToPythonTime(TConvertInfo& ConvertInfo);
  static TConvertStatus TimeStampTimeToText(TConvertInfo& ConvertInfo);
  static TConvertStatus TextToTimeStampTime(TConvertInfo& ConvertInfo);
  static TConvertStatus TimeStampTimeToWideText(TConvertInfo& ConvertInfo);
  static TConvertStatus WideTextToTimeStampTime(TConvertInfo& ConvertInfo);
  // A time stamp and its time of day (252): the same layout, copied.
  static TConvertStatus CopyTimeStamp(TConvertInfo& ConvertInfo);
};

class TPythonConverterManager {
 public:
  // Adds the on-demand converters between text and 251 / 252, and between
  // a time stamp and 252 (a cast of a date-time column to datetime.time).
  static void Register(TConverterManager& manager);
};

// ---------------------------------------------------------------------------
// Binding rules the cursor applies on top of the module's kind table.

// True for a datetime.datetime or datetime.time whose utcoffset() is not None.
bool IsAwarePythonValue(PyObject* value);

// The data type of the value itself (what PythonToValue writes): an aware
// datetime is dtSQLTimeStampOffset; otherwise `dataType` unchanged.
uint16_t PythonValueDataType(PyObject* value, TPythonType kind, uint16_t dataType);

// The data type a parameter takes when its type comes from its values:
// str text as Unicode (dtWideString, or dtWideMemo for a memo), aware
// datetimes as dtSQLTimeStampOffset; otherwise `dataType` unchanged.
uint16_t PythonParamDataType(PyObject* value, TPythonType kind, uint16_t dataType);

// Per-type set-up of a parameter whose type came from its values: time
// stamps and offsets carry scale 7 (no fraction digit lost).
void PreparePythonParam(TParamDesc& param, uint16_t dataType);

// ---------------------------------------------------------------------------
// Parameter values the server cannot hold. Each check raises the DataError
// EPythonDbApiError naming the value, before anything is sent, so a value
// is never cut, rounded or replaced on its way: an int outside the 64-bit
// range, a float NaN or infinity, a Decimal that is not finite or needs a
// precision or scale above 38, a str that is no Unicode text (a lone
// surrogate) and text or bytes beyond the 2 GB a value can carry.

// Checks `value` of `kind` and returns its size in bytes: the UTF-8 length
// of a str, the length of bytes-like values, 0 for the other kinds.
int64_t CheckedPythonParamSize(PyObject* value, TPythonType kind);

// A wide blob that reads a str's text in place (TPythonTextBlob), for a
// text parameter of any size; DataError when its UTF-16 passes 2 GB.
TSharedRef<TBlob> NewPythonTextBlob(PyObject* value);

// The bytes of a bytes, bytearray or contiguous memoryview (no copy): valid
// while the object lives unchanged, which holds for the span of a binding.
const char* PythonBytesData(PyObject* value, Py_ssize_t& size);

}  // namespace tavrin

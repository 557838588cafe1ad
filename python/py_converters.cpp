// Converters between text and the Python layer's two time-of-day data types
// (251 dtPythonTime, 252 dtTimeStampTime), their registration, and the
// binding rules that refine a parameter's type from its Python value.
//
// A time text is parsed as "date time": a text with no blank gets today's
// date in front, so a bare "12:34:56.5" reads as a time of today. Written
// text is the long time form, then "." and the first SourceScale digits of
// the six-digit fraction, so a value's scale goes through unchanged.
#include "python/py_converters.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "access/param_desc.h"
#include "base/encoding.h"
#include "base/rtl_datetime.h"
#include "base/rtl_sysutils.h"
#include "memdata/blob.h"
#include "memdata/sql_timestamp.h"
#include "python/py_errors.h"
#include "python/py_module.h"
#include "python/py_text_blob.h"
#include "typemap/converter_manager.h"

namespace tavrin {

namespace {

using Prim = TDataConverterPrimitives;

const TFormatSettings& SettingsOf(const TConvertInfo& c) {
  return c.FormatSettings != nullptr ? *c.FormatSettings : DefaultFormatSettings();
}

std::string AnsiSource(const TConvertInfo& c) {
  const char* p = static_cast<const char*>(c.Source);
  if (p == nullptr) return {};
  if (c.SourceLen < 0) return std::string(p);
  return std::string(p, static_cast<size_t>(c.SourceLen));
}

std::string WideSource(const TConvertInfo& c) {
  const auto* p = static_cast<const WideChar*>(c.Source);
  if (p == nullptr) return {};
  size_t n = 0;
  if (c.SourceLen < 0) {
    while (p[n] != 0) ++n;
  } else {
    n = static_cast<size_t>(c.SourceLen);
  }
  return Utf8EncodeWide(p, n);
}

// Today's date in the local calendar.
TDateTime Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// Text (trimmed) as a time stamp: "date time", or today's date and the time.
bool ParseTimeText(const std::string& source, const TFormatSettings& fs, TSQLTimeStamp& value) {
  std::string text = Trim(source);
  if (text.find(' ') == std::string::npos) text = FormatDateTime(fs.ShortDateFormat, Today(), fs) + " " + text;
  try {
    return Prim::ParseDateTimeText(text, fs.ShortDateFormat + " " + fs.LongTimeFormat, value);
  } catch (const EConvertError&) {
    return false;
  }
}

// "." and the first `scale` digits of the six-digit fraction; empty for scale 0.
std::string FractionText(uint32_t fractions, int32_t scale) {
  if (scale <= 0) return {};
  std::string digits = std::to_string(fractions % 1000000u);
  digits.insert(0, 6 - digits.size(), '0');
  return "." + digits.substr(0, static_cast<size_t>(std::min<int32_t>(scale, 6)));
}

TConvertStatus Overflowed(TConvertStatus status) { return status == csStringTruncated ? csValueOverflow : status; }

TConvertStatus PutAnsi(TConvertInfo& c, const std::string& text) {
  int32_t sourceLen = static_cast<int32_t>(text.size());
  return Overflowed(Prim::CopyAnsiToBuffer(text.c_str(), 0, sourceLen, c.Dest, c.DestOffset, c.DestLen,
                                           c.IgnoreConvertErrors));
}

TConvertStatus PutWide(TConvertInfo& c, const std::string& text) {
  const WideString wide = Utf8DecodeToWide(text);
  int32_t sourceLen = static_cast<int32_t>(wide.size());
  return Overflowed(Prim::CopyWideToBuffer(wide.c_str(), 0, sourceLen, c.Dest, c.DestOffset, c.DestLen,
                                           c.IgnoreConvertErrors));
}

TConvertStatus TextToStampTime(TConvertInfo& c, const std::string& text) {
  TSQLTimeStamp value;
  if (!ParseTimeText(text, SettingsOf(c), value)) {
    if (c.IgnoreConvertErrors) {
      const TSQLTimeStamp zero = DateTimeToSQLTimeStamp(0.0);
      std::memcpy(c.Dest, &zero, sizeof zero);
    }
    return csInvalidDateTimeValue;
  }
  std::memcpy(c.Dest, &value, sizeof value);
  return csSuccess;
}

// The time part of a 252 value as text (the date and its blank dropped).
std::string StampTimeText(const TConvertInfo& c) {
  TSQLTimeStamp value;
  std::memcpy(&value, c.Source, sizeof value);
  const TFormatSettings& fs = SettingsOf(c);
  std::string text = SQLTimeStampToStr(Prim::CheckAMPMFormat(c.Format, c.DestLen), value, fs);
  if (value.Hour == 0 && value.Minute == 0 && value.Second == 0 && value.Fractions == 0)
    text += " " + FormatDateTime(fs.LongTimeFormat, 0.0, fs);
  text += FractionText(value.Fractions, c.SourceScale);
  const size_t blank = text.find(' ');
  if (blank != std::string::npos) text = Trim(text.substr(blank + 1));
  return text;
}

}  // namespace

TConvertStatus TPythonDataConverters::TextToPythonTime(TConvertInfo& c) {
  TSQLTimeStamp value;
  if (!ParseTimeText(AnsiSource(c), SettingsOf(c), value)) return csInvalidDateTimeValue;
  TPythonTime time;
  time.Hour = value.Hour;
  time.Minute = value.Minute;
  time.Second = value.Second;
  time.Fractions = value.Fractions;
  std::memcpy(c.Dest, &time, sizeof time);
  return csSuccess;
}

TConvertStatus TPythonDataConverters::PythonTimeToText(TConvertInfo& c) {
  TPythonTime time;
  std::memcpy(&time, c.Source, sizeof time);
  TDateTime value = 0.0;
  if (time.Hour > 23 || time.Minute > 59 || time.Second > 59 ||
      !TryEncodeTime(time.Hour, time.Minute, time.Second, 0, value))
    return csInvalidDateTimeValue;
  const TFormatSettings& fs = SettingsOf(c);
  const std::string text = FormatDateTime(fs.LongTimeFormat, value, fs) + FractionText(time.Fractions, c.SourceScale);
  return PutAnsi(c, text);
}

TConvertStatus TPythonDataConverters::TextToTimeStampTime(TConvertInfo& c) {
  return TextToStampTime(c, AnsiSource(c));
}

TConvertStatus TPythonDataConverters::WideTextToTimeStampTime(TConvertInfo& c) {
  return TextToStampTime(c, WideSource(c));
}

TConvertStatus TPythonDataConverters::TimeStampTimeToText(TConvertInfo& c) {
  try {
    return PutAnsi(c, StampTimeText(c));
  } catch (const EConvertError&) {
    return csInvalidDateTimeValue;
  }
}

TConvertStatus TPythonDataConverters::TimeStampTimeToWideText(TConvertInfo& c) {
  try {
    return PutWide(c, StampTimeText(c));
  } catch (const EConvertError&) {
    return csInvalidDateTimeValue;
  }
}

TConvertStatus TPythonDataConverters::CopyTimeStamp(TConvertInfo& c) {
  std::memcpy(c.Dest, c.Source, sizeof(TSQLTimeStamp));
  return csSuccess;
}

void TPythonConverterManager::Register(TConverterManager& manager) {
  using C = TPythonDataConverters;
  manager.AddOnDemandConverter(dtPythonTime, dtString, &C::PythonTimeToText, &C::TextToPythonTime);
  manager.AddOnDemandConverter(dtString, dtPythonTime, &C::TextToPythonTime, &C::PythonTimeToText);
  manager.AddOnDemandConverter(dtTimeStampTime, dtString, &C::TimeStampTimeToText, &C::TextToTimeStampTime);
  manager.AddOnDemandConverter(dtString, dtTimeStampTime, &C::TextToTimeStampTime, &C::TimeStampTimeToText);
  manager.AddOnDemandConverter(dtTimeStampTime, dtWideString, &C::TimeStampTimeToWideText,
                               &C::WideTextToTimeStampTime);
  manager.AddOnDemandConverter(dtWideString, dtTimeStampTime, &C::WideTextToTimeStampTime,
                               &C::TimeStampTimeToWideText);
  // Longer texts are held as the Ext forms (the cell holds a pointer): the
  // stamp converters read them, and 252 is a stamp.
  manager.AddOnDemandConverter(dtExtString, dtTimeStampTime, &C::ExtStringToSQLTimeStamp,
                               &C::SQLTimeStampToExtString);
  manager.AddOnDemandConverter(dtExtWideString, dtTimeStampTime, &C::ExtWideStringToSQLTimeStamp,
                               &C::SQLTimeStampToExtWideString);
  manager.AddOnDemandConverter(dtSQLTimeStamp, dtTimeStampTime, &C::CopyTimeStamp, &C::CopyTimeStamp);
}

// ---------------------------------------------------------------------------
// Binding rules

bool IsAwarePythonValue(PyObject* value) {
  if (value == nullptr) return false;
  const TPythonType kind = GetPythonValueKind(value);
  if (kind != ptDateTime && kind != ptTime) return false;
  TPyRef offset(PyObject_CallMethod(value, "utcoffset", nullptr));
  if (!offset) throw EPythonError("utcoffset() failed");
  return offset.Get() != Py_None;
}

uint16_t PythonValueDataType(PyObject* value, TPythonType kind, uint16_t dataType) {
  if (kind == ptDateTime && IsAwarePythonValue(value)) return dtSQLTimeStampOffset;
  return dataType;
}

uint16_t PythonParamDataType(PyObject* value, TPythonType kind, uint16_t dataType) {
  if (kind == ptUnicode) {
    // No character is lost to the server's code page.
    if (dataType == dtString) return dtWideString;
    if (dataType == dtMemo) return dtWideMemo;
  }
  return PythonValueDataType(value, kind, dataType);
}

void PreparePythonParam(TParamDesc& param, uint16_t dataType) {
  if (dataType == dtSQLTimeStamp || dataType == dtSQLTimeStampOffset) param.SetScale(7);
}

// ---------------------------------------------------------------------------
// Values the server cannot hold

namespace {

// SQL Server's DECIMAL holds at most 38 digits, at most 38 of them after
// the point; a MAX value at most 2**31 - 1 bytes.
constexpr int64_t kMaxDecimalDigits = 38;
constexpr int64_t kMaxValueBytes = 0x7FFFFFFF;

[[noreturn]] void RefuseValue(const std::string& message) { throw EPythonDbApiError("DataError", message); }

// str of a value for a message, cut short: the message names the value
// without carrying a value of any size along.
std::string ValueText(PyObject* value) {
  constexpr size_t kLongest = 60;
  TPyRef repr(PyObject_Str(value));
  if (!repr) {
    PyErr_Clear();  // e.g. an int too long for its decimal text
    return "<" + std::string(Py_TYPE(value)->tp_name) + " value>";
  }
  std::string text = PythonToText(repr.Get());
  if (text.size() > kLongest) text = text.substr(0, kLongest) + "...";
  return text;
}

void CheckLong(PyObject* value) {
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(value, &overflow);
  if (PyErr_Occurred()) throw EPythonError("int conversion failed");
  if (overflow != 0) RefuseValue(Format("int value %s is out of the 64-bit integer range", ValueText(value).c_str()));
}

void CheckFloat(PyObject* value) {
  const double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) throw EPythonError("float conversion failed");
  if (!std::isfinite(v)) RefuseValue(Format("float value %s is not a finite number", ValueText(value).c_str()));
}

// Precision and scale the way the server counts them: 0.001 has scale 3
// and precision 3, 1E+3 precision 4 and scale 0.
void CheckDecimal(PyObject* value) {
  TPyRef parts(PyObject_CallMethod(value, "as_tuple", nullptr));
  if (!parts) throw EPythonError("Decimal.as_tuple() failed");
  PyObject* digits = PyTuple_Check(parts.Get()) && PyTuple_GET_SIZE(parts.Get()) == 3
                         ? PyTuple_GET_ITEM(parts.Get(), 1) : nullptr;
  PyObject* exponent = digits != nullptr ? PyTuple_GET_ITEM(parts.Get(), 2) : nullptr;
  if (digits == nullptr || !PyTuple_Check(digits)) throw Exception("unexpected Decimal.as_tuple() result");
  // NaN and the infinities have a text exponent ('n', 'N', 'F').
  if (!PyLong_Check(exponent))
    RefuseValue(Format("Decimal value %s is not a finite number", ValueText(value).c_str()));
  const int64_t count = PyTuple_GET_SIZE(digits);
  const long long exp = PyLong_AsLongLong(exponent);
  if (exp == -1 && PyErr_Occurred()) throw EPythonError("Decimal exponent");
  const int64_t scale = exp < 0 ? -static_cast<int64_t>(exp) : 0;
  const int64_t precision = exp < 0 ? std::max(count, scale) : count + exp;
  if (scale > kMaxDecimalDigits)
    RefuseValue(Format("Decimal value %s needs a scale of %lld, above 38", ValueText(value).c_str(),
                       static_cast<long long>(scale)));
  if (precision > kMaxDecimalDigits)
    RefuseValue(Format("Decimal value %s needs %lld digits of precision, above 38", ValueText(value).c_str(),
                       static_cast<long long>(precision)));
}

// The UTF-8 length of a str, counted from its code points: asking the
// interpreter for the UTF-8 would keep a copy of it inside the str for as
// long as the str lives, and a memo never needs one.
int64_t CheckedTextSize(PyObject* value) {
  if (PyUnicode_READY(value) < 0) throw EPythonError("str");
  const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
  if (PyUnicode_IS_ASCII(value)) return length;
  const int kind = PyUnicode_KIND(value);
  const void* data = PyUnicode_DATA(value);
  int64_t size = 0;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF)
      RefuseValue(Format("str value holds a lone surrogate at index %lld", static_cast<long long>(i)));
    size += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return size;
}

void CheckValueBytes(int64_t size, const char* what) {
  if (size > kMaxValueBytes)
    RefuseValue(Format("%s value of %lld bytes is above the 2147483647 bytes a value can hold", what,
                       static_cast<long long>(size)));
}

}  // namespace

TSharedRef<TBlob> NewPythonTextBlob(PyObject* value) {
  if (PyUnicode_READY(value) < 0) throw EPythonError("str");
  const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
  int64_t units = length;
  if (PyUnicode_KIND(value) == PyUnicode_4BYTE_KIND) {
    const void* data = PyUnicode_DATA(value);
    for (Py_ssize_t i = 0; i < length; ++i)
      if (PyUnicode_READ(PyUnicode_4BYTE_KIND, data, i) >= 0x10000) ++units;  // a surrogate pair
  }
  CheckValueBytes(units * 2, "str");
  return MakeShared<TPythonTextBlob>(value, static_cast<int32_t>(units * 2));
}

const char* PythonBytesData(PyObject* value, Py_ssize_t& size) {
  if (PyBytes_Check(value)) {
    size = PyBytes_GET_SIZE(value);
    return PyBytes_AS_STRING(value);
  }
  if (PyByteArray_Check(value)) {
    size = PyByteArray_GET_SIZE(value);
    return PyByteArray_AS_STRING(value);
  }
  // A memoryview: its own export holds the memory for as long as it lives,
  // so the view taken here can go at once.
  Py_buffer view;
  if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) < 0) {
    PyErr_Clear();
    RefuseValue(Format("%s value has no contiguous bytes", Py_TYPE(value)->tp_name));
  }
  size = view.len;
  const char* data = static_cast<const char*>(view.buf);
  PyBuffer_Release(&view);
  return data;
}

int64_t CheckedPythonParamSize(PyObject* value, TPythonType kind) {
  switch (kind) {
    case ptLong: CheckLong(value); return 0;
    case ptFloat: CheckFloat(value); return 0;
    case ptDecimal: CheckDecimal(value); return 0;
    case ptUnicode: {
      const int64_t size = CheckedTextSize(value);
      CheckValueBytes(size, "str");
      return size;
    }
    case ptBytes: {
      Py_ssize_t size = 0;
      PythonBytesData(value, size);
      CheckValueBytes(size, Py_TYPE(value)->tp_name);
      return size;
    }
    default: return 0;
  }
}

}  // namespace tavrin

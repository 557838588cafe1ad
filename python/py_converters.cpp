// Converters between text and the Python layer's two time-of-day data types
// (251 dtPythonTime, 252 dtTimeStampTime), their registration, and the
// binding rules that refine a parameter's type from its Python value.
//
// A time text is parsed as "date time": a text with no blank gets today's
// date in front, so a bare "12:34:56.5" reads as a time of today. Written
// text is the long time form, then "." and the first SourceScale digits of
// the six-digit fraction, so a value's scale goes through unchanged.
#include "python/py_converters.h"

#include <cstring>
#include <ctime>
#include <string>

#include "access/param_desc.h"
#include "base/encoding.h"
#include "base/rtl_datetime.h"
#include "base/rtl_sysutils.h"
#include "memdata/sql_timestamp.h"
#include "python/py_module.h"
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

}  // namespace tavrin

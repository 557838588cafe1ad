// The converters from the four text types (dtString, dtExtString,
// dtWideString, dtExtWideString) into numbers, booleans, dates, times and
// time stamps, and the text rules they share (ConvertTextValue). Wide text
// is encoded to UTF-8 first; from there every source follows one rule per
// destination.
// Invariants:
//  - without IgnoreConvertErrors a failing conversion leaves Dest as it was:
//    decimals are fitted in a temporary and time stamps parsed into one,
//    and only a clean result (or an ignored failure) is copied over;
//  - a float is range-checked before any integer cast (the strict float
//    syntax admits no NaN or infinity);
//  - exceptions of the date parsers for malformed text become statuses.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "base/ascii.h"
#include "base/rtl_bcd.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "memdata/sql_timestamp.h"
#include "typemap/converters_text.h"
#include "typemap/numeric_converter_steps.h"

namespace tavrin {

namespace {

using Prim = TDataConverterPrimitives;

constexpr size_t kNumberTextLimit = 255;

// The trimmed text cut to the characters a number parse reads.
std::string NumberText(const std::string& Text) {
  std::string t = Trim(Text);
  if (t.size() > kNumberTextLimit) t.resize(kNumberTextLimit);
  return t;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// [sign] then decimal digits, or digits of base 16 / 8 / 2 after their
// prefix. Magnitude beyond 64 bits fails.
bool ParseIntegerForm(const std::string& t, bool& Negative, uint64_t& Magnitude) {
  size_t i = 0;
  const size_t n = t.size();
  Negative = false;
  if (i < n && (t[i] == '+' || t[i] == '-')) {
    Negative = t[i] == '-';
    ++i;
  }
  unsigned base = 10;
  if (i < n) {
    if (t[i] == '$' || t[i] == 'x' || t[i] == 'X') {
      base = 16;
      ++i;
    } else if (t[i] == '0' && i + 1 < n && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else if (t[i] == '&') {
      base = 8;
      ++i;
    } else if (t[i] == '%') {
      base = 2;
      ++i;
    }
  }
  if (i >= n) return false;
  uint64_t v = 0;
  for (; i < n; ++i) {
    const unsigned d = static_cast<unsigned>(DigitValue(t[i]));
    if (d >= base) return false;
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
    v = v * base + d;
  }
  Magnitude = v;
  return true;
}

bool ParseSignedText(const std::string& t, int64_t& Value) {
  bool neg;
  uint64_t mag;
  if (!ParseIntegerForm(t, neg, mag)) return false;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (mag > kMaxPos + 1) return false;
    Value = static_cast<int64_t>(0 - mag);
  } else {
    if (mag > kMaxPos) return false;
    Value = static_cast<int64_t>(mag);
  }
  return true;
}

bool ParseUnsignedText(const std::string& t, uint64_t& Value) {
  bool neg;
  uint64_t mag;
  if (!ParseIntegerForm(t, neg, mag) || neg) return false;
  Value = mag;
  return true;
}

// Optional sign, digits with at most one decimal separator, optional
// exponent; no thousands separator, no blank, no NAN / INF. A value beyond
// the 80-bit range fails as the run-time parse does.
bool ParseFloatText(const std::string& t, long double& Value) {
  const TFormatSettings& fs = DefaultFormatSettings();
  if (t.find(',') != std::string::npos) return false;
  // Blanks and controls inside the number (a cut can leave some at its end).
  for (char ch : t)
    if (static_cast<unsigned char>(ch) < 33) return false;
  if (fs.ThousandSeparator != '\0' && t.find(fs.ThousandSeparator) != std::string::npos) return false;
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (i >= t.size() || !(DigitValue(t[i]) <= 9 || t[i] == fs.DecimalSeparator)) return false;
  return TryStrToFloat(t, Value, fs);
}

// ---- integer destinations ---------------------------------------------------

constexpr long double kInt64Low = -9223372036854775808.0L;
constexpr long double kInt64High = 9223372036854775807.0L;
constexpr long double kUInt64High = 18446744073709551615.0L;

// The value V of the text and how it was found.
TConvertStatus ReadSigned(const std::string& Text, int64_t& V) {
  const std::string t = NumberText(Text);
  V = 0;
  if (ParseSignedText(t, V)) return csSuccess;
  long double e;
  if (!ParseFloatText(t, e)) return csInvalidIntegerValue;
  if (e < kInt64Low || e > kInt64High) return csValueOutOfRange;
  const long double whole = std::trunc(e);
  V = static_cast<int64_t>(whole);
  return whole != e ? csFractionTruncated : csSuccess;
}

TConvertStatus ReadUnsigned(const std::string& Text, uint64_t& V) {
  const std::string t = NumberText(Text);
  V = 0;
  if (ParseUnsignedText(t, V)) return csSuccess;
  long double e;
  if (!ParseFloatText(t, e)) return csInvalidIntegerValue;
  if (e < 0.0L || e > kUInt64High) return csValueOutOfRange;
  const long double whole = std::trunc(e);
  V = static_cast<uint64_t>(whole);
  return whole != e ? csFractionTruncated : csSuccess;
}

template <class D>
TConvertStatus TextToInteger(const std::string& Text, TConvertInfo& c) {
  const bool ignore = c.IgnoreConvertErrors;
  if constexpr (std::is_same_v<D, uint64_t>) {
    uint64_t v;
    const TConvertStatus st = ReadUnsigned(Text, v);
    if (st == csSuccess || ignore) numconv::Store<uint64_t>(c.Dest, v);
    return st;
  } else {
    int64_t v;
    const TConvertStatus st = ReadSigned(Text, v);
    if (st != csSuccess && !ignore) return st;
    if constexpr (std::is_same_v<D, int64_t>) {
      numconv::Store<int64_t>(c.Dest, v);
      return st;
    } else {
      return Prim::MaxStatus(st, numconv::StoreInteger<D>(v, c.Dest, ignore));
    }
  }
}

// ---- float destinations -------------------------------------------------------

template <class F>
TConvertStatus TextToFloatValue(const std::string& Text, TConvertInfo& c) {
  const bool ignore = c.IgnoreConvertErrors;
  long double e;
  if (!ParseFloatText(NumberText(Text), e)) {
    if (ignore) numconv::Store<F>(c.Dest, F(0));
    return csInvalidNumericValue;
  }
  if constexpr (std::is_same_v<F, float>) {
    return numconv::StoreSingle(e, c.Dest, ignore);
  } else if constexpr (std::is_same_v<F, double>) {
    // Beyond the double range: the largest double of its sign (ignored).
    return numconv::StoreDoubleFromExtended(e, c.Dest, ignore);
  } else {
    numconv::Store<long double>(c.Dest, e);
    return csSuccess;
  }
}

// ---- decimal destinations -------------------------------------------------------

// The packed decimal of the text; unreadable text is csInvalidNumericValue,
// and (ignored) the zero decimal of precision 8 and scale 2 stands for it.
TConvertStatus ReadDecimal(const std::string& Text, bool Ignore, TBcd& Value, bool& Store) {
  Store = true;
  if (TryTextToBCD(Trim(Text), Value)) return csSuccess;
  Value = NullBcdZero();
  Store = Ignore;
  return csInvalidNumericValue;
}

TConvertStatus TextToBCDValue(const std::string& Text, TConvertInfo& c) {
  const bool ignore = c.IgnoreConvertErrors;
  TBcd value{};
  bool go;
  const TConvertStatus read = ReadDecimal(Text, ignore, value, go);
  if (!go) return read;
  // The store step may clip before it reports; only a clean or ignored
  // result leaves the temporary.
  int64_t scaled = 0;
  const TConvertStatus st = Prim::FMTBCDToBCDValue(value, &scaled, c.DestLen, c.DestScale, ignore);
  if (st == csSuccess || ignore) numconv::Store<int64_t>(c.Dest, scaled);
  return Prim::MaxStatus(read, st);
}

TConvertStatus TextToFMTBCDValue(const std::string& Text, TConvertInfo& c) {
  TBcd value{};
  bool go;
  const TConvertStatus read = ReadDecimal(Text, c.IgnoreConvertErrors, value, go);
  if (!go) return read;
  return Prim::MaxStatus(read, numconv::StoreFMTBCD(c, value));
}

// ---- booleans ---------------------------------------------------------------

TConvertStatus TextToBooleanValue(const std::string& Text, TConvertInfo& c) {
  const std::string t = NumberText(Text);
  bool value;
  long double e;
  if (ParseFloatText(t, e)) {
    value = e != 0.0L;
  } else if (SameTextAscii(t, "True")) {
    value = true;
  } else if (SameTextAscii(t, "False")) {
    value = false;
  } else {
    if (c.IgnoreConvertErrors) numconv::Store<int16_t>(c.Dest, 0);
    return csInvalidBooleanValue;
  }
  numconv::Store<int16_t>(c.Dest, value ? int16_t{-1} : int16_t{0});
  return csSuccess;
}

// ---- dates and times ------------------------------------------------------------

// The default value an ignored failure writes, per destination.
void WriteDateDefault(TDataType D, void* Dest) {
  switch (D) {
    case dtDate: numconv::Store<int32_t>(Dest, DateDelta); break;
    case dtTime: numconv::Store<int32_t>(Dest, 0); break;
    case dtDateTime: numconv::Store<double>(Dest, static_cast<double>(DateDelta) * MSecsPerDay); break;
    default: break;
  }
}

TConvertStatus TextToDateValue(TDataType D, const std::string& Text, const std::string& Format, TConvertInfo& c) {
  const bool ignore = c.IgnoreConvertErrors;
  try {
    switch (D) {
      case dtDate: return Prim::TextToDate(Text, Format, c.Dest, ignore);
      case dtTime: return Prim::TextToTime(Text, Format, c.Dest, ignore);
      default: return Prim::TextToDateTime(Text, Format, c.Dest, ignore);
    }
  } catch (const EConvertError&) {
    if (ignore) WriteDateDefault(D, c.Dest);
    return csInvalidDateTimeValue;
  }
}

bool ParseStamp(const std::string& Text, const std::string& Format, TSQLTimeStamp& Value) {
  try {
    return Prim::ParseDateTimeText(Text, Format, Value);
  } catch (const EConvertError&) {
    return false;
  }
}

// Parsed into a temporary: a failure leaves the destination alone, an
// ignored one writes 1899-12-30 00:00:00.
TConvertStatus TextToStamp(const std::string& Text, const std::string& Format, TConvertInfo& c, bool WithOffset) {
  TSQLTimeStamp v{};
  TConvertStatus st = csSuccess;
  if (!ParseStamp(Text, Format, v)) {
    if (!c.IgnoreConvertErrors) return csInvalidDateTimeValue;
    v = DateTimeToSQLTimeStamp(0.0);
    st = csInvalidDateTimeValue;
  }
  if (WithOffset) {
    TSQLTimeStampOffset out{};
    out.Year = v.Year;
    out.Month = v.Month;
    out.Day = v.Day;
    out.Hour = v.Hour;
    out.Minute = v.Minute;
    out.Second = v.Second;
    out.Fractions = v.Fractions;
    SetTimeZoneOffsetMinutes(out, 0);
    numconv::Store<TSQLTimeStampOffset>(c.Dest, out);
  } else {
    numconv::Store<TSQLTimeStamp>(c.Dest, v);
  }
  return st;
}

template <TDataType S, TDataType D>
TConvertStatus FromText(TConvertInfo& c) {
  return ConvertTextValue(textconv::SourceText<S>(c), D, c, c.Format);
}

}  // namespace

TConvertStatus ConvertTextValue(const std::string& Text, TDataType DestType, TConvertInfo& ConvertInfo,
                                const std::string& Format) {
  TConvertInfo& c = ConvertInfo;
  switch (DestType) {
    case dtInt8: return TextToInteger<int8_t>(Text, c);
    case dtUInt8: return TextToInteger<uint8_t>(Text, c);
    case dtInt16: return TextToInteger<int16_t>(Text, c);
    case dtUInt16: return TextToInteger<uint16_t>(Text, c);
    case dtInt32: return TextToInteger<int32_t>(Text, c);
    case dtUInt32: return TextToInteger<uint32_t>(Text, c);
    case dtInt64: return TextToInteger<int64_t>(Text, c);
    case dtUInt64: return TextToInteger<uint64_t>(Text, c);
    case dtSingle: return TextToFloatValue<float>(Text, c);
    case dtFloat: case dtCurrency: return TextToFloatValue<double>(Text, c);
    case dtExtended: return TextToFloatValue<long double>(Text, c);
    case dtBCD: return TextToBCDValue(Text, c);
    case dtFMTBCD: return TextToFMTBCDValue(Text, c);
    case dtBoolean: return TextToBooleanValue(Text, c);
    case dtDate: case dtTime: case dtDateTime: return TextToDateValue(DestType, Text, Format, c);
    case dtSQLTimeStamp: return TextToStamp(Text, Format, c, false);
    case dtSQLTimeStampOffset: return TextToStamp(Text, Format, c, true);
    default: return csInvalidDataMapping;
  }
}

// The 8-bit in-record text reads its stamp by the record's settings, not by
// Format.
TConvertStatus TDataConverters::StringToSQLTimeStamp(TConvertInfo& c) {
  const TFormatSettings& fs = c.FormatSettings ? *c.FormatSettings : DefaultFormatSettings();
  return ConvertTextValue(textconv::SourceText<dtString>(c), dtSQLTimeStamp, c,
                          fs.ShortDateFormat + " " + fs.LongTimeFormat);
}

#define TAVRIN_TEXT_VALUE(Source, Name, S)                                                                     \
  TConvertStatus TDataConverters::Source##To##Name(TConvertInfo& c) { return FromText<S, dt##Name>(c); }

#define TAVRIN_TEXT_VALUES(Source, S)          \
  TAVRIN_TEXT_VALUE(Source, Boolean, S)        \
  TAVRIN_TEXT_VALUE(Source, Int8, S)           \
  TAVRIN_TEXT_VALUE(Source, UInt8, S)          \
  TAVRIN_TEXT_VALUE(Source, Int16, S)          \
  TAVRIN_TEXT_VALUE(Source, UInt16, S)         \
  TAVRIN_TEXT_VALUE(Source, Int32, S)          \
  TAVRIN_TEXT_VALUE(Source, UInt32, S)         \
  TAVRIN_TEXT_VALUE(Source, Int64, S)          \
  TAVRIN_TEXT_VALUE(Source, UInt64, S)         \
  TAVRIN_TEXT_VALUE(Source, Single, S)         \
  TAVRIN_TEXT_VALUE(Source, Float, S)          \
  TAVRIN_TEXT_VALUE(Source, Extended, S)       \
  TAVRIN_TEXT_VALUE(Source, BCD, S)            \
  TAVRIN_TEXT_VALUE(Source, FMTBCD, S)         \
  TAVRIN_TEXT_VALUE(Source, Date, S)           \
  TAVRIN_TEXT_VALUE(Source, Time, S)           \
  TAVRIN_TEXT_VALUE(Source, DateTime, S)       \
  TAVRIN_TEXT_VALUE(Source, SQLTimeStampOffset, S)

TAVRIN_TEXT_VALUES(String, dtString)
TAVRIN_TEXT_VALUES(ExtString, dtExtString)
TAVRIN_TEXT_VALUES(WideString, dtWideString)
TAVRIN_TEXT_VALUES(ExtWideString, dtExtWideString)
TAVRIN_TEXT_VALUE(ExtString, SQLTimeStamp, dtExtString)
TAVRIN_TEXT_VALUE(WideString, SQLTimeStamp, dtWideString)
TAVRIN_TEXT_VALUE(ExtWideString, SQLTimeStamp, dtExtWideString)

#undef TAVRIN_TEXT_VALUES
#undef TAVRIN_TEXT_VALUE

}  // namespace tavrin

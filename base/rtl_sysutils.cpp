// Format settings, number text and date text of the run-time.
// Float text goes through std::to_chars / std::from_chars, which are exact
// and independent of the C locale, so a process locale set by the host
// never changes a separator or a digit.
#include "base/rtl_sysutils.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/ascii.h"
#include "base/rtl_exception.h"

namespace tavrin {

// ---------------------------------------------------------------------------
// Format settings.

namespace {

// The function-local static is built on first use, so the defaults are ready even for code running
// during static initialisation. Callers get a reference to this one record, so a later
// SetDefaultFormatSettings shows through references they already hold.
TFormatSettings& DefaultRecord() {
  static TFormatSettings fs = PythonModuleFormatSettings();
  return fs;
}

// Control characters count as blanks too. The unsigned cast keeps bytes of 128 and above, such as
// those of UTF-8 text, from comparing as negative and being trimmed.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool SameTextAt(const std::string& s, size_t pos, const char* word) {
  const size_t n = std::strlen(word);
  // A word that would run past the end of the text is no match, which also keeps the loop inside
  // the string.
  if (pos + n > s.size()) return false;
  for (size_t k = 0; k < n; ++k)
    if (UpperAscii(s[pos + k]) != UpperAscii(word[k])) return false;
  return true;
}

}  // namespace

// Fields not assigned here keep the values that a default-constructed TFormatSettings gives them.
TFormatSettings PythonModuleFormatSettings() {
  TFormatSettings fs;
  fs.DecimalSeparator = '.';
  fs.ThousandSeparator = ' ';
  fs.DateSeparator = '-';
  fs.ShortDateFormat = "yyyy-mm-dd";
  fs.TimeSeparator = ':';
  fs.LongTimeFormat = "hh:mm:ss";
  return fs;
}

const TFormatSettings& DefaultFormatSettings() { return DefaultRecord(); }

void SetDefaultFormatSettings(const TFormatSettings& fs) { DefaultRecord() = fs; }

std::string Trim(const std::string& s) {
  // For text made of blanks alone b reaches e, and the result is empty.
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// ---------------------------------------------------------------------------
// Float to text.

std::string FloatToStrG(long double value, int precision, const TFormatSettings& fs) {
  // NaN, infinities and zero are settled first because the digit collection below expects an
  // ordinary number. Negative zero compares equal to 0 and so loses its sign.
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (value == 0) return "0";
  // The limits keep the precision passed to to_chars at zero or more and its output well within
  // buf.
  if (precision < 1) precision = 1;
  if (precision > 20) precision = 20;

  char buf[64];
  const long double mag = value < 0 ? -value : value;
  // One digit stands before the point, so precision - 1 decimals give precision significant
  // digits. 1234.5 at precision 15 yields 1.23450000000000e+03, hence digits 12345 and exponent 3.
  // The exponent is read after rounding: 9.96 at precision 2 becomes 1.0e+01 and prints as 10.
  auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific, precision - 1);
  // Form d.ddddde[+-]xx: collect the digits and the exponent.
  std::string digits;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p)
    if (IsDigit(*p)) digits.push_back(*p);
  int exp = 0;
  // from_chars accepts a minus but not a plus, so a plus sign is stepped over.
  if (p < res.ptr) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out;
  if (value < 0) out.push_back('-');
  // Plain notation covers exponents from -5 up to precision - 1. At precision 15, 0.00001 stays as
  // it is, while 0.000001 becomes 1E-6 and 1e15 becomes 1E15.
  if (exp >= -5 && exp < precision) {
    if (exp >= 0) {
      const size_t intLen = static_cast<size_t>(exp) + 1;
      // Trailing zeros were stripped earlier, so whole numbers get them back: 1200 has digits 12
      // and intLen 4, and two zeros are appended.
      if (digits.size() <= intLen) {
        out += digits;
        out.append(intLen - digits.size(), '0');
      } else {
        out.append(digits, 0, intLen);
        out.push_back(fs.DecimalSeparator);
        out.append(digits, intLen, std::string::npos);
      }
    } else {
      out.push_back('0');
      out.push_back(fs.DecimalSeparator);
      // Exponent -3 puts two zeros after the separator, so 0.0012 is rebuilt from the digits 12.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
  } else {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back(fs.DecimalSeparator);
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('E');
    if (exp < 0) out.push_back('-');
    out += std::to_string(exp < 0 ? -exp : exp);
  }
  return out;
}

// Fifteen digits hide binary rounding noise in a double: 0.1 + 0.2 prints as 0.3. Single values
// use ten digits, which is more than a float holds, so 0.1f prints as 0.1000000015.
std::string FloatToStr(double value) { return FloatToStrG(value, 15, DefaultFormatSettings()); }
std::string FloatToStr(double value, const TFormatSettings& fs) { return FloatToStrG(value, 15, fs); }
std::string ExtendedToStr(long double value) {
  return FloatToStrG(value, 15, DefaultFormatSettings());
}
std::string ExtendedToStr(long double value, const TFormatSettings& fs) {
  return FloatToStrG(value, 15, fs);
}
std::string SingleToStr(float value) { return FloatToStrG(value, 10, DefaultFormatSettings()); }
std::string SingleToStr(float value, const TFormatSettings& fs) { return FloatToStrG(value, 10, fs); }

std::string CurrToStr(int64_t scaled) { return CurrToStr(scaled, DefaultFormatSettings()); }

std::string CurrToStr(int64_t scaled, const TFormatSettings& fs) {
  const bool neg = scaled < 0;
  // Negating in unsigned arithmetic gives the right magnitude even for the lowest int64_t, whose
  // signed negation would overflow.
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  std::string out = neg ? "-" : "";
  out += std::to_string(mag / 10000);
  uint64_t frac = mag % 10000;
  if (frac != 0) {
    // Adding 10000 preserves leading zeros of the fraction. For scaled 10500 the fraction is 500,
    // the text 10500 loses its first digit to give 0500, and trimming leaves 05, so the result is
    // 1.05. The trim loop ends because frac is not zero.
    std::string f = std::to_string(10000 + frac).substr(1);
    while (f.back() == '0') f.pop_back();
    out.push_back(fs.DecimalSeparator);
    out += f;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Text to integers.

namespace {

// Parses [blanks][sign]digits; returns false on any other character or on
// overflow of the magnitude limit. neg reports a "-" sign.
bool ParseMagnitude(const std::string& s, bool allowMinus, uint64_t limitPos, uint64_t limitNeg,
                    uint64_t& mag, bool& neg) {
  // Only leading spaces are skipped; a trailing one fails the digit test below, so "12 " is
  // refused although " 12" is accepted.
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    if (neg && !allowMinus) return false;
    ++i;
  }
  // Empty text and a lone sign have no digits and are refused.
  if (i >= s.size()) return false;
  uint64_t v = 0;
  const uint64_t limit = neg ? limitNeg : limitPos;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Checks v * 10 + d against the limit without computing it. With limit 2147483647 and v at
    // 214748364, a 7 passes because (limit - 7) / 10 is 214748364, while an 8 lowers the quotient
    // to 214748363 and is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  mag = v;
  return true;
}

[[noreturn]] void RaiseInvalidInteger(const std::string& s) {
  throw EConvertError(Format("\"%s\" is an invalid integer", s.c_str()));
}

}  // namespace

bool TryStrToInt64(const std::string& s, int64_t& out) {
  uint64_t mag;
  bool neg;
  // The negative limit is one larger because the signed range reaches one further below zero. On
  // failure out is left untouched.
  if (!ParseMagnitude(s, true, 9223372036854775807ULL, 9223372036854775808ULL, mag, neg))
    return false;
  // The subtraction is unsigned, so a magnitude of 9223372036854775808 converts to the lowest
  // int64_t without signed overflow.
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

bool TryStrToInt(const std::string& s, int32_t& out) {
  uint64_t mag;
  bool neg;
  if (!ParseMagnitude(s, true, 2147483647ULL, 2147483648ULL, mag, neg)) return false;
  // Widening to 64 bits first lets the magnitude 2147483648 be negated before it is narrowed.
  out = static_cast<int32_t>(neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag));
  return true;
}

bool TryStrToUInt64(const std::string& s, uint64_t& out) {
  uint64_t mag;
  bool neg;
  // With allowMinus false any "-" is refused, even in "-0", so the zero negative limit is not
  // used.
  if (!ParseMagnitude(s, false, UINT64_MAX, 0, mag, neg)) return false;
  out = mag;
  return true;
}

int32_t StrToInt(const std::string& s) {
  int32_t v;
  // RaiseInvalidInteger does not return, so v is set whenever the return is reached.
  if (!TryStrToInt(s, v)) RaiseInvalidInteger(s);
  return v;
}

int64_t StrToInt64(const std::string& s) {
  int64_t v;
  if (!TryStrToInt64(s, v)) RaiseInvalidInteger(s);
  return v;
}

uint64_t StrToUInt64(const std::string& s) {
  uint64_t v;
  if (!TryStrToUInt64(s, v)) RaiseInvalidInteger(s);
  return v;
}

// ---------------------------------------------------------------------------
// Text to float.

bool TryStrToFloat(const std::string& text, long double& out, const TFormatSettings& fs) {
  const std::string s = Trim(text);
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  const std::string rest = s.substr(i);
  if (SameTextAscii(rest, "INF")) {
    out = neg ? -std::numeric_limits<long double>::infinity()
              : std::numeric_limits<long double>::infinity();
    return true;
  }
  // Unlike INF, NAN is accepted only without a sign.
  if (SameTextAscii(rest, "NAN") && i == 0) {
    out = std::numeric_limits<long double>::quiet_NaN();
    return true;
  }
  // Rebuild as [digits].[digits]e[sign]digits for from_chars.
  // magnitude: decimal exponent of the first significant digit, to tell an
  // overflow from an underflow when the value is out of range.
  std::string norm;
  size_t nDigits = 0;
  long magnitude = 0;
  bool significant = false;
  // After the mantissa is read, the value lies below 10 to the power magnitude: 123 gives 3, and
  // 0.001 gives -2. Leading zeros before the separator do not count.
  for (; i < s.size() && IsDigit(s[i]); ++i, ++nDigits) {
    norm.push_back(s[i]);
    if (s[i] != '0') significant = true;
    if (significant) ++magnitude;
  }
  // The separator of the settings is replaced by a point, the only one from_chars understands;
  // ".5" is completed to "0.5".
  if (i < s.size() && s[i] == fs.DecimalSeparator) {
    ++i;
    if (norm.empty()) norm.push_back('0');
    norm.push_back('.');
    for (; i < s.size() && IsDigit(s[i]); ++i, ++nDigits) {
      norm.push_back(s[i]);
      if (!significant && s[i] == '0') --magnitude;
      if (s[i] != '0') significant = true;
    }
  }
  // A separator alone, or an exponent with no mantissa, is not a number.
  if (nDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    norm.push_back('e');
    bool expNeg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      expNeg = s[i] == '-';
      if (expNeg) norm.push_back('-');
      ++i;
    }
    size_t expDigits = 0;
    long e = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i, ++expDigits) {
      norm.push_back(s[i]);
      // Growth stops once e reaches a million, so a very long exponent cannot overflow it while
      // its size still decides between overflow and underflow.
      if (e < 1000000) e = e * 10 + (s[i] - '0');
    }
    if (expDigits == 0) return false;
    magnitude += expNeg ? -e : e;
  }
  // Leftover characters, thousand separators among them, make the text invalid.
  if (i != s.size()) return false;
  long double v = 0;
  auto res = std::from_chars(norm.data(), norm.data() + norm.size(), v);
  if (res.ptr != norm.data() + norm.size()) return false;
  // from_chars reports both directions with the same error. For 1e5000 magnitude is 5001 and the
  // text is refused; for 1e-5000 it is -4999 and the result is zero.
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow gives zero; overflow is refused.
    if (magnitude > 0) return false;
    v = 0;
  } else if (res.ec != std::errc()) {
    return false;
  }
  out = neg ? -v : v;
  return true;
}

bool TryStrToFloat(const std::string& s, long double& out) {
  return TryStrToFloat(s, out, DefaultFormatSettings());
}

bool TryStrToFloat(const std::string& s, double& out, const TFormatSettings& fs) {
  long double v;
  if (!TryStrToFloat(s, v, fs)) return false;
  // A finite number too large for a double is refused instead of turning into infinity. INF and
  // NAN written as such pass through.
  if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<double>::max()) return false;
  out = static_cast<double>(v);
  return true;
}

bool TryStrToFloat(const std::string& s, double& out) {
  return TryStrToFloat(s, out, DefaultFormatSettings());
}

long double StrToFloat(const std::string& s, const TFormatSettings& fs) {
  long double v;
  // The message quotes the text as given, before any trimming.
  if (!TryStrToFloat(s, v, fs)) throw EConvertError(Format("\"%s\" is an invalid float", s.c_str()));
  return v;
}

long double StrToFloat(const std::string& s) { return StrToFloat(s, DefaultFormatSettings()); }

// ---------------------------------------------------------------------------
// Booleans.

bool TryStrToBool(const std::string& text, bool& out) {
  const std::string s = Trim(text);
  if (SameTextAscii(s, "True")) {
    out = true;
    return true;
  }
  if (SameTextAscii(s, "False")) {
    out = false;
    return true;
  }
  long double v;
  // Any number is accepted as well, read with the default settings: "0.0" is false and "2" is
  // true.
  if (TryStrToFloat(s, v)) {
    out = v != 0;
    return true;
  }
  return false;
}

bool StrToBool(const std::string& s) {
  bool v;
  if (!TryStrToBool(s, v)) throw EConvertError(Format("\"%s\" is not a valid boolean", s.c_str()));
  return v;
}

std::string BoolToStr(bool value) { return value ? "True" : "False"; }

// ---------------------------------------------------------------------------
// Date-time formatting.

namespace {

void AppendNumber(std::string& out, uint64_t v, int minDigits) {
  std::string d = std::to_string(v);
  // Pads but never cuts: 7 with two digits gives 07, and 2024 with two digits stays 2024.
  if (static_cast<int>(d.size()) < minDigits) out.append(minDigits - d.size(), '0');
  out += d;
}

// Length of the AM/PM, AMPM or A/P marker at pos (0 when there is none).
size_t MarkerAt(const std::string& f, size_t pos) {
  if (SameTextAt(f, pos, "AM/PM")) return 5;
  if (SameTextAt(f, pos, "AMPM")) return 4;
  if (SameTextAt(f, pos, "A/P")) return 3;
  return 0;
}

// Expands a format string letter run by letter run, appending to the caller's string. It keeps
// references to the fields and settings, so both must outlive it; the functions below use it as a
// temporary within one statement.
class DateFormatter {
 public:
  DateFormatter(const TDateTimeFields& f, const TFormatSettings& fs) : f_(f), fs_(fs) {}

  void Run(const std::string& fmt, int level, std::string& out) {
    // Letters such as C and T expand other formats from the settings through a nested call.
    // Callers start at level 1, and a format nested at level 2 can expand nothing further, so a
    // ShortDateFormat that contains C cannot recurse without end.
    if (level > 2) return;
    // Holds the last letter run handled. Separators, quoted text and other non-letters leave it
    // alone, which is how the M in "hh:mm" still sees the H before it.
    char prev = ' ';
    bool clock12 = false;  // a marker came earlier in this format
    size_t i = 0;
    while (i < fmt.size()) {
      const char c = fmt[i];
      const char U = UpperAscii(c);
      if (c == '"' || c == '\'') {
        // Quoted text is copied without its quotes; a missing closing quote takes everything to
        // the end of the format.
        size_t close = fmt.find(c, i + 1);
        if (close == std::string::npos) close = fmt.size();
        out.append(fmt, i + 1, close - i - 1);
        i = close + 1;
        continue;
      }
      if (c == '/') {
        // A zero separator character means that nothing is written for it.
        if (fs_.DateSeparator != 0) out.push_back(fs_.DateSeparator);
        ++i;
        continue;
      }
      if (c == ':') {
        if (fs_.TimeSeparator != 0) out.push_back(fs_.TimeSeparator);
        ++i;
        continue;
      }
      if (U < 'A' || U > 'Z') {
        out.push_back(c);
        ++i;
        continue;
      }
      if (U == 'A') {
        const size_t m = MarkerAt(fmt, i);
        if (m != 0) {
          // AM/PM and A/P copy their letters from the format and so keep its case: "am/pm" at
          // 15:00 gives "pm". AMPM takes its text from the settings instead.
          const bool am = f_.Hour < 12;
          if (m == 5)
            out.append(fmt, am ? i : i + 3, 2);
          else if (m == 4)
            out += am ? fs_.TimeAMString : fs_.TimePMString;
          else
            out.push_back(am ? fmt[i] : fmt[i + 2]);
          // Hour runs after this point use the 12-hour clock; those before it find the marker by
          // looking ahead.
          clock12 = true;
          prev = UpperAscii(fmt[i + m - 1]);
          i += m;
          continue;
        }
      }
      // The comparison is case-sensitive, so a run ends where the case changes: "Mm" is two runs
      // of one letter.
      size_t n = 1;
      while (i + n < fmt.size() && fmt[i + n] == c) ++n;
      const size_t runEnd = i + n;
      switch (U) {
        case 'A':
          if (n >= 4)
            out += fs_.LongDayNames[WeekDay() - 1];
          else if (n == 3)
            out += fs_.ShortDayNames[WeekDay() - 1];
          else
            out.append(fmt, i, n);
          break;
        case 'C':
          Run(fs_.ShortDateFormat, level + 1, out);
          // At exactly midnight the time is left out, so the value shows as a date alone.
          if (f_.Hour != 0 || f_.Minute != 0 || f_.Second != 0 || f_.Fractions != 0) {
            out.push_back(' ');
            Run(fs_.LongTimeFormat, level + 1, out);
          }
          break;
        case 'D':
          // Up to two letters give the day number, three or four its name, and longer runs a whole
          // date format from the settings.
          if (n <= 2)
            AppendNumber(out, f_.Day, static_cast<int>(n));
          else if (n == 3)
            out += fs_.ShortDayNames[WeekDay() - 1];
          else if (n == 4)
            out += fs_.LongDayNames[WeekDay() - 1];
          else if (n == 5)
            Run(fs_.ShortDateFormat, level + 1, out);
          else
            Run(fs_.LongDateFormat, level + 1, out);
          break;
        case 'H': {
          unsigned h = f_.Hour;
          // In "h:nn am/pm" the marker follows the hour, so it has to be looked for ahead. Hour 0
          // then prints as 12, and 15 as 3.
          if (clock12 || MarkerAhead(fmt, runEnd)) {
            h %= 12;
            if (h == 0) h = 12;
          }
          AppendNumber(out, h, n >= 2 ? 2 : 1);
          break;
        }
        case 'M':
          // An M run following an hour run means minutes. Setting prev to N makes the next M run
          // the month again, and the continue keeps the assignment after the switch from undoing
          // that.
          if (prev == 'H') {
            AppendNumber(out, f_.Minute, n >= 2 ? 2 : 1);
            prev = 'N';
            i = runEnd;
            continue;
          }
          if (n <= 2)
            AppendNumber(out, f_.Month, static_cast<int>(n));
          else if (f_.Month >= 1 && f_.Month <= 12)
            out += n == 3 ? fs_.ShortMonthNames[f_.Month - 1] : fs_.LongMonthNames[f_.Month - 1];
          break;
        case 'N':
          AppendNumber(out, f_.Minute, n >= 2 ? 2 : 1);
          break;
        case 'S':
          AppendNumber(out, f_.Second, n >= 2 ? 2 : 1);
          break;
        case 'T':
          Run(n == 1 ? fs_.ShortTimeFormat : fs_.LongTimeFormat, level + 1, out);
          break;
        case 'Y':
          // Runs of one or two letters give the last two digits, so 2024 becomes 24; longer runs
          // give at least four.
          if (n <= 2)
            AppendNumber(out, f_.Year % 100, 2);
          else
            AppendNumber(out, f_.Year, 4);
          break;
        case 'Z': {
          // Three letters show a Fractions value of 45 as 045.
          const size_t k = n > 7 ? 7 : n;
          std::string d = std::to_string(f_.Fractions);
          if (d.size() < k) d.insert(0, k - d.size(), '0');
          out.append(d, 0, k);
          break;
        }
        default:
          // Letters with no meaning here are copied as they stand.
          out.append(fmt, i, n);
          break;
      }
      prev = U;
      i = runEnd;
    }
  }

 private:
  // From the end of an hour run: stops at the first H or at the first A
  // outside quotes; true when a marker stands there.
  static bool MarkerAhead(const std::string& fmt, size_t from) {
    bool inQuotes = false;
    for (size_t j = from; j < fmt.size(); ++j) {
      const char c = fmt[j];
      if (c == '"' || c == '\'') {
        inQuotes = !inQuotes;
        continue;
      }
      const char U = UpperAscii(c);
      if (U == 'H') return false;
      if (U == 'A' && !inQuotes) return MarkerAt(fmt, j) != 0;
    }
    return false;
  }

  int WeekDay() {
    // Worked out only when a day name is asked for, then kept; 0 can mean "not yet known" because
    // DayOfWeek returns 1 to 7. EncodeDate raises EConvertError for fields that form no valid
    // date.
    if (weekDay_ == 0) weekDay_ = DayOfWeek(EncodeDate(f_.Year, f_.Month, f_.Day));
    return weekDay_;
  }

  const TDateTimeFields& f_;
  const TFormatSettings& fs_;
  int weekDay_ = 0;
};

TDateTimeFields FieldsOf(TDateTime value) {
  TDateTimeFields f;
  uint16_t ms;
  DecodeDateTime(value, f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second, ms);
  f.Fractions = ms;
  return f;
}

}  // namespace

std::string FormatDateTimeFields(const std::string& format, const TDateTimeFields& fields,
                                 const TFormatSettings& fs) {
  std::string out;
  // An empty format stands for "C", the short date followed by any time that is not midnight.
  DateFormatter(fields, fs).Run(format.empty() ? std::string("C") : format, 1, out);
  return out;
}

std::string FormatDateTime(const std::string& format, TDateTime value, const TFormatSettings& fs) {
  return FormatDateTimeFields(format, FieldsOf(value), fs);
}

std::string FormatDateTime(const std::string& format, TDateTime value) {
  return FormatDateTime(format, value, DefaultFormatSettings());
}

std::string DateTimeToStr(TDateTime value, const TFormatSettings& fs) {
  return FormatDateTime("C", value, fs);
}
std::string DateTimeToStr(TDateTime value) { return DateTimeToStr(value, DefaultFormatSettings()); }

std::string DateToStr(TDateTime value, const TFormatSettings& fs) {
  std::string out;
  // Runs the settings' format directly, so an empty ShortDateFormat gives empty text here and not
  // the "C" form that FormatDateTime would fall back to.
  DateFormatter(FieldsOf(value), fs).Run(fs.ShortDateFormat, 1, out);
  return out;
}
std::string DateToStr(TDateTime value) { return DateToStr(value, DefaultFormatSettings()); }

std::string TimeToStr(TDateTime value, const TFormatSettings& fs) {
  std::string out;
  DateFormatter(FieldsOf(value), fs).Run(fs.LongTimeFormat, 1, out);
  return out;
}
std::string TimeToStr(TDateTime value) { return TimeToStr(value, DefaultFormatSettings()); }

// ---------------------------------------------------------------------------
// Date-time parsing.

namespace {

int CurrentYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The year is taken in UTC, so around New Year it can differ from the local one.
  gmtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

// Reads 1..maxDigits digits at pos.
bool ReadNumber(const std::string& s, size_t& pos, size_t maxDigits, int& value, size_t& count) {
  value = 0;
  count = 0;
  // Digits beyond maxDigits stay unread, and pos stops at them: for "20245" and a limit of four,
  // the caller meets the 5 where it expects a separator or the end. The small limits passed here
  // also keep value from overflowing.
  while (pos < s.size() && IsDigit(s[pos]) && count < maxDigits) {
    value = value * 10 + (s[pos] - '0');
    ++pos;
    ++count;
  }
  return count > 0;
}

bool ParseDate(const std::string& s, const TFormatSettings& fs, TDateTime& out) {
  int part[3];
  size_t len[3];
  size_t pos = 0;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (pos >= s.size() || s[pos] != fs.DateSeparator) return false;
      ++pos;
    }
    // Each part may have four digits at first, because which one is the year is known only after
    // the format has been examined.
    if (!ReadNumber(s, pos, 4, part[k], len[k])) return false;
  }
  if (pos != s.size()) return false;

  // Field order from the first D, M and Y letters of the short date format.
  size_t pd = std::string::npos, pm = std::string::npos, py = std::string::npos;
  for (size_t k = 0; k < fs.ShortDateFormat.size(); ++k) {
    const char U = UpperAscii(fs.ShortDateFormat[k]);
    if (U == 'D' && pd == std::string::npos) pd = k;
    if (U == 'M' && pm == std::string::npos) pm = k;
    if (U == 'Y' && py == std::string::npos) py = k;
  }
  // If any of the three letters is missing from the format, the order year, month, day is assumed.
  if (pd == std::string::npos || pm == std::string::npos || py == std::string::npos) {
    py = 0;
    pm = 1;
    pd = 2;
  }
  // Counts how many of the three letters stand before position p, which is that field's index in
  // part. For "dd/mm/yyyy" the positions are 0, 3 and 6, so the day is part 0, the month part 1
  // and the year part 2.
  auto rank = [&](size_t p) { return (p > pd) + (p > pm) + (p > py); };
  int year = part[rank(py)], month = part[rank(pm)], day = part[rank(pd)];
  if (len[rank(pm)] > 2 || len[rank(pd)] > 2) return false;
  if (len[rank(py)] <= 2) {
    // Within the window years before the current year, else the years after.
    const int pivot = CurrentYear() - (fs.TwoDigitYearCenturyWindow > 0 ? fs.TwoDigitYearCenturyWindow : 0);
    // With the current year 2025 and a window of 50, pivot is 1975 and the base 1900: 80 becomes
    // 1980, while 30 gives 1930, falls before the pivot and moves to 2030. Without a window the
    // current century is used.
    year += pivot - pivot % 100;
    if (fs.TwoDigitYearCenturyWindow > 0 && year < pivot) year += 100;
  }
  return TryEncodeDate(year, month, day, out);
}

bool ParseTime(const std::string& s, const TFormatSettings& fs, TDateTime& out) {
  size_t pos = 0, cnt;
  int h = 0, n = 0, sec = 0, ms = 0;
  if (!ReadNumber(s, pos, 2, h, cnt)) return false;
  // Tells a lone hour from a time with minutes, because a lone hour is accepted only with a
  // marker.
  bool haveMinutes = false;
  if (pos < s.size() && s[pos] == fs.TimeSeparator) {
    ++pos;
    if (!ReadNumber(s, pos, 2, n, cnt)) return false;
    haveMinutes = true;
    if (pos < s.size() && s[pos] == fs.TimeSeparator) {
      ++pos;
      if (!ReadNumber(s, pos, 2, sec, cnt)) return false;
      if (pos < s.size() && s[pos] == fs.DecimalSeparator) {
        ++pos;
        // The scale goes 100, 10, 1 and then 0, so ".5" gives 500 milliseconds and the fourth and
        // later digits add nothing.
        int scale = 100;
        size_t digits = 0;
        while (pos < s.size() && IsDigit(s[pos])) {
          ms += (s[pos] - '0') * scale;  // cut to milliseconds
          scale /= 10;
          ++pos;
          ++digits;
        }
        if (digits == 0) return false;
      }
    }
  }
  while (pos < s.size() && s[pos] == ' ') ++pos;
  int marker = 0;  // 1 AM, 2 PM
  if (pos < s.size()) {
    // The marker must be all that remains of the text; besides the names in the settings, the
    // English forms are accepted.
    const std::string rest = s.substr(pos);
    if (SameTextAscii(rest, fs.TimeAMString) || SameTextAscii(rest, "AM") || SameTextAscii(rest, "A"))
      marker = 1;
    else if (SameTextAscii(rest, fs.TimePMString) || SameTextAscii(rest, "PM") || SameTextAscii(rest, "P"))
      marker = 2;
    else
      return false;
  }
  // A bare "12" is not a time, but "12 PM" is.
  if (!haveMinutes && marker == 0) return false;
  if (marker != 0) {
    // 12 AM becomes hour 0, 12 PM stays 12 and 3 PM becomes 15. Minutes and the other ranges are
    // left to TryEncodeTime.
    if (h > 12) return false;
    if (marker == 1 && h == 12) h = 0;
    if (marker == 2 && h < 12) h += 12;
  }
  return TryEncodeTime(h, n, sec, ms, out);
}

}  // namespace

bool TryStrToDate(const std::string& s, TDateTime& out, const TFormatSettings& fs) {
  return ParseDate(Trim(s), fs, out);
}

bool TryStrToTime(const std::string& s, TDateTime& out, const TFormatSettings& fs) {
  return ParseTime(Trim(s), fs, out);
}

bool TryStrToDateTime(const std::string& text, TDateTime& out, const TFormatSettings& fs) {
  const std::string s = Trim(text);
  const size_t blank = s.find(' ');
  TDateTime d, t;
  if (blank != std::string::npos) {
    // If the part before the first space is a date, the rest must be a time. Otherwise the whole
    // text is tried as a time, since "3:15 PM" contains a space too.
    if (ParseDate(s.substr(0, blank), fs, d)) {
      if (!ParseTime(Trim(s.substr(blank)), fs, t)) return false;
      // Before the base date the time is subtracted: 1899-12-28 12:00 is -2 - 0.5, or -2.5.
      out = d >= 0 ? d + t : d - t;
      return true;
    }
    if (!ParseTime(s, fs, t)) return false;
    out = t;
    return true;
  }
  // Without a space the text is a date or a time, tried in that order.
  if (ParseDate(s, fs, d)) {
    out = d;
    return true;
  }
  if (!ParseTime(s, fs, t)) return false;
  out = t;
  return true;
}

bool TryStrToDate(const std::string& s, TDateTime& out) {
  return TryStrToDate(s, out, DefaultFormatSettings());
}
bool TryStrToTime(const std::string& s, TDateTime& out) {
  return TryStrToTime(s, out, DefaultFormatSettings());
}
bool TryStrToDateTime(const std::string& s, TDateTime& out) {
  return TryStrToDateTime(s, out, DefaultFormatSettings());
}

TDateTime StrToDate(const std::string& s, const TFormatSettings& fs) {
  TDateTime v;
  // The raising forms wrap the Try functions and quote the caller's untrimmed text.
  if (!TryStrToDate(s, v, fs)) throw EConvertError(Format("\"%s\" is not a valid date", s.c_str()));
  return v;
}
TDateTime StrToTime(const std::string& s, const TFormatSettings& fs) {
  TDateTime v;
  if (!TryStrToTime(s, v, fs)) throw EConvertError(Format("\"%s\" is not a valid time", s.c_str()));
  return v;
}
TDateTime StrToDateTime(const std::string& s, const TFormatSettings& fs) {
  TDateTime v;
  if (!TryStrToDateTime(s, v, fs))
    throw EConvertError(Format("\"%s\" is not a valid date and time", s.c_str()));
  return v;
}
TDateTime StrToDate(const std::string& s) { return StrToDate(s, DefaultFormatSettings()); }
TDateTime StrToTime(const std::string& s) { return StrToTime(s, DefaultFormatSettings()); }
TDateTime StrToDateTime(const std::string& s) { return StrToDateTime(s, DefaultFormatSettings()); }

}  // namespace tavrin

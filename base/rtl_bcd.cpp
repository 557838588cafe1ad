// The packed decimal TBcd: parsing, text, comparison and float conversion.
// Work is done on digit strings (integer part without leading zeros and the
// places) and packed back; packing enforces the record's invariants (at most
// 64 digits and 63 places, zero never negative, unused nibbles zero).
#include "base/rtl_bcd.h"

#include <cmath>

#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"

namespace tavrin {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Packs sign, integer digits and fraction digits; false when they cannot fit.
bool Pack(bool neg, std::string intDigits, std::string fracDigits, TBcd& out) {
  // Leading zeros go first so that they do not use up precision: "007" packs as 7, and "0" with
  // fraction "5" becomes one digit with one place.
  size_t lead = 0;
  while (lead < intDigits.size() && intDigits[lead] == '0') ++lead;
  intDigits.erase(0, lead);
  // Trailing fraction zeros carry no value; drop them only when needed to fit.
  while ((intDigits.size() + fracDigits.size() > static_cast<size_t>(MaxFMTBcdDigits) ||
          fracDigits.size() > 63) &&
         !fracDigits.empty() && fracDigits.back() == '0')
    fracDigits.pop_back();
  // What still does not fit is refused, not rounded. With 60 integer digits and the fraction
  // "1200000", three zeros are dropped to reach 64 digits; a fraction of "1234567" would fail.
  if (intDigits.size() + fracDigits.size() > static_cast<size_t>(MaxFMTBcdDigits) ||
      fracDigits.size() > 63)
    return false;
  std::string all;
  all.reserve(intDigits.size() + fracDigits.size() + 1);
  all.append(intDigits).append(fracDigits);
  // A zero without places still holds one digit, because Precision must be at least 1.
  if (all.empty()) all.push_back('0');
  TBcd r{};
  r.Precision = static_cast<uint8_t>(all.size());
  bool zero = true;
  for (size_t k = 0; k < all.size(); ++k) {
    r.SetDigit(static_cast<int>(k), static_cast<uint8_t>(all[k] - '0'));
    if (all[k] != '0') zero = false;
  }
  r.SignSpecialPlaces = static_cast<uint8_t>(fracDigits.size());
  // The sign waits until all digits have been seen, so "-0.00" is stored as an unsigned zero with
  // two places.
  if (neg && !zero) r.SignSpecialPlaces |= 0x80;
  // out is written only after every check has passed, which keeps it untouched on failure.
  out = r;
  return true;
}

// Integer digits (no leading zeros) and fraction digits of a decimal.
void Unpack(const TBcd& v, std::string& intDigits, std::string& fracDigits) {
  // Precision is limited to 64 so that a record filled from elsewhere cannot make Digit read past
  // Fraction. Places is limited likewise: precision 1, places 3 and digit 5 read as 0.5.
  const int prec = v.Precision > MaxFMTBcdDigits ? MaxFMTBcdDigits : v.Precision;
  int places = v.Places();
  if (places > prec) places = prec;
  intDigits.clear();
  fracDigits.clear();
  for (int k = 0; k < prec - places; ++k) {
    const char d = static_cast<char>('0' + v.Digit(k));
    if (intDigits.empty() && d == '0') continue;
    intDigits.push_back(d);
  }
  for (int k = prec - places; k < prec; ++k) fracDigits.push_back(static_cast<char>('0' + v.Digit(k)));
}

// DoubleToBcd writes and parses its text with these same settings, so the process default
// separator plays no part in it.
const TFormatSettings& DotSettings() {
  static const TFormatSettings fs = PythonModuleFormatSettings();
  return fs;
}

[[noreturn]] void RaiseInvalidBcd(const std::string& s) {
  throw EConvertError(Format("\"%s\" is not a valid BCD value", s.c_str()));
}

}  // namespace

TBcd NullBcdZero() {
  TBcd z{};
  z.Precision = 8;
  z.SignSpecialPlaces = 2;
  return z;
}

// Collects the digits in one string without the separator and keeps the separator's position as an
// index, so that an exponent only has to move that index. For "12.5e1" the digits are "125" and
// point goes from 2 to 3, which gives 125 with no places.
bool TryStrToBcd(const std::string& text, TBcd& out, const TFormatSettings& fs) {
  const std::string s = Trim(text);
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  std::string digits;
  for (; i < s.size() && IsDigit(s[i]); ++i) digits.push_back(s[i]);
  long point = static_cast<long>(digits.size());
  if (i < s.size() && s[i] == fs.DecimalSeparator) {
    ++i;
    for (; i < s.size() && IsDigit(s[i]); ++i) digits.push_back(s[i]);
  }
  // Digits on one side of the separator are enough, so "5." and ".5" pass, while a lone separator
  // or sign is refused.
  if (digits.empty()) return false;
  bool hasExp = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNeg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      expNeg = s[i] == '-';
      ++i;
    }
    long e = 0;
    size_t n = 0;
    // All exponent digits are consumed, but the value stops growing once it reaches 100000, so a
    // very long exponent cannot overflow. n counts the digits so that "1e" can be refused.
    for (; i < s.size() && IsDigit(s[i]); ++i, ++n)
      if (e < 100000) e = e * 10 + (s[i] - '0');
    if (n == 0) return false;
    point += expNeg ? -e : e;
    hasExp = true;
  }
  if (i != s.size()) return false;
  if (hasExp) {
    // A zero mantissa is settled before the range check, so "0e999" is a valid 0; any places
    // written, as in "0.00e5", are dropped.
    if (digits.find_first_not_of('0') == std::string::npos) return Pack(false, "", "", out);
    // This bounds the padding below to at most 200 zeros, whatever exponent the text carries.
    if (point > 200 || point < -200) return false;
  }
  std::string intDigits, fracDigits;
  const long len = static_cast<long>(digits.size());
  // Three cases: "1.5e-3" has point -2 and gives the fraction "0015"; "15e2" has point 4 and gives
  // the integer "1500"; "1.5" is split inside its digits.
  if (point <= 0) {
    fracDigits = std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= len) {
    intDigits = digits + std::string(static_cast<size_t>(point - len), '0');
  } else {
    intDigits = digits.substr(0, static_cast<size_t>(point));
    fracDigits = digits.substr(static_cast<size_t>(point));
  }
  return Pack(neg, intDigits, fracDigits, out);
}

bool TryStrToBcd(const std::string& text, TBcd& out) {
  return TryStrToBcd(text, out, DefaultFormatSettings());
}

TBcd StrToBcd(const std::string& text, const TFormatSettings& fs) {
  TBcd r;
  if (!TryStrToBcd(text, r, fs)) RaiseInvalidBcd(text);
  return r;
}

TBcd StrToBcd(const std::string& text) { return StrToBcd(text, DefaultFormatSettings()); }

std::string BcdToStr(const TBcd& value, const TFormatSettings& fs) {
  std::string intDigits, fracDigits;
  Unpack(value, intDigits, fracDigits);
  std::string out;
  // A record filled from elsewhere may have the sign bit on a zero, so the digits are checked to
  // avoid writing "-0".
  if (value.Negative() && !IsBcdZero(value)) out.push_back('-');
  out += intDigits.empty() ? "0" : intDigits;
  if (!fracDigits.empty()) {
    out.push_back(fs.DecimalSeparator);
    out += fracDigits;
  }
  return out;
}

std::string BcdToStr(const TBcd& value) { return BcdToStr(value, DefaultFormatSettings()); }

bool IsBcdZero(const TBcd& value) {
  const int prec = value.Precision > MaxFMTBcdDigits ? MaxFMTBcdDigits : value.Precision;
  for (int k = 0; k < prec; ++k)
    if (value.Digit(k) != 0) return false;
  return true;
}

bool IsBcdNegative(const TBcd& value) { return value.Negative() && !IsBcdZero(value); }

// Compares by sign, then by integer length, integer digits and fraction. Unpack leaves no leading
// zeros, so more integer digits means a larger magnitude, and with trailing fraction zeros gone a
// zero value is simply two empty strings.
int BcdCompare(const TBcd& a, const TBcd& b) {
  std::string ai, af, bi, bf;
  Unpack(a, ai, af);
  Unpack(b, bi, bf);
  while (!af.empty() && af.back() == '0') af.pop_back();
  while (!bf.empty() && bf.back() == '0') bf.pop_back();
  const bool az = ai.empty() && af.empty(), bz = bi.empty() && bf.empty();
  const bool an = a.Negative() && !az, bn = b.Negative() && !bz;
  if (an != bn) return an ? -1 : 1;
  int mag = 0;  // comparison of magnitudes
  if (ai.size() != bi.size()) {
    mag = ai.size() < bi.size() ? -1 : 1;
  } else if (int c = ai.compare(bi); c != 0) {
    mag = c < 0 ? -1 : 1;
  } else {
    // Equal lengths make text order match numeric order: .5 against .45 is compared as "50"
    // against "45".
    const size_t n = af.size() > bf.size() ? af.size() : bf.size();
    af.resize(n, '0');
    bf.resize(n, '0');
    const int c2 = af.compare(bf);
    mag = c2 < 0 ? -1 : (c2 > 0 ? 1 : 0);
  }
  // Both signs are equal here; for two negatives the larger magnitude is the smaller value, so -3
  // against -2 gives -1.
  return an ? -mag : mag;
}

long double BcdToExtended(const TBcd& value) {
  const int prec = value.Precision > MaxFMTBcdDigits ? MaxFMTBcdDigits : value.Precision;
  int places = value.Places();
  if (places > prec) places = prec;
  long double r = 0;
  // The places are ignored at first: 12.50 is summed to 1250 and then divided by 100.
  for (int k = 0; k < prec; ++k) r = r * 10 + value.Digit(k);
  if (places > 0) {
    long double p = 1;
    if (places <= 27) {
      for (int k = 0; k < places; ++k) p *= 10;  // exact up to 10^27
    } else {
      p = std::pow(10.0L, places);
    }
    r /= p;
  }
  return value.Negative() ? -r : r;
}

double BcdToDouble(const TBcd& value) { return static_cast<double>(BcdToExtended(value)); }

TBcd DoubleToBcd(double value) {
  const std::string text = FloatToStrG(value, 15, DotSettings());
  TBcd r;
  // A finite value can fail as well: 1e300 needs more than 64 digits.
  if (!std::isfinite(value) || !TryStrToBcd(text, r, DotSettings())) RaiseInvalidBcd(text);
  return r;
}

TBcd CurrencyToBcd(int64_t scaled) {
  const bool neg = scaled < 0;
  // Negating as unsigned also works for the lowest int64, whose magnitude does not fit in int64.
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  std::string d = std::to_string(mag);
  // Padding to five digits leaves one integer digit before the four places: 25 becomes "00025",
  // which is 0.0025.
  if (d.size() < 5) d.insert(0, 5 - d.size(), '0');
  TBcd r;
  Pack(neg, d.substr(0, d.size() - 4), d.substr(d.size() - 4), r);
  return r;
}

TBcd Int64ToBcd(int64_t value) {
  const bool neg = value < 0;
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  TBcd r;
  // An int64 has at most 19 digits, so Pack cannot fail here.
  Pack(neg, std::to_string(mag), "", r);
  return r;
}

TBcd UInt64ToBcd(uint64_t value) {
  TBcd r;
  Pack(false, std::to_string(value), "", r);
  return r;
}

}  // namespace tavrin

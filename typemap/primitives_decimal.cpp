// Decimal primitives of the converters: dtBCD (a signed 64-bit integer equal
// to the value x 10000) to and from integers and floats, the scale rule of
// dtBCD, packed decimals (TBcd) to integers and dtBCD, and the fit of a
// packed decimal to a precision and scale.
// Invariants: digits that do not fit are cut, never rounded (the one rounding
// is the float-noise step of the float conversion); a float is range-checked
// before it is truncated (NaN never reaches a cast); a packed decimal is
// written whole (34 bytes) or not at all.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/byte_conv.h"
#include "base/cr_functions.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "typemap/converter_primitives.h"

namespace tavrin {

namespace {

// Divisors of the dtBCD scale rule for scales 0..3.
constexpr int64_t kScaleDivisor[4] = {10000, 1000, 100, 10};

constexpr long double kBcdFloatLimit = 922337203685477.0L;

bool ScaleRuleApplies(int32_t Precision, int32_t Scale) {
  return (Precision > 0 || Scale > 0) && Scale >= 0 && Scale <= 3;
}

// Float to dtBCD. Money tolerates noise up to 0.09 of the fourth decimal
// (amounts that went through a double); the exact form tolerates none.
TConvertStatus FloatToBCD(long double Value, void* Dest, int32_t Precision, int32_t Scale, bool Ignore,
                          bool Money) {
  TConvertStatus remembered = csSuccess;
  if (std::isnan(Value)) {
    // No nearest value exists: 0 stands for it, as for unreadable input.
    if (Ignore) Store<int64_t>(Dest, 0);
    return csValueOutOfRange;
  }
  if (Value < -kBcdFloatLimit) {
    if (!Ignore) return csValueOutOfRange;
    Value = -kBcdFloatLimit;
    remembered = csValueOutOfRange;
  } else if (Value > kBcdFloatLimit) {
    if (!Ignore) return csValueOutOfRange;
    Value = kBcdFloatLimit;
    remembered = csValueOutOfRange;
  }
  const long double whole = std::trunc(Value);
  const long double f = Value - whole;
  // Binary noise below the eighth decimal goes (ties to even), then the
  // fourth decimal is cut.
  const long double e = std::nearbyint(f * 10000.0L * 10000.0L) / 10000.0L;
  const long double ef = e - std::trunc(e);
  const bool extraDecimals = Money ? std::fabs(ef) > 0.09L : ef != 0.0L;
  if (extraDecimals) {
    if (!Ignore) return csFractionTruncated;
    if (remembered == csSuccess) remembered = csFractionTruncated;
  }
  const int64_t scaled = static_cast<int64_t>(whole) * 10000 + static_cast<int64_t>(std::trunc(e));
  const TConvertStatus st = TDataConverterPrimitives::ApplyBCDScale(scaled, Dest, Precision, Scale, Ignore);
  return remembered != csSuccess ? remembered : st;
}

// The integer digits of a packed decimal followed by its first Extra
// decimals (zeros where it has fewer), with the sign.
std::string ScaledDigitText(const TBcd& Value, int Extra) {
  int held = Value.Precision > MaxFMTBcdDigits ? MaxFMTBcdDigits : Value.Precision;
  int places = Value.Places();
  if (places > held) places = held;
  std::string digits;
  for (int i = 0; i < held - places; ++i) digits.push_back(static_cast<char>('0' + Value.Digit(i)));
  for (int k = 0; k < Extra; ++k)
    digits.push_back(k < places ? static_cast<char>('0' + Value.Digit(held - places + k)) : '0');
  const size_t nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) return "0";
  std::string out = IsBcdNegative(Value) ? "-" : "";
  out.append(digits, nz, std::string::npos);
  return out;
}

// The packed decimal cut to no places, as text.
std::string IntegerPartText(const TBcd& Value) { return ScaledDigitText(Value, 0); }

}  // namespace

bool TryTextToBCD(const std::string& Text, TBcd& Value) {
  try {
    TBcd parsed{};
    if (!TryStrToBcd(Text.size() > 255 ? Text.substr(0, 255) : Text, parsed, DefaultFormatSettings())) return false;
    Value = parsed;
    return true;
  } catch (const Exception&) {
    return false;
  }
}

TConvertStatus TDataConverterPrimitives::BCDValueToInt64(int64_t Value, void* Dest) {
  Store<int64_t>(Dest, Value / 10000);
  return Value % 10000 != 0 ? csFractionTruncated : csSuccess;
}

TConvertStatus TDataConverterPrimitives::BCDValueToUInt64(uint64_t Value, void* Dest) {
  Store<uint64_t>(Dest, Value / 10000);
  return Value % 10000 != 0 ? csFractionTruncated : csSuccess;
}

TConvertStatus TDataConverterPrimitives::ExtendedToBCDValue(long double Value, void* Dest, int32_t Precision,
                                                            int32_t Scale, bool IgnoreErrors) {
  return FloatToBCD(Value, Dest, Precision, Scale, IgnoreErrors, false);
}

TConvertStatus TDataConverterPrimitives::CurrencyToBCDValue(long double Value, void* Dest, int32_t Precision,
                                                            int32_t Scale, bool IgnoreErrors) {
  return FloatToBCD(Value, Dest, Precision, Scale, IgnoreErrors, true);
}

TConvertStatus TDataConverterPrimitives::ApplyBCDScale(int64_t Value, void* Dest, int32_t Precision, int32_t Scale,
                                                       bool IgnoreErrors) {
  if (ScaleRuleApplies(Precision, Scale)) {
    const int64_t d = kScaleDivisor[Scale];
    if (Value % d != 0) {
      if (IgnoreErrors) Store<int64_t>(Dest, d * (Value / d));
      return csInvalidValueScale;
    }
  }
  Store<int64_t>(Dest, Value);
  return csSuccess;
}

TConvertStatus TDataConverterPrimitives::ApplyBCDScaleUnsigned(uint64_t Value, void* Dest, int32_t Precision,
                                                               int32_t Scale, bool IgnoreErrors) {
  if (ScaleRuleApplies(Precision, Scale)) {
    const uint64_t d = static_cast<uint64_t>(kScaleDivisor[Scale]);
    if (Value % d != 0) {
      if (IgnoreErrors) Store<uint64_t>(Dest, d * (Value / d));
      return csInvalidValueScale;
    }
  }
  Store<uint64_t>(Dest, Value);
  return csSuccess;
}

TConvertStatus TDataConverterPrimitives::FMTBCDToInt64Value(const TBcd& Value, void* Dest) {
  const bool fraction = !IsBcdInteger(Value);
  Store<int64_t>(Dest, StrToInt64(IntegerPartText(Value)));
  return fraction ? csFractionTruncated : csSuccess;
}

TConvertStatus TDataConverterPrimitives::FMTBCDToUInt64Value(const TBcd& Value, void* Dest) {
  const bool fraction = !IsBcdInteger(Value);
  Store<uint64_t>(Dest, StrToUInt64(IntegerPartText(Value)));
  return fraction ? csFractionTruncated : csSuccess;
}

TConvertStatus TDataConverterPrimitives::FMTBCDToBCDValue(const TBcd& Value, void* Dest, int32_t Precision,
                                                          int32_t Scale, bool IgnoreErrors) {
  TConvertStatus remembered = csSuccess;
  // Only significant decimals count: 1.500000 loses nothing at four places.
  if (BcdScale(Value) > 4) {
    if (!IgnoreErrors) return csFractionTruncated;
    remembered = csFractionTruncated;
  }
  // The integer digits and the first four decimals: value x 10000, cut.
  int64_t scaled;
  if (!TryStrToInt64(ScaledDigitText(Value, 4), scaled)) {
    scaled = IsBcdNegative(Value) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    if (remembered == csSuccess) remembered = csValueOutOfRange;
    // The clipped value stands whether or not errors are ignored.
    Store<int64_t>(Dest, scaled);
  }
  const TConvertStatus st = ApplyBCDScale(scaled, Dest, Precision, Scale, IgnoreErrors);
  return remembered != csSuccess ? remembered : st;
}

TConvertStatus TDataConverterPrimitives::FitFMTBCD(void* Dest, int32_t Precision, int32_t Scale, bool IgnoreErrors,
                                                   const TBcd& Value) {
  TBcd v = Value;
  TConvertStatus st = csSuccess;
  if (Precision > 0 || Scale > 0) {
    int p = BcdPrecision(v);
    const int s = BcdScale(v);
    if (Scale >= 0 && Scale < s) {
      if (!IgnoreErrors) return csInvalidValueScale;
      // Integer digits of v are p - s (none for a value below 1).
      int prec = p + Scale - s;
      if (prec < Scale) prec = Scale;
      if (prec < 1) prec = 1;
      TBcd cut{};
      if (NormalizeBcd(v, cut, prec > MaxFMTBcdDigits ? MaxFMTBcdDigits : prec, Scale) || cut.Precision != 0)
        v = cut;
      p = BcdPrecision(v);
      st = csInvalidValueScale;
    }
    if (Precision >= 0 && Precision < p) {
      if (!IgnoreErrors) return csValueOutOfRange;
      st = csValueOutOfRange;
      if (Precision == 0) {
        v = NullBcdZero();
      } else {
        std::string text = IsBcdNegative(v) ? "-" : "";
        text += Scale >= Precision ? std::string("0") : std::string(static_cast<size_t>(Precision - Scale), '9');
        if (Scale > 0) {
          text.push_back(DefaultFormatSettings().DecimalSeparator);
          text.append(static_cast<size_t>(Scale), '9');
        }
        v = StrToBcd(text, DefaultFormatSettings());
      }
    }
  }
  std::memcpy(Dest, &v, sizeof v);
  return st;
}

}  // namespace tavrin

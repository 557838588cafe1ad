// SQL time stamps: checks, conversions, shifts, text and the variant kinds.
// Every read of an offset goes through TimeZoneOffsetMinutes and every write
// through SetTimeZoneOffsetMinutes, so a zero-hour negative offset keeps its
// sign; every change of the unit of Fractions goes through FractionsFromUnit
// and FractionsToUnit. The two variant kinds register when the library loads,
// the plain kind first, and are freed at unload in reverse order.
#include "memdata/sql_timestamp.h"

#include <cstdlib>
#include <limits>
#include <memory>

#include "base/cr_functions_time.h"
#include "base/rtl_exception.h"

namespace tavrin {

namespace {

// Indexed by exponent. FractionsFromUnit and FractionsToUnit clamp Digits to 0..9 before they
// index it, so the exponent, the distance from Digits to 6, runs from 0 to 6.
constexpr uint64_t kPow10[10] = {1,      10,      100,      1000,      10000,
                                 100000, 1000000, 10000000, 100000000, 1000000000};

[[noreturn]] void RaiseInvalidValues() { throw EConvertError("Invalid SQL date/time values"); }

// The month is tested first and the && stops there, so DaysInAMonth is asked only about months 1
// to 12.
bool ValidDatePart(unsigned y, unsigned m, unsigned d) {
  return m >= 1 && m <= 12 && d <= static_cast<unsigned>(DaysInAMonth(static_cast<int>(y), static_cast<int>(m)));
}

bool ValidTimePart(unsigned h, unsigned n, unsigned s) { return h <= 23 && n <= 59 && s <= 59; }

// The zone rule of the boolean check, on the reader's signed view.
bool ValidZone(int16_t hour, int16_t minute) {
  // Either field may carry the sign: -5, 30 is -05:30 and 0, -30 is -00:30.
  const bool negative = hour < 0 || minute < 0;
  const int h = std::abs(hour), m = std::abs(minute);
  if (m > 59) return false;
  // Going west the hour alone is bounded, so -12:59 passes and -13:00 fails. Going east the limit
  // is exactly +14:00.
  if (negative) return h <= 12;
  return h < 14 || (h == 14 && m == 0);
}

// Drops the zone fields without moving the clock; ShiftMinutes is what applies an offset.
TSQLTimeStamp PlainPart(const TSQLTimeStampOffset& v) {
  return TSQLTimeStamp{v.Year, v.Month, v.Day, v.Hour, v.Minute, v.Second, v.Fractions};
}

// Moves a calendar date by whole days; raises outside years 1..9999.
void MoveDays(TSQLTimeStamp& ts, int days) {
  // Counting in TDateTime days leaves month ends and leap years to EncodeDate and DecodeDate. From
  // 2024-02-28, one day more gives 2024-02-29.
  const TDateTime d = EncodeDate(ts.Year, ts.Month, ts.Day) + days;
  static const TDateTime first = EncodeDate(1, 1, 1);
  static const TDateTime last = EncodeDate(9999, 12, 31);
  // Tested before DecodeDate writes to ts, so a raise leaves the caller's record as it was.
  if (d < first || d > last) RaiseInvalidValues();
  DecodeDate(d, ts.Year, ts.Month, ts.Day);
}

// Hour and Minute moved by delta minutes, carrying whole days.
TSQLTimeStamp ShiftMinutes(const TSQLTimeStampOffset& v, int delta) {
  // Second and Fractions come over in this copy and are not touched again, since offsets are whole
  // minutes.
  TSQLTimeStamp r = PlainPart(v);
  if (delta == 0) return r;
  // Signed arithmetic, so the sum may fall below zero. 00:30 with delta -120 gives -90, which the
  // first loop turns into 1350 and one day back: 22:30 on the day before. 23:30 with +60 gives
  // 1470, which becomes 30 and one day on.
  int minutes = v.Hour * 60 + v.Minute + delta;
  int days = 0;
  while (minutes < 0) {
    minutes += MinsPerDay;
    --days;
  }
  while (minutes >= MinsPerDay) {
    minutes -= MinsPerDay;
    ++days;
  }
  // The date is encoded only when the day changes. A record with a zero date can therefore be
  // shifted within its day, but raises as soon as the shift crosses midnight.
  if (days != 0) MoveDays(r, days);
  r.Hour = static_cast<uint16_t>(minutes / 60);
  r.Minute = static_cast<uint16_t>(minutes % 60);
  return r;
}

// The digit run after the seconds of the time in S (see ExtractFractions).
bool FindFractionDigits(const std::string& S, const TFormatSettings& fs, std::string& digits) {
  // Parses S to learn its hour, minute and second, then looks for those numbers in the text one
  // after the other to find where the seconds end. For "10:05:07.123" it finds "10:", then "5:",
  // then ":07", steps over the point and collects "123".
  digits.clear();
  TDateTime dt;
  if (!TryStrToDateTime(S, dt, DefaultFormatSettings())) return false;
  uint16_t h, n, s, ms;
  DecodeTime(dt, h, n, s, ms);
  const std::string sep(1, fs.TimeSeparator);

  size_t at = S.find(std::to_string(h) + sep);
  size_t len = std::to_string(h).size();
  // A 12-hour text shows 15 as 3, so the afternoon hour is tried again in that form.
  if (at == std::string::npos && h > 12) {
    at = S.find(std::to_string(h - 12) + sep);
    len = std::to_string(h - 12).size();
  }
  if (at == std::string::npos) return false;
  // Each search goes on from the end of the previous match, so a number in the date or an earlier
  // field is not taken for a later one.
  std::string rest = S.substr(at + len);

  // No leading zero is needed here: the search may match inside the field, so "5:" is found in
  // "05:".
  const std::string minute = std::to_string(n);
  at = rest.find(minute + sep);
  if (at == std::string::npos) return false;
  rest = rest.substr(at + minute.size());

  // The separator stands directly before the seconds, so a leading zero in the text matters and
  // ":07" needs the second attempt below.
  std::string pattern = sep + std::to_string(s);
  at = rest.find(pattern);
  if (at == std::string::npos && s < 10) {
    pattern = sep + "0" + std::to_string(s);
    at = rest.find(pattern);
  }
  if (at == std::string::npos) return false;
  // For zero seconds ":0" already matches the first digit of ":00". Without the longer pattern the
  // scan of ":00.250" would start on the point and find no digits; with it the scan starts on the
  // 2.
  if (at == 0 && s == 0 && rest.compare(0, sep.size() + 2, sep + "00") == 0) pattern = sep + "00";

  // Past the seconds and the one decimal separator, whatever it is.
  size_t i = at + pattern.size() + 1;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') digits.push_back(rest[i++]);
  return !digits.empty();
}

// The fraction of S kept to Digits digits, in the record's unit.
uint32_t ParsedFractions(const std::string& S, const TFormatSettings& fs, int Digits) {
  if (Digits <= 0) return 0;
  if (Digits > 9) Digits = 9;
  std::string digits;
  if (!FindFractionDigits(S, fs, digits)) return 0;
  // Extra digits are cut, not rounded, and a short run is padded on the right, because "5" after
  // the point means five tenths. With Digits 3, "5" becomes 500 and then 500000 microseconds,
  // while "123456" becomes 123 and then 123000.
  if (digits.size() > static_cast<size_t>(Digits)) digits.resize(static_cast<size_t>(Digits));
  while (digits.size() < static_cast<size_t>(Digits)) digits.push_back('0');
  // At most nine digits are left here, so the conversion cannot overflow.
  return FractionsFromUnit(std::strtoull(digits.c_str(), nullptr, 10), Digits);
}

bool IsBlank(char c) { return c == ' '; }

// An unchecked cast: the variant must already be known to hold this payload type.
// VarToSQLTimeStamp and VarToSQLTimeStampOffset compare VarType first.
template <class Payload>
Payload* PayloadOf(const Variant& v) {
  return static_cast<Payload*>(v.VPayload());
}

// Looks only at the sign, because CompareSQLTimeStampOffset may return a field difference other
// than -1, 0 or 1.
TVarCompareResult ToCompareResult(int c) { return c < 0 ? crLessThan : (c > 0 ? crGreaterThan : crEqual); }

// A function-local static is built on first use, so a static initializer in another source file
// that asks for the kind early still gets a constructed object.
const TSQLTimeStampVariantType& StampKind() {
  static const TSQLTimeStampVariantType kind;
  return kind;
}

const TSQLTimeStampOffsetVariantType& OffsetKind() {
  static const TSQLTimeStampOffsetVariantType kind;
  return kind;
}

// Registration when the library loads: the plain kind, then the offset kind.
[[maybe_unused]] const bool g_kindsRegistered = (StampKind(), OffsetKind(), true);

}  // namespace

// ---------------------------------------------------------------------------
// Units and offsets.

uint32_t FractionsFromUnit(uint64_t Value, int Digits) noexcept {
  if (Digits < 0) Digits = 0;
  if (Digits > 9) Digits = 9;
  uint64_t r;
  if (Digits <= SQLTimeStampFractionDigits) {
    const uint64_t f = kPow10[SQLTimeStampFractionDigits - Digits];
    // The limit is tested by division before the multiplication, so the product cannot wrap. 250
    // ms has factor 1000 and gives 250000. A Value of 5000000 ms exceeds 4294967295 / 1000 and is
    // sent to the saturating return.
    r = Value > std::numeric_limits<uint32_t>::max() / f ? std::numeric_limits<uint64_t>::max() : Value * f;
  } else {
    // Integer division cuts the finer digits: 123456789 at Digits 9 gives 123456.
    r = Value / kPow10[Digits - SQLTimeStampFractionDigits];
  }
  return r > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(r);
}

uint32_t FractionsToUnit(uint32_t Fractions, int Digits) noexcept {
  if (Digits < 0) Digits = 0;
  if (Digits > 9) Digits = 9;
  // Cutting keeps a fraction inside its second: 999999 microseconds give 999 ms, where rounding
  // would give 1000.
  if (Digits <= SQLTimeStampFractionDigits) return Fractions / static_cast<uint32_t>(kPow10[SQLTimeStampFractionDigits - Digits]);
  // Widened to 64 bits first, since the factor can be 1000 and the product would otherwise wrap
  // before the range test.
  const uint64_t r = uint64_t{Fractions} * kPow10[Digits - SQLTimeStampFractionDigits];
  return r > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(r);
}

int TimeZoneOffsetMinutes(const TSQLTimeStampOffset& Value) noexcept {
  // Hour and minute are added as magnitudes and the sign is applied to the sum. Adding the signed
  // fields would turn -5, 30 into -270 instead of -330.
  const int total = std::abs(int{Value.TimeZoneHour}) * 60 + std::abs(int{Value.TimeZoneMinute});
  return Value.TimeZoneHour < 0 || Value.TimeZoneMinute < 0 ? -total : total;
}

void SetTimeZoneOffsetMinutes(TSQLTimeStampOffset& Value, int Minutes) noexcept {
  const int hour = Minutes / 60;  // truncated toward zero
  // -330 is stored as -5, 30. For -30 the hour is 0 and cannot hold a sign, so the minute is
  // stored as -30.
  const int minute = std::abs(Minutes) % 60;
  Value.TimeZoneHour = static_cast<int16_t>(hour);
  Value.TimeZoneMinute = static_cast<int16_t>(hour == 0 && Minutes < 0 ? -minute : minute);
}

// ---------------------------------------------------------------------------
// Null tests, comparison and validity.

bool IsSQLTimeStampNull(const TSQLTimeStamp& V) noexcept {
  // All seven fields must be zero, so a time without a date is not null.
  return V.Year == 0 && V.Month == 0 && V.Day == 0 && V.Hour == 0 && V.Minute == 0 && V.Second == 0 &&
         V.Fractions == 0;
}

bool IsSQLTimeStampOffsetNull(const TSQLTimeStampOffset& V) noexcept {
  // An offset alone makes the record non-null, even when the seven other fields are zero.
  return IsSQLTimeStampNull(PlainPart(V)) && V.TimeZoneHour == 0 && V.TimeZoneMinute == 0;
}

int CompareSQLTimeStamp(const TSQLTimeStamp& A, const TSQLTimeStamp& B) noexcept {
  // Listed from the largest unit to the smallest, so the first field that differs decides the
  // order.
  const uint16_t fa[6] = {A.Year, A.Month, A.Day, A.Hour, A.Minute, A.Second};
  const uint16_t fb[6] = {B.Year, B.Month, B.Day, B.Hour, B.Minute, B.Second};
  for (int i = 0; i < 6; ++i)
    if (fa[i] != fb[i]) return fa[i] < fb[i] ? -1 : 1;
  if (A.Fractions != B.Fractions) return A.Fractions < B.Fractions ? -1 : 1;
  return 0;
}

int CompareSQLTimeStampOffset(const TSQLTimeStampOffset& V1, const TSQLTimeStampOffset& V2) {
  // Stamps that name the same instant compare equal: 12:00 at +02:00 and 10:00 at +00:00 on one
  // day both become 10:00.
  const TSQLTimeStamp a = SQLTimeStampOffsetToUTC(V1), b = SQLTimeStampOffsetToUTC(V2);
  const int fa[6] = {a.Year, a.Month, a.Day, a.Hour, a.Minute, a.Second};
  const int fb[6] = {b.Year, b.Month, b.Day, b.Hour, b.Minute, b.Second};
  for (int i = 0; i < 6; ++i)
    if (fa[i] != fb[i]) return fa[i] - fb[i];
  if (a.Fractions != b.Fractions) return a.Fractions < b.Fractions ? -1 : 1;
  return 0;
}

// The null record is not valid here, as month 0 fails the date test, although CheckSQLTimeStamp
// accepts it.
bool IsValidSQLTimeStamp(const TSQLTimeStamp& V) noexcept {
  return ValidDatePart(V.Year, V.Month, V.Day) && ValidTimePart(V.Hour, V.Minute, V.Second);
}

bool IsValidSQLTimeStampOffset(const TSQLTimeStampOffset& V) noexcept {
  return IsValidSQLTimeStamp(PlainPart(V)) && ValidZone(V.TimeZoneHour, V.TimeZoneMinute);
}

void CheckSQLTimeStamp(const TSQLTimeStamp& V) {
  // The date is tested only when one of its fields is set. An all-zero date passes, so a null
  // record or a time on its own can be stored, but a partly filled date raises.
  if (V.Year + V.Month + V.Day > 0 &&
      (V.Year == 0 || V.Month == 0 || V.Day == 0 || !ValidDatePart(V.Year, V.Month, V.Day)))
    RaiseInvalidValues();
  if (V.Hour + V.Minute + V.Second > 0 && !ValidTimePart(V.Hour, V.Minute, V.Second)) RaiseInvalidValues();
}

void CheckSQLTimeStampOffset(const TSQLTimeStampOffset& V) {
  const int zh = std::abs(int{V.TimeZoneHour}), zm = std::abs(int{V.TimeZoneMinute});
  if (V.Year + V.Month + V.Day + V.Hour + V.Minute + V.Second + zh + zm == 0) return;
  if (V.Year + V.Month + V.Day > 0 &&
      (V.Year == 0 || V.Month == 0 || V.Day == 0 || !ValidDatePart(V.Year, V.Month, V.Day)))
    RaiseInvalidValues();
  // The zone limit is the same on both sides, up to 14:00. This is wider than ValidZone to the
  // west: -13:00 passes here and fails IsValidSQLTimeStampOffset.
  if (V.Hour + V.Minute + V.Second + zh + zm > 0 &&
      (!ValidTimePart(V.Hour, V.Minute, V.Second) || zh > 14 || (zh == 14 && zm != 0) || zm > 59))
    RaiseInvalidValues();
}

// ---------------------------------------------------------------------------
// TDateTime.

TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime Value) {
  TSQLTimeStamp r;
  uint16_t ms;
  DecodeDateTime(Value, r.Year, r.Month, r.Day, r.Hour, r.Minute, r.Second, ms);
  // The decoded part is in milliseconds: 250 is stored as 250000.
  r.Fractions = FractionsFromUnit(ms, MillisecondDigits);
  return r;
}

TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& V) {
  // Must come before the encoding, which has no value for year, month and day 0.
  if (IsSQLTimeStampNull(V)) return 0.0;
  const TDateTime d = EncodeDate(V.Year, V.Month, V.Day);
  const TDateTime t = EncodeTime(V.Hour, V.Minute, V.Second,
                                 static_cast<int>(FractionsToUnit(V.Fractions, MillisecondDigits)));
  // In a negative TDateTime the time of day still counts away from zero. 06:00 on 1899-12-29 is
  // day -1 and time 0.25, stored as -1.25, so the time is subtracted.
  return d >= 0 ? d + t : d - t;
}

TDateTime SQLTimeStampOffsetToDateTime(const TSQLTimeStampOffset& V) {
  if (IsSQLTimeStampOffsetNull(V)) return 0.0;
  // Unlike the plain form, seven zero fields with an offset are no null:
  // their date does not encode and raises.
  const TSQLTimeStamp p = PlainPart(V);
  const TDateTime d = EncodeDate(p.Year, p.Month, p.Day);
  const TDateTime t =
      EncodeTime(p.Hour, p.Minute, p.Second, static_cast<int>(FractionsToUnit(p.Fractions, MillisecondDigits)));
  // Same sign rule as in SQLTimeStampToDateTime. The offset plays no part in the result: the clock
  // fields are encoded as they stand.
  return d >= 0 ? d + t : d - t;
}

TSQLTimeStampOffset DateTimeToSQLTimeStampOffset(TDateTime Value) {
  const TSQLTimeStamp p = DateTimeToSQLTimeStamp(Value);
  // The zone fields start at zero and are then set from the offset found for Value itself, so two
  // dates in one zone may get different offsets.
  TSQLTimeStampOffset r{p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.Fractions, 0, 0};
  SetTimeZoneOffsetMinutes(r, GetUtcOffsetMinutes(Value, TDateTimeKind::Local));
  return r;
}

TSQLTimeStamp ApplyTimeZoneOffset(const TSQLTimeStampOffset& Value) {
  // Adds the offset: 10:00 with +02:00 gives 12:00. SQLTimeStampOffsetToUTC negates it and takes
  // 12:00 back to 10:00.
  return ShiftMinutes(Value, TimeZoneOffsetMinutes(Value));
}

TSQLTimeStamp SQLTimeStampOffsetToUTC(const TSQLTimeStampOffset& Value) {
  return ShiftMinutes(Value, -TimeZoneOffsetMinutes(Value));
}

// ---------------------------------------------------------------------------
// Text.

int32_t ExtractFractions(const std::string& S, const TFormatSettings& FormatSettings, int Digits) {
  // Unlike ParsedFractions this neither cuts a long run nor converts to microseconds. With Digits
  // 3, "5" gives 500 and "1234" gives 1234.
  std::string digits;
  if (!FindFractionDigits(S, FormatSettings, digits)) return 0;
  while (static_cast<int>(digits.size()) < Digits) digits.push_back('0');
  return StrToInt(digits);
}

bool TryStrToSQLTimeStampFmt(const std::string& S, TSQLTimeStamp& Value, const TFormatSettings& FormatSettings,
                             int Digits) {
  TDateTime dt;
  bool ok = TryStrToDateTime(S, dt, FormatSettings);
  if (ok) {
    TSQLTimeStamp r = DateTimeToSQLTimeStamp(dt);
    // The text is searched only when the parsed time has no fraction of its own.
    if (r.Fractions == 0) r.Fractions = ParsedFractions(S, FormatSettings, Digits);
    ok = IsValidSQLTimeStamp(r);
    // Value is written once the whole record has passed; on a failure it gets the null record
    // below, so no half-parsed stamp is left in it.
    if (ok) Value = r;
  }
  if (!ok) Value = NullSQLTimeStamp;
  return ok;
}

bool TryStrToSQLTimeStamp(const std::string& S, TSQLTimeStamp& Value, int Digits) {
  // An empty text returns before Value is written, while a text that fails to parse sets Value to
  // the null record.
  if (S.empty()) return false;
  return TryStrToSQLTimeStampFmt(S, Value, DefaultFormatSettings(), Digits);
}

TSQLTimeStamp StrToSQLTimeStamp(const std::string& S, int Digits) {
  TSQLTimeStamp r;
  if (!TryStrToSQLTimeStamp(S, r, Digits)) throw EConvertError("Could not parse SQL TimeStamp string");
  return r;
}

bool TryStrToSQLTimeStampOffset(const std::string& S, TSQLTimeStampOffset& Value, int Digits) {
  if (S.empty()) return false;
  const TFormatSettings& fs = DefaultFormatSettings();

  // The offset follows the first blank after the first time separator.
  std::string dateTimePart = S;
  int offsetMinutes = 0;
  // Starting at the time separator skips the blank between date and time. In "2024-03-05 10:20:30
  // -05:30", with ":" as separator, the blank found is the one before the minus sign.
  const size_t sep = S.find(fs.TimeSeparator);
  if (sep != std::string::npos) {
    size_t blank = sep;
    while (blank < S.size() && !IsBlank(S[blank])) ++blank;
    // Also false when the scan ran to the end without a blank; the whole text is then the date and
    // time, and the offset stays 0.
    if (blank + 1 < S.size()) {  // a blank before the last character
      dateTimePart = S.substr(0, blank);
      size_t i = blank;
      while (i < S.size() && IsBlank(S[i])) ++i;
      if (i < S.size()) {
        const char sign = S[i];
        const TDateTime offset = StrToTime(S.substr(i + 1), fs);  // raises for a text that is no time
        uint16_t h, n, s, ms;
        DecodeTime(offset, h, n, s, ms);
        // The offset is read as a time of day without its sign: "05:30" gives 330, and the minus
        // sign makes it -330.
        offsetMinutes = h * 60 + n;
        if (sign == '-') offsetMinutes = -offsetMinutes;
      }
    }
  }

  TDateTime dt;
  bool ok = TryStrToDateTime(dateTimePart, dt, fs);
  if (ok) {
    TSQLTimeStampOffset r = DateTimeToSQLTimeStampOffset(dt);
    if (r.Fractions == 0) r.Fractions = ParsedFractions(dateTimePart, fs, Digits);
    // Replaces the local offset that DateTimeToSQLTimeStampOffset filled in, so a text without an
    // offset ends with offset 0. It must come before the validity test, which also checks the
    // zone.
    SetTimeZoneOffsetMinutes(r, offsetMinutes);
    ok = IsValidSQLTimeStampOffset(r);
    if (ok) Value = r;
  }
  if (!ok) Value = NullSQLTimeStampOffset;
  return ok;
}

void StrToSQLTimeStampOffset(const std::string& S, TSQLTimeStampOffset& Value, int Digits) {
  if (!TryStrToSQLTimeStampOffset(S, Value, Digits))
    throw EConvertError("Could not parse SQL TimeStamp Offset string");
}

std::string SQLTimeStampToStr(const std::string& Format, const TSQLTimeStamp& DateTime,
                              const TFormatSettings& FormatSettings) {
  // The fields go straight to the formatter, not through a TDateTime, so microseconds are not cut
  // to milliseconds and a null record needs no encoding.
  TDateTimeFields f;
  f.Year = DateTime.Year;
  f.Month = DateTime.Month;
  f.Day = DateTime.Day;
  f.Hour = DateTime.Hour;
  f.Minute = DateTime.Minute;
  f.Second = DateTime.Second;
  f.Fractions = DateTime.Fractions;
  return FormatDateTimeFields(Format.empty() ? std::string("C") : Format, f, FormatSettings);
}

std::string SQLTimeStampToStr(const std::string& Format, const TSQLTimeStamp& DateTime) {
  return SQLTimeStampToStr(Format, DateTime, DefaultFormatSettings());
}

// ---------------------------------------------------------------------------
// Payloads and variant kinds.

TSQLTimeStampData::TSQLTimeStampData(const TSQLTimeStamp& Value) {
  // A raise here ends the construction, so no payload with rejected fields comes into being. The
  // copy constructor delegates to this one and is checked too.
  CheckSQLTimeStamp(Value);
  DateTime = Value;
}

TSQLTimeStampOffsetData::TSQLTimeStampOffsetData(const TSQLTimeStampOffset& Value) {
  CheckSQLTimeStampOffset(Value);
  DateTime = Value;
}

TSQLTimeStampOffsetData::TSQLTimeStampOffsetData(const std::string& Text) {
  // Needs no check of its own: the parser either delivers a record that passed
  // IsValidSQLTimeStampOffset or raises.
  StrToSQLTimeStampOffset(Text, DateTime, MillisecondDigits);
}

void TSQLTimeStampVariantType::Clear(Variant& V) const { V.TakePayload(); }

// Builds a new payload, so the two variants do not share one and each can be cleared on its own.
void TSQLTimeStampVariantType::Copy(Variant& Dest, const Variant& Source, bool) const {
  Dest.SetCustom(VarType(), std::make_unique<TSQLTimeStampData>(*PayloadOf<TSQLTimeStampData>(Source)));
}

TVarCompareResult TSQLTimeStampVariantType::Compare(const Variant& Left, const Variant& Right) const {
  return ToCompareResult(CompareSQLTimeStamp(PayloadOf<TSQLTimeStampData>(Left)->DateTime,
                                             PayloadOf<TSQLTimeStampData>(Right)->DateTime));
}

TObject* TSQLTimeStampVariantType::GetInstance(const Variant& V) const { return V.VPayload(); }

void TSQLTimeStampOffsetVariantType::Clear(Variant& V) const { V.TakePayload(); }

void TSQLTimeStampOffsetVariantType::Copy(Variant& Dest, const Variant& Source, bool) const {
  Dest.SetCustom(VarType(),
                 std::make_unique<TSQLTimeStampOffsetData>(*PayloadOf<TSQLTimeStampOffsetData>(Source)));
}

// Can raise, unlike the plain kind, because both stamps are moved to UTC first and that may leave
// the years allowed.
TVarCompareResult TSQLTimeStampOffsetVariantType::Compare(const Variant& Left, const Variant& Right) const {
  return ToCompareResult(CompareSQLTimeStampOffset(PayloadOf<TSQLTimeStampOffsetData>(Left)->DateTime,
                                                   PayloadOf<TSQLTimeStampOffsetData>(Right)->DateTime));
}

TObject* TSQLTimeStampOffsetVariantType::GetInstance(const Variant& V) const { return V.VPayload(); }

// The type number belongs to the kind object, so it is read through a call, which also builds the
// kind if needed.
TVarType VarSQLTimeStamp() { return StampKind().VarType(); }

void VarSQLTimeStampCreate(Variant& Target, const TSQLTimeStamp& Value) {
  auto payload = std::make_unique<TSQLTimeStampData>(Value);  // checks before the target changes
  Target.SetCustom(VarSQLTimeStamp(), std::move(payload));
}

// The null record passes CheckSQLTimeStamp, since its date and time sums are both zero.
void VarSQLTimeStampCreate(Variant& Target) { VarSQLTimeStampCreate(Target, NullSQLTimeStamp); }

Variant VarSQLTimeStampCreate(const TSQLTimeStamp& Value) {
  Variant v;
  VarSQLTimeStampCreate(v, Value);
  return v;
}

bool VarIsSQLTimeStamp(const Variant& Value) { return Value.VarType() == VarSQLTimeStamp(); }

TSQLTimeStamp VarToSQLTimeStamp(const Variant& Value) {
  const TVarType vt = Value.VarType();
  // Empty and null variants give the null record instead of raising, so a caller that must tell
  // them from a stored null stamp has to look at the type itself.
  if (vt == varEmpty || vt == varNull) return NullSQLTimeStamp;
  if (vt == varDouble || vt == varDate) return DateTimeToSQLTimeStamp(Value.AsDateTime());
  if (vt == VarSQLTimeStamp()) return PayloadOf<TSQLTimeStampData>(Value)->DateTime;
  throw EVariantError("Invalid variant type cast");
}

TVarType VarSQLTimeStampOffset() { return OffsetKind().VarType(); }

void VarSQLTimeStampOffsetCreate(Variant& Target, const TSQLTimeStampOffset& Value) {
  // Built and checked first, so a rejected value raises before Target is touched.
  auto payload = std::make_unique<TSQLTimeStampOffsetData>(Value);
  Target.SetCustom(VarSQLTimeStampOffset(), std::move(payload));
}

void VarSQLTimeStampOffsetCreate(Variant& Target) { VarSQLTimeStampOffsetCreate(Target, NullSQLTimeStampOffset); }

Variant VarSQLTimeStampOffsetCreate(const TSQLTimeStampOffset& Value) {
  Variant v;
  VarSQLTimeStampOffsetCreate(v, Value);
  return v;
}

bool VarIsSQLTimeStampOffset(const Variant& Value) { return Value.VarType() == VarSQLTimeStampOffset(); }

TSQLTimeStampOffset VarToSQLTimeStampOffset(const Variant& Value) {
  const TVarType vt = Value.VarType();
  if (vt == varEmpty || vt == varNull) return NullSQLTimeStampOffset;
  // This kind also accepts text, which VarToSQLTimeStamp does not. A temporary payload does the
  // parsing, and a text that does not parse raises EConvertError, not EVariantError.
  if (vt == varString || vt == varOleStr || vt == varUString)
    return TSQLTimeStampOffsetData(Value.AsString()).DateTime;
  // A plain date carries no zone, so the result gets the local offset for that date.
  if (vt == varDouble || vt == varDate) return DateTimeToSQLTimeStampOffset(Value.AsDateTime());
  if (vt == VarSQLTimeStampOffset()) return PayloadOf<TSQLTimeStampOffsetData>(Value)->DateTime;
  throw EVariantError("Invalid variant type cast");
}

}  // namespace tavrin

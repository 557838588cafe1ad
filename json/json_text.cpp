// Quoting, ObjectId hex text, date-time milliseconds and the UTF-8 check of
// the JSON subsystem.
#include "json/json_text.h"

#include <cmath>

#include "base/ascii.h"
#include "base/clr_exceptions.h"
#include "base/encoding.h"

namespace tavrin::json {

namespace {

// S with every occurrence of What removed, scanning left to right once.
std::string RemoveAll(const std::string& S, const std::string& What) {
  std::string out;
  out.reserve(S.size());
  for (size_t i = 0; i < S.size();) {
    if (S.compare(i, What.size(), What) == 0) {
      i += What.size();
    } else {
      out.push_back(S[i]);
      ++i;
    }
  }
  return out;
}

struct TExtendedKey {
  const char* Key;
  TCRJSONTag Tag;
};

constexpr TExtendedKey kExtendedKeys[] = {
    {"$oid", jtObjectId},       {"$numberLong", jtInt64},  {"$date", jtDateTime},
    {"$numberInt", jtInt32},    {"$numberDouble", jtDouble},
    {"$regex", jtRegex},        {"$timestamp", jtTimestamp}, {"$binary", jtBinary},
    {"$undefined", jtUndefined}, {"$code", jtJavaCode},     {"$scope", jtJavaScopeCode},
    {"$minkey", jtMinKey},      {"$maxkey", jtMaxKey},     {"$ref", jtDBPointer},
    {"$numberDecimal", jtDecimal128},
};

}  // namespace

TCRJSONTag ExtendedKeyTag(const std::string& Key) noexcept {
  if (Key.empty() || Key[0] != '$') return jtNone;
  for (const TExtendedKey& key : kExtendedKeys)
    if (SameTextAscii(Key, key.Key)) return key.Tag;
  return jtNone;
}

int HexDigit(char C) noexcept {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

bool IsQuoted(const std::string& S) noexcept { return S.size() > 1 && S.front() == '"' && S.back() == '"'; }

std::string QuoteString(const std::string& S) { return IsQuoted(S) ? S : "\"" + S + "\""; }

std::string UnquoteString(const std::string& S) { return IsQuoted(S) ? S.substr(1, S.size() - 2) : S; }

std::string BytesToHex(const uint8_t* Bytes, size_t Count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Count * 2);
  for (size_t i = 0; i < Count; ++i) {
    out.push_back(kDigits[Bytes[i] >> 4]);
    out.push_back(kDigits[Bytes[i] & 15]);
  }
  return out;
}

TObjectIdBytes HexToObjectId(const std::string& Text) {
  // The order of the removals is part of what the text may look like.
  std::string digits = Text;
  for (const char* what : {" ", "\"", ":", "{", "}", "$oid"}) digits = RemoveAll(digits, what);
  TObjectIdBytes id{};
  if (digits.size() != id.size() * 2) throw JSONException("Invalid ObjectId");
  for (size_t i = 0; i < id.size(); ++i) {
    const int high = HexDigit(digits[2 * i]);
    const int low = HexDigit(digits[2 * i + 1]);
    if (high < 0 || low < 0) throw JSONException("Invalid ObjectId");
    id[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return id;
}

namespace {

// The last day the calendar of the date-time value holds (9999-12-31).
constexpr double kLastDay = 2958465.0;

double EpochMilliseconds() {
  static const double epoch = TimeStampToMSecs(DateTimeToTimeStamp(25569.0));
  return epoch;
}

}  // namespace

int64_t DateTimeToUnixMilliseconds(TDateTime Value) {
  if (!std::isfinite(Value) || std::fabs(Value) > kLastDay + 1) throw JSONException("Invalid value");
  return static_cast<int64_t>(TimeStampToMSecs(DateTimeToTimeStamp(Value)) - EpochMilliseconds());
}

TDateTime UnixMillisecondsToDateTime(int64_t Milliseconds) {
  // Milliseconds beyond the date-time range (years 1 to 9999) have no value
  // to give: a later one would be written as a date that is none.
  static const TDateTime kFirst = EncodeDate(1, 1, 1), kEnd = EncodeDate(9999, 12, 31) + 1.0;
  TDateTime value;
  try {
    value = TimeStampToDateTime(MSecsToTimeStamp(EpochMilliseconds() + static_cast<double>(Milliseconds)));
  } catch (const EConvertError&) {
    throw JSONException("Invalid DateTime");
  }
  if (value < kFirst || value >= kEnd) throw JSONException("Invalid DateTime");
  return value;
}

size_t WellFormedUtf8Prefix(const uint8_t* Data, size_t Count) noexcept {
  size_t i = 0;
  while (i < Count) {
    const TUtf8Char c = ReadUtf8Char(Data + i, Count - i, TUtfBadInput::Fail);
    if (!c.Valid) break;
    i += c.Length;
  }
  return i;
}

}  // namespace tavrin::json

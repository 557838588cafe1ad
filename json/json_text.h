// Small text routines the JSON readers and writers share: double-quote
// handling, the conversions between ObjectId bytes and hexadecimal text,
// the UTF-8 check of text that arrives from a peer (BSON, WebSocket), and
// the millisecond scale on which BSON and extended JSON hold date-times.
// They live in tavrin::json so that the upper-case BytesToHex here never
// meets the lower-case one of base/cr_functions.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/rtl_datetime.h"
#include "json/json_leaves.h"

namespace tavrin::json {

// True when S is longer than one character and starts and ends with '"'.
bool IsQuoted(const std::string& S) noexcept;
// S itself when quoted, else S between double quotes.
std::string QuoteString(const std::string& S);
// S without its outer double quotes when quoted, else S.
std::string UnquoteString(const std::string& S);

// The kind an extended-JSON object with this first key reads as ("$oid",
// "$numberLong", ..., compared without regard to case, as the text reader
// does), or jtNone for a key that starts a plain object.
TCRJSONTag ExtendedKeyTag(const std::string& Key) noexcept;

// The value of a hexadecimal digit of either case, or -1.
int HexDigit(char C) noexcept;

// Two upper-case hex digits per byte, high half first.
std::string BytesToHex(const uint8_t* Bytes, size_t Count);

// The ObjectId written as 24 hex digits (either case), bare, quoted or as
// {"$oid": "..."}; anything else raises JSONException "Invalid ObjectId".
TObjectIdBytes HexToObjectId(const std::string& Text);

// The signed milliseconds from 1970-01-01 00:00:00 to a date-time value, no
// time-zone conversion; JSONException "Invalid value" for one outside the
// calendar.
int64_t DateTimeToUnixMilliseconds(TDateTime Value);
// The reverse; JSONException "Invalid DateTime" for milliseconds beyond the
// calendar's years 1 to 9999.
TDateTime UnixMillisecondsToDateTime(int64_t Milliseconds);

// The length of the longest prefix of the Count bytes at Data that is
// well-formed UTF-8 (RFC 3629: no overlong forms, surrogates or code points
// past U+10FFFF) and ends on a character boundary.
size_t WellFormedUtf8Prefix(const uint8_t* Data, size_t Count) noexcept;
inline bool IsWellFormedUtf8(const uint8_t* Data, size_t Count) noexcept {
  return WellFormedUtf8Prefix(Data, Count) == Count;
}
inline bool IsWellFormedUtf8(const std::string& Text) noexcept {
  return IsWellFormedUtf8(reinterpret_cast<const uint8_t*>(Text.data()), Text.size());
}

}  // namespace tavrin::json

// Small text routines the JSON readers and writers share: double-quote
// handling and the conversions between ObjectId bytes and hexadecimal text.
// They live in tavrin::json so that the upper-case BytesToHex here never
// meets the lower-case one of base/cr_functions.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "json/json_leaves.h"

namespace tavrin::json {

// True when S is longer than one character and starts and ends with '"'.
bool IsQuoted(const std::string& S) noexcept;
// S itself when quoted, else S between double quotes.
std::string QuoteString(const std::string& S);
// S without its outer double quotes when quoted, else S.
std::string UnquoteString(const std::string& S);

// The value of a hexadecimal digit of either case, or -1.
int HexDigit(char C) noexcept;

// Two upper-case hex digits per byte, high half first.
std::string BytesToHex(const uint8_t* Bytes, size_t Count);

// The ObjectId written as 24 hex digits (either case), bare, quoted or as
// {"$oid": "..."}; anything else raises JSONException "Invalid ObjectId".
TObjectIdBytes HexToObjectId(const std::string& Text);

}  // namespace tavrin::json

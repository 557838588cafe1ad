// Locale-aware text comparison and case folding for field lookup and value
// comparison. Text is UTF-8 (std::string) or UTF-16 (WideString); both are
// widened to code points and collated with wcscoll_l in the process locale
// taken from the environment once (LC_ALL / LC_COLLATE / LANG), falling back
// to C.UTF-8 when that locale is not installed. Invariants:
// - a case-sensitive comparison answers 0 only for identical code points
//   (collation ties are broken by code point order);
// - a case-insensitive comparison answers 0 exactly when the upper-cased
//   code points agree;
// - embedded zero characters are compared, not treated as the end.
#pragma once

#include <string>
#include <string_view>

#include "base/rtl_types.h"

namespace tavrin {

// Results are -1, 0 or 1.
int LocaleCompareStr(std::string_view s1, std::string_view s2);
int LocaleCompareText(std::string_view s1, std::string_view s2);
bool LocaleSameText(std::string_view s1, std::string_view s2);
int LocaleCompareWideStr(std::u16string_view s1, std::u16string_view s2);
int LocaleCompareWideText(std::u16string_view s1, std::u16string_view s2);

// Upper case in the process locale; invalid UTF-8 bytes pass unchanged.
std::string LocaleUpperCase(std::string_view s);
WideString LocaleWideUpperCase(std::u16string_view s);

}  // namespace tavrin

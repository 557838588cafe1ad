// Text, byte and variant comparisons of the data model.
#include "memdata/compare.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "memdata/locale_compare.h"

namespace tavrin {

namespace {

// Compares code units as unsigned numbers, so byte 0xE9 sorts after 'z' even where char is signed.
// When one text is a prefix of the other, the shorter is less: "ab" comes before "abc".
template <class View>
int OrdinalCompare(View a, View b) noexcept {
  using U = std::conditional_t<sizeof(typename View::value_type) == 1, uint8_t, uint16_t>;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<U>(a[i]);
    const auto y = static_cast<U>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Ordinal comparison wins when both options are set, so case then still counts.
int Plain(std::string_view a, std::string_view b, TCompareOptions o) {
  if (HasCompareOption(o, coOrdinalCompare)) return OrdinalCompare(a, b);
  if (HasCompareOption(o, coCaseInsensitive)) return LocaleCompareText(a, b);
  return LocaleCompareStr(a, b);
}

int Plain(std::u16string_view a, std::u16string_view b, TCompareOptions o) {
  if (HasCompareOption(o, coOrdinalCompare)) return OrdinalCompare(a, b);
  if (HasCompareOption(o, coCaseInsensitive)) return LocaleCompareWideText(a, b);
  return LocaleCompareWideStr(a, b);
}

std::string Upper(std::string_view s) { return LocaleUpperCase(s); }
std::u16string Upper(std::u16string_view s) { return LocaleWideUpperCase(s); }

// S1 is the sought text or key and S2 the value tested. A partial compare answers only 0 (found
// anywhere) or 1, so it cannot be used for ordering, and an empty S1 is found in every S2. It also
// takes precedence over a partial key.
template <class View>
int CompareTexts(View s1, View s2, TCompareOptions o) {
  if (HasCompareOption(o, coPartialCompare)) {
    if (HasCompareOption(o, coCaseInsensitive)) {
      const auto u1 = Upper(s1);
      const auto u2 = Upper(s2);
      return View(u2).find(View(u1)) != View::npos ? 0 : 1;
    }
    return s2.find(s1) != View::npos ? 0 : 1;
  }
  if (HasCompareOption(o, coPartialKey)) {
    // Key "ab" matches "abc" because only the first two units are compared, while a value shorter
    // than the key gives 1 at once. An empty key is compared with the whole value and so does not
    // act as a prefix of everything.
    const size_t len = s1.empty() ? s2.size() : s1.size();
    if (s2.size() < len) return 1;
    return Plain(s1, s2.substr(0, len), o);
  }
  return Plain(s1, s2, o);
}

// Two different kinds from this list are compared by value in CompareVariants; other kinds need
// equal types for that.
bool IsNumericKind(TVarType vt) noexcept {
  switch (vt) {
    case varSmallint: case varInteger: case varSingle: case varDouble: case varCurrency: case varDecimal:
    case varShortInt: case varByte: case varWord: case varLongWord: case varInt64: case varUInt64:
      return true;
    default:
      return false;
  }
}

// Never returns 0, so values that cannot be compared are not reported as equal.
int ByKind(const Variant& V1, const Variant& V2) noexcept { return V2.VarType() >= V1.VarType() ? -1 : 1; }

}  // namespace

int CompareStrings(std::string_view S1, std::string_view S2, TCompareOptions Options) {
  return CompareTexts(S1, S2, Options);
}

int CompareWideStrings(std::u16string_view S1, std::u16string_view S2, TCompareOptions Options) {
  return CompareTexts(S1, S2, Options);
}

// A null pointer or a length of zero or less counts as an empty value. Case and locale play no
// part. Unlike the text version, an empty V1 as partial key matches every V2.
int CompareBinary(const void* V1, int32_t Len1, const void* V2, int32_t Len2, TCompareOptions Options) {
  const std::string_view a(static_cast<const char*>(V1), V1 && Len1 > 0 ? static_cast<size_t>(Len1) : 0);
  const std::string_view b(static_cast<const char*>(V2), V2 && Len2 > 0 ? static_cast<size_t>(Len2) : 0);
  if (HasCompareOption(Options, coPartialCompare)) {
    if (b.size() < a.size()) return 1;
    return b.find(a) != std::string_view::npos ? 0 : 1;
  }
  if (HasCompareOption(Options, coPartialKey)) {
    if (b.size() < a.size()) return 1;
    return OrdinalCompare(a, b.substr(0, a.size()));
  }
  return OrdinalCompare(a, b);
}

int CompareVariants(const Variant& V1, const Variant& V2) {
  const bool b1 = VarIsArrayOfBytes(V1);
  const bool b2 = VarIsArrayOfBytes(V2);
  if (b1 || b2) {
    if (V1.IsNull() && V2.IsNull()) return 0;
    if (V2.IsNull()) return 1;
    // Must come before the Bytes calls, which need both values to be byte arrays.
    if (V1.IsNull() || V1.VarType() != V2.VarType()) return ByKind(V1, V2);
    const TBytes& x = V1.Bytes();
    const TBytes& y = V2.Bytes();
    // Length decides before content, so {9} is less than {1, 2}, although CompareBinary alone
    // would order them the other way.
    if (x.size() != y.size()) return x.size() > y.size() ? 1 : -1;
    return CompareBinary(x.data(), static_cast<int32_t>(x.size()), y.data(), static_cast<int32_t>(y.size()), 0);
  }
  if (V1.VarType() == V2.VarType() || (IsNumericKind(V1.VarType()) && IsNumericKind(V2.VarType()))) {
    switch (VarCompareValue(V1, V2)) {
      case crLessThan: return -1;
      case crGreaterThan: return 1;
      case crEqual: return 0;
      default: return ByKind(V1, V2);
    }
  }
  // One string is enough to compare both as text, so a number against a string is ordered by its
  // characters and not by its value.
  if (VarIsStr(V1) || VarIsStr(V2)) return CompareStrings(VarToStr(V1), VarToStr(V2), 0);
  return ByKind(V1, V2);
}

}  // namespace tavrin

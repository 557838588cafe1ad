// Collation in one process-wide locale object created on first use. UTF-8
// that does not decode is carried byte by byte as code points 0xDC80..0xDCFF
// (a round-trippable escape), so malformed text compares deterministically.
#include "memdata/locale_compare.h"

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <locale.h>

#include "base/encoding.h"

namespace tavrin {

namespace {

// The handle is built during the first call and kept for the life of the process. C++ runs the
// initialiser of a static local once even when threads race here, so callers need no lock.
locale_t CollationLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;  // may stay null: then the functions fall back to code points
  }();
  return loc;
}

// Reserving one element per byte is an upper bound, because a code point takes at least one byte.
// The index moves only by the reported Length, so the loop relies on that being at least 1.
void AppendCodePoints(std::wstring& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const TUtf8Char c = ReadUtf8Char(p + i, s.size() - i, TUtfBadInput::EscapeBytes);
    out.push_back(static_cast<wchar_t>(c.CodePoint));
    i += c.Length;
  }
}

std::wstring FromUtf8(std::string_view s) {
  std::wstring w;
  AppendCodePoints(w, s);
  return w;
}

std::wstring FromUtf16(std::u16string_view s) {
  std::wstring w;
  w.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const uint32_t u = s[i];
    // The bounds test must precede the look at s[i + 1]. Example: 0xD83D 0xDE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, and the extra ++i skips the second half.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      w.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00)));
      ++i;
    } else {
      // A surrogate without its partner lands here too and keeps its value, so LocaleWideUpperCase
      // can write it back unchanged.
      w.push_back(static_cast<wchar_t>(u));
    }
  }
  return w;
}

// Folding maps one wide character to one, so the length never changes and a letter whose upper
// case needs two letters is not expanded.
void FoldUpper(std::wstring& w) {
  const locale_t loc = CollationLocale();
  for (auto& c : w) {
    // Escaped bytes and surrogates are left as they are.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    c = loc != static_cast<locale_t>(nullptr) ? static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), loc))
                                              : static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  }
}

// wcscoll_l promises only the sign of its result; this reduces it to the -1, 0 or 1 that the
// header states.
int Sign(long v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Where one text is a prefix of the other, the shorter one comes first. The casts make the order
// unsigned, since wchar_t may be a signed type.
int CodePointCompare(const std::wstring& a, const std::wstring& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<uint32_t>(a[i]) < static_cast<uint32_t>(b[i]) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Collates piece by piece between zero characters; equal collation falls
// back to code point order so that distinct texts never compare equal.
int Collate(const std::wstring& a, const std::wstring& b) {
  const locale_t loc = CollationLocale();
  if (loc != static_cast<locale_t>(nullptr)) {
    size_t pa = 0, pb = 0;
    for (;;) {
      // wcscoll_l stops at a zero character, hence the split. Example: "a", zero, "b" against "a"
      // ties on the first piece, then only the first text has a further piece, so the result is 1.
      const size_t ea = a.find(L'\0', pa);
      const size_t eb = b.find(L'\0', pb);
      const std::wstring sa = a.substr(pa, ea == std::wstring::npos ? std::wstring::npos : ea - pa);
      const std::wstring sb = b.substr(pb, eb == std::wstring::npos ? std::wstring::npos : eb - pb);
      const int r = Sign(wcscoll_l(sa.c_str(), sb.c_str(), loc));
      if (r != 0) return r;
      if (ea == std::wstring::npos || eb == std::wstring::npos) {
        if (ea == eb) break;
        return ea == std::wstring::npos ? -1 : 1;  // the text with more pieces is greater
      }
      pa = ea + 1;
      pb = eb + 1;
    }
  }
  return CodePointCompare(a, b);
}

}  // namespace

int LocaleCompareStr(std::string_view s1, std::string_view s2) { return Collate(FromUtf8(s1), FromUtf8(s2)); }

int LocaleCompareText(std::string_view s1, std::string_view s2) {
  std::wstring a = FromUtf8(s1), b = FromUtf8(s2);
  FoldUpper(a);
  FoldUpper(b);
  return Collate(a, b);
}

bool LocaleSameText(std::string_view s1, std::string_view s2) {
  if (s1.size() == s2.size() && s1 == s2) return true;
  // Equality of the folded texts is enough here, so the costlier collation is left out; the answer
  // matches LocaleCompareText returning 0.
  std::wstring a = FromUtf8(s1), b = FromUtf8(s2);
  FoldUpper(a);
  FoldUpper(b);
  return a == b;
}

int LocaleCompareWideStr(std::u16string_view s1, std::u16string_view s2) {
  return Collate(FromUtf16(s1), FromUtf16(s2));
}

int LocaleCompareWideText(std::u16string_view s1, std::u16string_view s2) {
  std::wstring a = FromUtf16(s1), b = FromUtf16(s2);
  FoldUpper(a);
  FoldUpper(b);
  return Collate(a, b);
}

std::string LocaleUpperCase(std::string_view s) {
  std::wstring w = FromUtf8(s);
  FoldUpper(w);
  std::string out;
  out.reserve(s.size());
  for (const wchar_t wc : w) {
    const auto cp = static_cast<uint32_t>(wc);
    // An escaped byte must be caught before AppendUtf8 would encode it as a character: 0xDCE9 goes
    // back to the single byte 0xE9.
    if (cp >= 0xDC80 && cp <= 0xDCFF) { out.push_back(static_cast<char>(cp - 0xDC00)); continue; }
    AppendUtf8(out, cp);
  }
  return out;
}

WideString LocaleWideUpperCase(std::u16string_view s) {
  std::wstring w = FromUtf16(s);
  FoldUpper(w);
  WideString out;
  out.reserve(s.size());
  for (const wchar_t wc : w) {
    const auto cp = static_cast<uint32_t>(wc);
    // Splits the value into a surrogate pair, the reverse of FromUtf16: 0x1F600 - 0x10000 =
    // 0xF600, whose upper bits give 0xD83D and whose low ten bits give 0xDE00.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace tavrin

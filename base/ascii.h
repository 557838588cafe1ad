// ASCII case folding for names, keywords, schemes and header fields: only
// 'a'..'z' and 'A'..'Z' change, every other byte (UTF-8 included) stays as it
// is, so the result never depends on the process locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

constexpr char UpperAscii(char C) noexcept { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - ('a' - 'A')) : C; }
constexpr char LowerAscii(char C) noexcept { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + ('a' - 'A')) : C; }

// The byte forms, for code that indexes tables by unsigned byte.
constexpr uint8_t UpperAsciiByte(uint8_t C) noexcept { return static_cast<uint8_t>(UpperAscii(static_cast<char>(C))); }

inline std::string UpperCaseAscii(std::string Text) {
  for (char& c : Text) c = UpperAscii(c);
  return Text;
}
inline std::string LowerCaseAscii(std::string Text) {
  for (char& c : Text) c = LowerAscii(c);
  return Text;
}

// Equal ignoring ASCII case.
constexpr bool SameTextAscii(std::string_view A, std::string_view B) noexcept {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (UpperAscii(A[i]) != UpperAscii(B[i])) return false;
  return true;
}

// -1, 0 or 1: the order of the upper-cased texts by unsigned byte, a proper
// prefix first.
constexpr int CompareTextAscii(std::string_view A, std::string_view B) noexcept {
  const size_t n = A.size() < B.size() ? A.size() : B.size();
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(UpperAscii(A[i]));
    const auto y = static_cast<unsigned char>(UpperAscii(B[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return A.size() < B.size() ? -1 : (A.size() > B.size() ? 1 : 0);
}

}  // namespace tavrin

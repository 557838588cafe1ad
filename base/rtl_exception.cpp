/*
 * Answers class-identity questions by walking the static TClassInfo parent chain, and turns
 * printf-style formats into strings, for example for error messages.
 */
#include "base/rtl_exception.h"

#include <cstdio>
#include <vector>

namespace tavrin {

bool TClassInfo::InheritsFrom(const TClassInfo& other) const noexcept {
  for (const TClassInfo* c = this; c; c = c->Parent)
    if (c == &other) return true;
  return false;
}

bool TClassInfo::InheritsFromName(const std::string& name) const noexcept {
  for (const TClassInfo* c = this; c; c = c->Parent)
    if (name == c->Name) return true;
  return false;
}

const TClassInfo& Exception::StaticClassInfo() noexcept {
  static const TClassInfo info{"Exception", nullptr};
  return info;
}

std::string FormatV(const char* fmt, va_list args) {
  va_list copy;
  // vsnprintf consumes its argument list, so the measuring pass runs on a copy and args stays
  // fresh for the second pass, which text of 256 bytes or more needs.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = FormatV(fmt, args);
  va_end(args);
  return s;
}

}  // namespace tavrin

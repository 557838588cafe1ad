// ASCII case folding: only A-Z and a-z change, whatever the locale, and the
// case-insensitive order is that of the upper-cased bytes.
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <clocale>

namespace tavrin {
namespace {

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  // A Latin-1 locale would fold 0xE9 under toupper; these never do.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  EXPECT_EQ(UpperCaseAscii("select \xC3\xA9 [x]_9z"), "SELECT \xC3\xA9 [X]_9Z");
  EXPECT_EQ(LowerCaseAscii("SELECT \xC3\x89 @A`Z{"), "select \xC3\x89 @a`z{");
  struct Case {
    const char* a;
    const char* b;
    bool same;
    int order;
  } cases[] = {
      {"Password", "PASSWORD", true, 0}, {"pwd", "pwd ", false, -1}, {"", "", true, 0},
      {"a", "B", false, -1},             {"_", "a", false, 1},       {"\xC3\xA9", "\xC3\x89", false, 1},
      {"abc", "ab", false, 1},           {"[", "z", false, 1},
  };
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<uint8_t>(b);
    EXPECT_EQ(UpperAsciiByte(byte), b >= 'a' && b <= 'z' ? b - 32 : b) << b;
  }
  for (const Case& c : cases) {
    EXPECT_EQ(SameTextAscii(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(CompareTextAscii(c.a, c.b), c.order) << c.a << " / " << c.b;
    EXPECT_EQ(CompareTextAscii(c.b, c.a), -c.order) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace tavrin

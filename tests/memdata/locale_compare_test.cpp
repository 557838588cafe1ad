// Locale-aware comparison and case folding.
#include <gtest/gtest.h>

#include <string>

#include "base/ascii.h"
#include "memdata/locale_compare.h"

namespace tavrin {
namespace {

using namespace std::string_literals;

TEST(LocaleCompareTest, CaseRulesAndOrder) {
  struct Case {
    std::string a, b;
    int str;   // sign of the case-sensitive comparison
    int text;  // sign of the case-insensitive one
  };
  const Case cases[] = {
      {"abc", "abc", 0, 0},
      {"abc", "ABC", 0, 0},  // str sign checked below: only "not 0"
      {"a", "b", -1, -1},
      {"B", "a", 0, 1},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", 0, 0},  // été / ÉTÉ
      {"ab", "abc", -1, -1},
      {"a\0b"s, "a\0c"s, -1, -1},  // text behind a zero character still counts
      {"a\0b"s, "a"s, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    const int s = LocaleCompareStr(c.a, c.b);
    if (c.a == c.b) {
      EXPECT_EQ(s, 0);
    } else {
      EXPECT_NE(s, 0);  // distinct texts never compare equal
      if (c.str != 0) {
        EXPECT_EQ(s, c.str);
      }
    }
    EXPECT_EQ(LocaleCompareStr(c.b, c.a), -s);
    EXPECT_EQ(LocaleCompareText(c.a, c.b), c.text);
    EXPECT_EQ(LocaleSameText(c.a, c.b), c.text == 0);
  }
}

TEST(LocaleCompareTest, WideTextAndSurrogates) {
  EXPECT_EQ(LocaleCompareWideText(u"Stra\u00DFe", u"STRA\u00DFE"), 0);
  EXPECT_NE(LocaleCompareWideStr(u"x", u"X"), 0);
  EXPECT_LT(LocaleCompareWideStr(u"a", u"\U0001F600"), 0);
  EXPECT_EQ(LocaleWideUpperCase(u"\u00E9\U0001F600z"), u"\u00C9\U0001F600Z");
}

TEST(LocaleCompareTest, UpperCaseKeepsMalformedBytes) {
  EXPECT_EQ(LocaleUpperCase("abc\xC3\xA9"), "ABC\xC3\x89");
  EXPECT_EQ(LocaleUpperCase("a\xFF" "b"), "A\xFF" "B");
  EXPECT_NE(LocaleCompareStr("\xFE", "\xFF"), 0);
  EXPECT_EQ(UpperCaseAscii("id_\xC3\xA9"), "ID_\xC3\xA9");
}

}  // namespace
}  // namespace tavrin

// String builders: the growth rules (capacity after each kind of append),
// editing (Insert, Replace) and argument checks, for both widths.
#include "base/string_builder.h"

#include <gtest/gtest.h>

#include "base/clr_exceptions.h"

namespace tavrin {
namespace {

TEST(KqStringBuilderTest, GrowthRules) {
  AnsiStringBuilder sb(0);
  sb.Append("abc");
  EXPECT_EQ(3, sb.Capacity());  // 3 + 0 + 0 div 2
  sb.AppendChar('d');
  EXPECT_EQ(5, sb.Capacity());  // 3 div 2 + 3 + 1
  EXPECT_EQ("abcd", sb.ToString());
  sb.AppendChar('e');
  EXPECT_EQ(5, sb.Capacity());  // fits
  sb.AppendChar('f');
  EXPECT_EQ(8, sb.Capacity());  // 5 div 2 + 5 + 1

  AnsiStringBuilder s2(10);
  s2.SetLength(9);
  EXPECT_EQ(10, s2.Capacity());
  s2.SetLength(2);  // free space 1 < 2 (the whole new length): grows
  EXPECT_EQ(16, s2.Capacity());  // 2 + 9 + 5
  EXPECT_EQ(2, s2.Length());

  // Append of N with too little room: N + Length + capacity div 2.
  AnsiStringBuilder s3(4);
  s3.Append("ab");
  s3.AppendRepeated('x', 5);  // 5 + 2 + 2
  EXPECT_EQ(9, s3.Capacity());
  EXPECT_EQ("abxxxxx", s3.ToString());
  s3.Insert(0, "123");  // free 2 < 3: 3 + 7 + 4
  EXPECT_EQ(14, s3.Capacity());
  EXPECT_EQ("123abxxxxx", s3.ToString());

  // Shrinking never shrinks the buffer, and the rule compares the free space
  // with the whole new length, so even a shrink can grow it.
  AnsiStringBuilder s4 = AnsiStringBuilder::CreateFromString("hello", 0);
  EXPECT_EQ(5, s4.Capacity());
  s4.SetLength(1);
  EXPECT_EQ(8, s4.Capacity());  // free 0 < 1: 1 + 5 + 2
  EXPECT_EQ("h", s4.ToString());
  EXPECT_EQ('e', s4.GetChar(1));  // past Length, as it lies in the buffer
  EXPECT_EQ(0, s4.GetChar(7));    // grown space is zero-filled
  EXPECT_EQ(0, s4.GetChar(8));    // not below the capacity
  EXPECT_EQ(0, s4.GetChar(-1));
  s4.SetLength(0);
  EXPECT_EQ(8, s4.Capacity());
  s4.Append("ABCDEFGH");  // free 8: fits exactly
  EXPECT_EQ(8, s4.Capacity());
  EXPECT_EQ("ABCDEFGH", s4.ToString());
}

TEST(KqStringBuilderTest, AppendForms) {
  AnsiStringBuilder sb(2);
  sb.Append("");
  sb.AppendRange("0123456789", 3, 4);
  sb.AppendRange("xyz", 1, 0);
  const char raw[] = "RAW";
  sb.AppendRangeRaw(raw, 1, 2);
  sb.AppendRepeated('-', 0);
  sb.AppendRepeated('-', -3);
  sb.AppendBuilder(nullptr);
  AnsiStringBuilder empty(5);
  sb.AppendBuilder(&empty);
  AnsiStringBuilder other = AnsiStringBuilder::CreateFromString("!", 1);
  sb.AppendBuilder(other);
  EXPECT_EQ("3456AW!", sb.ToString());
  sb.AppendBuilder(&sb);  // itself
  EXPECT_EQ("3456AW!3456AW!", sb.ToString());
  sb.Append(std::string("n\0l", 3));
  EXPECT_EQ(17, sb.Length());
  EXPECT_EQ('\0', sb.GetChar(15));
}

TEST(KqStringBuilderTest, BadArgumentsRaise) {
  AnsiStringBuilder sb = AnsiStringBuilder::CreateFromString("abc", 3);
  EXPECT_THROW(AnsiStringBuilder(-1), ArgumentException);
  EXPECT_THROW(sb.AppendRange("abc", 2, 2), ArgumentException);
  EXPECT_THROW(sb.AppendRange("abc", -1, 1), ArgumentException);
  EXPECT_THROW(sb.AppendRangeRaw(nullptr, 0, 1), ArgumentException);
  EXPECT_THROW(sb.Insert(4, "x"), ArgumentException);
  EXPECT_THROW(sb.Insert(-1, "x"), ArgumentException);
  EXPECT_THROW(sb.SetLength(-1), ArgumentException);
  EXPECT_EQ("abc", sb.ToString());  // nothing changed
  sb.Insert(3, "d");                // at Length: appends
  EXPECT_EQ("abcd", sb.ToString());
}

struct ReplaceCase {
  const char* start;
  const char* oldv;
  const char* newv;
  const char* expected;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) {
  *os << '"' << c.start << "\": \"" << c.oldv << "\" by \"" << c.newv << '"';
}

class KqStringBuilderReplace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(KqStringBuilderReplace, Ansi) {
  const ReplaceCase& c = GetParam();
  AnsiStringBuilder sb = AnsiStringBuilder::CreateFromString(c.start, 0);
  sb.Replace(c.oldv, c.newv);
  EXPECT_EQ(c.expected, sb.ToString());
  EXPECT_EQ(static_cast<int32_t>(std::string(c.expected).size()), sb.Length());
}

TEST_P(KqStringBuilderReplace, Wide) {
  const ReplaceCase& c = GetParam();
  auto widen = [](const char* s) {
    std::u16string w;
    for (; *s; ++s) w += static_cast<char16_t>(*s == '#' ? u'\u00e9' : *s);  // '#' stands for a non-ASCII unit
    return w;
  };
  WideStringBuilder sb = WideStringBuilder::CreateFromString(widen(c.start), 0);
  sb.Replace(widen(c.oldv), widen(c.newv));
  EXPECT_EQ(widen(c.expected), sb.ToString());
}

INSTANTIATE_TEST_SUITE_P(Cases, KqStringBuilderReplace,
                         ::testing::Values(ReplaceCase{"aa", "a", "aa", "aaaa"},  // inserted text not searched again
                                           ReplaceCase{"abc", "", "x", "abc"},    // empty OldValue: nothing
                                           ReplaceCase{"a.b.c", ".", "", "abc"},
                                           ReplaceCase{"a..b", ".", "::", "a::::b"},
                                           ReplaceCase{"xyxyx", "xy", "Q", "QQx"},
                                           ReplaceCase{"aaa", "aa", "b", "ba"},  // left to right, no overlap
                                           ReplaceCase{"abcabc", "abc", "xyz", "xyzxyz"},
                                           ReplaceCase{"abc", "abcd", "z", "abc"},  // longer than the text
                                           ReplaceCase{"#x#", "#", "##", "##x##"},
                                           ReplaceCase{"", "a", "b", ""}));

TEST(KqStringBuilderTest, ReplaceOnlyWithinLength) {
  AnsiStringBuilder sb = AnsiStringBuilder::CreateFromString("abcab", 0);
  sb.SetLength(4);  // "abca"; the 'b' after it stays in the buffer
  sb.Replace("ab", "X");
  EXPECT_EQ("Xca", sb.ToString());
}

TEST(KqStringBuilderTest, WideGrowthAndChars) {
  WideStringBuilder sb(0);
  sb.Append(u"\u00e4bc");
  EXPECT_EQ(3, sb.Capacity());
  sb.AppendChar(u'\u20ac');
  EXPECT_EQ(5, sb.Capacity());
  sb.Insert(1, u"\U0001F600");  // a surrogate pair: two units
  EXPECT_EQ(6, sb.Length());
  EXPECT_EQ(u"\u00e4\U0001F600bc\u20ac", sb.ToString());
  EXPECT_EQ(u'\u00e4', sb.GetChar(0));
  EXPECT_EQ(char16_t(0), sb.GetChar(100));
}

}  // namespace
}  // namespace tavrin

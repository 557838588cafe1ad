// The lexer in text mode: lexem tables of typical inputs, errors, positions
// and lines, navigation (Back, ToLexem, ToOneOfLexems, FindLexem), and the
// lexem list's lookup, including its first lookups from eight threads.
#include "base/cr_parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cr_keywords.h"
#include "param_names.h"

namespace tavrin {
namespace {

using Lexems = std::vector<std::pair<int32_t, std::string>>;

// The closing lcEnd entry is part of the result, so expected tables must end with it. The guard
// keeps a lexer that stops advancing from hanging the test; the list then lacks its lcEnd.
Lexems LexAll(TParser& p) {
  Lexems out;
  std::string text;
  for (int guard = 0; guard < 10000; ++guard) {
    int32_t code = p.GetNext(text);
    out.emplace_back(code, text);
    if (code == lcEnd) break;
  }
  return out;
}

struct LexCase {
  const char* name;
  std::string text;
  bool omitBlank;
  bool omitComment;
  bool quotedString;
  Lexems expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of a dump of the struct.
void PrintTo(const LexCase& c, std::ostream* os) { *os << c.name; }

class ParserLexTest : public ::testing::TestWithParam<LexCase> {};

TEST_P(ParserLexTest, GivesTheLexems) {
  const LexCase& c = GetParam();
  TParser p(c.text);
  // The options are set before the first GetNext, so they hold from the first lexem on.
  p.OmitBlank = c.omitBlank;
  p.OmitComment = c.omitComment;
  p.QuotedString = c.quotedString;
  EXPECT_EQ(LexAll(p), c.expected);
}

// In the tables, 1 to 28 are symbol codes and 29 to 31 keywords. In "Mixed", a number takes one
// separator and only with a digit behind it, so "1.5.3" gives "1.5", "." and "3". A doubled quote
// is no escape: 'it''s' is two strings.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParserLexTest,
    ::testing::Values(
        LexCase{"Mixed", "a$b 1.5.3 'it''s' /* c */ // x", true, false, false,
                {{lcIdent, "a$b"}, {lcNumber, "1.5"}, {14, "."}, {lcNumber, "3"}, {lcString, "it"},
                 {lcString, "s"}, {lcComment, "/* c */"}, {lcComment, "// x"}, {lcEnd, ""}}},
        LexCase{"LineCommentStopsAtBreak", "// x\r\ny", true, false, false,
                {{lcComment, "// x"}, {lcIdent, "y"}, {lcEnd, ""}}},
        LexCase{"SlashStarSlashIsComplete", "/*/ a", true, false, false,
                {{lcComment, "/*/"}, {lcIdent, "a"}, {lcEnd, ""}}},
        LexCase{"UnclosedCommentRunsToEnd", "a /* b\n c", true, false, false,
                {{lcIdent, "a"}, {lcComment, "/* b\n c"}, {lcEnd, ""}}},
        LexCase{"CommentsOmitted", "a/*x*/b//y\nc", true, true, false,
                {{lcIdent, "a"}, {lcIdent, "b"}, {lcIdent, "c"}, {lcEnd, ""}}},
        LexCase{"Blanks", " a\t\r\n b", false, false, false,
                {{lcBlank, " "}, {lcIdent, "a"}, {lcBlank, "\t\r\n "}, {lcIdent, "b"}, {lcEnd, ""}}},
        LexCase{"KeywordsUpperCasedExactLength", "and Or nOt android o", true, false, false,
                {{29, "AND"}, {31, "OR"}, {30, "NOT"}, {lcIdent, "android"}, {lcIdent, "o"}, {lcEnd, ""}}},
        LexCase{"QuotedStringKeepsQuotes", "\"a b\" 'c", true, false, true,
                {{lcString, "\"a b\""}, {lcString, "'c"}, {lcEnd, ""}}},
        LexCase{"UnterminatedString", "'abc", true, false, false, {{lcString, "abc"}, {lcEnd, ""}}},
        LexCase{"EmptyString", "''x", true, false, false, {{lcString, ""}, {lcIdent, "x"}, {lcEnd, ""}}},
        LexCase{"SeparatorWithoutDigit", "1. .5", true, false, false,
                {{lcNumber, "1"}, {14, "."}, {14, "."}, {lcNumber, "5"}, {lcEnd, ""}}},
        LexCase{"SymbolsOfTheTableAndOthers", "<=(@)`{|}~", true, false, false,
                {{18, "<"}, {19, "="}, {8, "("}, {22, "@"}, {9, ")"}, {28, "`"}, {lcSymbol, "{"},
                 {lcSymbol, "|"}, {lcSymbol, "}"}, {lcSymbol, "~"}, {lcEnd, ""}}},
        LexCase{"HighBytesAreLetters", "\xC3\xA9t\xC3\xA9 _x1", true, false, false,
                {{lcIdent, "\xC3\xA9t\xC3\xA9"}, {lcIdent, "_x1"}, {lcEnd, ""}}},
        LexCase{"Empty", "", true, false, false, {{lcEnd, ""}}},
        LexCase{"OnlyBlanks", " \r\n\t", true, false, false, {{lcEnd, ""}}}),
    tavrin::testing::NameFromLabel<&LexCase::name>());

TEST(Parser, UnknownSymbolRaisesAndStays) {
  TParser p("a \x01 b");
  std::string lexem;
  EXPECT_EQ(p.GetNext(lexem), lcIdent);
  // The second round shows that the error consumes nothing: calling again raises the same error. A
  // caller that wants to go on has to move the parser itself.
  for (int i = 0; i < 2; ++i) {
    try {
      p.GetNext(lexem);
      FAIL() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), std::string("Parser: The unknown symbol $01  '\x01'"));
    }
    EXPECT_EQ(p.CurrPos(), 2);  // still in front of the character
  }
}

TEST(Parser, LineBreaksOfEachKindCountOnce) {
  for (const char* text : {"a\r\nb", "a\rb", "a\nb"}) {
    TParser p(text);
    std::string lexem;
    p.GetNext(lexem);
    EXPECT_EQ(p.GetNext(lexem), lcIdent);
    EXPECT_EQ(lexem, "b");
    EXPECT_EQ(p.CurrLine(), 1) << text;
    // The column restarts at the line break, so it is 1 after the single character "b". The
    // previous line is still 0 because that scan began right behind "a".
    EXPECT_EQ(p.CurrCol(), 1) << text;
    EXPECT_EQ(p.GetPrevLine(), 0) << text;
  }
}

TEST(Parser, LinesInsideStringsAndCommentsCount) {
  TParser p("'a\r\nb' /* \n\n */ c");
  std::string lexem;
  EXPECT_EQ(p.GetNext(lexem), lcString);
  EXPECT_EQ(p.CurrLine(), 1);
  EXPECT_EQ(p.GetNext(lexem), lcComment);
  EXPECT_EQ(p.CurrLine(), 3);
  EXPECT_EQ(p.GetNext(lexem), lcIdent);
  EXPECT_EQ(p.CurrCol(), 5);
}

TEST(Parser, PositionsAreAbsoluteAndZeroBasedAfterTheLexem) {
  TParser p("ab  cd");
  std::string lexem;
  p.GetNext(lexem);
  EXPECT_EQ(p.CurrPos(), 2);
  EXPECT_EQ(p.PrevPos(), 0);
  p.GetNext(lexem);
  EXPECT_EQ(p.CurrPos(), 6);
  // PrevPos is where the last scan began, not where its lexem starts: "cd" starts at 4, but the
  // scan set out at 2 and passed two blanks.
  EXPECT_EQ(p.PrevPos(), 2);
  EXPECT_EQ(p.PrevPrevPos(), 0);
  EXPECT_EQ(p.PrevCol(), 2);
}

TEST(Parser, BackRereadsTheLastLexem) {
  TParser p("x\n  and 'q'");
  std::string first, again;
  p.GetNext(first);
  int32_t code = p.GetNext(first);
  const int64_t pos = p.CurrPos(), line = p.CurrLine();
  const int32_t col = p.CurrCol();
  // Back returns to the start of the last scan, position 1, so the blanks are read again and the
  // line count has to go back with the position.
  p.Back();
  EXPECT_EQ(p.CurrLine(), 0);  // the scan began before the line break
  EXPECT_EQ(p.GetNext(again), code);
  EXPECT_EQ(again, first);
  EXPECT_EQ(p.CurrPos(), pos);
  EXPECT_EQ(p.CurrLine(), line);
  EXPECT_EQ(p.CurrCol(), col);
}

TEST(Parser, GetNextIdentTurnsKeywordLookupOffOnce) {
  TParser p("And and");
  std::string lexem;
  // With the lookup off, "And" is an identifier in its own spelling. The next GetNext finds the
  // keyword again, so the switch covers one call only.
  EXPECT_EQ(p.GetNextIdent(lexem), lcIdent);
  EXPECT_EQ(lexem, "And");
  EXPECT_EQ(p.GetNext(lexem), 29);
  EXPECT_FALSE(p.KeywordsOff);

  TParser bad("\x02");
  EXPECT_THROW(bad.GetNextIdent(lexem), Exception);
  EXPECT_FALSE(bad.KeywordsOff);  // restored on the error too
}

TEST(Parser, UppercaseKeywordsOffKeepsTheSpelling) {
  TParser p("oR");
  p.UppercaseKeywords = false;
  std::string lexem;
  EXPECT_EQ(p.GetNext(lexem), 31);
  EXPECT_EQ(lexem, "oR");
}

TEST(Parser, ToLexemCountsBracketsWhenAsked) {
  TParser p("f(a, (b), c), d, e");
  // With counting on, the commas at 3 and 8 are inside brackets and are passed over. The first at
  // depth zero is at 12, which leaves the position at 13.
  EXPECT_EQ(p.ToLexem(12, true), 12);
  EXPECT_EQ(p.CurrPos(), 13);
  EXPECT_EQ(p.ToLexem(12), 12);
  EXPECT_EQ(p.CurrPos(), 16);
  EXPECT_EQ(p.ToLexem(10), lcEnd);  // no "*": to the end
}

TEST(Parser, ToOneOfLexemsMatchesAtDepthZeroOnly) {
  TParser p("(x; y) ; z");
  // The ";" at 2 is inside the brackets, so the one at 7 matches. The result is the code found,
  // not its index in the set.
  EXPECT_EQ(p.ToOneOfLexems({17, 16}), 17);
  EXPECT_EQ(p.CurrPos(), 8);

  TParser q("a ( b ) ) ; c");
  // With true, a closing bracket that has no opening one ends the search and its code 9 is
  // returned. The pair around "b" is balanced and does not stop it.
  EXPECT_EQ(q.ToOneOfLexems({17}, true), 9);
  EXPECT_EQ(q.CurrPos(), 9);
  TParser r("a ) ; c");
  EXPECT_EQ(r.ToOneOfLexems({17}, false), lcEnd);  // the ";" is at depth -1
}

TEST(Parser, FindLexemSkipsStringsAndComments) {
  TParser p("x = 'foo' /* foo */ \"foo\" Foo y");
  // Comments are delivered as lexems here, so FindLexem itself has to pass over the one that
  // contains "foo". The match ignores case and leaves the parser behind "Foo".
  p.OmitComment = false;
  EXPECT_TRUE(p.FindLexem("foo"));
  std::string lexem;
  EXPECT_EQ(p.GetNext(lexem), lcIdent);
  EXPECT_EQ(lexem, "y");

  TParser q("a + b , 12");
  EXPECT_TRUE(q.FindLexem(","));
  EXPECT_TRUE(q.FindLexem("12"));
  // The search only runs forward: "a" is already behind the position, and a failed search uses up
  // the rest of the text.
  EXPECT_FALSE(q.FindLexem("a"));
  EXPECT_EQ(q.GetNext(lexem), lcEnd);
}

TEST(Parser, SetTextAndResetStartOver) {
  TParser p("a b");
  std::string lexem;
  p.GetNext(lexem);
  p.Reset();
  EXPECT_EQ(p.GetCode(), lcBlank);
  EXPECT_EQ(p.GetNext(lexem), lcIdent);
  EXPECT_EQ(lexem, "a");
  p.SetText("c\nd");
  EXPECT_EQ(p.GetNext(lexem), lcIdent);
  EXPECT_EQ(lexem, "c");
  EXPECT_EQ(p.CurrLine(), 0);
}

TEST(Parser, DecimalSeparatorNoneSplitsNumbers) {
  TParser p("1.5 2,5");
  // Zero means no decimal separator at all, so "." and "," both come out as symbols between whole
  // numbers.
  p.DecimalSeparator = 0;
  EXPECT_EQ(LexAll(p), (Lexems{{lcNumber, "1"}, {14, "."}, {lcNumber, "5"}, {lcNumber, "2"}, {12, ","},
                               {lcNumber, "5"}, {lcEnd, ""}}));
  TParser q("2,5");
  q.DecimalSeparator = ',';
  EXPECT_EQ(LexAll(q), (Lexems{{lcNumber, "2,5"}, {lcEnd, ""}}));
}

TEST(Parser, LexemByCodeAndSymbolCodes) {
  TParser p("");
  EXPECT_EQ(p.LexemByCode(14), ".");
  EXPECT_EQ(p.LexemByCode(1), "!");
  EXPECT_EQ(p.LexemByCode(28), "`");
  // An unknown code gives an empty text rather than an error.
  EXPECT_EQ(p.LexemByCode(99), "");
  EXPECT_TRUE(TParser::IsSymbolCode(1));
  EXPECT_TRUE(TParser::IsSymbolCode(28));
  EXPECT_FALSE(TParser::IsSymbolCode(29));
  EXPECT_FALSE(TParser::IsSymbolCode(0));
}

TEST(Parser, ClassReferenceCreatesAParserOnAText) {
  std::unique_ptr<TParser> p = TParser::Class().Create("x");
  std::string lexem;
  EXPECT_EQ(p->GetNext(lexem), lcIdent);
  EXPECT_STREQ(p->ClassName(), "TParser");
}

// A descendant with its own symbol table (longest match) and a string
// quote of its own, set up by its own InitParser.
class TOpParser : public TParser {
 public:
  // While the base constructor runs, a virtual call cannot reach this class's override. The
  // constructor therefore calls InitParser itself, or the parser would start with the base symbol
  // table.
  explicit TOpParser(const std::string& text) : TParser(text) { TOpParser::InitParser(); }
  static const TLexemList& Ops() {
    // The static's initializer runs once, even with several threads, and the list is sorted before
    // a reference to it gets out.
    static const TLexemList& list = [] () -> const TLexemList& {
      static TLexemList l;
      l.Add("<", 1);
      l.Add("<=", 2);
      l.Add("<>", 3);
      l.Add("<<=", 4);
      l.Sort();
      return l;
    }();
    return list;
  }

 protected:
  void InitParser() override {
    // The base setup goes first so that the table assigned below is the one that stays.
    TParser::InitParser();
    SymbolList = &Ops();
  }
  // Replaces the base quotes rather than adding to them, which is why "'" comes out as a plain
  // lcSymbol in the test below.
  bool IsStringQuote(char ch) const override { return ch == '#'; }
};

TEST(Parser, LongestSymbolOfTheTableWins) {
  // "<<" is the start of "<<=" but no entry of its own, so the match falls back to "<" twice.
  // "<=<" gives "<=" first, then "<".
  TOpParser p("<<= <=< <> << #s# '");
  EXPECT_EQ(LexAll(p), (Lexems{{4, "<<="}, {2, "<="}, {1, "<"}, {3, "<>"}, {1, "<"}, {1, "<"},
                               {lcString, "s"}, {lcSymbol, "'"}, {lcEnd, ""}}));
}

// ---------------------------------------------------------------------------
// TLexemList and the shared tables.

TEST(LexemList, LookupIsAsciiCaseInsensitiveAndExactLength) {
  TLexemList list;
  for (auto [name, code] : std::vector<std::pair<const char*, int>>{{"SELECT", 1}, {"SET", 2}, {"FROM", 3},
                                                                       {"S", 4}, {"\xC3\x89T", 5}})
    list.Add(name, code);
  list.Sort();
  auto code = [&](const std::string& s) {
    int32_t i = list.FindKeyword(s);
    // A missing name becomes -1 here, since GetValue needs a valid index.
    return i < 0 ? -1 : list.GetValue(i);
  };
  EXPECT_EQ(code("select"), 1);
  EXPECT_EQ(code("SeT"), 2);
  EXPECT_EQ(code("s"), 4);
  EXPECT_EQ(code("selects"), -1);
  EXPECT_EQ(code("sel"), -1);
  EXPECT_EQ(code("\xC3\x89t"), 5);
  // The two accented letters differ only in their second byte, 0x89 against 0xA9, and bytes
  // outside a-z compare exactly.
  EXPECT_EQ(code("\xC3\xA9T"), -1);  // only a-z fold
  EXPECT_EQ(code(""), -1);
  EXPECT_EQ(list.MaxLength(), 6);
  EXPECT_EQ(list.GetLengthBucket(5), nullptr);
  ASSERT_NE(list.GetLengthBucket(3), nullptr);
  // Lengths are in bytes: "SET" and the two-byte letter with "T" both have three. A length without
  // entries has no bucket, hence the null for 5.
  EXPECT_EQ(list.GetLengthBucket(3)->size(), 2u);
}

TEST(LexemList, EveryChangeDropsTheIndex) {
  TLexemList list;
  list.Add("AB", 1);
  // This call builds the index from "AB" alone. If the Add below kept that index, the longest
  // length would stay 2 and "abcde" would not be found.
  EXPECT_EQ(list.MaxLength(), 2);
  list.Add("ABCDE", 2);  // unsorted list: appended
  EXPECT_EQ(list.MaxLength(), 5);
  EXPECT_EQ(list.GetValue(list.FindKeyword("abcde")), 2);
  list.Delete(1);
  EXPECT_EQ(list.MaxLength(), 2);
  EXPECT_EQ(list.FindKeyword("abcde"), -1);
  list.Clear();
  // An empty list reports -1, not 0.
  EXPECT_EQ(list.MaxLength(), -1);
  EXPECT_EQ(list.FindKeyword("ab"), -1);
}

TEST(LexemList, UnsortedFillStillFinds) {
  TLexemList list;
  for (const char* w : {"ZETA", "ALPHA", "OMEGA", "DELTA", "BETA"}) list.Add(w, 7);
  // Sort is never called, so the lookup must not depend on the order of the entries.
  for (const char* w : {"zeta", "alpha", "omega", "delta", "beta"}) EXPECT_GE(list.FindKeyword(w), 0) << w;
}

TEST(LexemList, BaseTables) {
  const TLexemList& s = BaseSymbolList();
  EXPECT_EQ(s.GetCount(), 28);
  EXPECT_EQ(s.MaxLength(), 1);
  const std::string chars = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`";
  // Each symbol's code is its place in this string plus one: "." is at index 13 and has code 14.
  for (size_t i = 0; i < chars.size(); ++i) EXPECT_EQ(s.GetValue(s.FindKeyword(chars.substr(i, 1))), int(i + 1));
  const TLexemList& k = BaseKeywordList();
  EXPECT_EQ(k.GetCount(), 3);
  EXPECT_EQ(k.GetValue(k.FindKeyword("and")), 29);
  EXPECT_EQ(k.GetValue(k.FindKeyword("not")), 30);
  EXPECT_EQ(k.GetValue(k.FindKeyword("or")), 31);
}

// Eight threads make the first lookups of a table sorted just before (index
// not built) and lex with it; run under ThreadSanitizer as well.
class TWordParser : public TParser {
 public:
  // The parser gets a plain pointer to the caller's list, so the list must outlive it.
  TWordParser(const std::string& text, const TLexemList* words) : TParser(text) { KeywordList = words; }
};

TEST(LexemList, FirstLookupsFromEightThreads) {
  // A list goes through its first lookup only once, so each round makes a new one to give the
  // threads another chance to collide.
  for (int round = 0; round < 20; ++round) {
    TLexemList list;
    std::vector<std::string> words;
    for (int i = 0; i < 200; ++i) {
      std::string w = "W";
      // Appends the base-7 digits of i as letters, lowest first, which makes each word distinct: 0
      // gives "W", 7 gives "WAB", 8 gives "WBB".
      for (int n = i; n > 0; n /= 7) w.push_back(static_cast<char>('A' + n % 7));
      words.push_back(w);
      list.Add(w, 100 + i);
    }
    list.Sort();
    std::string text;
    // Each word is followed by itself with an "x" in front, which is not in the list, so the lexer
    // must give a keyword and an identifier in turn.
    for (const std::string& w : words) text += w + " x" + w + " ";
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // The thread number is captured by value because the loop changes it; the rest is shared by
      // reference.
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        // Holds the threads until all eight run, so that their first lookups come as close
        // together as possible.
        while (ready.load() < 8) {
        }
        if (t % 2 == 0) {
          for (size_t i = 0; i < words.size(); ++i) {
            std::string lower = words[i];
            // Setting bit 0x20 lowers the letter; this works because the words consist of A to Z
            // only.
            for (char& c : lower) c = static_cast<char>(c | 0x20);
            int32_t index = list.FindKeyword(lower);
            if (index < 0 || list.GetValue(index) != int32_t(100 + i)) failures.fetch_add(1);
          }
        } else {
          TWordParser p(text, &list);
          std::string lexem;
          for (size_t i = 0; i < words.size(); ++i) {
            if (p.GetNext(lexem) != int32_t(100 + i)) failures.fetch_add(1);
            if (p.GetNext(lexem) != lcIdent) failures.fetch_add(1);
          }
        }
      });
    }
    // Joining comes before the check so that the count is final, and before the list and words the
    // threads refer to go out of scope.
    for (std::thread& th : threads) th.join();
    ASSERT_EQ(failures.load(), 0);
  }
}

}  // namespace
}  // namespace tavrin

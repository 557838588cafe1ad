// The T-SQL lexer: its keyword and clause tables, bracketed and
// double-quoted identifiers (with doubled closing quotes), comments, and
// TOP as a select modifier; in text and in stream mode.
#include "mssql/ms_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/rtl_streams.h"

namespace tavrin {
namespace {

using TLexems = std::vector<std::pair<int32_t, std::string>>;

// Reads up to lcEnd, which is not stored, so an empty text gives an empty list. The parser is
// passed in, so that a test can set options such as OmitComment before the first lexem is read.
TLexems LexAll(TParser& Parser) {
  TLexems out;
  std::string lexem;
  for (int32_t code = Parser.GetNext(lexem); code != lcEnd; code = Parser.GetNext(lexem))
    out.emplace_back(code, lexem);
  return out;
}

TLexems Lex(const std::string& Text) {
  TMSParser parser(Text);
  return LexAll(parser);
}

TEST(MSParser, KeywordCodes) {
  const std::pair<const char*, int32_t> words[] = {
      {"ALTER", 1000},   {"CALL", 159},   {"COMPUTE", 1001},  {"CREATE", 160},   {"CROSS", 1002},
      {"DECLARE", 108},  {"DEFAULT", 1003}, {"EXEC", 161},    {"FUNCTION", 1004}, {"GO", 1005},
      {"OPTION", 1006},  {"PROC", 1007},  {"PROCEDURE", 1008}, {"REPLACE", 1009}, {"RULE", 1010},
      {"TABLE", 1011},   {"TOP", 1012},   {"TRIGGER", 1013},  {"VIEW", 1014},    {"MERGE", 162},
      {"select", 148},   {"Values", 158}, {"execute", 114},   {"first", 164},
  };
  // Upper, lower and mixed case words must each come back as a single lexem with the keyword's
  // code.
  for (const auto& w : words) {
    auto lexems = Lex(w.first);
    ASSERT_EQ(lexems.size(), 1u) << w.first;
    EXPECT_EQ(lexems[0].first, w.second) << w.first;
  }
  // A word added to or dropped from just one of the two tables fails here, even if the list above
  // does not name it.
  EXPECT_EQ(MSKeywordList().GetCount(), SQLKeywordList().GetCount() + 20);
  // The generic SQL lexer does not know the T-SQL words.
  TSQLParser generic("TOP");
  std::string lexem;
  EXPECT_EQ(generic.GetNext(lexem), lcIdent);
}

TEST(MSParser, ClauseOrder) {
  TMSParser parser("");
  const int32_t order[] = {lxWHERE, lxGROUP, lxHAVING, lxORDER, lxCOMPUTE, lxFOR, lxOPTION};
  // Stops one short because each step also reads order[i + 1]. A result of 1 means the first
  // argument comes later: for i = 0, lxGROUP against lxWHERE.
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    EXPECT_TRUE(parser.IsClauseLexem(order[i]));
    EXPECT_EQ(parser.CompareClauses(order[i + 1], order[i]), 1) << order[i + 1];
  }
  EXPECT_FALSE(parser.IsClauseLexem(lxUNION));
  EXPECT_FALSE(parser.IsClauseLexem(lxTOP));
}

TEST(MSParser, QuotedIdentifiers) {
  // Identifiers keep their quotes and doubled closers in the lexem: in "[x]]?y] = :p" the "]]" is
  // content, so the "?" stays inside and the next single "]" ends the name. String literals
  // differ: they lose their quotes, and 'it''s' arrives as two lexems.
  struct {
    std::string Text;
    TLexems Expected;
  } cases[] = {
      {"[select]", {{lcIdent, "[select]"}}},
      {"[a?b] ?", {{lcIdent, "[a?b]"}, {21, "?"}}},
      {"[x]]?y] = :p", {{lcIdent, "[x]]?y]"}, {19, "="}, {16, ":"}, {lcIdent, "p"}}},
      {"[a]]]]]]", {{lcIdent, "[a]]]]]]"}}},
      {"[dbo].[t]", {{lcIdent, "[dbo]"}, {14, "."}, {lcIdent, "[t]"}}},
      {"\"a\"\"?b\" x", {{lcIdent, "\"a\"\"?b\""}, {lcIdent, "x"}}},
      {"\"\" y", {{lcIdent, "\"\""}, {lcIdent, "y"}}},
      {"'it''s' [a'b]", {{lcString, "it"}, {lcString, "s"}, {lcIdent, "[a'b]"}}},
      {"[a -- b] c", {{lcIdent, "[a -- b]"}, {lcIdent, "c"}}},
      {"[a][b]", {{lcIdent, "[a][b]"}}},  // no gap: one lexem
      {"[abc", {{lcIdent, "[abc"}}},      // unterminated: to the end
      {"]x] y", {{lcIdent, "]x]"}, {lcIdent, "y"}}},
      {"#temp @v", {{lcIdent, "#temp"}, {22, "@"}, {lcIdent, "v"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lex(c.Text), c.Expected) << c.Text;
}

TEST(MSParser, Comments) {
  // The "[" inside the block comment must not open an identifier, and the line comment must end at
  // the newline, or b would be lost.
  TMSParser parser("/* [ ? */ a -- ] ?\n b");
  parser.OmitComment = true;
  EXPECT_EQ(LexAll(parser), (TLexems{{lcIdent, "a"}, {lcIdent, "b"}}));
  TMSParser kept("/* x */a");
  auto lexems = LexAll(kept);
  ASSERT_EQ(lexems.size(), 2u);
  EXPECT_EQ(lexems[0].first, lcComment);
}

TEST(MSParser, LinesInsideBrackets) {
  TMSParser parser("[a\r\nb]\nx");
  std::string lexem;
  EXPECT_EQ(parser.GetNext(lexem), lcIdent);
  EXPECT_EQ(lexem, "[a\r\nb]");
  EXPECT_EQ(parser.CurrLine(), 1);
  EXPECT_EQ(parser.GetNext(lexem), lcIdent);
  // Only the plain newline lies between the two lexems, so the line number grows by exactly one.
  EXPECT_EQ(parser.CurrLine(), 2);
}

TEST(MSParser, TopIsSelectModifier) {
  struct {
    std::string Text;
    int32_t After;  // code read after the modifier
  } cases[] = {
      {"SELECT TOP 10 a", lcIdent},
      {"SELECT TOP /* n */ 10 a", lcIdent},
      {"SELECT TOP (5) a", 8},
      {"SELECT TOP", lcEnd},
  };
  for (const auto& c : cases) {
    TMSParser parser(c.Text);
    // Comments are lexems here, so in the second case IsSelectModifier itself has to step over one
    // to reach the row count.
    parser.OmitComment = false;
    std::string lexem;
    ASSERT_EQ(parser.GetNext(lexem), lxSELECT);
    ASSERT_EQ(parser.GetNext(lexem), lxTOP);
    // The question also moves the reader: in "SELECT TOP 10 a" the 10 is consumed and a comes
    // next. A count in parentheses is not skipped this way, so that case expects a symbol's code.
    EXPECT_TRUE(parser.IsSelectModifier(lxTOP)) << c.Text;
    EXPECT_EQ(parser.GetNext(lexem), c.After) << c.Text;
  }
  TMSParser parser("x");
  EXPECT_TRUE(parser.IsSelectModifier(lxDISTINCT));
  EXPECT_TRUE(parser.IsSelectModifier(lxALL));
  EXPECT_FALSE(parser.IsSelectModifier(lxFROM));
  std::string lexem;
  EXPECT_EQ(parser.GetNext(lexem), lcIdent);  // nothing consumed
}

TEST(MSParser, StreamModeReadsTheSame) {
  const std::string text = "SELECT [x]]?y], \"q\"\"?\" FROM [t] WHERE a = ?";
  TMemoryStream stream;
  stream.Write(text.data(), static_cast<int64_t>(text.size()));
  // Writing leaves the position at the end, so the stream is rewound for the lexer to read the
  // text from its start.
  stream.SetPosition(0);
  TMSParser parser(&stream, -1, nullptr);
  EXPECT_EQ(LexAll(parser), Lex(text));
}

TEST(MSParser, ClassCreatesTheTSQLLexer) {
  std::unique_ptr<TParser> parser = TMSParser::Class().Create("[a]");
  // The factory returns the base type, so the class is checked before the lexems are.
  ASSERT_TRUE(parser->InheritsFrom(TMSParser::StaticClassInfo()));
  EXPECT_EQ(LexAll(*parser), (TLexems{{lcIdent, "[a]"}}));
}

}  // namespace
}  // namespace tavrin

// A small bracket dialect for tests ("[" and "]" around names, "]]" inside),
// like the one the SQL Server provider speaks: a lexer that reads [name] as
// one identifier and the SQL information that quotes with brackets.
#pragma once

#include <string>

#include "access/sql_info.h"
#include "access/sql_parser.h"

namespace tavrin {

// Lexes [name] as one identifier ("]]" stays inside).
class TBracketParser : public TSQLParser {
 public:
  TAVRIN_CLASS(TBracketParser, TSQLParser)
  explicit TBracketParser(const std::string& Text) : TSQLParser(Text) {}

 protected:
  bool IsIdentQuote(char Ch) const override { return Ch == '[' || TSQLParser::IsIdentQuote(Ch); }
  void SkipToChar(char Ch) override {
    if (Ch != '[') return TSQLParser::SkipToChar(Ch);
    while (Pos <= TextLength) {
      if (GetChar(Pos) == ']') {
        if (Pos + 1 <= TextLength && GetChar(Pos + 1) == ']') {
          Pos += 2;
          continue;
        }
        ++Pos;  // past the closing bracket
        return;
      }
      ++Pos;
    }
  }
};

class TBracketSQLInfo : public TSQLInfo {
 public:
  TAVRIN_CLASS(TBracketSQLInfo, TSQLInfo)
  TBracketSQLInfo() : TSQLInfo(&TParserClass::Of<TBracketParser>()) {}
  char LeftQuote() const override { return '['; }
  char RightQuote() const override { return ']'; }
};

}  // namespace tavrin

// The T-SQL lexer and its tables (ms_parser.h).
#include "mssql/ms_parser.h"

namespace tavrin {

namespace {

struct TMSTables {
  TLexemList Keywords;
  TClauseList Clauses;

  TMSTables() {
    const TLexemList& generic = SQLKeywordList();
    for (int i = 0; i < generic.GetCount(); ++i) Keywords.Add(generic.GetName(i), generic.GetValue(i));
    // 108 and 159 .. 162 continue the generic numbering (which leaves them
    // free); the T-SQL words start at 1000.
    static const struct {
      const char* Text;
      int32_t Code;
    } kAdded[] = {
        {"ALTER", lxALTER},     {"CALL", 159},         {"COMPUTE", lxCOMPUTE}, {"CREATE", 160},
        {"CROSS", lxCROSS},     {"DECLARE", 108},      {"DEFAULT", lxDEFAULT}, {"EXEC", 161},
        {"FUNCTION", lxFUNCTION}, {"GO", lxGO},        {"OPTION", lxOPTION},   {"PROC", lxPROC},
        {"PROCEDURE", lxPROCEDURE}, {"REPLACE", lxREPLACE}, {"RULE", lxRULE}, {"TABLE", lxTABLE},
        {"TOP", lxTOP},         {"TRIGGER", lxTRIGGER}, {"VIEW", lxVIEW},      {"MERGE", 162},
    };
    for (const auto& k : kAdded) Keywords.Add(k.Text, k.Code);
    Keywords.Sort();

    for (int32_t code : {lxWHERE, lxGROUP, lxHAVING, lxORDER, lxCOMPUTE, lxFOR, lxOPTION}) Clauses.Add(code);
  }
};

TMSTables& Tables() {
  static TMSTables tables;
  return tables;
}

[[maybe_unused]] const bool kBuiltAtLoad = (Tables(), true);

}  // namespace

const TLexemList& MSKeywordList() { return Tables().Keywords; }
const TClauseList& MSClauseList() { return Tables().Clauses; }

TMSParser::TMSParser(const std::string& Text) : TSQLParser(Text) { TMSParser::InitParser(); }

TMSParser::TMSParser(TStream* Source, int64_t Size, const tavrin::Encoding* Enc) : TSQLParser(Source, Size, Enc) {
  TMSParser::InitParser();
}

const TParserClass& TMSParser::Class() { return TParserClass::Of<TMSParser>(); }

void TMSParser::InitParser() {
  TSQLParser::InitParser();
  KeywordList = &MSKeywordList();
  ClauseList = &MSClauseList();
  BlockCommentBegin = "/*";
  BlockCommentEnd = "*/";
}

bool TMSParser::IsIdentQuote(char Ch) const { return Ch == '"' || Ch == '[' || Ch == ']'; }

void TMSParser::SkipToChar(char Ch) {
  if (Ch == '[') {
    // Pos is past the "[": pass the identifier and its closing "]" (the
    // base takes only a closing "[" itself).
    for (;;) {
      SkipToCharCountingLines(']');
      if (Pos > TextLength) return;  // unterminated: the rest of the text
      if (Pos + 1 <= TextLength && GetChar(Pos + 1) == ']') {
        Pos += 2;  // "]]" stands for "]" inside the name
        continue;
      }
      ++Pos;
      if (Pos <= TextLength && GetChar(Pos) == '[') {
        ++Pos;  // a bracketed part right behind: same lexem
        continue;
      }
      return;
    }
  }
  if (Ch == '"') {
    // Stops on the closing quote, which the base takes.
    for (;;) {
      SkipToCharCountingLines('"');
      if (Pos + 1 <= TextLength && GetChar(Pos + 1) == '"') {
        Pos += 2;
        continue;
      }
      return;
    }
  }
  TSQLParser::SkipToChar(Ch);
}

bool TMSParser::IsSelectModifier(int32_t Code) {
  if (Code != lxTOP) return TSQLParser::IsSelectModifier(Code);
  std::string lexem;
  int32_t code;
  do {
    code = GetNext(lexem);
  } while (code == lcBlank || code == lcComment);
  if (code != lcNumber && code != lcEnd) Back();
  return true;
}

}  // namespace tavrin

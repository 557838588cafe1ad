// The T-SQL lexer: the SQL lexer with the T-SQL keyword and clause tables,
// "[...]" and "..." quoted identifiers, and TOP as a select modifier.
//
//  - A bracketed identifier runs to the first "]" that is not doubled, and a
//    double-quoted one to the first '"' that is not doubled, so every name
//    the quoting writes (ms_sql_info.h) comes back as one identifier and
//    nothing inside it (a "?" or ":" say) is read as a marker.
//  - Adjacent bracketed parts with nothing between them ("[a][b]") are read
//    as one identifier: the base scanner takes a closing quote only when it
//    equals the opening one, so the "]" must be passed here, and a "[" right
//    after it would otherwise be taken as that closing quote.
//  - The two tables are built once while the library loads and only read
//    afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "access/sql_parser.h"

namespace tavrin {

// T-SQL keyword codes (the generic SQL table holds 100 .. 164).
inline constexpr int32_t lxALTER = 1000;
inline constexpr int32_t lxCOMPUTE = 1001;
inline constexpr int32_t lxCROSS = 1002;
inline constexpr int32_t lxDEFAULT = 1003;
inline constexpr int32_t lxFUNCTION = 1004;
inline constexpr int32_t lxGO = 1005;
inline constexpr int32_t lxOPTION = 1006;
inline constexpr int32_t lxPROC = 1007;
inline constexpr int32_t lxPROCEDURE = 1008;
inline constexpr int32_t lxREPLACE = 1009;
inline constexpr int32_t lxRULE = 1010;
inline constexpr int32_t lxTABLE = 1011;
inline constexpr int32_t lxTOP = 1012;
inline constexpr int32_t lxTRIGGER = 1013;
inline constexpr int32_t lxVIEW = 1014;

// The generic keywords plus the T-SQL ones, and the T-SQL clause order
// WHERE, GROUP, HAVING, ORDER, COMPUTE, FOR, OPTION.
const TLexemList& MSKeywordList();
const TClauseList& MSClauseList();

class TMSParser : public TSQLParser {
 public:
  TAVRIN_CLASS(TMSParser, TSQLParser)

  explicit TMSParser(const std::string& Text);
  TMSParser(TStream* Source, int64_t Size, const tavrin::Encoding* Enc);

  static const TParserClass& Class();

  // TOP: reads the lexem after it (passing blanks and comments) and gives it
  // back unless it is a number; true either way. Others: the base answer.
  bool IsSelectModifier(int32_t Code) override;

 protected:
  void InitParser() override;
  bool IsIdentQuote(char Ch) const override;
  void SkipToChar(char Ch) override;
};

}  // namespace tavrin

// The SQL flavour of the lexer: SQL quoting ('...' strings, "..." quoted
// names), "--" line comments, the SQL symbol and keyword tables and the
// order of the clauses of a SELECT; and the class routines that cut one
// clause out of a SELECT or rewrite its WHERE and ORDER BY clauses.
//
//  - The shared tables (symbols, keywords, clause order) are built once when
//    the library loads and only read afterwards; dialect lexers copy the
//    keyword table into their own and may replace the clause list.
//  - Every class routine works on the main SELECT (after a WITH list at
//    bracket depth 0), creates one parser of the class it is given and frees
//    it on every path. A text that is not a SELECT is returned unchanged (the
//    readers return "").
//  - The conditions and ORDER BY lists these routines splice in are SQL
//    fragments and are inserted verbatim: only text that the program built
//    (never outside input) may be passed to them.
#pragma once

#include <cstdint>
#include <string>

#include "base/cr_parser.h"

namespace tavrin {

// SQL keyword codes (lexem codes 100 .. 164; 108, 123, 134, 137, 139-142 and
// 159-162 carry no keyword in this table).
inline constexpr int32_t lxALL = 100;
inline constexpr int32_t lxAND = 101;
inline constexpr int32_t lxAS = 102;
inline constexpr int32_t lxASC = 103;
inline constexpr int32_t lxBEGIN = 104;
inline constexpr int32_t lxBY = 105;
inline constexpr int32_t lxCASE = 106;
inline constexpr int32_t lxCOMMIT = 107;
inline constexpr int32_t lxDELETE = 109;
inline constexpr int32_t lxDESC = 110;
inline constexpr int32_t lxDISTINCT = 111;
inline constexpr int32_t lxELSE = 112;
inline constexpr int32_t lxEND = 113;
inline constexpr int32_t lxEXECUTE = 114;
inline constexpr int32_t lxFETCH = 115;
inline constexpr int32_t lxFOR = 116;
inline constexpr int32_t lxFROM = 117;
inline constexpr int32_t lxFULL = 118;
inline constexpr int32_t lxGROUP = 119;
inline constexpr int32_t lxHAVING = 120;
inline constexpr int32_t lxINNER = 121;
inline constexpr int32_t lxINSERT = 122;
inline constexpr int32_t lxClause123 = 123;  // a place in the clause order, no keyword
inline constexpr int32_t lxINTO = 124;
inline constexpr int32_t lxIS = 125;
inline constexpr int32_t lxJOIN = 126;
inline constexpr int32_t lxLEFT = 127;
inline constexpr int32_t lxLIMIT = 128;
inline constexpr int32_t lxLOCK = 129;
inline constexpr int32_t lxMINUS = 130;
inline constexpr int32_t lxNOT = 131;
inline constexpr int32_t lxOFFSET = 132;
inline constexpr int32_t lxON = 133;
inline constexpr int32_t lxOR = 135;
inline constexpr int32_t lxORDER = 136;
inline constexpr int32_t lxOUTER = 138;
inline constexpr int32_t lxRELEASE = 143;
inline constexpr int32_t lxRETURNING = 144;
inline constexpr int32_t lxRIGHT = 145;
inline constexpr int32_t lxROLLBACK = 146;
inline constexpr int32_t lxSAVEPOINT = 147;
inline constexpr int32_t lxSELECT = 148;
inline constexpr int32_t lxSET = 149;
inline constexpr int32_t lxTHEN = 150;
inline constexpr int32_t lxTO = 151;
inline constexpr int32_t lxTRANSACTION = 152;
inline constexpr int32_t lxUNION = 153;
inline constexpr int32_t lxUPDATE = 154;
inline constexpr int32_t lxWHEN = 155;
inline constexpr int32_t lxWHERE = 156;
inline constexpr int32_t lxWITH = 157;
inline constexpr int32_t lxVALUES = 158;
inline constexpr int32_t lxCONFLICT = 163;
inline constexpr int32_t lxFIRST = 164;

// Symbol codes the routines read (same codes as the base table).
inline constexpr int32_t lxLeftBracket = 8;
inline constexpr int32_t lxRightBracket = 9;
inline constexpr int32_t lxSemicolon = 17;

// The shared SQL tables: the symbol subset * , . / : ; = ( ) @ ?, the 53 SQL
// keywords, and the clause order WHERE, GROUP, HAVING, UNION, 123, MINUS,
// ORDER.
const TLexemList& SQLSymbolList();
const TLexemList& SQLKeywordList();
const TClauseList& SQLClauseList();

class TSQLParser : public TParser {
 public:
  TAVRIN_CLASS(TSQLParser, TParser)

  explicit TSQLParser(const std::string& Text);
  TSQLParser(TStream* Source, int64_t Size, const tavrin::Encoding* Enc);

  static const TParserClass& Class();

  // The clause codes in statement order (shared, not owned).
  const TClauseList* ClauseList = nullptr;

  virtual bool IsJoinKeyword(int32_t Code);
  virtual bool IsNotString(int32_t Code);
  // ALL and DISTINCT; a dialect may accept more and read on while deciding.
  virtual bool IsSelectModifier(int32_t Code);
  // Exactly "NULL" (case-sensitive).
  static bool IsNullLexem(const std::string& Text) noexcept { return Text == "NULL"; }
  bool IsClauseLexem(int32_t Code) const noexcept;
  // -2 when either code is not a clause; else 1 when A comes after B, -1
  // when before, 0 when equal.
  int CompareClauses(int32_t A, int32_t B) const noexcept;

  // ---- class routines (ParserClass must be TSQLParser or a descendant) ----
  // The text of the clause with ClauseCode of the main SELECT, up to the next
  // clause keyword at depth 0 (the blanks before it excluded) or the end. A
  // keyword right after a lexem whose text is Prefix (not a string) is no
  // clause start.
  static std::string GetClauseText(const std::string& SQL, const TParserClass& ParserClass, bool OmitComment,
                                   int32_t ClauseCode, const std::string& Prefix);
  static std::string GetFromClause(const std::string& SQL, const TParserClass& ParserClass, bool OmitComment,
                                   const std::string& Prefix);
  static std::string GetWhereClause(const std::string& SQL, const TParserClass& ParserClass, bool OmitComment,
                                    const std::string& Prefix);
  // The ORDER BY list, trimmed; "" when there is none.
  static std::string GetOrderByClause(const std::string& SQL, const TParserClass& ParserClass);
  // Decorates Condition for insertion and gives the 1-based positions of the
  // existing condition (StartPos .. EndPos); both -1 for a text that is not a
  // SELECT. The SQL is not changed.
  static void AddWhereCondition(const std::string& SQL, std::string& Condition, const TParserClass& ParserClass,
                                bool OmitComment, const std::string& Prefix, int64_t& StartPos, int64_t& EndPos);
  // Adds Condition to the WHERE clause (AND with the existing one, or a new
  // WHERE after the FROM part).
  static std::string InsertWhereCondition(const std::string& SQL, const std::string& Condition,
                                          const TParserClass& ParserClass, bool OmitComment,
                                          const std::string& Prefix);
  // Replaces the condition of the WHERE clause (or adds one).
  static std::string ReplaceWhereCondition(const std::string& SQL, const std::string& Condition,
                                           const TParserClass& ParserClass, bool OmitComment,
                                           const std::string& Prefix);
  // Replaces, adds or (with an empty condition) removes the WHERE clause.
  static std::string SetWhereClause(const std::string& SQL, const std::string& Condition,
                                    const TParserClass& ParserClass, bool OmitComment);
  // Replaces, adds or (with an empty list) removes the ORDER BY clause; ";"
  // in the list separates like ",".
  static std::string SetOrderByClause(const std::string& SQL, const std::string& OrderList,
                                      const TParserClass& ParserClass);

 protected:
  void InitParser() override;
  bool IsAlpha(char Ch) const override;
  bool IsStringQuote(char Ch) const override;
  bool IsIdentQuote(char Ch) const override;
  bool IsInlineComment(char Ch, int32_t P) override;
};

}  // namespace tavrin

// The SQL lexer, its shared tables and the clause routines (sql_parser.h).
// Positions are the lexer's absolute 1-based positions (CurrPos, PrevPos,
// PrevPrevPos). The routines' position arithmetic expects the usual layout of
// one blank between a clause keyword and its neighbours; other layouts give
// well-formed but differently spaced text, never an out-of-range cut.
#include "access/sql_parser.h"

#include <memory>
#include <vector>

#include "base/rtl_sysutils.h"

namespace tavrin {

namespace {

// Lexeme and clause tables shared by the parsers that keep these defaults. The constructor fills
// them completely, so later code reads them through const references and needs no lock of its own.
struct TSQLTables {
  TLexemList Symbols;
  TLexemList Keywords;
  TClauseList Clauses;

  TSQLTables() {
    static const struct {
      const char* Text;
      int32_t Code;
    } kSymbols[] = {{"*", 10}, {",", 12}, {".", 14}, {"/", 15}, {":", 16}, {";", 17},
                    {"=", 19}, {"(", 8},  {")", 9},  {"@", 22}, {"?", 21}};
    for (const auto& s : kSymbols) Symbols.Add(s.Text, s.Code);
    Symbols.Sort();

    static const struct {
      const char* Text;
      int32_t Code;
    } kKeywords[] = {
        {"ALL", lxALL},         {"AND", lxAND},
        {"AS", lxAS},           {"ASC", lxASC},
        {"BEGIN", lxBEGIN},     {"BY", lxBY},
        {"CASE", lxCASE},       {"COMMIT", lxCOMMIT},
        {"DELETE", lxDELETE},   {"DESC", lxDESC},
        {"DISTINCT", lxDISTINCT}, {"ELSE", lxELSE},
        {"END", lxEND},         {"EXECUTE", lxEXECUTE},
        {"FETCH", lxFETCH},     {"FOR", lxFOR},
        {"FROM", lxFROM},       {"FULL", lxFULL},
        {"GROUP", lxGROUP},     {"HAVING", lxHAVING},
        {"INNER", lxINNER},     {"INSERT", lxINSERT},
        {"INTO", lxINTO},       {"IS", lxIS},
        {"JOIN", lxJOIN},       {"LEFT", lxLEFT},
        {"LIMIT", lxLIMIT},     {"LOCK", lxLOCK},
        {"MINUS", lxMINUS},     {"NOT", lxNOT},
        {"OFFSET", lxOFFSET},   {"ON", lxON},
        {"OR", lxOR},           {"ORDER", lxORDER},
        {"OUTER", lxOUTER},     {"RELEASE", lxRELEASE},
        {"RETURNING", lxRETURNING}, {"RIGHT", lxRIGHT},
        {"ROLLBACK", lxROLLBACK}, {"SAVEPOINT", lxSAVEPOINT},
        {"SELECT", lxSELECT},   {"SET", lxSET},
        {"THEN", lxTHEN},       {"TO", lxTO},
        {"TRANSACTION", lxTRANSACTION}, {"UNION", lxUNION},
        {"UPDATE", lxUPDATE},   {"WHEN", lxWHEN},
        {"WHERE", lxWHERE},     {"WITH", lxWITH},
        {"VALUES", lxVALUES},   {"CONFLICT", lxCONFLICT},
        {"FIRST", lxFIRST},
    };
    for (const auto& k : kKeywords) Keywords.Add(k.Text, k.Code);
    // Sorted once, after the last Add. The rows above are not in alphabetical order (VALUES,
    // CONFLICT and FIRST stand after WITH), so a new keyword may be added at any row as long as it
    // is added before this call.
    Keywords.Sort();

    // The order here is a ranking: CompareClauses compares positions in this list, so WHERE comes
    // before GROUP and ORDER comes last. FROM, LIMIT and OFFSET are not listed, so IsClauseLexem
    // is false for them and a routine that must stop at one has to test for it itself.
    for (int32_t code : {lxWHERE, lxGROUP, lxHAVING, lxUNION, lxClause123, lxMINUS, lxORDER}) Clauses.Add(code);
  }
};

// A function-local static is built on first use, so the tables exist even when another file's
// static initialiser asks for them before this file's own statics have run.
TSQLTables& Tables() {
  static TSQLTables tables;
  return tables;
}

// Calls Tables() during static initialisation, so the tables do not wait for the first parser. The
// comma operator discards the reference and yields true; the variable itself carries no
// information.
[[maybe_unused]] const bool kBuiltAtLoad = (Tables(), true);

// Creates the parser of the class given to a routine.
std::unique_ptr<TSQLParser> MakeParser(const TParserClass& ParserClass, const std::string& SQL) {
  // This test is what makes the static_cast below valid: Create returns a plain TParser, and a
  // class outside the TSQLParser branch would make that cast undefined. It raises before any
  // parser exists, so nothing has to be freed.
  if (!ParserClass.InheritsFrom(TSQLParser::StaticClassInfo()))
    throw EAssertionFailed(Format("Assertion failure (CRParser): %s is not an SQL parser class", ParserClass.ClassName()));
  std::unique_ptr<TParser> parser = ParserClass.Create(SQL);
  return std::unique_ptr<TSQLParser>(static_cast<TSQLParser*>(parser.release()));
}

// Moves the parser past the SELECT of the main statement (after a WITH list
// at depth 0); false when there is none.
bool ToMainSelect(TSQLParser& Parser) {
  int32_t code = Parser.ToOneOfLexems({lxWITH, lxSELECT}, false);
  // The queries of a WITH list stand in brackets, so passing true here steps over their SELECTs.
  // For "WITH c AS (SELECT 1) SELECT a FROM c" the parser ends up after the second SELECT.
  if (code == lxWITH) code = Parser.ToLexem(lxSELECT, true);
  return code != lcEnd;
}

// A keyword directly after the prefix lexem is not a clause start.
struct TPrevLexem {
  int32_t Code = lcBlank;
  std::string Text;
  // The comparison is exact, letter case included. An empty prefix switches the test off, and a
  // string literal with the same text does not count as the prefix.
  bool IsPrefix(const std::string& Prefix) const { return !Prefix.empty() && Code != lcString && Text == Prefix; }
};

// Characters From .. To (1-based, inclusive) of S; "" when the range is empty.
std::string Cut(const std::string& S, int64_t From, int64_t To) {
  if (From < 1) From = 1;
  if (To > static_cast<int64_t>(S.size())) To = static_cast<int64_t>(S.size());
  // Also covers a start beyond the end of the text, as when a clause keyword is the last word and
  // the caller adds 2 to its position. Otherwise Cut("abcd", 2, 3) takes two characters from
  // offset 1 and gives "bc".
  if (To < From) return std::string();
  return S.substr(static_cast<size_t>(From - 1), static_cast<size_t>(To - From + 1));
}

// Deletes characters From .. To (1-based, inclusive).
void Delete(std::string& S, int64_t From, int64_t To) {
  if (From < 1) From = 1;
  if (To > static_cast<int64_t>(S.size())) To = static_cast<int64_t>(S.size());
  // An empty range leaves the text alone. The Set routines depend on this when they have moved the
  // start to end + 1 in order to insert without deleting.
  if (To < From) return;
  S.erase(static_cast<size_t>(From - 1), static_cast<size_t>(To - From + 1));
}

// Inserts Piece so that it starts at position At (1-based; past the end
// appends).
void Insert(std::string& S, const std::string& Piece, int64_t At) {
  if (At < 1) At = 1;
  if (At > static_cast<int64_t>(S.size()) + 1) At = static_cast<int64_t>(S.size()) + 1;
  S.insert(static_cast<size_t>(At - 1), Piece);
}

// Looks at characters 1 to Position, or at the whole text if it is shorter. The Set routines use
// the answer to put a new clause on its own line in a text that already has line breaks; a text
// with bare line feeds counts as a single line.
bool HasCarriageReturnBefore(const std::string& S, int64_t Position) {
  const int64_t n = std::min<int64_t>(Position, static_cast<int64_t>(S.size()));
  for (int64_t i = 0; i < n; ++i)
    if (S[static_cast<size_t>(i)] == '\r') return true;
  return false;
}

// End bookkeeping of the two Set routines. End is the position before the
// run of blanks (and comments) that ends the text read so far; when a
// keyword ends the part, the end stays before the blanks in front of it
// (or right before the keyword when there are none). A ";" at depth 0 with
// only blanks after it ends the statement: the part ends before it and the
// ";" stays.
class TTailTracker {
 public:
  // Must be called once for each lexem read, blanks included, with PrevPos still standing before
  // that lexem. In "t  -- x" the first blank run sets the end to the position of "t", and the
  // comment after it leaves that value alone because end_ is no longer 0.
  void Track(const TSQLParser& Parser, int32_t Code, int Depth) {
    if (Code == lcBlank || Code == lcComment) {
      if (end_ == 0) end_ = Parser.PrevPos();
      return;
    }
    const int64_t before = end_ != 0 ? end_ : Parser.PrevPos();
    // When this lexem is tracked the caller has not yet decided whether it ends the part, so the
    // end found before it is kept for EndsHere while end_ is cleared for the case that the text
    // goes on.
    endBefore_ = end_;
    end_ = 0;
    // Any later lexem that is not a blank or comment sets this back to 0, so a ";" counts only as
    // the last real lexem. For "SELECT a FROM t; " the value stays 15, the position of "t".
    semicolon_ = (Code == lxSemicolon && Depth == 0) ? before : 0;
  }
  // The lexem just read ends the part.
  void EndsHere(const TSQLParser& Parser) {
    // Relies on Track having just been called for the same lexem, since that call moved the end
    // into endBefore_. A value of 0 there means no blank stood before the keyword, and the part
    // then ends directly in front of it.
    end_ = endBefore_ != 0 ? endBefore_ : Parser.PrevPos();
    semicolon_ = 0;
  }
  int64_t Final(size_t Length) const {
    if (semicolon_ > 0) return semicolon_;
    return end_ != 0 ? end_ : static_cast<int64_t>(Length);
  }

 private:
  int64_t end_ = 0;
  int64_t endBefore_ = 0;
  int64_t semicolon_ = 0;
};

}  // namespace

const TLexemList& SQLSymbolList() { return Tables().Symbols; }
const TLexemList& SQLKeywordList() { return Tables().Keywords; }
const TClauseList& SQLClauseList() { return Tables().Clauses; }

// ---------------------------------------------------------------------------
// The lexer

TSQLParser::TSQLParser(const std::string& Text) : TParser(Text) { TSQLParser::InitParser(); }

TSQLParser::TSQLParser(TStream* Source, int64_t Size, const tavrin::Encoding* Enc) : TParser(Source, Size, Enc) {
  // Virtual calls in a constructor do not reach a descendant's override, so a descendant with its
  // own tables has to call its own InitParser from its constructors.
  TSQLParser::InitParser();
}

const TParserClass& TSQLParser::Class() { return TParserClass::Of<TSQLParser>(); }

void TSQLParser::InitParser() {
  // The base goes first so that the assignments below have the last word. The three lists are
  // borrowed from the process-wide tables and must not be freed by the parser.
  TParser::InitParser();
  KeywordList = &SQLKeywordList();
  SymbolList = &SQLSymbolList();
  ClauseList = &SQLClauseList();
  DecimalSeparator = '.';
}

bool TSQLParser::IsAlpha(char Ch) const { return Ch == '#' || Ch == '$' || TParser::IsAlpha(Ch); }

bool TSQLParser::IsStringQuote(char Ch) const { return Ch == '\''; }

bool TSQLParser::IsIdentQuote(char Ch) const { return Ch == '"'; }

bool TSQLParser::IsInlineComment(char Ch, int32_t P) {
  // The bound is tested before GetChar looks one character ahead, so a "-" at the very end of the
  // text is no comment. In "a-1" the next character is "1", and the "-" stays an ordinary
  // character.
  if (Ch != '-' || P + 1 > TextLength) return false;
  return GetChar(P + 1) == '-';
}

bool TSQLParser::IsJoinKeyword(int32_t Code) {
  switch (Code) {
    case lxFULL:
    case lxINNER:
    case lxJOIN:
    case lxLEFT:
    case lxOUTER:
    case lxRIGHT:
      return true;
    default:
      return false;
  }
}

bool TSQLParser::IsNotString(int32_t Code) { return Code != lcString; }

bool TSQLParser::IsSelectModifier(int32_t Code) { return Code == lxALL || Code == lxDISTINCT; }

bool TSQLParser::IsClauseLexem(int32_t Code) const noexcept {
  return ClauseList != nullptr && ClauseList->IndexOf(Code) >= 0;
}

// Gives 1, 0 or -1 by position in ClauseList, and -2 when there is no list or either code is
// missing from it. Callers should compare with an exact value: WHERE against ORDER gives -1, LIMIT
// against ORDER gives -2, and a test for "less than 0" would mix the two.
int TSQLParser::CompareClauses(int32_t A, int32_t B) const noexcept {
  if (ClauseList == nullptr) return -2;
  const int a = ClauseList->IndexOf(A);
  const int b = ClauseList->IndexOf(B);
  if (a < 0 || b < 0) return -2;
  return a > b ? 1 : (a < b ? -1 : 0);
}

// ---------------------------------------------------------------------------
// Reading clauses

std::string TSQLParser::GetClauseText(const std::string& SQL, const TParserClass& ParserClass, bool OmitComment,
                                      int32_t ClauseCode, const std::string& Prefix) {
  std::unique_ptr<TSQLParser> parser = MakeParser(ParserClass, SQL);
  parser->OmitComment = OmitComment;
  if (!ToMainSelect(*parser)) return std::string();
  // Starts with the SELECT just passed, so that a prefix is recognised even when it is compared
  // with the very first lexem read in the loop.
  TPrevLexem prev{parser->GetCode(), parser->GetLexem()};
  int64_t start = 0;
  int depth = 0;
  std::string lexem;
  for (;;) {
    const int32_t code = parser->GetNext(lexem);
    if (code == lcEnd) break;
    if (code == lxLeftBracket) ++depth;
    if (code == lxRightBracket) --depth;
    if (code == ClauseCode && depth == 0 && !prev.IsPrefix(Prefix)) {
      // CurrPos is the last character of the keyword, so 2 more skips one blank. In "SELECT a FROM
      // t WHERE x = 1" FROM ends at 13 and its text starts at 15. The depth test keeps a FROM
      // inside a bracketed subquery from being taken.
      start = parser->CurrPos() + 2;
    } else if (depth == 0 && parser->IsClauseLexem(code) && code != ClauseCode) {
      // Steps back over the keyword of the next clause so that CurrPos, used below as the end of
      // the cut, no longer includes it.
      parser->Back();
      break;
    }
    prev = {code, lexem};
  }
  // Start stays 0 when another clause came first or the text ended without the wanted keyword; the
  // result is then empty, just as for a clause with no text.
  if (start <= 0) return std::string();
  return Cut(SQL, start, parser->CurrPos());
}

std::string TSQLParser::GetFromClause(const std::string& SQL, const TParserClass& ParserClass, bool OmitComment,
                                      const std::string& Prefix) {
  return GetClauseText(SQL, ParserClass, OmitComment, lxFROM, Prefix);
}

std::string TSQLParser::GetWhereClause(const std::string& SQL, const TParserClass& ParserClass, bool OmitComment,
                                       const std::string& Prefix) {
  return GetClauseText(SQL, ParserClass, OmitComment, lxWHERE, Prefix);
}

std::string TSQLParser::GetOrderByClause(const std::string& SQL, const TParserClass& ParserClass) {
  std::unique_ptr<TSQLParser> parser = MakeParser(ParserClass, SQL);
  parser->OmitComment = true;
  if (!ToMainSelect(*parser)) return std::string();
  // Passing true keeps the search at depth 0, so an ORDER BY within brackets, as in OVER (ORDER BY
  // b), is not mistaken for that of the statement.
  if (parser->ToLexem(lxORDER, true) == lcEnd) return std::string();
  std::string lexem;
  if (parser->GetNext(lexem) != lxBY) return std::string();
  const int64_t start = parser->CurrPos() + 2;
  int depth = 0;
  for (;;) {
    const int32_t code = parser->GetNext(lexem);
    if (code == lcEnd) break;
    if (code == lxLeftBracket) ++depth;
    if (code == lxRightBracket) --depth;
    // OFFSET is tested separately because it is not in the clause table. "ORDER BY a OFFSET 5"
    // therefore gives "a".
    if (depth == 0 && (parser->IsClauseLexem(code) || code == lxOFFSET)) {
      parser->Back();
      break;
    }
  }
  return Trim(Cut(SQL, start, parser->CurrPos()));
}

// ---------------------------------------------------------------------------
// Rewriting the WHERE clause

void TSQLParser::AddWhereCondition(const std::string& SQL, std::string& Condition, const TParserClass& ParserClass,
                                   bool OmitComment, const std::string& Prefix, int64_t& StartPos, int64_t& EndPos) {
  // A start of -1 tells the callers that no main SELECT was found; they then return the statement
  // unchanged, and Condition has not been touched.
  StartPos = -1;
  EndPos = -1;
  std::unique_ptr<TSQLParser> parser = MakeParser(ParserClass, SQL);
  parser->OmitComment = OmitComment;
  if (!ToMainSelect(*parser)) return;
  TPrevLexem prev{parser->GetCode(), parser->GetLexem()};
  bool whereFound = false, fromFound = false;
  int depth = 0;
  int64_t start = 0;
  int32_t code = lcEnd;
  std::string lexem;
  for (;;) {
    code = parser->GetNext(lexem);
    if (code == lcEnd) break;
    if (code == lxLeftBracket) ++depth;
    if (code == lxRightBracket) --depth;
    if (depth == 0 && code == lxWHERE && !prev.IsPrefix(Prefix)) {
      whereFound = true;
      start = parser->CurrPos() + 2;
    } else if (depth == 0 && code == lxFROM && !prev.IsPrefix(Prefix)) {
      fromFound = true;
    } else if (fromFound && depth == 0 && parser->IsClauseLexem(code) && code != lxWHERE) {
      // Clause keywords count only after a FROM at depth 0. As UNION is one of them, the condition
      // goes to the first SELECT of a union.
      break;
    }
    prev = {code, lexem};
  }
  // prev is now the lexem before the one that ended the scan.
  const int64_t end = (code == lcEnd && prev.Code == lxSemicolon) ? parser->PrevPrevPos() : parser->PrevPos();
  // The scan's end excludes a closing ";", so the condition is placed in front of it. From here
  // Condition is decorated to fit where it goes, and StartPos greater than EndPos tells the
  // callers that there is no old condition to bracket or delete.
  if (whereFound) {
    if (prev.Code == lcComment) {
      // On a new line, so that a line comment cannot swallow the bracket.
      Condition = "\n) AND " + Condition + " ";
    } else if (end < start) {
      Condition = " " + Condition;
      start = end + 1;
    } else {
      Condition = ") AND " + Condition + " ";
    }
  } else {
    Condition = "\nWHERE " + Condition + " ";
    start = end + 1;
  }
  StartPos = start;
  EndPos = end;
}

std::string TSQLParser::InsertWhereCondition(const std::string& SQL, const std::string& Condition,
                                             const TParserClass& ParserClass, bool OmitComment,
                                             const std::string& Prefix) {
  std::string result = SQL;
  // A blank condition changes nothing here, unlike in SetWhereClause, where an empty one removes
  // the clause.
  if (Trim(Condition).empty()) return result;
  std::string decorated = Condition;
  int64_t start = -1, end = -1;
  AddWhereCondition(SQL, decorated, ParserClass, OmitComment, Prefix, start, end);
  if (start == -1) return result;
  // The later position is filled first so that start remains valid for the bracket. With "SELECT a
  // FROM t WHERE x = 1" and "b = 2", start is 23 and end is 27, giving "WHERE (x = 1) AND b = 2 ".
  // The brackets keep an OR in the old condition from escaping the new AND.
  Insert(result, decorated, end + 1);
  if (start <= end) Insert(result, "(", start);
  return result;
}

std::string TSQLParser::ReplaceWhereCondition(const std::string& SQL, const std::string& Condition,
                                              const TParserClass& ParserClass, bool OmitComment,
                                              const std::string& Prefix) {
  std::string result = SQL;
  if (Trim(Condition).empty()) return result;
  std::string piece = " " + Condition;
  std::string decorated = Condition;
  int64_t start = -1, end = -1;
  AddWhereCondition(SQL, decorated, ParserClass, OmitComment, Prefix, start, end);
  if (start == -1) return result;
  // With no old text to replace, the decorated form is needed, because it carries the WHERE
  // keyword or the blank after an existing one. Otherwise only the positions are used, and the new
  // condition takes the place of the old without AND or brackets.
  if (end < start)
    piece = decorated;
  else
    Delete(result, start, end);
  Insert(result, piece, start);
  return result;
}

std::string TSQLParser::SetWhereClause(const std::string& SQL, const std::string& Condition,
                                       const TParserClass& ParserClass, bool OmitComment) {
  std::string result = SQL;
  std::unique_ptr<TSQLParser> parser = MakeParser(ParserClass, SQL);
  // Blanks must arrive as lexems here: the removal of the blank before WHERE and the tail tracking
  // both depend on seeing them.
  parser->OmitBlank = false;
  parser->OmitComment = OmitComment;
  if (!ToMainSelect(*parser)) return result;
  const bool remove = Condition.empty();
  TTailTracker tail;
  int64_t start = 0;
  bool needBlank = false;
  int depth = 0;
  int32_t prevCode = parser->GetCode();
  std::string lexem;
  for (;;) {
    const int32_t code = parser->GetNext(lexem);
    if (code == lcEnd) break;
    if (code == lxLeftBracket) ++depth;
    if (code == lxRightBracket) --depth;
    tail.Track(*parser, code, depth);
    if (depth == 0 && code == lxWHERE) {
      // Example: in "SELECT a FROM t WHERE x = 1 ORDER BY a" the blank before WHERE is at 16 and
      // the condition ends at 27. Removal deletes 16 to 27 and leaves "SELECT a FROM t ORDER BY
      // a"; a new condition replaces only 23 to 27.
      if (remove) {
        // The clause goes with its keyword and the blanks before it.
        start = (prevCode == lcBlank ? parser->PrevPrevPos() : parser->PrevPos()) + 1;
      } else {
        // Only the old condition goes; the blank after WHERE stays.
        if (parser->GetNext(lexem) == lcBlank) {
          // This blank was read outside the top of the loop, so it has to be tracked by hand. For
          // a text ending in "WHERE " the end would otherwise be put after the blank and not
          // before it.
          tail.Track(*parser, lcBlank, depth);
          needBlank = false;
        } else {
          // In "WHERE(x = 1)" the lexem read is the bracket. It is given back so that the main
          // loop counts it in depth; the new condition then needs a blank of its own after the
          // keyword.
          parser->Back();
          needBlank = true;
        }
        start = parser->CurrPos() + 1;
      }
    } else if (depth == 0 && parser->IsClauseLexem(code) && code != lxWHERE) {
      tail.EndsHere(*parser);
      break;
    }
    prevCode = code;
  }
  int64_t end = tail.Final(SQL.size());
  if (!remove && start > 0 && end < start) {
    // WHERE with nothing after it: the condition follows the keyword.
    start = end + 1;
    needBlank = true;
  }
  if (start > 0) Delete(result, start, end);
  if (!remove) {
    std::string piece = needBlank ? " " + Condition : Condition;
    // No WHERE was found, so the clause is added where the scan ended: before the next clause,
    // before a closing ";" or at the end of the text, ahead of trailing blanks.
    if (start == 0) {
      start = end + 1;
      piece = " WHERE " + Condition;
      if (HasCarriageReturnBefore(result, start)) piece = "\n " + piece;
    }
    Insert(result, piece, start);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Rewriting the ORDER BY clause

std::string TSQLParser::SetOrderByClause(const std::string& SQL, const std::string& OrderList,
                                         const TParserClass& ParserClass) {
  std::string list = OrderList;
  // The list may separate its items with ";" as well as ",", so "a;b DESC" becomes "a,b DESC"
  // before it goes into the statement.
  for (char& c : list)
    if (c == ';') c = ',';
  std::string result = SQL;
  std::unique_ptr<TSQLParser> parser = MakeParser(ParserClass, SQL);
  parser->OmitBlank = false;
  parser->OmitComment = true;
  if (!ToMainSelect(*parser)) return result;
  const bool remove = list.empty();
  TTailTracker tail;
  int64_t start = 0;
  bool needBlank = false;
  int depth = 0;
  int32_t prevCode = parser->GetCode();
  std::string lexem;
  // Reads a lexem and tracks it in one step, so the extra reads around ORDER BY cannot leave the
  // tail tracker behind. Depth is updated after the call, which does no harm because the tracker
  // uses it only for ";", and that does not change the depth.
  auto next = [&]() -> int32_t {
    const int32_t code = parser->GetNext(lexem);
    if (code != lcEnd) tail.Track(*parser, code, depth);
    return code;
  };

  bool inList = false;
  for (;;) {
    const int32_t code = next();
    if (code == lcEnd) break;
    if (code == lxLeftBracket) ++depth;
    if (code == lxRightBracket && depth > 0) --depth;
    if (depth == 0 && code == lxORDER) {
      // Worked out before BY is read, because each further read moves PrevPos and PrevPrevPos away
      // from ORDER.
      const int64_t removeFrom = (prevCode == lcBlank ? parser->PrevPrevPos() : parser->PrevPos()) + 1;
      int32_t by = next();
      if (by == lcBlank) by = next();
      if (by == lxBY) {
        if (remove) {
          start = removeFrom;
        } else if (next() == lcBlank) {
          start = parser->CurrPos() + 1;
        } else {
          // In "ORDER BY(a)" the bracket is given back so that the list loop below counts it in
          // depth.
          parser->Back();
          start = parser->CurrPos() + 1;
          needBlank = true;
        }
        inList = true;
        break;
      }
      if (by == lcEnd) break;
      parser->Back();  // not ORDER BY: read that lexem again
      prevCode = code;
      continue;
    }
    // A clause ranked after ORDER marks the place before which a new ORDER BY belongs. GROUP gives
    // -1 and a lexem that is no clause gives -2, so the scan reads on past both.
    if (depth == 0 && parser->CompareClauses(code, lxORDER) == 1) {
      tail.EndsHere(*parser);
      break;
    }
    prevCode = code;
  }

  if (inList) {
    int caseDepth = 0;
    for (;;) {
      const int32_t code = next();
      if (code == lcEnd) break;
      if (code == lxLeftBracket) ++depth;
      if (code == lxRightBracket) --depth;
      // These words belong to a sort item and so must not reach the range test below, which would
      // end the list at them.
      if (code == lxASC || code == lxDESC || code == lxFIRST) continue;
      if (code == lxCASE) {
        ++caseDepth;
      } else if (code == lxEND) {
        // CASE and END are counted so that the lexems between them do not end the list. An END
        // without an open CASE leaves the count at 0, and nested CASE expressions close one by
        // one.
        if (caseDepth > 0) --caseDepth;
      } else if (code >= 100 && code <= 999 && depth == 0 && caseDepth == 0) {
        tail.EndsHere(*parser);
        break;
      }
    }
  }

  // Example: in "SELECT a FROM t ORDER BY a DESC" the list runs from 26 to 31, so setting "b;c"
  // gives "ORDER BY b,c", while an empty list deletes 16 to 31 and leaves "SELECT a FROM t".
  int64_t end = tail.Final(SQL.size());
  // ORDER BY with no list after it: the new list goes right after BY with its own blank, and with
  // start at end + 1 the Delete below removes nothing.
  if (!remove && start > 0 && end < start) {
    start = end + 1;
    needBlank = true;
  }
  if (start > 0) Delete(result, start, end);
  if (!remove) {
    if (start == 0) {
      start = end + 1;
      list = " ORDER BY " + list;
      if (HasCarriageReturnBefore(result, start)) list = "\n " + list;
    } else if (needBlank) {
      list = " " + list;
    }
    Insert(result, list, start);
  }
  return result;
}

}  // namespace tavrin

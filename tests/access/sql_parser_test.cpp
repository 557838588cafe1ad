// The SQL lexer (quoting, comments, keyword and symbol tables, clause order)
// and the clause routines that read and rewrite the WHERE and ORDER BY
// clauses of a SELECT.
#include "access/sql_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavrin {
namespace {

// Checks the SQL lexer token by token and the clause routines text by text. Lex runs a fresh
// parser to the end of its input and collects code and text pairs, which the lexer tests compare
// with literal lists. The clause routines are tested from a table: each row names a routine,
// RunRoutine translates that into the matching static call, and the parameterized test compares
// the returned SQL exactly, blanks and line breaks included. Further tests pin the keyword
// numbers, the clause order, the error text and the positions that the insert step reports. No
// parser state passes from one check to the next.
std::vector<std::pair<int32_t, std::string>> Lex(const std::string& Text, bool OmitComment = false) {
  TSQLParser parser(Text);
  // Set before the first GetNext so that it holds for the whole text.
  parser.OmitComment = OmitComment;
  std::vector<std::pair<int32_t, std::string>> out;
  std::string lexem;
  // The end code is tested before storing, so it does not appear in the result. A text without
  // tokens gives an empty vector, which is why callers that want the first token use at(0): it
  // throws instead of reading past the end.
  for (int32_t code = parser.GetNext(lexem); code != lcEnd; code = parser.GetNext(lexem)) out.emplace_back(code, lexem);
  return out;
}

TEST(SQLParser, LexesSQLQuotingCommentsAndSymbols) {
  using L = std::vector<std::pair<int32_t, std::string>>;
  // Single quotes delimit strings (a doubled quote gives two strings), double
  // quotes delimit names, "#" and "$" start names, "--" starts a comment.
  EXPECT_EQ(Lex("select #tmp, $x, \"my col\" from t -- all\nwhere a = 'it''s'"),
            (L{{lxSELECT, "SELECT"},
               {lcIdent, "#tmp"},
               {12, ","},
               {lcIdent, "$x"},
               {12, ","},
               {lcIdent, "\"my col\""},
               {lxFROM, "FROM"},
               {lcIdent, "t"},
               {lcComment, "-- all"},
               {lxWHERE, "WHERE"},
               {lcIdent, "a"},
               {19, "="},
               {lcString, "it"},
               {lcString, "s"}}));
  // Only the SQL subset of symbols has codes; no multi-character operators.
  EXPECT_EQ(Lex("a<>b+1.5@p?:x;"), (L{{lcIdent, "a"},
                                      {lcSymbol, "<"},
                                      {lcSymbol, ">"},
                                      {lcIdent, "b"},
                                      {lcSymbol, "+"},
                                      {lcNumber, "1.5"},
                                      {22, "@"},
                                      {lcIdent, "p"},
                                      {21, "?"},
                                      {16, ":"},
                                      {lcIdent, "x"},
                                      {17, ";"}}));
  // A single "-" is a symbol; a quoted name is never a keyword; "//" is no
  // comment in SQL.
  EXPECT_EQ(Lex("a-b \"select\" 4//2", true),
            (L{{lcIdent, "a"}, {lcSymbol, "-"}, {lcIdent, "b"}, {lcIdent, "\"select\""}, {lcNumber, "4"},
               {15, "/"}, {15, "/"}, {lcNumber, "2"}}));
  // With OmitComment on, the comment leaves no token behind, so the two names become neighbours.
  // Without the flag a comment arrives as an lcComment token, as the first check of this test
  // shows.
  EXPECT_EQ(Lex("x /* c */ y", true), (L{{lcIdent, "x"}, {lcIdent, "y"}}));
}

TEST(SQLParser, KeywordAndClauseTables) {
  // The exact counts make an added or dropped table entry fail here, even if its word is not among
  // the samples below.
  EXPECT_EQ(SQLKeywordList().GetCount(), 53);
  EXPECT_EQ(SQLSymbolList().GetCount(), 11);
  // The codes are written as plain numbers, not lx names, so renumbering a constant fails the test
  // even though code using the name would still compile. The mixed spelling ("Delete" beside
  // "first") also shows that keyword lookup ignores case.
  const std::vector<std::pair<std::string, int32_t>> some = {
      {"all", 100}, {"Delete", 109}, {"first", 164}, {"conflict", 163}, {"values", 158}, {"with", 157},
      {"offset", 132}, {"order", 136}, {"union", 153}, {"minus", 130}};
  for (const auto& [text, code] : some) EXPECT_EQ(Lex(text).at(0).first, code) << text;
  // Words that only dialects know stay identifiers.
  for (const char* word : {"TOP", "NULL", "LIKE", "IN", "EXISTS"}) EXPECT_EQ(Lex(word).at(0).first, lcIdent) << word;

  // The text is empty because this parser is asked only to classify codes; it does not lex
  // anything here.
  TSQLParser parser("");
  // The position in this list is what gives a clause its rank, from WHERE at 0 to ORDER at 6.
  const std::vector<int32_t> order = {lxWHERE, lxGROUP, lxHAVING, lxUNION, lxClause123, lxMINUS, lxORDER};
  // A fatal check, because the loop below reads items 0 to 6 and must not run on a shorter list.
  ASSERT_EQ(SQLClauseList().Count(), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(SQLClauseList().Items(i), order[static_cast<size_t>(i)]);
  EXPECT_TRUE(parser.IsClauseLexem(lxClause123));
  EXPECT_FALSE(parser.IsClauseLexem(lxFROM));
  // The result is the sign of the rank difference, not its size: ORDER is six places after WHERE,
  // yet the answer is 1.
  EXPECT_EQ(parser.CompareClauses(lxORDER, lxWHERE), 1);
  EXPECT_EQ(parser.CompareClauses(lxWHERE, lxGROUP), -1);
  EXPECT_EQ(parser.CompareClauses(lxHAVING, lxHAVING), 0);
  // A code outside the clause list gives -2 on either side. Since -2 is also negative, a caller
  // that tests for "less than 0" would take an unranked code for an earlier clause; compare with
  // -1 to mean "before".
  EXPECT_EQ(parser.CompareClauses(lxFROM, lxWHERE), -2);
  EXPECT_EQ(parser.CompareClauses(lxWHERE, lxFROM), -2);

  for (int32_t code : {lxFULL, lxINNER, lxJOIN, lxLEFT, lxOUTER, lxRIGHT}) EXPECT_TRUE(parser.IsJoinKeyword(code));
  // ON follows a join but does not count as one of its keywords.
  EXPECT_FALSE(parser.IsJoinKeyword(lxON));
  EXPECT_TRUE(parser.IsSelectModifier(lxALL));
  EXPECT_TRUE(parser.IsSelectModifier(lxDISTINCT));
  EXPECT_FALSE(parser.IsSelectModifier(lxFROM));
  EXPECT_FALSE(parser.IsNotString(lcString));
  EXPECT_TRUE(parser.IsNotString(lcIdent));
  // Unlike keyword lookup, this comparison is case-sensitive. NULL has no keyword code of its own
  // and is lexed as an identifier, so it has to be recognized by its text.
  EXPECT_TRUE(TSQLParser::IsNullLexem("NULL"));
  EXPECT_FALSE(TSQLParser::IsNullLexem("null"));
}

TEST(SQLParser, UnknownCharacterRaisesFromTheRoutines) {
  // The bad character stands after the condition, so the error appears only if the routine scans
  // on past the WHERE keyword to find where the clause ends.
  const std::string sql = std::string("SELECT * FROM t WHERE a = 1") + '\x01';
  try {
    TSQLParser::GetWhereClause(sql, TSQLParser::Class(), false, "&");
    // Reached when nothing was thrown. FAIL records the failure and returns from the test, so the
    // class check at the end is then skipped.
    FAIL();
  } catch (const Exception& e) {
    // The character appears twice in the message: as a two-digit code after the dollar sign, and
    // raw between the quotes. The two blanks between them are part of the text.
    EXPECT_EQ(e.Message(), std::string("Parser: The unknown symbol $01  '") + '\x01' + "'");
  }
  // A class that is not an SQL lexer is refused.
  EXPECT_THROW(TSQLParser::GetWhereClause("SELECT 1", TParser::Class(), false, ""), EAssertionFailed);
}

// Selects the call that RunRoutine makes. A new value needs its own case there, or its rows end in
// the "?" fallback.
enum TRoutine { rGetWhere, rGetFrom, rGetOrderBy, rInsertWhere, rReplaceWhere, rSetWhere, rSetOrderBy };

// One row of the table. Reading routines ignore Arg, and their rows leave it empty; for the
// rewriting ones an empty Arg is itself a case, as it removes the clause in the Set routines but
// changes nothing in Insert and Replace.
struct TClauseCase {
  const char* Label;
  TRoutine Routine;
  const char* SQL;
  const char* Arg;  // condition or order list
  const char* Expected;
};

// GoogleTest finds this through the namespace of TClauseCase and uses it to print the parameter.
// Without it the output would show the raw bytes of the struct.
void PrintTo(const TClauseCase& c, std::ostream* os) { *os << c.Label; }

// Hides the differing signatures from the test body: the WHERE and FROM routines take a flag and
// mostly a prefix string, while the ORDER BY ones take neither.
std::string RunRoutine(const TClauseCase& c) {
  const TParserClass& cls = TSQLParser::Class();
  switch (c.Routine) {
    case rGetWhere:
      // The "&" marks the word after it as no keyword: "t &WHERE" has no WHERE clause, while in "t
      // &WHERE WHERE a = 1" the second WHERE starts one.
      return TSQLParser::GetWhereClause(c.SQL, cls, false, "&");
    case rGetFrom:
      return TSQLParser::GetFromClause(c.SQL, cls, false, "&");
    case rGetOrderBy:
      return TSQLParser::GetOrderByClause(c.SQL, cls);
    case rInsertWhere:
      return TSQLParser::InsertWhereCondition(c.SQL, c.Arg, cls, false, "&");
    case rReplaceWhere:
      return TSQLParser::ReplaceWhereCondition(c.SQL, c.Arg, cls, false, "&");
    case rSetWhere:
      return TSQLParser::SetWhereClause(c.SQL, c.Arg, cls, false);
    case rSetOrderBy:
      return TSQLParser::SetOrderByClause(c.SQL, c.Arg, cls);
  }
  // Not reached for the named enum values. No row expects "?", so a row with an unhandled routine
  // fails instead of passing unnoticed.
  return "?";
}

// The blanks in the expected texts are deliberate and differ by routine. InsertWhereCondition ends
// its addition with a blank and keeps the one already there, so "a = 1 ORDER BY c" becomes "(a =
// 1) AND b = 2  ORDER BY c" with two. ReplaceWhereCondition leaves two blanks after WHERE instead.
// The Set routines leave single blanks, and start an added clause on a new line with two blanks of
// indent when the SQL already spans several lines. A line comment needs care: a bracket added
// right after "-- note" would become part of the comment, hence the line break before it.
const TClauseCase kClauseCases[] = {
    // ---- reading ----
    {"where", rGetWhere, "SELECT * FROM t WHERE a = 1 ORDER BY b", "", "a = 1"},
    {"where to end", rGetWhere, "SELECT * FROM t WHERE a = 1", "", "a = 1"},
    {"where keeps closing semicolon", rGetWhere, "SELECT * FROM t WHERE a=1;", "", "a=1;"},
    {"where of the select after a CTE", rGetWhere,
     "WITH c AS (SELECT x FROM y WHERE z = 1) SELECT * FROM c WHERE k = 2", "", "k = 2"},
    {"where with a sub-query", rGetWhere,
     "SELECT * FROM t WHERE a IN (SELECT b FROM u WHERE c = 1 ORDER BY c) GROUP BY a", "",
     "a IN (SELECT b FROM u WHERE c = 1 ORDER BY c)"},
    {"no where", rGetWhere, "SELECT * FROM (SELECT x FROM y WHERE z = 1) q", "", ""},
    {"keyword after & is no clause", rGetWhere, "SELECT * FROM t &WHERE", "", ""},
    {"clause after the & keyword", rGetWhere, "SELECT * FROM t &WHERE WHERE a = 1", "", "a = 1"},
    {"where in a string", rGetWhere, "SELECT 'WHERE x' FROM t", "", ""},
    {"where of an update", rGetWhere, "UPDATE t SET a = 1 WHERE b = 2", "", ""},
    {"from list before where", rGetFrom, "SELECT a FROM t1 JOIN t2 ON t1.id = t2.id WHERE x = 1", "",
     "t1 JOIN t2 ON t1.id = t2.id"},
    {"from to end", rGetFrom, "SELECT a FROM t", "", "t"},
    {"order by", rGetOrderBy, "SELECT * FROM t ORDER BY a DESC, b ", "", "a DESC, b"},
    {"order by with CASE, sub-query and OFFSET", rGetOrderBy,
     "SELECT * FROM t WHERE x IN (SELECT y FROM u ORDER BY y) ORDER BY CASE WHEN a = 1 THEN 0 ELSE 1 END, b "
     "OFFSET 5 ROWS",
     "", "CASE WHEN a = 1 THEN 0 ELSE 1 END, b"},
    {"order by a CTE's select", rGetOrderBy, "WITH c AS (SELECT x FROM y) SELECT * FROM c ORDER BY x", "", "x"},
    {"no order by", rGetOrderBy, "SELECT * FROM t ORDER", "", ""},

    // ---- InsertWhereCondition ----
    {"insert: new where", rInsertWhere, "SELECT * FROM t", "b = 2", "SELECT * FROM t\nWHERE b = 2 "},
    {"insert: and with existing", rInsertWhere, "SELECT * FROM t WHERE a = 1", "b = 2",
     "SELECT * FROM t WHERE (a = 1) AND b = 2 "},
    {"insert: before order by", rInsertWhere, "SELECT * FROM t WHERE a = 1 ORDER BY c", "b = 2",
     "SELECT * FROM t WHERE (a = 1) AND b = 2  ORDER BY c"},
    {"insert: new where before order by", rInsertWhere, "SELECT * FROM t ORDER BY c", "b = 2",
     "SELECT * FROM t\nWHERE b = 2  ORDER BY c"},
    {"insert: trailing semicolon", rInsertWhere, "SELECT * FROM t WHERE a = 1 ;", "b = 2",
     "SELECT * FROM t WHERE (a = 1) AND b = 2  ;"},
    {"insert: line comment at the end", rInsertWhere, "SELECT * FROM t WHERE a = 1 -- note", "b = 2",
     "SELECT * FROM t WHERE (a = 1 -- note\n) AND b = 2 "},
    {"insert: line comment before order by", rInsertWhere, "SELECT * FROM t -- note\nORDER BY c", "b = 2",
     "SELECT * FROM t -- note\nWHERE b = 2 \nORDER BY c"},
    {"insert: where without condition", rInsertWhere, "SELECT * FROM t WHERE", "b = 2",
     "SELECT * FROM t WHERE b = 2"},
    {"insert: CTE", rInsertWhere, "WITH c AS (SELECT x FROM y WHERE z = 1) SELECT * FROM c", "b = 2",
     "WITH c AS (SELECT x FROM y WHERE z = 1) SELECT * FROM c\nWHERE b = 2 "},
    {"insert: sub-query where ignored", rInsertWhere, "SELECT * FROM (SELECT x FROM y WHERE z = 1) q", "b = 2",
     "SELECT * FROM (SELECT x FROM y WHERE z = 1) q\nWHERE b = 2 "},
    {"insert: & keyword ignored", rInsertWhere, "SELECT * FROM t &WHERE", "b = 2",
     "SELECT * FROM t &WHERE\nWHERE b = 2 "},
    {"insert: empty condition", rInsertWhere, "SELECT * FROM t WHERE a = 1", "  ", "SELECT * FROM t WHERE a = 1"},
    {"insert: update unchanged", rInsertWhere, "UPDATE t SET a = 1 WHERE b = 2", "c = 3",
     "UPDATE t SET a = 1 WHERE b = 2"},

    // ---- ReplaceWhereCondition ----
    {"replace: existing", rReplaceWhere, "SELECT * FROM t WHERE a = 1 ORDER BY c", "b = 2",
     "SELECT * FROM t WHERE  b = 2 ORDER BY c"},
    {"replace: none yet", rReplaceWhere, "SELECT * FROM t", "b = 2", "SELECT * FROM t\nWHERE b = 2 "},
    {"replace: empty condition", rReplaceWhere, "SELECT * FROM t WHERE a = 1", "", "SELECT * FROM t WHERE a = 1"},
    {"replace: update unchanged", rReplaceWhere, "UPDATE t SET a = 1 WHERE b = 2", "c = 3",
     "UPDATE t SET a = 1 WHERE b = 2"},

    // ---- SetWhereClause ----
    {"set where: replace", rSetWhere, "SELECT * FROM t WHERE a = 1 ORDER BY c", "b = 2",
     "SELECT * FROM t WHERE b = 2 ORDER BY c"},
    {"set where: remove", rSetWhere, "SELECT * FROM t WHERE a = 1 ORDER BY c", "", "SELECT * FROM t ORDER BY c"},
    {"set where: remove at end", rSetWhere, "SELECT * FROM t WHERE a = 1", "", "SELECT * FROM t"},
    {"set where: add before order by", rSetWhere, "SELECT * FROM t ORDER BY c", "b = 2",
     "SELECT * FROM t WHERE b = 2 ORDER BY c"},
    {"set where: add at end", rSetWhere, "SELECT * FROM t", "b = 2", "SELECT * FROM t WHERE b = 2"},
    {"set where: multi-line", rSetWhere, "SELECT *\r\nFROM t", "b = 2", "SELECT *\r\nFROM t\n  WHERE b = 2"},
    {"set where: semicolon stays", rSetWhere, "SELECT * FROM t WHERE a = 1;", "b = 2",
     "SELECT * FROM t WHERE b = 2;"},
    {"set where: remove, semicolon stays", rSetWhere, "SELECT * FROM t WHERE a = 1 ;", "", "SELECT * FROM t ;"},
    {"set where: add before semicolon", rSetWhere, "SELECT * FROM t;", "b = 2", "SELECT * FROM t WHERE b = 2;"},
    {"set where: line comment stays after", rSetWhere, "SELECT * FROM t -- note", "b = 2",
     "SELECT * FROM t WHERE b = 2 -- note"},
    {"set where: replace before a comment", rSetWhere, "SELECT * FROM t WHERE a = 1 -- note\nORDER BY c", "b = 2",
     "SELECT * FROM t WHERE b = 2 -- note\nORDER BY c"},
    {"set where: sub-query where ignored", rSetWhere, "SELECT * FROM (SELECT x FROM y WHERE z = 1) q", "b = 2",
     "SELECT * FROM (SELECT x FROM y WHERE z = 1) q WHERE b = 2"},
    {"set where: CTE", rSetWhere, "WITH c AS (SELECT x FROM y WHERE z = 1) SELECT * FROM c WHERE k = 2", "",
     "WITH c AS (SELECT x FROM y WHERE z = 1) SELECT * FROM c"},
    {"set where: where without condition", rSetWhere, "SELECT * FROM t WHERE ORDER BY c", "b = 2",
     "SELECT * FROM t WHERE b = 2 ORDER BY c"},
    {"set where: keyword at the end", rSetWhere, "SELECT * FROM t WHERE", "b = 2", "SELECT * FROM t WHERE b = 2"},
    {"set where: no blank after the keyword", rSetWhere, "SELECT * FROM t WHERE(a=1)", "b = 2",
     "SELECT * FROM t WHERE b = 2"},
    {"set where: update unchanged", rSetWhere, "UPDATE t SET a = 1 WHERE b = 2", "", "UPDATE t SET a = 1 WHERE b = 2"},

    // ---- SetOrderByClause ----
    {"set order: replace", rSetOrderBy, "SELECT * FROM t ORDER BY a", "b DESC", "SELECT * FROM t ORDER BY b DESC"},
    {"set order: semicolons separate", rSetOrderBy, "SELECT * FROM t", "b;c", "SELECT * FROM t ORDER BY b,c"},
    {"set order: remove", rSetOrderBy, "SELECT * FROM t WHERE x = 1 ORDER BY a", "", "SELECT * FROM t WHERE x = 1"},
    {"set order: CASE in the list", rSetOrderBy, "SELECT * FROM t ORDER BY CASE WHEN a = 1 THEN 0 ELSE 1 END, b",
     "c", "SELECT * FROM t ORDER BY c"},
    {"set order: keyword after the list stays", rSetOrderBy, "SELECT * FROM t ORDER BY a DESC OFFSET 5 ROWS", "c",
     "SELECT * FROM t ORDER BY c OFFSET 5 ROWS"},
    {"set order: remove before a keyword", rSetOrderBy, "SELECT * FROM t ORDER BY a OFFSET 5 ROWS", "",
     "SELECT * FROM t OFFSET 5 ROWS"},
    {"set order: remove before a keyword on the next line", rSetOrderBy,
     "SELECT * FROM t ORDER BY a  \n  OFFSET 1 ROWS", "", "SELECT * FROM t  \n  OFFSET 1 ROWS"},
    {"set order: sub-query order ignored", rSetOrderBy, "SELECT * FROM (SELECT x FROM y ORDER BY x) q", "x",
     "SELECT * FROM (SELECT x FROM y ORDER BY x) q ORDER BY x"},
    {"set order: semicolon stays", rSetOrderBy, "SELECT * FROM t ORDER BY a;", "b", "SELECT * FROM t ORDER BY b;"},
    {"set order: add before semicolon", rSetOrderBy, "SELECT * FROM t;", "b", "SELECT * FROM t ORDER BY b;"},
    {"set order: multi-line", rSetOrderBy, "SELECT *\r\nFROM t", "a", "SELECT *\r\nFROM t\n  ORDER BY a"},
    {"set order: line comment skipped", rSetOrderBy, "SELECT * FROM t -- note", "a",
     "SELECT * FROM t ORDER BY a -- note"},
    {"set order: CTE", rSetOrderBy, "WITH c AS (SELECT x FROM y) SELECT * FROM c ORDER BY x", "",
     "WITH c AS (SELECT x FROM y) SELECT * FROM c"},
    {"set order: update unchanged", rSetOrderBy, "UPDATE t SET a = 1", "a", "UPDATE t SET a = 1"},
};

// Holds no state; it exists to carry the table row as the test parameter.
class ClauseRoutines : public ::testing::TestWithParam<TClauseCase> {};

TEST_P(ClauseRoutines, GiveExactText) {
  const TClauseCase& c = GetParam();
  // A std::string is compared with a C string here, so the contents count, not the pointers. The
  // SQL is added to the message because the test name does not show it.
  EXPECT_EQ(RunRoutine(c), c.Expected) << c.Label << "\n  SQL: " << c.SQL;
}

// Each row becomes a test of its own, so one failing row does not hide the others. No name
// generator is given, so tests are numbered by position, and a row inserted in the middle shifts
// the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Table, ClauseRoutines, ::testing::ValuesIn(kClauseCases));

// AddWhereCondition does not return new SQL: it reports a range and rewrites the condition,
// leaving the splice to the caller. Positions count from 1 and include both ends.
TEST(SQLParser, AddWhereConditionPositions) {
  // Both input and output: each call overwrites it with the decorated text, so it has to be set
  // again before the next call.
  std::string cond = "b = 2";
  int64_t start = 0, end = 0;
  // The end is before the blanks and the ";"; the condition is decorated.
  TSQLParser::AddWhereCondition("SELECT * FROM t WHERE a = 1 ;", cond, TSQLParser::Class(), false, "", start, end);
  // "SELECT * FROM t WHERE " has 22 characters, so the condition starts at 23, and its five
  // characters "a = 1" end at 27.
  EXPECT_EQ(start, 23);
  EXPECT_EQ(end, 27);
  // The text starts with a closing bracket; whoever splices it in must put the opening one at the
  // start position.
  EXPECT_EQ(cond, ") AND b = 2 ");
  cond = "b = 2";
  TSQLParser::AddWhereCondition("SELECT * FROM t GROUP BY a", cond, TSQLParser::Class(), false, "", start, end);
  // With no WHERE yet, the end is the last character of "t" and the start is one past it. That
  // makes the range empty (15 - 16 + 1 = 0 characters), so no bracket is needed and the new clause
  // goes in after position 15.
  EXPECT_EQ(end, 15);
  EXPECT_EQ(start, 16);
  EXPECT_EQ(cond, "\nWHERE b = 2 ");
  // Not a SELECT: nothing to add to.
  cond = "b = 2";
  TSQLParser::AddWhereCondition("DELETE FROM t", cond, TSQLParser::Class(), false, "", start, end);
  // Real positions begin at 1, so -1 cannot be mistaken for one. Both outputs still held 16 and 15
  // from the call above, which shows that they are written in this case too; a caller has to check
  // them before splicing.
  EXPECT_EQ(start, -1);
  EXPECT_EQ(end, -1);
}

}  // namespace
}  // namespace tavrin

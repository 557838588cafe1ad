// T-SQL identifier rules: which names need quotes, how they are quoted for
// SQL text and for display, how dotted names split, and that every quoted
// form of a hostile name is read back by the T-SQL lexer as one identifier
// holding exactly that name.
#include "mssql/ms_sql_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mssql/ms_parser.h"
#include "param_names.h"

namespace tavrin {
namespace {

// Needed and IfNeeded are separate expectations because they can disagree: "#temp" counts as
// needing quotes, yet QuoteIfNeeded returns it unchanged.
struct TNeedCase {
  std::string Name;
  bool Needed;
  std::string IfNeeded;  // QuoteIfNeeded
};

// GoogleTest finds this by argument type and prints the name in its messages instead of the bytes
// of the struct.
void PrintTo(const TNeedCase& c, std::ostream* os) { *os << c.Name; }

class MSQuotesNeeded : public ::testing::TestWithParam<TNeedCase> {};

TEST_P(MSQuotesNeeded, QuotesNeededAndQuoteIfNeeded) {
  const TNeedCase& c = GetParam();
  EXPECT_EQ(MSSQLInfo().QuotesNeeded(c.Name), c.Needed) << c.Name;
  EXPECT_EQ(MSSQLInfo().QuoteIfNeeded(c.Name), c.IfNeeded) << c.Name;
}

// A name with a square bracket in it is put in double quotes, with inner double quotes doubled:
// x"]y becomes "x""]y". Blanks, dots, dashes and double quotes alone lead to brackets. Names that
// merely start with "#", "_" or a digit, or hold non-ASCII bytes, are reported as needing quotes
// but come back as they are. The empty name needs none.
INSTANTIATE_TEST_SUITE_P(
    Names, MSQuotesNeeded,
    ::testing::Values(TNeedCase{"Orders", false, "Orders"}, TNeedCase{"dbo", false, "dbo"},
                      TNeedCase{"abc_1$", false, "abc_1$"}, TNeedCase{"Order Details", true, "[Order Details]"},
                      TNeedCase{"a.b", true, "[a.b]"}, TNeedCase{"a-b", true, "[a-b]"},
                      TNeedCase{"x]y", true, "\"x]y\""}, TNeedCase{"[x", true, "\"[x\""},
                      TNeedCase{"x\"]y", true, "\"x\"\"]y\""}, TNeedCase{"x\"y", true, "[x\"y]"},
                      TNeedCase{"#temp", true, "#temp"}, TNeedCase{"_x", true, "_x"},
                      TNeedCase{"1abc", true, "1abc"}, TNeedCase{"caf\xC3\xA9", true, "caf\xC3\xA9"},
                      TNeedCase{"", false, ""}),
    tavrin::testing::NameFromLabelAndIndex<&TNeedCase::Name>());

TEST(MSSQLInfo, Settings) {
  const TMSSQLInfo& info = MSSQLInfo();
  EXPECT_EQ(info.LeftQuote(), '[');
  EXPECT_EQ(info.RightQuote(), ']');
  EXPECT_EQ(info.ProcedureOverloadSeparator(), ';');
  EXPECT_EQ(info.IdentCase(), icMixed);
  EXPECT_EQ(&MSSQLInfo(), &info);  // one shared instance
  // The shared instance carries no parser class; StatementReadings below therefore builds an info
  // object of its own with the T-SQL lexer.
  EXPECT_EQ(info.ParserClass, nullptr);
  // Names are never case-folded.
  EXPECT_EQ(info.NormalizeName("MyTable.Col"), "MyTable.Col");
}

// A name counts as quoted only if its closing quote is the last character and every closer before
// it is doubled. In "[a]]]" the first two brackets make one "]" and the third closes, giving a].
// In "[a]b]" the single "]" closes too early, so the name is unquoted and UnQuote returns it
// whole.
TEST(MSSQLInfo, IsQuotedAndUnQuote) {
  struct {
    std::string Name;
    bool Quoted;
    std::string Inner;
  } cases[] = {
      {"[x]", true, "x"},           {"\"x\"", true, "x"},         {"[x\"", false, "[x\""},
      {"[", false, "["},            {"x", false, "x"},            {"[]", true, ""},
      {"[a]]b]", true, "a]b"},      {"[a]b]", false, "[a]b]"},    {"\"a\"\"b\"", true, "a\"b"},
      {"\"a\"b\"", false, "\"a\"b\""}, {"[x]; y]", false, "[x]; y]"}, {"[a]]]", true, "a]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MSSQLInfo().IsQuoted(c.Name), c.Quoted) << c.Name;
    EXPECT_EQ(MSSQLInfo().UnQuote(c.Name), c.Inner) << c.Name;
  }
}

TEST(MSSQLInfo, Quote) {
  const TMSSQLInfo& info = MSSQLInfo();
  EXPECT_EQ(info.Quote("Order Details"), "[Order Details]");
  // A validly quoted name of either style is kept, so quoting twice does no harm.
  EXPECT_EQ(info.Quote("[x]"), "[x]");
  EXPECT_EQ(info.Quote("\"x\""), "\"x\"");
  EXPECT_EQ(info.Quote("a]b"), "[a]]b]");
  EXPECT_EQ(info.QuoteIfNeed("Orders"), "Orders");
  EXPECT_EQ(info.QuoteIfNeed("Order Details"), "[Order Details]");
}

// Lexes Text with the T-SQL lexer: the lexems (code, text) up to the end.
std::vector<std::pair<int32_t, std::string>> Lex(const std::string& Text) {
  TMSParser parser(Text);
  std::vector<std::pair<int32_t, std::string>> out;
  std::string lexem;
  for (int32_t code = parser.GetNext(lexem); code != lcEnd; code = parser.GetNext(lexem))
    out.emplace_back(code, lexem);
  return out;
}

class MSHostileName : public ::testing::TestWithParam<std::string> {};

// Every form the quoting writes is one identifier that unquotes to the name,
// alone and inside a statement (where it must not hide or add a marker).
TEST_P(MSHostileName, QuotedFormIsOneIdentifier) {
  const std::string& name = GetParam();
  const TMSSQLInfo& info = MSSQLInfo();
  const std::vector<std::string> forms = {info.Quote(name), info.NormalizeName(name, false, false),
                                          info.NormalizeName(name, true, false)};
  // Each form must survive both readings: the lexer sees one identifier, and UnQuote gives back
  // exactly the name that went in.
  for (const std::string& q : forms) {
    auto alone = Lex(q);
    ASSERT_EQ(alone.size(), 1u) << q;
    EXPECT_EQ(alone[0].first, lcIdent) << q;
    EXPECT_EQ(alone[0].second, q);
    EXPECT_EQ(info.UnQuote(q), name) << q;

    auto stmt = Lex("SELECT * FROM " + q + " WHERE a = ?");
    // The eight lexems are SELECT, *, FROM, the name, WHERE, a, = and ?. A quote that closed
    // early, or one that ran on, would change the count or move WHERE from index 4.
    ASSERT_EQ(stmt.size(), 8u) << q;
    EXPECT_EQ(stmt[3], std::make_pair(lcIdent, q));
    EXPECT_EQ(stmt[4].first, lxWHERE);
    int markers = 0;
    // 21 is the lexer's code for "?". The name a?b has a question mark of its own, which must stay
    // inside the quotes and not be counted as a second marker.
    for (const auto& l : stmt) markers += l.first == 21;
    EXPECT_EQ(markers, 1) << q;
  }
}

// Several names only look quoted: "[x]; y]" starts and ends with brackets, but its first "]" is
// single, so it must be quoted as a plain name.
INSTANTIATE_TEST_SUITE_P(Names, MSHostileName,
                         ::testing::Values("a]; DROP TABLE t; --", "[x]; y]", "]]", "]", "[", "a?b", "x]y",
                                           "[a]; --", "a b]]", "\"q\"; x"));

TEST(MSSQLInfo, ValidlyQuotedNameIsKept) {
  const TMSSQLInfo& info = MSSQLInfo();
  // Treating the quotes as content would give "[[a]]]]b]]]" instead.
  for (const std::string& q : {info.Quote("[a]]b]"), info.NormalizeName("[a]]b]", false, false),
                               info.NormalizeName("[a]]b]", true, false)}) {
    EXPECT_EQ(q, "[a]]b]");
  }
  // With the last argument true the name comes back without its quotes, and "]]" turns into "]".
  EXPECT_EQ(info.NormalizeName("[a]]b]", false, true), "a]b");
  EXPECT_EQ(info.UnQuote("[a]]b]"), "a]b");
}

// QuoteIfNeeded's output, where it quotes, is one identifier too.
TEST(MSSQLInfo, QuoteIfNeededLexesAsOneIdentifier) {
  // "[x]" is taken here as a name that contains brackets: unquoting the result must give "[x]"
  // back, whereas Quote would keep it as already quoted.
  for (const char* name : {"x]y", "x\"]y", "Order Details", "a.b", "x\"y", "[x]"}) {
    const std::string q = MSSQLInfo().QuoteIfNeeded(name);
    auto lexems = Lex(q);
    ASSERT_EQ(lexems.size(), 1u) << q;
    EXPECT_EQ(lexems[0].first, lcIdent) << q;
    EXPECT_EQ(MSSQLInfo().UnQuote(q), name) << q;
  }
}

TEST(MSSQLInfo, SplitObjectName) {
  struct {
    std::string Name, Catalog, Schema, Object;
  } cases[] = {
      {"a.b.c.d", "b", "c", "d"},
      {"[my.db].dbo.t", "[my.db]", "dbo", "t"},
      {"[a.b].c", "", "[a.b]", "c"},
      {"\"a.b\".c", "\"a", "b\"", "c"},  // a "." inside double quotes splits
      {"[a]].b].[c d]", "", "[a]].b]", "[c d]"},
      {"t", "", "", "t"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    // The outputs start with junk, so a part that is absent from the name is seen to be cleared
    // and not just left alone. Parts are assigned from the right: "a.b.c.d" drops a, and "t" fills
    // only the object. They keep their brackets.
    std::string catalog = "x", schema = "x", object = "x";
    MSSQLInfo().SplitName(c.Name, catalog, schema, object);
    EXPECT_EQ(catalog, c.Catalog) << c.Name;
    EXPECT_EQ(schema, c.Schema) << c.Name;
    EXPECT_EQ(object, c.Object) << c.Name;
  }
}

TEST(MSSQLInfo, JoinNamesAlwaysUsesComma) {
  TStringList list;
  list.Add("a");
  list.Add("b c");
  list.Add("[d]");
  std::string text;
  // The separator passed in has no effect, and the text is replaced on each call, not extended.
  // With true, names are quoted as needed, and "[d]" is not quoted again.
  MSSQLInfo().JoinNames(text, list, true, "; ");
  EXPECT_EQ(text, "a,[b c],[d]");
  MSSQLInfo().JoinNames(text, list, false, " | ");
  EXPECT_EQ(text, "a,b c,[d]");
}

// The statement readings with the T-SQL lexer: bracketed names and TOP.
TEST(MSSQLInfo, StatementReadings) {
  TMSSQLInfo info(&TMSParser::Class());
  TCRColumnsInfo columns;
  // TOP and its 10 must not be read as a column, so two columns are expected. Column names and
  // aliases are stored without quotes, with "]]" reduced to "]".
  info.ParseColumnsInfo("SELECT TOP 10 [a b], t.[c]]d] AS [e f] FROM [my tab] t WHERE x = ?", columns);
  ASSERT_EQ(columns.Count(), 2);
  EXPECT_EQ(columns.GetItem(0)->Name, "a b");
  EXPECT_EQ(columns.GetItem(1)->Name, "c]d");
  EXPECT_EQ(columns.GetItem(1)->Table, "t");
  EXPECT_EQ(columns.GetItem(1)->Alias, "e f");

  TCRTablesInfo tables(TCRTableInfoClass::Of<TCRTableInfo>());
  // Table names, unlike column names, keep their quotes and their schema prefix. OPTION and its
  // parentheses must add no third table.
  info.ParseTablesInfo("SELECT * FROM [my tab] t JOIN dbo.[x]]y] ON 1 = 1 OPTION (RECOMPILE)", tables);
  ASSERT_EQ(tables.Count(), 2);
  EXPECT_EQ(tables.GetItem(0)->GetTableName(), "[my tab]");
  EXPECT_EQ(tables.GetItem(0)->GetTableAlias(), "t");
  EXPECT_EQ(tables.GetItem(1)->GetTableName(), "dbo.[x]]y]");
}

}  // namespace
}  // namespace tavrin

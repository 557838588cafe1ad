// Naming rules of TSQLInfo (quoting, normalising, splitting names, name
// lists) and the reading of tables and select items, with a small bracket
// dialect ("[" and "]") like the one the SQL Server provider uses.
#include "access/sql_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bracket_dialect.h"

namespace tavrin {
namespace {

struct NameRow {
  std::string In;
  bool Quoted;         // IsQuoted(In)
  // Also true for names already in brackets, since the bracket itself is outside the plain
  // alphabet; QuoteIfNeed then relies on Quote leaving them as they are.
  bool Needed;         // QuotesNeeded(In)
  std::string Quoted_;  // Quote(In)
};

TEST(SQLInfo, BracketQuotingTable) {
  TBracketSQLInfo info;
  const std::vector<NameRow> rows = {
      {"abc", false, false, "[abc]"},
      {"a b", false, true, "[a b]"},
      {"_a", false, true, "[_a]"},
      {"a_1$", false, false, "[a_1$]"},
      {"x]y", false, true, "[x]]y]"},
      {"[a b]", true, true, "[a b]"},
      {"[x]]y]", true, true, "[x]]y]"},
      // Starts with "[" and ends with "]" but closes early: not quoted, and
      // quoting keeps it one identifier.
      {"[a];DROP TABLE t;[b]", false, true, "[[a]];DROP TABLE t;[b]]]"},
      {"[a]]", false, true, "[[a]]]]]"},
      {"]", false, true, "[]]]"},
  };
  for (const NameRow& r : rows) {
    SCOPED_TRACE(r.In);
    EXPECT_EQ(info.IsQuoted(r.In), r.Quoted);
    EXPECT_EQ(info.QuotesNeeded(r.In), r.Needed);
    // A name that is already properly quoted comes back unchanged; otherwise each "]" is doubled
    // and brackets are put around it, so "x]y" becomes "[x]]y]".
    const std::string q = info.Quote(r.In);
    EXPECT_EQ(q, r.Quoted_);
    EXPECT_TRUE(info.IsQuoted(q));
    // Round trip for every name that was not quoted already.
    if (!r.Quoted) {
      // Quoted input is left out because UnQuote would return its inner text: "[a b]" gives "a b",
      // not the input.
      EXPECT_EQ(info.UnQuote(q), r.In);
    }
    EXPECT_EQ(info.QuoteIfNeed(r.In), r.Needed ? q : r.In);
    // Quoted text of the name splits as one part.
    TSQLObjectInfo oi;
    // Splitting must not stop at a bracket or other special character inside the quoted text, so
    // the whole of q has to land in Name.
    info.SplitObjectName(q, oi);
    EXPECT_EQ(oi.Name, q);
    EXPECT_EQ(oi.Schema, "");
  }
}

TEST(SQLInfo, NormalizeName) {
  TBracketSQLInfo info;
  struct Row {
    std::string In;
    // QuoteNames puts brackets around every part, needed or not; Unquote removes them. With both
    // off, only parts that need quotes get them. Unquoting can lose the part borders: "[a.b].[c
    // d]" becomes "a.b.c d".
    bool QuoteNames, Unquote;
    std::string Out;
  };
  const std::vector<Row> rows = {
      {"", false, false, ""},
      {"abc", false, false, "abc"},
      {"a b", false, false, "[a b]"},
      {"[a b]", false, false, "[a b]"},
      {"[a b]", false, true, "a b"},
      {"[ab]", false, false, "[ab]"},  // the quote character itself needs quotes
      {"[ab]", false, true, "ab"},
      {"x.y", true, false, "[x].[y]"},
      {"[a.b].c", false, false, "[a.b].c"},
      {"[a.b].c", true, false, "[a.b].[c]"},
      {"[a.b].[c d]", false, true, "a.b.c d"},
      {"[x]].y]", false, false, "[x]].y]"},  // one part: the "]." is a doubled bracket
      {"[a];DROP TABLE t;[b]", false, false, "[[a]];DROP TABLE t;[b]]]"},
      {"[a];DROP TABLE t;[b]", true, false, "[[a]];DROP TABLE t;[b]]]"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.In);
    EXPECT_EQ(info.NormalizeName(r.In, r.QuoteNames, r.Unquote), r.Out);
  }
}

TEST(SQLInfo, CaseOfUnquotedNames) {
  class TUpperInfo : public TBracketSQLInfo {
   public:
    TIdentCase IdentCase() const override { return icUpper; }
  } upper;
  // Only the unquoted part is raised to upper case; text in brackets keeps its case.
  EXPECT_EQ(upper.NormalizeName("abc.[de f]"), "ABC.[de f]");
  EXPECT_TRUE(upper.QuotesNeeded("abc"));  // lower-case letters are outside icUpper's alphabet
  EXPECT_FALSE(upper.QuotesNeeded("ABC_1"));
}

TEST(SQLInfo, SplitObjectName) {
  TBracketSQLInfo info;
  struct Row {
    std::string In, Name, Schema, Catalog, Server;
    // Counts every part found, including empty ones and those with no field to go to: "x.a.b.c.d"
    // gives 5 although x is dropped, and "[s.v]...t" gives 4.
    size_t Parts;
  };
  // Parts are assigned from the right: the last is the name, then schema, catalog and server. An
  // opening bracket inside a quoted part has no meaning, so "[x.[y]" is one part.
  const std::vector<Row> rows = {
      {"c", "c", "", "", "", 1},
      {"[a.b].c", "c", "[a.b]", "", "", 2},
      {"s.t", "t", "s", "", "", 2},
      // server.database.schema.object: the server part is kept.
      {"a.b.c.d", "d", "c", "b", "a", 4},
      {"[s.v]...t", "t", "", "", "[s.v]", 4},
      {"x.a.b.c.d", "d", "c", "b", "a", 5},
      {"db.[my schema].[t]]x]", "[t]]x]", "[my schema]", "db", "", 3},
      {"[x.[y]", "[x.[y]", "", "", "", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.In);
    // Filled with old text so that a field the split leaves untouched shows up; for "c" the other
    // three must come back empty.
    TSQLObjectInfo oi{"old", "old", "old", "old"};
    EXPECT_EQ(info.SplitObjectName(r.In, oi), r.Parts);
    EXPECT_EQ(oi.Name, r.Name);
    EXPECT_EQ(oi.Schema, r.Schema);
    EXPECT_EQ(oi.Catalog, r.Catalog);
    EXPECT_EQ(oi.Extra, r.Server);
  }
}

TEST(SQLInfo, ListsAndLiterals) {
  TBracketSQLInfo info;
  TStringList names;
  // Both comma and semicolon separate names, blanks are trimmed and empty items are skipped, so
  // three items leave two names.
  info.TextToNames(" a, ;b ", names);
  ASSERT_EQ(names.Count(), 2);
  EXPECT_EQ(names.Strings(0), "a");
  EXPECT_EQ(names.Strings(1), "b");
  // The list is replaced, not extended, and the names are stored without their quotes.
  info.TextToNames("[x y];z", names);
  EXPECT_EQ(names.Strings(0), "x y");
  names.Add("c d");
  // Quotes return only where needed, so z stays bare; passing false in the next call turns quoting
  // off entirely.
  EXPECT_EQ(info.NamesToText(names), "[x y],z,[c d]");
  EXPECT_EQ(info.NamesToText(names, false, "; "), "x y; z; c d");

  // The position is 1-based and ExtractListItem moves it past the item and its separator, so the
  // loop ends once it exceeds the length. Unlike TextToNames, this reader keeps the empty item
  // between the two semicolons.
  int32_t pos = 1;
  const std::string keys = " id ; name;;x";
  std::vector<std::string> items;
  while (pos <= static_cast<int32_t>(keys.size())) items.push_back(ExtractListItem(keys, pos));
  EXPECT_EQ(items, (std::vector<std::string>{"id", "name", "", "x"}));

  EXPECT_EQ(QuoteStringLiteral("it's"), "'it''s'");
  // The first of the three leading quotes opens the literal and the next two are the doubled quote
  // of the input, so the rest stays text inside the literal.
  EXPECT_EQ(QuoteStringLiteral("'; DROP TABLE t; --"), "'''; DROP TABLE t; --'");
}

std::vector<std::string> Tables(TSQLInfo& Info, const std::string& SQL) {
  // A new list for each call, so no result depends on an earlier query. Entries read "name/alias",
  // and a table without an alias ends in the slash.
  TCRTablesInfo tables(TCRTableInfoClass::Of<TCRTableInfo>());
  Info.ParseTablesInfo(SQL, tables);
  std::vector<std::string> out;
  for (int32_t i = 0; i < tables.Count(); ++i)
    out.push_back(tables.GetItem(i)->GetTableName() + "/" + tables.GetItem(i)->GetTableAlias());
  return out;
}

TEST(SQLInfo, ParseTablesInfo) {
  TBracketSQLInfo info;
  using V = std::vector<std::string>;
  EXPECT_EQ(Tables(info, "SELECT a.x, b.y AS z, count(*) c FROM t1 a JOIN t2 b ON a.k = b.k WHERE a.x > 1"),
            (V{"t1/a", "t2/b"}));
  // A table-valued function is no table; a subquery is skipped.
  EXPECT_EQ(Tables(info, "select * from dbo.f(1, 2) x, (select k from t9) s, [my db].dbo.[t 3] as q order by 1"),
            (V{"[my db].dbo.[t 3]/q"}));
  // Nested join lists, WITH, repeated tables.
  EXPECT_EQ(Tables(info, "WITH c AS (SELECT 1 n FROM z) SELECT * FROM (t1 LEFT OUTER JOIN t2 ON t1.a = t2.a), "
                         "t1 GROUP BY x"),
            (V{"t1/", "t2/"}));
  // Tables are read from SELECT statements; an UPDATE leaves the list empty and raises no error.
  EXPECT_EQ(Tables(info, "UPDATE t SET a = 1"), V{});
  // A doubled bracket stays inside the name; the name is kept as one table.
  EXPECT_EQ(Tables(info, "SELECT * FROM [a]].b] x INNER JOIN [c;d] y ON 1 = 1"), (V{"[a]].b]/x", "[c;d]/y"}));
}

TEST(SQLInfo, ParseColumnsInfo) {
  TBracketSQLInfo info;
  TCRColumnsInfo cols;
  info.ParseColumnsInfo(
      "SELECT a.x, b.y AS z, count(*) c, a + b, NULL, [s].[t].[my col] m, * FROM t1 a JOIN t2 b ON a.k = b.k WHERE 1=1",
      cols);
  struct Row {
    std::string Name, Table, Expr, Alias;
  };
  // A plain column fills Name and Table, while anything computed goes to Expr with its blanks
  // removed, as "a + b" becomes "a+b". The qualifier of "[s].[t].[my col]" is joined without
  // quotes as "s.t".
  const std::vector<Row> want = {
      {"x", "a", "", ""},          {"y", "b", "", "z"}, {"", "", "count(*)", "c"}, {"", "", "a+b", ""},
      {"", "", "NULL", ""},        {"my col", "s.t", "", "m"}, {"*", "", "", ""},
  };
  ASSERT_EQ(cols.Count(), static_cast<int>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const TCRColumnInfo* c = cols.GetItem(static_cast<int32_t>(i));
    EXPECT_EQ(c->Name, want[i].Name);
    EXPECT_EQ(c->Table, want[i].Table);
    EXPECT_EQ(c->Expr, want[i].Expr);
    EXPECT_EQ(c->Alias, want[i].Alias);
    // Parsing the columns alone does not tie them to entries of a tables list, so the index stays
    // at -1.
    EXPECT_EQ(c->TableIndex, -1);
  }
}

TEST(SQLInfo, ParseColumnsInfoAfterWithAndModifiers) {
  TBracketSQLInfo info;
  TCRColumnsInfo cols;
  // The select inside the WITH clause must not supply columns, so q is absent, and DISTINCT must
  // not be taken for part of the first item.
  info.ParseColumnsInfo("WITH w AS (SELECT q FROM z) SELECT DISTINCT [w].[a b], 'x' AS lit FROM w", cols);
  ASSERT_EQ(cols.Count(), 2);
  EXPECT_EQ(cols.GetItem(0)->Name, "a b");
  EXPECT_EQ(cols.GetItem(0)->Table, "w");
  EXPECT_EQ(cols.GetItem(1)->Expr, "'x'");
  EXPECT_EQ(cols.GetItem(1)->Alias, "lit");
  TCRColumnsInfo none;
  info.ParseColumnsInfo("DELETE FROM t", none);
  EXPECT_EQ(none.Count(), 0);
}

TEST(SQLInfo, ReadingsNeedAnSQLParserClass) {
  // Built without a parser class, so both readings must fail with an assertion, and the tables
  // list must still be empty afterwards.
  TSQLInfo none(nullptr);
  TCRTablesInfo tables(TCRTableInfoClass::Of<TCRTableInfo>());
  TCRColumnsInfo cols;
  EXPECT_THROW(none.ParseTablesInfo("select * from t", tables), EAssertionFailed);
  EXPECT_THROW(none.ParseColumnsInfo("select * from t", cols), EAssertionFailed);
  EXPECT_EQ(tables.Count(), 0);
}

TEST(SQLInfo, TablesInfoIndexes) {
  TCRTablesInfo tables(TCRTableInfoClass::Of<TCRTableInfo>());
  TCRTableInfo* a = tables.Add();
  a->SetTableName("Orders");
  a->SetTableAlias("o");
  TCRTableInfo* b = tables.Add();
  b->SetTableName("Lines");
  EXPECT_EQ(b->GetIndex(), 1);
  // Names and aliases are compared without regard to case until SetCaseSensitive(true) below,
  // after which "ORDERS" no longer finds "Orders".
  EXPECT_EQ(tables.IndexByName("ORDERS"), 0);
  EXPECT_EQ(tables.IndexByAlias("O"), 0);
  EXPECT_EQ(tables.FindByName("lines"), b);
  EXPECT_EQ(tables.FindTable("lines", "x", false), b);  // empty alias matches when not strict
  EXPECT_EQ(tables.FindTable("lines", "x", true), nullptr);
  tables.SetCaseSensitive(true);
  EXPECT_EQ(tables.IndexByName("ORDERS"), -1);
  tables.BeginUpdate();
  // The rename happens inside an update block; the new name must be found both before and after
  // EndUpdate, so the lookup may not keep the old name.
  a->SetTableName("Heads");
  EXPECT_EQ(tables.IndexByName("Heads"), 0);  // linear search while updating
  tables.EndUpdate();
  EXPECT_EQ(tables.IndexByName("Heads"), 0);
  EXPECT_EQ(tables.IndexOf(b), 1);
  try {
    // Two tables give the valid indexes 0 and 1, so 2 is the first one out of range.
    tables.GetItem(2);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index (2) out of bounds");
  }
  tables.Clear();
  EXPECT_EQ(tables.Count(), 0);
  // Clear must empty the name lookup too, or a stale entry would still answer 0 for a table that
  // is gone.
  EXPECT_EQ(tables.IndexByName("Heads"), -1);
}

}  // namespace
}  // namespace tavrin

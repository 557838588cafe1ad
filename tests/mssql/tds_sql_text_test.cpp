// SQL text rewriting before a request: call escapes, "?" markers, TOP 0
// and lexem tests, with the T-SQL lexer the provider uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/rtl_exception.h"
#include "tds/tds_sql_text.h"
// The T-SQL lexer of the provider (the test binary links it; tds/ itself
// does not).
#include "mssql/ms_parser.h"

namespace tavrin {
namespace {

// Runs statements through the request text rewriters with the provider's T-SQL lexer and compares
// whole strings, so spacing counts as much as words. Call escapes are converted first and keep
// their "?" markers; marker replacement then turns these into @names and writes the final names
// back into the reference list, which is both input and output. TOP 0 insertion and the lexem
// searches stand apart from that chain.
const TParserClass& Lexer() { return TMSParser::Class(); }

// Only Name is filled in; an empty name asks for a positional one such as P0.
TTDSParamRefs Refs(const std::vector<std::string>& Names) {
  TTDSParamRefs r;
  for (const std::string& n : Names) {
    TTDSParamRef p;
    p.Name = n;
    r.push_back(p);
  }
  return r;
}

TEST(CallSyntaxTest, Rewrites) {
  struct Case {
    const char* In;
    const char* Out;
  } cases[] = {
      {"{? = call p(?, ?)}", "EXEC ? =  p ?, ?"},
      {"  {call p}\n", "EXEC  p"},
      {"{CALL dbo.p(1, 'a(b)')}", "EXEC  dbo.p 1, 'a(b)'"},
      {"{select 1}", "select 1"},
      {"  select {fn x}  ", "select {fn x}"},
      {"{select 'call'}", "select 'call'"},
      {"{}", ""},
  };
  // Removing the word call keeps the blanks on both sides, hence the double space in "EXEC ? =  p
  // ?, ?". Braces around a text without a call lexem are just dropped, and a quoted 'call' is a
  // literal that does not trigger EXEC.
  for (const Case& c : cases) EXPECT_EQ(TDSConvertCallSyntax(c.In, Lexer()), c.Out) << c.In;
}

TEST(MarkerTest, CallEscapeThenMarkersGetPositionalNames) {
  TTDSParamRefs refs = Refs({"", "", ""});
  // With the escape converted first, the return marker stands ahead of the arguments, so it takes
  // index 0 and they take 1 and 2.
  const std::string sql = TDSReplaceParamMarkers(TDSConvertCallSyntax("{? = call p(?, ?)}", Lexer()), refs, Lexer());
  EXPECT_EQ(sql, "EXEC @P0 =  p @P1, @P2");
  EXPECT_EQ(refs[0].Name, "P0");
  EXPECT_EQ(refs[2].Name, "P2");
}

TEST(MarkerTest, Replacements) {
  struct Case {
    const char* Label;
    const char* In;
    std::vector<std::string> Names;
    const char* Out;
    std::vector<std::string> After;
  } cases[] = {
      {"quoted_marker_stays", "SELECT '?' AS q, x FROM t WHERE y = ?", {"y"},
       "SELECT '?' AS q, x FROM t WHERE y = @y", {"y"}},
      {"same_name_twice", "SELECT ? , ?", {"id", "ID"}, "SELECT @id , @ID_1", {"id", "ID_1"}},
      {"bracket_names_by_position", "SELECT ?,?", {"[a]", "[b]"}, "SELECT @P0,@P1", {"P0", "P1"}},
      {"comments_and_breaks_survive", "SELECT ? /* ? */ -- ?\n, [x?] , \"y?\" , ?", {"a", "b"},
       "SELECT @a /* ? */ -- ?\n, [x?] , \"y?\" , @b", {"a", "b"}},
      {"no_references_no_change", "SELECT ?", {}, "SELECT ?", {}},
      {"no_marker_no_change", "SELECT 1", {"a"}, "SELECT 1", {"a"}},
      {"unicode_before_marker", "SELECT N'Привет', ?", {"p"}, "SELECT N'Привет', @p", {"p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    TTDSParamRefs refs = Refs(c.Names);
    // The call rewrites refs: id and ID clash without regard to case, so the second becomes ID_1
    // in the text and in the list, and bracketed names give way to P0 and P1.
    EXPECT_EQ(TDSReplaceParamMarkers(c.In, refs, Lexer()), c.Out);
    ASSERT_EQ(refs.size(), c.After.size());
    for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(refs[i].Name, c.After[i]);
  }
}

// Through the memo, every call of the table's sequence gives what a scan of
// its own gives: a hit only for the same text and the same names given.
TEST(MarkerTest, MemoAgreesWithAFreshScan) {
  struct Step {
    const char* Label;
    const char* In;
    std::vector<std::string> Names;
  } steps[] = {
      {"first", "SELECT ? , ?", {"id", "ID"}},
      {"same_again", "SELECT ? , ?", {"id", "ID"}},
      {"names_changed", "SELECT ? , ?", {"a", "b"}},
      {"text_changed", "SELECT ?,  ?", {"a", "b"}},
      {"positional", "SELECT ?,  ?", {"", ""}},
      {"positional_again", "SELECT ?,  ?", {"", ""}},
      {"fewer_references", "SELECT ?", {"x"}},
  };
  TTDSMarkerMemo memo;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.Label);
    // Each call gets its own list because names are written back. With a shared one the second
    // call would start from id and ID_1 instead of id and ID.
    TTDSParamRefs fresh = Refs(s.Names);
    TTDSParamRefs memoised = Refs(s.Names);
    EXPECT_EQ(TDSReplaceParamMarkers(s.In, memoised, Lexer(), memo), TDSReplaceParamMarkers(s.In, fresh, Lexer()));
    ASSERT_EQ(memoised.size(), fresh.size());
    for (size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(memoised[i].Name, fresh[i].Name);
  }
  // A failed scan leaves nothing behind to hit on.
  TTDSParamRefs one = Refs({"a"});
  EXPECT_THROW(TDSReplaceParamMarkers("SELECT ?, ?", one, Lexer(), memo), Exception);
  TTDSParamRefs two = Refs({"a", "b"});
  EXPECT_EQ(TDSReplaceParamMarkers("SELECT ?, ?", two, Lexer(), memo), "SELECT @a, @b");
}

TEST(MarkerTest, MoreMarkersThanReferencesFail) {
  TTDSParamRefs refs = Refs({"a"});
  try {
    TDSReplaceParamMarkers("SELECT ?, ?", refs, Lexer());
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // The index counts from 0, so the second marker with one reference reports 1.
    EXPECT_EQ(e.Message(), "ParamIndex 1 out of range");
  }
}

TEST(Top0Test, Inserts) {
  struct Case {
    const char* In;
    const char* Out;
  } cases[] = {
      {"select a from t", "SELECT TOP 0  a FROM t"},
      {"SELECT x FROM (SELECT x FROM t) s", "SELECT TOP 0  x FROM (SELECT TOP 0  x FROM t) s"},
      {"SELECT DISTINCT x FROM t", "SELECT DISTINCT TOP 0  x FROM t"},
      {"select all x from t", "SELECT ALL TOP 0  x FROM t"},
      {"SELECT /* c */ a -- d\nFROM t", "SELECT TOP 0   a \nFROM t"},
      {"SELECT", "SELECT TOP 0 "},
      {"UPDATE t SET a = 'select'", "UPDATE t SET a = 'select'"},
  };
  // Each SELECT gets its own TOP 0, nested ones too, placed after DISTINCT or ALL as T-SQL grammar
  // wants. The inserted blank adds to the one already there; comments vanish, while the line break
  // after one stays.
  for (const Case& c : cases) EXPECT_EQ(TDSAddTop0(c.In, Lexer()), c.Out) << c.In;
  EXPECT_THROW(TDSAddTop0("", Lexer()), EAssertionFailed);
}

TEST(LexemTest, ContainsByCodeAndText) {
  EXPECT_TRUE(TDSContainsLexem("SELECT TOP 5 a FROM t", {lxTOP}, Lexer()));
  EXPECT_FALSE(TDSContainsLexem("SELECT a FROM [TOP]", {lxTOP}, Lexer()));
  EXPECT_FALSE(TDSContainsLexem("SELECT 'TOP' /* TOP */ FROM t", {lxTOP}, Lexer()));
  // One match out of the list is enough and case is ignored, so cAlL finds {Call}; the quoted
  // 'call' in the next check is a literal and does not count.
  EXPECT_TRUE(TDSContainsLexemText("x {Call} y", {"nothing", "cAlL"}, Lexer()));
  EXPECT_FALSE(TDSContainsLexemText("x 'call' y", {"CALL"}, Lexer()));
  EXPECT_THROW(TDSContainsLexem("", {lxTOP}, Lexer()), EAssertionFailed);
}

}  // namespace
}  // namespace tavrin

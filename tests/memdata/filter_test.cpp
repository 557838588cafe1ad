// The filter language: the shape of parsed trees, refused texts, the
// lexer's comments and quotes, and evaluation over the rows of a record
// cache (patterns, nulls, short-circuit, arithmetic, case, functions) and
// field constraints. Runs under ASan: shared BETWEEN nodes must be freed
// exactly once.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/rtl_datetime.h"
#include "memdata/filter.h"
#include "tests/memdata/filter_test_support.h"

namespace tavrin {
namespace {

using testing_support::Table;

// The order is part of the contract: rows are given as bare values matched to columns by position.
// "Date" shares its name with a filter function, and "First Name" contains a space and so needs
// brackets in a filter text.
std::vector<testing_support::ColumnSpec> Columns() {
  return {{"a", dtInt32, 0},        {"b", dtInt32, 0},      {"c", dtInt32, 0},
          {"x", dtFloat, 0},        {"y", dtFloat, 0},      {"Name", dtString, 20},
          {"Date", dtInt32, 0},     {"First Name", dtString, 20},
          {"Birth", dtDate, 0},     {"Code", dtString, 20}, {"Flag", dtBoolean, 0}};
}

class ParseTest : public ::testing::Test {
 protected:
  // The table is opened first because opening creates the field descriptors, and parsing resolves
  // names to them.
  ParseTest() : data(Columns()) { data.Open(); }
  // Each call replaces the filter and with it the previous tree, so nodes obtained from an earlier
  // call must not be used afterwards. The result is null for a blank text.
  TExpressionNode* Parse(const std::string& text) {
    filter = std::make_unique<TFilter>(&data, text);
    filter->CreateExpression();
    return filter->Root();
  }
  // Declared before the filter, so it is destroyed after it; the filter holds a pointer to this
  // table.
  Table data;
  std::unique_ptr<TFilter> filter;
};

TEST_F(ParseTest, NotBindsLooserThanComparison) {
  // Expected grouping: (NOT (a = 1)) AND (b = 2). NOT takes in the whole comparison but stops
  // before AND.
  TExpressionNode* root = Parse("NOT a = 1 AND b = 2");
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->NodeType, ntAnd);
  ASSERT_EQ(root->LeftOperand->NodeType, ntNot);
  EXPECT_EQ(root->LeftOperand->LeftOperand->NodeType, ntEqual);
  EXPECT_EQ(root->LeftOperand->LeftOperand->LeftOperand->FieldDesc, &data.F("a"));
  EXPECT_EQ(root->RightOperand->NodeType, ntEqual);
  EXPECT_EQ(root->RightOperand->LeftOperand->FieldDesc, &data.F("b"));
}

TEST_F(ParseTest, PrecedenceOfArithmeticAndOr) {
  // Expected grouping: (a = 1) OR (((a + (b * 2)) > (c - 1)) AND (b = 3)).
  TExpressionNode* root = Parse("a = 1 OR a + b * 2 > c - 1 AND b = 3");
  ASSERT_EQ(root->NodeType, ntOr);
  TExpressionNode* andNode = root->RightOperand;
  ASSERT_EQ(andNode->NodeType, ntAnd);
  TExpressionNode* more = andNode->LeftOperand;
  ASSERT_EQ(more->NodeType, ntMore);
  ASSERT_EQ(more->LeftOperand->NodeType, ntPlus);
  EXPECT_EQ(more->LeftOperand->RightOperand->NodeType, ntMul);
  EXPECT_EQ(more->RightOperand->NodeType, ntMinus);
}

TEST_F(ParseTest, BetweenSharesItsLeftOperand) {
  struct Case {
    const char* text;
    TExpressionType top, low, high;
  };
  // BETWEEN has no node type of its own here. The first text becomes x >= 1 AND x <= 5; the
  // negated one becomes x < -1 OR x > 'z'. The bounds need not be of the same kind at parse time.
  const Case cases[] = {
      {"x BETWEEN 1 AND 5", ntAnd, ntMoreEqual, ntLessEqual},
      {"x NOT BETWEEN -1 AND 'z'", ntOr, ntLess, ntMore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TExpressionNode* root = Parse(c.text);
    ASSERT_EQ(root->NodeType, c.top);
    EXPECT_EQ(root->LeftOperand->NodeType, c.low);
    EXPECT_EQ(root->RightOperand->NodeType, c.high);
    // Compares pointers: both comparisons refer to the very same node for x, so freeing each side
    // on its own would free it twice.
    EXPECT_EQ(root->LeftOperand->LeftOperand, root->RightOperand->LeftOperand);
    filter->FreeExpression();  // ASan: the shared node is freed once
    EXPECT_EQ(filter->Root(), nullptr);
  }
}

TEST_F(ParseTest, InListHoldsLiterals) {
  TExpressionNode* root = Parse("x IN (1, -2, 'a')");
  ASSERT_EQ(root->NodeType, ntIn);
  // The whole list is one literal node holding a variant array with bounds 0 to 2. Numbers and
  // text may be mixed, and the minus sign is already part of the value -2.
  const Variant& list = root->RightOperand->Value;
  ASSERT_TRUE(list.IsArray());
  ASSERT_EQ(list.ArrayLowBound(), 0);
  ASSERT_EQ(list.ArrayHighBound(), 2);
  EXPECT_DOUBLE_EQ(list.GetElement(0).AsDouble(), 1.0);
  EXPECT_DOUBLE_EQ(list.GetElement(1).AsDouble(), -2.0);
  EXPECT_EQ(list.GetElement(2).AsString(), "a");
  // Must stay last: this parse destroys the tree that the list reference above points into.
  EXPECT_EQ(Parse("x NOT IN (3)")->NodeType, ntNotIn);
}

TEST_F(ParseTest, NamesAndLiterals) {
  TExpressionNode* root = Parse("[First Name] = 'it''s'");
  EXPECT_EQ(root->LeftOperand->FieldDesc, &data.F("First Name"));
  // Two quotes in a row inside a literal stand for one.
  EXPECT_EQ(root->RightOperand->Value.AsString(), "it's");
  // A field named like a function without "(", and the function with it.
  root = Parse("Date = 3");
  EXPECT_EQ(root->LeftOperand->NodeType, ntField);
  EXPECT_EQ(root->LeftOperand->FieldDesc, &data.F("Date"));
  root = Parse("DATE(Birth) = '1990-05-06'");
  // A function applied to a field does not replace the field node: the node stays on top and
  // carries the function as its left operand.
  ASSERT_EQ(root->LeftOperand->NodeType, ntField);
  EXPECT_EQ(root->LeftOperand->LeftOperand->NodeType, ntDate);
  // IS [NOT] NULL, comments, the empty literal.
  root = Parse("Name IS NOT NULL // the rest is a comment");
  // IS NOT NULL has no node type of its own either; it is an inequality whose right side is a null
  // literal.
  EXPECT_EQ(root->NodeType, ntNoEqual);
  EXPECT_TRUE(root->RightOperand->Value.IsNull());
  root = Parse("/* c */ Name = ''");
  // The empty literal is an empty string, unlike the null literal above.
  EXPECT_EQ(root->RightOperand->Value.AsString(), "");
  // Parentheses only group.
  EXPECT_EQ(Parse("((a + 1) * 2 > 3)")->NodeType, ntMore);
}

TEST_F(ParseTest, BlankTextBuildsNoTree) {
  for (const char* text : {"", "   ", "\t\r\n"}) {
    EXPECT_EQ(Parse(text), nullptr);
    // With no tree there is no condition, so a blank filter accepts the record.
    EXPECT_TRUE(filter->Evaluate());
  }
}

TEST_F(ParseTest, RefusedTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The bounds of BETWEEN and the elements of IN must be literals, so a field such as y is refused
  // there. Functions check their arguments: UPPER refuses a second one, SUBSTRING takes two or
  // three, YEAR wants a field rather than a number, and GETDATE is written without parentheses.
  // Unknown names get the message of the field lookup instead of the general one.
  const Case cases[] = {
      {"a = b = c", "Illegal filter expression"},
      {"x BETWEEN 1 AND y", "Illegal filter expression"},
      {"x BETWEEN 1 OR 5", "Illegal filter expression"},
      {"x IN ()", "Illegal filter expression"},
      {"x IN (y)", "Illegal filter expression"},
      {"x IN 1", "Illegal filter expression"},
      {"x IN (1, 2", "Illegal filter expression"},
      {"a IS 1", "Illegal filter expression"},
      {"a NOT = 1", "Illegal filter expression"},
      {"(a = 1", "Illegal filter expression"},
      {"a = 1)", "Illegal filter expression"},
      {"a = ", "Illegal filter expression"},
      {"a TRUE", "Illegal filter expression"},
      {"UPPER(Name, 1) = 'A'", "Illegal filter expression"},
      {"SUBSTRING(Code) = 'A'", "Illegal filter expression"},
      {"SUBSTRING(Code, 1, 2, 3) = 'A'", "Illegal filter expression"},
      {"UPPER(Name = 'A'", "Illegal filter expression"},
      {"YEAR(1990) = 1", "Illegal filter expression"},
      {"GETDATE() > Birth", "Illegal filter expression"},
      {"Missing = 1", "Field Missing not found"},
      {"[No Such] = 1", "Field No Such not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Built outside the try block: constructing a filter does not parse, so the error is expected
    // from CreateExpression alone.
    filter = std::make_unique<TFilter>(&data, c.text);
    try {
      filter->CreateExpression();
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    // A refused text must leave no partly built tree behind.
    EXPECT_FALSE(filter->HasExpression());
  }
}

TEST(ConditionMessages, EachClassRaisesItsOwn) {
  Table data(Columns());
  data.Open();
  TAggregateExpression agg(&data, "a =");
  TInternalCalcExpression calc(&data, "a =");
  TConstraint constraint(&data, "a > 0", "A must be positive", false);
  // Constructing the constraint does not parse its text; SetText then swaps in the broken one.
  EXPECT_FALSE(constraint.HasExpression());
  constraint.SetText("a =");
  // All three hold the same broken text, so the message can differ only by class. They are called
  // through the base pointer, as shared code would do.
  const std::pair<TCondition*, const char*> cases[] = {{&agg, "Illegal aggregate expression"},
                                                       {&calc, "Illegal internal calc expression"},
                                                       {&constraint, "Illegal constraint expression"}};
  for (const auto& [cond, message] : cases) {
    try {
      cond->CreateExpression();
      ADD_FAILURE() << message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), message);
    }
  }
}

TEST(FieldConstraintNames, AliasAndOtherFields) {
  Table data(Columns());
  data.Open();
  // No column is called Value, so the name is taken as an alias for the constrained field a. The
  // second spelling differs only in case and counts as the same alias. The constructor parses at
  // once, so the alias is known right away.
  TFieldConstraint own(&data, "Value > 0 AND VALUE < 10", "bad", &data.F("a"), true);
  EXPECT_EQ(own.FieldAlias, "Value");
  EXPECT_FALSE(own.ReferencesOtherFields);
  // b is a real column other than the constrained one, which sets the flag.
  TFieldConstraint other(&data, "a > b", "bad", &data.F("a"), true);
  EXPECT_TRUE(other.ReferencesOtherFields);
  // Only one alias is possible: once v stands for the field, the unknown name w is an error,
  // raised by the constructor itself.
  EXPECT_THROW(TFieldConstraint(&data, "v > 0 AND w > 0", "bad", &data.F("a"), true), Exception);
}

TEST(MatchPattern, Table) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  };
  // An underscore matches one character; a percent sign or asterisk matches any run, even an empty
  // one; a backslash makes the next character literal. The pattern must cover the whole text, and
  // case counts. "abcabd" against "%abd" needs a retry: the match begun at the first "ab" fails at
  // "c" and must start again further on. Some literals are split before "b" because the compiler
  // would otherwise read that letter as another digit of the hex escape.
  const Case cases[] = {
      {"Jon", "J_n", true},       {"Jan", "J_n", true},     {"John", "J_n", false},
      {"J_n", "J\\_n", true},     {"Jon", "J\\_n", false},  {"Abc", "A%", true},
      {"A", "A%", true},          {"A", "A*", true},        {"bA", "A%", false},
      {"abcabd", "%abd", true},   {"a%c", "a\\%c", true},   {"abc", "a\\%c", false},
      {"", "%", true},            {"", "_", false},         {"ab", "a", false},
      {"Ähre", "_hre", true},     {"abc", "ABC", false},    {"a\\b", "a\\\\b", true},
      // Bytes that are not well-formed UTF-8 each count as one character
      // that matches only the same byte: a stray, truncated, overlong,
      // surrogate or beyond-U+10FFFF sequence alike, and never as the
      // character some other sequence decodes to.
      {"a\xFF" "b", "a_b", true},          {"a\xFF" "b", "a\xFF" "b", true},  {"a\xFF" "b", "a\xFE" "b", false},
      {"\xC3", "_", true},                 {"\xC3" "b", "_b", true},          {"\xC3\xA9", "_", true},
      {"\xC0\x80", "_", false},            {"\xC0\x80", "__", true},          {"\xC0\x80", "\xC0\x80", true},
      {"\xED\xB2\x80", "\x80", false},     {"\xED\xB2\x80", "___", true},     {"\x80", "\xED\xB2\x80", false},
      {"\xF5\x80\x80\x80", "____", true},  {"\xF4\x8F\xBF\xBF", "_", true},   {"x\x80y", "x%y", true},
  };
  // The number of underscores shows how bytes are counted: C3 A9 is one character, C0 80 is two,
  // and F5 80 80 80 is four.
  for (const Case& c : cases)
    EXPECT_EQ(TExpressionEvaluator::MatchPattern(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

class EvalTest : public ::testing::Test {
 protected:
  // The values of a, 1 to 4, serve as row numbers in the expected results. Row 2 has a null x, and
  // row 3 a null Birth and Flag. Row 3 also holds wildcard characters as plain data, "A%" and
  // "J_n". y is 0 in all rows for the division tests.
  EvalTest() : data(Columns()) {
    data.Open();
    // a, b, c, x, y, Name, Date, First Name, Birth, Code, Flag
    data.Append({1, 5, 0, 20.0, 0.0, "ABC", 1, "Jon", Variant::FromDate(EncodeDate(1990, 5, 6)), "ABCDEF", true});
    data.Append({2, 2, 0, Variant(), 0.0, "Jan", 2, "Jan", Variant::FromDate(EncodeDate(1985, 1, 2)), "XBCDY",
                 false});
    data.Append({3, 7, 1, 10.0, 0.0, "A%", 3, "J_n", Variant(), "  pad ", Variant()});
    data.Append({4, 8, 0, -3.0, 0.0, "John", 4, "John", Variant::FromDate(EncodeDate(1990, 12, 31)), "Q",
                 true});
  }
  // Installs the text, refreshes the filter and returns one column of the rows still shown. The
  // rows themselves stay in the table, so the next call starts again from all four.
  std::vector<std::string> Filter(const std::string& text, const char* column = "a") {
    data.SetFilterText(text);
    data.RefreshFilter();
    return data.Shown(column);
  }
  Table data;
};

using Rows = std::vector<std::string>;

TEST_F(EvalTest, FiltersShowMatchingRows) {
  struct Case {
    const char* text;
    Rows rows;
  };
  // By default an equality with a trailing percent sign compares only the start, so 'A%' finds
  // "ABC" as well as "A%". SUBSTRING counts from 1: start 2, length 3 of "ABCDEF" is "BCD";
  // without a length it runs to the end, so start 5 gives "EF". In a * 2 + 1 = b only row 3 fits,
  // with 3 * 2 + 1 = 7. Text literals compared with Birth are read as dates.
  const std::vector<Case> cases = {
      {"Name = 'A%'", {"1", "3"}},
      {"Name LIKE 'J_n'", {"2"}},
      {"[First Name] LIKE 'J_n'", {"1", "2", "3"}},
      {"[First Name] LIKE 'J\\_n'", {"3"}},
      {"[First Name] NOT LIKE 'J_n'", {"4"}},
      {"x > 10", {"1"}},
      {"x = 10", {"3"}},
      {"x <> 10", {"1", "2", "4"}},  // only the ordering and = are false on null
      {"x IS NULL", {"2"}},
      {"x IS NOT NULL", {"1", "3", "4"}},
      {"YEAR(Birth) = 1990", {"1", "4"}},
      {"MONTH(Birth) = 12 OR DAY(Birth) = 2", {"2", "4"}},
      {"SUBSTRING(Code, 2, 3) = 'BCD'", {"1", "2"}},
      {"SUBSTR(Code, 5) = 'EF'", {"1"}},
      {"TRIM(Code) = 'pad'", {"3"}},
      {"TRIMLEFT(Code) = 'pad '", {"3"}},
      {"LOWER(Name) = 'abc'", {"1"}},
      {"UPPER(LOWER(Name)) = 'JOHN'", {"4"}},
      {"a IN (1, 3, 9)", {"1", "3"}},
      {"a NOT IN (1, 3)", {"2", "4"}},
      {"a BETWEEN 2 AND 3", {"2", "3"}},
      {"a NOT BETWEEN 2 AND 3", {"1", "4"}},
      {"a * 2 + 1 = b", {"3"}},
      {"-a < -2", {"3", "4"}},
      {"Flag = TRUE", {"1", "4"}},
      {"NOT (a = 1 OR a = 2)", {"3", "4"}},
      {"Birth = '1985-01-02'", {"2"}},
      {"Birth > '1989-01-01' AND Birth < GETDATE", {"1", "4"}},
      {"Date = 4", {"4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Filter(c.text), c.rows);
  }
}

TEST_F(EvalTest, ViewEvaluatesTheSharedFilterOnItsOwnRecord) {
  EXPECT_EQ(Filter("a > 2"), (Rows{"3", "4"}));
  Table view(Columns());
  // The view is never opened and gets no rows of its own; fields and rows both reach it through
  // the sharing.
  view.ShareData(&data);
  view.RefreshFilter();
  EXPECT_EQ(view.Shown("a"), (Rows{"3", "4"}));
  // Ends the sharing while both tables still exist; the view is a local and is destroyed before
  // the fixture's table.
  view.ShareData(nullptr);
}

TEST_F(EvalTest, OptionsChangeTextComparison) {
  data.FilterNoPartialCompare = true;
  // With partial comparison off, the percent sign is plain text, so only the row whose Name is
  // exactly "A%" is left.
  EXPECT_EQ(Filter("Name = 'A%'"), Rows{"3"});
  EXPECT_EQ(Filter("Name LIKE 'A%'"), (Rows{"1", "3"}));  // LIKE still matches patterns
  data.FilterNoPartialCompare = false;
  EXPECT_EQ(Filter("Name = 'abc'"), Rows{});
  data.FilterCaseInsensitive = true;
  EXPECT_EQ(Filter("Name = 'abc'"), Rows{"1"});
  // The option reaches the elements of an IN list as well as the equality operator.
  EXPECT_EQ(Filter("Name IN ('jan', 'john')"), (Rows{"2", "4"}));
}

TEST_F(EvalTest, OrDoesNotReadTheRightSideAfterTrue) {
  // Reading B (the second field) on the row with a = 1 would fail: its
  // value read is replaced by a conversion error through the calculated
  // double below.
  struct Counting : Table {
    using Table::Table;
    int reads = 0;
    const TFieldDesc* watched = nullptr;
    // Counts reads of the watched descriptor, recognised by its address, and then delegates so
    // that the filter still sees the real value.
    void GetMappedFieldAsVariant(const TFieldDesc& fd, void* rec, Variant& v, bool rb, bool map) override {
      if (&fd == watched) ++reads;
      Table::GetMappedFieldAsVariant(fd, rec, v, rb, map);
    }
  } counting(Columns());
  counting.Open();
  // Set after Open, because the descriptors do not exist before it.
  counting.watched = &counting.F("b");
  // Only a and b are given; the remaining columns stay null.
  counting.Append({1, 9});
  counting.Append({2, 2});
  counting.SetFilterText("a = 1 OR b = 2");
  counting.RefreshFilter();
  EXPECT_EQ(counting.Shown("a"), (Rows{"1", "2"}));
  // Reading back the shown rows touches only column a, so the count comes from the filter alone.
  EXPECT_EQ(counting.reads, 1);  // only for the row with a = 2
}

TEST_F(EvalTest, DivisionByZero) {
  struct Case {
    double x;
    double expected;  // NaN: not a number
  };
  // Floating-point division by zero gives a value, not an error: 20 / 0 is infinity, 0 / 0 is not
  // a number, and -3 / 0 is negative infinity.
  const Case cases[] = {{20.0, INFINITY}, {0.0, NAN}, {-3.0, -INFINITY}};
  // This filter is not installed in the table; its tree is handed straight to the evaluator.
  TFilter f(&data, "x / y");
  f.CreateExpression();
  TExpressionEvaluator evaluator(data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    void* rec = data.NewRecord({1, 1, 1, c.x, 0.0});
    // The evaluator takes field values from FilterRecBuf, so a record that was never added to the
    // table can be judged.
    data.FilterRecBuf = rec;
    Variant v;
    evaluator.Evaluate(f.Root(), v);
    ASSERT_EQ(v.VarType(), varDouble);
    // A NaN is unequal even to itself, so an equality check could not confirm it.
    if (std::isnan(c.expected)) EXPECT_TRUE(std::isnan(v.AsDouble()));
    else EXPECT_EQ(v.AsDouble(), c.expected);
    // The record was never appended, so the test still owns it.
    data.FreeRecBuf(rec);
  }
}

TEST_F(EvalTest, NullArithmeticIsFalseNotAnError) {
  // x + 1 is 21, null, 11 and -2 for the four rows; the null is not greater than 5, so row 2 drops
  // out without raising an error.
  EXPECT_EQ(Filter("x + 1 > 5"), (Rows{"1", "3"}));
  // The quotients are infinite for three rows and null for row 2, so none equals 0.
  EXPECT_EQ(Filter("x / y = 0"), Rows{});
}

TEST_F(EvalTest, FieldConstraintJudgesTheNewValue) {
  TFieldConstraint positive(&data, "a > 0 AND a < 100", "a must be between 0 and 100", &data.F("a"), true);
  // The descriptor keeps only the address of this local object.
  data.F("a").FieldConstraint = &positive;
  // PutInt edits the current row, so the row with a = 2 must be made current first.
  ASSERT_TRUE(data.GotoValue("a", "2"));
  const int32_t good = 50;
  data.PutInt("a", &good);
  EXPECT_EQ(VarToStr(data.Value(data.GetCurrentItem(), "a")), "50");
  // One value for each half of the condition: 0 fails a > 0 and 500 fails a < 100.
  const int32_t bad[] = {0, 500};
  for (const int32_t& value : bad) {
    SCOPED_TRACE(value);
    try {
      data.PutInt("a", &value);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "a must be between 0 and 100");
    }
    // The exception leaves the editing steps before the record is posted, so the stored row keeps
    // the last accepted value.
    EXPECT_EQ(VarToStr(data.Value(data.GetCurrentItem(), "a")), "50");
  }
  // Null fails the comparisons, so it is refused as well.
  EXPECT_THROW(data.PutInt("a", nullptr), Exception);
  EXPECT_EQ(VarToStr(data.Value(data.GetCurrentItem(), "a")), "50");
  // The constraint goes out of scope at the end of this test while the table lives on in the
  // fixture, so the pointer must be cleared here.
  data.F("a").FieldConstraint = nullptr;
}

}  // namespace
}  // namespace tavrin

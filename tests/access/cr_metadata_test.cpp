// Metadata answers: the kinds and restrictions vocabulary, dispatch by kind
// name, the result columns, restriction parsing and the WHERE conditions
// built from restriction values, and a provider's Get operation over a
// record set with canned rows.
#include "access/cr_metadata.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "data_rows.h"
#include "fake_provider.h"

namespace tavrin {
namespace {

using fake::TFakeConnection;
using fake::TFakeRecordSet;
using fake::MessageOf;


// A provider whose tables operation runs a catalog query in its record set;
// the other kinds only note that they were reached.
class TTestMetaData : public TCRMetaData {
 public:
  // Stays empty until an operation runs and is never cleared here, so a test that expects no
  // dispatch needs a fresh object, as each dispatch case makes.
  std::string Reached;
  std::string LastCondition;

  using TCRMetaData::AddField;
  using TCRMetaData::AddWhereRestriction;

 protected:
  // The fake record set takes its rows from the connection, so the query in GetTables runs through
  // the real helper code without a server.
  std::unique_ptr<TCRRecordSet> CreateRecordSet() override { return std::make_unique<TFakeRecordSet>(); }

  // Walks the whole path of a catalog request: result columns first, then the condition, the
  // query, and the copy of each fetched row into the result.
  TData& GetTables(const TStringList& Restrictions) override {
    Reached = "tables";
    CreateTablesFields();
    std::string where;
    // Both calls extend the same string. A restriction that was not given adds nothing, so with
    // only TABLE_NAME=O'Brien the condition is t.name = 'O''Brien' with no leading AND.
    AddWhereRestriction(where, "s.name", Restrictions.Values("TABLE_SCHEMA"));
    AddWhereRestriction(where, "t.name", Restrictions.Values("TABLE_NAME"));
    LastCondition = where;
    TCRRecordSet& rs = GetRecordSet();
    // Closing comes before the text changes, so a query left open by an earlier request on this
    // object is not still running when the new SQL is set.
    rs.Close();
    // The WHERE keyword is added only with a condition; without restrictions the statement would
    // otherwise end in a bare WHERE.
    rs.SetSQL("SELECT db, s.name, t.name, kind FROM catalog_tables" + (where.empty() ? "" : " WHERE " + where));
    rs.Open();
    GetResult().Open();
    ResultHelper->AllocBuffer();
    RecordSetHelper->AllocBuffer();
    // Field numbers count from 1. Field from[i] of the query goes to field to[i] of the result, so
    // the columns are matched by position and the query's own names do not matter.
    static constexpr int32_t from[] = {1, 2, 3, 4};
    static constexpr int32_t to[] = {1, 2, 3, 4};
    // Each row is started, filled and appended in that order. A null in the query, such as the
    // kind of the third canned row, arrives as a null in the result.
    while (RecordSetHelper->NextRecord()) {
      ResultHelper->InitRecord();
      CopyRows(from, to);
      ResultHelper->AppendRecord();
    }
    // Appending leaves the position behind the rows, so the result is rewound for a caller that
    // reads from the start.
    GetResult().SetToBegin();
    return GetResult();
  }
  // Opens a result that has columns but no rows. Create is typed on TCRMetaData because the
  // address of an inherited method, even when written with TTestMetaData, has the base class's
  // member pointer type.
  TData& Note(const char* Kind, void (TCRMetaData::*Create)()) {
    Reached = Kind;
    (this->*Create)();
    GetResult().Open();
    return GetResult();
  }
  // One row with a default value (a large object), written through the
  // helper; a second row is started and abandoned.
  TData& GetColumns(const TStringList&) override {
    // The returned reference is dropped because only the side effects count here: the columns
    // exist and the result is open before the helper allocates its buffer.
    Note("columns", &TTestMetaData::CreateColumnsFields);
    ResultHelper->AllocBuffer();
    ResultHelper->InitRecord();
    // Numbers count from 1 in the order of the columns list: 4 is COLUMN_NAME, 5 is POSITION and
    // 11 is DEFAULT_VALUE. The fields not set here stay null.
    ResultHelper->SetFieldValue(4, Variant("qty"));
    ResultHelper->SetFieldValue(5, Variant(int32_t{1}));
    ResultHelper->SetFieldValue(11, Variant("(0)"));
    ResultHelper->AppendRecord();
    // This row gets a large object value but no AppendRecord; the next InitRecord starts over in
    // the same buffer. The columns test expects exactly one row, so nothing of it may reach the
    // result.
    ResultHelper->InitRecord();
    ResultHelper->SetFieldValue(11, Variant("abandoned"));
    ResultHelper->InitRecord();
    GetResult().SetToBegin();
    return GetResult();
  }
  TData& GetProcedures(const TStringList&) override {
    return Note("procedures", &TTestMetaData::CreateProceduresFields);
  }
  TData& GetProcedureParameters(const TStringList&) override {
    return Note("procedureparameters", &TTestMetaData::CreateProcedureParametersFields);
  }
  TData& GetIndexes(const TStringList&) override { return Note("indexes", &TTestMetaData::CreateIndexesFields); }
  TData& GetIndexColumns(const TStringList&) override {
    return Note("indexcolumns", &TTestMetaData::CreateIndexColumnsFields);
  }
  TData& GetConstraints(const TStringList&) override {
    return Note("constraints", &TTestMetaData::CreateConstraintsFields);
  }
};

using testrows::Rows;

// Keeps the order of the result's fields, so comparisons against it check the column order as well
// as the names.
std::vector<std::string> FieldNames(TData& Data) {
  std::vector<std::string> names;
  for (int i = 0; i < Data.Fields().Count(); ++i) names.push_back(Data.Fields().Items(i)->Name);
  return names;
}

// Compared element by element, so order and spelling both matter. A kind can be listed here and
// still be unsupported by the test provider, as ConstraintColumns is in the dispatch cases.
const std::vector<std::string> SortedKinds = {"Columns",    "ConstraintColumns",   "Constraints", "IndexColumns",
                                              "Indexes",    "MetaDataKinds",       "ProcedureParameters",
                                              "Procedures", "Restrictions",        "Tables"};

TEST(CRMetaDataKinds, ListIsSortedAndAnEmptyKindAnswersIt) {
  TTestMetaData md;
  TStringList list;
  md.GetMetaDataKindsList(list);
  std::vector<std::string> names;
  for (int i = 0; i < list.Count(); ++i) names.push_back(list.Strings(i));
  EXPECT_EQ(names, SortedKinds);

  TStringList none;
  // One object answers both requests, so the second pass also shows that rows are replaced:
  // appended rows would give twenty names instead of ten.
  for (const char* kind : {"", "metadatakinds"}) {
    TData& result = md.GetMetaData(kind, none);
    EXPECT_EQ(FieldNames(result), std::vector<std::string>{"METADATA_NAME"});
    std::vector<std::string> rows;
    for (const auto& r : Rows(result)) rows.push_back(r[0]);
    EXPECT_EQ(rows, SortedKinds) << "kind '" << kind << "'";
  }
}

// ThroughConnection picks the entry point, which matters for spelling: GetMetaDataForConnection
// accepts any case and surrounding spaces, while GetMetaData expects the lower-case name exactly.
struct DispatchCase {
  const char* Kind;
  bool ThroughConnection;
  const char* Reached;  // null: "Unsupported metadata kind"
};

// GoogleTest finds this overload by the argument's namespace and uses it to name a failing case;
// without it the struct would be printed as raw bytes.
void PrintTo(const DispatchCase& c, std::ostream* os) {
  *os << "'" << c.Kind << "'" << (c.ThroughConnection ? " through the connection" : "");
}

class CRMetaDataDispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(CRMetaDataDispatch, KindNameReachesItsOperation) {
  const DispatchCase& c = GetParam();
  TFakeConnection connection;
  TTestMetaData md;
  TStringList none;
  // Wrapped in a lambda so that the same request can be run directly or handed to MessageOf, which
  // returns the text of the error it raises.
  const auto run = [&] {
    if (c.ThroughConnection) md.GetMetaDataForConnection(&connection, nullptr, c.Kind, none);
    else md.GetMetaData(c.Kind, none);
  };
  if (c.Reached == nullptr) {
    EXPECT_EQ(MessageOf(run), SUnsupportedMetaDataKind);
    // Besides the message, no operation of the test provider may have run before the error.
    EXPECT_EQ(md.Reached, "");
  } else {
    run();
    EXPECT_EQ(md.Reached, c.Reached);
  }
}

// The first three cases show the difference between the entry points: " Tables " arrives at
// GetTables through the connection, but both " Tables " and "Tables" are refused when GetMetaData
// is called directly.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CRMetaDataDispatch,
    ::testing::Values(DispatchCase{" Tables ", true, "tables"}, DispatchCase{" Tables ", false, nullptr},
                      DispatchCase{"Tables", false, nullptr}, DispatchCase{"tables", false, "tables"},
                      DispatchCase{"COLUMNS", true, "columns"}, DispatchCase{"procedureparameters", false,
                                                                             "procedureparameters"},
                      DispatchCase{"indexcolumns", false, "indexcolumns"},
                      DispatchCase{"constraints", false, "constraints"}, DispatchCase{"nosuchkind", true, nullptr},
                      // Kinds the base names but leaves to a provider.
                      DispatchCase{"constraintcolumns", false, nullptr}, DispatchCase{"databases", false, nullptr},
                      DispatchCase{"datatypes", false, nullptr}, DispatchCase{"users", false, nullptr},
                      DispatchCase{"roles", false, nullptr}, DispatchCase{"userdefinedtypes", false, nullptr},
                      DispatchCase{"packages", false, nullptr}));

TEST(CRMetaDataRestrictions, FilteredByEitherNameOrListingEveryKind) {
  TTestMetaData md;
  // The kind is in lower case here although two of the filters say Columns: a filtered answer
  // gives the normalized name, while the unfiltered answer below uses the spelling of the kinds
  // list.
  const std::vector<std::vector<std::string>> columns = {{"columns", "TABLE_CATALOG"},
                                                         {"columns", "TABLE_SCHEMA"},
                                                         {"columns", "TABLE_NAME"},
                                                         {"columns", "COLUMN_NAME"}};
  // Either restriction name selects the kind, and the value is matched without regard to case or
  // surrounding spaces.
  for (const char* filter : {"METADATA_NAME=Columns", "METAINFO_NAME=Columns", "METADATA_NAME= columns "}) {
    TStringList restrictions;
    restrictions.Add(filter);
    TData& result = md.GetMetaData("restrictions", restrictions);
    EXPECT_EQ(FieldNames(result), (std::vector<std::string>{"METADATA_NAME", "RESTRICTION_NAME"}));
    EXPECT_EQ(Rows(result), columns) << filter;
  }

  TStringList none;
  const auto all = Rows(md.GetMetaData("restrictions", none));
  // One row per restriction of every kind, kinds in list order and spelling;
  // MetaDataKinds has none.
  std::vector<std::string> kindsSeen;
  // Only neighbouring repeats are collapsed, so a kind whose rows were split into two groups would
  // appear twice and fail the comparison.
  for (const auto& r : all)
    if (kindsSeen.empty() || kindsSeen.back() != r[0]) kindsSeen.push_back(r[0]);
  EXPECT_EQ(kindsSeen, (std::vector<std::string>{"Columns", "ConstraintColumns", "Constraints", "IndexColumns",
                                                 "Indexes", "ProcedureParameters", "Procedures", "Restrictions",
                                                 "Tables"}));
  // The terms follow the order of kindsSeen, from 4 for Columns and 5 for ConstraintColumns to 1
  // for Restrictions and 4 for Tables, 35 in all. The unsigned first term keeps the sum comparable
  // with size().
  EXPECT_EQ(all.size(), 4u + 5 + 5 + 4 + 4 + 4 + 4 + 1 + 4);
  EXPECT_EQ(all.front(), (std::vector<std::string>{"Columns", "TABLE_CATALOG"}));
  EXPECT_EQ(all.back(), (std::vector<std::string>{"Tables", "TABLE_TYPE"}));

  TStringList unknown;
  // An unknown kind as a filter value gives an empty answer, whereas an unknown kind as the
  // request itself raises an error.
  unknown.Add("METADATA_NAME=nosuchkind");
  EXPECT_TRUE(Rows(md.GetMetaData("restrictions", unknown)).empty());
}

TEST(CRMetaDataRestrictions, ParseGivesSortedUpperCaseNames) {
  // In "b,a,,B" the two spellings of B become one entry and the empty piece disappears. A text
  // without any name still gives one empty entry, not an empty list.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"b,a,,B", {"A", "B"}},
      {"", {""}},
      {" , ,", {""}},
      {" table_name ,Column_Name", {"COLUMN_NAME", "TABLE_NAME"}},
  };
  for (const auto& [text, expected] : cases) {
    TStringList list;
    // An entry from before the call must be gone afterwards, since the parser replaces the
    // contents of the list.
    list.Add("stale");
    TCRMetaData::ParseRestrictions(text, list);
    std::vector<std::string> got;
    for (int i = 0; i < list.Count(); ++i) got.push_back(list.Strings(i));
    EXPECT_EQ(got, expected) << "'" << text << "'";
  }
}

TEST(CRMetaDataRestrictions, ValuesAreWrittenAsLiterals) {
  struct Case {
    std::string Before;
    std::string Value;
    bool NullWhenEmpty;
    std::string After;
  };
  // Each quote inside a value is doubled, so x' OR '1'='1 stays a single literal. AND appears only
  // when something precedes the new term, and an empty value adds nothing unless NullWhenEmpty
  // turns it into IS NULL.
  const std::vector<Case> cases = {
      {"", "O'Brien", false, "c.name = 'O''Brien'"},
      {"", "x' OR '1'='1", false, "c.name = 'x'' OR ''1''=''1'"},
      {"a = 'b'", "t1", false, "a = 'b' AND c.name = 't1'"},
      {"a = 'b'", "", false, "a = 'b'"},
      {"", "", true, "c.name IS NULL"},
      {"a = 'b'", "", true, "a = 'b' AND c.name IS NULL"},
      // A quoted name is given without its quotes.
      {"", "\"My Table\"", false, "c.name = 'My Table'"},
  };
  TTestMetaData md;
  for (const Case& c : cases) {
    // The condition is extended in place, so each case works on its own copy of Before.
    std::string condition = c.Before;
    md.AddWhereRestriction(condition, "c.name", c.Value, c.NullWhenEmpty);
    EXPECT_EQ(condition, c.After) << c.Value;
  }
}

TEST(CRMetaDataFields, SizesAndLengthsFollowTheType) {
  struct Case {
    TDataType Type;
    int32_t Length;
    int32_t Size;
    uint16_t FieldLength;
  };
  // Length -1 marks a type that has no length, and the field then reports 0. For strings Size is
  // larger than the text itself: 103 bytes for 100 characters, and 24 for 10 wide characters.
  const std::vector<Case> cases = {{dtString, 100, 103, 100}, {dtInt32, -1, 4, 0},     {dtWideString, 10, 24, 10},
                                   {dtInt16, -1, 2, 0},       {dtBoolean, -1, 1, 0},   {dtMemo, -1, 8, 0},
                                   {dtInt64, -1, 8, 0}};
  TTestMetaData md;
  for (size_t i = 0; i < cases.size(); ++i) {
    // All cases add to one result, so case i becomes field i. Items counts from 0 but FieldNo from
    // 1, hence the i + 1 below.
    md.AddField("F" + std::to_string(i), cases[i].Type, cases[i].Length);
    const TFieldDesc& fd = *md.GetResult().Fields().Items(static_cast<int>(i));
    EXPECT_EQ(fd.Size, cases[i].Size) << i;
    EXPECT_EQ(fd.Length, cases[i].FieldLength) << i;
    EXPECT_EQ(fd.FieldNo, i + 1);
    EXPECT_EQ(fd.ActualName, fd.Name);
  }
}

TEST(CRMetaDataFields, EachKindHasItsColumns) {
  struct Case {
    const char* Kind;
    std::vector<std::string> Names;
  };
  const std::vector<Case> cases = {
      {"columns",
       {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME", "POSITION", "DATA_TYPE", "DATA_LENGTH",
        "DATA_PRECISION", "DATA_SCALE", "NULLABLE", "DEFAULT_VALUE"}},
      {"procedures", {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PROCEDURE_TYPE"}},
      {"procedureparameters",
       {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PARAMETER_NAME", "POSITION", "DIRECTION",
        "DATA_TYPE", "DATA_LENGTH", "DATA_PRECISION", "DATA_SCALE"}},
      {"indexes",
       {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_CATALOG", "INDEX_SCHEMA", "INDEX_NAME", "UNIQUE"}},
      {"indexcolumns",
       {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_CATALOG", "INDEX_SCHEMA", "INDEX_NAME",
        "COLUMN_NAME", "COLUMN_POSITION", "SORT_ORDER"}},
      {"constraints",
       {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "CONSTRAINT_TYPE", "INDEX_CATALOG",
        "INDEX_SCHEMA", "INDEX_NAME"}},
  };
  TTestMetaData md;
  TStringList none;
  // One object serves every kind in turn, so columns left over from the previous request would
  // make the next comparison fail.
  for (const Case& c : cases) EXPECT_EQ(FieldNames(md.GetMetaData(c.Kind, none)), c.Names) << c.Kind;
  // DEFAULT_VALUE is a large object, POSITION a 4-byte integer.
  TData& columns = md.GetMetaData("columns", none);
  // Items counts from 0, so index 10 is the DEFAULT_VALUE column that GetColumns writes as field
  // 11.
  EXPECT_TRUE(columns.Fields().Items(10)->IsBlob());
  EXPECT_EQ(columns.Fields().Items(4)->Size, 4);
  const auto rows = Rows(columns);
  // An assertion that ends the test, because the lines below index the first row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][3], "qty");
  EXPECT_EQ(rows[0][4], "1");
  EXPECT_EQ(rows[0][10], "(0)");
  // TABLE_CATALOG was never set by GetColumns, and an unset field must read as null, not as an
  // empty string.
  EXPECT_EQ(rows[0][0], "<null>");
}

TEST(CRMetaDataProvider, CatalogRowsAreCopiedAndTheNextRequestReplacesThem) {
  TFakeConnection connection;
  // The canned answer is tied to the query by the text catalog_tables. The rows are not filtered
  // by the WHERE clause, so all three come back although the restriction names only O'Brien; the
  // condition is checked through its text.
  connection.Results.push_back({"catalog_tables",
                                {{"db", dtString, 100}, {"sch", dtString, 100}, {"name", dtString, 100},
                                 {"kind", dtString, 50}},
                                {{Variant("main"), Variant("dbo"), Variant("orders"), Variant("TABLE")},
                                 {Variant("main"), Variant("dbo"), Variant("O'Brien"), Variant("VIEW")},
                                 {Variant("main"), Variant("sales"), Variant("items"), Variant::Null()}}});
  TTestMetaData md;
  TStringList restrictions;
  restrictions.Add("TABLE_NAME=O'Brien");
  TData& result = md.GetMetaDataForConnection(&connection, nullptr, "TABLES", restrictions);
  EXPECT_EQ(md.LastCondition, "t.name = 'O''Brien'");
  EXPECT_TRUE(connection.LogContains(
      "execute SELECT db, s.name, t.name, kind FROM catalog_tables WHERE t.name = 'O''Brien'"));
  EXPECT_EQ(FieldNames(result), (std::vector<std::string>{"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE"}));
  const std::vector<std::vector<std::string>> expected = {{"main", "dbo", "orders", "TABLE"},
                                                          {"main", "dbo", "O'Brien", "VIEW"},
                                                          {"main", "sales", "items", "<null>"}};
  EXPECT_EQ(Rows(result), expected);

  TStringList none;
  TData& kinds = md.GetMetaDataForConnection(&connection, nullptr, "", none);
  // Requests on one object share one result, so the earlier reference now shows the kinds. Rows of
  // a request have to be read before the next one, as the comparison above does.
  EXPECT_EQ(&kinds, &result);
  EXPECT_EQ(Rows(kinds).size(), SortedKinds.size());
  EXPECT_EQ(FieldNames(kinds), std::vector<std::string>{"METADATA_NAME"});
}

}  // namespace
}  // namespace tavrin

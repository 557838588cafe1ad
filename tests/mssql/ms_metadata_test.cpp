// SQL Server catalog metadata against the project's test server: the
// statements each kind sends (seen in the server's log), restriction values
// arriving as literals, the tables, procedures, index and column answers,
// the kinds list, and the kinds that fail.
#include "mssql/ms_metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "tests/access/data_rows.h"
#include "tests/mssql/mssql_test_support.h"

namespace tavrin {
namespace {

using mstest::MSTestServer;

using TRows = std::vector<std::vector<std::string>>;

using testrows::Rows;

// Field numbers are treated as 1-based here, so callers subtract one before using the result as an
// index into a row.
int FieldNo(TData& Data, const std::string& Name) { return Data.FieldByName(Name)->FieldNo; }

using TLines = std::initializer_list<std::string>;

// Appends without clearing, so the caller passes a fresh list. The lines themselves are written as
// Name=Value restrictions.
void Fill(TStringList& List, TLines Lines) {
  for (const std::string& l : Lines) List.Add(l);
}

// One server and one connection serve the whole suite, while each test gets its own metadata
// object. The tests only read the schema made in SetUpTestSuite, so their order does not matter.
// Each test finishes reading an answer before it asks for the next, so nothing here relies on an
// earlier TData reference keeping its rows.
class MSMetaDataLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Server = new MSTestServer(std::vector<std::string>{"--database", "meta"});
    // The static pointer takes ownership through release(); TearDownTestSuite must delete it.
    Connection = mstest::Connect(*Server).release();
    Connection->SetDatabase("meta");
    // Later tests depend on every detail of this table: the key gives PK_people, NVARCHAR(40)
    // gives the length 40, and the default on age gives (7).
    Connection->RunBatch("CREATE TABLE people (id INT PRIMARY KEY, name NVARCHAR(40) NOT NULL, age INT DEFAULT 7)");
    Connection->RunBatch("CREATE VIEW adults AS SELECT id, name FROM people WHERE age > 17");
    // DESC is needed by the index column test, which checks the sort order of this index.
    Connection->RunBatch("CREATE INDEX ix_name ON people (name DESC)");
    // The _WA_Sys_ prefix is the one SQL Server gives to statistics it creates itself. The index
    // answer has to leave this entry out although it was made with CREATE INDEX.
    Connection->RunBatch("CREATE INDEX [_WA_Sys_00000002] ON people (age)");
  }
  static void TearDownTestSuite() {
    // The connection goes first, while the server it talks to still exists.
    delete Connection;
    delete Server;
  }

  // The connection picks the metadata class from the server it is connected to; the tests do not
  // name the class, except where they want the SQL Server 2000 one.
  void SetUp() override { MetaData = Connection->GetMetaDataClass().Create(); }

  TData& Get(const std::string& Kind, TLines Lines = {}) { return Get(*MetaData, Kind, Lines); }
  // Static and taking the metadata object as a parameter, so a test can run another class over the
  // shared connection. The restriction list dies on return, so the answer must not depend on it.
  static TData& Get(TCRMetaData& M, const std::string& Kind, TLines Lines) {
    TStringList r;
    Fill(r, Lines);
    return M.GetMetaDataForConnection(Connection, nullptr, Kind, r);
  }
  // The SQL batches the server received while Run ran.
  template <class F>
  std::vector<std::string> BatchesOf(F&& Run) {
    // The log also holds batches of the setup and of earlier tests, so only those past this count
    // belong to Run. The log is then asked for one text more than that, so Run is expected to send
    // at least one batch.
    const size_t before = Server->BatchTexts().size();
    Run();
    std::vector<std::string> all = Server->BatchTexts(before + 1);
    // The min keeps the start inside the vector: with 5 batches before and only 4 returned, the
    // range is empty instead of starting past the end.
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
  }
  // Column Name of every row.
  static std::vector<std::string> Column(TData& Data, const std::string& Name) {
    const int no = FieldNo(Data, Name);
    std::vector<std::string> out;
    for (const auto& row : Rows(Data)) out.push_back(row[static_cast<size_t>(no - 1)]);
    return out;
  }

  static MSTestServer* Server;
  static mstest::TestMSConnection* Connection;
  std::unique_ptr<TCRMetaData> MetaData;
};

MSTestServer* MSMetaDataLive::Server = nullptr;
mstest::TestMSConnection* MSMetaDataLive::Connection = nullptr;

TEST_F(MSMetaDataLive, CurrentServersGetTheSysSchemaClass) {
  EXPECT_TRUE(MetaData->InheritsFrom(TTDS7MetaData::StaticClassInfo()));
  // The SQL Server 2000 class sends different statements, so the class chosen for a current server
  // must not be that one or descend from it.
  EXPECT_FALSE(MetaData->InheritsFrom(TTDS7MetaData2000::StaticClassInfo()));
}

TEST_F(MSMetaDataLive, TablesWithoutAndWithLocalScope) {
  TData* data = nullptr;
  // Written "Tables" here and "tables" below: the kind is matched without regard to case.
  auto sent = BatchesOf([&] { data = &Get("Tables"); });
  EXPECT_EQ(sent, std::vector<std::string>{"exec sys.sp_tables_rowset2 NULL"});
  TRows rows = Rows(*data);
  // The view comes before the table here. The first four columns are catalog, schema, name and
  // type.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][2], "adults");
  EXPECT_EQ(rows[0][3], "VIEW");
  EXPECT_EQ(rows[1][0], "meta");
  EXPECT_EQ(rows[1][1], "dbo");
  EXPECT_EQ(rows[1][2], "people");
  EXPECT_EQ(rows[1][3], "TABLE");
  EXPECT_EQ(data->Fields().Count(), 6);

  sent = BatchesOf([&] { data = &Get("tables", {"SCOPE=local"}); });
  // Local scope sends one statement for each type and joins the rows in that order, so people now
  // precedes adults, the reverse of the unscoped answer.
  EXPECT_EQ(sent, (std::vector<std::string>{"exec sys.sp_tables_rowset2 NULL, 'TABLE'",
                                            "exec sys.sp_tables_rowset2 NULL, 'VIEW'"}));
  EXPECT_EQ(Column(*data, "TABLE_NAME"), (std::vector<std::string>{"people", "adults"}));
}

// Restriction values are literals whatever they hold: nothing of them
// reaches the statement as SQL.
TEST_F(MSMetaDataLive, RestrictionValuesArriveAsLiterals) {
  struct Case {
    const char* Kind;
    std::vector<std::string> Restrictions;
    std::string Statement;
  };
  // Quotes are doubled inside the literal, so O'Brien becomes 'O''Brien'. Type restrictions are
  // also upper-cased, and a comma in CONSTRAINT_TYPE turns into a space: "primary key,x" arrives
  // as PRIMARY KEY X. A restriction that is not given is sent as NULL or, at the end of some
  // statements, left off.
  const std::vector<Case> cases = {
      {"tables", {"TABLE_SCHEMA=O'Brien"}, "exec sys.sp_tables_rowset2 'O''Brien'"},
      {"tables", {"TABLE_TYPE=x') --"}, "exec sys.sp_tables_rowset2 NULL, 'X'') --'"},
      {"columns", {"TABLE_NAME=x') --", "TABLE_SCHEMA=O'Brien"},
       "exec sys.sp_columns_rowset 'x'') --', 'O''Brien', NULL"},
      {"procedures", {"PROCEDURE_SCHEMA=O'Brien"}, "exec sys.sp_procedures_rowset2 'O''Brien'"},
      {"indexcolumns", {"TABLE_NAME=O'Brien", "INDEX_NAME=x') --"},
       "exec sys.sp_indexes_rowset 'O''Brien', 'x'') --', NULL"},
      {"constraints", {"TABLE_NAME=O'Brien", "CONSTRAINT_TYPE=primary key,x') --"},
       "exec sys.sp_table_constraints_rowset 'O''Brien', NULL, NULL, NULL, NULL, NULL, 'PRIMARY KEY X'') --'"},
  };
  for (const Case& c : cases) {
    TStringList r;
    for (const std::string& l : c.Restrictions) r.Add(l);
    TData* data = nullptr;
    const auto sent = BatchesOf([&] { data = &MetaData->GetMetaDataForConnection(Connection, nullptr, c.Kind, r); });
    EXPECT_EQ(sent, std::vector<std::string>{c.Statement}) << c.Kind;
    // Nothing in the test database matches these values, so a statement that ran properly gives no
    // rows.
    EXPECT_TRUE(Rows(*data).empty()) << c.Kind;
  }
  // The index query: the values as literals, another catalog as one
  // bracket identifier.
  TData* data = nullptr;
  auto sent = BatchesOf([&] { data = &Get("indexes", {"TABLE_NAME=x') --"}); });
  ASSERT_EQ(sent.size(), 1u);
  // Only the condition on the name is compared, as the rest of this long query is not under test.
  EXPECT_NE(sent[0].find("o.name = 'x'') --'"), std::string::npos) << sent[0];
  EXPECT_TRUE(Rows(*data).empty());
  // (The test server reads its own database whatever the catalog part says.)
  sent = BatchesOf([&] { data = &Get("indexes", {"TABLE_CATALOG=a]b", "TABLE_NAME=none"}); });
  ASSERT_EQ(sent.size(), 1u);
  // A closing bracket is doubled inside a bracketed name, so a]b becomes [a]]b]. The same value as
  // a string literal needs no change, because it holds no quote.
  EXPECT_NE(sent[0].find("FROM [a]]b].dbo.sysobjects o, [a]]b].dbo.sysindexes x"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("SELECT 'a]b' AS TABLE_CATALOG"), std::string::npos) << sent[0];
}

TEST_F(MSMetaDataLive, ProceduresSplitTheGroupNumberAndLocalScopeSkipsSys) {
  TData& all = Get("procedures");
  const TRows rows = Rows(all);
  const int name = FieldNo(all, "PROCEDURE_NAME"), schema = FieldNo(all, "PROCEDURE_SCHEMA");
  const int overload = FieldNo(all, "OVERLOAD"), type = FieldNo(all, "PROCEDURE_TYPE");
  std::vector<std::string> numbered;
  bool sawSys = false;
  for (const auto& r : rows) {
    // The unscoped answer has to contain sys procedures; otherwise the check for their absence
    // under local scope would prove nothing.
    sawSys = sawSys || r[static_cast<size_t>(schema - 1)] == "sys";
    EXPECT_EQ(r[static_cast<size_t>(type - 1)], "PROCEDURE");
    // The suite creates no procedures, so "numbered" has to come with the test server. Its two
    // group members must appear as one name with OVERLOAD 1 and 2.
    if (r[static_cast<size_t>(name - 1)] == "numbered") numbered.push_back(r[static_cast<size_t>(overload - 1)]);
    // The group number must not stay in the name as a ;1 suffix.
    EXPECT_EQ(r[static_cast<size_t>(name - 1)].find(';'), std::string::npos);
  }
  EXPECT_TRUE(sawSys);
  std::sort(numbered.begin(), numbered.end());
  EXPECT_EQ(numbered, (std::vector<std::string>{"1", "2"}));

  TData& local = Get("procedures", {"SCOPE=Local"});
  const std::vector<std::string> schemas = Column(local, "PROCEDURE_SCHEMA");
  // Without this check an empty answer would satisfy the zero count below.
  EXPECT_FALSE(schemas.empty());
  EXPECT_EQ(std::count(schemas.begin(), schemas.end(), "sys"), 0);
}

TEST_F(MSMetaDataLive, ProcedureParametersAskForTheNameWithoutItsGroup) {
  TData* data = nullptr;
  const auto sent = BatchesOf([&] { data = &Get("procedureparameters", {"PROCEDURE_NAME=inout;1"}); });
  // The ;1 is cut off and not passed on in another argument: the remaining arguments are all NULL.
  EXPECT_EQ(sent, std::vector<std::string>{"exec sys.sp_procedure_params_managed 'inout', NULL, NULL, NULL"});
  const std::vector<std::string> names = Column(*data, "PARAMETER_NAME");
  EXPECT_NE(std::find(names.begin(), names.end(), "@in"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "@out"), names.end());
  EXPECT_EQ(Column(*data, "DIRECTION")[0], "");
}

TEST_F(MSMetaDataLive, ColumnsCarryOleDbTypesNullabilityAndDefaults) {
  TData& data = Get("columns", {"TABLE_NAME=people"});
  const TRows rows = Rows(data);
  // An assertion that stops the test, because the cells below index rows 0 to 2 directly.
  ASSERT_EQ(rows.size(), 3u);
  // POSITION, DATA_TYPE (OLE DB), NULLABLE, DEFAULT_VALUE
  const auto cell = [&](size_t r, const char* f) { return rows[r][static_cast<size_t>(FieldNo(data, f) - 1)]; };
  EXPECT_EQ(cell(0, "COLUMN_NAME"), "id");
  // INT is reported as 3 and NVARCHAR, below, as 130.
  EXPECT_EQ(cell(0, "DATA_TYPE"), "3");
  EXPECT_EQ(cell(0, "NULLABLE"), "0");
  EXPECT_EQ(cell(1, "DATA_TYPE"), "130");
  // The length counts characters, so NVARCHAR(40) gives 40 and not its 80 bytes.
  EXPECT_EQ(cell(1, "DATA_LENGTH"), "40");
  EXPECT_EQ(cell(2, "POSITION"), "3");
  EXPECT_EQ(cell(2, "NULLABLE"), "1");
  // The default arrives as the server's expression text, parentheses included, not as the bare 7
  // of the CREATE TABLE.
  EXPECT_EQ(cell(2, "DEFAULT_VALUE"), "(7)");
}

TEST_F(MSMetaDataLive, IndexesLeaveOutStatisticsAndIndexColumnsNeedATable) {
  TData& indexes = Get("indexes", {"TABLE_NAME=people"});
  std::vector<std::string> names = Column(indexes, "INDEX_NAME");
  std::sort(names.begin(), names.end());
  // The index behind the primary key counts as an index. Byte order puts capitals first, hence
  // PK_people before ix_name.
  EXPECT_EQ(names, (std::vector<std::string>{"PK_people", "ix_name"}));

  TData& columns = Get("indexcolumns", {"TABLE_NAME=people", "INDEX_NAME=ix_name"});
  const TRows rows = Rows(columns);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][6], "name");
  EXPECT_EQ(rows[0][7], "1");
  EXPECT_EQ(rows[0][8], "DESC");

  // The missing table name must be noticed before anything is sent, so the log may show only the
  // closing SELECT 1.
  const auto sent = BatchesOf([&] {
    try {
      Get("indexcolumns", {"INDEX_NAME=ix_name"});
      ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "TABLE_NAME restriction must be set");
    }
    Connection->RunBatch("SELECT 1");  // something for the log to end with
  });
  EXPECT_EQ(sent, std::vector<std::string>{"SELECT 1"});
}

TEST_F(MSMetaDataLive, ConstraintsKeyColumnsAndDatabasesAreTheServersRows) {
  TData& constraints = Get("constraints", {"TABLE_NAME=people"});
  // CREATE TABLE names no constraint, so PK_people is the server's own name. The default on age
  // does not appear as a constraint.
  EXPECT_EQ(Column(constraints, "CONSTRAINT_NAME"), std::vector<std::string>{"PK_people"});
  TData& keys = Get("constraintcolumns", {"TABLE_NAME=people"});
  EXPECT_EQ(Column(keys, "COLUMN_NAME"), std::vector<std::string>{"id"});
  EXPECT_EQ(Column(keys, "COLUMN_POSITION"), std::vector<std::string>{"1"});
  TData& databases = Get("databases");
  const std::vector<std::string> names = Column(databases, "DATABASE_NAME");
  EXPECT_NE(std::find(names.begin(), names.end(), "meta"), names.end());
}

TEST_F(MSMetaDataLive, KindsListAndUnsupportedKinds) {
  TStringList kinds;
  MetaData->GetMetaDataKindsList(kinds);
  std::vector<std::string> got;
  for (int i = 0; i < kinds.Count(); ++i) got.push_back(kinds.Strings(i));
  std::vector<std::string> sorted = got;
  // The list is ordered without regard to ASCII case, so a plain string sort could disagree with
  // it.
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return CompareTextAscii(a, b) < 0; });
  EXPECT_EQ(got, sorted);
  EXPECT_EQ(got.size(), 11u);
  EXPECT_NE(std::find(got.begin(), got.end(), "Databases"), got.end());

  TData& listed = Get("MetaDataKinds");
  // The MetaDataKinds answer must give the same names in the same order as the list.
  EXPECT_EQ(Column(listed, "METADATA_NAME"), got);

  std::vector<std::string> refused = {"datatypes", "users", "roles", "userdefinedtypes", "packages", "nonsense"};
  // The position in the array fixes the expected number: names[0] is 8, names[9] ("views") is 17
  // and names[34] is 42. A name inserted in the middle shifts all those after it.
  for (int n = 8; n <= 42; ++n) {
    const char* names[] = {"columnprivileges", "foreignkeys", "primarykeys", "linkedservers", "servertypes",
                           "schemata", "statistics", "aliases", "synonyms", "views", "systemtables",
                           "globaltemptables", "localtemptables", "systemviews", "aliasesinfo", "tablesinfo",
                           "synonymsinfo", "systemtablesinfo", "viewsinfo", "globaltemptablesinfo",
                           "localtemptablesinfo", "externaltablesinfo", "systemviewsinfo", "tableprivileges",
                           "assemblies", "assemblydependencies", "usertypes", "xmlcollections", "checkconstraints",
                           "checkconstraintsbytable", "constraintcolumnusage", "tablestatistics", "tabletypes",
                           "tabletypeprimarykeys", "tabletypecolumns"};
    EXPECT_EQ(TMSSQLMetaData::ExtraKindNumber(names[n - 8]), n);
    refused.push_back(names[n - 8]);
  }
  // Kinds that have a number fail with the same text as an unknown word such as "nonsense".
  for (const std::string& kind : refused) {
    try {
      Get(kind);
      ADD_FAILURE() << kind << ": no failure";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Unsupported metadata kind") << kind;
    }
  }
}

// The SQL Server 2000 statements: the test server has no sp_tables, so
// each fails, but the log shows what was sent.
TEST_F(MSMetaDataLive, SqlServer2000Statements) {
  // Created from its class directly, since the connection would choose the class for current
  // servers.
  auto old = std::unique_ptr<TCRMetaData>(TCRMetaDataClass::Of<TTDS7MetaData2000>().Create());
  const auto sent = BatchesOf([&] {
    // The exceptions are caught inside the lambda, so BatchesOf still gets to read the log
    // afterwards.
    EXPECT_THROW(Get(*old, "tables", {"TABLE_SCHEMA=O'Brien", "TABLE_TYPE=x') --"}),
                 Exception);
    EXPECT_THROW(Get(*old, "procedures", {}), Exception);
    EXPECT_THROW(Get(*old, "procedureparameters", {"PROCEDURE_NAME=p;2"}),
                 Exception);
  });
  // The table type is quoted twice, because sp_tables takes a list of quoted types within one
  // string. x') -- first becomes 'X'') --', and quoting that again gives '''X'''') --'''. The ;2
  // of the procedure name is dropped.
  EXPECT_EQ(sent, (std::vector<std::string>{"exec dbo.sp_tables null, 'O''Brien', null, '''X'''') --'''",
                                            "exec dbo.sp_stored_procedures null, null",
                                            "exec dbo.sp_sproc_columns 'p', NULL, NULL, NULL"}));
}

// On SQL Azure the extra kinds fail with a message of their own; the
// common kinds still run.
TEST(MSMetaDataAzure, ExtraKindsAreRefusedWithTheAzureText) {
  // A server of its own, because the edition is set at start. Locals are destroyed in reverse
  // order, so the metadata object and the connection go before the server.
  MSTestServer server(std::vector<std::string>{"--edition", "SQL Azure", "--engine-edition", "5"});
  auto connection = mstest::Connect(server);
  auto metadata = connection->GetMetaDataClass().Create();
  TStringList none;
  try {
    // "views" is one of the numbered extra kinds; on other servers it fails with "Unsupported
    // metadata kind" instead.
    metadata->GetMetaDataForConnection(connection.get(), nullptr, "views", none);
    ADD_FAILURE() << "no failure";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "SQL Azure does not support this metadata kind");
  }
  EXPECT_NO_THROW(metadata->GetMetaDataForConnection(connection.get(), nullptr, "tables", none));
}

}  // namespace
}  // namespace tavrin

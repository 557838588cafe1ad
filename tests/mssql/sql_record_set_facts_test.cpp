// The SQL Server record set as the SQL Server generator's source of provider
// facts: a view over a table without a key, whose columns the server names
// by their base table and whose row-version column drives the quick
// refresh; the generated SQL shows the base table and the highest row
// version read.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "access/cr_props.h"
#include "access/mssql_generator.h"
#include "mssql/ms_field_desc.h"
#include "mssql/ms_table_info.h"
#include "mssql/tds7_record_set.h"

namespace tavrin {
namespace {

const char* const kViewQuery = "SELECT a, ts FROM dbo.v";

class ViewService : public TSQLGeneratorService {
 public:
  void* GetOldRecBuf() override { return nullptr; }
  void* GetNewRecBuf() override { return nullptr; }
  void GetUserSQL(std::string& Text) override { Text = kViewQuery; }
  void GetFinalSQL(std::string& Text) override { Text = kViewQuery; }
};

// Exposes the statement over the base tables of the fields.
class ViewGenerator : public TCustomMSSQLGenerator {
 public:
  ViewGenerator() : TCustomMSSQLGenerator(TSQLGeneratorServiceClass::Of<ViewService>()) {}
  std::string RefreshOverBaseTables() {
    Clear();
    GenerateRefreshSQLForAllTables();
    return Concatenation();
  }
};

// The metadata of a table without a primary or unique key.
struct KeyLessTable {
  std::vector<std::string> asked;
  void KeyFieldNames(std::string& Names, const std::string& TableName, bool) {
    asked.push_back(TableName);
    Names.clear();
  }
};

class ViewFacts : public ::testing::Test {
 protected:
  void SetUp() override {
    TCRTableInfo* view = rs.GetTablesInfo()->Add();
    view->SetTableName("dbo.v");
    auto* sqlView = dynamic_cast<TSqlTableInfo*>(view);
    ASSERT_NE(sqlView, nullptr);
    sqlView->BaseTableName = "v";
    sqlView->MaxTimestamp = 0x1234ABCD;
    Add("a", dtInt32, false, view);
    Add("ts", dtInt64, true, view);
    rs.OnGetKeyFieldNames = TCRRecordSet::TOnGetKeyFieldNames::Bind<&KeyLessTable::KeyFieldNames>(&keyless);
    rs.PrepareUpdatingTable();
    g.SetRecordSet(&rs);
  }
  void Add(const std::string& name, TDataType type, bool rowVersion, TCRTableInfo* table) {
    std::unique_ptr<TFieldDesc> fd = rs.CreateFieldDesc();
    auto* ms = dynamic_cast<TMSFieldDesc*>(fd.get());
    ASSERT_NE(ms, nullptr);
    ms->Name = ms->ActualName = name;
    ms->SetDataType(type);
    ms->Size = rs.ClassType().GetBufferSize(type, 0);
    ms->FieldNo = static_cast<uint16_t>(rs.Fields().Count() + 1);
    ms->TableInfo = table;
    ms->IsTimestamp = rowVersion;
    ms->ReadOnly = rowVersion;
    // The server names the table under the view.
    ms->BaseSchemaName = "dbo";
    ms->BaseTableName = "base";
    rs.Fields().Add(std::move(fd));
    rs.InitRecordSize();
  }

  KeyLessTable keyless;
  TTDS7RecordSet rs;
  ViewGenerator g;
};

TEST_F(ViewFacts, GeneratorReadsTheRecordSetsFacts) {
  auto* facts = dynamic_cast<TMSSQLProviderFacts*>(static_cast<TCRRecordSet*>(&rs));
  ASSERT_NE(facts, nullptr);
  EXPECT_EQ(facts->GetTimestampField(), rs.FieldByName("ts"));
  EXPECT_EQ(facts->GetMaxTimestamp(), 0x1234ABCD);
  EXPECT_EQ(facts->GetServerMajorVersion(), 16);  // no server: a current one
  EXPECT_FALSE(rs.IsUnicode());                    // no connection
  EXPECT_EQ(facts->ParseTableName("Other", "dbo", "t]x", "main"), "[Other].[dbo].[t]]x]");
  EXPECT_EQ(facts->ParseTableName("MAIN", "dbo", "t", "main"), "[dbo].[t]");

  // The view has no key: rows are found again by their row version, and
  // the statement over the fields' tables names the base table.
  std::string sql;
  TDASQLParamsInfo params;
  g.GenerateSQL(sql, params, _stRefreshQuick, false, -1);
  EXPECT_EQ(sql, "SELECT a, ts FROM dbo.v\nWHERE ts > 0x000000001234ABCD ");
  EXPECT_EQ(g.RefreshOverBaseTables(), "SELECT a AS _0, ts AS _1 FROM [dbo].[base]");
}

}  // namespace
}  // namespace tavrin

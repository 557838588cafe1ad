// The SQL Server bulk loader against the project's test server: batches of
// the set size (seen in the server's log and in the rows that arrived),
// single-row execution, values repeated or cleared between rows, the
// identity-insert switch, a table whose name needs delimiting, and the
// failures of bad input.
#include "mssql/ms_loader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "memdata/blob.h"
#include "tests/access/data_rows.h"
#include "tests/mssql/mssql_test_support.h"

namespace tavrin {
namespace {

using mstest::MSTestServer;

class MSLoaderLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Server = new MSTestServer(std::vector<std::string>{}); }
  static void TearDownTestSuite() { delete Server; }

  void SetUp() override {
    Connection = mstest::NewConnection(*Server);
    Connection->SetProp(prProvider, Variant(static_cast<int32_t>(prDirect)));
    Connection->Connect(std::string());
    const std::string db = "load" + std::to_string(++DatabaseNo);
    Connection->RunBatch("CREATE DATABASE " + db);
    Connection->SetDatabase(db);
  }

  std::unique_ptr<TCRLoader> NewLoader(const std::string& Table) {
    std::unique_ptr<TCRLoader> l = Connection->GetLoaderClass().Create();
    l->SetConnection(Connection.get());
    l->TableName = Table;
    return l;
  }
  int64_t Count(const std::string& Table) { return Connection->RunQuery("SELECT COUNT(*) FROM " + Table)[0].AsInt64(); }
  // Every row of a two-column query, as "a|b" ("<null>" for NULL).
  std::vector<std::string> Pairs(const std::string& SQL) {
    auto rs = Connection->GetRecordSetClass().CreateRecordSet();
    rs->SetConnection(Connection.get());
    rs->SetProp(prFetchAll, Variant(true));
    rs->SetSQL(SQL);
    rs->Open();
    std::vector<std::string> out;
    for (const auto& row : testrows::Rows(*rs)) out.push_back(row.at(0) + "|" + row.at(1));
    rs->Close();
    return out;
  }
  // Log lines of this server holding every needle.
  size_t Logged(const std::vector<std::string>& Needles) { return Server->CountNow(Needles); }

  static MSTestServer* Server;
  static int DatabaseNo;
  std::unique_ptr<mstest::TestMSConnection> Connection;
};

MSTestServer* MSLoaderLive::Server = nullptr;
int MSLoaderLive::DatabaseNo = 0;

TEST_F(MSLoaderLive, RowsGoInBatchesOfTheSetSize) {
  Connection->RunBatch("CREATE TABLE big (id INT, name NVARCHAR(20))");
  auto loader = NewLoader("big");
  loader->CreateColumns();
  loader->Prepare();
  const size_t before1000 = Logged({"\"statement\"", "INSERT INTO", "\"rows\": 1000"});
  const size_t before500 = Logged({"\"statement\"", "INSERT INTO", "\"rows\": 500"});
  for (int32_t row = 1; row <= 2500; ++row) {
    loader->PutColumnData(0, row, Variant(row));
    loader->PutColumnData(1, row, Variant("n" + std::to_string(row)));
    // The first value of row 1001 sends rows 1 .. 1000.
    if (row == 1001) {
      EXPECT_EQ(Count("big"), 1000);
    }
    if (row == 2001) {
      EXPECT_EQ(Count("big"), 2000);
    }
  }
  EXPECT_EQ(Count("big"), 2000);
  loader->FinishPutData();
  EXPECT_EQ(Count("big"), 2500);
  loader->Finish();
  EXPECT_EQ(Pairs("SELECT COUNT(*), SUM(id) FROM big WHERE name = 'n' + CAST(id AS NVARCHAR(20))"),
            std::vector<std::string>{"2500|3126250"});
  Connection->RunBatch("SELECT 1");  // the log trails the wire
  Server->BatchTexts(1);
  EXPECT_EQ(Logged({"\"statement\"", "INSERT INTO", "\"rows\": 1000"}) - before1000, 2u);
  EXPECT_EQ(Logged({"\"statement\"", "INSERT INTO", "\"rows\": 500"}) - before500, 1u);
}

TEST_F(MSLoaderLive, BatchSizeOneExecutesEveryRowOnItsOwn) {
  Connection->RunBatch("CREATE TABLE one (id INT, name NVARCHAR(20))");
  auto loader = NewLoader("one");
  loader->SetProp(prBatchRows, Variant(int32_t{1}));
  loader->CreateColumns();
  loader->Prepare();
  EXPECT_EQ(static_cast<TTDSLoader&>(*loader).GetBatchSize(), 1);
  for (int32_t row = 1; row <= 3; ++row) {
    loader->PutColumnData(0, row, Variant(row));
    loader->PutColumnData(1, row, Variant(std::string("x")));
    EXPECT_EQ(Count("one"), row - 1);
  }
  loader->FinishPutData();
  EXPECT_EQ(Count("one"), 3);
  // Finishing twice sends nothing again.
  loader->FinishPutData();
  loader->Finish();
  EXPECT_EQ(Count("one"), 3);

  // Finish without FinishPutData drops the row still being put; the loader
  // can be prepared anew.
  loader->Prepare();
  loader->PutColumnData(0, 1, Variant(int32_t{9}));
  loader->Finish();
  EXPECT_EQ(Count("one"), 3);
}

// A value not put for a row: NULL by default, the previous row's value when
// property 98 is off.
TEST_F(MSLoaderLive, MissingValueRepeatsOnlyWhenRowsAreNotCleared) {
  Connection->RunBatch("CREATE TABLE keep (id INT, name NVARCHAR(20))");
  for (const bool clear : {true, false}) {
    Connection->RunBatch("DELETE FROM keep");
    auto loader = NewLoader("keep");
    Variant v;
    loader->GetProp(prResetParamsAfterRow, v);
    EXPECT_TRUE(v.AsBoolean());
    loader->SetProp(prResetParamsAfterRow, Variant(clear));
    loader->CreateColumns();
    loader->Prepare();
    loader->PutColumnData(0, 1, Variant(int32_t{1}));
    loader->PutColumnData(1, 1, Variant(std::string("first")));
    loader->PutColumnData(0, 2, Variant(int32_t{2}));
    loader->PutColumnData(0, 3, Variant(int32_t{3}));
    loader->PutColumnData(1, 3, Variant(std::string("third")));
    loader->FinishPutData();
    loader->Finish();
    const std::vector<std::string> want =
        clear ? std::vector<std::string>{"1|first", "2|<null>", "3|third"}
              : std::vector<std::string>{"1|first", "2|first", "3|third"};
    EXPECT_EQ(Pairs("SELECT id, name FROM keep ORDER BY id"), want) << "clear " << clear;
  }
}

TEST_F(MSLoaderLive, IdentityValuesLoadUnderIdentityInsert) {
  Connection->RunBatch("CREATE TABLE ident (id INT IDENTITY(1,1), v INT)");
  // Off: the identity column is left out, the server numbers the rows.
  {
    auto loader = NewLoader("ident");
    loader->CreateColumns();
    const size_t offBefore = Logged({"SET IDENTITY_INSERT ident OFF"});
    loader->Prepare();
    EXPECT_EQ(loader->GetColumns().Count(), 2);
    EXPECT_TRUE(static_cast<TSqlLoaderColumn*>(loader->GetColumns().GetItem(0))->IsSkipped);
    loader->PutColumnData(0, 1, Variant(int32_t{77}));
    loader->PutColumnData(1, 1, Variant(int32_t{100}));
    loader->FinishPutData();
    loader->Finish();
    Server->BatchTexts(1);
    EXPECT_EQ(Logged({"SET IDENTITY_INSERT ident OFF"}) - offBefore, 1u);
    EXPECT_EQ(Logged({"SET IDENTITY_INSERT ident ON"}), 0u);
  }
  // On: the explicit ids are kept, and the switch brackets the load.
  {
    auto loader = NewLoader("ident");
    loader->SetProp(prLoadIdentityValues, Variant(true));
    loader->CreateColumns();
    loader->Prepare();
    EXPECT_FALSE(static_cast<TSqlLoaderColumn*>(loader->GetColumns().GetItem(0))->IsSkipped);
    for (int32_t row = 1; row <= 2; ++row) {
      loader->PutColumnData(0, row, Variant(row * 10));
      loader->PutColumnData(1, row, Variant(row * 100));
    }
    loader->FinishPutData();
    loader->Finish();
  }
  EXPECT_EQ(Pairs("SELECT id, v FROM ident ORDER BY id"),
            (std::vector<std::string>{"1|100", "10|100", "20|200"}));
  const std::vector<std::string> batches = Server->BatchTexts(1);
  std::vector<std::string> identity;
  for (const std::string& b : batches)
    if (b.rfind("SET IDENTITY_INSERT ident", 0) == 0) identity.push_back(b);
  EXPECT_EQ(identity, (std::vector<std::string>{"SET IDENTITY_INSERT ident OFF", "SET IDENTITY_INSERT ident ON",
                                                "SET IDENTITY_INSERT ident OFF"}));
  // The insert ran between ON and OFF: the server took the explicit ids.

  // A table without an identity column: the server refuses, and so does Prepare.
  Connection->RunBatch("CREATE TABLE plain (id INT)");
  auto loader = NewLoader("plain");
  loader->SetProp(prLoadIdentityValues, Variant(true));
  loader->CreateColumns();
  try {
    loader->Prepare();
    ADD_FAILURE() << "no failure";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("does not have the identity property"), std::string::npos) << e.what();
  }
  EXPECT_THROW(loader->PutColumnData(0, 1, Variant(int32_t{1})), Exception);
  loader->Finish();
}

// Large objects: a blob put once and kept for the next row (clearing off)
// goes to both rows, each holding its own reference; text for a binary
// large-object column becomes a blob, and empty text an empty value, not NULL.
TEST_F(MSLoaderLive, BlobValuesKeptForFollowingRows) {
  Connection->RunBatch("CREATE TABLE bl (id INT, b VARBINARY(MAX))");
  auto loader = NewLoader("bl");
  loader->SetProp(prResetParamsAfterRow, Variant(false));
  loader->CreateColumns();
  ASSERT_EQ(loader->GetColumns().GetItem(1)->DataType, dtBlob);
  loader->Prepare();
  {
    TSharedRef<TBlob> blob = MakeShared<TBlob>();
    blob->SetAsString("abcd");
    Variant v;
    blob->ToVariant(v);
    loader->PutColumnData(0, 1, Variant(int32_t{1}));
    loader->PutColumnData(1, 1, v);
  }  // the caller's reference goes; the loader keeps its own
  loader->PutColumnData(0, 2, Variant(int32_t{2}));
  loader->PutColumnData(0, 3, Variant(int32_t{3}));
  loader->PutColumnData(1, 3, Variant(std::string("xyz")));
  loader->PutColumnData(0, 4, Variant(int32_t{4}));
  loader->PutColumnData(1, 4, Variant(std::string()));
  loader->FinishPutData();
  loader->Finish();
  EXPECT_EQ(Pairs("SELECT id, DATALENGTH(b) FROM bl ORDER BY id"),
            (std::vector<std::string>{"1|4", "2|4", "3|3", "4|0"}));
}

// A row-version column never takes a value: the server writes it.
TEST_F(MSLoaderLive, RowVersionColumnIsLeftOut) {
  Connection->RunBatch("CREATE TABLE rv (id INT, stamp ROWVERSION)");
  auto loader = NewLoader("rv");
  loader->CreateColumns();
  loader->Prepare();
  ASSERT_EQ(loader->GetColumns().Count(), 2);
  EXPECT_TRUE(static_cast<TSqlLoaderColumn*>(loader->GetColumns().GetItem(1))->IsSkipped);
  loader->PutColumnData(0, 1, Variant(int32_t{5}));
  loader->PutColumnData(1, 1, Variant(std::string("ignored")));
  loader->FinishPutData();
  loader->Finish();
  EXPECT_EQ(Count("rv"), 1);
}

TEST_F(MSLoaderLive, NameThatNeedsDelimitingLoads) {
  Connection->RunBatch("CREATE TABLE [a]]b c] ([x y] INT IDENTITY(1,1), [v]]w] INT)");
  auto loader = NewLoader("a]b c");
  loader->SetProp(prLoadIdentityValues, Variant(true));
  loader->CreateColumns();
  loader->Prepare();
  EXPECT_EQ(static_cast<TTDSLoader&>(*loader).GetQualifiedTableName(), "[a]]b c]");
  for (int32_t row = 1; row <= 2; ++row) {
    loader->PutColumnData(0, row, Variant(row + 40));
    loader->PutColumnData(1, row, Variant(row));
  }
  loader->FinishPutData();
  loader->Finish();
  EXPECT_EQ(Pairs("SELECT [x y], [v]]w] FROM [a]]b c] ORDER BY 1"), (std::vector<std::string>{"41|1", "42|2"}));
  Server->BatchTexts(1);
  EXPECT_GE(Logged({"select top 0 * from [a]]b c]"}), 1u);
  EXPECT_GE(Logged({"INSERT INTO [a]]b c] ([x y], [v]]w]) VALUES"}), 1u);
  EXPECT_EQ(Logged({"SET IDENTITY_INSERT [a]]b c] ON"}), 1u);
  EXPECT_EQ(Logged({"SET IDENTITY_INSERT [a]]b c] OFF"}), 1u);

  // The current database needs no catalog part; the schema stays.
  auto qualified = NewLoader("load" + std::to_string(DatabaseNo) + ".dbo.[a]]b c]");
  qualified->CreateColumns();
  qualified->Prepare();
  EXPECT_EQ(static_cast<TTDSLoader&>(*qualified).GetQualifiedTableName(), "dbo.[a]]b c]");
  qualified->Finish();
}

// A four-part name is a linked server's table, never the local one of the
// same name: every statement of the load names all four parts, the database
// part kept although it is the current database's name. (The test server
// takes the server part for itself.)
TEST_F(MSLoaderLive, FourPartNameIsKeptWhole) {
  Connection->RunBatch("CREATE TABLE fourpart (id INT, name NVARCHAR(20))");
  const std::string db = "load" + std::to_string(DatabaseNo);
  const std::string full = "srv." + db + ".dbo.fourpart";
  const std::vector<std::string> needle = {"\"event\": \"request\""};
  const size_t before = Server->LogLines(needle).size();
  auto loader = NewLoader(full);
  loader->CreateColumns();
  loader->Prepare();
  EXPECT_EQ(static_cast<TTDSLoader&>(*loader).GetQualifiedTableName(), full);
  for (int32_t row = 1; row <= 2; ++row) {
    loader->PutColumnData(0, row, Variant(row));
    loader->PutColumnData(1, row, Variant("n" + std::to_string(row)));
  }
  loader->FinishPutData();
  loader->Finish();
  const std::vector<std::string> lines = Server->LogLines(needle);
  EXPECT_EQ(Count("fourpart"), 2);
  ASSERT_GT(lines.size(), before);
  size_t inserts = 0;
  for (size_t i = before; i < lines.size(); ++i) {
    // The executions of the prepared INSERT name it by its handle.
    if (lines[i].find("\"text\": null") != std::string::npos) continue;
    EXPECT_NE(lines[i].find(full), std::string::npos) << lines[i];
    if (lines[i].find("INSERT INTO " + full + " (id, name) VALUES") != std::string::npos) ++inserts;
  }
  EXPECT_EQ(inserts, 1u);
}

// A name of more than four parts names nothing; a load without columns has
// nothing to write: both are refused before anything is sent.
TEST_F(MSLoaderLive, NothingIsSentForALoadThatCannotBe) {
  Connection->RunBatch("CREATE TABLE empty_cols (id INT)");
  const size_t before = Server->LogLines({"\"event\": \"request\""}).size();
  const auto message = [](auto&& Run) {
    try {
      Run();
    } catch (const Exception& e) {
      return std::string(e.what());
    }
    return std::string("<no failure>");
  };
  auto none = NewLoader("empty_cols");
  EXPECT_EQ(message([&] { none->Prepare(); }), "The loader has no columns");
  auto five = NewLoader("a.b.c.d.empty_cols");
  EXPECT_EQ(message([&] { five->CreateColumns(); }), "Table name a.b.c.d.empty_cols has more than four parts");
  auto column = five->GetColumnClass().Create();
  column->Name = "id";
  column->SetDataType(dtInt32);
  five->GetColumns().Add(std::move(column));
  EXPECT_EQ(message([&] { five->Prepare(); }), "Table name a.b.c.d.empty_cols has more than four parts");
  EXPECT_EQ(Server->LogLines({"\"event\": \"request\""}).size(), before);
}

TEST_F(MSLoaderLive, BadInputFailsWithItsMessage) {
  Connection->RunBatch("CREATE TABLE two (id INT, name NVARCHAR(20))");
  const auto message = [](auto&& Run) {
    try {
      Run();
    } catch (const Exception& e) {
      return std::string(e.what());
    }
    return std::string("<no failure>");
  };

  auto loader = NewLoader("two");
  loader->CreateColumns();
  loader->Prepare();
  EXPECT_EQ(message([&] { loader->PutColumnData(0, 2, Variant(int32_t{1})); }), "Invalid row number");
  EXPECT_THROW(loader->Prepare(), EAssertionFailed);
  loader->PutColumnData(0, 1, Variant(int32_t{1}));
  EXPECT_EQ(message([&] { loader->PutColumnData(2, 1, Variant(int32_t{1})); }), "Invalid column number");
  EXPECT_EQ(message([&] { loader->PutColumnData(-1, 2, Variant(int32_t{1})); }), "Invalid column number");
  loader->PutColumnData(0, 2, Variant(int32_t{2}));
  EXPECT_EQ(message([&] { loader->PutColumnData(0, 4, Variant(int32_t{4})); }), "Invalid row number");
  loader->FinishPutData();
  loader->Finish();
  EXPECT_EQ(Count("two"), 2);

  auto wide = NewLoader("two");
  for (const char* name : {"id", "name", "extra"}) {
    auto column = wide->GetColumnClass().Create();
    column->Name = name;
    column->SetDataType(dtInt32);
    wide->GetColumns().Add(std::move(column));
  }
  EXPECT_EQ(message([&] { wide->Prepare(); }), "Table fields count < Columns.Count");
  wide->Finish();
  wide->GetColumns().GetItem(0)->Name = "nope";
  wide->GetColumns().Delete(2);
  EXPECT_EQ(message([&] { wide->Prepare(); }), "Field nope not found");
  wide->Finish();

  auto unnamed = NewLoader("  ");
  EXPECT_EQ(message([&] { unnamed->Prepare(); }), "TableName must be defined");

  auto automatic = mstest::Connect(*Server);
  std::unique_ptr<TCRLoader> l = automatic->GetLoaderClass().Create();
  l->SetConnection(automatic.get());
  l->TableName = "two";
  EXPECT_EQ(message([&] { l->Prepare(); }), "Only Direct supported");
}

TEST_F(MSLoaderLive, PropertiesAreKeptAndOthersRefused) {
  auto loader = NewLoader("x");
  const std::vector<std::pair<int32_t, Variant>> props = {
      {prLoadIdentityValues, Variant(true)},      {prLoaderOption1067, Variant(true)},
      {prBatchRows, Variant(int32_t{250})},       {prLoaderOption1069, Variant(int32_t{9})},
      {prLoaderOption1070, Variant(true)},        {prLoaderOption1071, Variant(true)},
      {prLoaderOption1072, Variant(true)},        {prQuoteNames, Variant(true)},
      {prResetParamsAfterRow, Variant(false)}};
  for (const auto& [id, value] : props) {
    loader->SetProp(id, value);
    Variant back;
    loader->GetProp(id, back);
    EXPECT_EQ(back.AsString(), value.AsString()) << id;
  }
  EXPECT_THROW(loader->SetProp(1073, Variant(true)), Exception);
  Variant v;
  EXPECT_THROW(loader->GetProp(1065, v), Exception);
}

}  // namespace
}  // namespace tavrin

// The SQL Server generator: INSERT without columns, identity and row
// read-back by server version and cursor type, lock hints, refresh by the
// row-version column, TRUNCATE and IDENT_CURRENT with names that need
// quoting, the record-count rewrite (and its refusals), and the session SET
// statements. The record set stands in for the SQL Server provider: it
// answers the cursor type property and the provider facts itself.
#include "access/mssql_generator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sql_generator_test_support.h"

namespace tavrin {
namespace {

// The SQL Server tests read base names and table names as given.
class MSRecordSet : public gentest::GenRecordSet {
 public:
  void GetFieldBaseNames(const TCRFieldDesc&, std::string& C, std::string& S, std::string& T) const override {
    C = S = T = "";
  }
  // Hands the table name back whole, so a name such as a]b is neither split nor unquoted on its
  // way to the generator.
  std::string ParseTableName(const std::string&, const std::string&, const std::string& T,
                             const std::string&) const override {
    return T;
  }
};

// Holds what MSService answers. The generator is given the service's class and not an object, so a
// test cannot hand over the state directly and the service reaches it through gMS.
struct MSState {
  void* oldBuf = nullptr;
  void* newBuf = nullptr;
  std::string user;
};
// Set from SetUp to TearDown only. MSService reads through it without a null check, so the service
// may be called only while an MSGen test runs.
MSState* gMS = nullptr;

class MSService : public TSQLGeneratorService {
 public:
  void* GetOldRecBuf() override { return gMS->oldBuf; }
  void* GetNewRecBuf() override { return gMS->newBuf; }
  void GetUserSQL(std::string& Text) override { Text = gMS->user; }
  // The prefix shows in the generated SQL whether the generator started from the final text or
  // from the user's text.
  void GetFinalSQL(std::string& Text) override { Text = "final: " + gMS->user; }
};

const TSQLGeneratorServiceClass& MSServiceClass() { return TSQLGeneratorServiceClass::Of<MSService>(); }

std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "<no error>";
}

// Table t: identity id (read-only, auto-increment), a and b.
class MSGen : public ::testing::Test {
 protected:
  void SetUp() override {
    gMS = &state;
    rs.GetTablesInfo()->Add()->SetTableName(table);
    TCRFieldDesc& id = rs.Add("id");
    id.IsAutoIncrement = true;
    id.ReadOnly = true;
    rs.Add("a");
    rs.Add("b");
    Prepare();
  }
  void TearDown() override { gMS = nullptr; }
  // Works out the updating table first, then the identity field, and takes new record buffers
  // before the generator gets the record set. A test that renames the table or changes the fields
  // calls this again, so that the generator does not work from the earlier findings.
  void Prepare() {
    rs.SetProp(prUpdatingTable, Variant(std::string()));
    rs.PrepareUpdatingTable();
    rs.DetectIdentityField();
    state.oldBuf = rs.NewBuf();
    state.newBuf = rs.NewBuf();
    g.SetRecordSet(&rs);
  }
  // Returns the statement and leaves its parameter registrations in params, where a test can look
  // at them until the next call.
  std::string Gen1(_TStatementType t, bool modifiedOnly = false) {
    std::string sql;
    g.GenerateSQL(sql, params, t, modifiedOnly, -1);
    return sql;
  }

  std::string table = "t";
  // The state and the record set are declared before the generator, so they are destroyed after it
  // and its pointer to the record set stays valid for its whole life.
  MSState state;
  MSRecordSet rs;
  TCustomMSSQLGenerator g{MSServiceClass()};
  TDASQLParamsInfo params;
};

// The insert of every writable field of t. The field id is read-only and so missing from the list;
// tests append the read-back they expect.
const char* const kInsert = "INSERT INTO t\n  (a, b)\nVALUES\n  (?, ?)";

TEST_F(MSGen, IdentityReadBackByVersionModeAndCursorType) {
  // On version 15 the mode picks the function: 0 gives SCOPE_IDENTITY, 1 IDENT_CURRENT and 2
  // @@Identity. Version 7 has neither of the first two, so modes 0 and 1 both end in @@Identity.
  // The static, keyset and dynamic cursor types get no read-back in the statement.
  const struct {
    int32_t major;
    int32_t cursor;
    uint8_t mode;
    std::string tail;
  } cases[] = {
      {15, msctDefaultResultSet, 0, "\r\nSET ? = SCOPE_IDENTITY()"},
      {15, msctBaseTable, 2, "\r\nSET ? = @@Identity"},
      {15, msctDefaultResultSet, 1, "\r\nSET ? = IDENT_CURRENT('t')"},
      {7, msctDefaultResultSet, 0, "\r\nSET ? = @@Identity"},
      {7, msctDefaultResultSet, 1, "\r\nSET ? = @@Identity"},
      {15, msctStatic, 0, ""},
      {15, msctKeyset, 0, ""},
      {15, msctDynamic, 0, ""},
  };
  for (const auto& c : cases) {
    rs.major = c.major;
    rs.cursorType = c.cursor;
    g.IdentityMode = c.mode;
    EXPECT_EQ(Gen1(_stInsert), kInsert + c.tail) << c.major << "/" << c.cursor << "/" << int(c.mode);
    // The read-back marker comes after those of a and b, so its registration is the last one.
    // Without a tail the last registration would be that of b, so there is nothing to check.
    if (!c.tail.empty()) {
      const TDASQLParamInfo& p = *params.GetItem(params.Count() - 1);
      EXPECT_EQ(p.ParamName, "id");
      EXPECT_EQ(p.ParamType, pdInputOutput);
    }
  }
}

TEST_F(MSGen, IdentCurrentAndTruncateQuoteTheName) {
  // Two layers of quoting meet here. The identifier doubles a closing bracket, so a]b becomes
  // [a]]b]. IDENT_CURRENT takes that identifier as a string literal, which doubles the apostrophe:
  // o'x becomes [o'x] and then '[o''x]'.
  for (const auto& [name, sqlName, literal] : {std::tuple<std::string, std::string, std::string>{
                                                   "a]b", "[a]]b]", "'[a]]b]'"},
                                               {"o'x", "[o'x]", "'[o''x]'"}}) {
    rs.GetTablesInfo()->GetItem(0)->SetTableName(name);
    Prepare();
    g.IdentityMode = 1;
    EXPECT_EQ(Gen1(_stInsert), "INSERT INTO " + sqlName + "\n  (a, b)\nVALUES\n  (?, ?)\r\nSET ? = IDENT_CURRENT(" +
                                   literal + ")");
    std::string sql;
    // This call gets the bare name as an argument and quotes it itself, independent of the
    // updating table.
    g.GenerateEmptyTableSQL(sql, name);
    EXPECT_EQ(sql, "TRUNCATE TABLE " + sqlName);
  }
}

TEST_F(MSGen, InsertWithoutColumns) {
  // With id already read-only from SetUp, no field is left to insert. Identity retrieval is
  // switched off so that no SET line follows the statement.
  rs.Fields().Items(1)->ReadOnly = true;
  rs.Fields().Items(2)->ReadOnly = true;
  g.IdentityRetrieval = false;
  Prepare();
  EXPECT_EQ(Gen1(_stInsert, true), "INSERT INTO t DEFAULT VALUES");
  // Compact edition: the writable columns with DEFAULT; a read-only column
  // stays out.
  rs.Fields().Items(1)->ReadOnly = false;
  rs.Fields().Items(2)->ReadOnly = false;
  // Version 4 selects the form that lists columns. Fields a and b are writable again, and since
  // neither has a new value each gets DEFAULT.
  rs.major = 4;
  Prepare();
  EXPECT_EQ(Gen1(_stInsert, true), "INSERT INTO t\n  (a, b)\nVALUES\n  (DEFAULT, DEFAULT)");
}

TEST_F(MSGen, RowReadBackAfterInsertAndUpdate) {
  g.RefreshAfterChange = true;
  rs.KeyFields = "id";
  rs.SetProp(prKeyFields, Variant(std::string("id")));
  rs.Fields().Items(0)->ReadOnly = true;
  std::string sql = Gen1(_stInsert);
  // The new row's id is not known before the insert runs, so the row is found again by
  // SCOPE_IDENTITY() and not by a key value from the buffers.
  EXPECT_EQ(sql, std::string(kInsert) +
                     "\r\nSET ? = SCOPE_IDENTITY()\nSELECT ? = a, ? = b FROM t\nWHERE\n  id = SCOPE_IDENTITY()");
  // Two inserted values, the identity and two columns read back make five.
  EXPECT_EQ(params.Count(), 5);
  // The key is null in the fresh buffers, so both conditions say id IS NULL and need no marker. A
  // test against a marker would never match a null key.
  sql = Gen1(_stUpdate);
  EXPECT_EQ(sql, "UPDATE t\nSET\n  a = ?, b = ?\nWHERE\n  id IS NULL\nSELECT ? = a, ? = b FROM t\nWHERE\n  id IS NULL");
  // Every registration points at its marker in the whole text.
  for (int i = 0; i < params.Count(); ++i) {
    const TDASQLParamInfo& p = *params.GetItem(i);
    // StartPosition counts from 1 within its own part of the statement, and GetParamOffset gives
    // where that part begins in the whole text. The sum less 1 is the string index, which counts
    // from 0.
    EXPECT_EQ(sql[static_cast<size_t>(g.GetParamOffset(p) + p.StartPosition - 1)], '?') << i;
  }
}

TEST_F(MSGen, LockHints) {
  rs.KeyFields = "id";
  rs.SetProp(prKeyFields, Variant(std::string("id")));
  // A row lock keeps the key condition. A table lock needs no row, so its condition is 1 = 0: the
  // hint still names the table while the query returns nothing.
  const struct {
    TMSLockTypeI type;
    TMSLockObjectI object;
    const char* sql;
  } cases[] = {
      {iltUpdate, iloRow, "SELECT * FROM t\nWITH (UPDLOCK, ROWLOCK, HOLDLOCK)\nWHERE\n  id IS NULL"},
      {iltUpdate, iloTable, "SELECT * FROM t\nWITH (UPDLOCK, TABLOCK, HOLDLOCK)\nWHERE\n  1 = 0"},
      {iltExclusive, iloRow, "SELECT * FROM t\nWITH (ROWLOCK, XLOCK)\nWHERE\n  id IS NULL"},
      {iltExclusive, iloTable, "SELECT * FROM t\nWITH (TABLOCKX, HOLDLOCK)\nWHERE\n  1 = 0"},
  };
  for (const auto& c : cases) {
    g.LockType = c.type;
    g.LockObject = c.object;
    EXPECT_EQ(Gen1(_stLock), c.sql);
  }
}

TEST_F(MSGen, RefreshByTimestamp) {
  state.user = "SELECT id, a, b, ts FROM t";
  // The record set has no row-version field yet, so the quick refresh has nothing to compare and
  // raises.
  EXPECT_EQ(MessageOf([&] { Gen1(_stRefreshQuick); }), "Timestamp field required");
  TCRFieldDesc& ts = rs.Add("ts", dtInt64);
  ts.ReadOnly = true;
  rs.timestamp = &ts;
  rs.maxTimestamp = 0xABCDEF;
  Prepare();
  // The highest value seen so far is padded to 16 hex digits, the eight bytes of a row version:
  // 0xABCDEF becomes 0x0000000000ABCDEF. Only rows with a later version are asked for.
  EXPECT_EQ(Gen1(_stRefreshQuick), "final: SELECT id, a, b, ts FROM t\nWHERE ts > 0x0000000000ABCDEF ");
  // The ordinary refresh goes by key instead. The aliases carry the field positions, counted from
  // 0: a is 1, b is 2 and ts is 3, while id at 0 is not selected.
  EXPECT_EQ(Gen1(_stRefresh), "SELECT a AS _1, b AS _2, ts AS _3 FROM t\nWHERE\n  id IS NULL");
}

TEST_F(MSGen, FileStreamPathQuery) {
  rs.SetProp(prKeyFields, Variant(std::string("id")));
  std::string sql;
  // The space in the field name forces brackets around it, while t and id stay bare.
  g.GenerateFileStreamSQL(sql, "doc data", params);
  EXPECT_EQ(sql, "SELECT [doc data].PathName(), GET_FILESTREAM_TRANSACTION_CONTEXT()\nFROM t\nWHERE id IS NULL");
  EXPECT_EQ(MessageOf([&] { g.GenerateFileStreamSQL(sql, "", params); }), "Field name must be defined");
}

// The connection of a compact-edition provider (property 1028 = 3).
class CompactConnection : public fake::TFakeConnection {
 public:
  bool GetProp(int32_t Prop, Variant& Value) override {
    if (Prop == prMSProvider) {
      Value = Variant(int32_t{msProviderCompact});
      return true;
    }
    return TFakeConnection::GetProp(Prop, Value);
  }
};

TEST_F(MSGen, RecordCountOnTheCompactProvider) {
  CompactConnection connection;
  rs.GetCommand()->SetConnection(&connection);
  // Given again after the connection is attached, so that the generator meets the record set with
  // its provider in place.
  g.SetRecordSet(&rs);
  state.user = "SELECT a FROM t WHERE a > 1";
  std::string sql;
  g.GenerateRecCountSQL(sql, true);
  EXPECT_EQ(sql, "SELECT COUNT(*) AS FCOUNT  FROM t WHERE a > 1");
  // The connection is local to this test and the record set belongs to the fixture, which is
  // destroyed later. Without this line the command would keep a pointer to a dead connection.
  rs.GetCommand()->SetConnection(nullptr);
}

TEST(MSSessionSQL, SetStatements) {
  std::string sql;
  // These builders are static and need no record set. Each one replaces the text in sql, so one
  // string serves all calls.
  TCustomMSSQLGenerator::GenerateQuotedIdentifierSQL(sql, true);
  EXPECT_EQ(sql, "SET QUOTED_IDENTIFIER ON");
  TCustomMSSQLGenerator::GenerateQuotedIdentifierSQL(sql, false);
  EXPECT_EQ(sql, "SET QUOTED_IDENTIFIER OFF");
  // The time is in milliseconds; -1 waits without limit and 0 does not wait at all.
  for (const auto& [ms, text] : {std::pair<int32_t, const char*>{-1, "SET LOCK_TIMEOUT -1"}, {0, "SET LOCK_TIMEOUT 0"},
                                 {5000, "SET LOCK_TIMEOUT 5000"}}) {
    TCustomMSSQLGenerator::GenerateLockTimeoutSQL(sql, ms);
    EXPECT_EQ(sql, text);
  }
  // The position in this array is the numeric value of the isolation level, so the order must
  // follow the enumeration. Value 5, the first beyond it, is refused below.
  const char* const levels[] = {"READ COMMITTED", "READ UNCOMMITTED", "REPEATABLE READ", "SERIALIZABLE", "SNAPSHOT"};
  for (int level = 0; level < 5; ++level) {
    TCustomMSSQLGenerator::GenerateIsolationLevelSQL(sql, static_cast<TCRIsolationLevel>(level));
    EXPECT_EQ(sql, std::string("SET TRANSACTION ISOLATION LEVEL ") + levels[level]);
  }
  sql = "unchanged";
  EXPECT_EQ(MessageOf([&] { TCustomMSSQLGenerator::GenerateIsolationLevelSQL(sql, static_cast<TCRIsolationLevel>(5)); }),
            "Unsupported transaction isolation level");
}

// ---- record count ----

TEST_F(MSGen, RecordCountRewrite) {
  // A plain query has its select list replaced by COUNT(*) and loses its ORDER BY. Where the list
  // or a later clause decides how many rows come out, the whole query is counted as a derived
  // table q; replacing the list under GROUP BY would give one count per group. The lone 1 gets the
  // name f because a derived table's columns need names. Dropping a marker would leave the bound
  // parameters out of step with the text, so such queries give an empty result.
  const struct {
    const char* query;
    const char* count;
  } cases[] = {
      {"SELECT a, b FROM t WHERE a = 1", "SELECT COUNT(*) FROM t WHERE a = 1"},
      {"SELECT a FROM t ORDER BY a", "SELECT COUNT(*) FROM t"},
      {"SELECT DISTINCT a FROM t", "SELECT COUNT(*) AS FCOUNT FROM (SELECT  DISTINCT a FROM t) q"},
      {"SELECT TOP 5 a FROM t", "SELECT COUNT(*) AS FCOUNT FROM (SELECT  TOP 5 a FROM t) q"},
      {"SELECT a FROM t UNION SELECT a FROM u", "SELECT COUNT(*) AS FCOUNT FROM (SELECT  a FROM t UNION SELECT a FROM u) q"},
      {"SELECT a, COUNT(*) FROM t GROUP BY a", "SELECT COUNT(*) AS FCOUNT FROM (SELECT  a, COUNT(*) FROM t GROUP BY a) q"},
      {"SELECT 1", "SELECT COUNT(*) AS FCOUNT FROM (SELECT  1 f) q"},
      // A union without FROM counts both parts.
      {"SELECT 1 UNION SELECT 2", "SELECT COUNT(*) AS FCOUNT FROM (SELECT  1 UNION SELECT 2) q"},
      {"SELECT 1 UNION SELECT a FROM t", "SELECT COUNT(*) AS FCOUNT FROM (SELECT  1 UNION SELECT a FROM t) q"},
      {"WITH c AS (SELECT a FROM t) SELECT a FROM c", "WITH c AS (SELECT a FROM t) SELECT COUNT(*) AS FCOUNT  FROM c"},
      {"SELECT a FROM (SELECT a FROM t) d", "SELECT COUNT(*) FROM (SELECT a FROM t) d"},
      // Only the first statement is counted.
      {"SELECT a FROM t; DELETE FROM u", "SELECT COUNT(*) FROM t"},
      {"SELECT a FROM t WHERE a = ?", "SELECT COUNT(*) FROM t WHERE a = ?"},
      // A marker in the text left out: no count statement.
      {"SELECT a, ? FROM t WHERE b = ?", ""},
      {"SELECT a FROM t ORDER BY ?", ""},
      {"SELECT a FROM t; DELETE FROM u WHERE x = ?", ""},
      // Not a query.
      {"DELETE FROM t", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    state.user = c.query;
    // The old text must be gone even when no count statement is possible, so an expected empty
    // string proves that the output was cleared.
    std::string sql = "stale";
    g.GenerateRecCountSQL(sql, true);
    EXPECT_EQ(sql, c.count) << c.query;
  }
  state.user = "SELECT a FROM t";
  std::string sql;
  g.GenerateRecCountSQL(sql, false);  // the final text
  // The rewrite keeps what stands before SELECT, so the service's prefix survives and shows which
  // text was read.
  EXPECT_EQ(sql, "final: SELECT COUNT(*) FROM t");
}

}  // namespace
}  // namespace tavrin

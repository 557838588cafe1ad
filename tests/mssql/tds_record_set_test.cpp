// TTDS7RecordSet against the project's test server: block fetching across
// the block boundary, fetch-all, multi-result batches, early close with an
// attention, statements without rows, server errors while reading, a large
// result read with the read-ahead thread, the background fetch and the
// local-sorting refusal on server cursors.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unistd.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access/cr_props.h"
#include "mssql/tds7_record_set.h"
#include "tests/mssql/mssql_test_support.h"

namespace tavrin {
namespace {

using mstest::MSTestServer;

// Every value of column Name, walking the cache from the start (fetching
// further blocks as the walk passes the cached rows).
std::vector<int64_t> Column(TTDS7RecordSet& Rs, const std::string& Name) {
  std::vector<int64_t> out;
  TFieldDesc* fd = Rs.FieldByName(Name);
  if (!fd) {
    ADD_FAILURE() << "no field " << Name;
    return out;
  }
  void* rec = nullptr;
  Rs.AllocRecBuf(rec);
  // The buffer goes back also when a fetch fails.
  std::unique_ptr<void, std::function<void(void*)>> keep(rec, [&Rs](void* p) { Rs.FreeRecBuf(p); });
  Rs.SetToBegin();
  for (;;) {
    Rs.GetNextRecord(rec);
    if (Rs.GetEOF()) break;
    Variant v;
    Rs.GetFieldAsVariant(*fd, rec, v);
    out.push_back(v.IsNull() ? -1 : v.AsInt64());
    Rs.FreeComplexFields(rec, true);
  }
  return out;
}

std::vector<int64_t> Range(int64_t From, int64_t To) {
  std::vector<int64_t> v;
  for (int64_t i = From; i <= To; ++i) v.push_back(i);
  return v;
}

std::unique_ptr<TTDS7RecordSet> NewRecordSet(TCRConnection* Conn, const std::string& SQL, bool FetchAll,
                                             int32_t FetchRows = 25) {
  auto rs = std::make_unique<TTDS7RecordSet>();
  rs->SetConnection(Conn);
  rs->SetProp(prFetchAll, Variant(FetchAll));
  rs->SetProp(prFetchRows, Variant(FetchRows));
  rs->SetSQL(SQL);
  return rs;
}

// The connection answers the next request correctly.
void ExpectUsable(TCRConnection* Conn) {
  auto rs = NewRecordSet(Conn, "SELECT 7 AS v", true);
  rs->Open();
  EXPECT_EQ(Column(*rs, "v"), std::vector<int64_t>{7});
  rs->Close();
}

class TDSRecordSetLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new MSTestServer(std::vector<std::string>{}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { conn = mstest::Connect(*server); }
  void TearDown() override {
    if (conn) conn->Disconnect();
  }
  static MSTestServer* server;
  std::unique_ptr<mstest::TestMSConnection> conn;
};
MSTestServer* TDSRecordSetLive::server = nullptr;

struct BlockCase {
  int rows;
  bool fetchAll;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.rows << " rows" << (c.fetchAll ? ", all fetched" : ""); }

class TDSRecordSetBlocks : public TDSRecordSetLive, public ::testing::WithParamInterface<BlockCase> {};

// 25 and 26 rows around the block size, a single row, an empty result and
// a few blocks, with and without fetch-all.
TEST_P(TDSRecordSetBlocks, RowsCrossTheBlockBoundary) {
  const BlockCase c = GetParam();
  auto rs = NewRecordSet(conn.get(), "SELECT TOP " + std::to_string(c.rows) + " n FROM tavrin_numbers", c.fetchAll);
  rs->Open();
  if (c.fetchAll) {
    // Everything is in the cache after the open.
    EXPECT_EQ(rs->GetRecordCount(), c.rows);
    EXPECT_EQ(rs->GetCommand()->GetCursorState(), csFetched);
  } else {
    EXPECT_EQ(rs->GetRecordCount(), std::min(c.rows, 25));
  }
  EXPECT_EQ(Column(*rs, "n"), Range(1, c.rows));
  EXPECT_EQ(rs->GetRecordCount(), c.rows);
  EXPECT_EQ(rs->GetCommand()->GetCursorState(), csFetched);
  rs->Close();
  ExpectUsable(conn.get());
}

INSTANTIATE_TEST_SUITE_P(Cases, TDSRecordSetBlocks,
                         ::testing::Values(BlockCase{25, false}, BlockCase{26, false}, BlockCase{1, false},
                                           BlockCase{0, false}, BlockCase{76, false}, BlockCase{25, true},
                                           BlockCase{26, true}, BlockCase{0, true}));

TEST_F(TDSRecordSetLive, SecondResultIsDrainedAtClose) {
  auto rs = NewRecordSet(conn.get(),
                         "SELECT TOP 30 n FROM tavrin_numbers; SELECT TOP 40 n AS m FROM tavrin_numbers", false);
  rs->Open();
  EXPECT_EQ(Column(*rs, "n"), Range(1, 30));
  ASSERT_EQ(rs->Fields().Count(), 1);
  EXPECT_EQ(rs->Fields()[0]->Name, "n");
  rs->Close();
  ExpectUsable(conn.get());
  // Closing before the first result was read to its end drains both.
  rs->Open();
  EXPECT_EQ(rs->GetRecordCount(), 25);
  rs->Close();
  ExpectUsable(conn.get());
}

// Destroyed without Close: the XML values go with it (LeakSanitizer would
// report their blobs), and the connection stays usable.
TEST_F(TDSRecordSetLive, DestroyedOpenFreesItsXmlValues) {
  {
    auto rs = NewRecordSet(conn.get(), "SELECT c_xml FROM tavrin_type_fixture", true);
    rs->Open();
    EXPECT_GE(rs->GetRecordCount(), 1);
  }
  ExpectUsable(conn.get());
}

// The server holds the rest of the reply until the client speaks, so the
// reply is unfinished at Close however the machine is loaded (a reply that
// is merely long may already sit whole in the read-ahead buffer, and then
// rightly gets no attention).
TEST_F(TDSRecordSetLive, EarlyCloseSendsAttention) {
  const size_t before = server->CountNow({"\"event\": \"attention\""});
  auto rs = NewRecordSet(conn.get(), "SELECT TOP 20000 n FROM tavrin_numbers /* tavrin:fault=hold-until-attention */",
                         false);
  rs->Open();
  EXPECT_EQ(rs->GetRecordCount(), 25);
  rs->Close();
  // The attention's acknowledgement was read: the next request is answered.
  ExpectUsable(conn.get());
  EXPECT_EQ(server->CountNow({"\"event\": \"attention\""}), before + 1);
  EXPECT_EQ(server->CountNow({"\"event\": \"attention\"", "\"during_reply\": true"}), 1u);
}

TEST_F(TDSRecordSetLive, StatementWithoutRows) {
  auto setup = NewRecordSet(conn.get(), "CREATE TABLE t_upd (id INT)", true);
  setup->ExecCommandBatch(1, 0);
  EXPECT_EQ(setup->GetResultSetMarker(), 1);
  auto rs = NewRecordSet(conn.get(), "UPDATE t_upd SET id = 1", true);
  rs->ExecCommandBatch(1, 0);
  EXPECT_EQ(rs->GetResultSetMarker(), 1);
  EXPECT_EQ(rs->GetCommand()->GetCursorState(), csInactive);
  EXPECT_FALSE(rs->IsCommandExecuting());
  rs->Close();
  try {
    rs->Open();
    FAIL() << "opened an UPDATE";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), SNotRows);
  }
  EXPECT_FALSE(rs->Active);
  ExpectUsable(conn.get());
}

TEST_F(TDSRecordSetLive, ServerErrorWhileReading) {
  // The error belongs to the statement after the rows: it is raised when the
  // rest of the reply is read (at close here), and the connection stays usable.
  auto rs = NewRecordSet(conn.get(), "SELECT TOP 30 n FROM tavrin_numbers RAISERROR('mid fetch', 16, 1)", false);
  bool raised = false;
  try {
    rs->Open();
    Column(*rs, "n");
    rs->Close();
  } catch (const Exception& e) {
    raised = true;
    EXPECT_NE(e.Message().find("mid fetch"), std::string::npos) << e.Message();
    rs->Close();
  }
  EXPECT_TRUE(raised);
  ExpectUsable(conn.get());
}

// A procedure that sends 30 rows and then fails: the error arrives inside
// the result, so the fetch that reaches it raises it.
TEST(TDSRecordSetProc, ServerErrorInsideTheResult) {
  char dir[] = "/tmp/p310procXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/procs.py";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "from testserver.tsql import SqlError\n"
        "def body(call):\n"
        "    call.result([('n', 'INT')], [[i] for i in range(1, 31)])\n"
        "    raise SqlError(50000, 16, 'failed after the rows')\n"
        "register('dbo.rows_then_error', [], body)\n",
        f);
    std::fclose(f);
  }
  ::setenv("TESTSERVER_PROCEDURES", file.c_str(), 1);
  MSTestServer server(std::vector<std::string>{});
  ::unsetenv("TESTSERVER_PROCEDURES");
  auto conn = mstest::Connect(server);
  for (const bool fetchAll : {false, true}) {
    SCOPED_TRACE(fetchAll);
    auto rs = NewRecordSet(conn.get(), "EXEC dbo.rows_then_error", fetchAll);
    try {
      rs->Open();
      Column(*rs, "n");
      FAIL() << "no error";
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find("failed after the rows"), std::string::npos) << e.Message();
    }
    EXPECT_NO_THROW(rs->Close());
    ExpectUsable(conn.get());
  }
  conn->Disconnect();
  std::remove(file.c_str());
  ::rmdir(dir);
}

// About 5 MB of rows, prebuilt by the server: the read-ahead thread fills
// packets while rows are copied into the cache.
TEST(TDSRecordSetBlast, LargeResultWithReadAhead) {
  constexpr int kRows = 150000;
  MSTestServer server(std::vector<std::string>{"--blast", std::to_string(kRows)});
  auto conn = mstest::Connect(server);
  auto rs = NewRecordSet(conn.get(), "SELECT * FROM tavrin_blast", true, 500);
  rs->Open();
  ASSERT_EQ(rs->GetRecordCount(), kRows);
  TFieldDesc* id = rs->FieldByName("id");
  TFieldDesc* val = rs->FieldByName("val");
  TFieldDesc* name = rs->FieldByName("name");
  void* rec = nullptr;
  rs->AllocRecBuf(rec);
  rs->SetToBegin();
  int64_t expect = 0;
  for (;;) {
    rs->GetNextRecord(rec);
    if (rs->GetEOF()) break;
    ++expect;
    Variant v;
    rs->GetFieldAsVariant(*id, rec, v);
    ASSERT_EQ(v.AsInt64(), expect);
    rs->GetFieldAsVariant(*val, rec, v);
    ASSERT_EQ(v.AsInt64(), expect * 3);
    if (expect % 9973 == 1) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "row%09lld", static_cast<long long>(expect));
      rs->GetFieldAsVariant(*name, rec, v);
      ASSERT_EQ(v.AsString(), buf);
    }
  }
  rs->FreeRecBuf(rec);
  EXPECT_EQ(expect, kRows);
  rs->Close();
  ExpectUsable(conn.get());
  conn->Disconnect();
}

TEST_F(TDSRecordSetLive, BackgroundFetch) {
  auto rs = NewRecordSet(conn.get(), "SELECT TOP 3000 n FROM tavrin_numbers", false);
  rs->SetProp(prNonBlocking, Variant(true));
  rs->Open();
  rs->FetchAllRecords();
  for (int i = 0; i < 400 && rs->GetCommand()->GetCursorState() != csFetched; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(rs->GetCommand()->GetCursorState(), csFetched);
  rs->Close();  // joins the fetch thread
  rs->SetProp(prNonBlocking, Variant(false));
  rs->Open();
  EXPECT_EQ(Column(*rs, "n"), Range(1, 3000));
  rs->Close();
}

// A record set that claims a server cursor.
class ServerCursorRecordSet : public TTDS7RecordSet {
 public:
  bool IsServerCursor() const override { return true; }
};

TEST(TDSRecordSet, LocalSortingRefusedOnServerCursor) {
  ServerCursorRecordSet rs;
  try {
    rs.SetIndexFieldNames("n");
    FAIL() << "sorting accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), SLocalSortingServerCursor);
  }
  EXPECT_TRUE(rs.GetIndexFieldNames().empty());
  rs.CachedUpdates = true;
  EXPECT_NO_THROW(rs.SetIndexFieldNames(""));
}

TEST(TDSRecordSet, DefaultsAndProperties) {
  TTDS7RecordSet rs;
  EXPECT_EQ(rs.FetchRows, 25);
  EXPECT_TRUE(rs.FetchAll);
  ASSERT_NE(rs.GetTDS7Command(), nullptr);
  EXPECT_TRUE(rs.GetTDS7Command()->RecordSetCommand);
  struct Case {
    int32_t prop;
    Variant value;
  };
  const Case cases[] = {{prCursorUpdate, Variant(false)}, {prDescribeAgain, Variant(true)},
                        {prStoredProc, Variant(true)},    {prCommandTimeout, Variant(int32_t{17})},
                        {prWideStrings, Variant(false)},  {prWideMemos, Variant(false)},
                        {prNonBlocking, Variant(true)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prop);
    ASSERT_TRUE(rs.SetProp(c.prop, c.value));
    Variant back;
    ASSERT_TRUE(rs.GetProp(c.prop, back));
    EXPECT_EQ(back.AsString(), c.value.AsString());
  }
  EXPECT_TRUE(rs.GetTDS7Command()->DescribeAgain);
}

}  // namespace
}  // namespace tavrin

// Server cursors of the TDS 7 record set against the project's test server:
// keyset navigation (first, last, backward, absolute, before the first and
// past the last row) with server row numbers as bookmarks, rows deleted at
// the server skipped, the fetch types of a dynamic cursor and its
// repositioning at the end of data, positioned update, insert and delete,
// the open options and the kind the server answers per cursor type, and a
// cursor over a statement with parameters. The server's JSON log is the
// oracle of what went over the wire.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "access/cr_props.h"
#include "mssql/tds7_record_set.h"
#include "tests/mssql/mssql_test_support.h"

namespace tavrin {
namespace {

using mstest::JsonNumber;
using mstest::MSTestServer;

class ServerCursorLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new MSTestServer(std::vector<std::string>{}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    conn = mstest::Connect(*server);
    table = "t" + std::to_string(++tableNo);
    conn->RunBatch("CREATE TABLE " + table + " (id INT PRIMARY KEY, name NVARCHAR(20))");
    for (int i = 1; i <= 10; ++i)
      conn->RunBatch("INSERT INTO " + table + " VALUES (" + std::to_string(i) + ", N'n" + std::to_string(i) + "')");
  }
  void TearDown() override {
    keep.reset();
    rs.reset();
    if (conn) conn->Disconnect();
  }

  TTDS7RecordSet& Open(TMSCursorType Type, const std::string& SQL) {
    rs = std::make_unique<TTDS7RecordSet>();
    rs->SetConnection(conn.get());
    rs->SetProp(prCursorType, Variant(static_cast<int32_t>(Type)));
    rs->SetSQL(SQL);
    rs->Open();
    keep.reset();
    rec = nullptr;
    rs->AllocRecBuf(rec);
    keep.reset(rec);
    return *rs;
  }

  // id of the current record (-1 when none), after a move.
  int64_t Id() {
    if (rs->GetEOF() || rs->GetBOF()) return -1;
    rs->GetRecord(rec);
    Variant v;
    rs->GetFieldAsVariant(*rs->FieldByName("id"), rec, v);
    return v.IsNull() ? -1 : v.AsInt64();
  }
  int64_t Next() {
    rs->GetNextRecord(rec);
    return Id();
  }
  int64_t Prior() {
    rs->GetPriorRecord(rec);
    return Id();
  }

  // The log lines holding both texts, in order.
  std::vector<std::string> Lines(const std::string& A, const std::string& B) const {
    std::vector<std::string> out;
    std::istringstream in(server->Log());
    std::string line;
    while (std::getline(in, line))
      if (line.find(A) != std::string::npos && line.find(B) != std::string::npos) out.push_back(line);
    return out;
  }
  // The "cursor" events of the log with the given action.
  std::vector<std::string> CursorEvents(const std::string& Action) const {
    return Lines("\"event\": \"cursor\"", "\"action\": \"" + Action + "\"");
  }
  // The RPC requests naming a procedure.
  std::vector<std::string> Requests(const std::string& Proc) const {
    return Lines("\"event\": \"request\"", "\"rpc\": \"" + Proc + "\"");
  }
  std::vector<Variant> Query(const std::string& SQL) { return conn2()->RunQuery(SQL); }
  mstest::TestMSConnection* conn2() {
    if (!other) other = mstest::Connect(*server);
    return other.get();
  }

  static MSTestServer* server;
  static int tableNo;
  std::string table;
  std::unique_ptr<mstest::TestMSConnection> conn;
  std::unique_ptr<mstest::TestMSConnection> other;
  std::unique_ptr<TTDS7RecordSet> rs;
  void* rec = nullptr;
  std::unique_ptr<void, std::function<void(void*)>> keep{nullptr, [this](void* p) {
                                                            if (p && rs) rs->FreeRecBuf(p);
                                                          }};
};
MSTestServer* ServerCursorLive::server = nullptr;
int ServerCursorLive::tableNo = 0;

TEST_F(ServerCursorLive, KeysetNavigatesByServerRowNumbers) {
  TTDS7RecordSet& r = Open(ctKeyset, "SELECT id, name FROM " + table);
  EXPECT_EQ(r.GetTDS7Command()->CursorType, ctKeyset);
  EXPECT_EQ(r.GetRecordCount(), 10);
  EXPECT_EQ(Next(), 1);
  EXPECT_EQ(Next(), 2);

  // Last: the information fetch gives the count, the last row is fetched.
  const size_t before = CursorEvents("fetch").size();
  r.SetToEnd();
  EXPECT_EQ(Prior(), 10);
  auto fetches = CursorEvents("fetch");
  ASSERT_GE(fetches.size(), before + 1);
  EXPECT_EQ(JsonNumber(fetches.back(), "fetchtype"), 0x10);
  EXPECT_EQ(JsonNumber(fetches.back(), "start"), 10);
  EXPECT_GE(Requests("sp_cursorfetch").size(), fetches.size() + 1);  // the information fetch logs no rows

  // Backward: row 9, absolutely; its bookmark is the server row number.
  EXPECT_EQ(Prior(), 9);
  EXPECT_EQ(JsonNumber(CursorEvents("fetch").back(), "start"), 9);
  TRecBookmark nine, ten;
  r.GetBookmark(&nine);
  EXPECT_EQ(nine.Order, 9);
  EXPECT_EQ(Next(), 10);
  r.GetBookmark(&ten);
  EXPECT_EQ(ten.Order, 10);
  EXPECT_EQ(r.CompareBookmarks(&nine, &ten), -1);
  EXPECT_EQ(r.CompareBookmarks(&ten, &nine), 1);
  EXPECT_EQ(r.CompareBookmarks(&nine, nullptr), -1);
  EXPECT_EQ(r.CompareBookmarks(nullptr, &nine), 1);
  EXPECT_EQ(r.CompareBookmarks(nullptr, nullptr), 0);

  // Past the end: row 11 is asked for, no row comes.
  EXPECT_EQ(Next(), -1);
  EXPECT_TRUE(r.GetEOF());
  EXPECT_EQ(JsonNumber(CursorEvents("fetch").back(), "start"), 11);

  // First, then before it: row 0 sends nothing.
  r.SetToBegin();
  EXPECT_EQ(Next(), 1);
  const size_t atFirst = Requests("sp_cursorfetch").size();
  EXPECT_EQ(Prior(), -1);
  EXPECT_TRUE(r.GetBOF());
  EXPECT_EQ(Requests("sp_cursorfetch").size(), atFirst);

  // Absolute through the bookmark.
  r.SetToBookmark(&nine);
  EXPECT_EQ(Id(), 9);
  EXPECT_EQ(JsonNumber(CursorEvents("fetch").back(), "start"), 9);
  r.Close();
  EXPECT_EQ(CursorEvents("close").size(), CursorEvents("open").size());
}

TEST_F(ServerCursorLive, RowsDeletedAtTheServerAreSkipped) {
  Open(ctKeyset, "SELECT id, name FROM " + table);
  conn2()->RunBatch("DELETE FROM " + table + " WHERE id = 2");
  EXPECT_EQ(Next(), 1);
  EXPECT_EQ(Next(), 3);  // row 2 came back with ROWSTAT 2
  EXPECT_EQ(Prior(), 1);
}

TEST_F(ServerCursorLive, DynamicCursorFetchesRelativelyAndStandsOnARowAtTheEnd) {
  conn->RunBatch("DELETE FROM " + table + " WHERE id > 3");
  const size_t earlier = CursorEvents("fetch").size();
  TTDS7RecordSet& r = Open(ctDynamic, "SELECT id, name FROM " + table);
  EXPECT_EQ(r.GetTDS7Command()->CursorType, ctDynamic);
  EXPECT_EQ(r.GetRecordCount(), -1);
  EXPECT_EQ(Next(), 1);
  EXPECT_EQ(Next(), 2);
  EXPECT_EQ(Next(), 3);
  EXPECT_EQ(Next(), -1);
  EXPECT_TRUE(r.GetEOF());
  std::vector<long> types;
  const auto fetches = CursorEvents("fetch");
  for (size_t i = earlier; i < fetches.size(); ++i) types.push_back(JsonNumber(fetches[i], "fetchtype"));
  // First relative, then next without the concurrency check; past the end
  // the previous-row fetch puts the cursor back on the last row.
  EXPECT_EQ(types, (std::vector<long>{0x20, 0x402, 0x402, 0x402, 0x200}));
  EXPECT_EQ(JsonNumber(CursorEvents("fetch").back(), "rows"), 1);
  // A positioned fetch refreshes the row it stands on.
  ASSERT_TRUE(r.FetchAtPosition());
  EXPECT_EQ(JsonNumber(CursorEvents("fetch").back(), "fetchtype"), 0x80);
}

// After running off either end the cursor stands on the edge row: reading
// back in the other direction gives that row first, none is skipped.
TEST_F(ServerCursorLive, DynamicCursorTurnsAtEitherEndWithoutSkippingARow) {
  conn->RunBatch("DELETE FROM " + table + " WHERE id > 3");
  TTDS7RecordSet& r = Open(ctDynamic, "SELECT id, name FROM " + table);
  EXPECT_EQ(Next(), 1);
  EXPECT_EQ(Next(), 2);
  EXPECT_EQ(Next(), 3);
  EXPECT_EQ(Next(), -1);
  EXPECT_EQ(Prior(), 3);
  EXPECT_EQ(Prior(), 2);
  r.SetToBegin();
  EXPECT_EQ(Next(), 1);
  EXPECT_EQ(Next(), 2);
  EXPECT_EQ(Next(), 3);
}

TEST_F(ServerCursorLive, PositionedChangesGoThroughTheCursor) {
  TTDS7RecordSet& r = Open(ctKeyset, "SELECT id, name FROM " + table);
  EXPECT_EQ(Next(), 1);
  EXPECT_EQ(Next(), 2);

  // Update: only the changed field, by name, optype 33.
  r.PutFieldAsVariant(*r.FieldByName("name"), rec, Variant(std::string("changed")));
  r.UpdateRecord(rec);
  auto upd = Requests("sp_cursor");
  ASSERT_FALSE(upd.empty());
  EXPECT_NE(upd.back().find("\"value\": 33"), std::string::npos) << upd.back();
  EXPECT_NE(upd.back().find("\"name\": \"@name\""), std::string::npos) << upd.back();
  EXPECT_EQ(upd.back().find("\"name\": \"@id\""), std::string::npos) << upd.back();
  EXPECT_EQ(Query("SELECT name FROM " + table + " WHERE id = 2")[0].AsString(), "changed");
  // Re-read through the cursor.
  TRecBookmark two;
  r.GetBookmark(&two);
  r.SetToBookmark(&two);
  r.GetRecord(rec);
  Variant name;
  r.GetFieldAsVariant(*r.FieldByName("name"), rec, name);
  EXPECT_EQ(name.AsString(), "changed");
  // The server re-reads the row on a refresh.
  EXPECT_NO_THROW(r.GetTDS7Command()->CursorRefresh());

  // Delete: the row goes at the server, the next one becomes current.
  r.DeleteRecord();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM " + table + " WHERE id = 2")[0].AsInt64(), 0);
  EXPECT_EQ(Id(), 3);

  // Insert: the values with a value go, by name, optype 4.
  r.InitRecord(rec);
  r.PutFieldAsVariant(*r.FieldByName("id"), rec, Variant(int32_t{11}));
  r.PutFieldAsVariant(*r.FieldByName("name"), rec, Variant(std::string("eleven")));
  r.InsertRecord(rec);
  EXPECT_EQ(Query("SELECT name FROM " + table + " WHERE id = 11")[0].AsString(), "eleven");
  auto ins = Requests("sp_cursor");
  EXPECT_NE(ins.back().find("\"value\": 4}"), std::string::npos) << ins.back();
  EXPECT_NE(ins.back().find("\"name\": \"@id\""), std::string::npos) << ins.back();
}

struct OpenCase {
  TMSCursorType Type;
  long Scroll;
  long Concurrency;
  TMSCursorType Answered;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << "cursor type " << static_cast<int>(c.Type); }

class ServerCursorOpen : public ServerCursorLive, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(ServerCursorOpen, OpensWithTheOptionsAndTakesTheServersKind) {
  const OpenCase c = GetParam();
  TTDS7RecordSet& r = Open(c.Type, "SELECT id, name FROM " + table);
  const auto opens = Requests("sp_cursoropen");
  ASSERT_FALSE(opens.empty());
  EXPECT_NE(opens.back().find("\"value\": " + std::to_string(c.Scroll)), std::string::npos) << opens.back();
  EXPECT_NE(opens.back().find("\"value\": " + std::to_string(c.Concurrency)), std::string::npos) << opens.back();
  EXPECT_EQ(r.GetTDS7Command()->CursorType, c.Answered);
  EXPECT_TRUE(r.GetTDS7Command()->CursorIsOpen);
  EXPECT_EQ(Next(), 1);
  r.Close();
  EXPECT_FALSE(r.GetTDS7Command()->CursorIsOpen);
}

INSTANTIATE_TEST_SUITE_P(Types, ServerCursorOpen,
                         ::testing::Values(OpenCase{ctStatic, 0x88008, 0x18001, ctStatic},
                                           OpenCase{ctKeyset, 0x18001, 0x4C004, ctKeyset},
                                           OpenCase{ctDynamic, 0x38002, 0x48004, ctDynamic},
                                           // asked as base table, held as the dynamic cursor the server opened
                                           OpenCase{ctBaseTable, 0x38002, 0x48004, ctDynamic}));

TEST(ServerCursorKinds, ScrollOptionsTheServerAnswers) {
  EXPECT_EQ(TTDS7Command::CursorTypeOfScroll(0x1), ctKeyset);
  EXPECT_EQ(TTDS7Command::CursorTypeOfScroll(0x2), ctDynamic);
  EXPECT_EQ(TTDS7Command::CursorTypeOfScroll(0x8), ctStatic);
  EXPECT_EQ(TTDS7Command::CursorTypeOfScroll(0x3), ctKeyset);
  try {
    TTDS7Command::CursorTypeOfScroll(0x4);
    FAIL() << "a fast-forward answer was taken";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Unknown cursor type 04");
  }
}

TEST(ServerCursorProps, CursorTypeAndTheAcceptedIdentifiers) {
  TTDS7RecordSet rs;
  Variant v;
  ASSERT_TRUE(rs.GetProp(1008, v));
  EXPECT_TRUE(v.AsBoolean());
  ASSERT_TRUE(rs.GetProp(1073, v));
  EXPECT_FALSE(v.AsBoolean());
  for (int32_t id : {1008, 1010, 1073, 1074, 1075, 1078}) EXPECT_TRUE(rs.SetProp(id, Variant(true))) << id;
  rs.SetProp(prFetchAll, Variant(true));
  rs.SetProp(prCursorType, Variant(static_cast<int32_t>(ctKeyset)));
  ASSERT_TRUE(rs.GetProp(prCursorType, v));
  EXPECT_EQ(v.AsInteger(), ctKeyset);
  ASSERT_TRUE(rs.GetProp(prFetchAll, v));
  EXPECT_FALSE(v.AsBoolean());  // a server cursor fetches row by row
  // Local sorting without cached updates: the type is stored, then refused.
  TTDS7RecordSet sorted;
  sorted.SetIndexFieldNames("id");
  try {
    sorted.SetProp(prCursorType, Variant(static_cast<int32_t>(ctDynamic)));
    FAIL() << "a server cursor with local sorting was taken";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Local sorting is not compatible with server cursor types");
  }
  EXPECT_EQ(sorted.CursorType, ctDynamic);
}

TEST_F(ServerCursorLive, CursorOverAParameterisedStatement) {
  rs = std::make_unique<TTDS7RecordSet>();
  rs->SetConnection(conn.get());
  rs->SetProp(prCursorType, Variant(static_cast<int32_t>(ctKeyset)));
  keep.reset();
  rs->SetSQL("SELECT * FROM " + table + " WHERE id > :x");
  TParamDesc* x = rs->GetCommand()->GetParams().GetItem(0);
  x->SetDataType(dtInt32);
  x->SetParamType(pdInput);
  x->SetValue(Variant(int32_t{7}));
  rs->Open();
  rec = nullptr;
  rs->AllocRecBuf(rec);
  keep.reset(rec);
  EXPECT_EQ(rs->GetRecordCount(), 3);
  EXPECT_EQ(Next(), 8);
  EXPECT_EQ(Next(), 9);
  EXPECT_EQ(Next(), 10);
  EXPECT_EQ(Next(), -1);
  const auto opens = Requests("sp_cursoropen");
  ASSERT_FALSE(opens.empty());
  EXPECT_NE(opens.back().find("\"value\": " + std::to_string(0x18001 | 0x1000)), std::string::npos) << opens.back();
  EXPECT_EQ(rs->GetCommand()->GetParams().Count(), 1);  // the cursor's own arguments are gone again
}

}  // namespace
}  // namespace tavrin

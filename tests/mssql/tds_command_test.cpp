// The TDS command layer against the project's test server: execution and
// affected-row counts, chunked batches of parameter arrays (what goes on the
// wire, how often the chunk text is prepared), prepare/unprepare and the
// queued release of a handle, the busy checks and the spare connection.
// The command sending here is a small test-only leaf: SQL batches and
// sp_executesql, or sp_execute once prepared.
#include "mssql/tds_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/cr_props.h"
#include "access/cr_transaction.h"
#include "mssql/ms_command_helper.h"
#include "mssql/ms_parser.h"
#include "mssql/ms_sql_info.h"
#include "mssql/mssql_test_support.h"
#include "mssql/tds_connector.h"
#include "param_names.h"
#include "tds/tds_params.h"
#include "tds/tds_requests.h"
#include "tds/tds_types.h"

namespace tavrin {
namespace {

// Ties the sending command to the SQL Server parser and SQL info. PrepareContext hands the same
// parser to the context, so the command and its request read a text by the same rules.
class TSendingCommandClass : public TSqlCommandClass {
 public:
  using TSqlCommandClass::TSqlCommandClass;
  const TParserClass& GetParserClass() const override { return TMSParser::Class(); }
  const TSQLInfoClass& GetSQLInfoClass() const override { return TMSSQLInfo::Class(); }
};

// The test-only leaf: fills the context with the text and parameter
// references (integers and texts) and sends a batch, sp_executesql or
// sp_execute.
class TSendingCommand : public TTDSCommand {
 public:
  TAVRIN_CLASS(TSendingCommand, TTDSCommand)

  static const TCRCommandClass& Class() {
    // Built on the first call and shared from then on. It carries the function that constructs a
    // TSendingCommand, so code that knows just the connection's command class can create one; the
    // batch command comes about in this way.
    static const TSendingCommandClass c{StaticClassInfo(), &TCRCommandClass::Construct<TSendingCommand>};
    return c;
  }
  const TCRCommandClass& GetClass() const override { return Class(); }

  // Leaves the rest of a reply on the socket (no read-ahead), so the
  // connection stays busy until the reply is read.
  bool ForceNoReadAhead = false;

  // The base fills the context first and the leaf then sets its own fields over it. There are two
  // sources for parameters: an ordinary command uses its own list, while a chunk command of a
  // batch takes its values from the parent command, one reference for each marker of each row in
  // the chunk.
  void PrepareContext() override {
    TTDSCommand::PrepareContext();
    TTDS7CommandContext& c = GetContext();
    if (ForceNoReadAhead) c.NoReadAhead = true;
    c.Component = Component;
    c.ParserClass = &TMSParser::Class();
    c.SQLText = FinalSQL;
    c.DeferRead = NonBlocking;
    c.ReadRequested = RecordSetCommand;

    // A command that runs for itself has no parent, and the cast of a null pointer gives null, so
    // owner also tells the two cases apart.
    auto* owner = dynamic_cast<TTDSCommand*>(ParentCommand);
    const int32_t markers = owner != nullptr ? owner->GetParamsInfo().Count() : 0;
    // With 3 markers and a chunk of 500 rows this is 1500 references. Without markers it is 0, the
    // loop does not run, and the division by markers below is never reached.
    const int32_t n = owner != nullptr ? markers * BatchIters : Params->Count();
    c.ParamRefs.assign(static_cast<size_t>(n), TTDSParamRef{});
    for (int32_t i = 0; i < n; ++i) {
      TTDSParamRef& ref = c.ParamRefs[static_cast<size_t>(i)];
      TParamDesc* param;
      int32_t item = 0;
      if (owner != nullptr) {
        // References run row by row. With 3 markers and BatchOffset 500, reference 7 belongs to
        // row 7 / 3 + 500 = 502 and to marker 7 % 3 = 1.
        item = i / markers + BatchOffset;
        param = owner->GetParamsInfo().GetItem(i % markers)->ParamRef;
      } else {
        param = Params->GetItem(i);
      }
      // The leaf knows two wire types: dtWideString goes as NVARCHAR, and any other data type, an
      // unset one included, goes as an integer. Tests that send parameters through it have to bind
      // integers or wide strings.
      const bool wide = param->GetDataType() == dtWideString;
      TTDS7ParamWriter::InitParamRef(ref, ptValue, wide ? NVARCHARTYPE : INTNTYPE, wide ? 0 : TDS_UT_INT, 0);
      // The index has to refer to the list of the command that receives the value callbacks, which
      // is the parent for a chunk. An index into the chunk command's own list would fetch the
      // wrong value or none.
      ref.Idx = (owner != nullptr ? owner->GetParams() : *Params).IndexOf(param);
      ref.ItemIdx = item;
      ref.Name = param->GetName();
      // The tests here mostly leave the direction unset, and an unset one is sent as input.
      ref.Direction = param->GetParamType() == pdUnknown ? pdInput : param->GetParamType();
      ref.IsBound = true;
    }
    (owner != nullptr ? owner : this)->BindParamCallbacks(c);
  }
  void SendRequest() override {
    // A prepared command sends its handle and values. All else, a procedure call included, goes by
    // text, which shows in the log as a batch without parameters and as sp_executesql with them.
    if (Prepared && !IsProcCall)
      GetContext().ExecutePrepared(TDS_SP_EXECUTE, PreparedHandle);
    else
      GetContext().ExecuteSQL(DescribeOnly);
  }
  // Both describes do nothing, so Prepare adds no request of its own besides sp_prepare, and the
  // tests can compare exact lists of requests.
  void DescribeByFmtOnly() override {}
  void DescribeFirstResultSet() override {}
  int32_t GetPrepareProcID() override { return TDS_SP_PREPARE; }
  int32_t GetUnprepareProcID() override { return TDS_SP_UNPREPARE; }
  // The text depends on the number of rows in the chunk. This is why a last chunk of another size
  // cannot reuse the prepared handle and costs a second sp_prepare.
  std::string GetBatchSQL(const std::string& SQL, TParsedSQLType Type, const TDAParamsInfo& Info,
                          int32_t Iters) override {
    return TMSSQLCommandHelper::GetBatchSQL(SQL, Type, Info, Iters);
  }
};

// A connection whose commands (the batch command among them) are the
// sending command.
class TCommandTestConnection : public mstest::TestMSConnection {
 public:
  TAVRIN_CLASS(TCommandTestConnection, mstest::TestMSConnection)
  const TCRCommandClass& GetCommandClass() override { return TSendingCommand::Class(); }
};

std::unique_ptr<TCommandTestConnection> ConnectTo(const mstest::MSTestServer& Server,
                                                  bool MultipleConnections = false) {
  auto c = std::make_unique<TCommandTestConnection>();
  c->SetProp(prUsername, Variant(std::string("sa")));
  c->SetProp(prPassword, Variant(Server.Password));
  c->SetProp(prServer, Variant(std::string("127.0.0.1")));
  c->SetProp(prPort, Variant(static_cast<int32_t>(Server.Port())));
  c->SetProp(prConnectionTimeout, Variant(static_cast<int32_t>(5)));
  // Decides what a command does when the connection is busy with another reply: with false it runs
  // on this connection or fails, with true it can move to a spare one.
  c->SetProp(prMultipleConnections, Variant(MultipleConnections));
  c->Connect(std::string());
  return c;
}

std::unique_ptr<TSendingCommand> NewCommand(TCRConnection& Connection, const std::string& SQL) {
  auto cmd = std::make_unique<TSendingCommand>();
  cmd->SetConnection(&Connection);
  cmd->SetSQL(SQL);
  return cmd;
}

// One RPC request of the server's log.
struct TRpc {
  std::string Name;
  std::string Text;
  int Params = 0;  // arguments of the call
};

size_t CountOf(const std::string& Line, const std::string& Needle) {
  size_t n = 0;
  for (size_t p = Line.find(Needle); p != std::string::npos; p = Line.find(Needle, p + 1)) ++n;
  return n;
}

// The requests in order: RPCs by name, SQL batches as "batch".
std::vector<TRpc> Requests(const mstest::MSTestServer& Server) {
  std::vector<TRpc> out;
  std::istringstream in(Server.Log());
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"event\": \"request\"") == std::string::npos) continue;
    // Type 1 is a SQL batch and type 3 an RPC; other packets are left out. The request's own type
    // is logged as a bare number, while an argument's type is quoted hexadecimal text, so counting
    // the quoted form counts the arguments and not the request itself.
    const long type = mstest::JsonNumber(line, "type");
    if (type == 1)
      out.push_back({"batch", mstest::JsonText(line, "text"), 0});
    else if (type == 3)
      out.push_back({mstest::JsonText(line, "rpc"), mstest::JsonText(line, "text"),
                     static_cast<int>(CountOf(line, "\"type\": \"0x"))});
  }
  return out;
}

std::vector<TRpc> RequestsNamed(const mstest::MSTestServer& Server, const std::string& Name) {
  std::vector<TRpc> out;
  for (const TRpc& r : Requests(Server))
    if (r.Name == Name) out.push_back(r);
  return out;
}

// Value is a plain function of parameter index and row, so the lambdas passed in cannot capture.
// For each parameter the array size has to be set before the storage is allocated, and the storage
// has to exist before items are filled.
void BindIntRows(TCRCommand& Command, int32_t Rows, int32_t (*Value)(int32_t Param, int32_t Row)) {
  for (int i = 0; i < Command.GetParams().Count(); ++i) {
    TParamDesc* p = Command.GetParams().GetItem(i);
    p->SetDataType(dtInt32);
    p->SetArraySize(Rows);
    p->AllocBatchValues();
    for (int32_t r = 0; r < Rows; ++r) p->SetItemValue(r, Variant(Value(i, r)));
  }
}

// The chunked execution itself. (The base's ExecuteBatch wraps it in a
// transaction of the connection's transaction class, which is not this
// layer's.)
void RunBatch(TCRCommand& Command, int32_t Rows) {
  Command.CreateBatchCommand();
  Command.InternalExecuteBatch(Rows, 0);
}

int64_t RowsAffectedProp(TCRCommand& Command) {
  Variant v;
  Command.GetProp(prRowsAffected, v);
  return v.AsInt64();
}

int64_t CountRows(TMSSQLConnection& Connection, const std::string& Table) {
  const std::vector<Variant> row = Connection.RunQuery("SELECT COUNT(*) FROM " + Table);
  // -1 marks a query that returned no row, so that it cannot be mistaken for an empty table.
  return row.empty() ? -1 : row[0].AsInt64();
}

// Reads the rest of a reply a command left for its record set.
void DrainReply(TTDSCommand& Command) {
  TTDSProtocol* protocol = Command.GetProtocol();
  // Read-ahead may be taking packets from the same connection on another thread, so the rest of
  // the reply is skipped under the connection's lock. The state is reset once nothing is left to
  // read; while it was csExecuted, a new Execute would have sent nothing.
  std::lock_guard<TCriticalSection> lock(protocol->GetConnectionLock());
  Command.GetContext().SkipRemainingPackets();
  Command.SetCursorState(csInactive);
}

// ---------------------------------------------------------------------------
// Execution and counts.

struct TCountCase {
  const char* SQL;
  int64_t Expected;
};

void PrintTo(const TCountCase& c, std::ostream* os) { *os << c.SQL; }

class TDSCommandCount : public ::testing::TestWithParam<TCountCase> {};

TEST_P(TDSCommandCount, RowsAffectedIsTheServerCount) {
  mstest::MSTestServer server;
  auto conn = ConnectTo(server);
  conn->RunBatch("CREATE TABLE t (id INT, v INT)");
  conn->RunBatch("INSERT INTO t (id, v) VALUES (1, 10), (2, 20), (3, 30)");
  auto cmd = NewCommand(*conn, GetParam().SQL);
  // Statements with a marker get the value 1. On the ids 1, 2 and 3 the DELETE then hits one row
  // and "id > :id" two.
  if (cmd->GetParams().Count() > 0) {
    cmd->GetParams().GetItem(0)->SetDataType(dtInt32);
    cmd->GetParams().GetItem(0)->SetValue(Variant(int32_t{1}));
  }
  cmd->Execute();
  EXPECT_EQ(RowsAffectedProp(*cmd), GetParam().Expected) << GetParam().SQL;
  // A command that asks for no rows has to read its reply to the end by itself. The state, the
  // finished flag and the protocol together show that nothing is left over for the next request.
  EXPECT_EQ(cmd->GetCursorState(), csInactive);
  EXPECT_TRUE(cmd->GetFinished());
  EXPECT_TRUE(conn->GetTDSConnector()->GetProtocol().IsReadyForRequest());
}

// Two of the statements match no row: the count then has to be a real 0 from the server and not a
// marker for "unknown".
INSTANTIATE_TEST_SUITE_P(Statements, TDSCommandCount,
                         ::testing::Values(TCountCase{"UPDATE t SET v = v + 1 WHERE id > 1", 2},
                                           TCountCase{"UPDATE t SET v = 0 WHERE id > 100", 0},
                                           TCountCase{"DELETE FROM t WHERE id = :id", 1},
                                           TCountCase{"UPDATE t SET v = 5 WHERE id > :id", 2},
                                           TCountCase{"UPDATE t SET v = 5 WHERE id > 3", 0}),
    tavrin::testing::NameFromLabelAndIndex<&TCountCase::SQL>());

TEST(TDSCommand, ExecuteWithPendingResultSendsNothing) {
  mstest::MSTestServer server;
  auto conn = ConnectTo(server);
  auto cmd = NewCommand(*conn, "SELECT TOP 3 n FROM tavrin_numbers");
  cmd->RecordSetCommand = true;
  cmd->Execute();
  ASSERT_EQ(cmd->GetCursorState(), csExecuted);
  ASSERT_TRUE(cmd->HasResultSet());
  const size_t before = Requests(server).size();
  // Execute looks at the state first. While the rows of the last run are pending, the call sends
  // nothing and leaves the state alone, so running a command again needs its result ended first.
  cmd->Execute();
  EXPECT_EQ(Requests(server).size(), before);
  EXPECT_EQ(cmd->GetCursorState(), csExecuted);
  DrainReply(*cmd);
}

TEST(TDSCommand, ServerErrorEndsTheExecution) {
  mstest::MSTestServer server;
  auto conn = ConnectTo(server);
  // Each call is recorded, so the comparison below checks both that the callback came once and
  // that it reported failure. The listener is declared before the command that points to it and so
  // outlives it.
  struct TListener {
    std::vector<bool> seen;
    void After(bool Ok) { seen.push_back(Ok); }
  } listener;
  auto cmd = NewCommand(*conn, "SELECT * FROM no_such_table");
  cmd->OnAfterExecute = TBoolProc::Bind<&TListener::After>(&listener);
  EXPECT_THROW(cmd->Execute(), Exception);
  EXPECT_EQ(listener.seen, std::vector<bool>{false});
  EXPECT_EQ(cmd->GetCursorState(), csInactive);
  EXPECT_FALSE(cmd->GetExecuting());
  // The connection takes the next request.
  conn->RunBatch("CREATE TABLE t (id INT)");
  auto ok = NewCommand(*conn, "DELETE FROM t");
  ok->Execute();
  EXPECT_EQ(RowsAffectedProp(*ok), 0);
}

// ---------------------------------------------------------------------------
// Batches.

struct TChunkCase {
  int32_t Markers;
  int32_t Rows;
  // Rows carried by each sp_execute, in the order sent; their sum is Rows.
  std::vector<int32_t> Chunks;
  // One for each run of equal chunk sizes, since the text changes with the size. {2000, 1} needs
  // two and eight chunks of 1250 need one.
  int Prepares;
};

void PrintTo(const TChunkCase& c, std::ostream* os) { *os << c.Markers << " markers, " << c.Rows << " rows"; }

class TDSCommandBatch : public ::testing::TestWithParam<TChunkCase> {};

TEST_P(TDSCommandBatch, ChunksOnTheWire) {
  const TChunkCase& c = GetParam();
  mstest::MSTestServer server;
  auto conn = ConnectTo(server);
  std::string cols, markers;
  // For three markers this gives "c0, c1, c2" and ":p0, :p1, :p2", so each column has a parameter
  // of its own.
  for (int32_t i = 0; i < c.Markers; ++i) {
    cols += (i ? ", c" : "c") + std::to_string(i);
    markers += (i ? ", :p" : ":p") + std::to_string(i);
  }
  std::string create = "CREATE TABLE t (";
  for (int32_t i = 0; i < c.Markers; ++i) create += (i ? ", c" : "c") + std::to_string(i) + " INT";
  conn->RunBatch(create + ")");
  auto cmd = NewCommand(*conn, "INSERT INTO t (" + cols + ") VALUES (" + markers + ")");
  // Row R gets R * 10 in column c0, so each row can be recognised by it. The last of 2001 rows
  // holds 20000, which the query at the end looks for.
  BindIntRows(*cmd, c.Rows, [](int32_t P, int32_t R) { return R * 10 + P; });
  RunBatch(*cmd, c.Rows);

  const std::vector<TRpc> executes = RequestsNamed(server, "sp_execute");
  // Has to hold before the loop, which uses the same index for both lists.
  ASSERT_EQ(executes.size(), c.Chunks.size());
  for (size_t i = 0; i < executes.size(); ++i)
    EXPECT_EQ(executes[i].Params, 1 + c.Chunks[i] * c.Markers) << "chunk " << i;  // the handle, then the values
  // Prepares and releases are compared with the same number, so each handle made for a chunk size
  // was also given back.
  EXPECT_EQ(RequestsNamed(server, "sp_prepare").size(), static_cast<size_t>(c.Prepares));
  EXPECT_EQ(RequestsNamed(server, "sp_unprepare").size(), static_cast<size_t>(c.Prepares));
  EXPECT_EQ(cmd->GetRowsAffected(), c.Rows);
  EXPECT_EQ(CountRows(*conn, "t"), c.Rows);
  // Every value arrived in its row.
  const std::vector<Variant> last = conn->RunQuery("SELECT c0 FROM t WHERE c0 = " + std::to_string((c.Rows - 1) * 10));
  ASSERT_EQ(last.size(), 1u);
}

// In the even cases the chunk is the row count halved until it holds at most 2000 markers: 5000,
// 2500, 1250 for one marker, and 4000, 2000, 1000, 500 for three, where 1000 rows would still need
// 3000. The odd 2001 goes as a full 2000 and a rest of 1.
INSTANTIATE_TEST_SUITE_P(Sizes, TDSCommandBatch,
                         ::testing::Values(TChunkCase{1, 3000, {1500, 1500}, 1},
                                           TChunkCase{1, 5000, {1250, 1250, 1250, 1250}, 1},
                                           TChunkCase{1, 10000, std::vector<int32_t>(8, 1250), 1},
                                           TChunkCase{1, 2001, {2000, 1}, 2},
                                           TChunkCase{3, 4000, std::vector<int32_t>(8, 500), 1}));

// Each chunk of UPDATEs is several statements: the count is their sum, and
// rows that match nothing count 0, in the chunked and the row-by-row paths.
TEST(TDSCommand, BatchUpdateCountsAreTheServerSum) {
  mstest::MSTestServer server;
  auto conn = ConnectTo(server);
  conn->RunBatch("CREATE TABLE t (id INT, v INT)");
  conn->RunBatch("INSERT INTO t (id, v) SELECT TOP 1200 n, 0 FROM tavrin_numbers");

  struct TCase {
    const char* Name;
    int32_t Rows;
    int32_t (*Id)(int32_t Param, int32_t Row);
    int64_t Expected;
  };
  const TCase cases[] = {
      // ids 1..3000: 1200 exist.
      {"chunks", 3000, [](int32_t, int32_t R) { return R + 1; }, 1200},
      // ids above the table: nothing.
      {"chunks, no match", 2000, [](int32_t, int32_t R) { return 5000 + R; }, 0},
      // one row runs on its own.
      {"single row, match", 1, [](int32_t, int32_t) { return 7; }, 1},
      {"single row, no match", 1, [](int32_t, int32_t) { return 99999; }, 0},
  };
  // Each case gets a new command, so no count carries over. The 3000 rows go as two chunks of
  // 1500: ids 1 to 1500 match the 1200 rows of the table and ids 1501 to 3000 match none, and the
  // sum has to be 1200 and not the last chunk's 0.
  for (const TCase& c : cases) {
    auto cmd = NewCommand(*conn, "UPDATE t SET v = v + 1 WHERE id = :id");
    BindIntRows(*cmd, c.Rows, c.Id);
    RunBatch(*cmd, c.Rows);
    EXPECT_EQ(cmd->GetRowsAffected(), c.Expected) << c.Name;
    EXPECT_EQ(RowsAffectedProp(*cmd), c.Expected) << c.Name;
  }
}

TEST(TDSCommand, RowByRowBatchCountsEachRow) {
  mstest::MSTestServer server;
  auto conn = ConnectTo(server);
  conn->RunBatch("CREATE TABLE t (id INT, v INT)");
  conn->RunBatch("INSERT INTO t (id, v) SELECT TOP 50 n, 0 FROM tavrin_numbers");
  // More than 1000 markers: one request per row.
  std::string sql = "UPDATE t SET v = v + 1 WHERE id IN (";
  for (int i = 0; i < 1001; ++i) sql += i ? ", ?" : "?";
  auto cmd = NewCommand(*conn, sql + ")");
  // With 1001 markers in one row a chunk may hold a single row, which sends the batch down the
  // row-by-row path.
  ASSERT_EQ(cmd->GetMaxBatchRows(), 1);
  // Row 0 names ids 1..1001 (50 exist), row 1 none, row 2 only id 3.
  BindIntRows(*cmd, 3, [](int32_t P, int32_t R) { return R == 0 ? P + 1 : (R == 1 ? 100000 + P : (P ? 100000 : 3)); });
  RunBatch(*cmd, 3);
  // The sum of the three requests, 50 + 0 + 1. In row 2 the first marker is 3 and the other
  // thousand are 100000, which is no id of the table.
  EXPECT_EQ(cmd->GetRowsAffected(), 51);
  // One request for each row, each with its own text. No handle is made on this path, so
  // sp_prepare must not show up.
  EXPECT_EQ(RequestsNamed(server, "sp_executesql").size(), 3u);
  EXPECT_TRUE(RequestsNamed(server, "sp_prepare").empty());
}

// ---------------------------------------------------------------------------
// Prepare and unprepare.

TEST(TDSCommand, PrepareExecuteUnprepare) {
  mstest::MSTestServer server;
  auto conn = ConnectTo(server);
  conn->RunBatch("CREATE TABLE t (id INT)");
  auto cmd = NewCommand(*conn, "INSERT INTO t (id) VALUES (:id)");
  cmd->GetParams().GetItem(0)->SetDataType(dtInt32);
  cmd->GetParams().GetItem(0)->SetValue(Variant(int32_t{5}));
  cmd->Prepare();
  ASSERT_TRUE(cmd->GetPrepared());
  EXPECT_EQ(cmd->GetCursorState(), csPrepared);
  // Read before Unprepare, because the log is searched for it afterwards. -1 is the value that
  // stands for no handle.
  const int32_t handle = cmd->GetPreparedHandle();
  EXPECT_NE(handle, -1);
  cmd->Execute();
  cmd->Execute();
  EXPECT_EQ(cmd->GetCursorState(), csPrepared);
  // The count of the last execution, not a total over both: each Execute inserts one row, and the
  // table holds two at the end.
  EXPECT_EQ(RowsAffectedProp(*cmd), 1);
  cmd->Unprepare();
  EXPECT_FALSE(cmd->GetPrepared());
  EXPECT_EQ(cmd->GetCursorState(), csInactive);

  const std::vector<TRpc> rpcs = Requests(server);
  std::vector<std::string> names;
  for (const TRpc& r : rpcs)
    if (r.Name != "batch") names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"sp_prepare", "sp_execute", "sp_execute", "sp_unprepare"}));
  // The handle released is the one the server gave.
  const auto lines = server.LogLines({"\"rpc\": \"sp_unprepare\""});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"value\": " + std::to_string(handle)), std::string::npos) << lines[0];
  EXPECT_EQ(CountRows(*conn, "t"), 2);
}

TEST(TDSCommand, ReleaseWhileBusyIsQueuedAndSentBeforeTheNextRequest) {
  mstest::MSTestServer server;
  auto conn = ConnectTo(server);
  conn->RunBatch("CREATE TABLE t (id INT)");
  auto prepared = NewCommand(*conn, "INSERT INTO t (id) VALUES (:id)");
  prepared->GetParams().GetItem(0)->SetDataType(dtInt32);
  prepared->GetParams().GetItem(0)->SetValue(Variant(int32_t{1}));
  prepared->Prepare();
  const int32_t handle = prepared->GetPreparedHandle();

  // Another command's rows are left unread.
  auto reader = NewCommand(*conn, "SELECT TOP 20000 n FROM tavrin_numbers");
  reader->RecordSetCommand = true;
  // With read-ahead the reply would be taken off the socket in the background and the connection
  // could become ready by itself. Leaving 20000 rows unread keeps it busy until DrainReply.
  reader->ForceNoReadAhead = true;
  reader->Execute();
  TTDSProtocol& protocol = conn->GetTDSConnector()->GetProtocol();
  ASSERT_FALSE(protocol.IsReadyForRequest());

  // For the command the release is complete at once, although nothing can be sent now. The handle
  // waits with the protocol, which outlasts the command's use of it.
  prepared->Unprepare();
  EXPECT_FALSE(prepared->GetPrepared());
  EXPECT_TRUE(protocol.HasReleasedHandles());
  EXPECT_TRUE(RequestsNamed(server, "sp_unprepare").empty());

  DrainReply(*reader);
  auto next = NewCommand(*conn, "DELETE FROM t");
  // The waiting release goes out ahead of this statement, so the last two requests in the log are
  // sp_unprepare and then the batch.
  next->Execute();
  EXPECT_FALSE(protocol.HasReleasedHandles());
  const std::vector<TRpc> all = Requests(server);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].Name, "sp_unprepare");
  EXPECT_EQ(all.back().Name, "batch");
  EXPECT_EQ(all.back().Text, "DELETE FROM t");
  const auto lines = server.LogLines({"\"rpc\": \"sp_unprepare\""});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"value\": " + std::to_string(handle)), std::string::npos);
}

TEST(TDSCommand, DestroyingAPreparedCommandReleasesItsHandle) {
  mstest::MSTestServer server;
  auto conn = ConnectTo(server);
  conn->RunBatch("CREATE TABLE t (id INT)");
  auto cmd = NewCommand(*conn, "DELETE FROM t WHERE id = :id");
  cmd->GetParams().GetItem(0)->SetDataType(dtInt32);
  cmd->GetParams().GetItem(0)->SetValue(Variant(int32_t{1}));
  cmd->Prepare();
  const int32_t handle = cmd->GetPreparedHandle();
  // The destructor has to release the handle while the connection still exists. The connection is
  // idle here, so the request goes out at once and the log can be read straight away.
  cmd.reset();
  const auto lines = server.LogLines({"\"rpc\": \"sp_unprepare\""});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"value\": " + std::to_string(handle)), std::string::npos);
}

TEST(TDSCommand, NonBlockingExecutionEndsOnTheWorker) {
  mstest::MSTestServer server;
  auto conn = ConnectTo(server);
  conn->RunBatch("CREATE TABLE t (id INT)");
  conn->RunBatch("INSERT INTO t (id) VALUES (1), (2), (3)");
  struct TListener {
    std::atomic<int> ok{0};
    // Adds 1 for success and 100 for failure, so a final 1 means exactly one successful call; two
    // calls would give 2 and a failure at least 100. The counter is atomic because the callback
    // runs on the worker thread.
    void After(bool Ok) { ok += Ok ? 1 : 100; }
  } listener;
  auto cmd = NewCommand(*conn, "DELETE FROM t WHERE id > 1");
  cmd->OnAfterExecute = TBoolProc::Bind<&TListener::After>(&listener);
  cmd->SetProp(prNonBlocking, Variant(true));
  cmd->Execute();
  ASSERT_NE(cmd->GetThreadWrapper(), nullptr);
  // Waits at most 200 * 25 ms = 5 s, so a worker that never ends fails the test and does not hang
  // it.
  for (int i = 0; i < 200 && !cmd->GetFinished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(cmd->GetFinished());
  cmd->StopExecution();  // frees the finished worker
  EXPECT_EQ(cmd->GetThreadWrapper(), nullptr);
  EXPECT_EQ(listener.ok.load(), 1);
  EXPECT_EQ(cmd->GetRowsAffected(), 2);
  EXPECT_EQ(cmd->GetCursorState(), csInactive);
  EXPECT_EQ(CountRows(*conn, "t"), 1);
}

TEST(TDSCommand, CommandTimeoutEndsAWaitForTheReply) {
  mstest::MSTestServer server;
  auto conn = ConnectTo(server);
  // The test server reads the comment in the text and holds its reply for 4000 ms. The timeout is
  // 1 s, so an end before 3500 ms can come from the timeout alone and not from the late reply.
  auto cmd = NewCommand(*conn, "SELECT 1 /* tavrin:fault=delay=4000 */");
  cmd->SetProp(prCommandTimeout, Variant(int32_t{1}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(cmd->Execute(), Exception);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  EXPECT_EQ(cmd->GetCursorState(), csInactive);
  EXPECT_FALSE(cmd->GetExecuting());
}

// ---------------------------------------------------------------------------
// Busy connections.

TEST(TDSCommand, BusyWithoutMultipleConnectionsFails) {
  mstest::MSTestServer server;
  auto conn = ConnectTo(server);
  auto reader = NewCommand(*conn, "SELECT TOP 20000 n FROM tavrin_numbers");
  reader->RecordSetCommand = true;
  reader->ForceNoReadAhead = true;
  reader->Execute();

  auto second = NewCommand(*conn, "SELECT 1");
  try {
    second->Execute();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(),
              "Object was open.\r\nCannot execute command in current transaction context until previous opened "
              "DataSet is fetched to end");
  }
  // The refused command is left inactive and on its own connection, so the same object can run
  // once the reader's reply is out of the way.
  EXPECT_EQ(second->GetCursorState(), csInactive);
  EXPECT_EQ(second->GetConnection(), conn.get());
  DrainReply(*reader);
  second->Execute();  // the connection is free again
}

TEST(TDSCommand, BusyReplyBeingReadAheadIsCompletedAndTheCommandRuns) {
  mstest::MSTestServer server;
  auto conn = ConnectTo(server);
  conn->RunBatch("CREATE TABLE t (id INT)");
  auto reader = NewCommand(*conn, "SELECT TOP 20000 n FROM tavrin_numbers");
  reader->RecordSetCommand = true;
  // Read-ahead is left on here, unlike in the test above. The second command can wait until the
  // reply is complete in memory and then use the same connection: one login, no error, and the
  // reader's rows are kept.
  reader->Execute();
  auto second = NewCommand(*conn, "DELETE FROM t");
  second->Execute();
  EXPECT_EQ(second->GetConnection(), conn.get());
  EXPECT_EQ(server.CountNow({"\"event\": \"login\""}), 1u);
  // The first command's rows are still there for it.
  EXPECT_EQ(reader->GetCursorState(), csExecuted);
  DrainReply(*reader);
}

TEST(TDSCommand, BusyWithMultipleConnectionsRunsOnTheSpare) {
  mstest::MSTestServer server;
  auto conn = ConnectTo(server, true);
  conn->RunBatch("CREATE TABLE t (id INT)");
  auto reader = NewCommand(*conn, "SELECT TOP 20000 n FROM tavrin_numbers");
  reader->RecordSetCommand = true;
  reader->Execute();
  // The premise of the test: the reply is still arriving, so the next command finds the main
  // connection busy.
  ASSERT_FALSE(conn->GetTDSConnector()->GetProtocol().IsReadyForRequest());

  auto second = NewCommand(*conn, "INSERT INTO t (id) VALUES (1)");
  second->Execute();
  EXPECT_EQ(second->GetRowsAffected(), 1);
  // Back on the main connection; the spare is kept while the main is busy.
  EXPECT_EQ(second->GetConnection(), conn.get());
  // The move to the spare lasts for the execution alone. Afterwards the command is back on its own
  // connection and remembers no other.
  EXPECT_EQ(second->GetMainConnection(), nullptr);
  EXPECT_TRUE(conn->GetTDSConnector()->HasSpareConnection());
  EXPECT_EQ(server.CountNow({"\"event\": \"login\"", "\"ok\": true"}), 2u);

  // A second busy-time command reuses the kept spare.
  auto third = NewCommand(*conn, "INSERT INTO t (id) VALUES (2)");
  third->Execute();
  EXPECT_EQ(server.CountNow({"\"event\": \"login\"", "\"ok\": true"}), 2u);
  DrainReply(*reader);
  EXPECT_EQ(CountRows(*conn, "t"), 2);
}

// A transaction whose state is taken over as active.
class TActiveTransaction : public TCRTransaction {
 public:
  // Sets the flag without sending anything, so the busy check can be tested with no transaction on
  // the server.
  TActiveTransaction() { InTransaction = true; }
};

TEST(TDSCommand, BusyInsideATransactionFails) {
  mstest::MSTestServer server;
  auto conn = ConnectTo(server, true);
  TActiveTransaction active;
  // Makes the connection's internal transaction take over the active state; the next line checks
  // that it did, as the test would prove nothing otherwise.
  conn->GetInternalTransaction()->AssignConnect(&active);
  ASSERT_TRUE(conn->GetInternalTransaction()->GetInTransaction());

  auto reader = NewCommand(*conn, "SELECT TOP 20000 n FROM tavrin_numbers");
  reader->RecordSetCommand = true;
  reader->Execute();
  auto second = NewCommand(*conn, "SELECT 1");
  try {
    second->Execute();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Cannot create new connection because in manual or distributed transaction mode");
  }
  // Although several connections are allowed, no second login was tried: a statement on another
  // session would run outside the transaction.
  EXPECT_EQ(server.CountNow({"\"event\": \"login\"", "\"ok\": true"}), 1u);
  DrainReply(*reader);
  // Clears the state taken over while active still exists; locals go in reverse order, so active
  // is destroyed before the connection.
  conn->GetInternalTransaction()->Reset();
}

TEST(TDSCommand, NoConnectionIsBusy) {
  TSendingCommand cmd;
  cmd.SetSQL("SELECT 1");
  try {
    // A command without a connection fails in the same way as one whose connection is in use, and
    // stays inactive.
    cmd.Execute();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Connection is busy with results for another command");
  }
  EXPECT_EQ(cmd.GetCursorState(), csInactive);
}

// ---------------------------------------------------------------------------
// Parameter callbacks.

TEST(TDSCommand, ParamCallbacks) {
  TSendingCommand cmd;
  cmd.SetSQL("SELECT :a, :b, :c");
  TParamDesc* a = cmd.GetParams().GetItem(0);
  TParamDesc* b = cmd.GetParams().GetItem(1);
  TParamDesc* c = cmd.GetParams().GetItem(2);
  a->SetDataType(dtInt32);
  a->SetValue(Variant(int32_t{4}));
  b->SetDataType(dtInt32);  // null
  c->SetDataType(dtInt32);
  c->SetArraySize(3);  // several items, no value array

  Variant* va = cmd.DoParamGetValue(0, 0);
  ASSERT_NE(va, nullptr);
  EXPECT_EQ(va->AsInteger(), 4);
  // The pointer is the parameter's own storage and not a copy, so what is written through it
  // changes the parameter.
  EXPECT_EQ(va, a->GetItemRef(0));
  // A null item or a missing array gives the shared empty value, not the
  // item's storage.
  Variant* vb = cmd.DoParamGetValue(1, 0);
  EXPECT_TRUE(vb->IsEmpty());
  EXPECT_NE(vb, b->GetItemRef(0));
  EXPECT_TRUE(cmd.DoParamGetValue(2, 1)->IsEmpty());
  // An index outside the list gives the empty value too, so a reader of values gets a pointer it
  // can use and no null.
  EXPECT_TRUE(cmd.DoParamGetValue(9, 0)->IsEmpty());

  cmd.SetParamValueByIndex(1, 0, Variant(int32_t{8}));
  EXPECT_EQ(b->GetValue().AsInteger(), 8);
  cmd.SetParamValueByIndex(7, 0, Variant(int32_t{1}));  // outside: nothing
  cmd.DoParamSetNull(0, 0, true);
  EXPECT_TRUE(a->GetNull());
  EXPECT_TRUE(cmd.DoParamGetValue(0, 0)->IsEmpty());

  EXPECT_FALSE(cmd.DoParamIsObject(0, 0));
  // The answer goes by the data type and not by the value: the same parameter was no object as
  // dtInt32 one line earlier.
  a->SetDataType(dtBlob);
  EXPECT_TRUE(cmd.DoParamIsObject(0, 0));
  EXPECT_EQ(cmd.DoParamGetObject(1, 0), nullptr);
}

TEST(TDSCommand, CursorParamsAreInsertedAndRemoved) {
  TSendingCommand cmd;
  cmd.SetSQL("SELECT :a");
  // Inserting at 0 and then at 1 moves the parsed parameter back each time, which gives the order
  // cursor, stmt, a.
  cmd.InsertCursorParam(0, "cursor", pdOutput, dtInt32, Variant(int32_t{0}));
  cmd.InsertCursorParam(1, "stmt", pdInput, dtWideString, Variant(std::string("x")));
  ASSERT_EQ(cmd.GetParams().Count(), 3);
  EXPECT_EQ(cmd.GetParams().GetItem(0)->GetName(), "cursor");
  EXPECT_EQ(cmd.GetParams().GetItem(0)->GetParamType(), pdOutput);
  EXPECT_EQ(cmd.GetParams().GetItem(1)->GetDataType(), dtWideString);
  EXPECT_EQ(cmd.GetParams().GetItem(2)->GetName(), "a");
  // Takes out the two items put in front, 0 and 1, so the parameter from the text is back at index
  // 0.
  cmd.RemoveCursorParams(0, 2);
  ASSERT_EQ(cmd.GetParams().Count(), 1);
  EXPECT_EQ(cmd.GetParams().GetItem(0)->GetName(), "a");
}

}  // namespace
}  // namespace tavrin

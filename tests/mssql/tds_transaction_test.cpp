// TTDS7Transaction: the connection checks, the refused operations and the
// T-SQL texts without a server; then against the project's TDS test server
// (its JSON log is the oracle of what went on the wire): the descriptor in
// the ALL_HEADERS of every request between begin and its end, a commit or
// rollback that finds no descriptor, savepoints, the busy check, the
// unregistering of the context, and the T-SQL forms of its 7.1 mode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/rtl_exception.h"
#include "mssql/ms_connection.h"
#include "mssql/tds_connector.h"
#include "mssql/tds_transaction.h"
#include "param_names.h"
#include "tds/tds_command_context.h"
#include "tds/tds_login.h"
#include "tds/tds_protocol.h"
#include "tds/tds_transaction.h"
#include "tds/tls_testserver.h"

namespace tavrin {
namespace {

std::string ErrorOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "no error";
}

// The 8 descriptor bytes as the server logs them.
std::string DescriptorHex(uint64_t D) {
  static const char* h = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 8; ++i) {
    const uint8_t b = static_cast<uint8_t>(D >> (8 * i));
    s += h[b >> 4];
    s += h[b & 15];
  }
  return s;
}

// ---------------------------------------------------------------------------
// Without a server

struct ConnectionCase {
  const char* Label;
  int Connections;
  const char* Expected;
};

void PrintTo(const ConnectionCase& c, std::ostream* os) { *os << c.Label; }

class TxConnectionCheckTest : public ::testing::TestWithParam<ConnectionCase> {};

// Every operation that needs the server checks the connection first.
TEST_P(TxConnectionCheckTest, EveryOperationChecksTheConnection) {
  TMSSQLConnection a, b;
  TTDS7Transaction tx;
  if (GetParam().Connections >= 1) tx.AddConnection(&a);
  if (GetParam().Connections >= 2) tx.AddConnection(&b);
  const std::vector<std::function<void()>> ops = {
      [&] { tx.StartTransaction(); }, [&] { tx.Commit(); },
      [&] { tx.Rollback(); },         [&] { tx.Savepoint("s"); },
      [&] { tx.RollbackToSavepoint("s"); }};
  for (const auto& op : ops) EXPECT_EQ(ErrorOf(op), GetParam().Expected);
  EXPECT_FALSE(tx.GetInTransaction());
}

INSTANTIATE_TEST_SUITE_P(
    Connections, TxConnectionCheckTest,
    ::testing::Values(ConnectionCase{"None", 0, "There are no connections in the transaction"},
                      ConnectionCase{"One_NotConnected", 1, "One of the connections in the transaction is not active"},
                      ConnectionCase{"Two", 2, "There are more than one connection in the transaction"}),
    tavrin::testing::NameFromLabel<&ConnectionCase::Label>());

TEST(TDS7TransactionTest, OperationsTheServerDoesNotOffer) {
  TTDS7Transaction tx;
  const char* kNotSupported = "Operation is not supported by the database";
  EXPECT_EQ(ErrorOf([&] { tx.ReleaseSavepoint("s"); }), kNotSupported);
  EXPECT_EQ(ErrorOf([&] { tx.CommitRetaining(); }), kNotSupported);
  EXPECT_EQ(ErrorOf([&] { tx.RollbackRetaining(); }), kNotSupported);
}

TEST(TDS7TransactionTest, ClassReferenceCreatesTheSqlServerTransaction) {
  std::unique_ptr<TCRTransaction> t = TTDS7Transaction::Class().Create();
  EXPECT_NE(dynamic_cast<TTDS7Transaction*>(t.get()), nullptr);
}

TEST(TDS7TransactionTest, ResetForgetsTheDescriptor) {
  TTDS7Transaction tx;
  TTDS7Protocol p;
  tx.GetTransactionContext().TransactionDescriptor = 42;
  tx.GetTransactionContext().RequestCount = 3;
  tx.GetCommandContext().SetProtocol(&p);
  tx.Reset();
  EXPECT_FALSE(tx.GetInTransaction());
  EXPECT_EQ(tx.GetTransactionContext().TransactionDescriptor, 0u);
  EXPECT_EQ(tx.GetTransactionContext().RequestCount, 0u);
  EXPECT_EQ(tx.GetCommandContext().Protocol, nullptr);
}

struct TextCase {
  const char* Label;
  const char* Name;
  int32_t Major;
  const char* Save;
  const char* RollbackTo;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.Label; }

class TxSavepointTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TxSavepointTextTest, DelimitedNames) {
  const TextCase& c = GetParam();
  EXPECT_EQ(TTDS7Transaction::SavepointSQL(c.Name, c.Major), c.Save);
  EXPECT_EQ(TTDS7Transaction::RollbackToSavepointSQL(c.Name), c.RollbackTo);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TxSavepointTextTest,
    ::testing::Values(
        TextCase{"Bracket", "a]b", 16, "SAVE TRANSACTION [a]]b]", "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION [a]]b]"},
        // A name that tries to end the statement stays one identifier.
        TextCase{"StatementEnd", "x]; DROP TABLE t; --", 9, "SAVE TRANSACTION [x]]; DROP TABLE t; --]",
                 "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION [x]]; DROP TABLE t; --]"},
        TextCase{"OnlyBrackets", "]]", 16, "SAVE TRANSACTION []]]]]", "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION []]]]]"},
        TextCase{"GuardUpTo8", "sp", 8,
                 "IF @@TRANCOUNT = 0 SELECT * FROM SYSOBJECTS WHERE 0 = 1; SAVE TRANSACTION [sp]",
                 "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION [sp]"}),
    tavrin::testing::NameFromLabel<&TextCase::Label>());

// ---------------------------------------------------------------------------
// Against the test server

struct LogRequest {
  std::string Line;
  int Type = 0;
  std::string Descriptor;  // of the transaction header; "" without one
  std::string Tm;          // transaction-manager request name
  std::string Text;        // SQL batch text
};

// The JSON string value of Key in a log line (escapes kept as written), or
// "" when the line has none.
std::string Field(const std::string& Line, const std::string& Key) {
  const std::string head = "\"" + Key + "\": \"";
  size_t pos = Line.find(head);
  if (pos == std::string::npos) return std::string();
  pos += head.size();
  size_t end = pos;
  while (end < Line.size() && Line[end] != '"') end += Line[end] == '\\' ? 2 : 1;
  return end < Line.size() ? Line.substr(pos, end - pos) : std::string();
}

// The integer value of Key in a log line, or 0.
int IntField(const std::string& Line, const std::string& Key) {
  const std::string head = "\"" + Key + "\": ";
  size_t pos = Line.find(head);
  if (pos == std::string::npos) return 0;
  pos += head.size();
  int v = 0;
  while (pos < Line.size() && Line[pos] >= '0' && Line[pos] <= '9') v = v * 10 + (Line[pos++] - '0');
  return v;
}

struct Live {
  std::string Password = "Pw-" + std::to_string(::getpid()) + "-tx";
  tdstest::TestServer Server;
  TMSSQLConnection Conn;
  TTDS7Transaction Tx;  // after Conn: goes first

  explicit Live(const std::vector<std::string>& Args = {}) : Server(Args, Password) {
    Conn.SetUsername("sa");
    Conn.SetPassword(Password);
    Conn.SetServer("127.0.0.1");
    Conn.Port = Server.Port();
    Conn.Connect("");
    Tx.AddConnection(&Conn);
  }
  TTDS7Protocol& Protocol() { return Conn.GetTDSConnector()->GetProtocol(); }
  uint64_t Descriptor() { return Tx.GetTransactionContext().TransactionDescriptor; }

  // The requests the server logged, in order; Marker waits for the line of
  // a last request holding it.
  std::vector<LogRequest> Requests(const std::string& Marker) {
    Server.LogLines({"\"request\"", Marker});
    std::vector<LogRequest> out;
    std::string log = Server.Log();
    size_t pos = 0;
    while (pos < log.size()) {
      size_t end = log.find('\n', pos);
      if (end == std::string::npos) break;
      const std::string line = log.substr(pos, end - pos);
      pos = end + 1;
      if (line.find("\"event\": \"request\"") == std::string::npos) continue;
      LogRequest r;
      r.Line = line;
      r.Type = IntField(line, "type");
      r.Descriptor = Field(line, "descriptor");
      r.Tm = Field(line, "tm");
      r.Text = Field(line, "text");
      out.push_back(r);
    }
    return out;
  }
  int Count(const std::vector<LogRequest>& Rs, const std::string& Tm) {
    int n = 0;
    for (const LogRequest& r : Rs) n += r.Tm == Tm;
    return n;
  }
};

struct EndCase {
  const char* Label;
  const char* Version;  // of the server
  bool Commit;
  TCRIsolationLevel Level;
  const char* IsolationByte;
  const char* Tm;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.Label; }

class TxDescriptorTest : public ::testing::TestWithParam<EndCase> {};

// Between begin and its end every request quotes the descriptor the begin
// reply carried; the end request quotes it too, and afterwards 0 goes out.
TEST_P(TxDescriptorTest, EveryRequestCarriesTheDescriptorUntilTheEnd) {
  const EndCase& c = GetParam();
  Live s({"--tds-version", c.Version});
  if (std::string(c.Version) == "7.2") {
    ASSERT_EQ(s.Protocol().GetTDSVersion(), TDS_VERSION_72);
  }
  s.Tx.SetProp(22, Variant(static_cast<uint8_t>(c.Level)));
  s.Tx.StartTransaction();
  ASSERT_TRUE(s.Tx.GetInTransaction());
  const uint64_t d = s.Descriptor();
  ASSERT_NE(d, 0u);
  EXPECT_EQ(s.Protocol().GetCurrentTransaction(), &s.Tx.GetTransactionContext());
  s.Conn.RunBatch("SELECT 1 /* inside 1 */");
  s.Conn.RunBatch("SELECT 2 /* inside 2 */");
  if (c.Commit)
    s.Tx.Commit();
  else
    s.Tx.Rollback();
  EXPECT_FALSE(s.Tx.GetInTransaction());
  EXPECT_EQ(s.Descriptor(), 0u);
  EXPECT_EQ(s.Protocol().GetCurrentTransaction(), nullptr);
  s.Conn.RunBatch("SELECT 3 /* after */");

  const std::vector<LogRequest> rs = s.Requests("/* after */");
  const std::string dh = DescriptorHex(d);
  EXPECT_EQ(s.Server.LogLines({"\"transaction\"", "TM_BEGIN_XACT", "\"new\": \"" + dh + "\""}).size(), 1u);
  int inside = 0, ends = 0, after = 0;
  for (const LogRequest& r : rs) {
    if (r.Tm == "TM_BEGIN_XACT") {
      EXPECT_EQ(r.Descriptor, DescriptorHex(0));
      EXPECT_NE(r.Line.find(std::string("\"isolation\": ") + c.IsolationByte), std::string::npos) << r.Line;
    }
    if (r.Text.find("/* inside") != std::string::npos) {
      ++inside;
      EXPECT_EQ(r.Descriptor, dh) << r.Line;
    }
    if (r.Tm == c.Tm) {
      ++ends;
      EXPECT_EQ(r.Descriptor, dh) << r.Line;
    }
    if (r.Text.find("/* after */") != std::string::npos) {
      ++after;
      EXPECT_EQ(r.Descriptor, DescriptorHex(0)) << r.Line;
    }
  }
  EXPECT_EQ(inside, 2);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(after, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TxDescriptorTest,
    ::testing::Values(EndCase{"CommitReadCommitted72", "7.2", true, ilReadCommitted, "2", "TM_COMMIT_XACT"},
                      EndCase{"RollbackSnapshot74", "7.4", false, ilSnapshot, "5", "TM_ROLLBACK_XACT"}),
    tavrin::testing::NameFromLabel<&EndCase::Label>());

class TxServerEndedTest : public ::testing::TestWithParam<bool> {};

// The server ended the transaction already (a T-SQL COMMIT cleared the
// descriptor): the end sends nothing and still ends the transaction.
TEST_P(TxServerEndedTest, NoDescriptorSendsNothing) {
  const bool commit = GetParam();
  Live s;
  s.Tx.StartTransaction();
  s.Conn.RunBatch("COMMIT TRANSACTION");
  ASSERT_EQ(s.Descriptor(), 0u);
  ASSERT_TRUE(s.Tx.GetInTransaction());
  if (commit)
    s.Tx.Commit();
  else
    s.Tx.Rollback();
  EXPECT_FALSE(s.Tx.GetInTransaction());
  s.Conn.RunBatch("SELECT 1 /* done */");
  const std::vector<LogRequest> rs = s.Requests("/* done */");
  EXPECT_EQ(s.Count(rs, "TM_COMMIT_XACT") + s.Count(rs, "TM_ROLLBACK_XACT"), 0);
  EXPECT_EQ(s.Count(rs, "TM_BEGIN_XACT"), 1);
}

INSTANTIATE_TEST_SUITE_P(CommitOrRollback, TxServerEndedTest, ::testing::Bool());

int64_t Scalar(TMSSQLConnection& C, const std::string& SQL) {
  const std::vector<Variant> row = C.RunQuery(SQL);
  if (row.empty() || row[0].IsNull()) return -1;
  return row[0].AsInt64();
}

// A rollback to a savepoint removes only what was written after it; the
// transaction and its descriptor stay. The name goes out unchanged.
TEST(TDS7TransactionLiveTest, RollbackToSavepointKeepsEarlierRows) {
  Live s;
  s.Conn.RunBatch("CREATE TABLE sp_rows (v INT)");
  s.Tx.StartTransaction();
  const uint64_t d = s.Descriptor();
  s.Conn.RunBatch("INSERT INTO sp_rows VALUES (1)");
  s.Tx.Savepoint("a]b");
  s.Conn.RunBatch("INSERT INTO sp_rows VALUES (2)");
  s.Conn.RunBatch("INSERT INTO sp_rows VALUES (3)");
  EXPECT_EQ(Scalar(s.Conn, "SELECT COUNT(*) FROM sp_rows"), 3);
  s.Tx.RollbackToSavepoint("a]b");
  EXPECT_TRUE(s.Tx.GetInTransaction());
  EXPECT_EQ(s.Descriptor(), d);
  EXPECT_EQ(Scalar(s.Conn, "SELECT COUNT(*) FROM sp_rows"), 1);
  s.Conn.RunBatch("INSERT INTO sp_rows VALUES (4)");
  s.Tx.Commit();
  EXPECT_EQ(Scalar(s.Conn, "SELECT COUNT(*) FROM sp_rows"), 2);
  EXPECT_EQ(Scalar(s.Conn, "SELECT SUM(v) FROM sp_rows"), 5);
  EXPECT_EQ(s.Server.LogLines({"TM_SAVE_XACT", "\"tm_name\": \"a]b\""}).size(), 1u);
  EXPECT_EQ(s.Server.LogLines({"TM_ROLLBACK_XACT", "\"tm_name\": \"a]b\""}).size(), 1u);
}

TEST(TDS7TransactionLiveTest, EmptySavepointNameIsRefusedBeforeSending) {
  Live s;
  s.Tx.StartTransaction();
  EXPECT_EQ(ErrorOf([&] { s.Tx.RollbackToSavepoint(""); }), "Savepoint name must not be empty");
  EXPECT_EQ(ErrorOf([&] { s.Tx.Savepoint(""); }), "Savepoint name must not be empty");
  EXPECT_TRUE(s.Tx.GetInTransaction());
  s.Conn.RunBatch("SELECT 1 /* probe */");
  const std::vector<LogRequest> rs = s.Requests("/* probe */");
  EXPECT_EQ(s.Count(rs, "TM_ROLLBACK_XACT") + s.Count(rs, "TM_SAVE_XACT"), 0);
  s.Tx.Rollback();
}

// While another command's rows are unread the end fails with the busy
// message, sends nothing and leaves the transaction active; once the rows
// are read it goes through.
TEST(TDS7TransactionLiveTest, BusyConnectionKeepsTheTransaction) {
  Live s;
  s.Tx.StartTransaction();
  TTDS7CommandContext other(&s.Protocol());
  other.NoReadAhead = true;
  other.SQLText = "SELECT TOP 50000 n FROM tavrin_numbers";
  other.ExecuteSQL(false);
  ASSERT_FALSE(s.Protocol().IsReadyForRequest());
  const char* kBusy = "Connection is busy with results for another command";
  EXPECT_EQ(ErrorOf([&] { s.Tx.Commit(); }), kBusy);
  EXPECT_EQ(ErrorOf([&] { s.Tx.Rollback(); }), kBusy);
  EXPECT_EQ(ErrorOf([&] { s.Tx.Savepoint("p"); }), kBusy);
  EXPECT_TRUE(s.Tx.GetInTransaction());
  EXPECT_NE(s.Descriptor(), 0u);
  other.SkipAllTokens();
  s.Tx.Commit();
  EXPECT_FALSE(s.Tx.GetInTransaction());
  s.Conn.RunBatch("SELECT 1 /* end */");
  const std::vector<LogRequest> rs = s.Requests("/* end */");
  EXPECT_EQ(s.Count(rs, "TM_COMMIT_XACT"), 1);
  EXPECT_EQ(s.Count(rs, "TM_ROLLBACK_XACT") + s.Count(rs, "TM_SAVE_XACT"), 0);
}

// A begin that fails leaves the transaction inactive.
TEST(TDS7TransactionLiveTest, FailedBeginStaysInactive) {
  Live s;
  TTDS7CommandContext other(&s.Protocol());
  other.NoReadAhead = true;
  other.SQLText = "SELECT TOP 50000 n FROM tavrin_numbers";
  other.ExecuteSQL(false);
  EXPECT_EQ(ErrorOf([&] { s.Tx.StartTransaction(); }), "Connection is busy with results for another command");
  EXPECT_FALSE(s.Tx.GetInTransaction());
  other.SkipAllTokens();
}

// The protocol never keeps the context of a transaction that is gone or
// that the connection left; a server transaction still open stays the
// connection's, so its requests keep quoting the descriptor.
TEST(TDS7TransactionLiveTest, ContextUnregisteredWhenTheConnectionLeaves) {
  Live s;
  uint64_t d = 0;
  {
    TTDS7Transaction t;
    t.AddConnection(&s.Conn);
    t.StartTransaction();
    EXPECT_EQ(s.Protocol().GetCurrentTransaction(), &t.GetTransactionContext());
    d = t.GetTransactionContext().TransactionDescriptor;
  }
  EXPECT_EQ(s.Protocol().GetCurrentTransaction(), nullptr);
  EXPECT_EQ(s.Protocol().TransactionDescriptor, d);
  s.Conn.RunBatch("ROLLBACK TRANSACTION");
  EXPECT_EQ(s.Protocol().TransactionDescriptor, 0u);

  s.Tx.StartTransaction();
  d = s.Descriptor();
  s.Tx.RemoveConnection(&s.Conn);
  EXPECT_EQ(s.Protocol().GetCurrentTransaction(), nullptr);
  EXPECT_EQ(s.Protocol().TransactionDescriptor, d);
  s.Conn.RunBatch("COMMIT TRANSACTION");
  EXPECT_EQ(s.Protocol().TransactionDescriptor, 0u);
}

// The connection's own transaction is this class: a rollback undoes what
// the transaction wrote.
TEST(TDS7TransactionLiveTest, InternalTransactionOfTheConnection) {
  Live s;
  s.Tx.RemoveConnection(&s.Conn);
  auto* tx = dynamic_cast<TTDS7Transaction*>(s.Conn.GetInternalTransaction());
  ASSERT_NE(tx, nullptr);
  s.Conn.RunBatch("CREATE TABLE own_rows (v INT)");
  tx->StartTransaction();
  s.Conn.RunBatch("INSERT INTO own_rows VALUES (1)");
  EXPECT_EQ(Scalar(s.Conn, "SELECT COUNT(*) FROM own_rows"), 1);
  tx->Rollback();
  EXPECT_FALSE(tx->GetInTransaction());
  EXPECT_EQ(Scalar(s.Conn, "SELECT COUNT(*) FROM own_rows"), 0);
}

// The 7.1 mode: T-SQL texts, the isolation statement before BEGIN, and the
// @@TRANCOUNT guards that make an end outside a transaction harmless.
TEST(TDS7TransactionLiveTest, TsqlTextsBefore72) {
  Live s({"--tds-version", "7.1"});
  ASSERT_LT(s.Protocol().GetTDSVersion(), TDS_VERSION_72);
  s.Conn.RunBatch("CREATE TABLE sp71 (v INT)");
  s.Tx.StartTransaction();
  EXPECT_TRUE(s.Tx.GetInTransaction());
  s.Conn.RunBatch("INSERT INTO sp71 VALUES (1)");
  s.Tx.Savepoint("a]b");
  s.Conn.RunBatch("INSERT INTO sp71 VALUES (2)");
  s.Tx.RollbackToSavepoint("a]b");
  EXPECT_TRUE(s.Tx.GetInTransaction());
  s.Tx.Commit();
  EXPECT_FALSE(s.Tx.GetInTransaction());
  s.Tx.Rollback();  // no server transaction: the guard makes it a no-op
  EXPECT_EQ(Scalar(s.Conn, "SELECT COUNT(*) FROM sp71 /* count */"), 1);

  std::vector<std::string> texts;
  for (const LogRequest& r : s.Requests("/* count */")) {
    EXPECT_NE(r.Type, 14) << r.Line;
    if (r.Type == 1) texts.push_back(r.Text);
  }
  const std::vector<std::string> expected = {"SET TRANSACTION ISOLATION LEVEL READ COMMITTED",
                                             "BEGIN TRANSACTION",
                                             "INSERT INTO sp71 VALUES (1)",
                                             "SAVE TRANSACTION [a]]b]",
                                             "INSERT INTO sp71 VALUES (2)",
                                             "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION [a]]b]",
                                             "IF @@TRANCOUNT > 0 COMMIT TRANSACTION",
                                             "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION",
                                             "SELECT COUNT(*) FROM sp71 /* count */"};
  ASSERT_GE(texts.size(), expected.size());
  const std::vector<std::string> tail(texts.end() - static_cast<std::ptrdiff_t>(expected.size()), texts.end());
  EXPECT_EQ(tail, expected);
}

}  // namespace
}  // namespace tavrin

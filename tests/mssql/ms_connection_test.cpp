// TMSSQLConnection against the test server: the requests after login (the
// edition query, then the set-up batch), options that act at once while
// connected, the edition branches (SQL Azure, engine editions 6 and 11),
// database changes, the provider switch, ping and validity, the last
// identity, the proposed packet size, login failures and cancelling
// error handlers, and the TLS settings (host name in the certificate, the
// pinned certificate) reaching the TLS check; a transport failure leaving
// the connection broken, and the login time-out's message.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/rtl_exception.h"
#include "mssql/ms_connection.h"
#include "mssql/tds_error.h"
#include "mssql_test_support.h"
#include "param_names.h"
#include "tds/tds_messages.h"
#include "tds/tls_engine.h"

namespace tavrin {
namespace {

using mstest::MSTestServer;

// Exercises TMSSQLConnection first on its own, through its properties, and then against a test
// server process whose log shows what was sent. Most server tests set properties, call Connect,
// and read the batch texts or login events back in order. This query is the first batch after a
// login, so it sits at index 0; a set-up batch follows if some option needs one, and the test's
// own batches come after that. Adding a request to the login therefore shifts the indexes used
// throughout. The text is compared exactly, including its run of spaces.
constexpr const char* kEditionQuery =
    "SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128)),       CAST(SERVERPROPERTY('ENGINEEDITION') AS INT)";

// ---------------------------------------------------------------------------
// Defaults and properties.

TEST(MSConnectionPropsTest, DefaultsOfANewConnection) {
  TMSSQLConnection c;
  struct Want {
    int32_t Prop;
    Variant Value;
  };
  // Use No Browse Table is false on a new connection, while a connection-string builder starts it
  // from true, so applying a string that does not mention the key turns it on.
  const std::vector<Want> wants = {
      {prConnectionTimeout, Variant(int32_t{15})}, {prPort, Variant(int32_t{1433})},
      {prMultipleConnections, Variant(false)},     {prQuotedIdentifier, Variant(true)},
      {prEncrypt, Variant(false)},                 {prPacketSize, Variant(int32_t{4096})},
      {prAutoTranslate, Variant(true)},            {prMultipleActiveResultSets, Variant(false)},
      {prTrustServerCertificate, Variant(false)},  {prDefaultLockTimeout, Variant(int32_t{2000})},
      {prSetLockTimeout, Variant(false)},          {prUseNoBrowseTable, Variant(false)},
      {prMSFlag1079, Variant(true)},               {prMSValue1041, Variant(int32_t{128})},
  };
  for (const Want& w : wants) {
    Variant v;
    ASSERT_TRUE(c.GetProp(w.Prop, v)) << w.Prop;
    // Both sides are compared as text, so the integer or boolean type a property reports does not
    // matter here. The provider, the authentication and the last ordinal are compared as numbers
    // further down.
    EXPECT_EQ(v.AsString(), w.Value.AsString()) << w.Prop;
  }
  Variant v;
  c.GetProp(prProvider, v);
  EXPECT_EQ(v.AsInteger(), prAuto);
  c.GetProp(prAuthentication, v);
  EXPECT_EQ(v.AsInteger(), 1);
  c.GetProp(prMSOrdinal1088, v);
  EXPECT_EQ(v.AsInt64(), 0);
  // The connector is created later, on the way to a login, so code that reads it has to expect
  // null on a new connection.
  EXPECT_EQ(c.GetConnector(), nullptr);
  EXPECT_FALSE(c.GetConnected());
}

TEST(MSConnectionPropsTest, ServerTextSplitsAtTheFirstBackslash) {
  TMSSQLConnection c;
  // Only the first backslash separates: the host is db1 and the remainder, SQLEXPRESS\x, is the
  // instance with its own backslash kept.
  c.SetProp(prServer, Variant(std::string("db1\\SQLEXPRESS\\x")));
  EXPECT_EQ(c.GetHost(), "db1");
  EXPECT_EQ(c.GetInstance(), "SQLEXPRESS\\x");
  // Without a backslash the whole text is the host, and the instance from the earlier assignment
  // is cleared. The "tcp:" prefix and the ",1500" port are not taken apart at this stage.
  c.SetProp(prServer, Variant(std::string("tcp:db1,1500")));
  EXPECT_EQ(c.GetHost(), "tcp:db1,1500");
  EXPECT_EQ(c.GetInstance(), "");
}

TEST(MSConnectionPropsTest, ProviderAcceptsOnlyAutoAndDirect) {
  TMSSQLConnection c;
  for (uint8_t p : {uint8_t{prSQL}, uint8_t{prNativeClient}, uint8_t{prCompact}, uint8_t{prMSOLEDB}}) {
    try {
      c.SetProp(prProvider, Variant(p));
      // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
      FAIL() << int(p);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Only Direct mode is supported");
    }
    // The refused value must not be stored: the provider is still the default after each attempt.
    EXPECT_EQ(c.GetProvider(), prAuto);
  }
  c.SetProp(prProvider, Variant(uint8_t{prDirect}));
  EXPECT_EQ(c.GetProvider(), prDirect);
}

TEST(MSConnectionPropsTest, AssignCopiesEveryOption) {
  TMSSQLConnection a;
  a.SetProp(prServer, Variant(std::string("db1\\INST")));
  a.SetProp(prPort, Variant(int32_t{1500}));
  a.SetProp(prDatabase, Variant(std::string("sales")));
  a.SetProp(prProvider, Variant(uint8_t{prDirect}));
  a.SetProp(prHostNameInCertificate, Variant(std::string("h.example")));
  a.SetProp(prPacketSize, Variant(int32_t{8192}));
  a.SetProp(prMSText1017, Variant(std::string("kept")));
  a.SetProp(prWideMemos, Variant(false));
  TMSSQLConnection b;
  // The source holds values such as port 1500, packet size 8192 and the direct provider, which a
  // new connection does not have, so an option missed by Assign shows up as its default.
  b.Assign(a);
  EXPECT_EQ(b.GetHost(), "db1");
  EXPECT_EQ(b.GetInstance(), "INST");
  EXPECT_EQ(b.Port, 1500);
  EXPECT_EQ(b.GetDatabase(), "sales");
  EXPECT_EQ(b.GetProvider(), prDirect);
  EXPECT_EQ(b.HostNameInCertificate, "h.example");
  EXPECT_EQ(b.PacketSize, 8192);
  EXPECT_FALSE(b.WideMemos);
  Variant v;
  b.GetProp(prMSText1017, v);
  EXPECT_EQ(v.AsString(), "kept");
}

TEST(MSConnectionPropsTest, UnknownIdsFailInTheBase) {
  TMSSQLConnection c;
  // An id that nobody takes raises an error; callers do not get a plain false back.
  EXPECT_THROW(c.SetProp(1999, Variant(int32_t{1})), Exception);
  Variant v;
  EXPECT_THROW(c.GetProp(prLocaleIdentifier, v), Exception);  // write only
}

TEST(MSConnectionPropsTest, IsolationStatements) {
  EXPECT_EQ(TMSSQLConnection::IsolationLevelStatement(ilSnapshot), "SET TRANSACTION ISOLATION LEVEL SNAPSHOT");
  // ilIsolated has no statement of the same name and maps to SERIALIZABLE.
  EXPECT_EQ(TMSSQLConnection::IsolationLevelStatement(ilIsolated), "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
  TMSSQLConnection c;
  try {
    // ilCustom has no statement, so it is refused even without a connection, and the level in
    // force stays at read committed.
    c.SetIsolationLevel(ilCustom);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Unsupported transaction isolation level");
  }
  EXPECT_EQ(c.GetIsolationLevel(), ilReadCommitted);
}

// ---------------------------------------------------------------------------
// The requests after login.

struct SetupCase {
  // Becomes part of the test's name, so it has to be unique within the list and made of characters
  // that are valid there.
  const char* Name;
  bool NoBrowseTable;
  bool QuotedIdentifier;
  bool LockTimeout;
  TCRIsolationLevel Level;
  const char* WantBatch;  // "" = no set-up batch
};

// GoogleTest finds this by argument lookup and prints the label; otherwise a failure would show
// the struct as raw bytes.
void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.Name; }

class SessionSetupTest : public ::testing::TestWithParam<SetupCase> {};

TEST_P(SessionSetupTest, EditionQueryThenOneSetupBatch) {
  const SetupCase& k = GetParam();
  MSTestServer server;
  auto c = mstest::NewConnection(server);
  c->SetProp(prUseNoBrowseTable, Variant(k.NoBrowseTable));
  c->SetProp(prQuotedIdentifier, Variant(k.QuotedIdentifier));
  c->SetProp(prSetLockTimeout, Variant(k.LockTimeout));
  // Set in all cases, but sent only when the lock time-out option is on, so the cases without it
  // also prove that the value alone sends nothing.
  c->SetProp(prDefaultLockTimeout, Variant(int32_t{750}));
  // Before Connect the level is just remembered; it goes out as the last statement of the set-up
  // batch.
  c->SetIsolationLevel(k.Level);
  c->Connect(std::string());
  ASSERT_TRUE(c->GetConnected());
  const bool batch = *k.WantBatch != '\0';
  const std::vector<std::string> texts = server.BatchTexts(batch ? 2 : 1);
  // The exact count shows that the options share one batch and that default settings cause no
  // second request at all.
  ASSERT_EQ(texts.size(), batch ? 2u : 1u);
  EXPECT_EQ(texts[0], kEditionQuery);
  if (batch) {
    EXPECT_EQ(texts[1], k.WantBatch);
  }
  EXPECT_EQ(c->GetEditionText(), "Developer Edition (64-bit)");
  EXPECT_EQ(c->GetEngineEdition(), 3);
}

// Options at the server's own default add nothing: quoted identifiers on and read committed leave
// the batch empty. The others are joined in a fixed order, each ending in ";\r", so the "All" case
// is one batch with four statements: browse table, quoted identifier, lock time-out, isolation
// level.
INSTANTIATE_TEST_SUITE_P(
    Options, SessionSetupTest,
    ::testing::Values(SetupCase{"NoBrowseTable", true, true, false, ilReadCommitted, "SET NO_BROWSETABLE ON;\r"},
                      SetupCase{"Nothing", false, true, false, ilReadCommitted, ""},
                      SetupCase{"QuotedOff", false, false, false, ilReadCommitted, "SET QUOTED_IDENTIFIER OFF;\r"},
                      SetupCase{"LockTimeout", false, true, true, ilReadCommitted, "SET LOCK_TIMEOUT 750;\r"},
                      SetupCase{"Snapshot", false, true, false, ilSnapshot,
                                "SET TRANSACTION ISOLATION LEVEL SNAPSHOT;\r"},
                      SetupCase{"All", true, false, true, ilReadUnCommitted,
                                "SET NO_BROWSETABLE ON;\rSET QUOTED_IDENTIFIER OFF;\rSET LOCK_TIMEOUT 750;\r"
                                "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED;\r"}),
    tavrin::testing::NameFromLabel<&SetupCase::Name>());

// Five batches are expected: the edition query, the set-up batch and three changes. A change made
// while connected goes out alone, without the ";\r" used in the set-up batch. Going back to read
// committed is sent here, although a login leaves that level out, because the session is on
// snapshot by then.
TEST(SessionSetupTest, OptionsChangedWhileConnectedAreSentAtOnce) {
  MSTestServer server;
  auto c = mstest::NewConnection(server);
  c->SetProp(prQuotedIdentifier, Variant(false));
  c->Connect(std::string());
  c->SetProp(prQuotedIdentifier, Variant(true));
  c->SetProp(prQuotedIdentifier, Variant(true));  // unchanged: nothing sent
  c->SetIsolationLevel(ilSnapshot);
  c->SetIsolationLevel(ilReadCommitted);
  const std::vector<std::string> texts = server.BatchTexts(5);
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[1], "SET QUOTED_IDENTIFIER OFF;\r");
  EXPECT_EQ(texts[2], "SET QUOTED_IDENTIFIER ON");
  EXPECT_EQ(texts[3], "SET TRANSACTION ISOLATION LEVEL SNAPSHOT");
  EXPECT_EQ(texts[4], "SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
}

// The level belongs to the connection object and survives Disconnect. Batches 0 and 1 are the
// first edition query and the immediate SET; 2 and 3 are the second login's query and its set-up
// batch, which now carries the level.
TEST(SessionSetupTest, ReconnectSendsTheIsolationLevelAgain) {
  MSTestServer server;
  auto c = mstest::Connect(server);
  c->SetIsolationLevel(ilSnapshot);
  c->Disconnect();
  EXPECT_FALSE(c->GetConnected());
  c->Connect(std::string());
  const std::vector<std::string> texts = server.BatchTexts(4);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[2], kEditionQuery);
  EXPECT_EQ(texts[3], "SET TRANSACTION ISOLATION LEVEL SNAPSHOT;\r");
}

// ---------------------------------------------------------------------------
// Editions.

struct EditionCase {
  const char* Edition;
  int EngineEdition;
  bool Direct;
  bool Azure;
  // Whether the set-up batch carries the statement; the option itself is turned on in all cases.
  bool NoBrowseTableSent;
  // Whether the repeatable read level that the test asks for reaches the server.
  bool IsolationSent;
};

void PrintTo(const EditionCase& c, std::ostream* os) {
  *os << '"' << c.Edition << "\", engine edition " << c.EngineEdition;
}

class EditionTest : public ::testing::TestWithParam<EditionCase> {};

TEST_P(EditionTest, EditionAnswerChoosesTheBranches) {
  const EditionCase& k = GetParam();
  // The server is started with the edition and number it has to report, so the branches depend on
  // the answer to the query and not on the test server's usual edition.
  MSTestServer server({"--edition", k.Edition, "--engine-edition", std::to_string(k.EngineEdition)});
  auto c = mstest::NewConnection(server);
  c->SetProp(prUseNoBrowseTable, Variant(true));
  if (k.Direct) c->SetProp(prProvider, Variant(uint8_t{prDirect}));
  c->SetIsolationLevel(ilRepeatableRead);
  c->Connect(std::string());
  EXPECT_EQ(c->IsSqlAzure(), k.Azure);
  EXPECT_EQ(c->IsEngineEdition6(), k.EngineEdition == 6);
  EXPECT_EQ(c->IsEngineEdition11(), k.EngineEdition == 11);
  const std::vector<std::string> texts = server.BatchTexts(1);
  ASSERT_GE(texts.size(), 1u);
  EXPECT_EQ(texts[0], kEditionQuery);
  // An edition may leave the set-up batch out; the empty text then makes both searches below come
  // out as not found.
  const std::string setup = texts.size() > 1 ? texts[1] : std::string();
  EXPECT_EQ(setup.find("SET NO_BROWSETABLE ON;\r") != std::string::npos, k.NoBrowseTableSent) << setup;
  EXPECT_EQ(setup.find("REPEATABLE READ") != std::string::npos, k.IsolationSent) << setup;
  // The answer is kept: the tests above ran the query once.
  EXPECT_EQ(server.CountNow({"\"event\": \"request\"", "ENGINEEDITION"}), 1u);
}

// SQL Azure is recognised by the whole edition name without regard to case, so "SQL Azure Edge" is
// not Azure even with the same engine edition 5. Engine edition 6 drops the isolation statement.
// Engine edition 11 drops the browse-table statement unless the provider is direct, which the last
// two rows compare.
INSTANTIATE_TEST_SUITE_P(Editions, EditionTest,
                         ::testing::Values(EditionCase{"SQL Azure", 5, false, true, true, true},
                                           EditionCase{"sql AZURE", 5, false, true, true, true},
                                           EditionCase{"SQL Azure Edge", 5, false, false, true, true},
                                           EditionCase{"Developer Edition (64-bit)", 6, false, false, true, false},
                                           EditionCase{"Developer Edition (64-bit)", 11, false, false, false, true},
                                           EditionCase{"Developer Edition (64-bit)", 11, true, false, true, true}),
    tavrin::testing::NameFromLabelAndIndex<&EditionCase::Edition>());

// On SQL Azure a new database name causes a second login instead of a USE batch. The login count
// of 2 and the single login naming "sales" prove the one, and the search for "USE " rules out the
// other.
TEST(EditionTest, DatabaseChangeOnSqlAzureLogsInAgain) {
  MSTestServer server({"--edition", "SQL Azure", "--engine-edition", "5", "--database", "sales"});
  auto c = mstest::Connect(server);
  c->SetProp(prDatabase, Variant(std::string("sales")));
  EXPECT_TRUE(c->GetConnected());
  EXPECT_EQ(c->GetTDSConnector()->GetLoginCount(), 2);
  EXPECT_EQ(server.LogLines({"\"event\": \"login\"", "\"database\": \"sales\""}).size(), 1u);
  for (const std::string& t : server.BatchTexts()) EXPECT_EQ(t.find("USE "), std::string::npos) << t;
}

// ---------------------------------------------------------------------------
// Database, ping, validity, identity.

TEST(DatabaseTest, UseNamesTheDatabaseAsABracketedIdentifier) {
  // The server is told about "sales" at the start, so the first change succeeds and the second
  // name is unknown to it.
  MSTestServer server({"--database", "sales"});
  auto c = mstest::Connect(server);
  c->SetProp(prDatabase, Variant(std::string("sales")));
  EXPECT_EQ(c->GetDatabase(), "sales");
  // The login settings follow the change as well, which keeps them in step with the database the
  // session is using.
  EXPECT_EQ(c->GetTDSConnector()->GetSettings().Database, "sales");
  // A name that tries to leave its brackets stays one identifier; the
  // server does not know it, and the old database stays.
  try {
    // A closing bracket inside the name is doubled, so a]b is sent as [a]]b]. The server then
    // looks for a database with that odd name and answers 911, its number for a database that does
    // not exist.
    c->SetProp(prDatabase, Variant(std::string("a]b")));
    FAIL() << "no error";
  } catch (const ETDSError& e) {
    EXPECT_EQ(e.ErrorCode(), 911);
  }
  EXPECT_EQ(c->GetDatabase(), "sales");
  EXPECT_EQ(c->GetTDSConnector()->GetSettings().Database, "sales");
  // Read before the validity check below, because that check sends a batch of its own and would
  // become the last text.
  const std::vector<std::string> texts = server.BatchTexts(3);
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[texts.size() - 2], "USE [sales]");
  EXPECT_EQ(texts.back(), "USE [a]]b]");
  EXPECT_TRUE(c->CheckIsValid());
}

TEST(DatabaseTest, EmptyNameWhileConnectedIsRefused) {
  MSTestServer server;
  auto c = mstest::Connect(server);
  try {
    // An empty name means the default database. It is refused while connected, yet accepted after
    // Disconnect, when it merely affects the next login.
    c->SetProp(prDatabase, Variant(std::string()));
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Changing database name to default value is not allowed");
  }
  c->Disconnect();
  EXPECT_NO_THROW(c->SetProp(prDatabase, Variant(std::string())));
}

TEST(ConnectionTest, PingValidityAndDisconnect) {
  // Held by pointer so that the server can be stopped in the middle of the test while the
  // connection object lives on.
  auto server = std::make_unique<MSTestServer>();
  auto c = mstest::Connect(*server);
  EXPECT_NO_THROW(c->Ping());
  EXPECT_TRUE(c->CheckIsValid());
  const std::vector<std::string> texts = server->BatchTexts(3);
  // Ping runs a small query, while the validity check sends a batch that holds nothing but a
  // comment.
  EXPECT_EQ(texts[1], "SELECT 1");
  EXPECT_EQ(texts[2], "/* Check connection */");
  server.reset();  // the server goes away
  // A lost server makes the check answer false and clear IsValid; it does not raise. After
  // Disconnect it answers false in the same way.
  EXPECT_FALSE(c->CheckIsValid());
  EXPECT_FALSE(c->IsValid);
  c->Disconnect();
  EXPECT_FALSE(c->GetConnected());
  EXPECT_FALSE(c->CheckIsValid());
}

// A failed read or write, the server's close and a time-out each leave the
// connection broken: not connected, not valid, every later request refused
// before it reaches the network; a new Connect starts over.
struct BrokenCase {
  const char* Name;
  // Placed in a comment inside the SQL text, where the test server reads it and misbehaves on that
  // one request.
  const char* Fault;
  // Set as the connection time-out, which the timed-out case shows also limits the wait for a
  // batch's reply.
  int32_t TimeoutSeconds;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.Name; }

class BrokenConnectionTest : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenConnectionTest, TransportFailureMarksTheConnectionBroken) {
  MSTestServer server;
  auto c = mstest::NewConnection(server);
  c->SetProp(prConnectionTimeout, Variant(GetParam().TimeoutSeconds));
  c->Connect(std::string());
  EXPECT_FALSE(c->GetBroken());
  EXPECT_THROW(c->RunBatch(std::string("SELECT name FROM sys.objects /* tavrin:fault=") + GetParam().Fault + " */"),
               ETDSError);
  EXPECT_TRUE(c->GetBroken());
  EXPECT_FALSE(c->GetConnected());
  EXPECT_FALSE(c->IsValid);

  // Taken after the failed batch. The same count further down proves that neither the refused
  // batch nor the validity check reached the server.
  const size_t requests = server.BatchTexts().size();
  try {
    c->RunBatch("SELECT 1");
    FAIL() << "no exception";
  } catch (const ETDSError& e) {
    EXPECT_EQ(e.Message(), tdsmsg::SConnectionBroken);
  }
  EXPECT_FALSE(c->CheckIsValid());
  EXPECT_EQ(server.BatchTexts().size(), requests);

  // No Disconnect is needed first: Connect on a broken connection starts a new login and clears
  // the broken state.
  c->Connect(std::string());
  EXPECT_TRUE(c->GetConnected());
  EXPECT_FALSE(c->GetBroken());
  EXPECT_TRUE(c->CheckIsValid());
}

// The third case needs a delay longer than its 1-second time-out. The first two fail through the
// server's close, well inside their 5 seconds.
INSTANTIATE_TEST_SUITE_P(Cases, BrokenConnectionTest,
                         ::testing::Values(BrokenCase{"ClosedBeforeTheReply", "close-before-reply", 5},
                                           BrokenCase{"ClosedMidReply", "close-mid-reply", 5},
                                           BrokenCase{"TimedOut", "delay=2500", 1}),
                         tavrin::testing::NameFromLabel<&BrokenCase::Name>());

TEST(ConnectionTest, LastIdentity) {
  MSTestServer server;
  auto c = mstest::Connect(server);
  c->RunBatch("CREATE TABLE plain (v INT)");
  c->RunBatch("INSERT INTO plain (v) VALUES (1)");
  // An insert into a table without an identity column leaves the value at 0.
  EXPECT_EQ(c->GetLastIdentity(), 0);
  c->RunBatch("CREATE TABLE counted (id INT IDENTITY(1,1) PRIMARY KEY, v INT)");
  // Two inserts in one batch number their rows 1 and 2, and the last of them is reported.
  c->RunBatch("INSERT INTO counted (v) VALUES (1); INSERT INTO counted (v) VALUES (2)");
  EXPECT_EQ(c->GetLastIdentity(), 2);
  Variant v;
  c->GetProp(prLastInsertId, v);
  EXPECT_EQ(v.AsInt64(), 2);
}

TEST(ConnectionTest, InfoMessagesReachTheHandler) {
  MSTestServer server;
  auto c = mstest::Connect(server);
  struct Sink {
    std::vector<std::string> Texts;
    // The message arrives as an exception object that is handed over, not thrown, so RunBatch
    // returns normally.
    void On(Exception& E) { Texts.push_back(E.Message()); }
  } sink;
  c->OnInfoMessage = TInfoMessageProc::Bind<&Sink::On>(&sink);
  c->RunBatch("PRINT 'hello'");
  EXPECT_EQ(sink.Texts, std::vector<std::string>{"hello"});
  // An error in a batch raises, and the connection stays usable.
  EXPECT_THROW(c->RunBatch("SELECT * FROM nope"), ETDSError);
  EXPECT_NO_THROW(c->Ping());
}

// The limit applies to what the login proposes: 16385 and 32767 both go out as 16384, while 16384
// and 8192 are unchanged. The size is read from the login request in the server's log, not from
// the client.
TEST(ConnectionTest, PacketSizeIsProposedAtMost16384) {
  for (const auto& [asked, sent] : std::vector<std::pair<int32_t, int>>{{32767, 16384}, {16385, 16384},
                                                                         {16384, 16384}, {8192, 8192}}) {
    MSTestServer server;
    auto c = mstest::NewConnection(server);
    c->SetProp(prPacketSize, Variant(asked));
    c->Connect(std::string());
    const auto lines = server.LogLines({"\"event\": \"login7\""});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(mstest::JsonNumber(lines[0], "packet_size"), sent) << asked;
  }
}

// With the automatic provider the second login still sends "first", because the login data filled
// for the first connect is used again. With the direct provider it is filled anew and sends
// "second". A property changed between two connects therefore may not reach the server.
TEST(ConnectionTest, ReconnectRefillsTheLoginOnlyWithTheDirectProvider) {
  for (const TMSProvider provider : {prAuto, prDirect}) {
    MSTestServer server;
    auto c = mstest::NewConnection(server);
    c->SetProp(prProvider, Variant(static_cast<uint8_t>(provider)));
    c->SetProp(prApplicationName, Variant(std::string("first")));
    c->Connect(std::string());
    c->Disconnect();
    c->SetProp(prApplicationName, Variant(std::string("second")));
    c->Connect(std::string());
    const auto logins = server.LogLines({"\"event\": \"login7\""});
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(mstest::JsonText(logins[1], "appname"), provider == prDirect ? "second" : "first") << int(provider);
  }
}

TEST(ConnectionTest, ProviderChangeWhileConnectedLeavesItDisconnected) {
  MSTestServer server;
  auto c = mstest::Connect(server);
  // Changing the provider drops the connector altogether and does not reconnect. The validity
  // check has to cope with the null connector, and the next Connect has to create a new one.
  c->SetProp(prProvider, Variant(uint8_t{prDirect}));
  EXPECT_EQ(c->GetConnector(), nullptr);
  EXPECT_FALSE(c->GetConnected());
  EXPECT_FALSE(c->CheckIsValid());
  c->Connect(std::string());
  EXPECT_TRUE(c->GetConnected());
  EXPECT_NO_THROW(c->Ping());
}

TEST(ConnectionTest, AssignConnectSharesTheConnector) {
  MSTestServer server;
  auto a = mstest::Connect(server);
  TMSSQLConnection b;
  // Both objects now point at the same connector, so the batch run through b travels over the
  // login made by a. Ownership stays with a, which is why b reports that it does not own the
  // connector.
  b.AssignConnect(a.get());
  EXPECT_EQ(b.GetConnector(), a->GetConnector());
  EXPECT_TRUE(b.GetConnected());
  EXPECT_FALSE(b.GetOwnsConnector());
  b.RunBatch("SELECT 1");
  // Disconnecting the sharer leaves the owner's link alone.
  b.Disconnect();
  EXPECT_NO_THROW(a->Ping());
  b.AssignConnect(nullptr);
}

// ---------------------------------------------------------------------------
// Failures.

struct CancelSink {
  int Calls = 0;
  void On(Exception&, bool& Fail, bool&, bool&, int32_t, TConnLostCause&) {
    ++Calls;
    // Clearing the flag tells the connection not to raise the original error. Connect still does
    // not return normally: it raises ETDSCancelled.
    Fail = false;
  }
};

TEST(ConnectFailureTest, WrongPasswordRaisesTheLoginError) {
  MSTestServer server;
  auto c = mstest::NewConnection(server);
  c->SetProp(prPassword, Variant(std::string("wrong")));
  try {
    c->Connect(std::string());
    FAIL() << "no error";
  } catch (const ETDSError& e) {
    // 18456 is SQL Server's number for a failed login, and 14 is its severity.
    EXPECT_EQ(e.ErrorCode(), 18456);
    EXPECT_EQ(e.SeverityClass, 14);
    EXPECT_NE(e.Message().find("Login failed for user 'sa'."), std::string::npos);
    // The password used here is the word "wrong", so this makes sure it does not leak into the
    // message.
    EXPECT_EQ(e.Message().find("wrong"), std::string::npos);
  }
  EXPECT_FALSE(c->GetConnected());
  // The connector outlives the failed login, but its network link must be gone.
  EXPECT_EQ(c->GetTDSConnector()->GetProtocol().GetVio(), nullptr);
}

TEST(ConnectFailureTest, CancellingHandlerYieldsTheCancelledError) {
  MSTestServer server;
  // A server error during the login, and a transport failure (nobody listens).
  for (int variant = 0; variant < 2; ++variant) {
    auto c = mstest::NewConnection(server);
    if (variant == 0) {
      c->SetProp(prPassword, Variant(std::string("wrong")));
    } else {
      // Port 1 makes the connect itself fail, so this variant never gets as far as a server error.
      c->SetProp(prPort, Variant(int32_t{1}));
    }
    CancelSink sink;
    c->OnError = TErrorProc::Bind<&CancelSink::On>(&sink);
    bool cancelled = false;
    try {
      c->Connect(std::string());
    } catch (const ETDSCancelled& e) {
      // This handler has to stand before the general one, since handlers are tried in order and
      // the other would report the expected error as a failure.
      cancelled = true;
      EXPECT_NE(e.Message().find("cancelled"), std::string::npos);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "other error: " << e.what();
    }
    EXPECT_TRUE(cancelled) << variant;
    EXPECT_GE(sink.Calls, 1);
    EXPECT_FALSE(c->GetConnected());
  }
}

TEST(ConnectFailureTest, UnreachableServerIsATransportError) {
  MSTestServer server;
  auto c = mstest::NewConnection(server);
  c->SetProp(prPort, Variant(int32_t{1}));
  try {
    c->Connect(std::string());
    FAIL();
  } catch (const ETDSError& e) {
    // No server answered, so there is no server error number; the transport's own code is the one
    // that is set. A refused login is the other way to fail and carries 18456 in ErrorCode.
    EXPECT_EQ(e.ErrorCode(), 0);
    EXPECT_NE(e.TDSErrorCode, 0);
  }
  EXPECT_FALSE(c->GetConnected());
}

TEST(ConnectFailureTest, LoginTheServerNeverAnswersNamesTheTimeOut) {
  // A listener that never accepts: the kernel completes the handshake, and
  // the login's request waits for an answer that does not come.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind. getsockname then writes the
  // chosen port back into the same structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);

  // Supplies the usual login settings through NewConnection; the port is then pointed at the
  // silent listener instead.
  MSTestServer server;
  auto c = mstest::NewConnection(server);
  c->SetProp(prPort, Variant(static_cast<int32_t>(ntohs(a.sin_port))));
  c->SetProp(prConnectionTimeout, Variant(int32_t{1}));
  try {
    c->Connect(std::string());
    FAIL() << "no exception";
  } catch (const ETDSError& e) {
    // The message names the time-out in seconds, here the 1 set above, in place of a general
    // transport error.
    EXPECT_EQ(e.Message(), Format(SLoginTimeout, 1));
    EXPECT_NE(e.TDSErrorCode, 0);
  }
  EXPECT_FALSE(c->GetConnected());
  ::close(listener);
}

// ---------------------------------------------------------------------------
// TLS settings.

class TLSSettingsTest : public mstest::TLSEngineSuite {};

// Two checks have to pass together. The name in the certificate is compared with the configured
// host name, or with the address connected to if none is set, and a pinned file has to match the
// server's certificate. "localhost" therefore connects alone or with leaf.pem, but fails with
// other.pem although the name is right.
TEST_F(TLSSettingsTest, HostNameAndPinnedCertificateAreChecked) {
  MSTestServer server({"--encryption", "1", "--cert", Certs->File("leaf.pem"), "--key", Certs->File("leaf.key")});
  struct Case {
    const char* HostName;
    std::string Pin;
    bool Connects;
    const char* Why;  // expected in the message when it fails (TLS failures share one text)
  };
  const std::vector<Case> cases = {
      {"", "", false, ""},  // 127.0.0.1 is not in the certificate
      {"localhost", "", true, ""},
      {"other.example", "", false, ""},
      {"localhost", Certs->File("leaf.pem"), true, ""},
      {"localhost", Certs->File("other.pem"), false, ""},
      {"localhost", Certs->File("missing.pem"), false, "cannot be read"},
  };
  for (const Case& k : cases) {
    auto c = mstest::NewConnection(server);
    c->SetProp(prEncrypt, Variant(true));
    c->SetProp(prHostNameInCertificate, Variant(std::string(k.HostName)));
    c->SetProp(prServerCertificate, Variant(k.Pin));
    try {
      c->Connect(std::string());
      EXPECT_TRUE(k.Connects) << k.HostName << " " << k.Pin;
      // Sends a request over the encrypted link, so the case covers more than the handshake.
      c->Ping();
    } catch (const ETDSError& e) {
      EXPECT_FALSE(k.Connects) << k.HostName << " " << k.Pin << ": " << e.Message();
      // An empty expected text is found in any message, so this line tests something just for the
      // pin file that cannot be read.
      EXPECT_NE(e.Message().find(k.Why), std::string::npos) << e.Message();
      EXPECT_EQ(e.TDSErrorCode, -1);
    }
  }
  // The unreadable pin stopped the connect before anything was sent.
  EXPECT_EQ(server.CountNow({"\"event\": \"connect\""}), 5u);
}

}  // namespace
}  // namespace tavrin

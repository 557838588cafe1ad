// The TDS connector: server texts and ports, the Browser reply reader and
// the Browser lookup against the test server's responder (normal, silent,
// answering from another address), the login settings, the routing
// reconnect, the error and message callbacks, copies for other threads and
// the spare connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/rtl_exception.h"
#include "mssql/ms_connection.h"
#include "mssql/tds_connector.h"
#include "mssql/tds_error.h"
#include "mssql_test_support.h"
#include "param_names.h"

namespace tavrin {
namespace {

using mstest::MSTestServer;
using mstest::TestMSConnection;

// ---------------------------------------------------------------------------
// Server texts.

struct AddressCase {
  const char* Host;
  const char* Instance;
  // This is the port a case expects back when the texts give no usable one, as in "db1,x" with
  // 1600.
  int32_t DefaultPort;
  const char* WantHost;
  const char* WantInstance;
  int32_t WantPort;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it
// the struct would be shown as raw bytes.
void PrintTo(const AddressCase& c, std::ostream* os) {
  *os << c.Host << ", instance \"" << c.Instance << "\", port " << c.DefaultPort;
}

// The body is empty because the class only carries the parameter type. The plain TEST further down
// shares its name without a clash, since the parameterized suite is registered as
// "Texts/ServerAddressTest".
class ServerAddressTest : public ::testing::TestWithParam<AddressCase> {};

// Parsing is checked purely as text: "(local)" and "." must come out unchanged, because turning
// them into "localhost" is the separate job of MapLocalHost.
TEST_P(ServerAddressTest, HostInstanceAndPort) {
  const AddressCase& c = GetParam();
  const TTDSServerAddress a = ParseServerAddress(c.Host, c.Instance, c.DefaultPort);
  EXPECT_EQ(a.Host, c.WantHost);
  EXPECT_EQ(a.Instance, c.WantInstance);
  EXPECT_EQ(a.Port, c.WantPort);
}

// Blanks around host, instance and port are dropped, and the "tcp:" prefix is matched without
// regard to case. A comma part in the instance displaces the host's own port even if it can't be
// read: "db1,1500" with "SQLEXPRESS,x" gives 1433, not 1500. A default of 0 is passed through as
// 0, so the caller can tell that no port was given.
INSTANTIATE_TEST_SUITE_P(
    Texts, ServerAddressTest,
    ::testing::Values(AddressCase{"tcp:db1,1500", "", 1433, "db1", "", 1500},
                      AddressCase{"TCP:db1,1500", "", 1433, "db1", "", 1500},
                      AddressCase{"db1,1500", "", 1433, "db1", "", 1500},
                      AddressCase{"tcp:db1", "", 1433, "db1", "", 1433},
                      AddressCase{" db1 , 1500 ", "", 1433, "db1", "", 1500},
                      AddressCase{"my-host.example.com,2000", "", 1433, "my-host.example.com", "", 2000},
                      AddressCase{"127.0.0.1,1501", "", 1433, "127.0.0.1", "", 1501},
                      AddressCase{"db1,x", "", 1600, "db1", "", 1600},
                      // "tcp" without its colon names a host; symbols first leave the text alone
                      AddressCase{"tcp,1500", "", 1433, "tcp,1500", "", 1433},
                      AddressCase{"(local)", "", 1433, "(local)", "", 1433},
                      AddressCase{".", "", 1433, ".", "", 1433},
                      AddressCase{"::1", "", 1433, "::1", "", 1433},
                      // the instance's own port
                      AddressCase{"db1", "SQLEXPRESS,1600", 1433, "db1", "SQLEXPRESS", 1600},
                      AddressCase{"db1", " SQLEXPRESS , 1600 ", 1433, "db1", "SQLEXPRESS", 1600},
                      AddressCase{"db1,1500", "SQLEXPRESS,x", 1433, "db1", "SQLEXPRESS", 1433},
                      AddressCase{"db1", "SQLEXPRESS", 0, "db1", "SQLEXPRESS", 0}),
    tavrin::testing::NameFromLabelAndIndex<&AddressCase::Host>());

// The match covers the whole text and ignores case. Near misses such as ".." and "(local" have to
// pass through untouched, or a real host name could be redirected to this machine.
TEST(ServerAddressTest, LocalNamesMapToLocalhost) {
  for (const char* t : {"(local)", "(LOCAL)", "(Local)", "."}) EXPECT_EQ(MapLocalHost(t), "localhost") << t;
  for (const char* t : {"db1", "..", "(local", "localhost"}) EXPECT_EQ(MapLocalHost(t), t) << t;
}

// ---------------------------------------------------------------------------
// Browser replies.

const char* const kRecord = "ServerName;DB1;InstanceName;SQLEXPRESS;IsClustered;No;Version;15.0.2000.5;tcp;49172;;";

struct ReplyCase {
  // A std::string rather than a pointer, because some cases join two records at run time.
  std::string Text;
  const char* Instance;
  int32_t WantPort;
};

// The reply text is left out, so a failure message names only the instance that was asked for.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << "instance " << c.Instance; }

class BrowserReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// A result of 0 means that no TCP port was found for the instance; it isn't an error by itself.
TEST_P(BrowserReplyTest, PortOfTheInstance) {
  EXPECT_EQ(FindInstancePort(GetParam().Text, GetParam().Instance), GetParam().WantPort);
}

// In a full record, split at the semicolons, the instance name is the fourth part, "tcp" the ninth
// and the port the tenth. The short record has "tcp" as its fifth part and yields 0, so finding
// the word somewhere in the record isn't enough. With two records joined, "a" must give 1111 and
// "SQLEXPRESS" 49172, which shows that a port is taken from the record that holds the name.
INSTANTIATE_TEST_SUITE_P(
    Replies, BrowserReplyTest,
    ::testing::Values(
        ReplyCase{kRecord, "SQLEXPRESS", 49172}, ReplyCase{kRecord, "sqlexpress", 49172},
        ReplyCase{kRecord, "OTHER", 0},
        // the second of two records
        ReplyCase{std::string("ServerName;DB1;InstanceName;A;IsClustered;No;Version;15.0;tcp;1111;;") + kRecord,
                  "SQLEXPRESS", 49172},
        ReplyCase{std::string("ServerName;DB1;InstanceName;A;IsClustered;No;Version;15.0;tcp;1111;;") + kRecord, "a",
                  1111},
        // not over TCP, or too few parts
        ReplyCase{"ServerName;DB1;InstanceName;SQLEXPRESS;IsClustered;No;Version;15.0;np;\\\\DB1\\pipe;;",
                  "SQLEXPRESS", 0},
        ReplyCase{"ServerName;DB1;InstanceName;SQLEXPRESS;tcp;1234;;", "SQLEXPRESS", 0},
        ReplyCase{"", "SQLEXPRESS", 0}));

// The name and "tcp" both match here, so the search gets as far as converting "12x4". A damaged
// port is reported by an exception, unlike a missing one, which gives 0.
TEST(BrowserReplyTest, PortThatIsNoNumberRaisesConversionError) {
  EXPECT_THROW(
      FindInstancePort("ServerName;DB1;InstanceName;SQLEXPRESS;IsClustered;No;Version;1;tcp;12x4;;", "SQLEXPRESS"),
      EConvertError);
}

// ---------------------------------------------------------------------------
// Login settings.

std::unique_ptr<TestMSConnection> Unconnected(const std::string& Server) {
  // Nothing is opened here; the properties are just enough to build a connector from. Callers pass
  // the connector a raw pointer to this object and declare the connection first, so it is
  // destroyed after the connector.
  auto c = std::make_unique<TestMSConnection>();
  c->SetProp(prServer, Variant(Server));
  c->SetProp(prUsername, Variant(std::string("u")));
  c->SetProp(prPassword, Variant(std::string("p")));
  return c;
}

struct SettingsCase {
  const char* Server;
  int32_t Port;  // prPort; 0 leaves the default
  const char* WantHost;
  // For a text without a port and with prPort unset, this is the standard SQL Server port 1433.
  int32_t WantPort;
  const char* WantInstance;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.Server << ", port " << c.Port; }

class LoginSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

// No connection is made: host, port and instance are already settled when the constructor returns.
// The elapsed time is the evidence that no lookup took place, since the port alone could also come
// from a fallback.
TEST_P(LoginSettingsTest, ServerTextGivesHostAndPortWithoutBrowser) {
  const SettingsCase& k = GetParam();
  auto c = Unconnected(k.Server);
  c->BrowserPort = 9;  // discard: a lookup would time out and fall back
  if (k.Port != 0) c->SetProp(prPort, Variant(k.Port));
  // The clock starts right before the constructor because a Browser lookup, when one is needed,
  // happens inside it.
  const auto t0 = std::chrono::steady_clock::now();
  TTDS7Connector connector(c.get(), c->BrowserPort);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(connector.GetSettings().Server, k.WantHost);
  EXPECT_EQ(connector.GetSettings().Port, k.WantPort);
  EXPECT_EQ(connector.GetSettings().InstanceName, k.WantInstance);
  // The limit matches the lower bound that BrowserLookupTest sets for a silent responder, so a
  // lookup that had to time out would exceed it.
  EXPECT_LT(waited, std::chrono::milliseconds(900)) << "no Browser lookup expected";
}

// A known port makes the lookup unnecessary, whether it comes from prPort ("db1\SQLEXPRESS" with
// 1500) or follows the instance name ("db1\SQLEXPRESS,1600"). The instance name is still kept in
// the settings in both cases.
INSTANTIATE_TEST_SUITE_P(Texts, LoginSettingsTest,
                         ::testing::Values(SettingsCase{"(local)", 0, "localhost", 1433, ""},
                                           SettingsCase{"(LOCAL)", 0, "localhost", 1433, ""},
                                           SettingsCase{".", 0, "localhost", 1433, ""},
                                           SettingsCase{"tcp:db1,1500", 0, "db1", 1500, ""},
                                           SettingsCase{"db1,1500", 0, "db1", 1500, ""},
                                           SettingsCase{"db1\\SQLEXPRESS", 1500, "db1", 1500, "SQLEXPRESS"},
                                           SettingsCase{"db1\\SQLEXPRESS,1600", 0, "db1", 1600, "SQLEXPRESS"}),
    tavrin::testing::NameFromLabelAndIndex<&SettingsCase::Server>());

TEST(LoginSettingsTest, OptionsReachTheSettings) {
  ::setenv("USERDOMAIN", "CORP", 1);
  auto c = Unconnected("db1");
  c->SetProp(prApplicationName, Variant(std::string("app")));
  // The enum is stored as a byte, so it is cast before it goes into the Variant.
  c->SetProp(prApplicationIntent, Variant(static_cast<uint8_t>(aiReadOnly)));
  c->SetProp(prTrustServerCertificate, Variant(true));
  c->SetProp(prTrustSelfSignedCertificate, Variant(true));
  c->SetProp(prMultipleActiveResultSets, Variant(true));
  c->SetProp(prCharset, Variant(std::string("cp1251")));
  c->SetProp(prHostNameInCertificate, Variant(std::string("db.example.com")));
  c->SetProp(prServerCertificate, Variant(std::string("/etc/pinned.pem")));
  c->SetProp(prDatabase, Variant(std::string("sales")));
  // The constructor copies the options and reads USERDOMAIN, so the variable can be removed right
  // afterwards. Properties must be set before this point to be seen by the checks below.
  TTDS7Connector connector(c.get());
  ::unsetenv("USERDOMAIN");
  const TTDSConnectionSettings& s = connector.GetSettings();
  EXPECT_EQ(s.UserName, "u");
  EXPECT_EQ(s.Password, "p");
  EXPECT_EQ(s.ApplicationName, "app");
  EXPECT_EQ(s.Database, "sales");
  // The domain comes from the environment variable set above, not from a connection property.
  EXPECT_EQ(s.Domain, "CORP");
  EXPECT_TRUE(s.ReadOnlyIntent);
  EXPECT_TRUE(s.TrustServerCertificate);
  EXPECT_TRUE(s.TrustSelfSignedCertificate);
  EXPECT_TRUE(s.MultipleActiveResultSets);
  // prAuthentication was not set, so this checks the default: a login with user name and password.
  EXPECT_FALSE(s.IntegratedSecurity);
  EXPECT_EQ(s.Charset, "cp1251");
  EXPECT_EQ(s.HostNameInCertificate, "db.example.com");
  EXPECT_EQ(s.ServerCertificate, "/etc/pinned.pem");
}

// The refusal comes from the constructor, before any network traffic, so no server is needed.
TEST(LoginSettingsTest, WindowsAuthenticationIsRefusedWhenTheConnectorIsMade) {
  auto c = Unconnected("db1");
  // The value 0 selects Windows Authentication, as the expected error text shows.
  c->SetProp(prAuthentication, Variant(static_cast<uint8_t>(0)));
  try {
    TTDS7Connector connector(c.get());
    // Without this the test would pass if the constructor threw nothing. FAIL records the failure
    // and returns from the test.
    FAIL() << "no error";
  } catch (const Exception& e) {
    // The whole text is compared letter by letter, so a change to the message has to be made here
    // too.
    EXPECT_EQ(e.Message(), "Windows Authentication is not supported under non Windows enviroinment");
  }
}

// ---------------------------------------------------------------------------
// Browser lookup against the test server's responder.

struct BrowserCase {
  const char* Mode;
  const char* Server;  // instance part asked; %s replaced by nothing
  // True expects the test server's own port; false expects the fallback to 1433.
  bool Found;
};

void PrintTo(const BrowserCase& c, std::ostream* os) { *os << c.Mode << ' ' << c.Server; }

class BrowserLookupTest : public ::testing::TestWithParam<BrowserCase> {};

TEST_P(BrowserLookupTest, PortFromTheResponder) {
  const BrowserCase& k = GetParam();
  MSTestServer server({"--browser-mode", k.Mode}, true);
  // This stops the test early if there is no responder, as the later checks would then say nothing
  // about the lookup.
  ASSERT_GT(server.BrowserPort(), 0);
  auto c = Unconnected(k.Server);
  const auto t0 = std::chrono::steady_clock::now();
  TTDS7Connector connector(c.get(), server.BrowserPort());
  const auto waited = std::chrono::steady_clock::now() - t0;
  // A failed lookup isn't an error for the constructor: it leaves the default port and lets the
  // caller go on.
  EXPECT_EQ(connector.GetSettings().Port, k.Found ? server.Port() : 1433);
  // The logged request proves that a question was really sent. Without this check, a connector
  // that skipped the lookup would also pass the cases that expect 1433.
  EXPECT_GE(server.LogLines({"\"browser_request\""}).size(), 1u);
  // With no answer the connector has to wait out its timeout, so a quick return would mean that it
  // gave up too early.
  if (std::string(k.Mode) == "silent") {
    EXPECT_GE(waited, std::chrono::milliseconds(900));
  }
}

// The instance name is matched without regard to case, and local names are mapped before the
// request is sent. In "wrong-source" an answer does arrive, but from an address that wasn't asked,
// so it must be ignored and the port stays 1433. The same server text occurs under several modes,
// which is why the test names also carry an index.
INSTANTIATE_TEST_SUITE_P(Modes, BrowserLookupTest,
                         ::testing::Values(BrowserCase{"normal", "127.0.0.1\\SQLEXPRESS", true},
                                           BrowserCase{"normal", "127.0.0.1\\sqlExpress", true},
                                           BrowserCase{"normal", "(local)\\SQLEXPRESS", true},
                                           BrowserCase{"normal", ".\\SQLEXPRESS", true},
                                           BrowserCase{"normal", "127.0.0.1\\OTHER", false},
                                           BrowserCase{"silent", "127.0.0.1\\SQLEXPRESS", false},
                                           BrowserCase{"wrong-source", "127.0.0.1\\SQLEXPRESS", false}),
    tavrin::testing::NameFromLabelAndIndex<&BrowserCase::Server>());

TEST(BrowserLookupTest, NamedInstanceConnectsThroughTheBrowser) {
  MSTestServer server({}, true);
  for (const char* text : {"127.0.0.1\\SQLEXPRESS", "(local)\\sqlexpress", ".\\SQLEXPRESS"}) {
    auto c = mstest::Connect(server, text);
    EXPECT_TRUE(c->GetConnected()) << text;
    EXPECT_EQ(c->GetTDSConnector()->GetSettings().Port, server.Port()) << text;
    // The expected name is the part after the backslash exactly as typed: "(local)\sqlexpress"
    // must keep "sqlexpress" in lower case.
    EXPECT_EQ(c->GetTDSConnector()->GetSettings().InstanceName, std::string(text).substr(std::string(text).find('\\') + 1));
    c->Disconnect();
  }
}

// The port is given in two ways, first inside the server text and then through prPort next to an
// instance name. The second is the stronger case, because an instance name without a port would
// start a lookup.
TEST(BrowserLookupTest, ExplicitPortSkipsTheBrowser) {
  MSTestServer server({}, true);
  auto c = mstest::Connect(server, "tcp:127.0.0.1," + std::to_string(server.Port()));
  EXPECT_TRUE(c->GetConnected());
  auto d = mstest::NewConnection(server, "127.0.0.1\\SQLEXPRESS");
  d->SetProp(prPort, Variant(static_cast<int32_t>(server.Port())));
  d->Connect(std::string());
  EXPECT_TRUE(d->GetConnected());
  // Counted after both connections are up, so a request made by either of them would be included.
  EXPECT_EQ(server.CountNow({"\"browser_request\""}), 0u);
}

// ---------------------------------------------------------------------------
// Routing.

TEST(RoutingTest, OneReconnectToTheRoutedListener) {
  // The target has to start first because its port is part of the router's command line.
  MSTestServer target;
  MSTestServer router({"--route", "127.0.0.1:" + std::to_string(target.Port())});
  // The router accepts the same login: both servers get the same password.
  auto c = std::make_unique<TestMSConnection>();
  c->SetProp(prUsername, Variant(std::string("sa")));
  c->SetProp(prServer, Variant(std::string("127.0.0.1")));
  c->SetProp(prPort, Variant(static_cast<int32_t>(router.Port())));
  c->SetProp(prPassword, Variant(target.Password));
  // Checked before connecting, so that differing passwords show up here and not as a puzzling
  // login failure on one of the two servers.
  ASSERT_EQ(router.Password, target.Password);
  c->Connect(std::string());
  ASSERT_TRUE(c->GetConnected());
  TTDS7Connector& k = *c->GetTDSConnector();
  // One login went to the router and one to the target.
  EXPECT_EQ(k.GetLoginCount(), 2);
  EXPECT_EQ(k.GetSettings().Server, "127.0.0.1");
  // Following the route replaces the port in the settings, so they describe the server in use and
  // not the one first asked for.
  EXPECT_EQ(k.GetSettings().Port, target.Port());
  EXPECT_EQ(router.LogLines({"\"event\": \"login\"", "routed_to"}).size(), 1u);
  EXPECT_EQ(target.LogLines({"\"event\": \"login\"", "\"ok\": true"}).size(), 1u);
  // The session set-up ran on the routed connection.
  EXPECT_FALSE(target.BatchTexts(1).empty());
  // The router must see the login and nothing more; a request in its log would mean that work was
  // sent over the old connection.
  EXPECT_EQ(router.CountNow({"\"event\": \"request\""}), 0u);
}

// The servers form a chain: first routes to second, and second routes to last. The connector may
// follow one step, so it logs in twice and must not contact the third server.
TEST(RoutingTest, ASecondRoutingAnswerIsNotFollowed) {
  MSTestServer last;
  MSTestServer second({"--route", "127.0.0.1:" + std::to_string(last.Port())});
  MSTestServer first({"--route", "127.0.0.1:" + std::to_string(second.Port())});
  auto c = mstest::NewConnection(first);
  // Only ETDSError is accepted here; another kind of exception would still fail the test. The
  // checks after the block hold whether or not Connect succeeded.
  try {
    c->Connect(std::string());
  } catch (const ETDSError&) {
    // The second router answers only logins; what follows may fail.
  }
  EXPECT_EQ(c->GetTDSConnector()->GetLoginCount(), 2);
  EXPECT_EQ(second.LogLines({"\"event\": \"login\""}).size(), 1u);
  EXPECT_EQ(last.CountNow({"\"event\": \"connect\""}), 0u);
}

// ---------------------------------------------------------------------------
// Server errors, messages and transport failures.

TTDSServerErrorContext Msg(int32_t Number, uint8_t Class, const char* Text, uint8_t State = 1, int32_t Line = 1) {
  TTDSServerErrorContext m;
  m.Number = Number;
  m.Class = Class;
  m.Message = Text;
  m.State = State;
  m.LineNumber = Line;
  // The server and procedure names are fixed, so tests can check whether they were carried over or
  // dropped.
  m.ServerName = "srv";
  m.ProcName = "proc";
  return m;
}

// Records what the connection's events deliver and can play a handler that tries to cancel an
// error. The callbacks are bound to this object's address, so it must not be moved or destroyed
// while events can still be raised.
struct Handlers {
  std::vector<std::string> Infos;
  int Errors = 0;
  bool Cancel = false;
  void OnInfo(Exception& E) { Infos.push_back(E.Message()); }
  void OnError(Exception&, bool& Fail, bool&, bool&, int32_t, TConnLostCause&) {
    ++Errors;
    // Clearing Fail is how a handler asks for the error not to be raised. The other flags keep the
    // values the caller gave them.
    if (Cancel) Fail = false;
  }
  void Install(TCRConnection& C) {
    C.OnInfoMessage = TInfoMessageProc::Bind<&Handlers::OnInfo>(this);
    C.OnError = TErrorProc::Bind<&Handlers::OnError>(this);
  }
};

// Three messages lead to one handler call and one exception. Number, state, class and line come
// from "first", while the text joins all three in reverse order. "second" has class 10 and would
// be information on its own, but next to real errors it becomes part of the exception text and the
// info handler isn't called.
TEST(ServerErrorTest, ErrorsOfOneReplyBecomeOneExceptionNewestFirst) {
  auto c = Unconnected("db1");
  Handlers h;
  h.Install(*c);
  TTDS7Connector k(c.get());
  // The line number 0x10007 is 65543; keeping only its low 16 bits leaves 7.
  const std::vector<TTDSServerErrorContext> msgs = {Msg(50001, 16, "first", 3, 0x10007), Msg(50002, 10, "second"),
                                                    Msg(50003, 14, "third")};
  try {
    k.HandleServerErrors(msgs, nullptr);
    FAIL() << "no error";
  } catch (const ETDSError& e) {
    EXPECT_EQ(e.ErrorCode(), 50001);
    EXPECT_EQ(e.State, 3);
    EXPECT_EQ(e.SeverityClass, 16);
    EXPECT_EQ(e.LineNumber, 7);  // the low 16 bits
    EXPECT_EQ(e.ServerName, "srv");
    EXPECT_EQ(e.ProcName, "proc");
    // Zero here means that the error came from the server. For a failed link it is the other way
    // round: this field is filled and ErrorCode() is 0.
    EXPECT_EQ(e.TDSErrorCode, 0);
    EXPECT_EQ(e.ErrorSource, 1);
    EXPECT_EQ(e.Message(), "third\r\nsecond\r\nfirst");
  }
  EXPECT_EQ(h.Errors, 1);
  EXPECT_TRUE(h.Infos.empty());
}

// Class 10 is the highest that still counts as information, so these calls must return normally
// and leave the error handler alone.
TEST(ServerErrorTest, MessagesOfClassTenAndBelowGoToTheInfoHandlerOnly) {
  auto c = Unconnected("db1");
  Handlers h;
  h.Install(*c);
  TTDS7Connector k(c.get());
  EXPECT_NO_THROW(k.HandleServerErrors({Msg(0, 10, "ten")}, nullptr));
  // Messages handled together make one event, not two: "a" and "b" arrive as "b\r\na".
  EXPECT_NO_THROW(k.HandleServerErrors({Msg(0, 0, "a"), Msg(0, 10, "b")}, nullptr));
  EXPECT_NO_THROW(k.HandleInfoMessage(Msg(5701, 0, "changed")));
  EXPECT_EQ(h.Infos, (std::vector<std::string>{"ten", "b\r\na", "changed"}));
  EXPECT_EQ(h.Errors, 0);
  // Without a handler nothing happens either.
  auto d = Unconnected("db1");
  TTDS7Connector k2(d.get());
  EXPECT_NO_THROW(k2.HandleServerErrors({Msg(0, 10, "ten")}, nullptr));
}

struct FailureCase {
  int32_t Code;
  bool HandlerCancels;
  bool Raises;
  // True when the exception must be an ETDSCancelled and not just an ETDSError.
  bool Cancelled;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << "code " << c.Code << (c.HandlerCancels ? ", handler cancels" : "");
}

class ConnectionFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Callers may rely on RaiseConnectionError not returning after a real failure. A handler that
// clears Fail changes the class of the exception but can't suppress it, so code after the call
// won't carry on with a dead link.
TEST_P(ConnectionFailureTest, HandlerNeverTurnsAFailureIntoSuccess) {
  const FailureCase& f = GetParam();
  auto c = Unconnected("db1");
  Handlers h;
  h.Install(*c);
  h.Cancel = f.HandlerCancels;
  TTDS7Connector k(c.get());
  bool raised = false, cancelled = false;
  try {
    k.RaiseConnectionError(f.Code, "link down", nullptr);
  } catch (const ETDSError& e) {
    raised = true;
    // ETDSCancelled is caught as an ETDSError too, so the class has to be asked for at run time to
    // tell them apart.
    cancelled = e.InheritsFrom(ETDSCancelled::StaticClassInfo());
    EXPECT_EQ(e.TDSErrorCode, f.Code);
    EXPECT_EQ(e.ErrorCode(), 0);
    // Only a part of the message is compared, which leaves room for other text around it.
    EXPECT_NE(e.Message().find("link down"), std::string::npos);
  }
  EXPECT_EQ(raised, f.Raises);
  EXPECT_EQ(cancelled, f.Cancelled);
  // Code 0 isn't a failure: the text goes to the info handler and the call returns.
  if (f.Code == 0) {
    EXPECT_EQ(h.Infos, std::vector<std::string>{"link down"});
  }
}

// With code -1 and a cancelling handler, the error is raised as ETDSCancelled; with the same code
// and a passive handler, it is raised as a plain ETDSError.
INSTANTIATE_TEST_SUITE_P(Codes, ConnectionFailureTest,
                         ::testing::Values(FailureCase{0, false, false, false}, FailureCase{-1, false, true, false},
                                           FailureCase{10054, false, true, false},
                                           FailureCase{-1, true, true, true}, FailureCase{10054, true, true, true}));

// The same rule holds for errors sent by the server. Only ETDSCancelled is caught, so a plain
// ETDSError would leave the test and fail it, and the server's number and class must survive the
// change of type.
TEST(ServerErrorTest, CancellingHandlerOnServerErrorsYieldsCancelledError) {
  auto c = Unconnected("db1");
  Handlers h;
  h.Install(*c);
  h.Cancel = true;
  TTDS7Connector k(c.get());
  try {
    k.HandleServerErrors({Msg(208, 16, "Invalid object name 'x'.")}, nullptr);
    FAIL() << "a handled failure returned normally";
  } catch (const ETDSCancelled& e) {
    EXPECT_EQ(e.ErrorCode(), 208);
    EXPECT_EQ(e.SeverityClass, 16);
    EXPECT_NE(e.Message().find("Invalid object name 'x'."), std::string::npos);
  }
}

TEST(ErrorCopyTest, CopiesForAnotherThread) {
  ETDSError e(Msg(50001, 16, "boom", 2, 9));
  e.TDSErrorCode = 7;
  // The result is a separate heap object owned by the caller, so it doesn't depend on the lifetime
  // of the original.
  const std::unique_ptr<Exception> copy = ETDSError::CreateError(e);
  // This must stop the test on failure, because the static_cast below doesn't check the type.
  ASSERT_TRUE(copy->InheritsFrom(ETDSError::StaticClassInfo()));
  const auto& t = static_cast<const ETDSError&>(*copy);
  EXPECT_EQ(t.Message(), "boom");
  EXPECT_EQ(t.ErrorCode(), 50001);
  EXPECT_EQ(t.TDSErrorCode, 7);
  EXPECT_EQ(t.ErrorSource, 1);
  EXPECT_EQ(t.ServerName, "");
  EXPECT_EQ(t.State, 0);
  EXPECT_EQ(t.LineNumber, 0);

  // An exception of another kind keeps its text and isn't turned into an ETDSError.
  const std::unique_ptr<Exception> plain = ETDSError::CreateError(EConvertError("bad"));
  EXPECT_FALSE(plain->InheritsFrom(ETDSError::StaticClassInfo()));
  EXPECT_EQ(plain->Message(), "bad");

  auto c = Unconnected("db1");
  TTDS7Connector k(c.get());
  EXPECT_TRUE(k.CreateError(e)->InheritsFrom(ETDSError::StaticClassInfo()));
}

// ---------------------------------------------------------------------------
// Versions and the spare connection.

TEST(ConnectorTest, ServerInformationAndProtocolVersion) {
  MSTestServer server({"--server-version", "15.0.4000"});
  auto c = mstest::Connect(server);
  TTDS7Connector& k = *c->GetTDSConnector();
  EXPECT_EQ(k.ServerProgName, "Microsoft SQL Server");
  EXPECT_EQ(k.ServerMajorVersion, 15);
  EXPECT_TRUE(k.ServerMajorAbove8());
  EXPECT_EQ(c->GetServerVersion(), k.ServerVersionText);
  EXPECT_EQ(c->GetServerVersionFull(), "Microsoft SQL Server " + k.ServerVersionText);
  // The client version is the TDS protocol version, not that of a library; its major part is
  // checked on the next line.
  EXPECT_EQ(c->GetClientVersion(), "7.4");
  EXPECT_EQ(k.GetProtocolMajorVersion(), 7);
  // The low 24 bits of the collation the server reports (09 04 D0 00).
  EXPECT_EQ(c->LocaleIdentifier, 0xD00409);
}

TEST(ConnectorTest, SpareConnectionIsKeptOnlyWhileTheMainOneIsBusy) {
  MSTestServer server;
  auto c = mstest::Connect(server);
  c->SetProp(prMultipleConnections, Variant(true));
  TTDS7Connector& k = *c->GetTDSConnector();
  // The property was set after connecting, so this checks that the change reaches a connector that
  // already exists.
  EXPECT_TRUE(k.GetMultipleConnections());
  std::unique_ptr<TCRConnection> spare = k.AcquireSpareConnection();
  ASSERT_NE(spare, nullptr);
  ASSERT_TRUE(spare->InheritsFrom(TMSSQLConnection::StaticClassInfo()));
  // The spare takes over the main connection's port but isn't opened; connecting it is left to
  // whoever acquired it.
  EXPECT_EQ(static_cast<TMSSQLConnection&>(*spare).Port, server.Port());
  EXPECT_FALSE(spare->GetConnected());
  // The main connection is idle: a released spare is dropped at once.
  k.ReleaseSpareConnection(std::move(spare));
  EXPECT_FALSE(k.HasSpareConnection());
  // An invalid one is never kept.
  spare = k.AcquireSpareConnection();
  // Marked invalid by hand to stand for a connection that broke while it was in use.
  spare->IsValid = false;
  k.ReleaseSpareConnection(std::move(spare));
  EXPECT_FALSE(k.HasSpareConnection());
  // Releasing null must be accepted, so callers needn't check whether they hold a spare.
  k.ReleaseSpareConnection(nullptr);
}

}  // namespace
}  // namespace tavrin

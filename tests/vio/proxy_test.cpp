// Proxy negotiation: a scripted fake proxy for the protocol's edges and
// refusals (what is sent, what is refused before sending), real proxies on
// loopback (danted SOCKS4/5, microsocks, tinyproxy and squid CONNECT), and
// the SOCKS server side driven by curl.
#include "vio/vio_tcp.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>

#include <cstring>
#include <future>
#include <random>

#include <gtest/gtest.h>

#include "private_accounts.h"
#include "tcp_test_util.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using tcp_test::EchoServer;
using tcp_test::Process;
using tcp_test::RecvN;
using tcp_test::RecvUntilQuiet;
using tcp_test::ScriptedPeer;
using tcp_test::SendAll;
using tcp_test::TempDir;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Connects a Vio to Host:Port through the proxy at ProxyPort; the exception
// text, or "" on success.
std::string ConnectThrough(TCRVioTcp& vio) {
  try {
    vio.Connect();
  } catch (const SocketException& e) {
    return e.what();
  }
  return "";
}

std::unique_ptr<TCRVioTcp> ProxiedVio(TCRSocksVersion version, int proxyPort, const std::string& host, int port,
                                      const std::string& user = "", const std::string& password = "",
                                      bool resolveDNS = true, const std::string& agent = "") {
  TProxyOptions o;
  o.Hostname = "127.0.0.1";
  o.Port = proxyPort;
  o.SocksVersion = version;
  o.Username = user;
  o.Password = password;
  o.ResolveDNS = resolveDNS;
  auto vio = std::make_unique<TCRVioTcp>(&o, agent, host, port, ivIPv4);
  vio->SetReceiveTimeout(10);
  return vio;
}

void ExpectEcho(TCRVioTcp& vio, size_t size = 100000) {
  std::mt19937 gen(static_cast<unsigned>(size));
  TBytes data(size);
  for (auto& b : data) b = static_cast<uint8_t>(gen());
  ASSERT_EQ(vio.Write(data.data(), 0, static_cast<int32_t>(size)), static_cast<int32_t>(size));
  TBytes back(size);
  int32_t got = 0;
  while (got < static_cast<int32_t>(size)) {
    int32_t n = vio.Read(back.data(), got, static_cast<int32_t>(size) - got);
    ASSERT_GT(n, 0) << vio.GetLastError();
    got += n;
  }
  EXPECT_EQ(back, data);
}

// The greeting the target sent the moment the tunnel opened, read whole.
void ExpectGreeting(TCRVioTcp& vio, const std::string& greeting) {
  std::string got(greeting.size(), '\0');
  int32_t held = 0;
  while (held < static_cast<int32_t>(got.size())) {
    int32_t n = vio.Read(reinterpret_cast<uint8_t*>(got.data()), held, static_cast<int32_t>(got.size()) - held);
    ASSERT_GT(n, 0) << vio.GetLastError();
    held += n;
  }
  EXPECT_EQ(got, greeting);
}

// ---------------------------------------------------------------------------
// Scripted fake proxy

TEST(FakeSocks5, ProxyChoosingAMethodNotOfferedGetsNoPassword) {
  std::string received;
  ScriptedPeer peer([&](int fd) {
    received = RecvN(fd, 3);
    SendAll(fd, Bytes({5, 2}));  // user name and password, which was not offered
    received += RecvUntilQuiet(fd);
  });
  auto vio = ProxiedVio(svSocks5, peer.Port(), "127.0.0.1", 1433, "", "secret-password");
  EXPECT_EQ(ConnectThrough(*vio), "Socks access denided");
  peer.Join();
  EXPECT_EQ(received, Bytes({5, 1, 0})) << "only the offer was sent, no password byte";
  EXPECT_FALSE(vio->GetConnected());
}

struct Socks5ReplyCase {
  const char* name;
  std::string reply;  // sent in one piece after the CONNECT request
  const char* error;  // "" = success
  std::string early = std::string();  // the tunnel's bytes after the reply
};

class FakeSocks5Reply : public ::testing::TestWithParam<Socks5ReplyCase> {};

TEST_P(FakeSocks5Reply, ReplyIsCheckedByItsAddressType) {
  const auto& c = GetParam();
  std::string request;
  ScriptedPeer peer([&](int fd) {
    RecvN(fd, 3);
    SendAll(fd, Bytes({5, 0}));
    request = RecvN(fd, 4 + 1 + 10 + 2);  // type 3, "db.example"
    SendAll(fd, c.reply + c.early);
    RecvUntilQuiet(fd);
  });
  auto vio = ProxiedVio(svSocks5, peer.Port(), "db.example", 1433, "", "", /*resolveDNS=*/false);
  EXPECT_EQ(ConnectThrough(*vio), c.error);
  if (!c.early.empty()) ExpectGreeting(*vio, c.early);
  peer.Join();
  EXPECT_EQ(request, Bytes({5, 1, 0, 3, 10}) + "db.example" + Bytes({0x05, 0x99}))
      << "a name goes to the proxy when ResolveDNS is off";
}

const std::string kName10 = "abcdefghij";
INSTANTIATE_TEST_SUITE_P(
    Replies, FakeSocks5Reply,
    ::testing::Values(
        Socks5ReplyCase{"IPv4", Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}), ""},
        Socks5ReplyCase{"IPv6", Bytes({5, 0, 0, 4}) + std::string(16, '\0') + Bytes({0, 80}), ""},
        Socks5ReplyCase{"Name17", Bytes({5, 0, 0, 3, 10}) + kName10 + Bytes({0, 80}), ""},
        // A server that speaks first: its bytes come with the reply.
        Socks5ReplyCase{"Name17Early", Bytes({5, 0, 0, 3, 10}) + kName10 + Bytes({0, 80}), "", "X"},
        Socks5ReplyCase{"IPv4Early", Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}), "", std::string(900, 'B')},
        Socks5ReplyCase{"Code2", Bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), "Socks access denided [2]"},
        Socks5ReplyCase{"Type5", Bytes({5, 0, 0, 5, 0, 0, 0, 0, 0, 0}), "Unknown Socks address type [5]"}),
    [](const auto& info) { return info.param.name; });

TEST(FakeSocks5, UserNameAndPasswordSubNegotiation) {
  std::string auth, request;
  ScriptedPeer peer([&](int fd) {
    EXPECT_EQ(RecvN(fd, 4), Bytes({5, 2, 0, 2}));
    SendAll(fd, Bytes({5, 2}));
    auth = RecvN(fd, 3 + 4 + 6);
    SendAll(fd, Bytes({1, 0}));
    request = RecvN(fd, 10);
    SendAll(fd, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}));
    RecvUntilQuiet(fd);
  });
  // ResolveDNS on: "localhost" goes as the address resolved here.
  auto vio = ProxiedVio(svSocks5, peer.Port(), "localhost", 443, "user", "passwd", /*resolveDNS=*/true);
  EXPECT_EQ(ConnectThrough(*vio), "");
  peer.Join();
  EXPECT_EQ(auth, Bytes({1, 4}) + "user" + Bytes({6}) + "passwd");
  EXPECT_EQ(request, Bytes({5, 1, 0, 1, 127, 0, 0, 1, 1, 0xBB}));
}

struct RefusalCase {
  const char* name;
  TCRSocksVersion version;
  std::string host;
  std::string user;
  std::string password;
  bool resolveDNS;
  std::string agent;
  const char* error;  // prefix
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const Socks5ReplyCase& c, std::ostream* os) { *os << c.name; }

class RefusedBeforeSending : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedBeforeSending, NothingReachesTheProxy) {
  const auto& c = GetParam();
  std::string received = "<not connected>";
  ScriptedPeer peer([&](int fd) { received = RecvUntilQuiet(fd, 500); });
  auto vio = ProxiedVio(c.version, peer.Port(), c.host, 1433, c.user, c.password, c.resolveDNS, c.agent);
  const std::string msg = ConnectThrough(*vio);
  EXPECT_EQ(msg.rfind(c.error, 0), 0u) << msg;
  EXPECT_EQ(msg.find(c.password.empty() ? "\x01\x02" : c.password), std::string::npos) << "no secret in the text";
  peer.Join();
  EXPECT_EQ(received, "");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedBeforeSending,
    ::testing::Values(
        RefusalCase{"Socks5User256", svSocks5, "127.0.0.1", std::string(256, 'u'), "pw", true, "",
                    "Socks user name is longer than 255 bytes"},
        RefusalCase{"Socks5Password256", svSocks5, "127.0.0.1", "u", std::string(256, 'p'), true, "",
                    "Socks password is longer than 255 bytes"},
        RefusalCase{"Socks5Host256", svSocks5, std::string(256, 'h'), "", "", false, "",
                    "Socks host name is longer than 255 bytes"},
        RefusalCase{"Socks4UnknownHost", svSocks4, "300.1.1.1", "", "", true, "", "Unknown host '300.1.1.1'"},
        RefusalCase{"Socks5UnknownHost", svSocks5, "300.1.1.1", "", "", true, "", "Unknown host '300.1.1.1'"},
        RefusalCase{"HttpHostCRLF", svNoSocks, "db\r\nX-Injected: 1", "", "", true, "",
                    "The host name for the proxy contains"},
        RefusalCase{"HttpHostBlank", svNoSocks, "db host", "", "", true, "", "The host name for the proxy contains"},
        RefusalCase{"HttpHostControl", svNoSocks, std::string("db\x01"), "", "", true, "",
                    "The host name for the proxy contains"},
        RefusalCase{"HttpAgentCRLF", svNoSocks, "db", "", "", true, "agent\r\nX: 1",
                    "The user agent contains"}),
    [](const auto& info) { return info.param.name; });

TEST(FakeSocks5, LimitsAreInclusive) {
  std::string auth;
  ScriptedPeer peer([&](int fd) {
    RecvN(fd, 4);
    SendAll(fd, Bytes({5, 2}));
    auth = RecvN(fd, 3 + 255 + 255);
    SendAll(fd, Bytes({1, 1}));  // refused
    RecvUntilQuiet(fd);
  });
  auto vio = ProxiedVio(svSocks5, peer.Port(), "127.0.0.1", 1, std::string(255, 'u'), std::string(255, 'p'));
  EXPECT_EQ(ConnectThrough(*vio), "Socks access denided");
  peer.Join();
  ASSERT_EQ(auth.size(), 3u + 255 + 255);
  EXPECT_EQ(static_cast<uint8_t>(auth[1]), 255);
  EXPECT_EQ(static_cast<uint8_t>(auth[2 + 255]), 255);
}

TEST(FakeSocks4, RequestAndReply) {
  for (int code : {90, 91}) {
    std::string request;
    ScriptedPeer peer([&](int fd) {
      request = RecvN(fd, 8 + 5 + 1);
      SendAll(fd, Bytes({0, code, 0, 0, 0, 0, 0, 0}));
      RecvUntilQuiet(fd);
    });
    auto vio = ProxiedVio(svSocks4, peer.Port(), "10.1.2.3", 1433, "alice");
    EXPECT_EQ(ConnectThrough(*vio), code == 90 ? "" : "Socks access denided");
    peer.Join();
    EXPECT_EQ(request, Bytes({4, 1, 0x05, 0x99, 10, 1, 2, 3}) + "alice" + Bytes({0}));
  }
}

// An HTTP proxy that answers the CONNECT with a scripted head (and maybe a
// byte of tunnel data in the same send).
std::string HttpProxyCase(const std::string& head, const std::string& user, const std::string& password,
                          const std::string& agent, std::string* request, std::string* after = nullptr) {
  ScriptedPeer peer([&](int fd) {
    std::string r;
    char ch;
    while (r.size() < 4 || r.compare(r.size() - 4, 4, "\r\n\r\n") != 0) {
      if (recv(fd, &ch, 1, 0) != 1) break;
      r.push_back(ch);
    }
    if (request) *request = r;
    SendAll(fd, head);
    RecvUntilQuiet(fd);
  });
  auto vio = ProxiedVio(svNoSocks, peer.Port(), "db.example", 1433, user, password, true, agent);
  std::string msg = ConnectThrough(*vio);
  if (msg.empty() && after) {
    uint8_t b[8];
    int32_t n = vio->Read(b, 0, 8);
    *after = std::string(reinterpret_cast<char*>(b), static_cast<size_t>(n > 0 ? n : 0));
  }
  vio->Close();
  peer.Join();
  return msg;
}

std::string Head(size_t total, const std::string& status = "HTTP/1.1 200 Connection established") {
  std::string h = status + "\r\nX-Pad: ";
  h += std::string(total - h.size() - 4, 'a');
  h += "\r\n\r\n";
  return h;
}

TEST(FakeHttpProxy, HeadSizeLimitAndEarlyTunnelData) {
  std::string after;
  EXPECT_EQ(HttpProxyCase(Head(1020) + "Z", "", "", "", nullptr, &after), "");
  EXPECT_EQ(after, "Z") << "the byte behind the header is the tunnel's";
  EXPECT_EQ(HttpProxyCase(Head(1024), "", "", "", nullptr), "HTTP response is too large");
  EXPECT_EQ(HttpProxyCase(Head(4000), "", "", "", nullptr), "HTTP response is too large");
  // A very short head with tunnel data in the same segment: nothing lost.
  EXPECT_EQ(HttpProxyCase("HTTP/1.0 200\r\n\r\nXY", "", "", "", nullptr, &after), "");
  EXPECT_EQ(after, "XY");
}

TEST(FakeHttpProxy, StatusAndVersionErrors) {
  EXPECT_EQ(HttpProxyCase("HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
                          "", "", "", nullptr),
            "HTTP error: 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"");
  EXPECT_EQ(HttpProxyCase("HTTP/2 200\r\n\r\n", "", "", "", nullptr), "Unknown HTTP version: HTTP/2 20");
  EXPECT_EQ(HttpProxyCase("HTTP/1.1 2000 x\r\n\r\n", "", "", "", nullptr), "");
}

TEST(FakeHttpProxy, RequestText) {
  std::string request;
  HttpProxyCase("HTTP/1.0 200 OK\r\n\r\n", "", "ignored-password", "   ", &request);
  EXPECT_EQ(request, "CONNECT db.example:1433 HTTP/1.0\r\n\r\n") << "a blank agent and a lone password are not sent";
  HttpProxyCase("HTTP/1.0 200 OK\r\n\r\n", "Aladdin", "open sesame", "tavrin/1", &request);
  EXPECT_EQ(request,
            "CONNECT db.example:1433 HTTP/1.1\r\nUser-Agent: tavrin/1\r\nHost: db.example:1433\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST(FakeHttpProxy, IPv6TargetIsBracketed) {
  std::string request;
  ScriptedPeer peer([&](int fd) {
    request = RecvUntilQuiet(fd, 300);
    SendAll(fd, "HTTP/1.0 200 OK\r\n\r\n");
    RecvUntilQuiet(fd);
  });
  TProxyOptions o;
  o.Hostname = "127.0.0.1";
  o.Port = peer.Port();
  TCRVioTcp vio(&o, "", "::1", 1433, ivIPv4);
  EXPECT_EQ(ConnectThrough(vio), "");
  peer.Join();
  EXPECT_EQ(request, "CONNECT [::1]:1433 HTTP/1.0\r\n\r\n");
}

// ---------------------------------------------------------------------------
// System proxy with credentials in its URL

TEST(SystemProxy, UserinfoBecomesTheProxyCredentials) {
  const char* old = std::getenv("socks_proxy");
  std::string saved = old ? old : "";
  std::string auth;
  ScriptedPeer peer([&](int fd) {
    RecvN(fd, 4);
    SendAll(fd, Bytes({5, 2}));
    auth = RecvN(fd, 3 + 2 + 2);
    SendAll(fd, Bytes({1, 0}));
    RecvN(fd, 10);
    SendAll(fd, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}));
    RecvUntilQuiet(fd);
  });
  setenv("socks_proxy", ("socks5://us:p%40@127.0.0.1:" + std::to_string(peer.Port()) + "/").c_str(), 1);
  TProxyOptions o;
  o.UseSystemSettings = true;
  o.SocksVersion = svSocks5;
  TCRVioTcp vio(&o, "", "127.0.0.1", 80, ivIPv4);
  EXPECT_EQ(ConnectThrough(vio), "");
  peer.Join();
  EXPECT_EQ(auth, Bytes({1, 2}) + "us" + Bytes({2}) + "p@");
  if (old)
    setenv("socks_proxy", saved.c_str(), 1);
  else
    unsetenv("socks_proxy");
}

// ---------------------------------------------------------------------------
// Real proxies

constexpr const char* kSocksUser = "tavrinsocks";
constexpr const char* kSocksPassword = "tavrin-Socks-pw1";

// The system account danted checks user names against, made in this
// process's private copies of /etc and /home (private_accounts.h): the
// machine's accounts never change.
bool EnsureSocksAccount(std::string& why) {
  if (geteuid() != 0) {
    why = "needs root to create the system account danted checks passwords against";
    return false;
  }
  why = testing::EnterPrivateAccounts();
  if (!why.empty()) return false;
  std::string cmd = std::string("sh -c '") + "id " + kSocksUser + " >/dev/null 2>&1 || useradd -l -M -s /usr/sbin/nologin " +
                    kSocksUser + "; echo " + kSocksUser + ":" + kSocksPassword + " | chpasswd' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    why = "could not create the test account";
    return false;
  }
  return true;
}

class Danted {
 public:
  explicit Danted(bool username) : port_(tcp_test::FreePort()) {
    dir_.Write("danted.conf", std::string("logoutput: stderr\n") + "internal: 127.0.0.1 port = " +
                                  std::to_string(port_) +
                                  "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: " +
                                  (username ? "username" : "none") +
                                  "\nuser.privileged: root\nuser.unprivileged: nobody\n"
                                  "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error\n}\n"
                                  "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n"
                                  "  protocol: tcp\n  log: error\n}\n"
                                  "socks pass {\n  from: 127.0.0.0/8 to: localhost\n  command: connect\n"
                                  "  protocol: tcp\n  log: error\n}\n"
                                  "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: error\n}\n");
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"danted", "-f", dir_.File("danted.conf"), "-p", dir_.File("danted.pid"), "-N", "1"},
        dir_.File("danted.log"));
    ready_ = proc_->WaitListening(port_);
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  std::string Log() const { return dir_.Read("danted.log"); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> proc_;
  bool ready_ = false;
};

TEST(Danted, Socks4AndSocks5WithoutAuthentication) {
  TAVRIN_REQUIRE_PEER("danted");
  Danted proxy(false);
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  EchoServer target(false, "G");
  {
    SCOPED_TRACE("SOCKS4");
    auto vio = ProxiedVio(svSocks4, proxy.Port(), "127.0.0.1", target.Port());
    ASSERT_EQ(ConnectThrough(*vio), "");
    ExpectGreeting(*vio, "G");
    ExpectEcho(*vio);
  }
  // A target that sends a banner at once: its bytes may reach the client in
  // the same read as the proxy's reply, and none of them may be lost.
  const std::string banner = "220 tavrin-test banner: the server speaks first\r\n";
  EchoServer speaking(false, banner);
  for (bool resolve : {true, false}) {
    SCOPED_TRACE(resolve ? "SOCKS5 ResolveDNS on" : "SOCKS5 ResolveDNS off (name to the proxy)");
    auto vio = ProxiedVio(svSocks5, proxy.Port(), "localhost", speaking.Port(), "", "", resolve);
    ASSERT_EQ(ConnectThrough(*vio), "") << proxy.Log();
    ExpectGreeting(*vio, banner);
    ExpectEcho(*vio);
  }
  {
    SCOPED_TRACE("SOCKS5 to a closed port");
    auto vio = ProxiedVio(svSocks5, proxy.Port(), "127.0.0.1", tcp_test::FreePort());
    EXPECT_EQ(ConnectThrough(*vio), "Socks access denided [5]");
  }
}

TEST(Danted, Socks5UserNameAgainstASystemAccount) {
  TAVRIN_REQUIRE_PEER("danted");
  std::string why;
  if (!EnsureSocksAccount(why)) GTEST_SKIP() << why;
  Danted proxy(true);
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  EchoServer target;
  for (bool resolve : {true, false}) {
    auto vio = ProxiedVio(svSocks5, proxy.Port(), "localhost", target.Port(), kSocksUser, kSocksPassword, resolve);
    ASSERT_EQ(ConnectThrough(*vio), "") << proxy.Log();
    ExpectEcho(*vio);
  }
  auto bad = ProxiedVio(svSocks5, proxy.Port(), "127.0.0.1", target.Port(), kSocksUser, "wrong-password");
  EXPECT_EQ(ConnectThrough(*bad), "Socks access denided");
  auto none = ProxiedVio(svSocks5, proxy.Port(), "127.0.0.1", target.Port());
  EXPECT_EQ(ConnectThrough(*none), "Socks access denided");
}

TEST(Microsocks, UserNameAndPassword) {
  TAVRIN_REQUIRE_PEER("microsocks");
  TempDir dir;
  const int port = tcp_test::FreePort();
  Process proc({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "tuser", "-P", "tpass"},
               dir.File("ms.log"));
  ASSERT_TRUE(proc.WaitListening(port)) << dir.Read("ms.log");
  EchoServer target;
  auto vio = ProxiedVio(svSocks5, port, "127.0.0.1", target.Port(), "tuser", "tpass");
  ASSERT_EQ(ConnectThrough(*vio), "");
  ExpectEcho(*vio);
  auto bad = ProxiedVio(svSocks5, port, "127.0.0.1", target.Port(), "tuser", "nope");
  EXPECT_EQ(ConnectThrough(*bad), "Socks access denided");
}

TEST(Tinyproxy, ConnectOpenAndBasic) {
  TAVRIN_REQUIRE_PEER("tinyproxy");
  EchoServer target(false, "G");
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "BasicAuth" : "open");
    TempDir dir;
    const int port = tcp_test::FreePort();
    dir.Write("tinyproxy.conf", "User nobody\nGroup nogroup\nPort " + std::to_string(port) +
                                    "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\nAllow "
                                    "127.0.0.1\nDisableViaHeader Yes\n" +
                                    (auth ? "BasicAuth tuser tpass\n" : ""));
    chmod(dir.Path().c_str(), 0755);
    Process proc({"tinyproxy", "-d", "-c", dir.File("tinyproxy.conf")}, dir.File("tp.log"));
    ASSERT_TRUE(proc.WaitListening(port)) << dir.Read("tp.log");
    auto vio = ProxiedVio(svNoSocks, port, "127.0.0.1", target.Port(), auth ? "tuser" : "", auth ? "tpass" : "");
    ASSERT_EQ(ConnectThrough(*vio), "") << dir.Read("tp.log");
    ExpectGreeting(*vio, "G");
    ExpectEcho(*vio);
    if (auth) {
      auto anonymous = ProxiedVio(svNoSocks, port, "127.0.0.1", target.Port());
      const std::string msg = ConnectThrough(*anonymous);
      EXPECT_EQ(msg.rfind("HTTP error: 407 ", 0), 0u) << msg;
    }
  }
}

TEST(Squid, ConnectOpenAndBasic) {
  TAVRIN_REQUIRE_PEER("squid");
  TempDir dir;
  const int open = tcp_test::FreePort(), basic = tcp_test::FreePort();
  FILE* p = popen("openssl passwd -apr1 tpass", "r");
  ASSERT_NE(p, nullptr);
  char hash[256] = {};
  ASSERT_NE(fgets(hash, sizeof hash, p), nullptr);
  pclose(p);
  dir.Write("passwd", std::string("tuser:") + hash);
  const std::string d = dir.Path();
  dir.Write("squid.conf", "http_port 127.0.0.1:" + std::to_string(open) + "\nhttp_port 127.0.0.1:" +
                              std::to_string(basic) + " name=authport\nvisible_hostname tavrin-test\npid_filename " +
                              d + "/squid.pid\ncache_log " + d + "/cache.log\naccess_log stdio:" + d +
                              "/access.log\ncache_store_log none\ncoredump_dir " + d +
                              "\ncache deny all\nshutdown_lifetime 0 seconds\npinger_enable off\n"
                              "dns_nameservers 127.0.0.1\nauth_param basic program /usr/lib/squid/basic_ncsa_auth " +
                              d + "/passwd\nauth_param basic realm tavrin-proxy\nacl authport myportname authport\n"
                              "acl authed proxy_auth REQUIRED\nacl loopback src 127.0.0.0/8\n"
                              "acl loopdst dst 127.0.0.0/8\nacl SSL_ports port 1-65535\n"
                              "http_access deny !loopback\nhttp_access deny !loopdst\n"
                              "http_access allow authport authed\nhttp_access deny authport\nhttp_access allow all\n");
  ASSERT_EQ(std::system(("chown -R proxy:proxy '" + d + "'").c_str()), 0);
  Process proc({"squid", "-N", "-f", dir.File("squid.conf")}, dir.File("squid.out"));
  ASSERT_TRUE(proc.WaitListening(open, 60s) && proc.WaitListening(basic, 60s))
      << dir.Read("squid.out") << dir.Read("cache.log");
  EchoServer target(false, "G");
  {
    auto vio = ProxiedVio(svNoSocks, open, "127.0.0.1", target.Port());
    ASSERT_EQ(ConnectThrough(*vio), "") << dir.Read("cache.log");
    ExpectGreeting(*vio, "G");
    ExpectEcho(*vio);
  }
  {
    auto vio = ProxiedVio(svNoSocks, basic, "127.0.0.1", target.Port(), "tuser", "tpass");
    ASSERT_EQ(ConnectThrough(*vio), "") << dir.Read("cache.log");
    ExpectGreeting(*vio, "G");
    ExpectEcho(*vio);
  }
  for (const char* pw : {"", "wrong"}) {
    auto vio = ProxiedVio(svNoSocks, basic, "127.0.0.1", target.Port(), *pw ? "tuser" : "", pw);
    const std::string msg = ConnectThrough(*vio);
    EXPECT_EQ(msg.rfind("HTTP error: 407 ", 0), 0u) << msg;
  }
}

// ---------------------------------------------------------------------------
// SOCKS server side

// Answers each HTTP request with its request line as the body.
class HttpEcho {
 public:
  HttpEcho() {
    std::tie(fd_, port_) = tcp_test::Listen();
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string r;
        char ch;
        while (r.size() < 4 || r.compare(r.size() - 4, 4, "\r\n\r\n") != 0) {
          if (recv(c, &ch, 1, 0) != 1) break;
          r.push_back(ch);
        }
        const std::string line = r.substr(0, r.find("\r\n"));
        SendAll(c, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(line.size()) +
                       "\r\nConnection: close\r\n\r\n" + line);
        shutdown(c, SHUT_WR);
        RecvUntilQuiet(c, 200);
        close(c);
      }
    });
  }
  ~HttpEcho() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

// Copies bytes both ways until either side ends.
void Relay(TCRVioTcp& a, TCRVioTcp& b) {
  pollfd fds[2] = {{static_cast<int>(a.GetSocket()), POLLIN, 0}, {static_cast<int>(b.GetSocket()), POLLIN, 0}};
  uint8_t buf[16384];
  for (;;) {
    if (poll(fds, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      TCRVioTcp& from = i == 0 ? a : b;
      TCRVioTcp& to = i == 0 ? b : a;
      int32_t n = from.ReadNoWait(buf, 0, sizeof buf);
      if (n <= 0 || to.Write(buf, 0, n) != n) return;
    }
  }
}

TEST(SocksServer, CurlReachesATargetThroughIt) {
  TAVRIN_REQUIRE_PEER("curl");
  HttpEcho target;
  TCRVioTcp listener(nullptr, "", "", 0, ivIPv4);
  listener.Bind();
  EXPECT_EQ(listener.GetLocalAddress(), "127.0.0.1") << "no address: loopback only";
  listener.Listen(4);
  const int port = listener.GetLocalPort();

  struct Run {
    const char* option;
    const char* host;
    uint8_t version;
  };
  const Run runs[] = {{"--socks4", "127.0.0.1", 1}, {"--socks5", "127.0.0.1", 2}, {"--socks5-hostname", "localhost", 2}};
  for (const Run& r : runs) {
    SCOPED_TRACE(r.option);
    const std::string path = std::string("/via") + (r.option + 2);
    auto server = std::async(std::launch::async, [&] {
      int64_t fd;
      std::unique_ptr<TSockAddr> address;
      listener.Accept(fd, address);
      std::unique_ptr<TCRVioTcp> client = listener.CopySocketOptions(fd, std::move(address));
      std::string host;
      int32_t destPort = 0;
      client->ReadSocksRequest(host, destPort);
      TCRVioTcp dest(nullptr, "", host, destPort, ivIPv4);
      dest.Connect();
      client->SendSocksReply(dest.GetLocalAddress(), dest.GetLocalPort());
      const uint8_t version = client->GetSocksServerVersion();
      Relay(*client, dest);
      return std::make_pair(host, version);
    });
    const std::string cmd = std::string("curl -s --max-time 20 ") + r.option + " 127.0.0.1:" + std::to_string(port) +
                            " http://" + r.host + ":" + std::to_string(target.Port()) + path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    EXPECT_EQ(out, "GET " + path + " HTTP/1.1");
    ASSERT_EQ(server.wait_for(30s), std::future_status::ready);
    auto [host, version] = server.get();
    EXPECT_EQ(host, r.host);
    EXPECT_EQ(version, r.version);
  }
}

TEST(SocksServer, RequestsAndRefusals) {
  struct Case {
    const char* name;
    std::string request;
    const char* error;  // "" = read
    const char* host;
    int port;
    std::string reply;  // what the client is sent before the request is read in full
  };
  const Case cases[] = {
      {"Socks4", Bytes({4, 1, 0, 80, 10, 0, 0, 7}) + "someone" + Bytes({0}), "", "10.0.0.7", 80, ""},
      {"Socks4Bind", Bytes({4, 2, 0, 80, 10, 0, 0, 7, 0}), "Unsupported Socks command type", "", 0, ""},
      {"Socks5IPv6", Bytes({5, 1, 0, 5, 1, 0, 4}) + std::string(15, '\0') + Bytes({1, 0x05, 0x99}), "",
       "0000:0000:0000:0000:0000:0000:0000:0001", 1433, Bytes({5, 0})},
      {"Socks5Name", Bytes({5, 2, 2, 0, 5, 1, 0, 3, 4}) + "host" + Bytes({0, 22}), "", "host", 22, Bytes({5, 0})},
      {"Socks5OnlyUserPassword", Bytes({5, 1, 2}), "Unsupported Socks auth type", "", 0, Bytes({5, 0xFF})},
      {"Socks5NoMethod", Bytes({5, 1, 1}), "Unsupported Socks auth type", "", 0, ""},
      {"Socks5Command", Bytes({5, 1, 0, 5, 3, 0, 1, 1, 2, 3, 4, 0, 1}), "Unsupported Socks command type", "", 0,
       Bytes({5, 0})},
      {"Socks5Type", Bytes({5, 1, 0, 5, 1, 0, 9}), "Unknown Socks address type", "", 0, Bytes({5, 0})},
      {"Socks5Version", Bytes({5, 1, 0, 4, 1, 0, 1}), "Unknown Socks version", "", 0, Bytes({5, 0})},
      {"Version6", Bytes({6, 1}), "Unknown Socks version", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCRVioTcp listener(nullptr, "", "", 0, ivIPv4);
    listener.Bind();
    listener.Listen(1);
    const int port = listener.GetLocalPort();
    auto client = std::async(std::launch::async, [&] {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      SendAll(fd, c.request);  // all at once: nothing past the request may be read
      std::string got = RecvUntilQuiet(fd, 500);
      close(fd);
      return got;
    });
    int64_t fd;
    std::unique_ptr<TSockAddr> address;
    listener.Accept(fd, address);
    auto vio = listener.CopySocketOptions(fd, std::move(address));
    vio->SetReceiveTimeout(5);
    std::string host;
    int32_t p = 0;
    std::string msg;
    try {
      vio->ReadSocksRequest(host, p);
      vio->SendSocksReply("127.0.0.1", 1080);
    } catch (const SocketException& e) {
      msg = e.what();
    }
    vio->Close();
    const std::string got = client.get();
    EXPECT_EQ(msg, c.error);
    if (!*c.error) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(p, c.port);
      const std::string reply = c.request[0] == 4 ? Bytes({0, 90, 0, 0, 0, 0, 0, 0})
                                                  : Bytes({5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 4, 0x38});
      EXPECT_EQ(got, reply);
    } else {
      EXPECT_EQ(got, c.reply);
    }
  }
}

}  // namespace
}  // namespace tavrin

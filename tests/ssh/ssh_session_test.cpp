// SSH sessions against real servers: the identification exchange through a
// Python relay, user authentication by every method against OpenSSH's sshd
// and dropbear, session channels (exec, exit status, a flood on standard
// error), direct-tcpip tunnels through sshd to a loopback echo, remote
// forwarding with keep-alives in flight, and a paramiko server that sets
// tiny windows, refuses opens with bare reasons and opens channels of its
// own.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/kq_errors.h"
#include "base/net_exceptions.h"
#include "pki/keys/kq_key.h"
#include "ssh/ssh_channel.h"
#include "ssh/ssh_client_setup.h"
#include "ssh/ssh_connection.h"
#include "ssh/ssh_test_util.h"
#include "ssh/sshd_fixture.h"

namespace tavrin {
namespace {

using testing::ConnectLoopback;
using testing::MessageOf;
using testing::TSshServerProcess;
using testing::TSshTestUser;
using testing::TEchoServer;

constexpr int32_t kWait = 20000;  // ms; generous, never a timing assertion

// Polls Condition every 10 ms for up to kWait ms.
template <class F>
bool WaitUntil(F Condition) {
  for (int i = 0; i < kWait / 10; ++i) {
    if (Condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Condition();
}

struct TBanner : TObject {
  std::string Text;
  void OnBanner(TObject*, const std::string& Banner) { Text += Banner; }
};

// A client of the test user: the password set, keys on request.
struct TSession : testing::TSshClientSetup {
  std::unique_ptr<testing::TFdVio> Vio;
  std::unique_ptr<TSsh2Connection> Conn;
  std::unique_ptr<TKqKey> Key;
  TBanner Banner;

  TSession() {
    Params.User = TSshTestUser::Name;
    Params.Password = TSshTestUser::Password;
    Params.OnBanner = TSshBannerEvent::Bind<&TBanner::OnBanner>(&Banner);
  }
  void UseKey(const std::string& File) {
    Key = std::make_unique<TKqKey>();
    Key->ImportFromFile(File, "");
    Params.PrivateKey = Key.get();
    Params.Authentication = atPublicKey;
  }
  void Connect(int Port) {
    const int fd = ConnectLoopback(Port);
    ASSERT_GE(fd, 0);
    Vio = std::make_unique<testing::TFdVio>(fd);
    Conn = std::make_unique<TSsh2Connection>(Params, Vio.get());
    Conn->Connect();
  }
  // Connect's error message ("<none>" on success) and code.
  std::string ConnectError(int Port, int* Code = nullptr) {
    return MessageOf([&] { Connect(Port); }, Code);
  }
};

// Everything the channel delivers until its end of data.
std::string ReadAll(TSsh2Channel& Channel) {
  std::string out;
  uint8_t buf[65536];
  for (int idle = 0; idle < kWait / 100;) {
    const int32_t n = Channel.Read(buf, 0, sizeof buf);
    if (n > 0) {
      out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      idle = 0;
      continue;
    }
    if (Channel.EndOfData() && Channel.DataLength() == 0) break;
    if (!Channel.WaitForData(1, 100)) ++idle;
  }
  return out;
}

// Runs Command on a session channel; its standard output, and the channel
// (left until the server's close detached it).
std::string Exec(TSsh2Connection& Conn, const std::string& Command, std::unique_ptr<TSsh2Channel>& Channel) {
  Channel = Conn.OpenSessionChannel();
  EXPECT_TRUE(Channel->WaitOpened(kWait));
  EXPECT_TRUE(Channel->Opened()) << Channel->OpenFailure();
  Channel->SendExec(Command);
  const std::string out = ReadAll(*Channel);
  EXPECT_TRUE(WaitUntil([&] { return Channel->Connection() == nullptr; }));
  return out;
}

// Starts one of the Python servers kept next to the tests (Script and its
// arguments); Port gets the port it prints first (0 when it prints none).
FILE* StartScript(const std::string& Script, int& Port) {
  FILE* f = ::popen(("/usr/bin/python3 " + testing::SshTestFile(Script)).c_str(), "r");
  Port = 0;
  if (f != nullptr && fscanf(f, "%d", &Port) != 1) Port = 0;
  return f;
}

int FreePort() {
  TEchoServer probe;
  return probe.Port();
}

// --- sshd: authentication ------------------------------------------------------

class SshdSession : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    sshd_ = new TSshServerProcess(TSshServerProcess::TKind::OpenSSH, "Banner %D/banner\n");
    std::ofstream(sshd_->File("banner")) << "Welcome to the tavrin test host\n";
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }

 protected:
  void SetUp() override { ASSERT_TRUE(sshd_->Ok()) << sshd_->Error(); }
  static TSshServerProcess* sshd_;
};
TSshServerProcess* SshdSession::sshd_ = nullptr;

struct TAuthCase {
  const char* Name;
  TKqSSHAuthentication Kind;
  const char* KeyType;  // for atPublicKey
  const char* Signature;
};

class SshdAuth : public SshdSession, public ::testing::WithParamInterface<TAuthCase> {};

// Each method lets the user in; the banner reaches its hook on the way; an
// RSA key signs with the SHA-2 name the server lists first that we prefer.
TEST_P(SshdAuth, LogsIn) {
  const TAuthCase& c = GetParam();
  TSession s;
  s.Params.Authentication = c.Kind;
  if (c.Kind == atPublicKey) s.UseKey(sshd_->ClientKeyPem(c.KeyType));
  ASSERT_EQ(s.ConnectError(sshd_->Port()), "<none>") << sshd_->Log();
  EXPECT_TRUE(s.Conn->Connected());
  EXPECT_EQ(s.Banner.Text, "Welcome to the tavrin test host\n");
  EXPECT_EQ(s.Conn->Parameters().ServerVersion.rfind("SSH-2.0-OpenSSH_9.2", 0), 0u);
  EXPECT_EQ(s.Info.PeerVersion(), s.Conn->Parameters().ServerVersion);
  if (c.Kind == atPublicKey) {
    EXPECT_EQ(s.Conn->TriedSignatureAlgorithms(), std::vector<std::string>{c.Signature});
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, SshdAuth,
                         ::testing::Values(TAuthCase{"password", atPassword, "", ""},
                                           TAuthCase{"keyboard_interactive", atKeyboardInteractive, "", ""},
                                           TAuthCase{"ed25519", atPublicKey, "ed25519", "ssh-ed25519"},
                                           TAuthCase{"ecdsa", atPublicKey, "ecdsa", "ecdsa-sha2-nistp256"},
                                           TAuthCase{"rsa", atPublicKey, "rsa", "rsa-sha2-256"}),
                         [](const ::testing::TestParamInfo<TAuthCase>& i) { return std::string(i.param.Name); });

// A prompt hook answers PAM's prompt itself; what it gets is what sshd asks.
struct TPrompts : TObject {
  std::string Seen;
  void Answer(TObject*, const std::string&, const std::string&, const TStringList* Prompts, TStringList* Responses) {
    for (int i = 0; i < Prompts->Count(); ++i) {
      Seen += Prompts->Strings(i) + ";";
      Responses->Add(TSshTestUser::Password);
    }
  }
};

TEST_F(SshdSession, KeyboardInteractivePromptHook) {
  TSession s;
  TPrompts prompts;
  s.Params.Authentication = atKeyboardInteractive;
  s.Params.Password = "";
  s.Params.OnAuthenticationPrompt = TSshKeyboardInteractiveEvent::Bind<&TPrompts::Answer>(&prompts);
  EXPECT_EQ(s.ConnectError(sshd_->Port()), "<none>") << sshd_->Log();
  EXPECT_EQ(prompts.Seen, "Password: ;");
}

TEST_F(SshdSession, WrongPasswordListsTheMethodsLeft) {
  for (TKqSSHAuthentication kind : {atPassword, atKeyboardInteractive}) {
    TSession s;
    s.Params.Authentication = kind;
    s.Params.Password = "not-the-password";
    int code = 0;
    EXPECT_EQ(s.ConnectError(sshd_->Port(), &code), "Authentication failed \r\npublickey,password,keyboard-interactive");
    EXPECT_EQ(code, seAuthenticationFailed);
    EXPECT_TRUE(s.Conn->IsClosed());
  }
  TSession s;
  s.Params.Authentication = atPublicKey;
  int code = 0;
  EXPECT_EQ(s.ConnectError(sshd_->Port(), &code), "Private key not found");
  EXPECT_EQ(code, sePrivateKeyNotFound);
}

// "server-sig-algs" (from python3-asyncssh, which announces what it is
// told) decides the RSA signature name: a server taking only rsa-sha2-512
// gets that at once.
TEST_F(SshdSession, RsaSignatureFollowsServerSigAlgs) {
  int port = 0;
  FILE* server = StartScript("asyncssh_auth_server.py " + sshd_->ClientKey("rsa") + ".pub rsa-sha2-512,ssh-ed25519", port);
  ASSERT_NE(server, nullptr);
  ASSERT_GT(port, 0);
  {
    TSession s;
    s.Params.User = "u";
    s.UseKey(sshd_->ClientKeyPem("rsa"));
    EXPECT_EQ(s.ConnectError(port), "<none>");
    EXPECT_EQ(s.Conn->TriedSignatureAlgorithms(), std::vector<std::string>{"rsa-sha2-512"});
    EXPECT_EQ(s.Conn->ServerSigAlgs(), (std::vector<std::string>{"rsa-sha2-512", "ssh-ed25519"}));
  }
  ::pclose(server);
}

// The choice itself: whole names only (a certificate name that holds
// "rsa-sha2-256" does not count), SHA-2 without a list, and the SHA-1
// "ssh-rsa" only under the legacy flag.
TEST(SshRsaSignature, ChoiceFromServerSigAlgs) {
  struct TCase {
    std::vector<std::string> List;
    bool HaveList, Legacy;
    const char* Chosen;
  };
  const TCase cases[] = {
      {{"ssh-ed25519", "rsa-sha2-512"}, true, false, "rsa-sha2-512"},
      {{"rsa-sha2-512", "rsa-sha2-256"}, true, false, "rsa-sha2-256"},
      {{"rsa-sha2-256-cert-v01@openssh.com", "ssh-rsa"}, true, false, ""},
      {{"rsa-sha2-256-cert-v01@openssh.com", "ssh-rsa"}, true, true, "ssh-rsa"},
      {{}, false, false, "rsa-sha2-256"},
      {{}, false, true, "rsa-sha2-256"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(TSsh2Connection::ChooseRsaSignature(c.List, c.HaveList, c.Legacy), c.Chosen)
        << ::testing::PrintToString(c.List) << c.HaveList << c.Legacy;
}

// --- sshd: session channels --------------------------------------------------------

TEST_F(SshdSession, ExecGivesOutputAndExitStatus) {
  TSession s;
  ASSERT_EQ(s.ConnectError(sshd_->Port()), "<none>") << sshd_->Log();
  std::unique_ptr<TSsh2Channel> channel;
  EXPECT_EQ(Exec(*s.Conn, "id -un", channel), std::string(TSshTestUser::Name) + "\n");
  EXPECT_TRUE(channel->ExitStatusReceived());
  EXPECT_EQ(channel->ExitStatus(), 0);
  EXPECT_EQ(Exec(*s.Conn, "echo fail; exit 3", channel), "fail\n");
  EXPECT_EQ(channel->ExitStatus(), 3);
  EXPECT_EQ(s.Conn->ChannelCount(), 0);
}

struct TCloseCount : TObject {
  std::atomic<int> Calls{0};
  void OnClose(TObject*) { ++Calls; }
};

// The close hook runs once when the channel leaves its connection; a
// disconnect reaches the server with its text, closes the channels and
// refuses new ones.
TEST_F(SshdSession, DisconnectClosesChannels) {
  TSession s;
  ASSERT_EQ(s.ConnectError(sshd_->Port()), "<none>") << sshd_->Log();
  auto channel = s.Conn->OpenSessionChannel();
  ASSERT_TRUE(channel->WaitOpened(kWait));
  TCloseCount closes;
  channel->OnClose = TNotifyEvent::Bind<&TCloseCount::OnClose>(&closes);
  s.Conn->Disconnect("bye from the tests");
  EXPECT_TRUE(channel->EndOfData());
  EXPECT_EQ(closes.Calls, 1);
  EXPECT_TRUE(s.Conn->IsClosed());
  int code = 0;
  EXPECT_EQ(MessageOf([&] { s.Conn->OpenSessionChannel(); }, &code), KqErrorMessage(seConnectionClosed));
  EXPECT_TRUE(WaitUntil([&] { return sshd_->Log().find(":11: bye from the tests") != std::string::npos; }))
      << sshd_->Log();
  channel.reset();
  EXPECT_EQ(closes.Calls, 1);
}

// 3 MB on standard error: counted against the window, so the server never
// stalls, and the command's output follows.
TEST_F(SshdSession, StandardErrorFloodCompletes) {
  TSession s;
  ASSERT_EQ(s.ConnectError(sshd_->Port()), "<none>") << sshd_->Log();
  std::unique_ptr<TSsh2Channel> channel;
  EXPECT_EQ(Exec(*s.Conn, "head -c 3000000 /dev/zero >&2; echo done", channel), "done\n");
  EXPECT_EQ(channel->ExtendedDataReceived(), 3000000);
  EXPECT_GE(channel->AdjustsSent(), 2);
  EXPECT_EQ(channel->ExitStatus(), 0);
}

// --- sshd: direct-tcpip ----------------------------------------------------------------

// 50 MB out through the tunnel to an echo and back, intact, with about one
// window adjust per MiB received.
TEST_F(SshdSession, DirectTcpipCarries50MegabytesBothWays) {
  TEchoServer echo;
  TSession s;
  ASSERT_EQ(s.ConnectError(sshd_->Port()), "<none>") << sshd_->Log();
  auto channel = s.Conn->OpenDirectTcpipChannel("127.0.0.1", echo.Port(), "127.0.0.1", 50000);
  ASSERT_TRUE(channel->WaitOpened(kWait));
  ASSERT_TRUE(channel->Opened()) << channel->OpenFailure();
  constexpr int64_t kTotal = 50'000'000;
  auto byteAt = [](int64_t i) { return static_cast<uint8_t>((i * 31 + i / 65536) % 251); };
  std::string sendError;
  std::thread writer([&] {
    try {
      TBytes chunk(65536);
      for (int64_t at = 0; at < kTotal;) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(chunk.size(), kTotal - at));
        for (int32_t i = 0; i < n; ++i) chunk[static_cast<size_t>(i)] = byteAt(at + i);
        ASSERT_EQ(channel->Send(chunk, 0, n), n);
        at += n;
      }
    } catch (const Exception& e) {
      sendError = e.Message();
    }
  });
  int64_t received = 0, mismatches = 0;
  uint8_t buf[65536];
  for (int idle = 0; received < kTotal && idle < kWait / 100;) {
    const int32_t n = channel->Read(buf, 0, sizeof buf);
    if (n <= 0) {
      if (!channel->WaitForData(1, 100)) ++idle;
      continue;
    }
    idle = 0;
    for (int32_t i = 0; i < n; ++i) mismatches += buf[i] != byteAt(received + i);
    received += n;
  }
  writer.join();
  EXPECT_EQ(sendError, "");
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(mismatches, 0);
  EXPECT_GE(channel->AdjustsSent(), 45);
  EXPECT_LE(channel->AdjustsSent(), 49);
  channel->Close();
  EXPECT_TRUE(WaitUntil([&] { return channel->Connection() == nullptr; }));
}

TEST_F(SshdSession, DirectTcpipRefusals) {
  TSession s;
  ASSERT_EQ(s.ConnectError(sshd_->Port()), "<none>") << sshd_->Log();
  // A closed port: sshd's own reason-2 text.
  auto channel = s.Conn->OpenDirectTcpipChannel("127.0.0.1", FreePort(), "127.0.0.1", 50000);
  ASSERT_TRUE(channel->WaitOpened(kWait));
  EXPECT_FALSE(channel->Opened());
  EXPECT_EQ(channel->OpenFailure(), "Connection refused");
  // An empty host is refused before anything is sent.
  const int writes = s.Vio->Writes;
  int code = 0;
  EXPECT_EQ(MessageOf([&] { s.Conn->OpenDirectTcpipChannel("", 1, "", 0); }, &code), "Wrong host name");
  EXPECT_EQ(code, seWrongHostname);
  EXPECT_EQ(MessageOf([&] { s.Conn->RequestRemoteForwarding("", 1, "h", 1, 10); }, &code), "Wrong host name");
  EXPECT_EQ(s.Vio->Writes, writes);
}

// --- sshd: remote forwarding ---------------------------------------------------------

// Accepts forwarded connections as the client component would.
struct TForwardAcceptor : TObject {
  TSsh2Connection* Conn = nullptr;
  std::mutex Lock;
  std::vector<std::unique_ptr<TSsh2Channel>> Channels;
  std::vector<std::pair<std::string, int32_t>> Targets;
  void Accept(TObject* Request) {
    auto& r = *static_cast<TSshChannelRequest*>(Request);
    auto channel = Conn->AcceptChannel(r);
    std::lock_guard<std::mutex> guard(Lock);
    Targets.emplace_back(r.Host, r.Port);
    Channels.push_back(std::move(channel));
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(Lock);
    return Channels.size();
  }
};

// A connection to Port on loopback carries "ping" into the Index-th
// forwarded channel.
void ExpectForwarded(TForwardAcceptor& Acceptor, int Port, size_t Index, const std::string& Host, int32_t DestPort) {
  const int fd = ConnectLoopback(Port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
  ASSERT_TRUE(WaitUntil([&] { return Acceptor.Count() > Index; }));
  TSsh2Channel& channel = *Acceptor.Channels[Index];
  EXPECT_TRUE(channel.WaitForData(4, kWait));
  char buf[4];
  EXPECT_EQ(channel.Read(reinterpret_cast<uint8_t*>(buf), 0, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(Acceptor.Targets[Index], std::make_pair(Host, DestPort));
  ::close(fd);
}

TEST_F(SshdSession, RemoteForwarding) {
  TSession s;
  TForwardAcceptor acceptor;
  s.Params.OnChannelForwarded = TSshChannelRequestEvent::Bind<&TForwardAcceptor::Accept>(&acceptor);
  ASSERT_EQ(s.ConnectError(sshd_->Port()), "<none>") << sshd_->Log();
  acceptor.Conn = s.Conn.get();
  const int port = FreePort();
  int32_t bound = 0;
  ASSERT_TRUE(s.Conn->RequestRemoteForwarding("127.0.0.1", port, "dest.test", 4242, kWait, &bound)) << sshd_->Log();
  EXPECT_EQ(bound, port);
  ExpectForwarded(acceptor, port, 0, "dest.test", 4242);
  // A privileged port is refused to the unprivileged server.
  EXPECT_FALSE(s.Conn->RequestRemoteForwarding("127.0.0.1", 80, "dest.test", 1, kWait));
  // Port 0: the port the server chose is registered.
  int32_t chosen = 0;
  ASSERT_TRUE(s.Conn->RequestRemoteForwarding("127.0.0.1", 0, "zero.test", 7, kWait, &chosen));
  EXPECT_GT(chosen, 0);
  ExpectForwarded(acceptor, chosen, 1, "zero.test", 7);
  // Cancelled: the server stops listening and the entry no longer matches.
  s.Conn->CancelRemoteForwarding("127.0.0.1", port);
  std::string host;
  int32_t dest = 0;
  EXPECT_FALSE(s.Conn->FindForwardedPort(true, "127.0.0.1", port, host, dest));
  EXPECT_TRUE(WaitUntil([&] {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }));
}

// A relay that holds sshd's bytes back: keep-alive replies are in flight
// while forwarding requests go out, and each reply still completes its own
// request; one that timed out keeps its slot, and its late success is
// undone rather than given to the next request.
TEST_F(SshdSession, ForwardingRepliesStayMatchedWithKeepAlivesInFlight) {
  int relayPort = 0;
  FILE* relay = StartScript("version_relay.py " + std::to_string(sshd_->Port()) + " 300", relayPort);
  ASSERT_NE(relay, nullptr);
  ASSERT_GT(relayPort, 0);
  {
    TSession s;
    ASSERT_EQ(s.ConnectError(relayPort), "<none>") << sshd_->Log();
    s.Conn->SendGlobalRequest("keepalive@com", TBytes(), true);
    const int port = FreePort();
    EXPECT_TRUE(s.Conn->RequestRemoteForwarding("127.0.0.1", port, "a.test", 1, kWait));
    s.Conn->SendGlobalRequest("keepalive@com", TBytes(), true);
    const int late = FreePort();
    EXPECT_FALSE(s.Conn->RequestRemoteForwarding("127.0.0.1", late, "b.test", 1, 20));
    EXPECT_FALSE(s.Conn->RequestRemoteForwarding("127.0.0.1", 80, "c.test", 1, kWait));
    EXPECT_TRUE(WaitUntil([&] { return s.Conn->PendingRequests() == 0; }));
    std::string host;
    int32_t dest = 0;
    EXPECT_TRUE(s.Conn->FindForwardedPort(true, "", port, host, dest));
    EXPECT_FALSE(s.Conn->FindForwardedPort(true, "", late, host, dest));
    // The late grant was cancelled again.
    EXPECT_TRUE(WaitUntil([&] {
      const int fd = ConnectLoopback(late);
      if (fd >= 0) ::close(fd);
      return fd < 0;
    }));
  }
  ::pclose(relay);
}

// --- The identification exchange through a relay ------------------------------------------

struct TVersionCase {
  const char* Name;
  std::vector<std::string> Lines;  // written by the relay before anything else
  bool ToServer;                   // then sshd's own bytes follow
  std::string Error;               // "<none>" on success, else the message's start
};

class SshVersionRelay : public SshdSession, public ::testing::WithParamInterface<TVersionCase> {};

TEST_P(SshVersionRelay, Exchange) {
  const TVersionCase& c = GetParam();
  std::string args = "version_relay.py " + std::to_string(c.ToServer ? sshd_->Port() : 0) + " 0";
  for (const std::string& line : c.Lines) args += " '" + line + "'";
  int port = 0;
  FILE* relay = StartScript(args, port);
  ASSERT_NE(relay, nullptr);
  ASSERT_GT(port, 0);
  {
    TSession s;
    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    s.Vio = std::make_unique<testing::TFdVio>(fd);
    s.Conn = std::make_unique<TSsh2Connection>(s.Params, s.Vio.get());
    const std::string error = MessageOf([&] { c.ToServer ? s.Conn->Connect() : s.Conn->ExchangeVersions(); });
    EXPECT_EQ(error.substr(0, c.Error.size()), c.Error);
    EXPECT_EQ(error == "<none>", c.Error == "<none>") << error;
    if (c.Error == "<none>") {
      const std::string expected = c.ToServer ? std::string("SSH-2.0-OpenSSH_9.2") : c.Lines.back();
      EXPECT_EQ(s.Conn->Parameters().ServerVersion.substr(0, expected.size()), expected);
      EXPECT_EQ(s.Conn->Parameters().ClientVersion, "SSH-2.0-Korvex_10.5");
    }
  }
  ::pclose(relay);
}

std::vector<std::string> ManyLines() { return std::vector<std::string>(300, std::string(250, 'l')); }

INSTANTIATE_TEST_SUITE_P(
    Lines, SshVersionRelay,
    ::testing::Values(
        TVersionCase{"two_lines_and_byte_writes", {"hello there", "SSHX not yet"}, true, "<none>"},
        TVersionCase{"v1_99", {"SSH-1.99-Fake_1.0"}, false, "<none>"},
        TVersionCase{"lower_case_prefix", {"ssh-2.0-lower_1"}, false, "<none>"},
        TVersionCase{"v1_5", {"SSH-1.5-Old_1.0"}, false, "The protocol version of server is not compatible for SSH2"},
        TVersionCase{"no_minor", {"SSH-2-x"}, false, "Format of server version is invalid (SSH-2-x)"},
        TVersionCase{"no_dash", {"SSH-2.0"}, false, "Format of server version is invalid (SSH-2.0)"},
        TVersionCase{"long_line", {std::string(300, 'a')}, false,
                     "Format of server version is invalid (" + std::string(255, 'a') + ")"},
        TVersionCase{"preamble_over_64k", ManyLines(), false, "Format of server version is invalid (lll"}),
    [](const ::testing::TestParamInfo<TVersionCase>& i) { return std::string(i.param.Name); });

// --- dropbear --------------------------------------------------------------------------

TEST(DropbearSession, PasswordAndKey) {
  TSshServerProcess dropbear(TSshServerProcess::TKind::Dropbear);
  ASSERT_TRUE(dropbear.Ok()) << dropbear.Error();
  for (bool key : {false, true}) {
    SCOPED_TRACE(key ? "ed25519" : "password");
    TSession s;
    if (key) s.UseKey(dropbear.ClientKeyPem("ed25519"));
    ASSERT_EQ(s.ConnectError(dropbear.Port()), "<none>") << dropbear.Log();
    std::unique_ptr<TSsh2Channel> channel;
    EXPECT_EQ(Exec(*s.Conn, "id -un", channel), std::string(TSshTestUser::Name) + "\n");
    EXPECT_EQ(channel->ExitStatus(), 0);
  }
  TSession s;
  s.Params.Password = "wrong";
  EXPECT_EQ(s.ConnectError(dropbear.Port()).rfind("Authentication failed \r\npublickey,password", 0), 0u);
}

// --- paramiko ---------------------------------------------------------------------------

// The server's "tcpip-forward" as the client component's hooks see it.
struct TPeerForward : TObject {
  std::string Seen;
  void Allow(TObject*, TKqSSHConnectionInfo*, const std::string& Host, int32_t Port, bool& Allow) {
    Seen += "allow " + Host + ":" + std::to_string(Port) + (Allow ? " yes;" : " no;");
  }
  void Establish(const std::string& Host, int32_t Port) { Seen += "listen " + Host + ":" + std::to_string(Port) + ";"; }
  // A forwarded connection whose local connect fails.
  void Refuse(TObject* Request) {
    Seen += "open " + static_cast<TSshChannelRequest*>(Request)->Host + ";";
    throw SocketException("Connection refused", 111);
  }
};

TEST(ParamikoSession, WindowsRefusalsAndServerOpens) {
  int port = 0;
  FILE* server = StartScript("paramiko_server.py", port);
  ASSERT_NE(server, nullptr);
  ASSERT_GT(port, 0);
  {
    TSession s;
    s.Params.User = "u";
    s.Params.Password = "pw";
    TPeerForward forward;
    TKqSSHConnectionInfoUtils::SetChannelPermissions(s.Info, {cpAllowRemoteForwarding});
    s.Params.OnRemotePortForwardingRequest =
        TSshRemotePortForwardRequestEvent::Bind<&TPeerForward::Allow>(&forward);
    s.Params.OnEstablishPortForwarding = TSshForwardingEvent::Bind<&TPeerForward::Establish>(&forward);
    s.Params.OnChannelForwarded = TSshChannelRequestEvent::Bind<&TPeerForward::Refuse>(&forward);
    ASSERT_EQ(s.ConnectError(port), "<none>");
    int32_t allocated = 0;
    ASSERT_TRUE(s.Conn->RequestRemoteForwarding("127.0.0.1", 0, "local.test", 9, kWait, &allocated));
    EXPECT_EQ(allocated, 40000);
    auto refused = s.Conn->OpenDirectTcpipChannel("127.0.0.1", 4, "127.0.0.1", 1);
    ASSERT_TRUE(refused->WaitOpened(kWait));
    EXPECT_FALSE(refused->Opened());
    EXPECT_EQ(refused->OpenFailure(), "Opening channel failed with error code 4");
    auto channel = s.Conn->OpenDirectTcpipChannel("127.0.0.1", 10, "127.0.0.1", 1);
    ASSERT_TRUE(channel->WaitOpened(kWait));
    ASSERT_TRUE(channel->Opened()) << channel->OpenFailure();
    EXPECT_EQ(channel->RemoteWindow(), 10u);
    const TBytes data(25, 'w');
    EXPECT_EQ(channel->Send(data, 0, 25), 25);
    EXPECT_TRUE(channel->WaitForData(8, kWait));
    char buf[64] = {};
    channel->Read(reinterpret_cast<uint8_t*>(buf), 0, 8);
    EXPECT_EQ(std::string(buf), "10,10,5\n");
    // The server's own opens, refused while the connection stays up.
    char line[64] = {};
    std::string report;
    for (int i = 0; i < 7 && fgets(line, sizeof line, server) != nullptr; ++i) report += line;
    EXPECT_EQ(report, "\nsession 1\nx11 3\nforward success\nforwarded 2\nunforwarded 1\ndirect 1\n");
    EXPECT_EQ(forward.Seen, "allow 127.0.0.1:7777 yes;listen 127.0.0.1:7777;open local.test;");
  }
  EXPECT_EQ(::pclose(server), 0);
}

}  // namespace
}  // namespace tavrin

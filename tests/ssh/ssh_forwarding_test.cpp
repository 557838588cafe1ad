// Port forwarding through real servers: local forwarding through sshd and
// dropbear (bulk data both ways, either side closing, the flow limit, the
// loopback listener), dynamic forwarding answering PySocks, connect-proxy
// and curl over SOCKS 4 and 5, remote forwarding through sshd (loopback by
// default, every address with GatewayPorts inside a private network
// namespace, cancel on disconnect), the mode conflicts, and twenty flows at
// once ending with no thread and no socket left; the single-channel flows
// (subsystem processor, reader) over a shell.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kq_errors.h"
#include "scratch_dir.h"
#include "ssh/ssh_client.h"
#include "ssh/ssh_client_channels.h"
#include "ssh/ssh_client_rig.h"
#include "ssh/ssh_forwarding.h"
#include "ssh/ssh_test_util.h"
#include "ssh/sshd_fixture.h"
#include "vio/tcp_test_util.h"
#include "vio/vio_tcp.h"

namespace tavrin {
namespace {

using testing::MessageOf;
using testing::RunCommand;
using testing::TEchoServer;
using testing::TRig;
using testing::TSshServerProcess;
using testing::WaitUntil;
using TKind = TSshServerProcess::TKind;

// The fixture's configuration says "GatewayPorts no" first, and sshd keeps
// the first value: a Match block overrides it.
constexpr const char* kClientSpecified = "Match all\nGatewayPorts clientspecified\n";

// The OnSocketConnect and OnSocketDisconnect calls of a forwarding channel
// and its flows (fired on their threads).
struct TSocketEvents : TObject {
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};
  std::atomic<int> Errors{0};
  void Connected(TObject*, const TSockAddr&) { ++Connects; }
  void Disconnected(TObject*, const TSockAddr&) { ++Disconnects; }
  void Failed(TObject*, const Exception&) { ++Errors; }
  void Attach(TKqSSHChannel& C) {
    C.OnSocketConnect = TKqSocketEvent::Bind<&TSocketEvents::Connected>(this);
    C.OnSocketDisconnect = TKqSocketEvent::Bind<&TSocketEvents::Disconnected>(this);
    C.OnError = TKqErrorEvent::Bind<&TSocketEvents::Failed>(this);
  }
};

// The listening sockets on Port as `ss -ltn` shows them (local address
// column), one per line.
std::string Listeners(int Port) {
  return RunCommand("ss -ltnH 'sport = :" + std::to_string(Port) + "' | awk '{print $4}' | sort");
}

std::string Pattern(size_t Size, int Seed) {
  std::string s(Size, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(Seed);
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Sends Data on Fd from a thread of its own while reading the same amount
// back: the echo of Data, byte for byte.
std::string EchoThrough(int Fd, const std::string& Data) {
  std::thread writer([&] { tcp_test::SendAll(Fd, Data); });
  std::string got = tcp_test::RecvN(Fd, Data.size());
  writer.join();
  return got;
}

// Sockets this process holds open now.
int OpenSockets() {
  int count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[256] = {};
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0) ++count;
  }
  ::closedir(d);
  return count;
}

void Configure(TKqSSHChannel& Forward, TKqSSHClient& Client, int SourcePort, int DestPort) {
  Forward.SetClient(&Client);
  Forward.SetSourcePort(SourcePort);
  Forward.SetDestHost("127.0.0.1");
  Forward.SetDestPort(DestPort);
  Forward.SetTimeout(20);
}

void StartLocal(TKqSSHChannel& Forward, TKqSSHClient& Client, int DestPort, bool Dynamic = false) {
  Configure(Forward, Client, 0, DestPort);
  Forward.SetDynamic(Dynamic);
  Forward.Connect();
  EXPECT_TRUE(Forward.GetConnected());
  EXPECT_GT(Forward.ListeningPort(), 0);
}

void ConfigureRemote(TKqSSHChannel& Forward, TKqSSHClient& Client, int Port, int DestPort, bool GatewayPorts) {
  Configure(Forward, Client, Port, DestPort);
  Forward.SetRemote(true);
  Forward.SetGatewayPorts(GatewayPorts);
}

// A target that takes one connection and either reads it to its end
// (Ended is then set) or says "bye" and closes it.
class TOneShotTarget {
 public:
  explicit TOneShotTarget(bool SayByeAndClose)
      : peer_([this, SayByeAndClose](int Fd) {
          if (SayByeAndClose) {
            tcp_test::SendAll(Fd, "bye\n");
            return;
          }
          char buf[4096];
          while (::recv(Fd, buf, sizeof buf, 0) > 0) {
          }
          Ended = true;
        }) {}
  int Port() const { return peer_.Port(); }
  std::atomic<bool> Ended{false};

 private:
  tcp_test::ScriptedPeer peer_;
};

// An echo target, a client of one server and a local (or dynamic)
// forwarding channel to the echo, its socket events counted.
struct TLocalRig {
  TEchoServer Echo;
  TRig Rig;
  TKqSSHChannel Forward;
  TSocketEvents Events;
  explicit TLocalRig(int SshPort, bool Dynamic = false) : Rig(SshPort) {
    Events.Attach(Forward);
    StartLocal(Forward, Rig.Client, Dynamic ? 0 : Echo.Port(), Dynamic);
  }
};

class SshForwardingTest : public testing::TSshServersTest<::testing::TestWithParam<TKind>> {
 protected:
  static void SetUpTestSuite() { StartServers(kClientSpecified); }
};

// --- Modes -------------------------------------------------------------------------

TEST(SshForwardingModes, ConflictsAreRefusedInTheirOrder) {
  struct TCase {
    bool Direct, Remote, Dynamic;
    TKqErrorCode Code;
    const char* Message;
  };
  const TCase cases[] = {
      {true, true, false, seRemoteAndDirectSet, "Remote must be False when Direct is set"},
      {true, false, true, seDynamicAndDirectSet, "Dynamic must be False when Direct is set"},
      {false, true, true, seRemoteAndDynamicSet, "Remote must be False when Dynamic is set"},
      {true, true, true, seRemoteAndDirectSet, "Remote must be False when Direct is set"},
  };
  for (const TCase& c : cases) {
    TKqSSHChannel channel;
    TKqSSHClient client;
    channel.SetClient(&client);
    channel.SetDirect(c.Direct);
    channel.SetRemote(c.Remote);
    channel.SetDynamic(c.Dynamic);
    int code = 0;
    EXPECT_EQ(MessageOf([&] { channel.Connect(); }, &code), c.Message);
    EXPECT_EQ(code, c.Code);
    EXPECT_FALSE(channel.GetConnected());
    EXPECT_EQ(channel.ListeningPort(), -1);
  }
  // Forwarding modes need a client (or an attached connection) too.
  TKqSSHChannel alone;
  alone.SetRemote(true);
  EXPECT_EQ(MessageOf([&] { alone.Connect(); }), "Client not defined");
}

// --- Local forwarding ------------------------------------------------------------------

TEST_P(SshForwardingTest, LocalForwardingCarriesTenMegabytesBothWaysOnLoopback) {
  TLocalRig r(Server(GetParam())->Port());
  TKqSSHChannel& forward = r.Forward;
  TSocketEvents& events = r.Events;
  const int port = forward.ListeningPort();
  EXPECT_EQ(Listeners(port), "127.0.0.1:" + std::to_string(port) + "\n");

  const int fd = testing::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string data = Pattern(10 << 20, 1);
  EXPECT_TRUE(EchoThrough(fd, data) == data);
  EXPECT_EQ(forward.FlowCount(), 1);
  ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return forward.FlowCount() == 0 && events.Disconnects == 1; }));
  EXPECT_EQ(events.Connects, 1);
  EXPECT_EQ(events.Errors, 0);
  forward.Disconnect();
  EXPECT_FALSE(forward.GetConnected());
  EXPECT_EQ(forward.ListeningPort(), -1);
  EXPECT_EQ(Listeners(port), "");
}

TEST_P(SshForwardingTest, EitherSideClosingEndsTheFlowAndTheOtherSide) {
  TRig rig(Server(GetParam())->Port());
  {
    // The application closes: the channel closes and the target sees the end.
    TOneShotTarget target(false);
    TKqSSHChannel forward;
    StartLocal(forward, rig.Client, target.Port());
    const int fd = testing::ConnectLoopback(forward.ListeningPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(tcp_test::SendAll(fd, "hello\n"));
    ASSERT_TRUE(WaitUntil([&] { return forward.FlowCount() == 1; }));
    ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return target.Ended.load() && forward.FlowCount() == 0; }));
  }
  {
    // The target closes: the server closes the channel and the
    // application's socket ends after the last byte.
    TOneShotTarget target(true);
    TKqSSHChannel forward;
    TSocketEvents events;
    events.Attach(forward);
    StartLocal(forward, rig.Client, target.Port());
    const int fd = testing::ConnectLoopback(forward.ListeningPort());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tcp_test::RecvN(fd, 64), "bye\n");  // the whole stream: "bye" then its end
    EXPECT_TRUE(WaitUntil([&] { return forward.FlowCount() == 0 && events.Disconnects == 1; }));
    ::close(fd);
  }
}

TEST_F(SshForwardingTest, TheThirtyThirdConnectionIsClosedAtOnce) {
  TLocalRig r(sshd_->Port());
  TKqSSHChannel& forward = r.Forward;
  TSocketEvents& events = r.Events;
  std::vector<int> fds;
  for (int i = 0; i < TKqSSHChannel::kMaxForwardingFlows; ++i) {
    fds.push_back(testing::ConnectLoopback(forward.ListeningPort()));
    ASSERT_GE(fds.back(), 0);
    EXPECT_EQ(EchoThrough(fds.back(), "ping\n"), "ping\n");  // its flow runs
  }
  EXPECT_EQ(forward.FlowCount(), TKqSSHChannel::kMaxForwardingFlows);
  const int extra = testing::ConnectLoopback(forward.ListeningPort());
  ASSERT_GE(extra, 0);
  tcp_test::SendAll(extra, "ping\n");
  EXPECT_EQ(tcp_test::RecvN(extra, 5), "");  // closed without a byte
  ::close(extra);
  EXPECT_EQ(events.Connects, TKqSSHChannel::kMaxForwardingFlows + 1);
  EXPECT_EQ(events.Disconnects, 1);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return forward.FlowCount() == 0; }));
  EXPECT_EQ(events.Disconnects, TKqSSHChannel::kMaxForwardingFlows + 1);
}

// Named for the race-checking run's filter.
TEST_F(SshForwardingTest, TwentyFlowThreadsEndWithTheClient) {
  const int socketsBefore = OpenSockets();
  {
    TLocalRig r(sshd_->Port());
    TKqSSHChannel& forward = r.Forward;
    TSocketEvents& events = r.Events;
    const int port = forward.ListeningPort();
    constexpr int kFlows = 20;
    // One connection at a time: the listener's backlog is 3 and each accept
    // opens an SSH channel first.
    std::vector<int> fds;
    for (int i = 0; i < kFlows; ++i) {
      fds.push_back(testing::ConnectLoopback(port));
      ASSERT_GE(fds.back(), 0);
      ASSERT_TRUE(WaitUntil([&] { return forward.FlowCount() == i + 1; }));
    }
    std::vector<std::thread> users;
    std::atomic<int> intact{0};
    for (int i = 0; i < kFlows; ++i)
      users.emplace_back([&, i] {
        const std::string data = Pattern(256 << 10, i);
        if (EchoThrough(fds[i], data) == data) ++intact;
      });
    for (std::thread& t : users) t.join();
    EXPECT_EQ(intact, kFlows);
    EXPECT_EQ(forward.FlowCount(), kFlows);

    // The client going down stops the listener and every flow.
    r.Rig.Client.Disconnect();
    EXPECT_FALSE(forward.GetConnected());
    EXPECT_EQ(forward.FlowCount(), 0);
    EXPECT_EQ(events.Disconnects, kFlows);
    EXPECT_EQ(events.Errors, 0);
    for (int fd : fds) {
      EXPECT_EQ(tcp_test::RecvN(fd, 1), "");  // its end, nothing more
      ::close(fd);
    }
    EXPECT_EQ(Listeners(port), "");
  }
  EXPECT_EQ(OpenSockets(), socketsBefore);
}

// --- Dynamic forwarding ---------------------------------------------------------------

TEST_F(SshForwardingTest, DynamicForwardingAnswersSocksClients) {
  TAVRIN_REQUIRE_PEER("connect");
  TAVRIN_REQUIRE_PEER("curl");
  TLocalRig r(sshd_->Port(), true);
  TKqSSHChannel& forward = r.Forward;
  TSocketEvents& events = r.Events;
  const std::string proxy = std::to_string(forward.ListeningPort());
  const std::string target = std::to_string(r.Echo.Port());

  for (const char* version : {"4", "5"})
    EXPECT_EQ(RunCommand("/usr/bin/python3 " + testing::SshTestFile("socks_probe.py") + " " + version + " " + proxy +
                         " localhost " + target),
              std::string("through socks ") + version + "\n");
  {
    // connect-proxy stops at the end of its input: the target talks and
    // closes instead, while its input stays open.
    TOneShotTarget bye(true);
    EXPECT_EQ(RunCommand("bash -c 'timeout 30 connect -5 -S 127.0.0.1:" + proxy + " localhost " +
                         std::to_string(bye.Port()) + " < <(sleep 30)'"),
              "bye\n");
  }

  // curl against a small HTTP server, by address over SOCKS 4 and by name
  // over SOCKS 5.
  testing::ScratchDir dir;
  std::ofstream(dir.File("hello.txt")) << "hello through socks\n";
  const int http = tcp_test::FreePort();
  const std::string httpPort = std::to_string(http);
  tcp_test::Process server({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                            dir.Path(), httpPort},
                           dir.File("http.log"));
  ASSERT_TRUE(WaitUntil([&] { return tcp_test::PortListening(http); }));
  EXPECT_EQ(RunCommand("curl -s --max-time 30 --socks4 127.0.0.1:" + proxy + " http://127.0.0.1:" + httpPort +
                       "/hello.txt"),
            "hello through socks\n");
  EXPECT_EQ(RunCommand("curl -s --max-time 30 --socks5-hostname 127.0.0.1:" + proxy + " http://localhost:" +
                       httpPort + "/hello.txt"),
            "hello through socks\n");
  EXPECT_EQ(events.Errors, 0);

  // A destination the server cannot open gets no success reply: after the
  // method choice the connection just ends.
  {
    const int fd = testing::ConnectLoopback(forward.ListeningPort());
    ASSERT_GE(fd, 0);
    tcp_test::SendAll(fd, std::string("\x05\x01\x00", 3));
    EXPECT_EQ(tcp_test::RecvN(fd, 2), std::string("\x05\x00", 2));
    const int closed = tcp_test::FreePort();
    const std::string request = std::string("\x05\x01\x00\x03\x09localhost", 14) +
                                static_cast<char>(closed >> 8) + static_cast<char>(closed & 0xFF);
    tcp_test::SendAll(fd, request);
    EXPECT_EQ(tcp_test::RecvN(fd, 10), "");
    ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return events.Errors == 1; }));
  }

  // A request that is no SOCKS at all is closed without a reply.
  const int fd = testing::ConnectLoopback(forward.ListeningPort());
  ASSERT_GE(fd, 0);
  tcp_test::SendAll(fd, std::string("\x09\x01\x00\x50garbage", 11));
  EXPECT_EQ(tcp_test::RecvN(fd, 8), "");
  ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return events.Errors == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return forward.FlowCount() == 0; }));
}

TEST_F(SshForwardingTest, ASilentSocksClientHoldsTheListenerOnlyUntilTimeout) {
  TEchoServer echo;
  TRig rig(sshd_->Port());
  TKqSSHChannel forward;
  TSocketEvents events;
  events.Attach(forward);
  StartLocal(forward, rig.Client, 0, true);
  forward.Disconnect();
  forward.SetTimeout(1);
  forward.Connect();
  const int silent = testing::ConnectLoopback(forward.ListeningPort());
  ASSERT_GE(silent, 0);
  // Served once the silent request has run out of time.
  EXPECT_EQ(RunCommand("/usr/bin/python3 " + testing::SshTestFile("socks_probe.py") + " 5 " +
                       std::to_string(forward.ListeningPort()) + " localhost " + std::to_string(echo.Port())),
            "through socks 5\n");
  EXPECT_EQ(tcp_test::RecvN(silent, 1), "");  // closed without a reply
  ::close(silent);
  EXPECT_EQ(events.Errors, 1);
}

// --- Remote forwarding ----------------------------------------------------------------

TEST_F(SshForwardingTest, RemoteForwardingListensOnLoopbackAndIsCancelledOnDisconnect) {
  TEchoServer echo;
  TRig rig(sshd_->Port());
  const int port = tcp_test::FreePort();
  TKqSSHChannel forward;
  ConfigureRemote(forward, rig.Client, port, echo.Port(), false);
  forward.Connect();
  ASSERT_TRUE(forward.GetConnected());
  const std::string listeners = Listeners(port);
  EXPECT_NE(listeners.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << listeners;
  EXPECT_EQ(listeners.find("0.0.0.0:"), std::string::npos) << listeners;
  EXPECT_EQ(listeners.find("*:"), std::string::npos) << listeners;
  EXPECT_EQ(listeners.find("[::]:"), std::string::npos) << listeners;

  // The server's connections reach the local echo as flows of the client.
  const int fd = testing::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string data = Pattern(1 << 20, 7);
  EXPECT_TRUE(EchoThrough(fd, data) == data);
  EXPECT_EQ(rig.Client.ForwardedFlowCount(), 1);

  // The same port twice: the server refuses.
  TKqSSHChannel second;
  ConfigureRemote(second, rig.Client, port, echo.Port(), false);
  int code = 0;
  EXPECT_EQ(MessageOf([&] { second.Connect(); }, &code), "Cannot listen forwarded port");
  EXPECT_EQ(code, seCannotListenPF);
  EXPECT_FALSE(second.GetConnected());

  forward.Disconnect();
  EXPECT_FALSE(forward.GetConnected());
  EXPECT_TRUE(WaitUntil([&] { return Listeners(port).empty(); }));
  ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return rig.Client.ForwardedFlowCount() == 0; }));

  // A flow still running when the client goes down ends with it.
  forward.Connect();
  const int again = testing::ConnectLoopback(port);
  ASSERT_GE(again, 0);
  EXPECT_EQ(EchoThrough(again, "again\n"), "again\n");
  rig.Client.Disconnect();
  EXPECT_EQ(rig.Client.ForwardedFlowCount(), 0);
  EXPECT_FALSE(forward.GetConnected());
  EXPECT_EQ(tcp_test::RecvN(again, 1), "");
  ::close(again);
  EXPECT_TRUE(WaitUntil([&] { return Listeners(port).empty(); }));
}

// Listeners on every address are only ever made inside a private network
// namespace: the test runs itself again under `unshare -n`.
TEST(SshForwardingGateway, GatewayPortsListensOnEveryAddress) {
  if (!testing::InPrivateNetwork()) {
    TAVRIN_REQUIRE_PEER("unshare");
    testing::ExpectPassesInPrivateNetwork("SshForwardingGateway.GatewayPortsListensOnEveryAddress");
    return;
  }
  TSshServerProcess sshd(TKind::OpenSSH, kClientSpecified);
  ASSERT_TRUE(sshd.Ok()) << sshd.Error();
  TEchoServer echo;
  TRig rig(sshd.Port());

  TKqSSHChannel local;
  local.SetGatewayPorts(true);
  StartLocal(local, rig.Client, echo.Port());
  EXPECT_EQ(Listeners(local.ListeningPort()), "0.0.0.0:" + std::to_string(local.ListeningPort()) + "\n");
  const int fd = testing::ConnectLoopback(local.ListeningPort());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(EchoThrough(fd, "local\n"), "local\n");
  ::close(fd);

  const int port = tcp_test::FreePort();
  TKqSSHChannel remote;
  ConfigureRemote(remote, rig.Client, port, echo.Port(), true);
  remote.Connect();
  EXPECT_EQ(Listeners(port), "0.0.0.0:" + std::to_string(port) + "\n");
  const int rfd = testing::ConnectLoopback(port);
  ASSERT_GE(rfd, 0);
  EXPECT_EQ(EchoThrough(rfd, "remote\n"), "remote\n");
  ::close(rfd);
  remote.Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return Listeners(port).empty(); }));
}

// --- Single-channel flows ------------------------------------------------------------

// Collects what its channel receives; counts its start and end.
class TCollector final : public TKqSSHSubSystemProcessor {
 public:
  TCollector(TKqSSHCustomChannel* Channel, std::atomic<int>& Starts, std::atomic<int>& Ends, std::string& Text,
             std::mutex& Lock)
      : TKqSSHSubSystemProcessor(Channel), starts_(Starts), ends_(Ends), text_(Text), lock_(Lock) {}
  void HandleChannel() override {
    const std::string piece = Channel()->ReadString();
    std::lock_guard<std::mutex> guard(lock_);
    text_ += piece;
  }
  void Start() override { ++starts_; }
  void End() override { ++ends_; }

 private:
  std::atomic<int>& starts_;
  std::atomic<int>& ends_;
  std::string& text_;
  std::mutex& lock_;
};

TEST_F(SshForwardingTest, SubsystemAndReaderFlowsPumpOneChannelEach) {
  TRig rig(sshd_->Port());
  TListRWFlows flows;
  std::atomic<int> starts{0}, ends{0};
  std::string text;
  std::mutex lock;
  {
    auto shell = std::make_unique<TKqSSHShell>();
    shell->SetClient(&rig.Client);
    shell->Connect();
    shell->WriteString("echo from-the-shell; exit\n");
    TKqSSHCustomChannel* channel = shell.get();
    flows.AddSubSystemFlow(std::move(shell), std::make_unique<TCollector>(channel, starts, ends, text, lock));
  }
  // The shell exits: the flow hands over its output, ends and says so.
  EXPECT_TRUE(WaitUntil([&] { return flows.SingleCount() == 0; }));
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ends, 1);
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_NE(text.find("from-the-shell"), std::string::npos) << text;
  }

  // A reader flow over a channel that stays open is stopped by the clear.
  auto idle = std::make_unique<TKqSSHShell>();
  idle->SetClient(&rig.Client);
  idle->Connect();
  idle->WriteString("echo drained\n");
  flows.AddReaderFlow(std::move(idle));
  EXPECT_EQ(flows.SingleCount(), 1);
  flows.Clear();
  EXPECT_EQ(flows.SingleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, SshForwardingTest, ::testing::Values(TKind::OpenSSH, TKind::Dropbear),
                         [](const ::testing::TestParamInfo<TKind>& I) {
                           return I.param == TKind::OpenSSH ? std::string("Sshd") : std::string("Dropbear");
                         });

}  // namespace
}  // namespace tavrin

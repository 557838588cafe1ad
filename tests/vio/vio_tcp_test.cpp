// The TCP transport over loopback: echo over IPv4 and IPv6 (direct and timed
// connects, both families), the refusal and time-out messages, Close during
// a timed connect, the main thread's wait for a timed connect, the receive
// time-out of ReadNoWait, the main thread's wait before a read (read-ahead
// bytes, the queue served, the time-out), the server side (loopback
// binding, accept, addresses) and the socket options.
// The connect time-out is driven through the connect-call seam: a connect
// that never answers until the test lets it through.
#include "vio/vio_tcp.h"

#include <netinet/tcp.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tcp_test_util.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp_test::EchoServer;

std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const SocketException& e) {
    return e.what();
  }
  return "<no exception>";
}

TBytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  TBytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

// Writes data through the Vio and reads the echo back.
void ExpectEcho(TCRVioTcp& vio, const TBytes& data) {
  ASSERT_EQ(vio.Write(data.data(), 0, static_cast<int32_t>(data.size())), static_cast<int32_t>(data.size()));
  TBytes back(data.size());
  int32_t got = 0;
  while (got < static_cast<int32_t>(back.size())) {
    int32_t n = vio.Read(back.data(), got, static_cast<int32_t>(back.size()) - got);
    ASSERT_GT(n, 0) << vio.GetLastError();
    got += n;
  }
  EXPECT_EQ(back, data);
}

struct EchoCase {
  bool ipv6;
  int32_t connectionTimeout;
  TVioFamily family;
};

void PrintTo(const EchoCase& c, std::ostream* os) {
  *os << (c.ipv6 ? "IPv6" : "IPv4") << ", timeout " << c.connectionTimeout << ", family " << static_cast<int>(c.family);
}

class TcpEchoTest : public ::testing::TestWithParam<EchoCase> {};

TEST_P(TcpEchoTest, BytesEchoIntactAndAddressesAreReported) {
  const EchoCase c = GetParam();
  EchoServer server(c.ipv6);
  TCRVioTcp vio(nullptr, "", c.ipv6 ? "::1" : "127.0.0.1", server.Port(), c.ipv6 ? ivIPv6 : ivIPv4, c.family);
  vio.SetConnectionTimeout(c.connectionTimeout);
  vio.Connect();
  ASSERT_TRUE(vio.GetConnected());
  ExpectEcho(vio, RandomBytes(200000, 7));
  ExpectEcho(vio, RandomBytes(10, 8));  // through the read-ahead buffer

  const std::string loop = c.ipv6 ? "0000:0000:0000:0000:0000:0000:0000:0001" : "127.0.0.1";
  EXPECT_EQ(vio.GetRemoteAddress(), loop);
  EXPECT_EQ(vio.GetRemotePort(), server.Port());
  EXPECT_EQ(vio.GetLocalAddress(), loop);
  EXPECT_GT(vio.GetLocalPort(), 0);
  EXPECT_EQ(vio.GetSocketOption(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(vio.GetSocketOption(IPPROTO_TCP, TCP_NODELAY), 1);

  vio.Close();
  EXPECT_FALSE(vio.GetConnected());
  EXPECT_EQ(Message([&] { vio.GetRemoteAddress(); }), "Socket not connected");
  // The same Vio connects again.
  vio.Connect();
  ExpectEcho(vio, RandomBytes(1000, 9));
}

INSTANTIATE_TEST_SUITE_P(Loopback, TcpEchoTest,
                         ::testing::Values(EchoCase{false, 0, vfDatabase}, EchoCase{true, 0, vfDatabase},
                                           EchoCase{false, 5, vfSecure}, EchoCase{true, 5, vfSecure}),
                         [](const auto& info) {
                           return std::string(info.param.ipv6 ? "IPv6" : "IPv4") +
                                  (info.param.connectionTimeout ? "Timed" : "Direct") +
                                  (info.param.family == vfSecure ? "Secure" : "Database");
                         });

TEST(TCRVioTcp, EmptyHostConnectsToLocalhost) {
  EchoServer server;
  TCRVioTcp vio(nullptr, "", "", server.Port(), ivIPv4);
  vio.Connect();
  EXPECT_EQ(vio.GetHost(), "localhost");
  ExpectEcho(vio, RandomBytes(100, 1));
}

TEST(TCRVioTcp, RefusedAndUnknownHostMessages) {
  const int port = tcp_test::FreePort();
  for (int32_t timeout : {0, 5}) {
    SCOPED_TRACE(timeout);
    TCRVioTcp vio(nullptr, "", "127.0.0.1", port, ivIPv4);
    vio.SetConnectionTimeout(timeout);
    try {
      vio.Connect();
      FAIL() << "connected to a closed port";
    } catch (const SocketException& e) {
      EXPECT_STREQ(e.what(),
                   "Cannot connect to server on host '127.0.0.1':\r\nConnection refused.\r\nSocket Error Code: 111($6F)");
      EXPECT_EQ(e.ErrorCode, 111);
    }
    EXPECT_FALSE(vio.GetConnected());
    EXPECT_EQ(vio.GetLastErrorCode(), 111);

    TCRVioTcp bad(nullptr, "", "300.1.1.1", port, ivIPv4);
    bad.SetConnectionTimeout(timeout);
    EXPECT_EQ(Message([&] { bad.Connect(); }).rfind("Unknown host '300.1.1.1'.\r\nSocket Error Code: ", 0), 0u);
  }
}

// ---------------------------------------------------------------------------
// The connect seam: a server that never answers until released.

struct SilentGate {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  int latePort = 0;  // where a released connect really goes
  std::atomic<int> calls{0};
};
SilentGate gate;

int SilentConnect(int fd, const sockaddr* address, socklen_t length) {
  ++gate.calls;
  int late;
  {
    std::unique_lock<std::mutex> lk(gate.m);
    gate.cv.wait(lk, [] { return gate.released; });
    late = gate.latePort;
  }
  if (!late) {
    errno = ETIMEDOUT;
    return -1;
  }
  sockaddr_storage a{};
  std::memcpy(&a, address, length);
  reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(static_cast<uint16_t>(late));
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), length);
}

class SilentConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> g(gate.m);
    gate.released = false;
    gate.latePort = 0;
    gate.calls = 0;
    SetSocketConnectCall(&SilentConnect);
  }
  void TearDown() override {
    SetSocketConnectCall(nullptr);
    Release();
  }
  void Release() {
    std::lock_guard<std::mutex> g(gate.m);
    gate.released = true;
    gate.cv.notify_all();
  }
};

TEST_F(SilentConnectTest, TimedConnectGivesUpAfterTheSetSecondsAndDiscardsTheLateSocket) {
  auto [late, latePort] = tcp_test::Listen();
  {
    std::lock_guard<std::mutex> g(gate.m);
    gate.latePort = latePort;
  }
  EchoServer server;
  TCRVioTcp vio(nullptr, "", "127.0.0.1", server.Port(), ivIPv4);
  vio.SetConnectionTimeout(1);
  const auto start = Clock::now();
  try {
    vio.Connect();
    FAIL() << "connected";
  } catch (const SocketException& e) {
    EXPECT_STREQ(e.what(), "Cannot connect to server on host '127.0.0.1': Connection timed out");
    EXPECT_EQ(e.ErrorCode, 0);
  }
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(vio.GetConnected());
  EXPECT_EQ(vio.GetLastErrorCode(), 0);

  // The address is reachable now: a second Connect works while the first
  // connect thread still hangs.
  SetSocketConnectCall(nullptr);
  vio.Connect();
  ExpectEcho(vio, RandomBytes(5000, 3));

  // The late connect completes after all: its socket is closed, never handed
  // to the Vio.
  Release();
  int c = accept(late, nullptr, nullptr);
  ASSERT_GE(c, 0);
  timeval tv{10, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  EXPECT_EQ(recv(c, &b, 1, 0), 0) << "the late socket is closed";
  close(c);
  close(late);
  ExpectEcho(vio, RandomBytes(100, 4));
}

TEST_F(SilentConnectTest, CloseDuringATimedConnectReturnsPromptly) {
  EchoServer server;
  TCRVioTcp vio(nullptr, "", "127.0.0.1", server.Port(), ivIPv4);
  vio.SetConnectionTimeout(60);
  auto result = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    std::string msg = Message([&] { vio.Connect(); });
    return std::make_pair(msg, Clock::now() - start);
  });
  const auto until = Clock::now() + 20s;
  while (gate.calls.load() == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(gate.calls.load(), 1) << "the connect reached the seam";
  const auto closeStart = Clock::now();
  vio.Close();
  EXPECT_LT(Clock::now() - closeStart, 2s);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  auto [msg, took] = result.get();
  EXPECT_EQ(msg, "Socket was aborted");
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(vio.GetConnected());
}

// The main thread's wait for the connect thread serves the synchronise
// queue: here the synchronised call is what lets the connect through, so a
// wait that did not serve it would run out its time-out.
TEST_F(SilentConnectTest, TimedConnectWaitServesTheQueueOnTheMainThread) {
  ASSERT_TRUE(TThread::IsMainThread());
  EchoServer server;
  TCRVioTcp vio(nullptr, "", "127.0.0.1", server.Port(), ivIPv4);
  vio.SetConnectionTimeout(10);
  std::atomic<bool> ran{false};
  std::thread worker([&] {
    while (gate.calls.load() == 0) std::this_thread::sleep_for(5ms);
    TThread::Synchronize([&] {
      {
        std::lock_guard<std::mutex> g(gate.m);
        gate.latePort = server.Port();
      }
      Release();
      ran = true;
    });
  });
  EXPECT_EQ(Message([&] { vio.Connect(); }), "<no exception>");
  while (!ran) TThread::CheckSynchronize(10);  // lets the worker end when the wait did not serve it
  worker.join();
  ExpectEcho(vio, RandomBytes(50, 8));
}

// Records the wait WaitForConnect is asked for, and gives up at once.
class TWaitRecordingVio : public TCRVioTcp {
 public:
  using TCRVioTcp::TCRVioTcp;
  uint32_t asked = 0;

 protected:
  bool WaitForConnect(TConnector&, uint32_t Timeout, std::string& ErrorText) override {
    asked = Timeout;
    ErrorText.clear();
    return false;
  }
};

TEST_F(SilentConnectTest, TheWaitIsTheTimeoutInMillisecondsCappedAtInt32Max) {
  const std::pair<int32_t, uint32_t> cases[] = {{15, 15000}, {3000000, 2147483647u}};
  for (auto [seconds, ms] : cases) {
    TWaitRecordingVio vio(nullptr, "", "127.0.0.1", 1, ivIPv4);
    vio.SetConnectionTimeout(seconds);
    EXPECT_EQ(Message([&] { vio.Connect(); }), "Cannot connect to server on host '127.0.0.1': Connection timed out");
    EXPECT_EQ(vio.asked, ms);
  }
}

// ---------------------------------------------------------------------------
// Transfers

TEST(TCRVioTcp, ReadNoWaitGivesUpAfterOneReceiveTimeout) {
  EchoServer server;  // silent unless spoken to
  TCRVioTcp vio(nullptr, "", "127.0.0.1", server.Port(), ivIPv4);
  vio.SetReceiveTimeout(1);
  vio.Connect();
  uint8_t b[16];
  const auto start = Clock::now();
  EXPECT_EQ(vio.ReadNoWait(b, 0, 16), 0);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s) << "one receive time-out, not six";
  EXPECT_EQ(vio.GetLastErrorCode(), 11);
  EXPECT_EQ(vio.GetLastError(),
            "Error on data reading from the connection:\r\nResource temporarily unavailable.\r\nSocket Error Code: "
            "11($B)");
  EXPECT_EQ(vio.Read(b, 0, 16), 0) << "Read returns short on a time-out";
  EXPECT_TRUE(vio.GetConnected());
  ExpectEcho(vio, RandomBytes(10, 5));  // still usable
}

// The main thread's wait before a read: bytes the read-ahead buffer holds
// are there at once (the socket is empty by then, so a wait that only
// polled it would run out); with nothing anywhere the wait lasts one
// receive time-out, serves a worker's Synchronize meanwhile and leaves the
// failure a receive would have met.
TEST(TCRVioTcp, WaitReadableSeesTheReadAheadAndServesTheQueueUntilTheTimeout) {
  ASSERT_TRUE(TThread::IsMainThread());
  EchoServer server;
  TCRVioTcp vio(nullptr, "", "127.0.0.1", server.Port(), ivIPv4);
  vio.SetReceiveTimeout(1);
  vio.Connect();
  const TBytes data = RandomBytes(100, 6);
  ASSERT_EQ(vio.Write(data.data(), 0, 100), 100);
  ASSERT_TRUE(vio.WaitForData(5000));
  std::this_thread::sleep_for(50ms);  // the whole echo is in by then
  TBytes back(100);
  ASSERT_EQ(vio.Read(back.data(), 0, 8), 8);  // the rest goes to the read-ahead buffer
  ASSERT_FALSE(vio.WaitForData(0)) << "the socket still held bytes";
  EXPECT_TRUE(vio.WaitReadable());
  ASSERT_EQ(vio.Read(back.data(), 8, 92), 92);
  EXPECT_EQ(back, data);

  std::atomic<bool> waiting{true}, ran{false}, servedInWait{false};
  std::thread worker([&] {
    std::this_thread::sleep_for(100ms);
    TThread::Synchronize([&] {
      servedInWait = waiting.load();
      ran = true;
    });
  });
  EXPECT_FALSE(vio.WaitReadable());
  waiting = false;
  while (!ran) TThread::CheckSynchronize(10);  // lets the worker end when the wait did not serve it
  worker.join();
  EXPECT_TRUE(servedInWait.load());
  EXPECT_EQ(vio.GetLastErrorCode(), 11);
  EXPECT_EQ(vio.GetLastError(),
            "Error on data reading from the connection:\r\nResource temporarily unavailable.\r\nSocket Error Code: "
            "11($B)");
  ExpectEcho(vio, RandomBytes(10, 7));  // still usable
}

TEST(TCRVioTcp, PeerCloseClosedVioAndMissingSocket) {
  auto [listener, port] = tcp_test::Listen();
  TCRVioTcp vio(nullptr, "", "127.0.0.1", port, ivIPv4);
  vio.Connect();
  int peer = accept(listener, nullptr, nullptr);
  close(peer);
  uint8_t b[4];
  EXPECT_EQ(vio.ReadNoWait(b, 0, 4), 0);
  EXPECT_EQ(vio.GetLastError(), "") << "end of data is no error";
  EXPECT_EQ(vio.GetLastErrorCode(), 0);
  vio.Close();

  EXPECT_EQ(vio.Write(b, 0, 4), 0);
  EXPECT_EQ(vio.GetLastError(), "Error on data writing to the connection: Invalid socket");
  EXPECT_EQ(Message([&] { vio.ReadNoWait(b, 0, 4); }), "Socket not connected");
  EXPECT_EQ(Message([&] { vio.WriteNoWait(b, 0, 4); }), "Socket not connected");
  EXPECT_EQ(Message([&] { vio.DataAvailable(); }), "Socket not connected");
  EXPECT_EQ(Message([&] { vio.GetSocketOption(SOL_SOCKET, SO_KEEPALIVE); }), "Socket not connected");
  close(listener);
}

// Every send of the libraries goes out through this transport: writing to a
// peer that reset the connection fails with the error, and never raises
// SIGPIPE, whose default action would end the whole process.
TEST(TCRVioTcp, WriteToAResetPeerFailsWithoutSigpipe) {
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
  auto [listener, port] = tcp_test::Listen();
  TCRVioTcp vio(nullptr, "", "127.0.0.1", port, ivIPv4);
  vio.Connect();
  const int peer = accept(listener, nullptr, nullptr);
  const linger reset{1, 0};  // close sends RST
  ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  close(peer);
  const std::vector<uint8_t> data(65536, 0x5a);
  int32_t n = 1;
  for (int i = 0; i < 100 && n > 0; ++i) {
    n = vio.Write(data.data(), 0, static_cast<int32_t>(data.size()));
    if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(vio.GetLastErrorCode() == EPIPE || vio.GetLastErrorCode() == ECONNRESET) << vio.GetLastError();
  vio.Close();
  close(listener);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(TCRVioTcp, BufferSizesApplyOnlyWhenNotTheDefault) {
  EchoServer server;
  TCRVioTcp plain(nullptr, "", "127.0.0.1", server.Port(), ivIPv4);
  plain.SetSendBufferSize(8192);
  plain.Connect();
  // An applied size is fixed (Linux doubles it); an unapplied one is tuned.
  EXPECT_NE(plain.GetSocketOption(SOL_SOCKET, SO_SNDBUF), 2 * 8192) << "8192 is not applied";

  TCRVioTcp sized(nullptr, "", "127.0.0.1", server.Port(), ivIPv4);
  sized.SetSendBufferSize(16384);
  sized.SetSendTimeout(7);
  sized.Connect();
  EXPECT_EQ(sized.GetSocketOption(SOL_SOCKET, SO_SNDBUF), 2 * 16384) << "Linux doubles the value set";
  timeval tv{};
  socklen_t len = sizeof tv;
  getsockopt(static_cast<int>(sized.GetSocket()), SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
  EXPECT_EQ(tv.tv_sec, 7);
  getsockopt(static_cast<int>(sized.GetSocket()), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  EXPECT_EQ(tv.tv_sec, 30) << "the default receive time-out is applied";
  EXPECT_EQ(sized.SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, 0), 0);
  EXPECT_EQ(sized.GetSocketOption(SOL_SOCKET, SO_KEEPALIVE), 0);
}

// ---------------------------------------------------------------------------
// Server side

class TcpServerTest : public ::testing::TestWithParam<bool> {};

TEST_P(TcpServerTest, BindWithoutAddressListensOnLoopbackAndAccepts) {
  const bool ipv6 = GetParam();
  TCRVioTcp server(nullptr, "", "", 0, ipv6 ? ivIPv6 : ivIPv4);
  server.Bind();
  const std::string loop = ipv6 ? "0000:0000:0000:0000:0000:0000:0000:0001" : "127.0.0.1";
  EXPECT_EQ(server.GetBindAddress(), ipv6 ? "::1" : "127.0.0.1");
  EXPECT_EQ(server.GetLocalAddress(), loop) << "never every interface";
  const int port = server.GetLocalPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(Message([&] { server.Bind(); }), "Socket error");
  server.Listen(4);

  TCRVioTcp client(nullptr, "", ipv6 ? "::1" : "127.0.0.1", port, ipv6 ? ivIPv6 : ivIPv4);
  client.Connect();
  int64_t fd = -1;
  std::unique_ptr<TSockAddr> address;
  server.Accept(fd, address);
  ASSERT_GE(fd, 0);
  std::unique_ptr<TCRVioTcp> accepted = server.CopySocketOptions(fd, std::move(address));
  EXPECT_EQ(accepted->GetRemoteAddress(), loop);
  EXPECT_EQ(accepted->GetRemotePort(), client.GetLocalPort());
  EXPECT_EQ(accepted->GetSocketOption(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(accepted->GetSocketOption(SOL_SOCKET, SO_KEEPALIVE), server.GetSocketOption(SOL_SOCKET, SO_KEEPALIVE));

  const uint8_t hello[] = {'h', 'i', '!'};
  ASSERT_EQ(client.Write(hello, 0, 3), 3);
  uint8_t got[3] = {};
  ASSERT_EQ(accepted->Read(got, 0, 3), 3);
  EXPECT_EQ(std::memcmp(got, hello, 3), 0);
  ASSERT_EQ(accepted->Write(got, 0, 3), 3);
  ASSERT_EQ(client.Read(got, 0, 3), 3);

  // Close from another thread ends a blocked Accept.
  auto pending = std::async(std::launch::async, [&] {
    return Message([&] {
      int64_t f;
      std::unique_ptr<TSockAddr> a;
      server.Accept(f, a);
    });
  });
  std::this_thread::sleep_for(100ms);
  server.Close();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get().rfind("Error on accepting of incoming connection attempt:\r\n", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, TcpServerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST(TCRVioTcp, ConnectFromABoundLocalAddress) {
  EchoServer server;
  TCRVioTcp vio(nullptr, "", "127.0.0.1", server.Port(), ivIPv4);
  vio.SetBindAddress("127.0.0.1");
  vio.Bind();
  const int local = vio.GetLocalPort();
  vio.Connect();
  EXPECT_EQ(vio.GetLocalPort(), local) << "the bound socket is reused";
  ExpectEcho(vio, RandomBytes(100, 6));
}

}  // namespace
}  // namespace tavrin

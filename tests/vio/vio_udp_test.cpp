// The datagram transport against a loopback responder: replies from the
// target's address and port count, replies from another port do not, a
// receive time-out returns 0, and broadcasts are observed through the send
// seam without leaving the machine.
#include "vio/vio_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// A bound UDP socket on a loopback address with a free port.
struct TUdpEndpoint {
  int fd = -1;
  sockaddr_storage addr{};
  socklen_t len = 0;

  explicit TUdpEndpoint(bool ipv6) {
    fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    }
    // The port in addr is still 0, so bind lets the system pick a free one, and getsockname writes
    // it back into addr for Port() to read. If a step fails, the socket is closed and fd returns
    // to -1, which the tests check before they use the endpoint.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    timeval tv{10, 0};  // a lost datagram must not hang the test
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TUdpEndpoint() {
    if (fd >= 0) close(fd);
  }
  int Port() const {
    return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port)
                                      : ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  }
};

// One parameter row: ipv6 picks the family of the test's own sockets, while host and version are
// what the Vio is given.
struct Family {
  bool ipv6;
  const char* host;
  TIPVersion version;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the host in its messages
// instead of the raw bytes.
void PrintTo(const Family& c, std::ostream* os) { *os << c.host; }

class TCRVioUdpTest : public ::testing::TestWithParam<Family> {};

TEST_P(TCRVioUdpTest, OnlyTheTargetsAddressAndPortCountAsFromTarget) {
  const Family f = GetParam();
  TUdpEndpoint server(f.ipv6);  // the target
  // Has the target's address but another port, because two sockets bound at the same time get
  // different ones.
  TUdpEndpoint other(f.ipv6);   // another process on the same host
  ASSERT_GE(server.fd, 0);
  ASSERT_GE(other.fd, 0);

  TCRVioUdp vio(f.host, server.Port(), f.version);
  vio.CreateSocket();
  vio.SetReceiveTimeout(10);
  ASSERT_NE(vio.GetSocket(), -1);
  const uint8_t request = 0x02;
  // The request has to come first: its arrival is how the test learns the address and port of the
  // Vio's socket, to which the replies then go.
  ASSERT_EQ(vio.Write(&request, 0, 1), 1);

  uint8_t got = 0;
  sockaddr_storage client{};
  socklen_t clen = sizeof client;
  ASSERT_EQ(recvfrom(server.fd, &got, 1, 0, reinterpret_cast<sockaddr*>(&client), &clen), 1);
  EXPECT_EQ(got, 0x02);

  // First an answer from the right host but the wrong port, then the server's.
  ASSERT_EQ(sendto(other.fd, "spoof", 5, 0, reinterpret_cast<sockaddr*>(&client), clen), 5);
  ASSERT_EQ(sendto(server.fd, "reply!", 6, 0, reinterpret_cast<sockaddr*>(&client), clen), 6);

  uint8_t buf[64] = {};
  // Starts as the opposite of the expected value, so the check below passes only if ReceiveFrom
  // writes the flag.
  bool fromTarget = true;
  // The stray datagram is not filtered out: its 5 bytes are delivered, and the flag alone marks
  // them.
  ASSERT_EQ(vio.ReceiveFrom(buf, 0, sizeof buf, fromTarget), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "spoof");
  EXPECT_FALSE(fromTarget) << "another port of the target's host must not pass";

  // Offset 2 puts the 6 bytes at buf[2] to buf[7]; the result counts the bytes received, not the
  // offset or the 10 allowed.
  ASSERT_EQ(vio.ReceiveFrom(buf, 2, 10, fromTarget), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 2, 6), "reply!");
  EXPECT_TRUE(fromTarget);

  // A datagram longer than the read is cut to it.
  ASSERT_EQ(sendto(server.fd, "0123456789", 10, 0, reinterpret_cast<sockaddr*>(&client), clen), 10);
  EXPECT_EQ(vio.Read(buf, 0, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "0123");

  vio.Close();
  EXPECT_EQ(vio.GetSocket(), -1);
}

// Nothing is sent to the Vio here, so the read should end through its limit of 1 second. The
// endpoint just supplies a real port.
TEST_P(TCRVioUdpTest, ReceiveTimeOutReturnsZero) {
  const Family f = GetParam();
  TUdpEndpoint server(f.ipv6);
  ASSERT_GE(server.fd, 0);
  TCRVioUdp vio(f.host, server.Port(), f.version);
  vio.CreateSocket();
  vio.SetReceiveTimeout(1);
  uint8_t buf[16];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vio.Read(buf, 0, sizeof buf), 0);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A time-out leaves no error code or text, which tells it apart from a failed read, where the
  // result is -1 and a text is set.
  EXPECT_EQ(vio.GetLastErrorCode(), 0);
  EXPECT_EQ(vio.GetLastError(), "");
  // Tolerant bounds: about a second, never an immediate return.
  EXPECT_GE(elapsed, std::chrono::milliseconds(800));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}

INSTANTIATE_TEST_SUITE_P(Loopback, TCRVioUdpTest,
                         ::testing::Values(Family{false, "127.0.0.1", ivIPv4}, Family{true, "::1", ivIPv6},
                                           Family{true, "::1", ivIPBoth}),
                         [](const auto& info) {
                           // Gives the names IPv4, IPv6 and IPv6Both. GoogleTest needs them to be
                           // unique, and the suffix separates the two rows that share "::1".
                           return std::string(info.param.ipv6 ? "IPv6" : "IPv4") +
                                  (info.param.version == ivIPBoth ? "Both" : "");
                         });

// A Vio whose datagrams are recorded instead of sent.
class TSeamUdp : public TCRVioUdp {
 public:
  using TCRVioUdp::TCRVioUdp;
  // Reports the full Count as sent, so Write succeeds as if the datagram had left. The bytes are
  // copied because the caller's buffer need not outlive the call.
  ssize_t SendDatagram(const uint8_t* Data, size_t Count, const TResolvedAddress& To) override {
    ++sends;
    payload.assign(reinterpret_cast<const char*>(Data), Count);
    to = To;
    return static_cast<ssize_t>(Count);
  }
  int sends = 0;
  std::string payload;
  TResolvedAddress to;
};

TEST(TCRVioUdp, BroadcastGoesToAllOnesAtPortThroughTheSeam) {
  TSeamUdp vio("127.0.0.1", 1434, ivIPv4);
  vio.SetBroadcast(true);
  vio.CreateSocket();
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(static_cast<int>(vio.GetSocket()), SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
  EXPECT_EQ(on, 1);
  const uint8_t msg[] = {0x02};
  EXPECT_EQ(vio.Write(msg, 0, 1), 1);
  ASSERT_EQ(vio.sends, 1);
  EXPECT_EQ(vio.payload, std::string("\x02", 1));
  EXPECT_EQ(vio.to.Address.ss_family, AF_INET);
  // Broadcast replaces the constructor's host as the destination but keeps its port.
  EXPECT_EQ(vio.to.AddressText(), "255.255.255.255");
  EXPECT_EQ(vio.to.GetPort(), 1434);
  EXPECT_EQ(vio.to.AddressLength, 16);

  // Without broadcast the target is the destination.
  TSeamUdp direct("127.0.0.1", 1434, ivIPv4);
  direct.CreateSocket();
  EXPECT_EQ(direct.Write(msg, 0, 1), 1);
  EXPECT_EQ(direct.to.AddressText(), "127.0.0.1");
  EXPECT_EQ(direct.to.GetPort(), 1434);
}

TEST(TCRVioUdp, UnresolvableHostOpensASocketAndFailsTheWrite) {
  for (TIPVersion v : {ivIPv4, ivIPv6}) {
    // 300 does not fit in an octet, so the host is not a valid IPv4 address. CreateSocket must
    // still succeed, and the failure shows up at Write.
    TCRVioUdp vio("300.0.0.1", 1434, v);
    vio.CreateSocket();
    ASSERT_NE(vio.GetSocket(), -1);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(getsockname(static_cast<int>(vio.GetSocket()), reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(local.ss_family, v == ivIPv6 ? AF_INET6 : AF_INET);
    const uint8_t msg[] = {0x02};
    EXPECT_EQ(vio.Write(msg, 0, 1), -1);
    // A search from the end limited to position 0 can match only at the start, so this is a prefix
    // check. The error number that follows is left open.
    EXPECT_EQ(vio.GetLastError().rfind("Unknown host '300.0.0.1'.\r\nSocket Error Code: ", 0), 0u)
        << vio.GetLastError();
  }
}

TEST(TCRVioUdp, StreamOperationsAreRefused) {
  TCRVioUdp vio("127.0.0.1", 1434, ivIPv4);
  try {
    vio.Connect();
    FAIL() << "no exception";
  } catch (const SocketException& e) {
    EXPECT_EQ(e.Message(), "A datagram socket is a type of connectionless network socket");
  }
  uint8_t b = 0;
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {[&] { vio.ReadNoWait(&b, 0, 1); }, "The TCRVioUdp.ReadNoWait function must be overriden"},
      {[&] { vio.WriteNoWait(&b, 0, 1); }, "The TCRVioUdp.WriteNoWait function must be overriden"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // ADD_FAILURE records the failure and goes on, so the other case still runs; FAIL would
      // leave the test.
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // Reading before the socket exists is a failure, not a time-out.
  EXPECT_EQ(vio.Read(&b, 0, 1), -1);
  EXPECT_EQ(vio.GetLastError(), "Socket not connected");
}

}  // namespace
}  // namespace tavrin

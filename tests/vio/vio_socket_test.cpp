// Socket routines and the socket Vio base: address text, resolution per IP
// version, the readiness wait (also above descriptor 1024), option setters
// and the refusals of a connected socket.
#include "vio/vio_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "vio_test_util.h"

namespace tavrin {
namespace {

using vio_test::TTestSocketVio;
using vio_test::WaitUntil;

// Both parsers see each text. TextToIPv4 can report failure only in its value, as 0xFFFFFFFF,
// while TryTextToIPv4 has a separate result, and for good text the two must agree.
TEST(TextToIPv4, Table) {
  struct Case {
    const char* text;
    // No value marks text that has to be refused.
    std::optional<std::array<uint8_t, 4>> bytes;
  };
  // Two rows are easy to misread. "010" is taken as decimal 10, not as octal 8, and 4294967297 is
  // 2^32 + 1, which a 32-bit accumulator would wrap to a harmless looking 1.
  const Case cases[] = {
      {"10.0.0.1", std::array<uint8_t, 4>{10, 0, 0, 1}},
      {"127.0.0.1", std::array<uint8_t, 4>{127, 0, 0, 1}},
      {"0.0.0.0", std::array<uint8_t, 4>{0, 0, 0, 0}},
      {"255.254.010.9", std::array<uint8_t, 4>{255, 254, 10, 9}},
      {"10.0.0", std::nullopt},
      {"a.b.c.d", std::nullopt},
      {"300.0.0.1", std::nullopt},  // never wrapped to 44.0.0.1
      {"1.2.3.256", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"-1.0.0.1", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4x", std::nullopt},
      {"4294967297.0.0.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t a = TextToIPv4(c.text);
    uint32_t b = 0;
    EXPECT_EQ(TryTextToIPv4(c.text, b), c.bytes.has_value());
    if (c.bytes) {
      std::array<uint8_t, 4> got;
      std::memcpy(got.data(), &a, 4);
      EXPECT_EQ(got, *c.bytes);
      EXPECT_EQ(a, b);
    } else {
      EXPECT_EQ(a, 0xFFFFFFFFu);
    }
  }
  // This valid address has the same 32 bits as the failure value, so only the bool of
  // TryTextToIPv4 can tell the two apart.
  uint32_t all = 0;
  EXPECT_TRUE(TryTextToIPv4("255.255.255.255", all));  // told apart from failure
  EXPECT_EQ(all, 0xFFFFFFFFu);
}

// Whether the system resolver maps "localhost" to an IPv6 address.
bool LocalhostHasIPv6() {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // A failed getaddrinfo hands out no list, so there is nothing to free on this path.
  if (getaddrinfo("localhost", nullptr, &hints, &list) != 0) return false;
  freeaddrinfo(list);
  return true;
}

TEST(ResolveHost, LoopbackNamesAndLiteralsForEachIPVersion) {
  // Whether "localhost" has an IPv6 address depends on the machine's configuration, so the rows
  // for that name take their expectation from the system resolver.
  const bool v6Localhost = LocalhostHasIPv6();
  struct Case {
    const char* host;
    TIPVersion version;
    const char* expected;  // address text, nullptr: must fail
  };
  const Case cases[] = {
      {"127.0.0.1", ivIPv4, "127.0.0.1"},
      {"127.0.0.1", ivIPv6, nullptr},  // an IPv4 literal is never given to the IPv6 resolver
      {"127.0.0.1", ivIPBoth, "127.0.0.1"},
      {"::1", ivIPv4, nullptr},
      {"::1", ivIPv6, "::1"},
      {"::1", ivIPBoth, "::1"},
      {"localhost", ivIPv4, "127.0.0.1"},
      {"localhost", ivIPv6, v6Localhost ? "::1" : nullptr},
      {"localhost", ivIPBoth, v6Localhost ? "::1" : "127.0.0.1"},  // IPv6 first
      {"::", ivIPv6, nullptr},  // the unspecified address counts as not parsed
      {"::", ivIPBoth, nullptr},
      {"300.0.0.1", ivIPv4, nullptr},
      {"300.0.0.1", ivIPBoth, nullptr},
      {"", ivIPBoth, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + std::to_string(c.version));
    std::unique_ptr<TResolvedAddress> rec;
    int rc = ResolveHost(c.host, c.version, rec);
    if (!c.expected) {
      EXPECT_NE(rc, 0);
      // A failure has to leave the record empty as well as return a nonzero code.
      EXPECT_EQ(rec, nullptr);
      continue;
    }
    ASSERT_EQ(rc, 0);
    ASSERT_NE(rec, nullptr);
    // Only IPv6 text contains a colon, so the expected text also decides the expected family and
    // length.
    const bool v6 = std::strchr(c.expected, ':') != nullptr;
    EXPECT_EQ(rec->Family, v6 ? AF_INET6 : AF_INET);
    EXPECT_EQ(rec->SocketType, SOCK_STREAM);
    EXPECT_EQ(rec->Protocol, IPPROTO_TCP);
    // These are the sizes of sockaddr_in6 and sockaddr_in.
    EXPECT_EQ(rec->AddressLength, v6 ? 28 : 16);
    EXPECT_EQ(rec->AddressText(), c.expected);
    EXPECT_EQ(rec->GetPort(), 0) << "the caller fills in the port";
    // 1433 is 0x0599, two unlike bytes, so a byte swap done in only one of setter and getter would
    // read back as 0x9905, which is 39173.
    rec->SetPort(1433);
    EXPECT_EQ(rec->GetPort(), 1433);
    FreeAddressRecord(rec);
    EXPECT_EQ(rec, nullptr);
  }
}

// ---------------------------------------------------------------------------
// WaitForData on loopback, at an ordinary descriptor and at one above 1024.

class WaitForDataTest : public ::testing::TestWithParam<bool> {
 protected:
  // Moves fd above FD_SETSIZE when the parameter asks for it.
  int Place(int fd) {
    if (!GetParam()) return fd;
    rlimit rl{};
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const rlim_t want = 2048;
    // Only the soft limit is raised, and only when the hard limit allows it. The change holds for
    // the whole process and is not undone, so later tests run with it too.
    if (rl.rlim_cur < want) {
      if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) {
        ADD_FAILURE() << "descriptor limit too low: " << rl.rlim_max;
        return fd;
      }
      rl.rlim_cur = want;
      EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    // F_DUPFD_CLOEXEC picks the lowest free descriptor not below 1500. That is beyond the 1024
    // bits of an fd_set, so a wait built on select could not handle it.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 1500);
    EXPECT_GE(high, 1500);
    // The duplicate refers to the same open socket, so the connection survives this close. Keeping
    // the old number open would stop a later close of the new one from ending the connection.
    close(fd);
    return high;
  }
};

TEST_P(WaitForDataTest, IdleFalseThenTrueOnDataAndOnPeerClose) {
  auto [client, server] = vio_test::LoopbackPair();
  ASSERT_GE(client, 0);
  TTestSocketVio vio;
  // From here on the test closes only the server end itself. The client descriptor may have been
  // renumbered by Place, so the old value must not be used again.
  vio.Adopt(Place(client));
  if (GetParam()) {
    EXPECT_GE(vio.GetSocket(), 1500);
  }

  EXPECT_FALSE(vio.WaitForData(0));
  EXPECT_FALSE(vio.DataAvailable());
  EXPECT_FALSE(vio.WaitForData(50)) << "a wait that times out raises nothing";
  EXPECT_EQ(vio.GetLastErrorCode(), 0);

  ASSERT_EQ(send(server, "x", 1, 0), 1);
  // Polling with a zero wait allows for the byte not being readable the instant send returns.
  ASSERT_TRUE(WaitUntil([&] { return vio.WaitForData(0); }));
  uint8_t b = 0;
  ASSERT_EQ(vio.Read(&b, 0, 1), 1);
  EXPECT_EQ(b, 'x');
  EXPECT_FALSE(vio.WaitForData(0));

  close(server);  // end of data makes the socket readable
  ASSERT_TRUE(vio.WaitForData(10000));
  // Zero bytes with error code 0 means end of data; the code is what separates it from a failed
  // read.
  EXPECT_EQ(vio.ReadNoWait(&b, 0, 1), 0);
  EXPECT_EQ(vio.GetLastErrorCode(), 0);
}

TEST_P(WaitForDataTest, UnlimitedWaitReturnsWhenThePeerWrites) {
  auto [client, server] = vio_test::LoopbackPair();
  ASSERT_GE(client, 0);
  TTestSocketVio vio;
  vio.Adopt(Place(client));
  // The descriptor is copied into the lambda because C++17 does not allow a structured binding to
  // be captured directly. The sleep lets the wait begin first, but if the write wins, the wait
  // still returns true.
  std::thread writer([fd = server] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)send(fd, "y", 1, 0);
  });
  EXPECT_TRUE(vio.WaitForData(-1));
  // Joining comes before the close, so the writer cannot send on a descriptor that is already
  // closed.
  writer.join();
  close(server);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, WaitForDataTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Above1024" : "Ordinary"; });

TEST(TCRVioSocket, WaitForDataWithoutSocketRaises) {
  TTestSocketVio vio;
  try {
    vio.WaitForData(0);
    FAIL() << "no exception";
  } catch (const SocketException& e) {
    EXPECT_EQ(e.Message(), "Socket not connected");
    // The refusal comes from the Vio and not from a system call, hence code 0.
    EXPECT_EQ(e.ErrorCode, 0);
  }
}

TEST(TCRVioSocket, CloseFromAnotherThreadEndsAWaitWithoutError) {
  auto [client, server] = vio_test::LoopbackPair();
  ASSERT_GE(client, 0);
  TTestSocketVio vio;
  vio.Adopt(client);
  std::atomic<bool> done{false};
  std::atomic<bool> raised{false};
  std::thread waiter([&] {
    // An exception leaving a thread's function would terminate the process, so it is caught here
    // and passed on as a flag.
    try {
      vio.WaitForData(-1);
    } catch (...) {
      raised = true;
    }
    done = true;
  });
  // Gives the waiter time to block, so that Close meets a wait in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  vio.Close();
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  waiter.join();
  EXPECT_FALSE(raised.load());
  EXPECT_EQ(vio.GetSocket(), -1);
  EXPECT_FALSE(vio.GetConnected());
  close(server);
}

class TCRVioSocketFamilyTest : public ::testing::TestWithParam<TVioFamily> {};

TEST_P(TCRVioSocketFamilyTest, ConnectedSocketRefusesAddressChanges) {
  TTestSocketVio vio(GetParam());
  // Without a socket every setter stores.
  vio.SetHost("db.example");
  vio.SetPort(1433);
  vio.SetBindAddress("127.0.0.1");
  vio.SetBindPort(0);
  vio.SetIPVersion(ivIPBoth);
  EXPECT_EQ(vio.GetHost(), "db.example");
  EXPECT_EQ(vio.GetPort(), 1433);
  EXPECT_EQ(vio.GetIPVersion(), ivIPBoth);

  auto [client, server] = vio_test::LoopbackPair();
  ASSERT_GE(client, 0);
  vio.Adopt(client);
  struct Case {
    std::function<void()> set;
    const char* message;
  };
  const Case cases[] = {
      {[&] { vio.SetHost("other"); }, "Cannot change host for the active connection"},
      {[&] { vio.SetBindAddress("other"); }, "Cannot change host for the active connection"},
      {[&] { vio.SetPort(1); }, "Cannot change port for the active connection"},
      {[&] { vio.SetBindPort(1); }, "Cannot change port for the active connection"},
      {[&] { vio.SetIPVersion(ivIPv6); }, "Cannot change TCP/IP version for the active connection"},
  };
  for (const Case& c : cases) {
    try {
      c.set();
      // ADD_FAILURE does not leave the test, so the remaining setters are still tried.
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const SocketException& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.ErrorCode, 0);
      // The refusal is recorded in the Vio as well as thrown, with the same text and code.
      EXPECT_EQ(vio.GetLastError(), c.message);
      EXPECT_EQ(vio.GetLastErrorCode(), 0);
    }
  }
  // A refused setter must leave the stored value alone, so the values from before the connection
  // are still there.
  EXPECT_EQ(vio.GetHost(), "db.example");
  EXPECT_EQ(vio.GetBindAddress(), "127.0.0.1");
  EXPECT_EQ(vio.GetPort(), 1433);
  EXPECT_EQ(vio.GetIPVersion(), ivIPBoth);
  vio.Close();
  vio.SetHost("after.close");  // no socket: allowed again
  EXPECT_EQ(vio.GetHost(), "after.close");
  close(server);
}

INSTANTIATE_TEST_SUITE_P(Families, TCRVioSocketFamilyTest, ::testing::Values(vfDatabase, vfSecure),
                         [](const auto& info) { return info.param == vfDatabase ? "Database" : "Secure"; });

// Asks the kernel, not the Vio, so a value that was merely stored does not count. Fractions of a
// second are dropped.
int ReceiveTimeoutSeconds(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  return static_cast<int>(tv.tv_sec);
}

TEST(TCRVioSocket, TimeoutsAndOptionsReachTheSocketOnlyWhenChanged) {
  TTestSocketVio vio;
  EXPECT_EQ(vio.GetReceiveTimeout(), 30);
  EXPECT_EQ(vio.GetSendTimeout(), 0);
  EXPECT_EQ(vio.GetConnectionTimeout(), 0);
  EXPECT_EQ(vio.GetSendBufferSize(), 8192);
  EXPECT_EQ(vio.GetReceiveBufferSize(), 8192);
  // SetTimeout covers the receive and connection limits and leaves the send limit at 0.
  vio.SetTimeout(15);
  EXPECT_EQ(vio.GetReceiveTimeout(), 15);
  EXPECT_EQ(vio.GetConnectionTimeout(), 15);
  EXPECT_EQ(vio.GetSendTimeout(), 0);
  EXPECT_EQ(vio.GetTimeout(), 15);

  auto [client, server] = vio_test::LoopbackPair();
  ASSERT_GE(client, 0);
  vio.Adopt(client);
  // The kernel's limit is changed behind the Vio's back to 7 while the Vio still stores 15.
  // Setting 15 again must leave the 7 in place, which proves that no call was made; setting 5
  // differs from the stored value and gets through.
  timeval seven{7, 0};
  ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &seven, sizeof seven), 0);
  vio.SetReceiveTimeout(15);  // the stored value: no system call
  EXPECT_EQ(ReceiveTimeoutSeconds(client), 7);
  vio.SetReceiveTimeout(5);
  EXPECT_EQ(ReceiveTimeoutSeconds(client), 5);
  vio.SetReceiveTimeout(0);  // 0 clears the limit
  EXPECT_EQ(ReceiveTimeoutSeconds(client), 0);

  vio.SetSendTimeout(3);
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(getsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 3);

  vio.SetReceiveBufferSize(65536);
  int size = 0;
  // getsockopt overwrites the length with the size it returned, so it is set anew before each
  // call.
  len = sizeof size;
  ASSERT_EQ(getsockopt(client, SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
  // Linux reports twice the size requested, so only a lower bound is checked.
  EXPECT_GE(size, 65536);

  SetSocketKeepAlive(client, true);
  int on = 0;
  len = sizeof on;
  ASSERT_EQ(getsockopt(client, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  EXPECT_EQ(on, 1);

  // No-delay is on and the type of service stays 0.
  EXPECT_EQ(SetSocketNoDelay(client), 0);
  on = 0;
  len = sizeof on;
  ASSERT_EQ(getsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  // Starts at -1 so that the 0 checked below must have come from the kernel.
  int tos = -1;
  len = sizeof tos;
  ASSERT_EQ(getsockopt(client, IPPROTO_IP, IP_TOS, &tos, &len), 0);
  EXPECT_EQ(tos, 0);
  close(server);
}

TEST(SocketRoutines, ClosedDescriptorIsAnErrorNotReadiness) {
  auto [client, server] = vio_test::LoopbackPair();
  ASSERT_GE(client, 0);
  close(client);
  int32_t err = 0;
  // The descriptor is closed but its number is still passed in. poll flags such a number as an
  // event, POLLNVAL, which must come out as EBADF and not as readable data.
  EXPECT_FALSE(WaitSocketReadable(client, 0, err));
  EXPECT_EQ(err, EBADF);
  close(server);
  int64_t h = CreateSocketHandle(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(h, -1);
  // With close-on-exec set, a program started by this process does not inherit the socket.
  EXPECT_EQ(fcntl(static_cast<int>(h), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  CloseSocketHandle(h);
  // The wording belongs to the system, so the test asks only that there is some text.
  EXPECT_FALSE(SocketErrorMessage(ECONNRESET).empty());
}

}  // namespace
}  // namespace tavrin

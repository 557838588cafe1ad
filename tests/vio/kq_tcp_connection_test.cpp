// The secure library's TCP connection and server thread over loopback: the
// close chain of the connection, the listener's address, the accept loop's
// limits, its handlers and how it ends.
#include "vio/kq_tcp_connection.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kq_errors.h"
#include "tcp_test_util.h"
#include "vio_test_util.h"

namespace tavrin {
namespace {

using vio_test::WaitUntil;

// Drives TKqTCPConnection and TKqTCPServerThread over real loopback sockets. A Recorder supplies
// the handlers, logs each call as a short string and keeps the accepted sockets. The test thread
// connects clients, polls with WaitUntil until the server reports the awaited state, and then
// compares the log with the expected order. Because the Recorder is shared between threads, its
// log is guarded by a mutex, and it must outlive the server that calls it.
const char* const kLoopback6 = "0000:0000:0000:0000:0000:0000:0000:0001";

// Records what the handlers saw, in order.
class Recorder : public TObject {
 public:
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(what);
  }
  // Returns a copy made under the lock, so the caller can compare it while the server thread goes
  // on logging.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }

  // Close handlers.
  void ConnectionClosed(TObject* Sender) {
    // A wrong Sender is logged with a question mark, which makes the later comparison of the event
    // list fail.
    Note(Sender == expectedConnection ? "connection" : "connection?");
    // Raised only after the call has been logged, so the event shows up in both variants of the
    // test.
    if (raiseOnClose) throw Exception("OnClose failed");
  }
  void SocketClosed(TObject* Sender) { Note(Sender == expectedSocket ? "socket" : "socket?"); }

  // Server thread handlers.
  void BeforeListen(TObject* Sender) {
    auto* t = static_cast<TKqTCPServerThread*>(Sender);
    // The tests expect the plain form, which pins this handler to a point before the listener is
    // bound.
    Note(t->GetListenVio()->GetConnected() ? "before-listen(bound)" : "before-listen");
  }
  void ThreadStart(TObject*) {
    Note("start");
    if (raiseOnStart) throw Exception("start failed");
  }
  void ThreadStop(TObject* Sender) {
    auto* t = static_cast<TKqTCPServerThread*>(Sender);
    // The suffix would appear if Stopped were already set when this handler runs. Tests wait on
    // Stopped and then read the log, so "stop" has to be logged first.
    Note(t->GetStopped() ? "stop(stopped)" : "stop");
  }
  void Accept(TObject*, std::unique_ptr<TCRVioTcp> Vio) {
    // Locks here rather than calling Note, because the log and the socket list change together and
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> g(m);
    events.push_back("accept");
    // Only the first call raises. Vio is then destroyed during unwinding and never enters the
    // accepted list, while later connections are kept.
    if (raiseOnAccept && accepted.empty() && !raised) {
      raised = true;
      throw Exception("accept handler failed");
    }
    accepted.push_back(std::move(Vio));
  }
  void CheckStop(TObject*, bool& Stop) {
    // Raises before Stop is written, so the loop gets an exception and no answer.
    if (raiseOnCheckStop) throw Exception("check failed");
    Stop = stopNow.load();
  }
  void AcceptError(TObject*, const std::exception& E) { Note(std::string("error:") + E.what()); }
  size_t AcceptedCount() {
    std::lock_guard<std::mutex> g(m);
    return accepted.size();
  }

  TKqTCPServerThreadHandlers Handlers(bool withAccept = true) {
    TKqTCPServerThreadHandlers h;
    // The handlers are bound to this object, so it has to outlive the server thread. The tests
    // declare the Recorder before the server, which makes the server go first on scope exit.
    h.OnBeforeListen = TNotifyEvent::Bind<&Recorder::BeforeListen>(this);
    h.OnThreadStart = TNotifyEvent::Bind<&Recorder::ThreadStart>(this);
    h.OnThreadStop = TNotifyEvent::Bind<&Recorder::ThreadStop>(this);
    // Without this binding the server has no taker for its connections, a case with its own test.
    if (withAccept) h.OnAccept = decltype(h.OnAccept)::Bind<&Recorder::Accept>(this);
    h.OnCheckStop = decltype(h.OnCheckStop)::Bind<&Recorder::CheckStop>(this);
    h.OnAcceptError = decltype(h.OnAcceptError)::Bind<&Recorder::AcceptError>(this);
    return h;
  }

  std::mutex m;
  std::vector<std::string> events;
  std::vector<std::unique_ptr<TCRVioTcp>> accepted;
  TObject* expectedConnection = nullptr;
  TObject* expectedSocket = nullptr;
  bool raiseOnClose = false;
  bool raiseOnStart = false;
  bool raiseOnAccept = false;
  // Atomic because the test polls it while the server thread sets it. The plain flags above are
  // set before the server starts.
  std::atomic<bool> raised{false};
  bool raiseOnCheckStop = false;
  // Changed by the test while the server is running, hence atomic.
  std::atomic<bool> stopNow{false};
};

// Takes the port from the listener, since the servers it is used with are created with port 0 and
// the system picks a free one. Connect can return as soon as the handshake is done, before the
// server thread has accepted, so callers still need to wait for the server's side.
std::unique_ptr<TCRVioTcp> ConnectTo(TKqTCPServerThread& server, bool ipv6 = false) {
  auto c = std::make_unique<TCRVioTcp>(nullptr, "", ipv6 ? "::1" : "127.0.0.1", server.GetListenVio()->GetLocalPort(),
                                       ipv6 ? ivIPv6 : ivIPv4, vfSecure);
  c->Connect();
  return c;
}

// The server thread on a free loopback port.
void StartServer(std::unique_ptr<TKqTCPServerThread>& server, Recorder& r, int32_t maxConnections,
                 bool withAccept = true) {
  // A maxConnections of 0 means no limit. The 30 is the listener's receive timeout.
  TKqTCPServerThread::Create(server, r.Handlers(withAccept), "", 0, ivIPv4, 30, true, 3, maxConnections);
}

// ---------------------------------------------------------------------------
// Connection

TEST(KqTCPConnection, OnCloseRaisingStillReachesThePreviousHandler) {
  for (bool raising : {false, true}) {
    SCOPED_TRACE(raising ? "OnClose raises" : "OnClose returns");
    Recorder rec;
    Recorder* r = &rec;
    tcp_test::EchoServer echo;
    TCRVioTcp vio(nullptr, "", "127.0.0.1", echo.Port(), ivIPv4, vfSecure);
    // Has to be set before the connection is created, because the connection installs its own
    // handler on the socket and passes the call on to the one it found there.
    vio.SetOnClose(TNotifyEvent::Bind<&Recorder::SocketClosed>(r));
    r->expectedSocket = &vio;
    r->raiseOnClose = raising;
    {
      TIntfPtr<IKqTCPConnection> c = TKqTCPConnection::CreateFromVio(&vio, false);
      // The handlers receive a TObject pointer, so the interface is cast to that type to make the
      // pointers comparable.
      r->expectedConnection = dynamic_cast<TObject*>(c.get());
      c->SetOnClose(TNotifyEvent::Bind<&Recorder::ConnectionClosed>(r));
      EXPECT_TRUE(c->GetOnClose() == TNotifyEvent::Bind<&Recorder::ConnectionClosed>(r));
      c->Connect();
      EXPECT_TRUE(c->GetConnected());
      EXPECT_FALSE(c->GetIsClosed());
      // When the handler raises, the exception must not leave Close, or it would end the test
      // here.
      c->Close();
      EXPECT_TRUE(c->GetIsClosed());
    }
    // Checked after the connection is released as well: releasing it must not report a second
    // close.
    EXPECT_EQ(r->Events(), (std::vector<std::string>{"connection", "socket"}));
  }
}

// The socket lives on the stack, so the connection is created as non-owning. On release it must
// put the earlier handler back, otherwise the socket would keep calling into a connection that is
// gone.
TEST(KqTCPConnection, ANonOwningConnectionGivesTheSocketItsHandlerBack) {
  Recorder r;
  TCRVioTcp vio(vfSecure);
  const TNotifyEvent previous = TNotifyEvent::Bind<&Recorder::SocketClosed>(&r);
  vio.SetOnClose(previous);
  {
    TIntfPtr<IKqTCPConnection> c = TKqTCPConnection::CreateFromVio(&vio, false);
    EXPECT_FALSE(vio.GetOnClose() == previous) << "the connection's own handler is installed";
    EXPECT_EQ(c->GetVio(), &vio);
  }
  EXPECT_TRUE(vio.GetOnClose() == previous);
}

TEST(KqTCPConnection, CreateFromVioRefusesNull) {
  try {
    TKqTCPConnection::CreateFromVio(nullptr, true);
    // FAIL returns from the test rather than throwing, so the catch below cannot swallow it.
    FAIL() << "no exception";
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, seInvalidInputArgs);
  }
}

// An owned socket end to end: connect, write, read, the socket's fields
// through the interface, and counts that do not fit the buffer refused.
TEST(KqTCPConnection, OwnSocketCarriesBytesAndRefusesCountsBeyondTheBuffer) {
  tcp_test::EchoServer echo;
  TIntfPtr<IKqTCPConnection> c = TKqTCPConnection::Create();
  c->SetHost("127.0.0.1");
  c->SetPort(echo.Port());
  c->SetIPVersion(ivIPv4);
  c->SetReceiveTimeout(5);
  c->SetSendTimeout(5);
  EXPECT_EQ(c->GetHost(), "127.0.0.1");
  EXPECT_EQ(c->GetPort(), echo.Port());
  EXPECT_EQ(c->GetReceiveTimeout(), 5);
  EXPECT_EQ(c->GetSendTimeout(), 5);
  EXPECT_TRUE(c->GetIsClosed());
  c->Connect();
  EXPECT_EQ(c->GetRemoteAddress(), "127.0.0.1");
  EXPECT_EQ(c->GetRemotePort(), echo.Port());
  EXPECT_EQ(c->GetLocalAddress(), "127.0.0.1");
  EXPECT_GT(c->GetLocalPort(), 0);

  const TBytes hello = {'p', 'i', 'n', 'g'};
  EXPECT_EQ(c->Write(hello, 4), 4);
  ASSERT_TRUE(c->WaitForData(20000));
  TBytes got(8);
  int32_t n = 0;
  // TCP may deliver the four bytes in pieces, for example 1 and then 3, so each part is appended
  // at offset n. A result of 0 or less ends the test instead of looping forever.
  while (n < 4) {
    TBytes part(8);
    int32_t k = c->ReadNoWait(part, 8);
    ASSERT_GT(k, 0) << c->GetLastErrorMessage();
    std::copy_n(part.begin(), k, got.begin() + n);
    n += k;
  }
  EXPECT_EQ(TBytes(got.begin(), got.begin() + 4), hello);

  // Both buffers hold 4 bytes, so -1 and 5 lie just outside or beyond the valid range of 0 to 4.
  for (int32_t bad : {-1, 5}) {
    SCOPED_TRACE(bad);
    try {
      TBytes small(4);
      c->ReadNoWait(small, bad);
      FAIL() << "read accepted";
    } catch (const EKqError& e) {
      EXPECT_EQ(e.ErrorCode, seInvalidInputArgs);
    }
    EXPECT_THROW(c->Write(hello, bad), EKqError);
  }
}

// ---------------------------------------------------------------------------
// Server thread

struct ListenCase {
  const char* host;
  TIPVersion version;
  const char* local;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; otherwise it
// would dump the struct's raw bytes.
void PrintTo(const ListenCase& c, std::ostream* os) { *os << (*c.host ? c.host : "(any)"); }

class KqTCPServerListen : public ::testing::TestWithParam<ListenCase> {};

TEST_P(KqTCPServerListen, ListensOnLoopbackUnlessAHostIsGiven) {
  const ListenCase& c = GetParam();
  Recorder r;
  std::unique_ptr<TKqTCPServerThread> server;
  // The limit of one connection makes the server stop by itself after the client below.
  TKqTCPServerThread::Create(server, r.Handlers(), c.host, 0, c.version, 30, false, 3, 1);
  EXPECT_EQ(server->GetListenVio()->GetLocalAddress(), c.local);
  const bool ipv6 = c.version == ivIPv6;
  TCRVioTcp client(nullptr, "", ipv6 ? "::1" : c.host[0] ? c.host : "127.0.0.1",
                   server->GetListenVio()->GetLocalPort(), c.version, vfSecure);
  client.Connect();
  ASSERT_TRUE(WaitUntil([&] { return server->GetStopped(); }));
  ASSERT_EQ(r.AcceptedCount(), 1u);
  // The list can be read without the lock because the server has stopped. Matching ports show that
  // the accepted socket is the other end of this client.
  EXPECT_EQ(r.accepted[0]->GetRemotePort(), client.GetLocalPort());
}

INSTANTIATE_TEST_SUITE_P(Hosts, KqTCPServerListen,
                         ::testing::Values(ListenCase{"", ivIPv4, "127.0.0.1"}, ListenCase{"", ivIPv6, kLoopback6},
                                           ListenCase{"127.0.0.2", ivIPv4, "127.0.0.2"},
                                           ListenCase{"::1", ivIPv6, kLoopback6}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the host
                           // text cannot be used. The index keeps names unique, as in DefaultIPv40
                           // and GivenIPv42.
                           return std::string(info.param.host[0] ? "Given" : "Default") +
                                  (info.param.version == ivIPv6 ? "IPv6" : "IPv4") + std::to_string(info.index);
                         });

TEST(KqTCPServerThread, StopsAfterMaxConnections) {
  Recorder r;
  std::unique_ptr<TKqTCPServerThread> server;
  StartServer(server, r, 2);
  EXPECT_EQ(server->GetMaxConnections(), 2);
  // Saved now because the listener will be closed by the time the port is dialled again.
  const int port = server->GetListenVio()->GetLocalPort();
  auto a = ConnectTo(*server);
  auto b = ConnectTo(*server);
  ASSERT_TRUE(WaitUntil([&] { return server->GetStopped(); }));
  EXPECT_EQ(server->GetAcceptedCount(), 2);
  EXPECT_EQ(r.AcceptedCount(), 2u);
  EXPECT_TRUE(server->GetListenVio()->GetClosed());
  EXPECT_EQ(r.Events(), (std::vector<std::string>{"before-listen", "start", "accept", "accept", "stop"}));
  TCRVioTcp third(nullptr, "", "127.0.0.1", port, ivIPv4, vfSecure);
  EXPECT_THROW(third.Connect(), SocketException) << "the listener is gone";
  EXPECT_EQ(server->FatalException(), nullptr);
}

// Without a limit the thread serves until it is stopped: by closing its
// listener, by terminating it through destruction, or by OnCheckStop.
TEST(KqTCPServerThread, WithoutALimitRunsUntilStopped) {
  enum Way { CloseListener, Destroy, CheckStop };
  for (Way way : {CloseListener, Destroy, CheckStop}) {
    SCOPED_TRACE(way);
    Recorder r;
    std::unique_ptr<TKqTCPServerThread> server;
    StartServer(server, r, 0);
    std::vector<std::unique_ptr<TCRVioTcp>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(ConnectTo(*server));
    // Waits for the handler, not just the connects, so all three connections are through before
    // the server is stopped.
    ASSERT_TRUE(WaitUntil([&] { return r.AcceptedCount() == 3; }));
    EXPECT_FALSE(server->GetStopped());
    EXPECT_EQ(server->GetAcceptedCount(), 3);
    switch (way) {
      case CloseListener:
        // Closing the listener from the test thread has to end the server's blocked wait.
        server->GetListenVio()->Close();
        ASSERT_TRUE(WaitUntil([&] { return server->GetStopped(); }));
        break;
      case Destroy:
        server.reset();  // joins: returning at all shows the blocked wait ended
        break;
      case CheckStop:
        // Set before connecting, so that the check sees it once the new connection wakes the loop.
        // That fourth connection is still accepted and counted.
        r.stopNow = true;
        clients.push_back(ConnectTo(*server));  // wakes the wait; the check then says stop
        ASSERT_TRUE(WaitUntil([&] { return server->GetStopped(); }));
        EXPECT_EQ(server->GetAcceptedCount(), 4);
        break;
    }
    // Uses only the Recorder, since the server no longer exists after the Destroy case.
    std::vector<std::string> ev = r.Events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), "stop");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // An intended stop must not be reported as an accept error.
    for (const auto& e : ev) EXPECT_EQ(e.rfind("error:", 0), std::string::npos) << e;
  }
}

TEST(KqTCPServerThread, WithoutOnAcceptAConnectionIsClosedAtOnceAndCounted) {
  Recorder r;
  std::unique_ptr<TKqTCPServerThread> server;
  StartServer(server, r, 0, false);
  auto client = ConnectTo(*server);
  client->SetReceiveTimeout(20);
  uint8_t b[4];
  EXPECT_EQ(client->ReadNoWait(b, 0, 4), 0) << "end of data: the server closed it";
  // An error code of 0 tells an orderly end of data from a failed read.
  EXPECT_EQ(client->GetLastErrorCode(), 0) << client->GetLastError();
  EXPECT_EQ(server->GetAcceptedCount(), 1);
  EXPECT_FALSE(server->GetStopped());
}

TEST(KqTCPServerThread, AFailingAcceptHandlerGoesToOnAcceptErrorAndTheLoopGoesOn) {
  Recorder r;
  r.raiseOnAccept = true;
  std::unique_ptr<TKqTCPServerThread> server;
  // The failed connection counts toward the limit of 2 too: the server stops after the second
  // client although only one socket was kept.
  StartServer(server, r, 2);
  auto a = ConnectTo(*server);
  ASSERT_TRUE(WaitUntil([&] { return r.raised.load(); }));
  auto b = ConnectTo(*server);
  ASSERT_TRUE(WaitUntil([&] { return server->GetStopped(); }));
  EXPECT_EQ(r.Events(), (std::vector<std::string>{"before-listen", "start", "accept", "error:accept handler failed",
                                                  "accept", "stop"}));
  EXPECT_EQ(r.AcceptedCount(), 1u);
}

// An exception in the run: OnThreadStop still runs (before Stopped is set),
// the listener is closed and the exception is the thread's.
TEST(KqTCPServerThread, AnExceptionInTheRunStillStopsTheThread) {
  for (bool inStart : {true, false}) {
    SCOPED_TRACE(inStart ? "OnThreadStart" : "OnCheckStop");
    Recorder r;
    r.raiseOnStart = inStart;
    r.raiseOnCheckStop = !inStart;
    std::unique_ptr<TKqTCPServerThread> server;
    StartServer(server, r, 0);
    ASSERT_TRUE(WaitUntil([&] { return server->GetStopped(); }));
    // The list is the same for both variants, so OnCheckStop has to be called before any client
    // connects.
    EXPECT_EQ(r.Events(), (std::vector<std::string>{"before-listen", "start", "stop"}));
    EXPECT_TRUE(server->GetListenVio()->GetClosed());
    // Stopped is set within the run, so the thread is joined before its exception is read.
    server->WaitFor();
    ASSERT_NE(server->FatalException(), nullptr);
    try {
      // An exception_ptr cannot be inspected directly; rethrowing it gives access to the type and
      // message.
      std::rethrow_exception(server->FatalException());
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), inStart ? "start failed" : "check failed");
    }
  }
}

TEST(KqTCPServerThread, BindFailureRaisesToTheCreator) {
  // Holds the port with a plain listening socket, so that the server's bind to the same address
  // must fail.
  auto [fd, port] = tcp_test::Listen();
  ASSERT_GE(fd, 0);
  Recorder r;
  std::unique_ptr<TKqTCPServerThread> server;
  EXPECT_THROW(TKqTCPServerThread::Create(server, r.Handlers(), "127.0.0.1", port, ivIPv4, 30, true, 3, 0),
               SocketException);
  // The creator gets the exception and no half-built server, and the log shows that the thread
  // never started.
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(r.Events(), (std::vector<std::string>{"before-listen"}));
  close(fd);
}

TEST(KqTCPServerThread, KeepAliveReachesTheListenerAndTheAcceptedSockets) {
  for (bool keepAlive : {false, true}) {
    SCOPED_TRACE(keepAlive);
    Recorder r;
    std::unique_ptr<TKqTCPServerThread> server;
    TKqTCPServerThread::Create(server, r.Handlers(), "", 0, ivIPv4, 7, keepAlive, 3, 1);
    // The option reads as an integer, so it is reduced to a bool before the comparison.
    EXPECT_EQ(server->GetListenVio()->GetSocketOption(SOL_SOCKET, SO_KEEPALIVE) != 0, keepAlive);
    EXPECT_EQ(server->GetListenVio()->GetReceiveTimeout(), 7);
    auto client = ConnectTo(*server);
    ASSERT_TRUE(WaitUntil([&] { return server->GetStopped(); }));
    ASSERT_EQ(r.AcceptedCount(), 1u);
    EXPECT_EQ(r.accepted[0]->GetSocketOption(SOL_SOCKET, SO_KEEPALIVE) != 0, keepAlive);
  }
}

// A socket from the server thread wrapped as a connection that owns it.
TEST(KqTCPServerThread, AnAcceptedSocketServesAsAnOwningConnection) {
  Recorder r;
  std::unique_ptr<TKqTCPServerThread> server;
  StartServer(server, r, 1);
  auto client = ConnectTo(*server);
  // The server has already stopped, yet the accepted socket must remain usable after its listener
  // is closed.
  ASSERT_TRUE(WaitUntil([&] { return server->GetStopped(); }));
  ASSERT_EQ(r.AcceptedCount(), 1u);
  // release() gives up the pointer as the connection takes ownership, so the Recorder is left with
  // an empty entry and the socket is not freed twice.
  TIntfPtr<IKqTCPConnection> c = TKqTCPConnection::CreateFromVio(r.accepted[0].release(), true);
  EXPECT_EQ(c->GetRemotePort(), client->GetLocalPort());
  const TBytes msg = {1, 2, 3};
  EXPECT_EQ(c->Write(msg, 3), 3);
  uint8_t got[3] = {};
  ASSERT_EQ(client->Read(got, 0, 3), 3);
  EXPECT_EQ(got[2], 3);
  c.reset();  // frees and closes the socket
  client->SetReceiveTimeout(20);
  // A result of 0 is the end of data, which shows that releasing the connection closed its socket.
  EXPECT_EQ(client->ReadNoWait(got, 0, 3), 0);
}

}  // namespace
}  // namespace tavrin

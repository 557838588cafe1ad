// The secure sockets against real peers: our client to openssl s_server at
// TLS 1.3 and 1.2, directly and through tinyproxy (HTTP CONNECT) and
// microsocks (SOCKS5), with 1 MB echoed; the upgrade of a plain connection
// against a Python peer that wraps the same socket; background reception
// and its close_notify and failure rules against a Python SSLObject; our
// server answering s_client and Python's ssl at TLS 1.3 and 1.2; the event-driven
// connection's close; and the checks that need no peer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net_exceptions.h"
#include "source_dir.h"
#include "tls/secure_connection_events.h"
#include "tls/secure_socket.h"
#include "tls/tls_server_handshake.h"
#include "tls_client_fixture.h"
#include "tls_server_fixture.h"
#include "vio/vio_tcp.h"

namespace tavrin {
namespace {

using clienttest::ClientHandshake;
using tlspeer::KeyKind;
using tlspeer::OpenSslServer;
using tlspeer::PeerProcess;

std::string PeerScript() { return testing::SourceDir() + "/tests/tls/secure_socket_peer.py"; }

void WriteText(TCustomSecureConnection& C, const std::string& Text) {
  EXPECT_EQ(C.Write(reinterpret_cast<const uint8_t*>(Text.data()), 0, static_cast<int32_t>(Text.size())),
            static_cast<int32_t>(Text.size()));
}

std::string ReadText(TCustomSecureConnection& C, size_t Count) {
  std::string out(Count, '\0');
  const int32_t n = C.ReadFull(reinterpret_cast<uint8_t*>(out.data()), 0, static_cast<int32_t>(Count));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// 1 MB in 64 blocks through s_server -rev, each block of lines checked
// reversed.
void EchoMegabyte(TCustomSecureConnection& C) {
  std::string line(1023, 'x');
  for (int block = 0; block < 64; ++block) {
    std::string sent, expected;
    for (int i = 0; i < 16; ++i) {
      for (size_t j = 0; j < line.size(); ++j) line[j] = static_cast<char>('a' + (block * 16 + i + j * 13) % 26);
      sent += line + "\n";
      expected += std::string(line.rbegin(), line.rend()) + "\n";
    }
    WriteText(C, sent);
    ASSERT_EQ(ReadText(C, expected.size()), expected) << "block " << block;
  }
}

// s_server's arguments with the intermediate sent after the leaf, so that
// the chain reaches the trusted root.
std::vector<std::string> Chained(std::vector<std::string> Args) {
  Args.insert(Args.end(), {"-cert_chain", tlspeer::Certificates(KeyKind::Rsa).IntermediateCert});
  return Args;
}

// Until Done holds (at most 30 seconds); whether it did.
template <class F>
bool WaitUntil(F&& Done) {
  for (int i = 0; i < 3000 && !Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Done();
}

// A client socket with the options of the fixture: TLS 1.2 and 1.3, the
// default suites, the test root trusted and "localhost" checked.
class SecureSocketClient : public ClientHandshake {
 protected:
  void SetUp() override {
    ClientHandshake::SetUp();
    Options.Protocols = TKqSSLProtocols{spTls12, spTls13};
    OfferDefaultSuites();
    TrustRoot(KeyKind::Rsa);
  }

  std::unique_ptr<TSecureSocket> Client(int Port, const TProxyOptions* Proxy = nullptr, bool Background = false) {
    auto s = std::make_unique<TSecureSocket>(nullptr, Proxy, std::string(), "127.0.0.1", Port, ivIPv4, Background);
    s->AssignOptions(Options);
    s->Options().WaitForReceivedData = Background;
    s->Options().StartBackgroundReceive = Background;
    s->SetTimeout(30);
    return s;
  }
};

// ---------------------------------------------------------------------------
// Without a peer

TEST(SecureSocketChecks, TimeoutsInMilliseconds) {
  struct Case {
    int32_t Seconds;
    uint32_t Milliseconds;
  };
  for (const Case& c : {Case{0, 2147483647u}, Case{2147484, 2147483647u}, Case{2147483, 2147483000u},
                        Case{30, 30000u}, Case{1, 1000u}}) {
    SCOPED_TRACE(c.Seconds);
    TSecureSocket socket(nullptr, nullptr, std::string(), "127.0.0.1", 1, ivIPv4, false);
    socket.SetTimeout(c.Seconds);
    EXPECT_EQ(socket.Options().Timeout, c.Milliseconds);
    EXPECT_EQ(socket.Vio().GetReceiveTimeout(), c.Seconds);
    TSecureConnection connection;
    connection.SetTimeout(c.Seconds);
    EXPECT_EQ(connection.Options().Timeout, c.Milliseconds);
  }
}

TEST(SecureSocketChecks, RefusalsOfAnUnfitState) {
  TSecureSocket socket(nullptr, nullptr, std::string(), "127.0.0.1", 1, ivIPv4, false);
  // Not connected: nothing starts, and nothing is written in the clear.
  socket.SetIsSecure(true);
  EXPECT_TRUE(socket.GetIsSecure());
  const uint8_t byte = 1;
  try {
    socket.Write(&byte, 0, 1);
    ADD_FAILURE() << "no exception";
  } catch (const SocketException& e) {
    EXPECT_STREQ(e.what(), "Socket error");
  }
  ASSERT_NE(socket.GetLastError(), nullptr);
  EXPECT_STREQ(socket.GetLastError()->what(), "Socket error");
  EXPECT_TRUE(socket.GetLastError()->InheritsFrom(SocketException::StaticClassInfo()));
  tlstest::ExpectKqError([&] { socket.Renegotiate(); }, seConnectionNotSecure, "Connection is not secure");

  TSecureConnection connection;
  tlstest::ExpectKqError([&] { connection.Renegotiate(); }, seConnectionNotSecure, "Connection is not secure");
  tlstest::ExpectKqError([&] { connection.StartSecure(); }, seEventHandlerNotDefined,
                         "The OnSendDataToTarget event handler is not defined");
  connection.OnSendDataToTarget = [](const uint8_t*, int32_t, int32_t) {};
  tlstest::ExpectKqError([&] { connection.StartSecure(); }, seEventHandlerNotDefined,
                         "The OnReceiveDataFromSource event handler is not defined");
  EXPECT_EQ(connection.Controller(), nullptr);
}

TEST(SecureSocketChecks, FreshOptionsVerifyAndAssignCopiesTrust) {
  TSecureConnection fresh;
  const TKqSecurityOptions& o = fresh.Options();
  EXPECT_FALSE(o.TrustServerCertificate);
  EXPECT_FALSE(o.TrustSelfSignedCertificate);
  EXPECT_FALSE(o.IgnoreServerCertificateValidity);
  EXPECT_FALSE(o.IgnoreServerCertificateConstraints);
  EXPECT_FALSE(o.IgnoreServerCertificateInsecurity);
  EXPECT_FALSE(o.OnServerCertificateValidation);
  EXPECT_FALSE(o.OnNeedVerifyCertificate);

  TKqSecurityOptions source;
  TKqCertificate ca;
  source.CACertificate = &ca;
  source.ServerHostName = "db.example";
  source.TrustSelfSignedCertificate = true;
  source.IgnoreServerCertificateValidity = true;
  int validations = 0;
  source.OnServerCertificateValidation = [&](TObject*, TKqCertificate*, TKqCertificateList*,
                                             TKqCertificateStatusSet&) { ++validations; };
  TSecureSocket socket(nullptr, nullptr, std::string(), "127.0.0.1", 1, ivIPv4, false);
  socket.AssignOptions(source);
  EXPECT_EQ(socket.Options().CACertificate, &ca);
  EXPECT_EQ(socket.Options().ServerHostName, "db.example");
  EXPECT_TRUE(socket.Options().TrustSelfSignedCertificate);
  EXPECT_TRUE(socket.Options().IgnoreServerCertificateValidity);
  EXPECT_FALSE(socket.Options().TrustServerCertificate);
  ASSERT_TRUE(socket.Options().OnServerCertificateValidation);
  TKqCertificateStatusSet errors;
  socket.Options().OnServerCertificateValidation(nullptr, nullptr, nullptr, errors);
  EXPECT_EQ(validations, 1);
}

// ---------------------------------------------------------------------------
// Client to openssl s_server

// A server whose certificate nothing vouches for is refused by a
// connection that was only given protocols, suites and hello lists.
TEST_F(SecureSocketClient, UntrustedServerIsRefused) {
  OpenSslServer server(KeyKind::Rsa, Chained({"-naccept", "1", "-rev"}));
  ASSERT_TRUE(server.Started());
  Options.CACertificate = nullptr;
  auto s = Client(server.Port());
  s->SetIsSecure(true);
  EXPECT_THROW(s->Connect(), EKqError);
  EXPECT_EQ(s->Controller(), nullptr);
  ASSERT_NE(s->GetLastError(), nullptr);
}

enum class Route { Direct, HttpConnect, Socks5 };

struct EchoCase {
  const char* Name;
  TKqSSLProtocol Protocol;
  Route Way;
};

class SecureSocketEcho : public SecureSocketClient, public ::testing::WithParamInterface<EchoCase> {};

// tinyproxy or microsocks on a free loopback port, stopped with the object.
std::unique_ptr<PeerProcess> StartProxy(Route Way, int& Port) {
  Port = tlspeer::FreePort();
  const std::string dir = tlspeer::ScratchPath();
  std::unique_ptr<PeerProcess> p;
  if (Way == Route::HttpConnect) {
    const std::string conf = dir + "/tinyproxy-" + std::to_string(Port) + ".conf";
    std::ofstream(conf) << "User nobody\nGroup nogroup\nPort " << Port
                        << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\n"
                           "Allow 127.0.0.1\nDisableViaHeader Yes\n";
    p = std::make_unique<PeerProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf},
                                      dir + "/tinyproxy-" + std::to_string(Port) + ".log");
  } else {
    p = std::make_unique<PeerProcess>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(Port)},
        dir + "/microsocks-" + std::to_string(Port) + ".log");
  }
  if (!p->WaitListening(Port)) ADD_FAILURE() << "proxy did not start:\n" << p->Log();
  return p;
}

TEST_P(SecureSocketEcho, OpenSslEchoesAMegabyte) {
  const EchoCase& c = GetParam();
  OpenSslServer server(KeyKind::Rsa, Chained({"-naccept", "1", "-rev", c.Protocol == spTls13 ? "-tls1_3" : "-tls1_2"}));
  ASSERT_TRUE(server.Started());
  std::unique_ptr<PeerProcess> proxy;
  TProxyOptions proxyOptions;
  if (c.Way != Route::Direct) {
    proxy = StartProxy(c.Way, proxyOptions.Port);
    proxyOptions.Hostname = "127.0.0.1";
    proxyOptions.SocksVersion = c.Way == Route::Socks5 ? svSocks5 : svNoSocks;
  }
  auto s = Client(server.Port(), c.Way == Route::Direct ? nullptr : &proxyOptions);
  s->SetIsSecure(true);
  s->Connect();
  ASSERT_NE(s->SessionInfo(), nullptr);
  EXPECT_EQ(s->SessionInfo()->Protocol, c.Protocol);
  EXPECT_EQ(s->RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(s->RemotePort(), c.Way == Route::Direct ? server.Port() : proxyOptions.Port);
  EchoMegabyte(*s);
  s->Shutdown();
  s->Close();
  EXPECT_FALSE(s->GetConnected());
}

INSTANTIATE_TEST_SUITE_P(
    Routes, SecureSocketEcho,
    ::testing::Values(EchoCase{"Tls13Direct", spTls13, Route::Direct}, EchoCase{"Tls12Direct", spTls12, Route::Direct},
                      EchoCase{"Tls13HttpConnect", spTls13, Route::HttpConnect},
                      EchoCase{"Tls12HttpConnect", spTls12, Route::HttpConnect},
                      EchoCase{"Tls13Socks5", spTls13, Route::Socks5}, EchoCase{"Tls12Socks5", spTls12, Route::Socks5}),
    [](const auto& info) { return std::string(info.param.Name); });

// Background reception feeds the same echo: reads wait on the decrypted
// data the receive thread leaves.
TEST_F(SecureSocketClient, BackgroundReceptionEchoesAMegabyte) {
  OpenSslServer server(KeyKind::Rsa, Chained({"-naccept", "1", "-rev", "-tls1_3"}));
  ASSERT_TRUE(server.Started());
  auto s = Client(server.Port(), nullptr, true);
  std::atomic<int> arrivals{0};
  struct Counter {
    std::atomic<int>* Count;
    void Arrived(TObject*) { ++*Count; }
  } counter{&arrivals};
  s->SetOnDataReceived(TNotifyEvent::Bind<&Counter::Arrived>(&counter));
  s->SetIsSecure(true);
  s->Connect();
  EchoMegabyte(*s);
  EXPECT_GT(arrivals.load(), 0);
}

// ---------------------------------------------------------------------------
// Upgrade of a plain connection

TEST_F(SecureSocketClient, PlainConnectionUpgradesMidStream) {
  const tlspeer::CertificateSet& certs = tlspeer::Certificates(KeyKind::Rsa);
  const int port = tlspeer::FreePort();
  PeerProcess peer({"/usr/bin/python3", PeerScript(), "upgrade", std::to_string(port), certs.LeafChain, certs.LeafKey},
                   tlspeer::ScratchPath() + "/upgrade_peer.log");
  ASSERT_TRUE(peer.WaitListening(port)) << peer.Log();
  auto s = Client(port);
  s->Connect();
  ASSERT_TRUE(s->GetConnected());
  EXPECT_EQ(s->SessionInfo(), nullptr);
  WriteText(*s, "plain one\n");
  EXPECT_EQ(ReadText(*s, 10), "plain one\n");
  EXPECT_EQ(s->GetAvailable(), 0);
  WriteText(*s, "STARTTLS\n");
  EXPECT_EQ(ReadText(*s, 3), "OK\n");
  s->SetIsSecure(true);
  ASSERT_NE(s->SessionInfo(), nullptr);
  EXPECT_EQ(s->SessionInfo()->Protocol, spTls13);
  std::string block(100000, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
  for (int round = 0; round < 3; ++round) {
    WriteText(*s, block);
    ASSERT_EQ(ReadText(*s, block.size()), block);
  }
}

// The proxy's reply and the server's first bytes arrive in one write: those
// bytes are the tunnel's, read first and seen by the waits, and the
// upgrade that follows runs over the same tunnel.
class SecureSocketTunnelStart : public SecureSocketClient, public ::testing::WithParamInterface<Route> {
 protected:
  // Our client connected through the peer acting as the proxy; Log names
  // the peer's log.
  std::unique_ptr<TSecureSocket> ConnectThroughPeer(const std::string& Log) {
    const bool socks = GetParam() == Route::Socks5;
    const tlspeer::CertificateSet& certs = tlspeer::Certificates(KeyKind::Rsa);
    const int port = tlspeer::FreePort();
    const std::string mode = socks ? "socks5-proxy" : "http-proxy";
    Peer = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", PeerScript(), mode, std::to_string(port), certs.LeafChain,
                                 certs.LeafKey},
        tlspeer::ScratchPath() + "/" + mode + Log);
    EXPECT_TRUE(Peer->WaitListening(port)) << Peer->Log();
    TProxyOptions proxy;
    proxy.Hostname = "127.0.0.1";
    proxy.Port = port;
    proxy.SocksVersion = socks ? svSocks5 : svNoSocks;
    // The target is the peer behind the proxy; its port goes unused.
    auto s = Client(1, &proxy);
    s->Connect();
    return s;
  }
  std::unique_ptr<PeerProcess> Peer;
};

TEST_P(SecureSocketTunnelStart, BytesBehindTheProxyReplyAreKept) {
  auto s = ConnectThroughPeer("_peer.log");
  EXPECT_TRUE(s->WaitForData(0));
  EXPECT_EQ(s->GetAvailable(), 1);
  const std::string greeting = "server speaks first\n";
  EXPECT_EQ(ReadText(*s, greeting.size()), greeting) << Peer->Log();
  WriteText(*s, "STARTTLS\n");
  EXPECT_EQ(ReadText(*s, 3), "OK\n");
  s->SetIsSecure(true);
  ASSERT_NE(s->SessionInfo(), nullptr);
  WriteText(*s, "through the tunnel\n");
  EXPECT_EQ(ReadText(*s, 19), "through the tunnel\n");
}

// The first asynchronous read after the proxy's reply takes the tunnel's
// bytes that came with it. The SOCKS reply is read in one piece, which
// leaves them in the read-ahead buffer, where no wait on the socket sees
// them (the peer sends nothing more until it hears from us); the HTTP
// reply's reader stops at the header's end, which leaves them in the
// socket.
struct AsyncRead {
  explicit AsyncRead(TCRVio& V) : Vio(V), Buffer(256) {}
  void Completed(TAsyncResult* Result) {
    const int32_t n = Vio.EndRead(Result);
    Got.set_value(std::string(reinterpret_cast<const char*>(Buffer.data()), static_cast<size_t>(std::max(n, 0))));
  }
  TCRVio& Vio;
  TBytes Buffer;
  std::promise<std::string> Got;
};

TEST_P(SecureSocketTunnelStart, BackgroundReadTakesTheBytesBehindTheReply) {
  auto s = ConnectThroughPeer("_async_peer.log");
  ASSERT_EQ(s->Vio().HasBufferedData(), GetParam() == Route::Socks5);
  AsyncRead read(s->Vio());
  std::future<std::string> got = read.Got.get_future();
  s->Vio().BeginRead(read.Buffer, 0, static_cast<int32_t>(read.Buffer.size()), nullptr,
                     TAsyncCallback::Bind<&AsyncRead::Completed>(&read));
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the read never completed";
  EXPECT_EQ(got.get(), "server speaks first\n");
  EXPECT_FALSE(s->Vio().HasBufferedData());
  s->Close();
  s->Vio().WaitForReceiveThreadDone();
}

INSTANTIATE_TEST_SUITE_P(Proxies, SecureSocketTunnelStart, ::testing::Values(Route::HttpConnect, Route::Socks5),
                         [](const auto& info) { return info.param == Route::Socks5 ? "Socks5" : "HttpConnect"; });

// ---------------------------------------------------------------------------
// Background reception: close_notify and failures

struct EndCase {
  const char* Mode;  // of secure_socket_peer.py
  bool KeepOpenOnShutdown;
  TKqErrorCode Error;  // seSuccess: closed without error
  // What reads give once the error was raised: the end of data after the
  // peer's close_notify, else "Connection is closed".
  bool EndOfData;
};

class SecureSocketEnd : public SecureSocketClient, public ::testing::WithParamInterface<EndCase> {};

// The peer ends the connection while our receive thread reads: after
// close_notify with bytes behind it (the socket kept open) error 128;
// after close_notify alone the end of data; after a record no key made
// the alert's failure. The failure closes the controller on the receive
// thread and is raised by the next read.
TEST_P(SecureSocketEnd, ReceiveThreadClosesTheController) {
  const EndCase& c = GetParam();
  const tlspeer::CertificateSet& certs = tlspeer::Certificates(KeyKind::Rsa);
  const int port = tlspeer::FreePort();
  PeerProcess peer({"/usr/bin/python3", PeerScript(), c.Mode, std::to_string(port), certs.LeafChain, certs.LeafKey},
                   tlspeer::ScratchPath() + "/end_peer_" + c.Mode + ".log");
  ASSERT_TRUE(peer.WaitListening(port)) << peer.Log();
  Options.DisableCloseSocketOnShutdownAlert = c.KeepOpenOnShutdown;
  auto s = Client(port, nullptr, true);
  s->SetIsSecure(true);
  s->Connect();
  WriteText(*s, "ping\n");
  EXPECT_EQ(ReadText(*s, 5), "ping\n");
  WriteText(*s, "bye\n");
  ASSERT_TRUE(WaitUntil([&] { return s->Controller()->GetClosed(); })) << peer.Log();
  uint8_t buffer[16];
  if (c.Error == seSuccess) {
    EXPECT_EQ(s->Read(buffer, 0, sizeof buffer), 0);
    EXPECT_EQ(s->GetLastError(), nullptr);
    return;
  }
  const Exception* stored = s->GetLastError();
  ASSERT_NE(stored, nullptr);
  ASSERT_TRUE(stored->InheritsFrom(EKqError::StaticClassInfo())) << stored->what();
  EXPECT_EQ(static_cast<const EKqError*>(stored)->ErrorCode, c.Error) << stored->what();
  if (c.Error == seDataSentAfterShutdown) {
    EXPECT_STREQ(stored->what(), "Invalid SSL server behaviour - data was sent after the shutdown alert");
  }
  tlstest::ExpectKqCode([&] { s->Read(buffer, 0, sizeof buffer); }, c.Error);
  // Raised once; from then on the connection is at its end.
  if (c.EndOfData)
    EXPECT_EQ(s->Read(buffer, 0, sizeof buffer), 0);
  else
    tlstest::ExpectKqCode([&] { s->Read(buffer, 0, sizeof buffer); }, seConnectionClosed);
}

INSTANTIATE_TEST_SUITE_P(Peers, SecureSocketEnd,
                         ::testing::Values(EndCase{"shutdown-trailing", true, seDataSentAfterShutdown, true},
                                           EndCase{"shutdown", false, seSuccess, true},
                                           EndCase{"junk", false, seCorruptMessage, false}),
                         [](const auto& info) {
                           std::string name = info.param.Mode;
                           std::erase(name, '-');
                           return name;
                         });

// A new handshake on the same controller while its background read is
// pending: the read is taken back, the handshake reads on this thread, and
// background reception goes on over the new keys.
TEST_F(SecureSocketClient, RestartWithABackgroundReadPending) {
  const tlspeer::CertificateSet& certs = tlspeer::Certificates(KeyKind::Rsa);
  const int port = tlspeer::FreePort();
  PeerProcess peer({"/usr/bin/python3", PeerScript(), "restart", std::to_string(port), certs.LeafChain, certs.LeafKey},
                   tlspeer::ScratchPath() + "/restart_peer.log");
  ASSERT_TRUE(peer.WaitListening(port)) << peer.Log();
  auto s = Client(port, nullptr, true);
  s->SetIsSecure(true);
  s->Connect();
  WriteText(*s, "ping\n");
  EXPECT_EQ(ReadText(*s, 5), "ping\n");
  WriteText(*s, "restart\n");
  EXPECT_EQ(ReadText(*s, 6), "ready\n");
  s->Controller()->RestartHandshake();
  for (const std::string line : {"again\n", "and again\n"}) {
    WriteText(*s, line);
    EXPECT_EQ(ReadText(*s, line.size()), line) << peer.Log();
  }
  const Exception* error = s->GetLastError();
  EXPECT_EQ(error, nullptr) << error->what();
  WriteText(*s, "bye\n");
  uint8_t buffer[16];
  EXPECT_EQ(s->Read(buffer, 0, sizeof buffer), 0);
}

// ---------------------------------------------------------------------------
// The event-driven connection

// ReadFull over a source that fails after some bytes came: those bytes are
// returned, and the failure is raised by the next read, once. A failure
// before any byte is raised at once.
TEST(SecureConnectionReadFull, BytesBeforeAFailureAreKept) {
  struct Case {
    const char* Name;
    std::vector<std::string> Pieces;  // handed out in turn, then the failure
  };
  for (const Case& c : {Case{"after two reads", {"abc", "de"}}, Case{"after one read", {"abcde"}},
                        Case{"at once", {}}}) {
    SCOPED_TRACE(c.Name);
    TSecureConnection connection;
    size_t next = 0;
    int failures = 0;
    connection.OnReceiveDataFromSource = [&](uint8_t* Buffer, int32_t Offset, int32_t Count) -> int32_t {
      if (next == c.Pieces.size()) {
        ++failures;
        throw SocketException("Connection reset by peer", 104);
      }
      const std::string& piece = c.Pieces[next++];
      const int32_t n = std::min(Count, static_cast<int32_t>(piece.size()));
      std::memcpy(Buffer + Offset, piece.data(), static_cast<size_t>(n));
      return n;
    };
    std::string expected;
    for (const std::string& piece : c.Pieces) expected += piece;
    uint8_t buffer[16] = {};
    const auto expectReset = [&](auto&& Step) {
      try {
        Step();
        ADD_FAILURE() << "no exception";
      } catch (const SocketException& e) {
        EXPECT_STREQ(e.what(), "Connection reset by peer");
      }
    };
    if (expected.empty()) {
      expectReset([&] { connection.ReadFull(buffer, 0, 10); });
      EXPECT_EQ(failures, 1);
      continue;
    }
    ASSERT_EQ(connection.ReadFull(buffer, 0, 10), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), expected.size()), expected);
    ASSERT_NE(connection.GetLastError(), nullptr);
    EXPECT_STREQ(connection.GetLastError()->what(), "Connection reset by peer");
    // The kept failure, not a second read of the source.
    expectReset([&] { connection.ReadFull(buffer, 0, 10); });
    EXPECT_EQ(failures, 1);
    ASSERT_NE(connection.GetLastError(), nullptr);
    EXPECT_TRUE(connection.GetLastError()->InheritsFrom(SocketException::StaticClassInfo()));
    // Raised once: the next read asks the source again.
    expectReset([&] { connection.Read(buffer, 0, 10); });
    EXPECT_EQ(failures, 2);
  }
}

TEST_F(SecureSocketClient, EventConnectionCallsOnCloseOnce) {
  OpenSslServer server(KeyKind::Rsa, Chained({"-naccept", "1", "-rev", "-tls1_2"}));
  ASSERT_TRUE(server.Started());
  const int fd = tlspeer::ConnectLoopback(server.Port());
  ASSERT_GE(fd, 0);
  int opened = 0, closed = 0;
  {
    TSecureConnection c;
    c.AssignOptions(Options);
    c.OnSendDataToTarget = [fd](const uint8_t* Buffer, int32_t Offset, int32_t Count) {
      while (Count > 0) {
        const ssize_t n = ::send(fd, Buffer + Offset, static_cast<size_t>(Count), MSG_NOSIGNAL);
        if (n <= 0) throw EKqError(seConnectionClosed);
        Offset += static_cast<int32_t>(n);
        Count -= static_cast<int32_t>(n);
      }
    };
    c.OnReceiveDataFromSource = [fd](uint8_t* Buffer, int32_t Offset, int32_t Count) -> int32_t {
      const ssize_t n = ::recv(fd, Buffer + Offset, static_cast<size_t>(Count), 0);
      return n > 0 ? static_cast<int32_t>(n) : 0;
    };
    c.OnConnect = [&](TSecureConnection& Sender) {
      EXPECT_EQ(&Sender, &c);
      ++opened;
    };
    c.OnClose = [&](TSecureConnection& Sender) {
      EXPECT_EQ(&Sender, &c);
      ++closed;
    };
    c.SetIsSecure(true);
    c.Connect();
    EXPECT_EQ(opened, 1);
    ASSERT_NE(c.Controller(), nullptr);
    EXPECT_EQ(c.SessionInfo()->Protocol, spTls12);
    WriteText(c, "abc\n");
    EXPECT_EQ(ReadText(c, 4), "cba\n");
    c.Close();
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(c.GetConnected());
  }
  EXPECT_EQ(closed, 1);
  ::close(fd);

  // Without a controller the close is the connection's own.
  int plainClosed = 0;
  {
    TSecureConnection plain;
    plain.OnClose = [&](TSecureConnection&) { ++plainClosed; };
    plain.Connect();
    plain.Close();
  }
  EXPECT_EQ(plainClosed, 1);
}

// ---------------------------------------------------------------------------
// Threads: the owner writes while the receive thread processes records and
// a renegotiation that s_server starts ("R").

TEST_F(SecureSocketClient, ThreadsWriteDuringServerRenegotiation) {
  OpenSslServer server(KeyKind::Rsa, Chained({"-naccept", "1", "-tls1_2"}));
  ASSERT_TRUE(server.Started());
  Options.Protocols = TKqSSLProtocols{spTls12};
  auto s = Client(server.Port(), nullptr, true);
  s->SetIsSecure(true);
  s->Connect();
  // The receive thread rewrites the hello list when it renegotiates, under
  // the record layer's write lock: read under it too.
  TTLSRenegotiationIndicationExtension* info = nullptr;
  TBytes firstFinished;
  {
    std::lock_guard<TCriticalSection> writing(s->Controller()->RecordLayer().WriteLockObject());
    info = Hello.Find<TTLSRenegotiationIndicationExtension>();
    if (info) firstFinished = info->ClientVerifyData;
  }
  ASSERT_NE(info, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread feeder([&] {
    server.Process().WriteInput("R\n");
    for (int i = 0; i < 200 && !stop; ++i) {
      server.Process().WriteInput("tick\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The owner's thread writes all the while.
  for (int i = 0; i < 400; ++i) {
    WriteText(*s, "w" + std::to_string(i) + "\n");
    ++written;
    if (s->HasData()) {
      uint8_t buffer[4096];
      s->Read(buffer, 0, sizeof buffer);
    }
  }
  stop = true;
  feeder.join();
  WriteText(*s, "last line\n");
  EXPECT_TRUE(clienttest::WaitForOutput(server.Process(), "last line")) << server.Process().Log();
  const Exception* error = s->GetLastError();
  EXPECT_EQ(error, nullptr) << error->what();
  EXPECT_FALSE(s->Controller()->GetClosed());
  s->Close();
  // The receive thread writes the hello's renegotiation state: it is read
  // once that thread has ended.
  s->Vio().WaitForReceiveThreadDone();
  EXPECT_TRUE(info->Renegotiating);
  EXPECT_NE(info->ClientVerifyData, firstFinished);
}

// Threads: our client renegotiates, s_server refuses with a no_renegotiation
// warning, and a second thread writes from the moment the hello left. The
// writes wait for the answer and then go: none is lost, none stays stuck,
// and the connection goes on as it was (a second request is refused the
// same way).
TEST_F(SecureSocketClient, ThreadsWriteThroughRefusedRenegotiation) {
  OpenSslServer server(KeyKind::Rsa, Chained({"-naccept", "1", "-tls1_2", "-no_renegotiation"}));
  ASSERT_TRUE(server.Started());
  Options.Protocols = TKqSSLProtocols{spTls12};
  auto s = Client(server.Port(), nullptr, true);
  s->SetIsSecure(true);
  s->Connect();
  THandshakeLayer& layer = s->Controller()->RecordLayer().HandshakeLayer();
  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> go{false};
    std::thread writer([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) WriteText(*s, "r" + std::to_string(round) + "w" + std::to_string(i) + "\n");
    });
    s->Renegotiate();
    go = true;
    writer.join();
    const std::string last = "r" + std::to_string(round) + "w49";
    EXPECT_TRUE(clienttest::WaitForOutput(server.Process(), last)) << server.Process().Log();
    EXPECT_TRUE(WaitUntil([&] { return s->Controller()->RecordLayer().HandshakeDone().IsSet(); }));
    EXPECT_FALSE(layer.GetRekeyPending());
  }
  const Exception* error = s->GetLastError();
  EXPECT_EQ(error, nullptr) << error->what();
  EXPECT_FALSE(s->Controller()->GetClosed());
  s->Close();
}

// ---------------------------------------------------------------------------
// Our server socket at TLS 1.3 and 1.2

struct ServerResult {
  bool Completed = false;
  std::string Error;
  TKqSSLProtocol Protocol = spSsl3;
  bool PeerCertificate = false;
  size_t Echoed = 0;
};

// One connection on a loopback listener of the secure family, served by a
// server TSecureSocket with background reception that echoes what it reads.
class OneConnectionServer {
 public:
  explicit OneConnectionServer(bool RequestCertificate) {
    CryptoLibraryStart();
    PkiLibraryStart();
    TlsLibraryStart();
    Root.ImportFromFile(tlspeer::Certificates(KeyKind::Rsa).RootCert);
    Listener.SetPort(0);
    Listener.Bind();
    Listener.Listen(1);
    ListenPort = Listener.GetLocalPort();
    Thread = std::thread([this, RequestCertificate] { Serve(RequestCertificate); });
  }
  ~OneConnectionServer() {
    Listener.Close();
    if (Thread.joinable()) Thread.join();
  }
  int Port() const noexcept { return ListenPort; }
  ServerResult Wait() {
    if (Thread.joinable()) Thread.join();
    return Result;
  }

 private:
  void Serve(bool RequestCertificate) {
    try {
      int64_t handle = -1;
      std::unique_ptr<TSockAddr> address;
      Listener.Accept(handle, address);
      TSecureSocket s(Listener.CopySocketOptions(handle, std::move(address)));
      TKqSecurityOptions& o = s.Options();
      o.Entity = ceServer;
      o.Protocols = TKqSSLProtocols{spTls1, spTls11, spTls12, spTls13};
      TKqSSLCipherSuites defaults;
      TKqSSLCipherSuites::FillDefault(defaults);
      TKqSSLCipherSuites::ToArray(defaults, o.CipherAlgorithms);
      o.ClientHelloExtensions = &ClientHello;
      o.ServerHelloExtensions = &ServerHello;
      o.OnCertificateRequest = [](const TKqDistinguishedNameList*, TKqCertificateList& Own) {
        servertest::AddServerChain(KeyKind::Rsa, Own);
      };
      o.RequestClientCertificate = RequestCertificate;
      o.CACertificate = &Root;
      o.StartBackgroundReceive = true;
      o.WaitForReceivedData = true;
      s.SetTimeout(30);
      s.SetIsSecure(true);
      uint8_t buffer[16384];
      for (;;) {
        const int32_t n = s.Read(buffer, 0, sizeof buffer);
        if (n <= 0) break;
        if (!Result.Completed) {
          Result.Completed = true;
          Result.Protocol = s.SessionInfo()->Protocol;
          Result.PeerCertificate = s.Controller()->RemoteCertificate() != nullptr;
        }
        s.Write(buffer, 0, n);
        Result.Echoed += static_cast<size_t>(n);
      }
    } catch (const Exception& e) {
      Result.Error = e.what();
    }
  }

  TCRVioTcp Listener{vfSecure};
  TKqCertificate Root;
  TTLSHelloExtensions ClientHello, ServerHello;
  int ListenPort = 0;
  std::thread Thread;
  ServerResult Result;
};

struct ServerCase {
  bool Python;
  TKqSSLProtocol Protocol;
  bool ClientCertificate;
  std::string Name() const {
    return std::string(Python ? "Python" : "SClient") + (Protocol == spTls13 ? "Tls13" : "Tls12") +
           (ClientCertificate ? "WithCertificate" : "");
  }
};

class SecureSocketServer : public ::testing::TestWithParam<ServerCase> {};

// The client picks the version; our server offers TLS 1.0 to 1.3 and asks
// for a certificate only in the cases that send one.
TEST_P(SecureSocketServer, AnswersAndEchoes) {
  const ServerCase& c = GetParam();
  const bool tls13 = c.Protocol == spTls13;
  const tlspeer::CertificateSet& certs = tlspeer::Certificates(KeyKind::Rsa);
  OneConnectionServer server(c.ClientCertificate);
  const std::string log = tlspeer::ScratchPath() + "/server_peer_" + c.Name() + ".log";
  if (c.Python) {
    std::vector<std::string> argv{"/usr/bin/python3", PeerScript(),  "client",          std::to_string(server.Port()),
                                  certs.RootCert,     tls13 ? "1.3" : "1.2"};
    if (c.ClientCertificate) argv.insert(argv.end(), {certs.LeafChain, certs.LeafKey});
    PeerProcess client(argv, log);
    EXPECT_EQ(client.WaitExit(), 0) << client.Log();
    EXPECT_NE(client.Log().find(tls13 ? "version TLSv1.3" : "version TLSv1.2"), std::string::npos) << client.Log();
  } else {
    std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.Port()),
                                  tls13 ? "-tls1_3" : "-tls1_2", "-CAfile", certs.RootCert, "-verify_return_error",
                                  "-brief"};
    if (c.ClientCertificate)
      argv.insert(argv.end(), {"-cert", certs.LeafCert, "-key", certs.LeafKey, "-cert_chain", certs.IntermediateCert});
    PeerProcess client(argv, log);
    client.WriteInput("through our server\n");
    EXPECT_TRUE(clienttest::WaitForOutput(client, "through our server")) << client.Log();
    client.CloseInput();
    client.WaitExit();
    EXPECT_NE(client.Log().find("Verification: OK"), std::string::npos) << client.Log();
    EXPECT_NE(client.Log().find(tls13 ? "Protocol version: TLSv1.3" : "Protocol version: TLSv1.2"), std::string::npos)
        << client.Log();
  }
  const ServerResult r = server.Wait();
  EXPECT_TRUE(r.Completed) << r.Error;
  EXPECT_EQ(r.Protocol, c.Protocol);
  EXPECT_EQ(r.PeerCertificate, c.ClientCertificate);
  EXPECT_GT(r.Echoed, 0u);
}

std::vector<ServerCase> ServerCases() {
  std::vector<ServerCase> cases;
  for (bool python : {false, true})
    for (TKqSSLProtocol protocol : {spTls13, spTls12})
      for (bool certificate : {false, true}) cases.push_back({python, protocol, certificate});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Clients, SecureSocketServer, ::testing::ValuesIn(ServerCases()),
                         [](const auto& info) { return info.param.Name(); });

}  // namespace
}  // namespace tavrin

// The WebSocket client against real servers: python3-websockets 10.4 and npm
// ws 8 echo servers (websocket_echo_server.py / .js), over ws and wss,
// directly and through a tinyproxy CONNECT tunnel; wss trusts the run's test
// root only through the client's TLS options (a storage and a CA name); and
// four senders with a receiver on one client.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kq_errors.h"
#include "pki/pki_library.h"
#include "pki/storage/kq_memory_storage.h"
#include "pki/x509/kq_certificate.h"
#include "ssh/ssl_io_registration.h"
#include "tls/tls_peer.h"
#include "websocket_test_util.h"

namespace tavrin::json::testing {
namespace {

enum class Server { Python, Node };
enum class Route { Direct, Tinyproxy };
enum class Scheme { Ws, Wss };

const tlspeer::CertificateSet& TestCertificates() { return tlspeer::Certificates(tlspeer::KeyKind::Rsa); }

// Chain empty: a ws server; else a wss one serving Chain.
std::unique_ptr<Peer> EchoServer(Server Kind, const std::string& Chain = std::string()) {
  std::vector<std::string> tls;
  if (!Chain.empty()) tls = {Chain, TestCertificates().LeafKey};
  if (Kind == Server::Python)
    return std::make_unique<Peer>(
        std::vector<std::string>{"/usr/bin/python3", FixturePath("websocket_echo_server.py")}, tls);
  return std::make_unique<Peer>(std::vector<std::string>{"node", FixturePath("websocket_echo_server.js")}, tls);
}

std::string SecureUrl(const Peer& Server) { return "wss://localhost:" + std::to_string(Server.Port()) + "/"; }

// The TLS transport handler plugged in and a storage holding the run's test
// root as "root", for the client's TLS options to name.
class TrustedRoot {
 public:
  TrustedRoot() {
    PkiLibraryStart();
    RegisterSSLIOHandler();
    auto root = std::make_unique<TKqCertificate>();
    root->ImportFromFile(TestCertificates().RootCert);
    root->SetItemName("root");
    storage_.GetCertificates()->Add(std::move(root), true);
  }
  void TrustIn(TKqWebSocketClient& Client) {
    Client.SSLOptions().SetStorage(&storage_);
    Client.SSLOptions().CACertificateName = "root";
  }

 private:
  TKqMemoryStorage storage_;
};

// tinyproxy on a free port, for CONNECT to any port.
class Tinyproxy {
 public:
  Tinyproxy() : port_(tcp_test::FreePort()) {
    dir_.Write("tinyproxy.conf", "User nobody\nGroup nogroup\nPort " + std::to_string(port_) +
                                     "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\n"
                                     "Allow 127.0.0.1\nDisableViaHeader Yes\n");
    chmod(dir_.Path().c_str(), 0755);
    process_ = std::make_unique<tcp_test::Process>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", dir_.File("tinyproxy.conf")}, dir_.File("tp.log"));
    started_ = process_->WaitListening(port_);
  }
  bool Started() const { return started_; }
  int Port() const { return port_; }
  std::string Log() const { return dir_.Read("tp.log"); }

 private:
  tcp_test::TempDir dir_;
  int port_;
  std::unique_ptr<tcp_test::Process> process_;
  bool started_ = false;
};

class WebSocketEchoTest : public WebSocketTest,
                          public ::testing::WithParamInterface<std::tuple<Server, Route, Scheme>> {
 protected:
  void SetUp() override {
    WebSocketTest::SetUp();
    if (std::get<0>(GetParam()) == Server::Node) TAVRIN_REQUIRE_PEER("node");
    secure_ = std::get<2>(GetParam()) == Scheme::Wss;
    if (secure_) root_ = std::make_unique<TrustedRoot>();
    server_ = EchoServer(std::get<0>(GetParam()), secure_ ? TestCertificates().LeafChain : std::string());
    ASSERT_TRUE(server_->Started()) << server_->Log();
    client_ = std::make_unique<TKqWebSocketClient>(secure_ ? SecureUrl(*server_) : server_->Url());
    if (secure_) root_->TrustIn(*client_);
    client_->SetEventsCallMode(ecDirectly);
    if (std::get<1>(GetParam()) == Route::Tinyproxy) {
      TAVRIN_REQUIRE_PEER("tinyproxy");
      proxy_ = std::make_unique<Tinyproxy>();
      ASSERT_TRUE(proxy_->Started()) << proxy_->Log();
      client_->Proxy().Address = "127.0.0.1";
      client_->Proxy().Port = proxy_->Port();
    }
  }

  TBytes Echo(const TBytes& Data, TKqWebSocketMessageType Type, TKqWebSocketMessageType& Got) {
    client_->Send(Data, static_cast<int32_t>(Data.size()), Type);
    TBytes back;
    client_->Receive(back, 15000, Got);
    return back;
  }

  bool secure_ = false;
  std::unique_ptr<TrustedRoot> root_;
  std::unique_ptr<Peer> server_;
  std::unique_ptr<Tinyproxy> proxy_;
  std::unique_ptr<TKqWebSocketClient> client_;
};

TEST_P(WebSocketEchoTest, MessagesPingsAndClose) {
  TKqWebSocketClient& c = *client_;
  c.Connect();
  ASSERT_EQ(c.GetState(), sOpen);
  EXPECT_EQ(c.GetIsSecure(), secure_);
  if (proxy_) {
    const std::string target = (secure_ ? "localhost:" : "127.0.0.1:") + std::to_string(server_->Port());
    EXPECT_NE(proxy_->Log().find("CONNECT " + target), std::string::npos) << proxy_->Log();
  }
  TKqWebSocketMessageType type = mtClose;
  EXPECT_EQ(AsText(Echo(Bytes("hello, \xc3\xa9"), mtText, type)), "hello, \xc3\xa9");
  EXPECT_EQ(type, mtText);

  TBytes big(70 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>((i * 131) ^ (i >> 8));
  EXPECT_EQ(Echo(big, mtBinary, type), big);
  EXPECT_EQ(type, mtBinary);
  for (size_t n : {125, 126, 65535, 65536}) {
    TBytes part(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(Echo(part, mtBinary, type), part) << n;
  }

  // Sent as 4-byte fragments, the message comes back whole.
  c.Options().SetMaxFragmentSize(4);
  EXPECT_EQ(AsText(Echo(Bytes("sent in fragments"), mtText, type)), "sent in fragments");
  c.Options().SetMaxFragmentSize(0);

  // The server's three fragments, joined by Receive.
  c.Send("fragment");
  TBytes joined;
  c.Receive(joined, 15000, type);
  EXPECT_EQ(AsText(joined), "abcdef");
  EXPECT_EQ(type, mtText);

  // The server answers only once its ping came back with the same payload.
  c.Send("ping:xyz");
  TBytes pong;
  c.Receive(pong, 15000, type);
  EXPECT_EQ(AsText(pong), "pong xyz");
  c.Ping(Bytes("mine"));

  c.Close(csNormalClosure, "bye");
  EXPECT_EQ(c.GetState(), sClosed);
  EXPECT_EQ(c.GetCloseStatus(), csNormalClosure);
  EXPECT_EQ(c.GetCloseStatusDescription(), "bye");
  EXPECT_TRUE(server_->WaitForLine("closed 1000 bye")) << server_->Log();
}

// A server close without code gets an empty close, which both servers take
// as the end of the handshake (they report 1005, "no status received").
TEST_P(WebSocketEchoTest, CodelessServerClose) {
  TKqWebSocketClient& c = *client_;
  c.Connect();
  c.Send("close-empty");
  ASSERT_TRUE(WaitForState(c, {sClosed, sAborted}));
  EXPECT_EQ(c.GetState(), sClosed);
  EXPECT_EQ(c.GetCloseStatus(), csEmpty);
  EXPECT_TRUE(server_->WaitForLine("closed 1005")) << server_->Log();
}

// A connection the server drops without a close frame ends the client
// (aborted, 1006) and tells it; the client then connects again.
TEST_P(WebSocketEchoTest, DroppedConnectionAborts) {
  // Over TLS too: the TLS handler's transport reports an ended connection
  // readable, as a socket does, so the receive thread's read sees the end.
  TKqWebSocketClient& c = *client_;
  std::atomic<int> disconnects{0};
  c.SetAfterDisconnect([&](TKqWebSocketClient*) { ++disconnects; });
  c.Connect();
  c.Send("drop");
  ASSERT_TRUE(WaitForState(c, {sClosed, sAborted}));
  EXPECT_EQ(c.GetState(), sAborted);
  EXPECT_EQ(c.GetCloseStatus(), csAbnormalClosure);
  EXPECT_EQ(disconnects.load(), 1);
  // The client connects again after the loss.
  c.Connect();
  TKqWebSocketMessageType type = mtClose;
  EXPECT_EQ(AsText(Echo(Bytes("again"), mtText, type)), "again");
  c.Close();
  EXPECT_EQ(c.GetState(), sClosed);
  EXPECT_EQ(disconnects.load(), 2);
}

// Messages given to OnMessage on the event processor's thread and the main
// thread, in order.
TEST_P(WebSocketEchoTest, OnMessageByTheEventProcessor) {
  TKqWebSocketClient& c = *client_;
  c.SetEventsCallMode(ecAsynchronous);
  std::mutex lock;
  std::vector<std::string> got;
  c.SetOnMessage([&](TKqWebSocketClient*, const TBytes& Data, TKqWebSocketMessageType, bool End) {
    EXPECT_TRUE(End);
    std::lock_guard<std::mutex> g(lock);
    got.push_back(AsText(Data));
  });
  c.Connect();
  for (int i = 0; i < 5; ++i) c.Send("m" + std::to_string(i));
  // Deliveries run on the main thread (this one): serve them.
  auto serve = [&](size_t Count) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      TThread::CheckSynchronize(10);
      std::lock_guard<std::mutex> g(lock);
      if (got.size() >= Count || std::chrono::steady_clock::now() > end) break;
    }
  };
  serve(5);
  // The server's close answer is a message too: 1000, no reason.
  c.Close();
  serve(6);
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "\x03\xe8"}));
}

INSTANTIATE_TEST_SUITE_P(Peers, WebSocketEchoTest,
                         ::testing::Combine(::testing::Values(Server::Python, Server::Node),
                                            ::testing::Values(Route::Direct, Route::Tinyproxy),
                                            ::testing::Values(Scheme::Ws, Scheme::Wss)),
                         [](const auto& Info) {
                           return std::string(std::get<0>(Info.param) == Server::Python ? "Python" : "Node") +
                                  (std::get<1>(Info.param) == Route::Direct ? "Direct" : "Tinyproxy") +
                                  (std::get<2>(Info.param) == Scheme::Ws ? "Ws" : "Wss");
                         });

// The client certificate named in the TLS options reaches a server that
// requires one (its key goes through an encrypted private file that is gone
// once the connect ends); without it the same server refuses the connection.
TEST_F(WebSocketTest, SecureConnectWithClientCertificate) {
  TrustedRoot root;
  TKqMemoryStorage own;
  std::unique_ptr<TKqCertificate> leaf = tlspeer::LeafWithKey(tlspeer::KeyKind::Rsa);
  leaf->SetItemName("me");
  own.GetCertificates()->Add(std::move(leaf), true);
  auto root2 = std::make_unique<TKqCertificate>();
  root2->ImportFromFile(TestCertificates().RootCert);
  root2->SetItemName("root");
  own.GetCertificates()->Add(std::move(root2), true);
  // The client sends its leaf alone: the server trusts the intermediate too.
  tcp_test::TempDir dir;
  auto read = [](const std::string& Path) {
    std::ifstream in(Path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  dir.Write("client-ca.pem", read(TestCertificates().RootCert) + read(TestCertificates().IntermediateCert));
  // The certificate files are written under the temporary directory.
  tcp_test::TempDir temp;
  const char* oldTemp = std::getenv("TMPDIR");
  const std::string savedTemp = oldTemp ? oldTemp : "";
  setenv("TMPDIR", temp.Path().c_str(), 1);
  for (bool withCertificate : {true, false}) {
    SCOPED_TRACE(withCertificate ? "with a client certificate" : "without");
    auto server = std::make_unique<Peer>(
        std::vector<std::string>{"/usr/bin/python3", FixturePath("websocket_echo_server.py")},
        std::vector<std::string>{TestCertificates().LeafChain, TestCertificates().LeafKey, dir.File("client-ca.pem")});
    ASSERT_TRUE(server->Started()) << server->Log();
    TKqWebSocketClient c(SecureUrl(*server));
    c.SetEventsCallMode(ecDirectly);
    c.SSLOptions().SetStorage(&own);
    c.SSLOptions().CACertificateName = "root";
    if (withCertificate) c.SSLOptions().ClientCertificateName = "me";
    try {
      c.Connect();
      c.Send("hi");
      TBytes back;
      TKqWebSocketMessageType type;
      c.Receive(back, 15000, type);
      EXPECT_EQ(AsText(back), "hi");
      c.Close();
    } catch (const Exception& E) {
      EXPECT_FALSE(withCertificate) << E.Message() << "\n" << server->Log();
    }
    if (withCertificate) {
      EXPECT_TRUE(server->WaitForLine("client localhost")) << server->Log();
    } else {
      EXPECT_EQ(c.GetState(), sAborted);
      EXPECT_EQ(server->Log().find("open "), std::string::npos) << server->Log();
    }
    EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));
  }
  if (oldTemp)
    setenv("TMPDIR", savedTemp.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// A wss connection is only as trusted as the TLS options say: a certificate
// for another host, a chain whose root the options do not name, and a CA
// name the storage lacks all end the connect, the client aborted and the
// server never seeing a WebSocket open.
TEST_F(WebSocketTest, SecureConnectRefusals) {
  TrustedRoot root;
  struct Case {
    const char* Name;
    std::string Chain;
    std::function<void(TKqWebSocketClient&)> Setup;
    int Code;
  };
  const std::vector<Case> cases = {
      {"certificate for another host", TestCertificates().WrongNameChain,
       [&](TKqWebSocketClient& C) { root.TrustIn(C); }, seInvalidSubjectName},
      {"root not named", TestCertificates().LeafChain, [](TKqWebSocketClient&) {}, -1},
      {"CA name not in the storage", TestCertificates().LeafChain,
       [&](TKqWebSocketClient& C) {
         root.TrustIn(C);
         C.SSLOptions().CACertificateName = "absent";
       },
       seObjectNotFound},
      {"CA named without a storage", TestCertificates().LeafChain,
       [](TKqWebSocketClient& C) { C.SSLOptions().CACertificateName = "root"; }, seStorageNoSet},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    auto server = EchoServer(Server::Python, k.Chain);
    ASSERT_TRUE(server->Started()) << server->Log();
    TKqWebSocketClient c(SecureUrl(*server));
    c.SetEventsCallMode(ecDirectly);
    k.Setup(c);
    int code = 0;
    try {
      c.Connect();
      ADD_FAILURE() << "connected";
    } catch (const EKqError& E) {
      code = E.ErrorCode;
    } catch (const Exception& E) {
      code = -1;
      EXPECT_FALSE(E.Message().empty());
    }
    if (k.Code >= 0) EXPECT_EQ(code, k.Code);
    else EXPECT_NE(code, 0);
    EXPECT_EQ(c.GetState(), sAborted);
    EXPECT_EQ(server->Log().find("open "), std::string::npos) << server->Log();
  }
}

// Four threads send fragmented messages while a fifth receives: every
// message comes back whole (fragments of one Send never interleave with
// another's) and each sender's messages in order.
TEST(WebSocketThreads, FourSendersAndAReceiver) {
  CryptoLibraryStart();
  auto server = EchoServer(Server::Python);
  ASSERT_TRUE(server->Started()) << server->Log();
  TKqWebSocketClient c(server->Url());
  c.SetEventsCallMode(ecDirectly);
  c.Options().SetMaxFragmentSize(7);
  c.Connect();
  constexpr int kSenders = 4, kMessages = 100;
  std::vector<std::thread> threads;
  std::atomic<int> sendFailures{0};
  for (int s = 0; s < kSenders; ++s)
    threads.emplace_back([&, s] {
      for (int n = 0; n < kMessages; ++n) {
        try {
          c.Send("sender " + std::to_string(s) + " message " + std::to_string(n) + " " + std::string(s * 10 + 5, 'x'));
        } catch (const Exception&) {
          ++sendFailures;
        }
      }
    });
  std::map<int, int> next;
  std::vector<std::string> wrong;
  std::thread receiver([&] {
    for (int i = 0; i < kSenders * kMessages; ++i) {
      TBytes data;
      TKqWebSocketMessageType type;
      try {
        c.Receive(data, 30000, type);
      } catch (const Exception& E) {
        wrong.push_back(E.Message());
        return;
      }
      int s = -1, n = -1;
      std::string text = AsText(data);
      if (std::sscanf(text.c_str(), "sender %d message %d", &s, &n) != 2 || s < 0 || s >= kSenders ||
          text != "sender " + std::to_string(s) + " message " + std::to_string(n) + " " + std::string(s * 10 + 5, 'x') ||
          n != next[s]++)
        wrong.push_back(text);
    }
  });
  for (std::thread& t : threads) t.join();
  receiver.join();
  EXPECT_EQ(sendFailures.load(), 0);
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  c.Close();
  EXPECT_EQ(c.GetState(), sClosed);
}

}  // namespace
}  // namespace tavrin::json::testing

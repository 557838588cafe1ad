// The secure controller over an in-memory transport and over loopback
// sockets: the order of Connect's checks, alerts and closes reaching
// Connect, TDS PRELOGIN wrapping against Python's ssl server with reads
// that stop at record boundaries, failed sends stored and raised once,
// close_notify against truncation, the reading and renegotiation time-outs,
// destruction without events, a writer that waits for a renegotiation
// another thread completes, and a reader that answers the peer while its
// writer's send is stuck on a full transport. The handshake layer is the stub client that
// opens a real handshake and counts it done at ServerHelloDone.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/net_exceptions.h"
#include "crypto/crypto_library.h"
#include "handshake_stub.h"
#include "pki/pki_library.h"
#include "source_dir.h"
#include "tls/secure_controller.h"
#include "tls_client_fixture.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls/tls_record_layer.h"
#include "tls_peer.h"
#include "tls_test_util.h"

namespace tavrin {
namespace {

using tlsstub::HandshakeMessageBytes;
using tlsstub::HelloStubLayer;
using tlstest::ExpectKqCode;
using tlstest::ExpectKqError;

// One plaintext record.
TBytes Record(uint8_t Type, const TBytes& Body) {
  TBytes out;
  out.reserve(5 + Body.size());
  out.assign({Type, 3, 3, static_cast<uint8_t>(Body.size() >> 8), static_cast<uint8_t>(Body.size())});
  out.insert(out.end(), Body.begin(), Body.end());
  return out;
}

TBytes Text(const std::string& S) { return TBytes(S.begin(), S.end()); }

TBytes ServerHelloDone() { return Record(22, HandshakeMessageBytes(htServerHelloDone, TBytes())); }

// The transport of the in-memory tests: every send call is kept; reads
// take what the test pushed (waiting for it), at most what was asked,
// and give 0 once the peer ended. While the gate is shut, sends wait as
// they do on a full socket; a send that gives up waiting (after far longer
// than a sound run needs) marks the gate opened by itself, so a thread that
// wrongly waits for one fails its test instead of hanging it.
class MemoryPeer {
 public:
  void Attach(TSecureController& C) {
    C.OnSendDataToTarget = [this](const uint8_t* Buffer, int32_t Offset, int32_t Count) {
      std::unique_lock<std::mutex> g(M);
      if (Shut) {
        ++Waiting;
        Changed.notify_all();
        if (!Changed.wait_for(g, std::chrono::seconds(60), [&] { return !Shut; })) OpenedByItself = true;
        --Waiting;
      }
      Sent.emplace_back(Buffer + Offset, Buffer + Offset + Count);
    };
    C.OnReceiveDataFromSource = [this](uint8_t* Buffer, int32_t Offset, int32_t Count) {
      std::unique_lock<std::mutex> g(M);
      Asked.push_back(Count);
      Changed.wait(g, [&] { return !Inbound.empty() || Ended; });
      int32_t n = 0;
      while (n < Count && !Inbound.empty()) {
        Buffer[Offset + n++] = Inbound.front();
        Inbound.pop_front();
      }
      return n;
    };
  }
  void Push(const TBytes& Bytes) {
    std::lock_guard<std::mutex> g(M);
    Inbound.insert(Inbound.end(), Bytes.begin(), Bytes.end());
    Changed.notify_all();
  }
  void End() {
    std::lock_guard<std::mutex> g(M);
    Ended = true;
    Changed.notify_all();
  }
  void SetShut(bool Value) {
    std::lock_guard<std::mutex> g(M);
    Shut = Value;
    Changed.notify_all();
  }
  // Until a send waits at the shut gate.
  void WaitForStuckSend() {
    std::unique_lock<std::mutex> g(M);
    Changed.wait(g, [&] { return Waiting > 0; });
  }
  bool GetOpenedByItself() {
    std::lock_guard<std::mutex> g(M);
    return OpenedByItself;
  }
  std::vector<TBytes> SentCalls() {
    std::lock_guard<std::mutex> g(M);
    return Sent;
  }
  TBytes SentBytes() {
    TBytes all;
    for (const TBytes& b : SentCalls()) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
  std::vector<int32_t> TakeAsked() {
    std::lock_guard<std::mutex> g(M);
    return std::exchange(Asked, {});
  }
  // Takes every byte not read yet.
  TBytes TakePending() {
    std::lock_guard<std::mutex> g(M);
    TBytes out(Inbound.begin(), Inbound.end());
    Inbound.clear();
    return out;
  }

 private:
  std::mutex M;
  std::condition_variable Changed;
  std::deque<uint8_t> Inbound;
  bool Ended = false;
  bool Shut = false;
  bool OpenedByItself = false;
  int Waiting = 0;
  std::vector<TBytes> Sent;
  std::vector<int32_t> Asked;
};

// The controller's inner steps, as a background receiver drives them.
class ExposedController : public TSecureController {
 public:
  using TSecureController::ProcessIncoming;
  using TSecureController::ReadFromSource;
  using TSecureController::TSecureController;
};

class SecureController : public ::testing::Test {
 protected:
  void SetUp() override {
    CryptoLibraryStart();
    PkiLibraryStart();
    Options.Protocols = TKqSSLProtocols{spTls12};
    Options.CipherAlgorithms = {caECDHE_RSA_AES_128_GCM_SHA256};
  }

  std::unique_ptr<ExposedController> Make() {
    auto c = std::make_unique<ExposedController>(Options, &CreateHandshakeLayer<HelloStubLayer>);
    Peer.Attach(*c);
    c->OnClose = [this](TSecureController&) { ++Closes; };
    return c;
  }

  // Connected: the ServerHelloDone that ends the stub's handshake waits.
  std::unique_ptr<ExposedController> Connected() {
    auto c = Make();
    Peer.Push(ServerHelloDone());
    c->Connect();
    Peer.TakeAsked();
    return c;
  }

  static HelloStubLayer& Layer(TSecureController& C) {
    return static_cast<HelloStubLayer&>(C.RecordLayer().HandshakeLayer());
  }

  TKqSecurityOptions Options;
  MemoryPeer Peer;
  int Closes = 0;
};

// ---------------------------------------------------------------------------
// Connect

TEST_F(SecureController, ConnectChecksInOrderBeforeAnyByteIsSent) {
  struct Case {
    const char* Name;
    std::function<void(TKqSecurityOptions&, TSecureController&)> Change;
    TKqErrorCode Code;
    const char* Message;
  };
  const TKqErrorCode none = seSuccess;
  const Case cases[] = {
      {"no receive event",
       [](TKqSecurityOptions& o, TSecureController& c) {
         o.Protocols = TKqSSLProtocols{};
         c.OnReceiveDataFromSource = nullptr;
       },
       seInvalidInputArgs, nullptr},
      {"no send event", [](TKqSecurityOptions&, TSecureController& c) { c.OnSendDataToTarget = nullptr; },
       seInvalidInputArgs, nullptr},
      {"no protocols",
       [](TKqSecurityOptions& o, TSecureController&) {
         o.Protocols = TKqSSLProtocols{};
         o.CipherAlgorithms.clear();
       },
       seNormalConnectionIsNotSupported,
       "Only changing from a normal connection to a secure connection is supported"},
      {"no suites", [](TKqSecurityOptions& o, TSecureController&) { o.CipherAlgorithms.clear(); },
       seInvalidCipherAlgorithm, "Invalid cipher algorithm"},
      {"server without certificate", [](TKqSecurityOptions& o, TSecureController&) { o.Entity = ceServer; },
       seServerCertificateNotSpecified, "The server certificate is not specified"},
      {"server receiving in the background",
       [](TKqSecurityOptions& o, TSecureController&) {
         o.Entity = ceServer;
         o.StartBackgroundReceive = true;
         o.OnCertificateRequest = [](const TKqDistinguishedNameList*, TKqCertificateList&) {};
       },
       none, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    TKqSecurityOptions o;
    o.Protocols = TKqSSLProtocols{spTls12};
    o.CipherAlgorithms = {caECDHE_RSA_AES_128_GCM_SHA256};
    MemoryPeer peer;
    TSecureController c(o, &CreateHandshakeLayer<HelloStubLayer>);
    peer.Attach(c);
    k.Change(o, c);
    if (k.Code == none) {
      c.Connect();  // returns at once: nothing read, nothing sent
    } else if (k.Message) {
      ExpectKqError([&] { c.Connect(); }, k.Code, k.Message);
    } else {
      ExpectKqCode([&] { c.Connect(); }, k.Code);
    }
    EXPECT_TRUE(peer.SentCalls().empty());
    EXPECT_TRUE(peer.TakeAsked().empty());
    o.SkipCloseOnDestroy = true;
  }
}

TEST_F(SecureController, SourceEndingInTheHandshakeIsAClosedConnection) {
  auto c = Make();
  Peer.End();
  ExpectKqError([&] { c->Connect(); }, seConnectionClosed, "Connection is closed");
  // The ClientHello left before the read.
  ASSERT_EQ(Peer.SentCalls().size(), 1u);
  EXPECT_EQ(Peer.SentBytes()[5], 1);
}

TEST_F(SecureController, CloseNotifyInTheHandshakeEndsConnect) {
  auto c = Make();
  Peer.Push(Record(21, {1, 0}));
  ExpectKqCode([&] { c->Connect(); }, seConnectionClosed);
  EXPECT_TRUE(c->GetClosed());
  EXPECT_EQ(Closes, 1);
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(SecureController, ReadsStopAtRecordBoundaries) {
  auto c = Connected();
  const TBytes trailing = Text("PLAIN");
  TBytes wire = Record(23, Text("hello"));
  TBytes second = Record(23, Text("a longer record"));
  wire.insert(wire.end(), second.begin(), second.end());
  wire.insert(wire.end(), trailing.begin(), trailing.end());
  Peer.Push(wire);
  uint8_t buf[64];
  ASSERT_EQ(c->ReadData(buf, 0, sizeof buf), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
  ASSERT_EQ(c->ReadData(buf, 3, sizeof buf - 3), 15);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 3, 15), "a longer record");
  EXPECT_EQ(Peer.TakeAsked(), (std::vector<int32_t>{5, 5, 5, 15}));
  EXPECT_EQ(Peer.TakePending(), trailing);
  // A small read leaves the rest of the record buffered.
  Peer.Push(Record(23, Text("abcdef")));
  ASSERT_EQ(c->ReadData(buf, 0, 4), 4);
  EXPECT_EQ(c->DataLength(), 2);
  ASSERT_EQ(c->ReadData(buf, 0, 4), 2);
  Options.SkipCloseOnDestroy = true;
}

TEST_F(SecureController, CloseNotifyGivesZeroOnceAndClosesOnce) {
  auto c = Connected();
  const size_t before = Peer.SentCalls().size();
  Peer.Push(Record(21, {1, 0}));
  uint8_t buf[16];
  EXPECT_EQ(c->ReadData(buf, 0, sizeof buf), 0);
  EXPECT_EQ(Closes, 1);
  EXPECT_TRUE(c->GetClosed());
  // The close_notify was answered before the close.
  const std::vector<TBytes> sent = Peer.SentCalls();
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back(), Record(21, {1, 0}));
  // The end stays an end.
  EXPECT_EQ(c->ReadData(buf, 0, sizeof buf), 0);
  EXPECT_EQ(Closes, 1);
}

TEST_F(SecureController, DataBeforeCloseNotifyIsReadThenTheEnd) {
  auto c = Connected();
  TBytes wire = Record(23, Text("last"));
  TBytes notify = Record(21, {1, 0});
  wire.insert(wire.end(), notify.begin(), notify.end());
  Peer.Push(wire);
  uint8_t buf[2];
  ASSERT_EQ(c->ReadData(buf, 0, 2), 2);
  ASSERT_EQ(c->ReadData(buf, 0, 2), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "st");
  EXPECT_EQ(c->ReadData(buf, 0, 2), 0);
  EXPECT_EQ(Closes, 1);
}

TEST_F(SecureController, SourceEndingWithoutCloseNotifyIsNeverAnEndOfData) {
  auto c = Connected();
  // A record cut short, then the end: not a read of 0.
  Peer.Push({23, 3, 3, 0, 10, 'a', 'b'});
  Peer.End();
  uint8_t buf[16];
  ExpectKqError([&] { c->ReadData(buf, 0, sizeof buf); }, seConnectionClosed, "Connection is closed");
  ExpectKqCode([&] { c->ReadData(buf, 0, sizeof buf); }, seConnectionClosed);
}

TEST_F(SecureController, BackgroundReadsTellCloseNotifyFromTruncation) {
  Options.WaitForReceivedData = true;
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "close_notify" : "truncated");
    MemoryPeer peer;
    auto c = std::make_unique<ExposedController>(Options, &CreateHandshakeLayer<HelloStubLayer>);
    peer.Attach(*c);
    peer.Push(ServerHelloDone());
    c->Connect();
    // What a background receiver does: records in, then the close.
    peer.Push(Record(23, Text("data")));
    if (notify) peer.Push(Record(21, {1, 0}));
    c->ReadFromSource(0);
    EXPECT_EQ(c->ProcessIncoming(), notify ? ssShuttedDown : ssOK);
    c->CloseWithError(nullptr);
    uint8_t buf[16];
    // What arrived is read first, whatever ended the connection.
    ASSERT_EQ(c->ReadData(buf, 0, sizeof buf), 4);
    if (notify)
      EXPECT_EQ(c->ReadData(buf, 0, sizeof buf), 0);
    else
      ExpectKqCode([&] { c->ReadData(buf, 0, sizeof buf); }, seConnectionClosed);
  }
}

TEST_F(SecureController, IdleBackgroundReadTimesOut) {
  Options.WaitForReceivedData = true;
  Options.Timeout = 500;
  auto c = Connected();
  uint8_t buf[16];
  try {
    c->ReadData(buf, 0, sizeof buf);
    ADD_FAILURE() << "no time-out";
  } catch (const SocketException& e) {
    EXPECT_EQ(e.Message(), "The reading timed out after 500 milliseconds");
    EXPECT_EQ(e.ErrorCode, 503);
  }
  Options.SkipCloseOnDestroy = true;
}

TEST_F(SecureController, FatalAlertsEndTheConnection) {
  struct Case {
    const char* Name;
    TBytes Wire;
    TKqErrorCode Code;
    // The alert this side sends, or 0.
    uint8_t SentAlert;
  };
  const Case cases[] = {
      {"peer's fatal alert", Record(21, {2, 40}), seFailureAlert, 0},
      // A length beyond 16384 + 2048 before any key.
      {"oversized record", {23, 3, 3, 0x48, 0x01}, seInvalidMessageLength, 22},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    Closes = 0;
    auto c = Connected();
    const size_t before = Peer.SentCalls().size();
    Peer.Push(k.Wire);
    uint8_t buf[16];
    ExpectKqCode([&] { c->ReadData(buf, 0, sizeof buf); }, k.Code);
    const std::vector<TBytes> sent = Peer.SentCalls();
    if (k.SentAlert) {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back(), Record(21, {2, k.SentAlert}));
    } else {
      EXPECT_EQ(sent.size(), before);
    }
    EXPECT_EQ(Closes, 1);
    // Nothing more is read from a stream that failed.
    Peer.TakeAsked();
    ExpectKqCode([&] { c->ReadData(buf, 0, sizeof buf); }, seConnectionClosed);
    EXPECT_TRUE(Peer.TakeAsked().empty());
    EXPECT_EQ(Peer.SentCalls().size(), sent.size());
  }
}

TEST_F(SecureController, PeerAlertInTheHandshakeReachesConnect) {
  auto c = Make();
  Peer.Push(Record(21, {2, 40}));
  ExpectKqError([&] { c->Connect(); }, seFailureAlert, "The other side has sent a failure alert: [40]");
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(SecureController, FailedSendIsRaisedOnceAsItself) {
  struct Case {
    const char* Name;
    std::function<void()> Raise;
    const char* Class;
    int32_t Code;
  };
  const Case cases[] = {
      {"socket", [] { throw SocketException("Broken pipe", 32); }, "SocketException", 32},
      {"secure library", [] { throw EKqError(seSocketClosed); }, "EKqError", seSocketClosed},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    auto c = Connected();
    c->OnSendDataToTarget = [&](const uint8_t*, int32_t, int32_t) { k.Raise(); };
    const uint8_t data[3] = {1, 2, 3};
    try {
      c->WriteData(data, 0, 3);
      ADD_FAILURE() << "no error";
    } catch (const SocketException& e) {
      EXPECT_EQ(e.ClassName(), k.Class);
      EXPECT_EQ(e.ErrorCode, k.Code);
      EXPECT_EQ(e.Message(), "Broken pipe");
    } catch (const EKqError& e) {
      EXPECT_EQ(e.ClassName(), k.Class);
      EXPECT_EQ(e.ErrorCode, k.Code);
    }
    EXPECT_TRUE(c->GetClosed());
    ExpectKqError([&] { c->WriteData(data, 0, 3); }, seConnectionClosed, "Connection is closed");
  }
}

TEST_F(SecureController, WriteDataSendsOneRecordPerCall) {
  auto c = Connected();
  const size_t before = Peer.SentCalls().size();
  const TBytes data = Text("select 1");
  EXPECT_EQ(c->WriteData(data.data(), 0, static_cast<int32_t>(data.size())), 8);
  const std::vector<TBytes> sent = Peer.SentCalls();
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back(), Record(23, data));
  ExpectKqCode([&] { c->WriteData(data.data(), -1, 1); }, seInvalidInputArgs);
  uint8_t buf[1];
  ExpectKqCode([&] { c->ReadData(buf, 0, 0); }, seInvalidInputArgs);
  Options.SkipCloseOnDestroy = true;
}

// ---------------------------------------------------------------------------
// Renegotiation and shutdown

TEST_F(SecureController, RenegotiateAndShutdownNeedAnEstablishedConnection) {
  auto c = Make();
  ExpectKqError([&] { c->Renegotiate(); }, seInvalidOperation, "Invalid operation");
  ExpectKqError([&] { c->Shutdown(); }, seInvalidOperation, "Invalid operation");
  Peer.Push(ServerHelloDone());
  c->Connect();
  c->Renegotiate();
  EXPECT_EQ(Layer(*c).Hellos, 2);
  ExpectKqError([&] { c->Renegotiate(); }, seInvalidOperation, "Invalid operation");
  ExpectKqCode([&] { c->Shutdown(); }, seInvalidOperation);
  Options.SkipCloseOnDestroy = true;
}

TEST_F(SecureController, RenegotiationWaitTimesOut) {
  Options.Timeout = 50;
  auto c = Connected();
  c->Renegotiate();
  const uint8_t data[1] = {0};
  ExpectKqError([&] { c->WriteData(data, 0, 1); }, seTimeoutSession, "Timeout expired, session has not responded");
  Options.SkipCloseOnDestroy = true;
}

TEST_F(SecureController, ShutdownSendsCloseNotifyOnce) {
  auto c = Connected();
  c->Shutdown();
  c->Shutdown();
  // Nothing may follow the close_notify: data and renegotiation are refused.
  const uint8_t data[1] = {0};
  ExpectKqError([&] { c->WriteData(data, 0, 1); }, seInvalidOperation, "Invalid operation");
  ExpectKqError([&] { c->Renegotiate(); }, seInvalidOperation, "Invalid operation");
  const std::vector<TBytes> sent = Peer.SentCalls();
  EXPECT_EQ(sent.back(), Record(21, {1, 0}));
  EXPECT_EQ(std::count(sent.begin(), sent.end(), Record(21, {1, 0})), 1);
  c->Close();
  c->Shutdown();  // nothing once closed
  EXPECT_EQ(Peer.SentCalls().size(), sent.size());
}

// A writer on one thread waits while another thread's read completes the
// renegotiation; its record follows the renegotiation's hello.
TEST_F(SecureController, ThreadsWriteWhileAReaderCompletesARenegotiation) {
  auto c = Connected();
  c->Renegotiate();
  const TBytes hello = Peer.SentCalls().back();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    const TBytes data = Text("after");
    for (int i = 0; i < 20; ++i) c->WriteData(data.data(), 0, static_cast<int32_t>(data.size()));
    written = true;
  });
  std::thread reader([&] {
    uint8_t buf[16];
    EXPECT_EQ(c->ReadData(buf, 0, sizeof buf), 4);
  });
  TBytes wire = ServerHelloDone();
  TBytes data = Record(23, Text("done"));
  wire.insert(wire.end(), data.begin(), data.end());
  Peer.Push(wire);
  reader.join();
  writer.join();
  EXPECT_TRUE(written);
  const std::vector<TBytes> sent = Peer.SentCalls();
  const auto at = std::find(sent.begin(), sent.end(), hello);
  ASSERT_NE(at, sent.end());
  EXPECT_EQ(sent.end() - at, 21);
  for (auto it = at + 1; it != sent.end(); ++it) EXPECT_EQ(*it, Record(23, Text("after")));
  Options.SkipCloseOnDestroy = true;
}

// The peer's close_notify makes the reader answer with its own while the
// writer's send is stuck on a full transport: the read ends without
// waiting for that send, and the answer leaves after the writer's record
// once the transport drains (a reader sending it itself would have been
// stuck at the gate too).
TEST_F(SecureController, ThreadsReaderLeavesItsAnswerToAWriterStuckInItsSend) {
  auto c = Connected();
  const size_t before = Peer.SentCalls().size();
  const TBytes data = Text("written");
  Peer.SetShut(true);
  std::string writeError;
  std::thread writer([&] {
    try {
      c->WriteData(data.data(), 0, static_cast<int32_t>(data.size()));
    } catch (const std::exception& e) {
      writeError = e.what();
    }
  });
  Peer.WaitForStuckSend();
  const TBytes closeNotify = Record(21, TBytes{1, 0});
  Peer.Push(closeNotify);
  uint8_t buf[16];
  EXPECT_EQ(c->ReadData(buf, 0, sizeof buf), 0);
  EXPECT_FALSE(Peer.GetOpenedByItself()) << "the read waited for a send on the full transport";
  Peer.SetShut(false);
  writer.join();
  EXPECT_EQ(writeError, "");
  const std::vector<TBytes> sent = Peer.SentCalls();
  ASSERT_GE(sent.size(), before);
  TBytes wire;
  for (size_t i = before; i < sent.size(); ++i) wire.insert(wire.end(), sent[i].begin(), sent[i].end());
  TBytes expected = Record(23, data);
  expected.insert(expected.end(), closeNotify.begin(), closeNotify.end());
  EXPECT_EQ(wire, expected);
  Options.SkipCloseOnDestroy = true;
}

// One thread looks at the stored error while another raises (and frees)
// it: the look is a copy of its own, whole or nothing.
TEST_F(SecureController, ThreadsCopyTheStoredErrorWhileItIsRaised) {
  const EKqError failure(seCorruptMessage);
  for (int round = 0; round < 50; ++round) {
    auto c = Make();
    c->CloseWithError(&failure);
    std::atomic<bool> go{false};
    std::thread looker([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 20; ++i)
        if (std::unique_ptr<Exception> copy = c->StoredErrorValue()) {
          EXPECT_STREQ(copy->what(), failure.what());
        }
    });
    go = true;
    ExpectKqCode([&] { c->CheckError(); }, seCorruptMessage);
    looker.join();
    EXPECT_EQ(c->StoredErrorValue(), nullptr);
    c->OnClose = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Closing and destruction

TEST_F(SecureController, DestructionClosesUnlessSkipped) {
  for (bool skip : {true, false}) {
    for (bool clearsItself : {false, true}) {
      SCOPED_TRACE(std::string(skip ? "skip" : "close") + (clearsItself ? ", handler clears" : ""));
      Options.SkipCloseOnDestroy = skip;
      MemoryPeer peer;
      int calls = 0;
      {
        TSecureController c(Options, &CreateHandshakeLayer<HelloStubLayer>);
        peer.Attach(c);
        c.OnClose = [&](TSecureController& Sender) {
          ++calls;
          if (clearsItself) Sender.OnClose = nullptr;
        };
      }
      EXPECT_TRUE(peer.SentCalls().empty());
      EXPECT_TRUE(peer.TakeAsked().empty());
      EXPECT_EQ(calls, skip ? 0 : clearsItself ? 1 : 2);
    }
  }
}

TEST_F(SecureController, CloseRaisesWhatTheHandlerRaises) {
  auto c = Connected();
  int calls = 0;
  c->OnClose = [&](TSecureController&) {
    ++calls;
    throw EKqError(seInternalError);
  };
  ExpectKqCode([&] { c->Close(); }, seInternalError);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(c->GetClosed());
  c->OnClose = nullptr;
}

TEST_F(SecureController, RestartHandshakeRunsANewOne) {
  auto c = Connected();
  // A mark on the old layer (its address may be reused).
  Layer(*c).Renegotiations = 99;
  Peer.Push(ServerHelloDone());
  c->RestartHandshake();
  EXPECT_EQ(Layer(*c).Renegotiations, 0);
  EXPECT_EQ(Layer(*c).Hellos, 1);
  EXPECT_EQ(Layer(*c).Seen.size(), 1u);
  Options.SkipCloseOnDestroy = true;
}

// ---------------------------------------------------------------------------
// Loopback peers

// A loopback socket the controller moves its bytes over, raw or as TDS
// PRELOGIN packets.
using SocketTransport = clienttest::RawSocket;

class SecureControllerPeer : public SecureController {
 protected:
  void SetUp() override {
    SecureController::SetUp();
    auto groups = std::make_unique<TTLSSupportedGroupsExtension>();
    groups->AddGroup(kex_x25519);
    groups->AddGroup(kex_secp256r1);
    Extensions.Add(std::move(groups));
    Extensions.Add(TTLSSignatureAlgorithmsExtension::CreateDefault());
    Options.ClientHelloExtensions = &Extensions;
  }
  TTLSHelloExtensions Extensions;
};

TEST_F(SecureControllerPeer, OpenSslRefusesAHelloWithoutACommonSuite) {
  tlspeer::OpenSslServer server(tlspeer::KeyKind::Rsa,
                                {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-naccept", "1"});
  ASSERT_TRUE(server.Started());
  Options.CipherAlgorithms = {caRSA_AES_256_GCM_SHA384};
  SocketTransport socket(server.Port());
  ASSERT_TRUE(socket.Open());
  TSecureController c(Options, &CreateHandshakeLayer<HelloStubLayer>);
  socket.Attach(c);
  ExpectKqError([&] { c.Connect(); }, seFailureAlert, "The other side has sent a failure alert: [40]");
  EXPECT_EQ(socket.Sends, 1);
}

TEST_F(SecureControllerPeer, ServerClosingInTheHandshakeIsAClosedConnection) {
  // Reads the ClientHello and hangs up.
  tlspeer::RecordRelay capture(0);
  SocketTransport socket(capture.Port());
  ASSERT_TRUE(socket.Open());
  TSecureController c(Options, &CreateHandshakeLayer<HelloStubLayer>);
  socket.Attach(c);
  ExpectKqError([&] { c.Connect(); }, seConnectionClosed, "Connection is closed");
  ASSERT_TRUE(capture.WaitClientHandshake());
  EXPECT_EQ(capture.FirstClientHandshake(), Layer(c).LastHello);
}

TEST_F(SecureControllerPeer, PreloginPacketsAgainstPythonSsl) {
  const tlspeer::CertificateSet& certs = tlspeer::Certificates(tlspeer::KeyKind::Rsa);
  const int port = tlspeer::FreePort();
  // Small packets, so the server's records cross packet boundaries.
  tlspeer::PeerProcess peer({"/usr/bin/python3", testing::SourceDir() + "/tests/tls/prelogin_peer.py",
                             certs.LeafChain, certs.LeafKey, std::to_string(port), "300"},
                            tlspeer::ScratchPath() + "/prelogin_peer.log");
  ASSERT_TRUE(peer.WaitListening(port)) << peer.Log();
  SocketTransport socket(port);
  ASSERT_TRUE(socket.Open());
  socket.Prelogin = true;
  TSecureController c(Options, &CreateHandshakeLayer<HelloStubLayer>);
  socket.Attach(c);
  c.Connect();

  // One send call, one packet: the ClientHello.
  EXPECT_EQ(socket.Sends, 1);
  EXPECT_EQ(socket.PacketsSent, 1);
  // The flight came in several packets, each used up before the next.
  EXPECT_GT(socket.PacketsRead, 2);
  EXPECT_EQ(socket.PacketLeft(), 0u);
  std::vector<TKqHandshakeType> seen;
  for (const auto& m : Layer(c).Seen) seen.push_back(m.Type);
  EXPECT_EQ(seen, (std::vector<TKqHandshakeType>{htServerHello, htCertificate, htServerKeyExchange,
                                                 htServerHelloDone}));

  // After the handshake the socket carries raw records.
  socket.Prelogin = false;
  socket.Asked.clear();
  const TBytes ping = Text("ping");
  c.WriteData(ping.data(), 0, 4);
  uint8_t buf[64];
  ASSERT_EQ(c.ReadData(buf, 0, sizeof buf), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
  ASSERT_EQ(c.ReadData(buf, 0, sizeof buf), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "world!");
  EXPECT_EQ(socket.Asked, (std::vector<int32_t>{5, 5, 5, 6}));
  // What follows the records is still the caller's to read.
  EXPECT_EQ(socket.RecvRaw(9), Text("PLAIN-TDS"));

  Options.SkipCloseOnDestroy = true;
  socket.Close();
  EXPECT_EQ(peer.WaitExit(), 0) << peer.Log();
  const std::string log = peer.Log();
  EXPECT_NE(log.find("client packet: "), std::string::npos) << log;
  EXPECT_NE(log.find("client record: ping"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavrin

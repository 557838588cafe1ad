// The hand-off of outgoing records between a controller's writer and its
// reader, over an in-memory transport whose sends can be held shut like a
// full socket: a reader that answers the peer while its writer is stuck in
// a send returns at once and leaves its answer to that writer, which sends
// it after its own records, in the order they were written.
// Invariants: the gate opens on its own after a long wait, so a reader that
// does wait for the writer fails the test instead of hanging it; every
// thread a test starts is joined before the test ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/crypto_library.h"
#include "handshake_stub.h"
#include "pki/pki_library.h"
#include "tls/secure_controller.h"
#include "tls/tls_record_layer.h"

namespace tavrin {
namespace {

using tlsstub::HandshakeMessageBytes;
using tlsstub::HelloStubLayer;

// One plaintext TLS 1.2 record.
TBytes Record(uint8_t Type, const TBytes& Body) {
  TBytes out{Type, 3, 3, static_cast<uint8_t>(Body.size() >> 8), static_cast<uint8_t>(Body.size())};
  out.insert(out.end(), Body.begin(), Body.end());
  return out;
}

const TBytes kCloseNotify{1, 0};

// A transport whose sends wait at a gate while it is shut, as a send on a
// full socket waits for the peer to read. Each send is kept with the name
// of the thread that made it.
class GatedPeer {
 public:
  struct Send {
    TBytes Bytes;
    std::string Thread;
  };

  void Attach(TSecureController& C) {
    C.OnSendDataToTarget = [this](const uint8_t* Buffer, int32_t Offset, int32_t Count) {
      std::unique_lock<std::mutex> g(M);
      ++Waiting;
      Changed.notify_all();
      // Long enough never to open by itself in a sound run.
      if (!Changed.wait_for(g, std::chrono::seconds(60), [&] { return !Shut; })) OpenedByItself = true;
      --Waiting;
      Sent.push_back({TBytes(Buffer + Offset, Buffer + Offset + Count), ThreadName});
    };
    C.OnReceiveDataFromSource = [this](uint8_t* Buffer, int32_t Offset, int32_t Count) {
      std::unique_lock<std::mutex> g(M);
      Changed.wait(g, [&] { return !Inbound.empty(); });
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
  void SetShut(bool Value) {
    std::lock_guard<std::mutex> g(M);
    Shut = Value;
    Changed.notify_all();
  }
  // A send gave up waiting for the gate: some thread waited on one that
  // never opens while the test holds it shut.
  bool GetOpenedByItself() {
    std::lock_guard<std::mutex> g(M);
    return OpenedByItself;
  }
  // Until a send waits at the gate.
  void WaitForStuckSend() {
    std::unique_lock<std::mutex> g(M);
    Changed.wait(g, [&] { return Waiting > 0; });
  }
  std::vector<Send> TakeSent() {
    std::lock_guard<std::mutex> g(M);
    return std::exchange(Sent, {});
  }

  static thread_local std::string ThreadName;

 private:
  std::mutex M;
  std::condition_variable Changed;
  std::deque<uint8_t> Inbound;
  bool Shut = false;
  bool OpenedByItself = false;
  int Waiting = 0;
  std::vector<Send> Sent;
};

thread_local std::string GatedPeer::ThreadName = "reader";

class ControllerHandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    CryptoLibraryStart();
    PkiLibraryStart();
    Options.Protocols = TKqSSLProtocols{spTls12};
    Options.CipherAlgorithms = {caECDHE_RSA_AES_128_GCM_SHA256};
    Options.SkipCloseOnDestroy = true;
    Controller = std::make_unique<TSecureController>(Options, &CreateHandshakeLayer<HelloStubLayer>);
    Peer.Attach(*Controller);
    // The stub counts its handshake done at ServerHelloDone.
    Peer.Push(Record(22, HandshakeMessageBytes(htServerHelloDone, TBytes())));
    Controller->Connect();
    Peer.TakeSent();
  }

  TKqSecurityOptions Options;
  GatedPeer Peer;
  std::unique_ptr<TSecureController> Controller;
};

// The peer's close_notify makes the reader answer with its own while the
// writer's send is stuck: the read ends without waiting, and the answer
// leaves after the writer's record, from the writer.
TEST_F(ControllerHandOff, ThreadsReaderLeavesItsAnswerToAWriterStuckInItsSend) {
  const TBytes data{'w', 'r', 'i', 't', 't', 'e', 'n'};
  Peer.SetShut(true);
  std::string writeError;
  std::thread writer([&] {
    GatedPeer::ThreadName = "writer";
    try {
      Controller->WriteData(data.data(), 0, static_cast<int32_t>(data.size()));
    } catch (const std::exception& e) {
      writeError = e.what();
    }
  });
  Peer.WaitForStuckSend();
  Peer.Push(Record(21, kCloseNotify));
  uint8_t buffer[16];
  EXPECT_EQ(Controller->ReadData(buffer, 0, sizeof buffer), 0);
  EXPECT_FALSE(Peer.GetOpenedByItself()) << "the read waited for a send behind the gate";
  Peer.SetShut(false);
  writer.join();
  EXPECT_EQ(writeError, "");
  const std::vector<GatedPeer::Send> sent = Peer.TakeSent();
  TBytes wire;
  for (const GatedPeer::Send& s : sent) {
    EXPECT_EQ(s.Thread, "writer");
    wire.insert(wire.end(), s.Bytes.begin(), s.Bytes.end());
  }
  TBytes expected = Record(23, data);
  const TBytes answer = Record(21, kCloseNotify);
  expected.insert(expected.end(), answer.begin(), answer.end());
  EXPECT_EQ(wire, expected);
}

}  // namespace
}  // namespace tavrin

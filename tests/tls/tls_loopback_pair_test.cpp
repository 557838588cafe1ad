// Our client and our server against each other over loopback, each side
// with a thread that writes while another reads the same connection: TLS
// 1.3 through a HelloRetryRequest, then resumed with a ticket of the first
// connection, key updates asked for by both sides in the middle of the
// stream; TLS 1.2 full, then resumed. Ten megabytes go each way at once
// and every byte is checked where it lands. s_client checks the retry and
// the resumption after it from outside.
// Invariants: every thread a test starts is joined before the test ends;
// what a server thread found reaches the test through the server's own
// lock (its outcome list), never read while that thread runs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tls_server_fixture.h"

namespace tavrin {
namespace {

using clienttest::RawSocket;
using servertest::LoopbackServer;
using servertest::ServerOutcome;

constexpr size_t kStreamLength = 10 * 1024 * 1024;
constexpr size_t kChunk = 64 * 1024;

// The byte at Offset of the stream one side sends: it depends on the
// position beyond a record's length, so a record lost, repeated or taken
// out of order shows.
uint8_t StreamByte(size_t Offset, uint8_t Side) {
  return static_cast<uint8_t>(((Offset * 2654435761u) >> 13) ^ (Offset >> 16) ^ Side);
}

// What one side saw of the other's stream.
struct Received {
  size_t Length = 0;
  // The first offset that differed; kStreamLength + 1 when none did.
  size_t FirstWrong = kStreamLength + 1;
  std::string Error;
};

// Writes Side's stream in pieces, asking for a key update halfway when
// UpdateKeys (the peer then updates its own too).
void WriteStream(TSecureController& C, uint8_t Side, bool UpdateKeys, std::string& Error) {
  try {
    std::vector<uint8_t> piece(kChunk);
    for (size_t done = 0; done < kStreamLength; done += kChunk) {
      if (UpdateKeys && done == kStreamLength / 2) C.Renegotiate();
      for (size_t i = 0; i < kChunk; ++i) piece[i] = StreamByte(done + i, Side);
      C.WriteData(piece.data(), 0, static_cast<int32_t>(kChunk));
    }
  } catch (const std::exception& e) {
    Error = e.what();
  }
}

// Reads the peer's whole stream (sent by Side) and checks it.
Received ReadStream(TSecureController& C, uint8_t Side) {
  Received got;
  std::vector<uint8_t> buffer(20000);
  try {
    while (got.Length < kStreamLength) {
      const int32_t n = C.ReadData(buffer.data(), 0, static_cast<int32_t>(buffer.size()));
      if (n <= 0) break;
      for (int32_t i = 0; i < n; ++i)
        if (got.FirstWrong > kStreamLength && buffer[static_cast<size_t>(i)] != StreamByte(got.Length + i, Side))
          got.FirstWrong = got.Length + static_cast<size_t>(i);
      got.Length += static_cast<size_t>(n);
    }
  } catch (const std::exception& e) {
    got.Error = e.what();
  }
  return got;
}

// A send event that never blocks: records queue up in order and a thread
// of their own hands them to the transport's blocking send. With it the
// exchange also runs where the transport's send must not block the
// controller's own threads.
class QueuedSender {
 public:
  explicit QueuedSender(TSecureController& C) : Controller(C), Blocking(C.OnSendDataToTarget) {
    Thread = std::thread([this] { Run(); });
    C.OnSendDataToTarget = [this](const uint8_t* Buffer, int32_t Offset, int32_t Count) {
      std::lock_guard<std::mutex> lock(Guard);
      if (Failed) throw EKqError(seConnectionClosed);
      Queue.emplace_back(Buffer + Offset, Buffer + Offset + Count);
      Changed.notify_one();
    };
  }
  // Once no thread uses the controller: everything queued has gone, and
  // the blocking send is back in place.
  ~QueuedSender() {
    {
      std::lock_guard<std::mutex> lock(Guard);
      Stopping = true;
      Changed.notify_one();
    }
    Thread.join();
    Controller.OnSendDataToTarget = Blocking;
  }
  QueuedSender(const QueuedSender&) = delete;
  QueuedSender& operator=(const QueuedSender&) = delete;

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(Guard);
    for (;;) {
      Changed.wait(lock, [&] { return Stopping || !Queue.empty(); });
      if (Queue.empty()) return;
      const TBytes next = std::move(Queue.front());
      Queue.pop_front();
      lock.unlock();
      bool sent = true;
      try {
        Blocking(next.data(), 0, static_cast<int32_t>(next.size()));
      } catch (const EKqError&) {
        sent = false;
      }
      lock.lock();
      if (!sent) {
        Failed = true;
        Queue.clear();
      }
    }
  }

  TSecureController& Controller;
  const TSecureController::TSendDataEvent Blocking;
  std::mutex Guard;
  std::condition_variable Changed;
  std::deque<TBytes> Queue;
  bool Stopping = false;
  bool Failed = false;
  std::thread Thread;
};

// Both streams at once on C: Own written from a second thread while the
// peer's is read on this one, through a QueuedSender when Queued, else
// straight through C's blocking send: then both writers stall on full
// socket buffers again and again, and each reader must go on draining
// while its writer is stuck (also while it answers a key update).
Received Exchange(TSecureController& C, uint8_t Own, uint8_t Peer, bool UpdateKeys, bool Queued,
                  std::string& WriteError) {
  std::unique_ptr<QueuedSender> sender;
  if (Queued) sender = std::make_unique<QueuedSender>(C);
  std::thread writer([&] { WriteStream(C, Own, UpdateKeys, WriteError); });
  const Received got = ReadStream(C, Peer);
  writer.join();
  return got;
}

void ExpectWhole(const Received& Got, const std::string& WriteError, const char* Who) {
  EXPECT_EQ(WriteError, "") << Who << " writing";
  EXPECT_EQ(Got.Error, "") << Who << " reading";
  EXPECT_EQ(Got.Length, kStreamLength) << Who;
  EXPECT_EQ(Got.FirstWrong, kStreamLength + 1) << Who << ": first wrong byte";
}

// Records of each direction since its keys last changed: with an update
// halfway, fewer than a full stream's worth. Read once no thread uses C.
bool KeysChangedHalfway(TSecureController& C) {
  const int64_t limit = static_cast<int64_t>(kStreamLength / TRecordLayer::kMaxPlaintext) * 3 / 4;
  return C.RecordLayer().GetWriteSequence() < limit && C.RecordLayer().GetReadSequence() < limit;
}

constexpr uint8_t kClientSide = 0x5A;
constexpr uint8_t kServerSide = 0xC3;

// The server's half of the exchange, on the server thread, and what it
// found (read by the test after the connection's outcome came in).
struct ServerHalf {
  Received Got;
  std::string WriteError;
  bool KeysChanged = false;
};

class LoopbackPair : public servertest::ServerHandshake {
 protected:
  // A server that runs the exchange on each connection (updating keys
  // when UpdateKeys, queued sends when Queued), with Setup's options.
  std::unique_ptr<LoopbackServer> Server(LoopbackServer::Configure Setup, bool UpdateKeys, bool Queued = true) {
    return std::make_unique<LoopbackServer>(std::move(Setup), [this, UpdateKeys, Queued](TSecureController& C) {
      ServerHalf half;
      half.Got = Exchange(C, kServerSide, kClientSide, UpdateKeys, Queued, half.WriteError);
      half.KeysChanged = KeysChangedHalfway(C);
      Halves.push_back(half);
    });
  }

  // One connection of our client: the exchange, then close_notify. A
  // stalled exchange ends in time-outs of the client's socket (which then
  // closes, so the server's blocked send fails too), never in a hang.
  void RunClient(int Port, bool UpdateKeys, bool ExpectResumed, TKqSSLProtocol Protocol, TKqSSLSessionInfo* Save,
                 bool Queued = true) {
    RawSocket socket(Port);
    const timeval limit{60, 0};
    ::setsockopt(socket.Handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.Handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (!Queued) {
      // Small buffers both ways keep both writers stalled most of the time.
      const int size = 32768;
      ::setsockopt(socket.Handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::setsockopt(socket.Handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    auto c = ConnectOurClient(socket);
    EXPECT_EQ(Layer(*c).GetProtocol(), Protocol);
    EXPECT_EQ(Layer(*c).Abbreviated, ExpectResumed);
    std::string writeError;
    const Received got = Exchange(*c, kClientSide, kServerSide, UpdateKeys, Queued, writeError);
    ExpectWhole(got, writeError, "client");
    if (UpdateKeys) {
      EXPECT_TRUE(KeysChangedHalfway(*c));
    }
    // The tickets came in with the server's stream.
    if (Save) {
      EXPECT_GT(c->SessionInfo().Tickets().Count(), 0);
      Save->Assign(&c->SessionInfo());
    }
    c->Shutdown();
    // Records of the server can still be on their way (a key update answer
    // that came after its whole stream): closing the socket with them
    // unread resets the connection, and the server's kernel then drops our
    // last records before the server has read them. The server's
    // close_notify ends what it sends.
    uint8_t rest[64];
    int32_t extra = 0;
    std::string closeError;
    try {
      for (int32_t n; (n = c->ReadData(rest, 0, sizeof rest)) > 0;) extra += n;
    } catch (const std::exception& e) {
      closeError = e.what();
    }
    EXPECT_EQ(closeError, "") << "the server's close_notify";
    EXPECT_EQ(extra, 0) << "bytes after the stream";
    c->Close();
  }

  void ExpectServerHalves(const std::vector<ServerOutcome>& Outcomes, const std::vector<bool>& Resumed,
                          bool UpdateKeys) {
    ASSERT_EQ(Outcomes.size(), Resumed.size());
    ASSERT_EQ(Halves.size(), Resumed.size());
    for (size_t i = 0; i < Outcomes.size(); ++i) {
      SCOPED_TRACE("connection " + std::to_string(i));
      EXPECT_TRUE(Outcomes[i].Completed) << Outcomes[i].Message;
      EXPECT_EQ(Outcomes[i].Abbreviated, Resumed[i]);
      ExpectWhole(Halves[i].Got, Halves[i].WriteError, "server");
      if (UpdateKeys) {
        EXPECT_TRUE(Halves[i].KeysChanged);
      }
    }
  }

  // Filled on the server thread, one per connection; read after
  // WaitOutcomes, whose lock orders it after the writes.
  std::vector<ServerHalf> Halves;
};

TEST_F(LoopbackPair, Tls13RetryResumptionAndKeyUpdatesBothWaysThreads) {
  auto server = Server(
      [](TKqSecurityOptions& o) {
        o.Protocols = TKqSSLProtocols{spTls12, spTls13};
        // Our client's first hello shares x25519 only: P-384 needs a retry.
        o.NamedGroups = TKqKExNamedGroupTypes{kex_secp384r1};
        o.SessionTicketCount = 2;
      },
      true);
  Options.Protocols = TKqSSLProtocols{spTls12, spTls13};
  Options.CipherAlgorithms = {caAES_256_GCM_SHA384, caAES_128_GCM_SHA256};
  TKqSSLSessionInfo saved;
  RunClient(server->Port(), true, false, spTls13, &saved);
  Options.SessionInfo = &saved;
  RunClient(server->Port(), true, true, spTls13, nullptr);
  const std::vector<ServerOutcome> outcomes = server->WaitOutcomes(2);
  ExpectServerHalves(outcomes, {false, true}, true);
  for (const ServerOutcome& outcome : outcomes) {
    EXPECT_TRUE(outcome.Retry);
    EXPECT_EQ(outcome.Protocol, spTls13);
    EXPECT_EQ(outcome.Suite, caAES_256_GCM_SHA384);
  }
}

// Blocking sends on both ends: readers answer the key updates while their
// own writers are stuck on full socket buffers.
TEST_F(LoopbackPair, Tls13KeyUpdatesBothWaysOverBlockingSendsThreads) {
  auto server = Server([](TKqSecurityOptions& o) { o.Protocols = TKqSSLProtocols{spTls12, spTls13}; }, true, false);
  Options.Protocols = TKqSSLProtocols{spTls12, spTls13};
  Options.CipherAlgorithms = {caAES_128_GCM_SHA256};
  RunClient(server->Port(), true, false, spTls13, nullptr, false);
  ExpectServerHalves(server->WaitOutcomes(1), {false}, true);
}

TEST_F(LoopbackPair, Tls12FullThenResumedThreads) {
  auto server = Server([](TKqSecurityOptions& o) { o.SessionTicketCount = 1; }, false);
  Options.CipherAlgorithms = {caECDHE_RSA_AES_128_GCM_SHA256};
  Hello.Add(std::make_unique<TTLSSessionTicketExtension>());
  TKqSSLSessionInfo saved;
  RunClient(server->Port(), false, false, spTls12, &saved);
  Options.SessionInfo = &saved;
  RunClient(server->Port(), false, true, spTls12, nullptr);
  const std::vector<ServerOutcome> outcomes = server->WaitOutcomes(2);
  ExpectServerHalves(outcomes, {false, true}, false);
  for (const ServerOutcome& outcome : outcomes) {
    EXPECT_EQ(outcome.Protocol, spTls12);
    EXPECT_EQ(outcome.Suite, caECDHE_RSA_AES_128_GCM_SHA256);
  }
}

// Client and server above could agree on a binder made the same wrong way:
// s_client judges the server's retry request and checks the binders of its
// second hello, which cover the retry.
TEST(LoopbackPairSClient, ResumesAfterARetry) {
  const std::string session = tlspeer::ScratchPath() + "/retry_resume.sess";
  LoopbackServer server([](TKqSecurityOptions& o) {
    o.Protocols = TKqSSLProtocols{spTls12, spTls13};
    o.NamedGroups = TKqKExNamedGroupTypes{kex_secp384r1};
    o.SessionTicketCount = 1;
  });
  const std::vector<std::string> args{"-tls1_3", "-groups", "X25519:P-384"};
  std::vector<std::string> first = args, second = args;
  first.insert(first.end(), {"-sess_out", session});
  second.insert(second.end(), {"-sess_in", session});
  const std::string full = servertest::RunSClient(server.Port(), first, "retry_full");
  EXPECT_NE(full.find("New, TLSv1.3"), std::string::npos) << full;
  const std::string resumed = servertest::RunSClient(server.Port(), second, "retry_resumed");
  EXPECT_NE(resumed.find("Reused, TLSv1.3"), std::string::npos) << resumed;
  const std::vector<ServerOutcome> outcomes = server.WaitOutcomes(2);
  ASSERT_EQ(outcomes.size(), 2u);
  for (const ServerOutcome& outcome : outcomes) EXPECT_TRUE(outcome.Retry);
  EXPECT_FALSE(outcomes[0].Abbreviated);
  EXPECT_TRUE(outcomes[1].Abbreviated) << outcomes[1].Message;
}

}  // namespace
}  // namespace tavrin

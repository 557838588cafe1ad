// Packet framing, header checks, the self-refilling read stream and the
// read-ahead thread, against a scripted peer on a loopback socket.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/net_exceptions.h"
#include "reply_fixtures.h"
#include "tds/tds_command_context.h"
#include "tds/tds_protocol.h"
#include "tds/tds_reader.h"
#include "tds/tds_streams.h"

namespace tavrin {
namespace {

using tdstest::Bytes;
using tdstest::ScriptedPeer;

struct Callbacks {
  std::mutex M;
  int Errors = 0;
  int32_t LastCode = 0;
  std::string LastMessage;
  TObject* LastOwner = nullptr;
  void OnConnectionError(int32_t Code, const std::string& Msg, TObject* Owner) {
    std::lock_guard<std::mutex> g(M);
    ++Errors;
    LastCode = Code;
    LastMessage = Msg;
    LastOwner = Owner;
  }
  void OnServerErrors(const std::vector<TTDSServerErrorContext>&, TObject*) {}
};

// A connected protocol over a peer that runs `script`; the protocol's own
// context carries the requests.
struct Connection : tdstest::PeerConnection<Callbacks> {
  explicit Connection(std::function<void(int)> script, uint16_t packetSize = 4096,
                      uint32_t version = TDS_VERSION_74)
      : PeerConnection(std::move(script), version, packetSize) {}
  TTDS7CommandContext& Ctx() { return Protocol->GetContext(); }
  TTDSReadMemoryStream& In() { return Ctx().GetReadStream(); }
  // Sends a one-byte SQL batch body and starts reading the reply.
  void Request() {
    TTDSWriteMemoryStream& w = Ctx().GetWriteStream();
    w.Clear();
    w.Reserve(8);
    w.WriteByte(0x42);
    Ctx().SendPacket(TDS_PKT_SQLBATCH, 0);
    In().BeginResponse();
  }
};

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + i / 251) & 0xFF);
  return b;
}

// ---------------------------------------------------------------------------
// Framing of requests

struct FramingCase {
  int32_t BodySize;
  std::vector<int32_t> Lengths;  // packet lengths on the wire
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.BodySize << "-byte body"; }

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, CutsBodyIntoPacketsInPlace) {
  const FramingCase& c = GetParam();
  std::vector<Bytes> got;
  Bytes body = Pattern(static_cast<size_t>(c.BodySize));
  {
    Connection conn([&](int fd) { got = tdstest::ReadMessage(fd); }, 512);
    TTDSWriteMemoryStream& w = conn.Ctx().GetWriteStream();
    w.Clear();
    w.Reserve(8);
    w.WriteBytes(body.data(), c.BodySize);
    conn.Ctx().SendPacket(TDS_PKT_RPC, 0);
    EXPECT_FALSE(conn.Protocol->GetResponseComplete());
    EXPECT_FALSE(conn.Ctx().GetResponseComplete());
    EXPECT_EQ(conn.Ctx().LastPacketType, TDS_PKT_RPC);
  }
  ASSERT_EQ(got.size(), c.Lengths.size());
  Bytes joined;
  for (size_t i = 0; i < got.size(); ++i) {
    const Bytes& p = got[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<int32_t>(p.size()), c.Lengths[i]);
    EXPECT_EQ(p[0], TDS_PKT_RPC);
    EXPECT_EQ(p[1], i + 1 == got.size() ? 1 : 0);
    EXPECT_EQ((p[2] << 8) | p[3], c.Lengths[i]);
    EXPECT_EQ(p[4], 0);
    EXPECT_EQ(p[5], 0);
    EXPECT_EQ(p[6], static_cast<uint8_t>(i + 1));
    EXPECT_EQ(p[7], 0);
    joined.insert(joined.end(), p.begin() + 8, p.end());
  }
  EXPECT_EQ(joined, body);
}

INSTANTIATE_TEST_SUITE_P(Bodies, FramingTest,
                         ::testing::Values(FramingCase{504, {512}}, FramingCase{505, {512, 9}},
                                           FramingCase{0, {8}}, FramingCase{1512, {512, 512, 512}},
                                           FramingCase{1513, {512, 512, 512, 9}}));

// A requested session reset rides on the first packet of the next request
// the server runs (never an attention), once.
TEST(SessionResetTest, MarksFirstPacketOfNextRequestOnce) {
  std::vector<std::vector<Bytes>> messages;
  {
    Connection conn(
        [&](int fd) {
          for (int i = 0; i < 3; ++i) messages.push_back(tdstest::ReadMessage(fd));
        },
        512);
    auto send = [&](uint8_t Type, size_t Size) {
      TTDSWriteMemoryStream& w = conn.Ctx().GetWriteStream();
      w.Clear();
      w.Reserve(8);
      const Bytes body = Pattern(Size);
      w.WriteBytes(body.data(), static_cast<int32_t>(body.size()));
      conn.Ctx().SendPacket(Type, 0);
    };
    conn.Protocol->RequestSessionReset();
    send(TDS_PKT_ATTENTION, 0);  // not a request the server runs: the reset waits
    EXPECT_TRUE(conn.Protocol->GetSessionResetPending());
    send(TDS_PKT_RPC, 1200);     // three packets
    EXPECT_FALSE(conn.Protocol->GetSessionResetPending());
    send(TDS_PKT_SQLBATCH, 10);
  }
  ASSERT_EQ(messages.size(), 3u);
  ASSERT_EQ(messages[0].size(), 1u);
  EXPECT_EQ(messages[0][0][1], TDS_STATUS_EOM);
  ASSERT_EQ(messages[1].size(), 3u);
  EXPECT_EQ(messages[1][0][1], TDS_STATUS_RESETCONNECTION);
  EXPECT_EQ(messages[1][1][1], 0);
  EXPECT_EQ(messages[1][2][1], TDS_STATUS_EOM);
  ASSERT_EQ(messages[2].size(), 1u);
  EXPECT_EQ(messages[2][0][1], TDS_STATUS_EOM);
}

// ---------------------------------------------------------------------------
// Reading replies

// Each peer serves one request with a reply and then waits for the client
// to close.
using tdstest::AnswerOnce;

class LargeReplyTest : public ::testing::TestWithParam<bool> {};

TEST_P(LargeReplyTest, ReadsByteExactAcrossBlocks) {
  const bool readAhead = GetParam();
  const Bytes body = Pattern(200 * 1024);
  Connection conn(AnswerOnce(tdstest::Reply(body, 4096 - 8)));
  conn.Request();
  TTDSReadMemoryStream& in = conn.In();
  Bytes got(body.size());
  got[0] = in.ReadByte();
  if (readAhead) conn.Protocol->GetReader()->StartReadAhead(in);
  // Odd chunk sizes so reads straddle packet and block boundaries.
  size_t off = 1;
  size_t step = 1;
  while (off < got.size()) {
    const size_t n = std::min(step, got.size() - off);
    in.ReadBytes(got.data() + off, static_cast<int32_t>(n));
    off += n;
    step = step * 3 % 70001 + 1;
  }
  EXPECT_EQ(got, body);
  EXPECT_TRUE(conn.Ctx().GetResponseComplete());
  EXPECT_TRUE(conn.Protocol->GetResponseComplete());
  EXPECT_FALSE(in.HasMoreData());
  EXPECT_EQ(in.GetReceivedLength(), static_cast<int64_t>(body.size()));
  EXPECT_EQ(in.GetBlockCount(), 4);  // 200 KiB needs four 65532-byte blocks
  // Reading past the end of a complete response fails instead of hanging.
  EXPECT_THROW(in.ReadByte(), Exception);
}

INSTANTIATE_TEST_SUITE_P(Modes, LargeReplyTest, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "ReadAhead" : "Direct"; });

TEST(ReadStreamTest, PeekAcrossBlockBoundaryKeepsCursor) {
  const Bytes body = Pattern(150000);
  Connection conn(AnswerOnce(tdstest::Reply(body, 4096 - 8)));
  conn.Request();
  TTDSReadMemoryStream& in = conn.In();
  Bytes first(65530);
  in.ReadBytes(first.data(), 65530);
  const int64_t pos = in.GetPosition();
  uint8_t peeked[10];
  in.Peek(peeked, 10, 100);  // lies in block 1
  EXPECT_EQ(in.GetPosition(), pos);
  EXPECT_EQ(0, std::memcmp(peeked, body.data() + 65530 + 100, 10));
  EXPECT_EQ(in.PeekByte(), body[65530]);
  // The rest still reads seamlessly from where the cursor was.
  Bytes rest(body.size() - 65530);
  in.ReadBytes(rest.data(), static_cast<int32_t>(rest.size()));
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), body.begin() + 65530));
}

TEST(ReadStreamTest, FailedPeekRestoresCursor) {
  // 70000 bytes announced in packets, but the peer closes after 68000.
  const Bytes body = Pattern(70000);
  Bytes reply = tdstest::Reply(body, 4000 - 8);
  reply.resize(68000);
  Connection conn([reply](int fd) {
    tdstest::ReadMessage(fd);
    tdstest::SendAll(fd, reply);
  });
  conn.Request();
  TTDSReadMemoryStream& in = conn.In();
  Bytes first(60000);
  in.ReadBytes(first.data(), 60000);
  const int64_t pos = in.GetPosition();
  uint8_t buf[20000];
  try {
    in.Peek(buf, 20000, 0);
    FAIL() << "the peek must fail";
  } catch (const SocketException& e) {
    EXPECT_EQ(e.Message(), "Connection has been gracefully closed by server");
  }
  EXPECT_EQ(in.GetPosition(), pos);
  EXPECT_EQ(in.ReadByte(), body[60000]);
}

TEST(ReadStreamTest, SkipMarkSkipsUnreadRestOfToken) {
  const Bytes body = Pattern(1000);
  Connection conn(AnswerOnce(tdstest::Reply(body, 4096 - 8)));
  conn.Request();
  TTDSReadMemoryStream& in = conn.In();
  in.SetSkipMark(in.GetPosition() + 300);
  in.Skip(10);
  in.SkipToMark();
  EXPECT_EQ(in.GetPosition(), 300);
  in.SkipToMark();  // the mark is used once
  EXPECT_EQ(in.GetPosition(), 300);
  EXPECT_EQ(in.ReadByte(), body[300]);
}

TEST(ReadStreamTest, EmptyFinalPacketEndsResponse) {
  Bytes reply = tdstest::Packet(4, 0, Pattern(5), 1);
  Bytes last = tdstest::Packet(4, 1, {}, 2);
  reply.insert(reply.end(), last.begin(), last.end());
  Connection conn(AnswerOnce(reply));
  conn.Request();
  TTDSReadMemoryStream& in = conn.In();
  Bytes got(5);
  in.ReadBytes(got.data(), 5);
  EXPECT_FALSE(conn.Ctx().GetResponseComplete());
  EXPECT_TRUE(in.FillPacket());
  EXPECT_TRUE(conn.Ctx().GetResponseComplete());
  EXPECT_TRUE(conn.Protocol->GetResponseComplete());
  EXPECT_FALSE(in.HasMoreData());
}

TEST(ReadStreamTest, DiscardAndReadRemainingConsumeToEndOfMessage) {
  const Bytes body = Pattern(30000);
  for (bool discard : {true, false}) {
    SCOPED_TRACE(discard);
    Connection conn(AnswerOnce(tdstest::Reply(body, 1000)));
    conn.Request();
    TTDSReadMemoryStream& in = conn.In();
    EXPECT_EQ(in.ReadByte(), body[0]);
    if (discard) {
      in.Discard();
    } else {
      in.ReadRemaining();
      EXPECT_EQ(in.GetReceivedLength(), static_cast<int64_t>(body.size()));
    }
    EXPECT_TRUE(conn.Ctx().GetResponseComplete());
    EXPECT_TRUE(conn.Protocol->IsReadyForRequest());
  }
}

// ---------------------------------------------------------------------------
// Failures

class PeerClosesTest : public ::testing::TestWithParam<bool> {};

TEST_P(PeerClosesTest, CallerGetsGracefulCloseAndConnectionIsIdle) {
  const bool readAhead = GetParam();
  const Bytes body = Pattern(50000);
  Bytes reply = tdstest::Reply(body, 4096 - 8);
  reply.resize(20000);  // the peer closes in the middle of the reply
  Connection conn([reply](int fd) {
    tdstest::ReadMessage(fd);
    tdstest::SendAll(fd, reply);
  });
  conn.Request();
  TTDSReadMemoryStream& in = conn.In();
  EXPECT_EQ(in.ReadByte(), body[0]);
  if (readAhead) conn.Protocol->GetReader()->StartReadAhead(in);
  Bytes got(body.size() - 1);
  try {
    in.ReadBytes(got.data(), static_cast<int32_t>(got.size()));
    FAIL() << "reading must fail";
  } catch (const SocketException& e) {
    EXPECT_EQ(e.Message(), "Connection has been gracefully closed by server");
    EXPECT_EQ(e.ErrorCode, -1);
  }
  EXPECT_TRUE(conn.Ctx().GetResponseComplete());
  EXPECT_TRUE(conn.Protocol->GetResponseComplete());
  EXPECT_EQ(conn.Ev.Errors, 1);
  EXPECT_EQ(conn.Ev.LastCode, -1);
  EXPECT_EQ(conn.Ev.LastMessage, "Connection has been gracefully closed by server");
  if (readAhead) {
    EXPECT_FALSE(conn.Protocol->GetReader()->IsReadingAhead());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PeerClosesTest, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "ReadAhead" : "Direct"; });

struct HeaderCase {
  const char* Name;
  uint16_t PacketSize;
  uint32_t Version;
  int32_t FirstLength;  // length of the first packet
  bool Fails;
  bool FirstIsFinal = false;  // the first packet ends the reply
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.Name; }

class HeaderCheckTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderCheckTest, ChecksLengthAgainstPacketSize) {
  const HeaderCase& c = GetParam();
  const Bytes body = Pattern(static_cast<size_t>(std::max(c.FirstLength - 8, 0)));
  Bytes reply = tdstest::Packet(4, c.FirstIsFinal ? 1 : 0, body, 1, c.FirstLength);
  // The next reply (or the rest of this one) waits behind it.
  Bytes last = tdstest::Packet(4, 1, Pattern(3), 2);
  reply.insert(reply.end(), last.begin(), last.end());
  Connection conn(AnswerOnce(reply), c.PacketSize, c.Version);
  conn.Request();
  TTDSReadMemoryStream& in = conn.In();
  if (c.Fails) {
    try {
      in.ReadByte();
      FAIL() << "the header must be refused";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Packet size exceeds max packet length");
    }
    EXPECT_TRUE(conn.Ctx().GetResponseComplete());
    EXPECT_TRUE(conn.Protocol->GetResponseComplete());
    // What is left on the socket can no longer be told apart: the
    // connection is broken like after a transport failure, and the next
    // request fails without reading it.
    EXPECT_TRUE(conn.Protocol->IsBroken());
    EXPECT_EQ(conn.Ev.Errors, 1);
    EXPECT_EQ(conn.Ev.LastCode, -1);
    try {
      conn.Request();
      FAIL() << "a request on a broken connection must fail";
    } catch (const SocketException& e) {
      EXPECT_EQ(e.Message(), "Connection is broken by an earlier network failure");
    }
  } else {
    Bytes got(body.size());
    in.ReadBytes(got.data(), static_cast<int32_t>(got.size()));
    EXPECT_EQ(got, body);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderCheckTest,
    ::testing::Values(HeaderCase{"Size511", 511, TDS_VERSION_74, 100, true},
                      HeaderCase{"Size32768", 32768, TDS_VERSION_74, 100, true},
                      HeaderCase{"Size512", 512, TDS_VERSION_74, 100, false},
                      HeaderCase{"Oversized73", 512, TDS_VERSION_73, 600, true},
                      HeaderCase{"Oversized74", 512, TDS_VERSION_74, 600, true},
                      HeaderCase{"Oversized72", 512, TDS_VERSION_72, 600, false},
                      HeaderCase{"TooShort", 4096, TDS_VERSION_74, 7, true},
                      HeaderCase{"TooShortFinal", 4096, TDS_VERSION_74, 4, true, true},
                      HeaderCase{"OversizedFinal74", 4096, TDS_VERSION_74, 32767, true, true},
                      HeaderCase{"OversizedFinal73", 512, TDS_VERSION_73, 513, true, true},
                      HeaderCase{"FullSizeFinal", 4096, TDS_VERSION_74, 4096, false, true},
                      HeaderCase{"OversizedFinal72", 512, TDS_VERSION_72, 600, false, true}),
    [](const auto& i) { return std::string(i.param.Name); });

// ---------------------------------------------------------------------------
// A reply whose tokens cannot be followed

class OutOfStepTest : public ::testing::TestWithParam<bool> {};

// An unknown token in the first packet. With the rest of the reply still on
// the socket nothing can tell where the next reply starts: the connection
// is broken as by a transport failure. A reply that had arrived whole is
// just dropped, and the connection goes on.
TEST_P(OutOfStepTest, BreaksOnlyWhileTheReplyIsUnread) {
  const bool restOnSocket = GetParam();
  const Bytes bad = {0xEE, 2, 0, 1, 2};
  const Bytes done = {TDS_TOKEN_DONE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::atomic<bool> release{false};
  Connection conn([&](int fd) {
    tdstest::ReadMessage(fd);
    if (restOnSocket) {
      tdstest::SendAll(fd, tdstest::Packet(4, 0, bad, 1));
      // The rest comes only once the client has given up on the reply.
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      tdstest::SendAll(fd, tdstest::Packet(4, 1, done, 2));
    } else {
      tdstest::SendAll(fd, tdstest::Packet(4, 1, tdstest::Cat({bad, done}), 1));
    }
    tdstest::ReadMessage(fd);
    tdstest::SendAll(fd, tdstest::Packet(4, 1, done, 1));
    tdstest::HoldUntilClosed(fd);
  });
  conn.Request();
  try {
    conn.Ctx().ReadResponseStart();
    FAIL() << "the unknown token must fail the read";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Unknown Token EE");
  }
  release = true;
  EXPECT_EQ(conn.Protocol->IsBroken(), restOnSocket);
  EXPECT_EQ(conn.Ev.Errors, restOnSocket ? 1 : 0);
  if (restOnSocket) {
    EXPECT_EQ(conn.Ev.LastMessage, "Unknown Token EE");
    EXPECT_THROW(conn.Request(), SocketException);
    // Nothing of the broken session is read again.
    conn.Ctx().SkipRemainingPackets();
  } else {
    conn.Request();
    conn.Ctx().ReadResponseStart();
    EXPECT_TRUE(conn.Ctx().GetResponseComplete());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, OutOfStepTest, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "RestOnSocket" : "ReadWhole"; });

// ---------------------------------------------------------------------------
// Read-ahead thread

TEST(ReadAheadTest, ThreadReadsWholeReplyWhileCallerWaits) {
  const Bytes body = Pattern(300000);
  Connection conn(AnswerOnce(tdstest::Reply(body, 4096 - 8)));
  conn.Request();
  TTDSReadMemoryStream& in = conn.In();
  EXPECT_EQ(in.ReadByte(), body[0]);
  TTDSReader& reader = *conn.Protocol->GetReader();
  reader.StartReadAhead(in);
  // The caller decodes nothing more; the thread still reads to the end.
  for (int i = 0; i < 2000 && !conn.Ctx().GetResponseComplete(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(conn.Ctx().GetResponseComplete());
  EXPECT_EQ(in.GetReceivedLength(), static_cast<int64_t>(body.size()));
  EXPECT_FALSE(reader.IsReadingAhead());
}

TEST(ReadAheadTest, FinishReadAheadCompletesAttachedStream) {
  const Bytes body = Pattern(100000);
  Connection conn(AnswerOnce(tdstest::Reply(body, 1000)));
  conn.Request();
  TTDSReadMemoryStream& in = conn.In();
  in.ReadByte();
  TTDSReader& reader = *conn.Protocol->GetReader();
  reader.StartReadAhead(in);
  reader.FinishReadAhead();
  EXPECT_TRUE(conn.Ctx().GetResponseComplete());
  EXPECT_EQ(in.GetReceivedLength(), static_cast<int64_t>(body.size()));
  // A new response stops and resets.
  in.BeginResponse();
  EXPECT_EQ(in.GetReceivedLength(), 0);
  EXPECT_FALSE(reader.IsReadingAhead());
}

TEST(ReadAheadTest, DestroyingProtocolWithIdleThreadReturnsAtOnce) {
  const Bytes body = Pattern(10000);
  Connection conn(AnswerOnce(tdstest::Reply(body, 4096 - 8)));
  conn.Request();
  TTDSReadMemoryStream& in = conn.In();
  Bytes got(body.size());
  in.ReadBytes(got.data(), 1);
  conn.Protocol->GetReader()->StartReadAhead(in);
  in.ReadBytes(got.data() + 1, static_cast<int32_t>(got.size() - 1));
  ASSERT_TRUE(conn.Protocol->GetReader()->HasThread());
  EXPECT_FALSE(conn.Protocol->GetReader()->IsReadingAhead());
  const auto t0 = std::chrono::steady_clock::now();
  conn.Protocol.reset();
  // A hang guard, not a speed target: the idle thread must not block.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(ReadAheadTest, DestroyingProtocolWhileThreadWaitsOnNetworkReturns) {
  // The peer sends one packet of a longer reply and then goes silent.
  Bytes first = tdstest::Packet(4, 0, Pattern(100), 1);
  Connection conn(tdstest::AnswerOnce(first));
  conn.Request();
  TTDSReadMemoryStream& in = conn.In();
  in.ReadByte();
  conn.Protocol->GetReader()->StartReadAhead(in);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  conn.Protocol.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tavrin

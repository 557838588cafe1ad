// The session multiplexer against an in-memory peer: SID choice and the
// session limit, the packets a session writes (SYN, DATA numbering, ACK
// once the window is two ahead, FIN), a sender held by the peer's window,
// direct delivery and queueing of payloads, and every check of an
// incoming packet with its own message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tds/tds_smp.h"

namespace tavrin {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Smp(uint8_t Flags, uint16_t SID, uint32_t SeqNum, uint32_t Wndw, const Bytes& Payload = {},
          uint8_t SMID = SMP_SMID, int64_t Length = -1) {
  TSMPHeader h;
  h.SMID = SMID;
  h.Flags = Flags;
  h.SID = SID;
  h.Length = Length >= 0 ? static_cast<uint32_t>(Length) : static_cast<uint32_t>(Payload.size() + SMP_HEADER_SIZE);
  h.SeqNum = SeqNum;
  h.Wndw = Wndw;
  Bytes p(SMP_HEADER_SIZE);
  h.Store(p.data());
  p.insert(p.end(), Payload.begin(), Payload.end());
  return p;
}

// Collects what the multiplexer writes and serves it what the peer said.
struct Peer {
  Bytes Out;
  Bytes In;
  size_t InPos = 0;
  TSMPProtocol Mux{[this](const uint8_t* b, int32_t o, int32_t n) {
                     Out.insert(Out.end(), b + o, b + o + n);
                     return n;
                   },
                   [this](uint8_t* b, int32_t o, int32_t n) {
                     const size_t k = std::min(static_cast<size_t>(n), In.size() - InPos);
                     std::memcpy(b + o, In.data() + InPos, k);
                     InPos += k;
                     return static_cast<int32_t>(k);
                   }};
  void Say(const Bytes& b) { In.insert(In.end(), b.begin(), b.end()); }
  // The packets written so far, as headers.
  std::vector<TSMPHeader> Sent() const {
    std::vector<TSMPHeader> r;
    for (size_t off = 0; off + SMP_HEADER_SIZE <= Out.size();) {
      r.push_back(TSMPHeader::Load(Out.data() + off));
      off += r.back().Length;
    }
    return r;
  }
};

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ESMPError& e) {
    return e.Message();
  }
  return "(no error)";
}

TEST(SMPSessions, LowestFreeSIDAndTheLimit) {
  Peer p;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.Mux.CreateSession(), i);
  // The peer ends session 2; the read that sees its FIN answers it and
  // drops the session.
  p.Say(Smp(SMP_FIN, 2, 0, 4));
  uint8_t b[4];
  EXPECT_EQ(p.Mux.Read(2, b, 0, 4), 0);
  EXPECT_EQ(p.Mux.SessionIDs(), (std::vector<uint16_t>{0, 1, 3}));
  const TSMPHeader fin = p.Sent().back();
  EXPECT_EQ(fin.Flags, SMP_FIN);
  EXPECT_EQ(fin.SID, 2);
  EXPECT_EQ(p.Mux.CreateSession(), 2);
  EXPECT_EQ(p.Mux.CreateSession(), 4);
  EXPECT_EQ(ErrorOf([&] { p.Mux.FindSession(9); }), "Session ID is not found");

  while (p.Mux.SessionCount() < SMP_MAX_SESSIONS) p.Mux.CreateSession();
  EXPECT_EQ(p.Mux.SessionIDs().back(), 0xFFFE);
  EXPECT_EQ(ErrorOf([&] { p.Mux.CreateSession(); }), "The number of open sessions for the connection is exceeded");
}

TEST(SMPSessions, CallbacksAreRequired) {
  EXPECT_EQ(ErrorOf([] { TSMPProtocol m(nullptr, [](uint8_t*, int32_t, int32_t) { return 0; }); }),
            "Invalid data callback methods");
  EXPECT_EQ(ErrorOf([] { TSMPProtocol m([](const uint8_t*, int32_t, int32_t) { return 0; }, nullptr); }),
            "Invalid data callback methods");
}

TEST(SMPSessions, SynDataNumberingAndTheSendWindow) {
  Peer p;
  const uint16_t sid = p.Mux.CreateSession();
  const Bytes payload = {1, 2, 3};
  for (int i = 0; i < 4; ++i) p.Mux.Write(sid, payload.data(), 0, 3);
  EXPECT_EQ(p.InPos, 0u);  // within the initial window: nothing read
  // The fifth waits for the window: an ACK that only repeats 4 is not
  // enough, the one announcing 5 lets it go.
  p.Say(Smp(SMP_ACK, sid, 0, 4));
  p.Say(Smp(SMP_ACK, sid, 0, 5));
  p.Mux.Write(sid, payload.data(), 0, 3);
  EXPECT_EQ(p.InPos, p.In.size());
  const auto sent = p.Sent();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].Flags, SMP_SYN);
  EXPECT_EQ(sent[0].SeqNum, 0u);
  EXPECT_EQ(sent[0].Length, 16u);
  EXPECT_EQ(sent[0].Wndw, 4u);
  for (uint32_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(sent[i].Flags, SMP_DATA);
    EXPECT_EQ(sent[i].SeqNum, i);
    EXPECT_EQ(sent[i].Length, 19u);
    EXPECT_EQ(sent[i].Wndw, 4u);
  }
  EXPECT_EQ(std::memcmp(p.Out.data() + p.Out.size() - 3, payload.data(), 3), 0);
}

TEST(SMPSessions, WaitingSenderQueuesOtherSessionsData) {
  Peer p;
  const uint16_t a = p.Mux.CreateSession();
  const uint16_t b = p.Mux.CreateSession();
  const Bytes one = {7};
  for (int i = 0; i < 4; ++i) p.Mux.Write(a, one.data(), 0, 1);
  p.Say(Smp(SMP_DATA, b, 1, 4, {0xB0, 0xB1}));
  p.Say(Smp(SMP_ACK, a, 0, 6));
  p.Mux.Write(a, one.data(), 0, 1);
  EXPECT_EQ(p.Mux.FindSession(a).GetHighWaterForSend(), 6u);
  EXPECT_EQ(p.Mux.FindSession(b).GetQueuedPackets(), 1u);
  uint8_t buf[8] = {};
  EXPECT_EQ(p.Mux.Read(b, buf, 0, 8), 2);
  EXPECT_EQ(buf[0], 0xB0);
  EXPECT_EQ(buf[1], 0xB1);
}

TEST(SMPSessions, DirectDeliveryQueueingAndAckAfterTwoReads) {
  Peer p;
  const uint16_t sid = p.Mux.CreateSession();
  p.Say(Smp(SMP_DATA, sid, 1, 4, {10, 11, 12, 13, 14}));
  uint8_t buf[8] = {};
  // The waiting read takes 3 bytes straight from the transport; the other
  // 2 wait in the queue for the next read.
  EXPECT_EQ(p.Mux.Read(sid, buf, 0, 3), 3);
  EXPECT_EQ(p.Mux.FindSession(sid).GetQueuedPackets(), 1u);
  EXPECT_EQ(p.Sent().size(), 1u);  // one read: window 5, announced 4
  EXPECT_EQ(p.Mux.Read(sid, buf, 3, 8), 2);
  EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{10, 11, 12, 13, 14}));
  const auto sent = p.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Flags, SMP_ACK);
  EXPECT_EQ(sent[1].SeqNum, 0u);
  EXPECT_EQ(sent[1].Wndw, 6u);
  EXPECT_EQ(p.Mux.FindSession(sid).GetLastWindowSent(), 6u);
}

TEST(SMPSessions, FinBothWays) {
  Peer p;
  const uint16_t sid = p.Mux.CreateSession();
  TSMPSession& s = p.Mux.FindSession(sid);
  s.Close();
  EXPECT_EQ(s.GetState(), ssFinSent);
  EXPECT_EQ(ErrorOf([&] { s.Close(); }), "Session is not established");
  EXPECT_EQ(ErrorOf([&] { s.Open(); }), "Session is established");
  EXPECT_EQ(ErrorOf([&] { s.SendData(reinterpret_cast<const uint8_t*>("x"), 0, 1); }), "Session is not established");
  p.Say(Smp(SMP_FIN, sid, 0, 4));
  p.Mux.ReadPacket();
  EXPECT_EQ(s.GetState(), ssClosed);
  EXPECT_EQ(ErrorOf([&] { s.ProcessPacket(TSMPHeader{SMP_SMID, SMP_ACK, sid, 16, 0, 4}); }),
            "Session is not established");
}

struct BadPacketCase {
  const char* Name;
  Bytes Packet;
  const char* Message;
};

TEST(SMPSessions, EachCheckOfAnIncomingPacket) {
  const std::vector<BadPacketCase> cases = {
      {"wrong SMID", Smp(SMP_DATA, 0, 1, 4, {1}, 0x12), "SMID is not valid"},
      {"unknown SID", Smp(SMP_DATA, 7, 1, 4, {1}), "Session ID is not found"},
      {"window shrinks", Smp(SMP_ACK, 0, 0, 3), "HighWaterForSend is not valid"},
      {"ACK of length 20", Smp(SMP_ACK, 0, 0, 4, {}, SMP_SMID, 20), "Length is not valid"},
      {"FIN of length 17", Smp(SMP_FIN, 0, 0, 4, {}, SMP_SMID, 17), "Length is not valid"},
      {"DATA shorter than a header", Smp(SMP_DATA, 0, 1, 4, {}, SMP_SMID, 12), "Length is not valid"},
      {"DATA longer than a packet can be", Smp(SMP_DATA, 0, 1, 4, {}, SMP_SMID, 0x7FFFFFFF), "Length is not valid"},
      {"DATA skips a number", Smp(SMP_DATA, 0, 2, 4, {1}), "Sequence number is not valid"},
      {"DATA repeats a number", Smp(SMP_DATA, 0, 0, 4, {1}), "Sequence number is not valid"},
      {"ACK of unseen data", Smp(SMP_ACK, 0, 1, 4), "Sequence number is not valid"},
      {"SYN from the peer", Smp(SMP_SYN, 0, 0, 4), "Flag is not valid"},
      {"two flags", Smp(SMP_ACK | SMP_DATA, 0, 0, 4), "Flag is not valid"},
      {"header cut short", Bytes{SMP_SMID, SMP_ACK, 0, 0}, "Read error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Peer p;
    p.Mux.CreateSession();
    p.Say(c.Packet);
    uint8_t buf[4];
    EXPECT_EQ(ErrorOf([&] { p.Mux.Read(0, buf, 0, 4); }), c.Message);
  }
  // The session's SID must match the packet's, whichever session is asked.
  Peer p;
  p.Mux.CreateSession();
  EXPECT_EQ(ErrorOf([&] { p.Mux.FindSession(0).ProcessPacket(TSMPHeader{SMP_SMID, SMP_ACK, 5, 16, 0, 4}); }),
            "SID is not valid");
  // DATA beyond the window this side announced.
  Peer q;
  q.Mux.CreateSession();
  for (uint32_t i = 1; i <= 5; ++i) q.Say(Smp(SMP_DATA, 0, i, 4, {1}));
  for (int i = 0; i < 4; ++i) q.Mux.ReadPacket();
  EXPECT_EQ(ErrorOf([&] { q.Mux.ReadPacket(); }), "Sequence number is not valid");
}

TEST(SMPSessions, WriteErrorAndCloseAll) {
  bool fail = false;
  Bytes out;
  TSMPProtocol mux(
      [&](const uint8_t* b, int32_t o, int32_t n) {
        out.insert(out.end(), b + o, b + o + n);
        return fail ? n - 1 : n;
      },
      [](uint8_t*, int32_t, int32_t) { return 0; });
  mux.CreateSession();
  mux.CreateSession();
  mux.CreateSession();
  mux.FindSession(1).Close();
  out.clear();
  // FIN on every open session (not again on the one already ended).
  mux.CloseAll();
  EXPECT_EQ(mux.SessionCount(), 0u);
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(TSMPHeader::Load(out.data()).SID, 0);
  EXPECT_EQ(TSMPHeader::Load(out.data() + 16).SID, 2);
  fail = true;
  EXPECT_EQ(ErrorOf([&] { mux.CreateSession(); }), "Write error");
  EXPECT_EQ(mux.SessionCount(), 0u);
  mux.CloseAll();  // quiet with nothing open
}

}  // namespace
}  // namespace tavrin

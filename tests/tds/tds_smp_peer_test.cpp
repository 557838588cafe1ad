// A MARS connection to a scripted peer that grants MARS, takes the login in
// plain TDS, then answers the first request on session 0 with a bad SMP
// packet: the request fails with the check's own message as a transport
// error, the connection hears of it, and the connection is broken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net_exceptions.h"
#include "scripted_peer.h"
#include "tds/tds_command_context.h"
#include "tds/tds_protocol.h"
#include "tds/tds_smp.h"
#include "tls_testserver.h"

namespace tavrin {
namespace {

using tdstest::Bytes;

Bytes Smp(uint8_t SMID, uint8_t Flags, uint16_t SID, uint32_t Length, uint32_t SeqNum, uint32_t Wndw,
          const Bytes& Payload) {
  Bytes p(SMP_HEADER_SIZE);
  TSMPHeader{SMID, Flags, SID, Length, SeqNum, Wndw}.Store(p.data());
  p.insert(p.end(), Payload.begin(), Payload.end());
  return p;
}

Bytes LoginReply() {
  Bytes reply = tdstest::LoginAckToken(TDS_VERSION_74);
  const Bytes done = tdstest::DoneToken();
  reply.insert(reply.end(), done.begin(), done.end());
  return reply;
}

// Logs in to the peer on Port asking for MARS.
void ConnectAskingMars(TTDS7Protocol& P, int Port, tdstest::ConnectCallbacks& Cb) {
  P.CreateVio("127.0.0.1", Port);
  TTDSConnectionSettings s;
  s.UserName = "sa";
  s.MultipleActiveResultSets = true;
  Cb.Connect(P, s, false);
}

// PRELOGIN with MARS granted, the login, then SYN and the request's DATA
// are taken and Answer goes back.
struct MarsPeerScript {
  Bytes Answer;
  std::vector<TSMPHeader> Received;
  void operator()(int fd) {
    tdstest::ReadMessage(fd);
    tdstest::SendAll(fd, tdstest::Packet(4, 1, tdstest::PreLoginReply({{0, {16, 0, 0, 0, 0, 0}}, {1, {2}}, {4, {1}}}), 1));
    tdstest::ReadMessage(fd);
    tdstest::SendAll(fd, tdstest::Reply(LoginReply(), 4088));
    for (int i = 0; i < 2; ++i) {
      uint8_t h[SMP_HEADER_SIZE];
      if (!tdstest::RecvAll(fd, h, sizeof h)) return;
      Received.push_back(TSMPHeader::Load(h));
      Bytes rest(Received.back().Length - SMP_HEADER_SIZE);
      if (!rest.empty() && !tdstest::RecvAll(fd, rest.data(), rest.size())) return;
    }
    tdstest::SendAll(fd, Answer);
    uint8_t c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  }
};

struct BadAnswer {
  const char* Name;
  Bytes Packet;
  const char* Message;
};

TEST(SMPScriptedPeer, BadPacketsFailTheRequestWithTheirCheck) {
  const Bytes tds = tdstest::Reply(tdstest::DoneToken(), 4088);
  const std::vector<BadAnswer> cases = {
      {"wrong SMID", Smp(0x54, SMP_DATA, 0, 16 + tds.size(), 1, 4, tds), "SMID is not valid"},
      {"wrong SeqNum", Smp(SMP_SMID, SMP_DATA, 0, 16 + tds.size(), 2, 4, tds), "Sequence number is not valid"},
      {"wrong length", Smp(SMP_SMID, SMP_ACK, 0, 20, 0, 4, Bytes(4)), "Length is not valid"},
      {"unknown SID", Smp(SMP_SMID, SMP_DATA, 3, 16 + tds.size(), 1, 4, tds), "Session ID is not found"},
  };
  for (const BadAnswer& k : cases) {
    SCOPED_TRACE(k.Name);
    MarsPeerScript script;
    script.Answer = k.Packet;
    std::string error;
    tdstest::ConnectCallbacks cb;
    {
      tdstest::ScriptedPeer peer([&script](int fd) { script(fd); });
      TTDS7Protocol p;
      ConnectAskingMars(p, peer.Port(), cb);
      EXPECT_TRUE(p.IsMARS());
      TTDS7CommandContext& ctx = p.GetContext();
      ctx.SQLText = "SELECT 1";
      try {
        ctx.ExecuteSQL(false);
      } catch (const SocketException& e) {
        error = e.Message();
      }
      EXPECT_TRUE(p.IsBroken());
      p.Disconnect();
    }
    EXPECT_EQ(error, k.Message);
    EXPECT_EQ(cb.LastConnectionError, k.Message);
    ASSERT_EQ(script.Received.size(), 2u);
    EXPECT_EQ(script.Received[0].Flags, SMP_SYN);
    EXPECT_EQ(script.Received[1].Flags, SMP_DATA);
    EXPECT_EQ(script.Received[1].SeqNum, 1u);
  }
}

TEST(SMPScriptedPeer, NoSessionsWhenTheServerDoesNotGrantMARS) {
  tdstest::LoginPeerScript script;  // its PRELOGIN answer has no MARS option
  script.Reply = LoginReply();
  tdstest::ScriptedPeer peer([&script](int fd) { script(fd); });
  TTDS7Protocol p;
  tdstest::ConnectCallbacks cb;
  ConnectAskingMars(p, peer.Port(), cb);
  EXPECT_FALSE(p.IsMARS());
  p.Disconnect();
}

}  // namespace
}  // namespace tavrin

// What a TLS 1.3 side does once its close_notify went out: nothing more
// leaves it (a KeyUpdate asking for an answer, a rekey, a second
// close_notify, an alert), while the peer's KeyUpdate still moves the read
// keys, so its data is read up to its own close_notify, and the shutdown
// state ends as both-closed whatever post-handshake messages came between.
// Shown on the stand-in layer, on our client against a scripted Python
// server (tls13_scripted_peer.py, mode after-close) that fails at any record
// after our close_notify, on our own client and server as a pair, and for
// a TLS 1.2 HelloRequest from s_server.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "handshake_stub.h"
#include "tls/tls_negotiated_extensions.h"
#include "source_dir.h"
#include "tls_server_fixture.h"
#include "tls_test_util.h"

namespace tavrin {
namespace {

using clienttest::RawSocket;
using clienttest::ReadExactly;
using clienttest::Send;
using tlsstub::HandshakeMessageBytes;
using tlsstub::StubChannel;

TEST(CloseNotifyStandIn, NothingIsWrittenAfterItButTheReadKeysStillMove) {
  StubChannel c({spTls13}, ceServer);
  c.Layer().HandleKeyUpdate = true;
  c.Layer().SetHandshaking(false);
  c.Layer().SendCloseNotify();
  const TBytes closeNotify = c.Drain();
  ASSERT_EQ(closeNotify.size(), 7u);
  EXPECT_EQ(closeNotify[5], 1);
  EXPECT_EQ(closeNotify[6], 0);
  EXPECT_TRUE(c.Layer().CloseNotifySent());
  EXPECT_EQ(c.Layer().GetLastMessageType(), htShuttdownSent);

  // Post-handshake messages from the peer leave the shutdown state alone.
  c.Feed(ctHandshake, HandshakeMessageBytes(htNewSessionTicket, TBytes(12, 0)));
  EXPECT_EQ(c.Layer().GetLastMessageType(), htShuttdownSent);
  c.Feed(ctHandshake, HandshakeMessageBytes(htKeyUpdate, {1}));
  EXPECT_EQ(c.Layer().GetLastMessageType(), htShuttdownSent);
  EXPECT_EQ(c.Layer().Service().ClientUpdates, 1);
  EXPECT_EQ(c.Layer().Service().Suites, (std::vector<TKqKeyDirection>{kdRead}));

  struct Writer {
    const char* Name;
    std::function<void()> Call;
  };
  const std::vector<Writer> writers = {
      {"KeyUpdate answer", [&] { c.Layer().SendKeyUpdate(kurUpdateNotRequested); }},
      {"rekey", [&] { c.Layer().RequestRekey(); }},
      {"renegotiation", [&] { c.Layer().RequestRenegotiation(); }},
      {"second close_notify", [&] { c.Layer().SendCloseNotify(); }},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.Name);
    w.Call();
    EXPECT_TRUE(c.Drain().empty());
  }
  EXPECT_FALSE(c.Layer().GetRekeyPending());
  EXPECT_EQ(c.Layer().Service().ServerUpdates, 0);
  EXPECT_EQ(c.Layer().Service().Suites, (std::vector<TKqKeyDirection>{kdRead}));

  // An error still ends the connection here; its alert stays home.
  tlstest::ExpectKqCode([&] { c.Layer().SendAlertAndRaise(adUnexpectedMessage, seUnexpectedPacketType); },
                        seUnexpectedPacketType);
  EXPECT_TRUE(c.Drain().empty());
}

class CloseNotify : public servertest::ServerHandshake {
 protected:
  void SetUp() override {
    ServerHandshake::SetUp();
    Options.Protocols = TKqSSLProtocols{spTls13};
    Options.CipherAlgorithms = {caAES_128_GCM_SHA256};
  }
};

// Our client closes first; the server then asks for a KeyUpdate and sends
// a ticket and a line under its next keys before its own close_notify.
TEST_F(CloseNotify, ClientSendsNothingAfterItToAScriptedServer) {
  Options.TrustServerCertificate = true;
  const int port = tlspeer::FreePort();
  const tlspeer::CertificateSet& certs = tlspeer::Certificates(tlspeer::KeyKind::Ed25519);
  tlspeer::PeerProcess peer(
      {"/usr/bin/python3", testing::SourceDir() + "/tests/tls/tls13_scripted_peer.py", certs.LeafChain,
       certs.LeafKey, std::to_string(port), "after-close"},
      tlspeer::ScratchPath() + "/tls13_scripted_peer_after_close.log");
  ASSERT_TRUE(peer.WaitListening(port)) << peer.Log();
  {
    RawSocket socket(port);
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    c->Connect();
    c->Shutdown();
    EXPECT_EQ(Layer(*c).GetLastMessageType(), htShuttdownSent);
    EXPECT_EQ(ReadExactly(*c, 12), "after close\n") << peer.Log();
    EXPECT_EQ(c->SessionInfo().Tickets().Count(), 1);
    uint8_t buffer[16];
    EXPECT_EQ(c->ReadData(buffer, 0, sizeof buffer), 0);
    EXPECT_EQ(Layer(*c).GetLastMessageType(), htShuttedDown);
  }
  EXPECT_EQ(peer.WaitExit(), 0) << peer.Log();
  EXPECT_NE(peer.Log().find("client close_notify"), std::string::npos) << peer.Log();
  EXPECT_NE(peer.Log().find("nothing after close_notify"), std::string::npos) << peer.Log();
}

// What our server saw after its own close_notify.
struct AfterClose {
  std::string Line;
  int64_t BytesSent = 0;
  bool EndOfData = false;
  TKqHandshakeType State = htNothing;
  std::string Error;
};

// Our server closes first; our client, not having read that yet, asks for
// a KeyUpdate and sends a line, then reads the close_notify and answers it.
TEST_F(CloseNotify, ServerSendsNothingAfterItToOurClient) {
  const std::string line = "after key update\n";
  AfterClose seen;
  servertest::LoopbackServer server(
      [](TKqSecurityOptions& o) { o.Protocols = TKqSSLProtocols{spTls12, spTls13}; },
      [&](TSecureController& c) {
        try {
          c.Shutdown();
          const auto send = c.OnSendDataToTarget;
          c.OnSendDataToTarget = [&seen, send](const uint8_t* Buffer, int32_t Offset, int32_t Count) {
            seen.BytesSent += Count;
            send(Buffer, Offset, Count);
          };
          seen.Line = ReadExactly(c, line.size());
          c.Shutdown();
          uint8_t buffer[16];
          seen.EndOfData = c.ReadData(buffer, 0, sizeof buffer) == 0;
          seen.State = c.RecordLayer().HandshakeLayer().GetLastMessageType();
        } catch (const std::exception& e) {
          seen.Error = e.what();
        }
      });
  RawSocket socket(server.Port());
  auto c = ConnectOurClient(socket);
  ASSERT_EQ(c->SessionInfo().Protocol, spTls13);
  c->Renegotiate();
  Send(*c, line);
  uint8_t buffer[16];
  EXPECT_EQ(c->ReadData(buffer, 0, sizeof buffer), 0);
  EXPECT_EQ(Layer(*c).GetLastMessageType(), htShuttedDown);
  const servertest::ServerOutcome outcome = server.WaitOne();
  EXPECT_TRUE(outcome.Completed) << outcome.Message;
  EXPECT_EQ(seen.Error, "");
  EXPECT_EQ(seen.Line, line);
  EXPECT_EQ(seen.BytesSent, 0);
  EXPECT_TRUE(seen.EndOfData);
  EXPECT_EQ(seen.State, htShuttedDown);
}

// Below TLS 1.3 the server's HelloRequest, already on its way when our
// close_notify leaves, is ignored: neither a ClientHello nor an alert
// follows our close_notify, and s_server's answer ends both sides.
TEST_F(CloseNotify, Tls12HelloRequestAfterItIsIgnored) {
  tlspeer::OpenSslServer server(tlspeer::KeyKind::Rsa, {"-naccept", "1", "-tls1_2"});
  ASSERT_TRUE(server.Started());
  Options.Protocols = TKqSSLProtocols{spTls12};
  RawSocket socket(server.Port());
  auto c = Connected(socket);
  ASSERT_TRUE(Hello.Find<TTLSRenegotiationIndicationExtension>()->SecureRenegotiation);
  server.Process().WriteInput("R\n");
  // The HelloRequest waits on the socket, unread.
  ASSERT_TRUE(socket.WaitReadable());
  c->Shutdown();
  const int sends = socket.Sends;
  uint8_t buffer[16];
  EXPECT_EQ(c->ReadData(buffer, 0, sizeof buffer), 0) << server.Process().Log();
  EXPECT_EQ(socket.Sends, sends);
  EXPECT_EQ(Layer(*c).GetLastMessageType(), htShuttedDown);
  EXPECT_FALSE(Layer(*c).GetHandshaking());
}

}  // namespace
}  // namespace tavrin

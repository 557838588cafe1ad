// The client handshake layer at TLS 1.3 against openssl s_server: full
// handshakes under each suite with 1 MB echoed, the tickets and key
// updates that come after the handshake, and the HelloRetryRequest with
// the second ClientHello as the wire shows it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/tls13_protocol.h"
#include "tls/tls_key_share.h"
#include "tls_client_fixture.h"

namespace tavrin {
namespace {

using namespace clienttest;
using tlspeer::KeyKind;
using tlspeer::OpenSslServer;

class Tls13ClientHandshake : public ClientHandshake {
 protected:
  void SetUp() override {
    ClientHandshake::SetUp();
    Options.Protocols = TKqSSLProtocols{spTls12, spTls13};
    Options.TrustServerCertificate = true;
    Options.CipherAlgorithms = {caAES_128_GCM_SHA256, caAES_256_GCM_SHA384, caCHACHA20_POLY1305_SHA256,
                                caECDHE_RSA_AES_128_GCM_SHA256};
  }
  static TTls13HandshakeProtocol& Service(TSecureController& C) {
    auto* service = dynamic_cast<TTls13HandshakeProtocol*>(Layer(C).ProtocolService());
    if (!service) throw EKqError(seInternalError);
    return *service;
  }
};

struct Tls13Suite {
  const char* Name;  // openssl's, after "TLS_"
  TKqSSLCipherAlgorithm Suite;
};

class Tls13ClientSuite : public Tls13ClientHandshake, public ::testing::WithParamInterface<Tls13Suite> {};

TEST_P(Tls13ClientSuite, OpenSslEchoesAMegabyte) {
  const Tls13Suite& s = GetParam();
  OpenSslServer server(KeyKind::Rsa,
                       {"-naccept", "1", "-rev", "-tls1_3", "-ciphersuites", std::string("TLS_") + s.Name});
  ASSERT_TRUE(server.Started());
  RawSocket socket(server.Port());
  ASSERT_TRUE(socket.Open());
  auto c = Make(socket);
  c->Connect();
  EXPECT_EQ(c->SessionInfo().Protocol, spTls13);
  EXPECT_EQ(c->SessionInfo().CipherAlgorithm, s.Suite);
  EXPECT_NE(c->RemoteCertificate(), nullptr);
  EchoMegabyte(*c);
}

INSTANTIATE_TEST_SUITE_P(OpenSsl, Tls13ClientSuite,
                         ::testing::Values(Tls13Suite{"AES_128_GCM_SHA256", caAES_128_GCM_SHA256},
                                           Tls13Suite{"AES_256_GCM_SHA384", caAES_256_GCM_SHA384},
                                           Tls13Suite{"CHACHA20_POLY1305_SHA256", caCHACHA20_POLY1305_SHA256}),
                         [](const auto& info) { return std::string(info.param.Name); });

// s_server's stdin "k" updates its keys, "K" also asks for ours: the read
// secret moves on for both, ours only for "K", and data flows both ways
// after each. The two tickets sent after the handshake are kept.
TEST_F(Tls13ClientHandshake, TicketsAreKeptAndKeyUpdatesAreFollowedAndAnswered) {
  OpenSslServer server(KeyKind::Rsa, {"-naccept", "1", "-tls1_3"});
  ASSERT_TRUE(server.Started());
  RawSocket socket(server.Port());
  ASSERT_TRUE(socket.Open());
  auto c = Make(socket);
  c->Connect();
  ASSERT_EQ(c->SessionInfo().Protocol, spTls13);
  server.Process().WriteInput("first\n");
  EXPECT_EQ(ReadExactly(*c, 6), "first\n");
  EXPECT_EQ(c->SessionInfo().Tickets().Count(), 2);
  EXPECT_TRUE(c->SessionInfo().GetValid());

  struct Step {
    const char* Command;
    bool OwnUpdated;
  };
  for (const Step& step : {Step{"k", false}, Step{"K", true}}) {
    SCOPED_TRACE(step.Command);
    const TBytes read = Service(*c).ServerApplicationSecret();
    const TBytes write = Service(*c).ClientApplicationSecret();
    server.Process().WriteInput(std::string(step.Command) + "\n");
    // One command per read of s_server's input: the line goes once the
    // KeyUpdate waits on the socket.
    ASSERT_TRUE(socket.WaitReadable());
    const std::string line = std::string("after") + step.Command + "\n";
    server.Process().WriteInput(line);
    EXPECT_EQ(ReadExactly(*c, line.size()), line);
    EXPECT_NE(Service(*c).ServerApplicationSecret(), read);
    EXPECT_EQ(Service(*c).ClientApplicationSecret() != write, step.OwnUpdated);
    const std::string back = std::string("back") + step.Command;
    Send(*c, back + "\n");
    EXPECT_TRUE(WaitForOutput(server.Process(), back)) << server.Process().Log();
  }
  EXPECT_EQ(server.Process().Log().find("ERROR"), std::string::npos) << server.Process().Log();
}

// The groups of a ClientHello's (header and body) key_share.
std::vector<uint16_t> ShareGroups(const TBytes& Hello) {
  THandshakeMessage m(Hello, 0);
  m.Skip(2 + 32);
  m.Skip(m.ReadInt8());
  m.Skip(m.ReadInt16());
  m.Skip(m.ReadInt8());
  std::vector<uint16_t> groups;
  const int32_t end = m.GetPosition() + 2 + m.ReadInt16();
  while (m.GetPosition() < end) {
    const uint16_t type = m.ReadInt16();
    const uint16_t length = m.ReadInt16();
    if (type != 51) {
      m.Skip(length);
      continue;
    }
    const int32_t listEnd = m.GetPosition() + 2 + m.ReadInt16();
    while (m.GetPosition() < listEnd) {
      groups.push_back(m.ReadInt16());
      m.Skip(m.ReadInt16());
    }
  }
  return groups;
}

// With only P-256 at the server our x25519 share draws a
// HelloRetryRequest: the second ClientHello keeps the random and the
// session id, shares P-256 alone, and one ChangeCipherSpec goes out.
TEST_F(Tls13ClientHandshake, HelloRetryRequestGetsASecondHelloWithTheSameRandomAndSessionId) {
  OpenSslServer server(KeyKind::Rsa, {"-naccept", "1", "-rev", "-tls1_3", "-groups", "P-256"});
  ASSERT_TRUE(server.Started());
  tlspeer::RecordRelay relay(server.Port());
  RawSocket socket(relay.Port());
  ASSERT_TRUE(socket.Open());
  auto c = Make(socket);
  c->Connect();
  EXPECT_EQ(c->SessionInfo().Protocol, spTls13);
  Send(*c, "ping\n");
  EXPECT_EQ(ReadExactly(*c, 5), "gnip\n");

  std::vector<TBytes> hellos;
  int changeCipherSpecs = 0;
  for (const tlspeer::TlsRecord& r : relay.Records()) {
    if (!r.FromClient) continue;
    if (r.ContentType == 22) hellos.push_back(r.Fragment);
    if (r.ContentType == 20) ++changeCipherSpecs;
  }
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(changeCipherSpecs, 1);
  // The random and the session id (4 + 2 bytes in, 32 + 1 + 32 long).
  const TBytes first(hellos[0].begin() + 6, hellos[0].begin() + 6 + 65);
  const TBytes second(hellos[1].begin() + 6, hellos[1].begin() + 6 + 65);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first[32], 32);
  EXPECT_EQ(ShareGroups(hellos[0]), std::vector<uint16_t>{0x001D});
  EXPECT_EQ(ShareGroups(hellos[1]), std::vector<uint16_t>{0x0017});
}

// The s_server -www status page for one connection.
std::string StatusPage(TSecureController& C) {
  Send(C, "GET / HTTP/1.0\r\n\r\n");
  std::string page;
  uint8_t buffer[4096];
  try {
    for (;;) {
      const int32_t n = C.ReadData(buffer, 0, sizeof buffer);
      if (n <= 0) break;
      page.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    }
  } catch (const EKqError&) {
    // The server closes after the page.
  }
  return page;
}

// A ticket of the first connection resumes the second by PSK (with a new
// x25519 share): s_server reports it reused, sends no certificate, and the
// obfuscated age it checks passes.
TEST_F(Tls13ClientHandshake, TicketResumesTheSecondConnection) {
  OpenSslServer server(KeyKind::Rsa, {"-naccept", "2", "-www", "-tls1_3"});
  ASSERT_TRUE(server.Started());
  TKqSSLSessionInfo saved;
  {
    RawSocket socket(server.Port());
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    c->Connect();
    EXPECT_FALSE(Layer(*c).Abbreviated);
    EXPECT_NE(StatusPage(*c).find("New, TLSv1.3"), std::string::npos);
    ASSERT_TRUE(c->SessionInfo().GetValid());
    ASSERT_GT(c->SessionInfo().Tickets().Count(), 0);
    saved.Assign(&c->SessionInfo());
  }
  Options.SessionInfo = &saved;
  RawSocket socket(server.Port());
  ASSERT_TRUE(socket.Open());
  auto c = Make(socket);
  c->Connect();
  EXPECT_TRUE(Layer(*c).Abbreviated);
  const std::string page = StatusPage(*c);
  EXPECT_NE(page.find("Reused, TLSv1.3"), std::string::npos) << page.substr(0, 600);
  // The resumed connection's own tickets replace the old ones.
  EXPECT_GT(c->SessionInfo().Tickets().Count(), 0);
}

}  // namespace
}  // namespace tavrin

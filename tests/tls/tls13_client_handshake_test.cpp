// The client handshake layer at TLS 1.3 against openssl s_server: full
// handshakes under each suite with 1 MB echoed, each kind of server key,
// resumption, the tickets and key updates that come after the handshake,
// and the HelloRetryRequest with the second ClientHello as the wire shows
// it. Against Python's ssl (tls13_python_peer.py, prelogin_peer.py):
// post-handshake authentication, the downgrade sentinel both ways, and the
// handshake inside TDS PRELOGIN packets. Against scripted servers (in
// process, and tls13_scripted_peer.py for the encrypted flight): refused
// ServerHellos, HelloRetryRequests and EncryptedExtensions with the alert
// each gets, a cookie-only retry, a ticket after a KeyUpdate.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cr_functions.h"
#include "tls/tls13_protocol.h"
#include "tls/tls_key_share.h"
#include "handshake_stub.h"
#include "source_dir.h"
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
  // Connected at Protocol, one line through s_server -rev (or an echo).
  static void ConnectAndPing(TSecureController& C, TKqSSLProtocol Protocol = spTls13, bool Reversed = true) {
    C.Connect();
    EXPECT_EQ(C.SessionInfo().Protocol, Protocol);
    Send(C, "ping\n");
    EXPECT_EQ(ReadExactly(C, 5), Reversed ? "gnip\n" : "ping\n");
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

// The extensions of a ClientHello (header and body), type and data, in
// order.
std::vector<std::pair<uint16_t, TBytes>> HelloExtensions(const TBytes& Hello) {
  THandshakeMessage m(Hello, 0);
  m.Skip(2 + 32);
  m.Skip(m.ReadInt8());
  m.Skip(m.ReadInt16());
  m.Skip(m.ReadInt8());
  std::vector<std::pair<uint16_t, TBytes>> out;
  const int32_t end = m.GetPosition() + 2 + m.ReadInt16();
  while (m.GetPosition() < end) {
    const uint16_t type = m.ReadInt16();
    TBytes data;
    m.ReadBytes(data, m.ReadInt16());
    out.emplace_back(type, data);
  }
  return out;
}

std::vector<uint16_t> ExtensionTypes(const TBytes& Hello) {
  std::vector<uint16_t> types;
  for (const auto& e : HelloExtensions(Hello)) types.push_back(e.first);
  return types;
}

// The groups of a ClientHello's key_share.
std::vector<uint16_t> ShareGroups(const TBytes& Hello) {
  std::vector<uint16_t> groups;
  for (const auto& [type, data] : HelloExtensions(Hello)) {
    if (type != 51) continue;
    for (size_t at = 2; at + 4 <= data.size(); at += 4 + (data[at + 2] << 8 | data[at + 3]))
      groups.push_back(static_cast<uint16_t>(data[at] << 8 | data[at + 1]));
  }
  return groups;
}

// The ClientHellos a relay saw, in order (a TLS 1.3 client sends no other
// handshake record in the clear).
std::vector<TBytes> ClientHellos(const tlspeer::RecordRelay& Relay) {
  std::vector<TBytes> hellos;
  for (const tlspeer::TlsRecord& r : Relay.Records())
    if (r.FromClient && r.ContentType == 22 && !r.Fragment.empty() && r.Fragment[0] == htClientHello)
      hellos.push_back(r.Fragment);
  return hellos;
}

bool Has(const std::vector<uint16_t>& Types, uint16_t Type) {
  return std::find(Types.begin(), Types.end(), Type) != Types.end();
}

// With only the server's group missing from our shares (x25519 first) a
// HelloRetryRequest comes: the second ClientHello keeps the random and the
// session id, shares the asked group alone, and one ChangeCipherSpec goes
// out. A finite-field group works as the curves do once configured.
struct RetryCase {
  const char* Name;
  const char* ServerGroup;
  TKqKExNamedGroupType Extra;  // added after x25519 to our groups, or x25519 for the defaults
  uint16_t Code;
};

class Tls13ClientRetry : public Tls13ClientHandshake, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Tls13ClientRetry, HelloRetryRequestGetsASecondHelloWithTheSameRandomAndSessionId) {
  const RetryCase& k = GetParam();
  if (k.Extra != kex_x25519) {
    auto* groups = Hello.FindOrAdd<TTLSSupportedGroupsExtension>();
    groups->AddGroup(kex_x25519);
    groups->AddGroup(k.Extra);
  }
  OpenSslServer server(KeyKind::Rsa, {"-naccept", "1", "-rev", "-tls1_3", "-groups", k.ServerGroup});
  ASSERT_TRUE(server.Started());
  tlspeer::RecordRelay relay(server.Port());
  RawSocket socket(relay.Port());
  ASSERT_TRUE(socket.Open());
  auto c = Make(socket);
  ConnectAndPing(*c);

  const std::vector<TBytes> hellos = ClientHellos(relay);
  int changeCipherSpecs = 0;
  for (const tlspeer::TlsRecord& r : relay.Records()) changeCipherSpecs += r.FromClient && r.ContentType == 20;
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(changeCipherSpecs, 1);
  // The random and the session id (4 + 2 bytes in, 32 + 1 + 32 long).
  const TBytes first(hellos[0].begin() + 6, hellos[0].begin() + 6 + 65);
  const TBytes second(hellos[1].begin() + 6, hellos[1].begin() + 6 + 65);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first[32], 32);
  EXPECT_EQ(ShareGroups(hellos[0]), std::vector<uint16_t>{0x001D});
  EXPECT_EQ(ShareGroups(hellos[1]), std::vector<uint16_t>{k.Code});
}

INSTANTIATE_TEST_SUITE_P(OpenSsl, Tls13ClientRetry,
                         ::testing::Values(RetryCase{"P256", "P-256", kex_x25519, 0x0017},
                                           RetryCase{"P384", "P-384", kex_x25519, 0x0018},
                                           RetryCase{"Ffdhe2048", "ffdhe2048", kex_ffDHE2048, 0x0100}),
                         [](const auto& info) { return std::string(info.param.Name); });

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

// One hello list over three connections, as a connection pool keeps it:
// the PSK offer of the resumed second connection does not stay for the
// third, which offers none, and every connection sends a fresh share.
TEST_F(Tls13ClientHandshake, HelloListCarriesNoOldPskOrShare) {
  OpenSslServer server(KeyKind::Rsa, {"-naccept", "3", "-rev", "-tls1_3"});
  ASSERT_TRUE(server.Started());
  tlspeer::RecordRelay relay(server.Port());
  TKqSSLSessionInfo saved;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Options.SessionInfo = i == 1 ? &saved : nullptr;
    RawSocket socket(relay.Port());
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    ConnectAndPing(*c);
    EXPECT_EQ(Layer(*c).Abbreviated, i == 1);
    if (i == 0) saved.Assign(&c->SessionInfo());
  }
  const std::vector<TBytes> hellos = ClientHellos(relay);
  ASSERT_EQ(hellos.size(), 3u);
  std::vector<TBytes> shares;
  for (size_t i = 0; i < hellos.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint16_t> types = ExtensionTypes(hellos[i]);
    EXPECT_EQ(Has(types, 41), i == 1);
    EXPECT_EQ(Has(types, 45), i == 1);
    // pre_shared_key closes the hello (RFC 8446 4.2.11).
    if (i == 1) {
      EXPECT_EQ(types.back(), 41);
    }
    for (const auto& [type, data] : HelloExtensions(hellos[i]))
      if (type == 51) shares.push_back(data);
  }
  ASSERT_EQ(shares.size(), 3u);
  EXPECT_NE(shares[0], shares[1]);
  EXPECT_NE(shares[1], shares[2]);
  EXPECT_NE(shares[0], shares[2]);
}

// A ticket of a TLS 1.2 session is no PSK: a client that may only use
// TLS 1.3 makes a full handshake without offering one.
TEST_F(Tls13ClientHandshake, Tls12TicketIsNeverOfferedAsAPsk) {
  TKqSSLSessionInfo saved;
  {
    OpenSslServer server(KeyKind::Rsa, {"-naccept", "1", "-rev", "-tls1_2"});
    ASSERT_TRUE(server.Started());
    Hello.Add(std::make_unique<TTLSSessionTicketExtension>());
    RawSocket socket(server.Port());
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    ConnectAndPing(*c, spTls12);
    ASSERT_TRUE(c->SessionInfo().GetValid());
    ASSERT_GT(c->SessionInfo().Tickets().Count(), 0);
    saved.Assign(&c->SessionInfo());
  }
  OpenSslServer server(KeyKind::Rsa, {"-naccept", "1", "-rev", "-tls1_3"});
  ASSERT_TRUE(server.Started());
  tlspeer::RecordRelay relay(server.Port());
  Options.Protocols = TKqSSLProtocols{spTls13};
  Options.SessionInfo = &saved;
  {
    RawSocket socket(relay.Port());
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    ConnectAndPing(*c);
    EXPECT_FALSE(Layer(*c).Abbreviated);
  }
  const std::vector<TBytes> hellos = ClientHellos(relay);
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_FALSE(Has(ExtensionTypes(hellos[0]), 41));
  EXPECT_FALSE(Has(ExtensionTypes(hellos[0]), 45));
}

// Each kind of server certificate: the chain verified up to the run's
// root for "localhost", the CertificateVerify checked under its key (for
// RSASSA-PSS keys, whose chain is signed with PSS, under rsa_pss_pss).
class Tls13ClientServerKey : public Tls13ClientHandshake, public ::testing::WithParamInterface<KeyKind> {};

TEST_P(Tls13ClientServerKey, ChainAndCertificateVerifyAreAccepted) {
  OpenSslServer server(GetParam(), {"-naccept", "1", "-rev", "-tls1_3", "-cert_chain",
                                    tlspeer::Certificates(GetParam()).IntermediateCert});
  ASSERT_TRUE(server.Started());
  Options.TrustServerCertificate = false;
  TrustRoot(GetParam());
  RawSocket socket(server.Port());
  ASSERT_TRUE(socket.Open());
  auto c = Make(socket);
  ConnectAndPing(*c);
}

INSTANTIATE_TEST_SUITE_P(OpenSsl, Tls13ClientServerKey,
                         ::testing::Values(KeyKind::Rsa, KeyKind::P256, KeyKind::P384, KeyKind::Ed25519,
                                           KeyKind::RsaPss),
                         [](const auto& info) { return std::string(tlspeer::KeyKindName(info.param)); });

// s_server -Verify 1: our certificate and CertificateVerify in the second
// flight are accepted.
TEST_F(Tls13ClientHandshake, ClientCertificateIsAcceptedByOpenSsl) {
  OpenSslServer server(KeyKind::Rsa,
                       {"-naccept", "1", "-rev", "-tls1_3", "-Verify", "1", "-CAfile", ClientCaFile(KeyKind::Rsa)});
  ASSERT_TRUE(server.Started());
  int requests = 0;
  Options.OnCertificateRequest = [&](const TKqDistinguishedNameList*, TKqCertificateList& Own) {
    ++requests;
    Own.Add(tlspeer::LeafWithKey(KeyKind::Rsa), false);
  };
  RawSocket socket(server.Port());
  ASSERT_TRUE(socket.Open());
  auto c = Make(socket);
  ConnectAndPing(*c);
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(Layer(*c).GetCertificateRequested());
}

// Without post_handshake_auth offered a CertificateRequest after the
// handshake is out of order.
TEST_F(Tls13ClientHandshake, PostHandshakeCertificateRequestNeedsTheOffer) {
  OpenSslServer server(KeyKind::Rsa, {"-naccept", "1", "-rev", "-tls1_3"});
  ASSERT_TRUE(server.Started());
  RawSocket socket(server.Port());
  ASSERT_TRUE(socket.Open());
  auto c = Make(socket);
  ConnectAndPing(*c);
  // Context "x", signature_algorithms with ed25519.
  const TBytes request = tlsstub::HandshakeMessageBytes(htCertificateRequest, {1, 'x', 0, 8, 0, 13, 0, 4, 0, 2, 8, 7});
  THandshakeMessage message(request, 0);
  tlstest::ExpectKqCode([&] { Layer(*c).ProcessHandshakeMessage(message); }, seUnexpectedPacketType);
}

// ---------------------------------------------------------------------------
// Python's ssl as the server (tls13_python_peer.py): it serves the RSA
// chain and verifies client certificates against the P-256 root.

class Tls13ClientPython : public Tls13ClientHandshake {
 protected:
  std::unique_ptr<tlspeer::PeerProcess> Start(const std::string& Mode, const std::string& Rounds = "1") {
    const tlspeer::CertificateSet& certs = tlspeer::Certificates(KeyKind::Rsa);
    Port = tlspeer::FreePort();
    auto peer = std::make_unique<tlspeer::PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", testing::SourceDir() + "/tests/tls/tls13_python_peer.py", Mode,
                                 certs.LeafChain, certs.LeafKey, ClientCaFile(KeyKind::P256), std::to_string(Port),
                                 Rounds},
        tlspeer::ScratchPath() + "/tls13_python_peer_" + Mode + ".log");
    EXPECT_TRUE(peer->WaitListening(Port)) << peer->Log();
    return peer;
  }
  int Port = 0;
};

// verify_client_post_handshake(), twice, with tickets before and between
// the rounds: each CertificateRequest gets our P-256 certificate, a
// CertificateVerify and a Finished over the handshake's transcript and that
// request alone, under the application keys; Python verifies the chain.
// Without a certificate to give, the answer is an empty Certificate and the
// Finished, which a server that makes the certificate optional accepts.
struct PostHandshakeCase {
  const char* Mode;
  bool Certificate;
  const char* Peer;  // the name Python reports
};

void PrintTo(const PostHandshakeCase& c, std::ostream* os) { *os << c.Mode; }

class Tls13ClientPostHandshake : public Tls13ClientPython, public ::testing::WithParamInterface<PostHandshakeCase> {};

TEST_P(Tls13ClientPostHandshake, PythonAsksForOurCertificateAfterTheHandshake) {
  const PostHandshakeCase& k = GetParam();
  auto peer = Start(k.Mode, "2");
  Hello.Add(std::make_unique<TTLSPostHandshakeAuthExtension>());
  int requests = 0;
  Options.OnCertificateRequest = [&](const TKqDistinguishedNameList*, TKqCertificateList& Own) {
    ++requests;
    if (k.Certificate) Own.Add(tlspeer::LeafWithKey(KeyKind::P256), false);
  };
  {
    RawSocket socket(Port);
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    c->Connect();
    ASSERT_EQ(c->SessionInfo().Protocol, spTls13);
    EXPECT_EQ(requests, 0);
    Send(*c, "hello\n");
    for (int n = 1; n <= 2; ++n) {
      SCOPED_TRACE(n);
      const std::string request = "request " + std::to_string(n) + "\n";
      ASSERT_EQ(ReadExactly(*c, request.size()), request) << peer->Log();
      EXPECT_EQ(requests, n);
      Send(*c, "after " + std::to_string(n) + "\n");
      const std::string answer = "peer " + std::to_string(n) + " " + k.Peer + "\n";
      ASSERT_EQ(ReadExactly(*c, answer.size()), answer) << peer->Log();
    }
    // Two with the handshake and two more after each authentication,
    // read between the rounds.
    EXPECT_EQ(c->SessionInfo().Tickets().Count(), 6);
    EXPECT_FALSE(Layer(*c).GetCertificateRequested());
  }
  EXPECT_EQ(peer->WaitExit(), 0) << peer->Log();
}

INSTANTIATE_TEST_SUITE_P(Python, Tls13ClientPostHandshake,
                         ::testing::Values(PostHandshakeCase{"pha", true, "localhost"},
                                           PostHandshakeCase{"pha-none", false, "none"}),
                         [](const auto& info) { return std::string(info.param.Certificate ? "Certificate" : "None"); });

// Python's server can do TLS 1.3: to our client capped at TLS 1.2 its random
// ends in "DOWNGRD" 01, which that client accepts; data flows.
TEST_F(Tls13ClientPython, DowngradeSentinelIsAcceptedByAClientCappedAtTls12) {
  auto peer = Start("downgrade");
  Options.Protocols = TKqSSLProtocols{spTls12};
  tlspeer::RecordRelay relay(Port);
  {
    RawSocket socket(relay.Port());
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    ConnectAndPing(*c, spTls12, false);
  }
  EXPECT_EQ(peer->WaitExit(), 0) << peer->Log();
  const TBytes server = tlspeer::HandshakeBytes(relay.Records(), false);
  ASSERT_GT(server.size(), 38u);
  ASSERT_EQ(server[0], htServerHello);
  EXPECT_EQ(TBytes(server.begin() + 6 + 24, server.begin() + 6 + 32), (TBytes{'D', 'O', 'W', 'N', 'G', 'R', 'D', 1}));
}

// A relay that cuts supported_versions out of our hello forces TLS 1.2 on a
// client offering TLS 1.3: the sentinel in Python's answer gives
// illegal_parameter (47) and 103.
TEST_F(Tls13ClientPython, RelayForcingTls12IsCaughtByTheSentinel) {
  auto peer = Start("strip");
  {
    RawSocket socket(Port);
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    tlstest::ExpectKqCode([&] { c->Connect(); }, seIllegalRandomParameter);
  }
  EXPECT_EQ(peer->WaitExit(), 0) << peer->Log();
  EXPECT_NE(peer->Log().find("client alert: level 2 description 47"), std::string::npos) << peer->Log();
}

// Inside TDS PRELOGIN packets, as the database connection runs it, against
// Python over memory BIOs without tickets: the handshake at each version
// completes in packets of at most 512 bytes, then lines cross as raw
// records.
class Tls13ClientPrelogin : public Tls13ClientHandshake, public ::testing::WithParamInterface<const char*> {};

TEST_P(Tls13ClientPrelogin, HandshakeInPreloginPacketsThenRawRecords) {
  const std::string version = GetParam();
  const tlspeer::CertificateSet& certs = tlspeer::Certificates(KeyKind::Rsa);
  const int port = tlspeer::FreePort();
  tlspeer::PeerProcess peer({"/usr/bin/python3", testing::SourceDir() + "/tests/tls/prelogin_peer.py", certs.LeafChain,
                             certs.LeafKey, std::to_string(port), "512", version},
                            tlspeer::ScratchPath() + "/prelogin_peer_" + version + ".log");
  ASSERT_TRUE(peer.WaitListening(port)) << peer.Log();
  Options.TrustServerCertificate = false;
  TrustRoot(KeyKind::Rsa);
  {
    RawSocket socket(port);
    ASSERT_TRUE(socket.Open());
    socket.Prelogin = true;
    auto c = Make(socket);
    c->Connect();
    EXPECT_EQ(c->SessionInfo().Protocol, version == "1.3" ? spTls13 : spTls12);
    EXPECT_GT(socket.PacketsRead, 2);
    EXPECT_EQ(socket.PacketsSent, socket.Sends);
    socket.Prelogin = false;
    for (const char* line : {"first", "second"}) {
      Send(*c, std::string(line) + "\n");
      const std::string answer = std::string("echo:") + line + "\n";
      EXPECT_EQ(ReadExactly(*c, answer.size()), answer) << peer.Log();
    }
  }
  EXPECT_EQ(peer.WaitExit(), 0) << peer.Log();
  EXPECT_NE(peer.Log().find(version == "1.3" ? "handshake: TLSv1.3" : "handshake: TLSv1.2"), std::string::npos)
      << peer.Log();
}

INSTANTIATE_TEST_SUITE_P(Python, Tls13ClientPrelogin, ::testing::Values("1.3", "1.2"),
                         [](const auto& info) { return std::string(info.param[2] == '3' ? "Tls13" : "Tls12"); });

// A scripted server (tls13_scripted_peer.py) sends, after the handshake,
// KeyUpdate(update_requested) and under its next keys a NewSessionTicket
// and a line: the ticket is read (RFC 8446 4.6.1 allows one at any time),
// the KeyUpdate answered before our data, which it reads under our next
// keys.
std::unique_ptr<tlspeer::PeerProcess> StartScriptedPeer(int Port, const std::string& Mode) {
  const tlspeer::CertificateSet& certs = tlspeer::Certificates(KeyKind::Ed25519);
  auto peer = std::make_unique<tlspeer::PeerProcess>(
      std::vector<std::string>{"/usr/bin/python3", testing::SourceDir() + "/tests/tls/tls13_scripted_peer.py",
                               certs.LeafChain, certs.LeafKey, std::to_string(Port), Mode},
      tlspeer::ScratchPath() + "/tls13_scripted_peer_" + Mode + ".log");
  EXPECT_TRUE(peer->WaitListening(Port)) << peer->Log();
  return peer;
}

TEST_F(Tls13ClientHandshake, TicketAfterKeyUpdateIsRead) {
  const int port = tlspeer::FreePort();
  auto script = StartScriptedPeer(port, "update");
  tlspeer::PeerProcess& peer = *script;
  {
    RawSocket socket(port);
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    c->Connect();
    ASSERT_EQ(c->SessionInfo().CipherAlgorithm, caAES_128_GCM_SHA256);
    EXPECT_EQ(c->SessionInfo().Tickets().Count(), 0);
    const TBytes write = Service(*c).ClientApplicationSecret();
    EXPECT_EQ(ReadExactly(*c, 13), "after update\n") << peer.Log();
    ASSERT_EQ(c->SessionInfo().Tickets().Count(), 1);
    const TKqNewSessionTicket& ticket = *c->SessionInfo().Tickets().GetItem(0);
    EXPECT_EQ(std::string(ticket.Ticket.begin(), ticket.Ticket.end()), "scripted ticket");
    EXPECT_EQ(ticket.Nonce, TBytes{1});
    EXPECT_EQ(ticket.Lifetime, 3600u);
    EXPECT_NE(Service(*c).ClientApplicationSecret(), write);
    Send(*c, "thanks\n");
    EXPECT_EQ(ReadExactly(*c, 4), "bye\n") << peer.Log();
  }
  EXPECT_EQ(peer.WaitExit(), 0) << peer.Log();
  EXPECT_NE(peer.Log().find("client key update\nclient line: thanks"), std::string::npos) << peer.Log();
}

// GREASE is never to be answered (RFC 8701 3), so one in the
// EncryptedExtensions counts as an extension we did not offer: 126, and no
// Finished goes out.
TEST_F(Tls13ClientHandshake, GreaseInEncryptedExtensionsIsRefused) {
  const int port = tlspeer::FreePort();
  auto peer = StartScriptedPeer(port, "grease");
  {
    RawSocket socket(port);
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    tlstest::ExpectKqCode([&] { c->Connect(); }, seUnsupportedExtension);
  }
  EXPECT_EQ(peer->WaitExit(), 0) << peer->Log();
  EXPECT_NE(peer->Log().find("closed without Finished"), std::string::npos) << peer->Log();
}

// A server that selects "h2" when the client offered only "http/1.1" (RFC
// 7301 3.2): the client ends the handshake with no_application_protocol
// (120), and no Finished goes out.
TEST_F(Tls13ClientHandshake, UnofferedApplicationProtocolIsRefused) {
  auto* alpn = Hello.FindOrAdd<TTLSApplicationLayerProtocolNegotiationExtension>();
  alpn->Protocols.Add("http/1.1");
  const int port = tlspeer::FreePort();
  auto peer = StartScriptedPeer(port, "alpn");
  {
    RawSocket socket(port);
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    tlstest::ExpectKqCode([&] { c->Connect(); }, seWrongExtensionData);
  }
  EXPECT_EQ(peer->WaitExit(), 0) << peer->Log();
  EXPECT_NE(peer->Log().find("client alert: 2 120"), std::string::npos) << peer->Log();
  EXPECT_NE(peer->Log().find("closed without Finished"), std::string::npos) << peer->Log();
}

// ---------------------------------------------------------------------------
// A scripted server: for each ClientHello record it reads, Answer gives the
// records to send back (the client's session id given); then it reads
// until the client closes. Finish waits for that and gives the hellos
// (message header first) and the last alert description received (-1 for
// none).

class ScriptedServer {
 public:
  using TAnswer = std::function<TBytes(int Hello, const TBytes& SessionId)>;
  explicit ScriptedServer(TAnswer Answer) : Answer(std::move(Answer)) {
    Listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(Listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(Listener, 1) != 0 ||
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "no listening socket";
    ListenPort = ntohs(address.sin_port);
    Thread = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    Finish();
    ::close(Listener);
  }
  int Port() const { return ListenPort; }
  void Finish() {
    if (Thread.joinable()) Thread.join();
  }
  const std::vector<TBytes>& Hellos() const { return ReceivedHellos; }
  int Alert() const { return LastAlert; }

 private:
  bool ReadRecord(int Fd, TBytes& Record) {
    Record.assign(5, 0);
    if (!RecvExact(Fd, Record.data(), 5)) return false;
    const size_t length = static_cast<size_t>(Record[3] << 8 | Record[4]);
    Record.resize(5 + length);
    return RecvExact(Fd, Record.data() + 5, length);
  }
  void Serve() {
    const int fd = ::accept(Listener, nullptr, nullptr);
    if (fd < 0) return;
    TBytes record;
    for (int hello = 0; ReadRecord(fd, record);) {
      if (record[0] == 21 && record.size() == 7) LastAlert = record[6];
      if (record[0] != 22) continue;
      ReceivedHellos.emplace_back(record.begin() + 5, record.end());
      // Record header, message header, version and random, then the id.
      const size_t idAt = 5 + 4 + 2 + 32;
      const TBytes id(record.begin() + idAt + 1, record.begin() + idAt + 1 + record[idAt]);
      const TBytes reply = Answer(hello++, id);
      if (!reply.empty()) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  TAnswer Answer;
  std::vector<TBytes> ReceivedHellos;
  int LastAlert = -1;
  int Listener = -1;
  int ListenPort = 0;
  std::thread Thread;
};

void Put16(TBytes& B, size_t V) {
  B.push_back(static_cast<uint8_t>(V >> 8));
  B.push_back(static_cast<uint8_t>(V));
}

void PutExtension(TBytes& B, uint16_t Type, const TBytes& Data) {
  Put16(B, Type);
  Put16(B, Data.size());
  B.insert(B.end(), Data.begin(), Data.end());
}

constexpr uint8_t kRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                      0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                      0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// A ServerHello record with the random, suite and extension block given.
TBytes HelloRecord(const uint8_t* Random, const TBytes& SessionId, uint16_t Suite, const TBytes& Extensions) {
  TBytes body{3, 3};
  body.insert(body.end(), Random, Random + 32);
  body.push_back(static_cast<uint8_t>(SessionId.size()));
  body.insert(body.end(), SessionId.begin(), SessionId.end());
  Put16(body, Suite);
  body.push_back(0);
  Put16(body, Extensions.size());
  body.insert(body.end(), Extensions.begin(), Extensions.end());
  const TBytes message = tlsstub::HandshakeMessageBytes(htServerHello, body);
  TBytes record{22, 3, 3};
  Put16(record, message.size());
  record.insert(record.end(), message.begin(), message.end());
  return record;
}

constexpr uint8_t kPlainRandom[32] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                      0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                      0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};

// A TLS 1.3 ServerHello record of Suite: a HelloRetryRequest asking for
// RetryGroup when it is set, else one with an x25519 share; Before and
// After extensions around supported_versions and key_share.
TBytes ServerHelloRecord(const TBytes& SessionId, uint16_t RetryGroup, const TBytes& Before = {},
                         const TBytes& After = {}, uint16_t Suite = 0x1301) {
  TBytes extensions = Before;
  PutExtension(extensions, 43, {3, 4});
  TBytes share;
  Put16(share, RetryGroup ? RetryGroup : 0x001D);
  if (!RetryGroup) {
    Put16(share, 32);
    share.insert(share.end(), 32, 0x09);
  }
  PutExtension(extensions, 51, share);
  extensions.insert(extensions.end(), After.begin(), After.end());
  return HelloRecord(RetryGroup ? kRetryRandom : kPlainRandom, SessionId, Suite, extensions);
}

// certificate_authorities of a CertificateRequest (RFC 8446 4.2.4) gives
// the names the client's certificate choice sees; a malformed list is
// decode_error. The names' DER comes from python3-cryptography.
TEST_F(Tls13ClientHandshake, CertificateAuthoritiesOfTheRequestAreRead) {
  auto subjectDer = [](KeyKind Kind) {
    std::string hex = tlstest::RunOracle(
        "/usr/bin/python3 -c \"import sys;from cryptography import x509;"
        "print(x509.load_pem_x509_certificate(open(sys.argv[1],'rb').read()).subject.public_bytes().hex())\" '" +
        tlspeer::Certificates(Kind).IntermediateCert + "'");
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    return HexToBytes(hex);
  };
  const TBytes rsa = subjectDer(KeyKind::Rsa);
  const TBytes p256 = subjectDer(KeyKind::P256);
  ASSERT_FALSE(rsa.empty());
  ASSERT_FALSE(p256.empty());
  auto list = [](const std::vector<TBytes>& Names, const TBytes& Tail = {}) {
    TBytes names;
    for (const TBytes& n : Names) {
      Put16(names, n.size());
      names.insert(names.end(), n.begin(), n.end());
    }
    TBytes body;
    Put16(body, names.size());
    body.insert(body.end(), names.begin(), names.end());
    body.insert(body.end(), Tail.begin(), Tail.end());
    return body;
  };
  struct Case {
    const char* Name;
    TBytes Authorities;  // the extension's body; empty: no extension
    TKqErrorCode Code;
    std::vector<TBytes> Expected;
  };
  const Case cases[] = {
      {"TwoNames", list({rsa, p256}), seSuccess, {rsa, p256}},
      {"NoExtension", {}, seSuccess, {}},
      {"EmptyList", {0, 0}, seInvalidMessage, {}},
      {"EmptyName", {0, 2, 0, 0}, seInvalidMessage, {}},
      {"NameCrossesTheList", {0, 5, 0, 4, 0x30, 0x02, 0x31}, seInvalidMessage, {}},
      {"BytesAfterTheList", list({rsa}, {0}), seInvalidMessage, {}},
      {"NotAName", list({{0x04, 0x01, 0x00}}), seInvalidMessage, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    // Each case on a connection of its own: a refusal sends its alert.
    OpenSslServer server(KeyKind::Rsa, {"-naccept", "1", "-rev", "-tls1_3"});
    ASSERT_TRUE(server.Started());
    RawSocket socket(server.Port());
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    ConnectAndPing(*c);
    TBytes extensions;
    PutExtension(extensions, 13, {0, 2, 8, 7});
    if (!k.Authorities.empty()) PutExtension(extensions, 47, k.Authorities);
    TBytes body{0};
    Put16(body, extensions.size());
    body.insert(body.end(), extensions.begin(), extensions.end());
    const TBytes request = tlsstub::HandshakeMessageBytes(htCertificateRequest, body);
    THandshakeMessage message(request, 0);
    if (k.Code != seSuccess) {
      tlstest::ExpectKqCode([&] { Service(*c).ReadCertificateRequest(message); }, k.Code);
      continue;
    }
    const std::unique_ptr<TKqDistinguishedNameList> names = Service(*c).ReadCertificateRequest(message);
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(names->GetCount(), static_cast<int>(k.Expected.size()));
    for (size_t i = 0; i < k.Expected.size(); ++i) EXPECT_EQ(names->GetName(static_cast<int>(i))->Encode(), k.Expected[i]);
  }
}

// The alert a case does not check.
constexpr int kAnyAlert = -2;

struct ScriptCase {
  const char* Name;
  ScriptedServer::TAnswer Answer;
  TKqErrorCode Code;
  int Alert = kAnyAlert;  // the description the client sends
  bool Psk = false;       // a TLS 1.3 ticket is offered
};

// Each ServerHello and HelloRetryRequest the client must refuse, with the
// alert it sends; the HelloRetryRequest rules of RFC 8446 4.1.4 among them.
TEST_F(Tls13ClientHandshake, ScriptedServerHellosAreRefused) {
  TBytes renegotiation, grease, psk;
  PutExtension(renegotiation, 0xFF01, {0});
  PutExtension(grease, 0x2A2A, {});
  PutExtension(psk, 41, {0, 0});
  const ScriptCase cases[] = {
      {"SecondRetry",
       [](int Hello, const TBytes& Id) { return ServerHelloRecord(Id, Hello == 0 ? 0x0017 : 0x0018); },
       seUnexpectedPacketType, 10},
      // A retry for the group our share already has.
      {"RetryForTheSharedGroup", [](int, const TBytes& Id) { return ServerHelloRecord(Id, 0x001D); },
       seVerifyKeyExAlgFailed, 47},
      // A retry for a group we did not offer.
      {"RetryForAnUnofferedGroup", [](int, const TBytes& Id) { return ServerHelloRecord(Id, 0x0019); },
       seVerifyKeyExAlgFailed, 47},
      // Neither a group nor a cookie: the second hello would be the first.
      {"RetryChangingNothing",
       [](int, const TBytes& Id) {
         TBytes extensions;
         PutExtension(extensions, 43, {3, 4});
         return HelloRecord(kRetryRandom, Id, 0x1301, extensions);
       },
       seVerifyKeyExAlgFailed, 47},
      // A retry never selects a PSK, even one that was offered.
      {"RetryWithPreSharedKey", [&](int, const TBytes& Id) { return ServerHelloRecord(Id, 0x0017, {}, psk); },
       seWrongExtensionData, 47, true},
      {"RetryForAnUnofferedSuite",
       [](int, const TBytes& Id) { return ServerHelloRecord(Id, 0x0017, {}, {}, 0x1304); }, seVerifyEncAlgFailed,
       47},
      {"RetryForATls12Suite", [](int, const TBytes& Id) { return ServerHelloRecord(Id, 0x0017, {}, {}, 0xC02F); },
       seVerifyEncAlgFailed, 47},
      {"SuiteChangedAfterRetry",
       [](int Hello, const TBytes& Id) {
         return Hello == 0 ? ServerHelloRecord(Id, 0x0017) : ServerHelloRecord(Id, 0, {}, {}, 0x1302);
       },
       seVerifyEncAlgFailed, 47},
      // The hello answering a retried one stays at TLS 1.3.
      {"Tls12AfterRetry",
       [&](int Hello, const TBytes& Id) {
         return Hello == 0 ? ServerHelloRecord(Id, 0x0017) : HelloRecord(kPlainRandom, Id, 0xC02F, renegotiation);
       },
       seNotAgreeOnProtocol, 47},
      {"WrongSessionIdEcho", [](int, const TBytes&) { return ServerHelloRecord(TBytes(32, 7), 0); },
       seIllegalSessionIDParameter, 47},
      {"RenegotiationInfo", [&](int, const TBytes& Id) { return ServerHelloRecord(Id, 0, {}, renegotiation); },
       seRenegotiationDenied, 47},
      {"Grease", [&](int, const TBytes& Id) { return ServerHelloRecord(Id, 0, grease); }, seUnsupportedExtension},
  };
  // A TLS 1.3 session with a ticket, for the cases that offer a PSK.
  TKqSSLSessionInfo saved;
  {
    OpenSslServer server(KeyKind::Rsa, {"-naccept", "1", "-rev", "-tls1_3"});
    ASSERT_TRUE(server.Started());
    RawSocket socket(server.Port());
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    ConnectAndPing(*c);
    ASSERT_GT(c->SessionInfo().Tickets().Count(), 0);
    saved.Assign(&c->SessionInfo());
  }
  for (const ScriptCase& k : cases) {
    SCOPED_TRACE(k.Name);
    Options.SessionInfo = k.Psk ? &saved : nullptr;
    ScriptedServer server(k.Answer);
    {
      RawSocket socket(server.Port());
      ASSERT_TRUE(socket.Open());
      auto c = Make(socket);
      tlstest::ExpectKqCode([&] { c->Connect(); }, k.Code);
    }
    server.Finish();
    ASSERT_FALSE(server.Hellos().empty());
    EXPECT_EQ(Has(ExtensionTypes(server.Hellos()[0]), 41), k.Psk);
    if (k.Alert != kAnyAlert) {
      EXPECT_EQ(server.Alert(), k.Alert);
    }
  }
}

// A retry carrying only a cookie changes the second hello by the cookie
// alone: the same random, session id and shares, the cookie echoed.
TEST_F(Tls13ClientHandshake, RetryWithOnlyACookieResendsTheSharesWithTheCookie) {
  const TBytes cookie{0, 6, 'c', 'o', 'o', 'k', 'i', 'e'};
  ScriptedServer server([&](int Hello, const TBytes& Id) {
    if (Hello > 0) return TBytes{21, 3, 3, 0, 2, 2, 40};
    TBytes extensions;
    PutExtension(extensions, 43, {3, 4});
    PutExtension(extensions, 44, cookie);
    return HelloRecord(kRetryRandom, Id, 0x1301, extensions);
  });
  {
    RawSocket socket(server.Port());
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    // The server ends it with handshake_failure after the second hello.
    EXPECT_THROW(c->Connect(), EKqError);
  }
  server.Finish();
  ASSERT_EQ(server.Hellos().size(), 2u);
  const TBytes& first = server.Hellos()[0];
  const TBytes& second = server.Hellos()[1];
  // Message header and version, then the random and the session id.
  const auto randomAndId = [](const TBytes& Hello) { return TBytes(Hello.begin() + 6, Hello.begin() + 6 + 32 + 33); };
  EXPECT_EQ(randomAndId(second), randomAndId(first));
  const auto extension = [](const TBytes& Hello, uint16_t Type) {
    for (const auto& [type, data] : HelloExtensions(Hello))
      if (type == Type) return data;
    return TBytes();
  };
  EXPECT_TRUE(extension(first, 44).empty());
  EXPECT_EQ(extension(second, 44), cookie);
  ASSERT_FALSE(extension(first, 51).empty());
  EXPECT_EQ(extension(second, 51), extension(first, 51));
  EXPECT_EQ(server.Alert(), -1) << "the client answered the retry";
}

}  // namespace
}  // namespace tavrin

// The client handshake layer against real servers and against its own
// checks: what the ClientHello offers by default, full handshakes with
// openssl s_server carrying 1 MB each way, resumption by ticket and by
// session id as s_server reports it, renegotiation, client certificates,
// and the certificate decisions end to end.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto_library.h"
#include "pki/pki_library.h"
#include "pki/x509/kq_certificate.h"
#include "tls/secure_controller.h"
#include "tls/tls_client_handshake.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls/tls_record_layer.h"
#include "tls/tls_session.h"
#include "source_dir.h"
#include "tls_peer.h"
#include "vio/receive_buffer.h"
#include "tls_test_util.h"
#include "tls_client_fixture.h"

namespace tavrin {
namespace {

using tlspeer::KeyKind;
using tlspeer::OpenSslServer;
using tlstest::ExpectKqCode;

using namespace clienttest;

// The types of the ClientHello's extensions, in order.
std::vector<uint16_t> ExtensionTypes(const TBytes& Hello, TBytes* Groups) {
  // The bytes begin with the handshake header, a type and a three-byte length, and the message
  // object starts reading behind it. The steps below pass over the version and random, then the
  // session id, the cipher suites and the compression methods, each by its own length prefix: one
  // byte, two bytes and one byte.
  THandshakeMessage m(Hello, 0);
  m.Skip(2 + 32);
  m.Skip(m.ReadInt8());
  m.Skip(m.ReadInt16());
  m.Skip(m.ReadInt8());
  std::vector<uint16_t> types;
  // A hello may end after the compression methods. No extension block then means an empty list,
  // and reading a block length would run past the end.
  if (m.Remaining() == 0) return types;
  const int32_t end = m.GetPosition() + 2 + m.ReadInt16();
  while (m.GetPosition() < end) {
    const uint16_t type = m.ReadInt16();
    const uint16_t length = m.ReadInt16();
    TBytes body;
    // Reading the body also moves the position to the next extension, so this has to happen for
    // the types nobody asks about too.
    m.ReadBytes(body, length);
    // Type 10 is supported_groups. The body is kept whole, including its own two-byte list length,
    // so the first group sits at bytes 2 and 3.
    if (type == 10 && Groups) *Groups = body;
    // GREASE values differ from hello to hello, so each one is reported as 0x0A0A. A test can then
    // look for that single value.
    types.push_back(IsGreaseValue(type) ? 0x0A0A : type);
  }
  return types;
}

bool Has(const std::vector<uint16_t>& Types, uint16_t Type) {
  return std::find(Types.begin(), Types.end(), Type) != Types.end();
}

// ---------------------------------------------------------------------------
// ClientHello

TEST_F(ClientHandshake, HelloCarriesCurvesOnlyForEcdheSuites) {
  // Curves states whether supported_groups, ec_point_formats and a GREASE extension are expected.
  // All three must come and go together with the ECDHE suites.
  struct Case {
    const char* Name;
    TKqSSLCipherAlgorithmArray Suites;
    bool Curves;
  };
  const Case cases[] = {
      {"RsaOnly", {caRSA_AES_128_GCM_SHA256, caRSA_AES_128_CBC_SHA, caDHE_RSA_AES_128_GCM_SHA256}, false},
      {"WithEcdhe", {caRSA_AES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    Options.CipherAlgorithms = k.Suites;
    // No server stands behind this relay: it gets 0 where other tests pass a server's port. It
    // only records what the client sends, so Connect has to end in seConnectionClosed.
    tlspeer::RecordRelay capture(0);
    RawSocket socket(capture.Port());
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    ExpectKqCode([&] { c->Connect(); }, seConnectionClosed);
    // The relay works alongside the test, so the hello is fetched only after the wait says it has
    // been captured.
    ASSERT_TRUE(capture.WaitClientHandshake());
    TBytes groups;
    const TBytes hello = capture.FirstClientHandshake();
    const std::vector<uint16_t> types = ExtensionTypes(hello, &groups);
    // 10 is supported_groups and 11 is ec_point_formats. The DHE suite in the first case must not
    // bring them in, since it uses no curve.
    EXPECT_EQ(Has(types, 10), k.Curves);
    EXPECT_EQ(Has(types, 11), k.Curves);
    EXPECT_EQ(Has(types, 0x0A0A), k.Curves);
    EXPECT_FALSE(Has(types, 51));  // key_share
    // Signature algorithms (13), renegotiation_info (0xFF01) and extended_master_secret (23) are
    // the three extensions SetUp adds, and they go out whatever the suites are.
    EXPECT_TRUE(Has(types, 13) && Has(types, 0xFF01) && Has(types, 23));
    if (k.Curves) {
      // GREASE first, then x25519, secp256r1, secp384r1: no FFDHE, no
      // binary or seldom-used curves.
      ASSERT_EQ(groups.size(), 2u + 8u);
      // Ten bytes are a two-byte list length and four groups of two bytes. Bytes 2 and 3 are
      // therefore the first group, and the fixed curves start at byte 4.
      EXPECT_TRUE(IsGreaseValue(static_cast<uint16_t>(groups[2] << 8 | groups[3])));
      EXPECT_EQ(TBytes(groups.begin() + 4, groups.end()), (TBytes{0x00, 0x1D, 0x00, 0x17, 0x00, 0x18}));
    }
  }
}

TEST_F(ClientHandshake, NoSuiteForTheProtocolsFailsBeforeSending) {
  // TLS 1.3 suites only, under TLS 1.2 and older.
  Options.CipherAlgorithms = {caAES_128_GCM_SHA256, caCHACHA20_POLY1305_SHA256};
  tlspeer::RecordRelay capture(0);
  RawSocket socket(capture.Port());
  ASSERT_TRUE(socket.Open());
  auto c = Make(socket);
  ExpectKqCode([&] { c->Connect(); }, seInvalidCipherAlgorithm);
  // Sends counts the calls of the send callback, so zero shows that the suite check ran before any
  // record, even an alert, was written.
  EXPECT_EQ(socket.Sends, 0);
}

TEST_F(ClientHandshake, MissingExtensionListIsRefused) {
  Options.CipherAlgorithms = {caECDHE_RSA_AES_128_GCM_SHA256};
  // SetUp has pointed this at the fixture's list. Clearing it must come before Make, which builds
  // the controller from Options.
  Options.ClientHelloExtensions = nullptr;
  tlspeer::RecordRelay capture(0);
  RawSocket socket(capture.Port());
  auto c = Make(socket);
  ExpectKqCode([&] { c->Connect(); }, seInvalidInputArgs);
  EXPECT_EQ(socket.Sends, 0);
}

// ---------------------------------------------------------------------------
// Full handshakes against openssl s_server

struct SuiteCase {
  const char* Name;
  // The key type has to match the suite's authentication: the ECDSA suite needs the P-256
  // certificate, the others an RSA one.
  KeyKind Kind;
  // Used twice: to pin s_server to one version and as the version the session must report. The
  // client itself keeps offering TLS 1.0 to 1.2.
  TKqSSLProtocol Protocol;
  TKqSSLCipherAlgorithm Suite;
  const char* Cipher;  // the server's
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// its messages instead of a dump of the struct's bytes.
void PrintTo(const SuiteCase& c, std::ostream* os) { *os << c.Name; }

// Each row leaves the server a single cipher, so the suite that must come out is known in advance.
// The @SECLEVEL=0 suffix is there for the TLS 1.0 and 1.1 rows, since newer OpenSSL releases
// refuse those versions at higher security levels.
const SuiteCase kSuites[] = {
    {"EcdheRsaAes128Gcm", KeyKind::Rsa, spTls12, caECDHE_RSA_AES_128_GCM_SHA256, "ECDHE-RSA-AES128-GCM-SHA256"},
    {"RsaAes128Sha", KeyKind::Rsa, spTls12, caRSA_AES_128_CBC_SHA, "AES128-SHA"},
    {"DheRsaAes128Gcm", KeyKind::Rsa, spTls12, caDHE_RSA_AES_128_GCM_SHA256, "DHE-RSA-AES128-GCM-SHA256"},
    {"EcdheRsaAes256Gcm", KeyKind::Rsa, spTls12, caECDHE_RSA_AES_256_GCM_SHA384, "ECDHE-RSA-AES256-GCM-SHA384"},
    {"EcdheRsaChacha", KeyKind::Rsa, spTls12, caECDHE_RSA_CHACHA20_POLY1305_SHA256, "ECDHE-RSA-CHACHA20-POLY1305"},
    {"EcdheEcdsaAes128Gcm", KeyKind::P256, spTls12, caECDHE_ECDSA_AES_128_GCM_SHA256,
     "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"Tls11EcdheRsaAes128Sha", KeyKind::Rsa, spTls11, caECDHE_RSA_AES_128_CBC_SHA,
     "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"},
    {"Tls10RsaAes256Sha", KeyKind::Rsa, spTls1, caRSA_AES_256_CBC_SHA, "AES256-SHA:@SECLEVEL=0"},
};

// TEST_P needs a class that is both the fixture and a source of parameters. GoogleTest builds a
// fresh object for each row, so changes to Options or Hello in one case don't reach the next.
class ClientHandshakeSuite : public ClientHandshake, public ::testing::WithParamInterface<SuiteCase> {};

// Every protocol other than TLS 1.0 and 1.1 falls through to -tls1_2. A TLS 1.3 row in the table
// would need a branch of its own here.
std::string VersionFlag(TKqSSLProtocol Protocol) {
  return Protocol == spTls1 ? "-tls1" : Protocol == spTls11 ? "-tls1_1" : "-tls1_2";
}

TEST_P(ClientHandshakeSuite, OpenSslEchoesAMegabyte) {
  const SuiteCase& s = GetParam();
  // With -rev the server sends each line back reversed, which is what EchoMegabyte checks, and
  // -naccept 1 makes it exit after one connection.
  std::vector<std::string> args{"-naccept", "1", "-rev", VersionFlag(s.Protocol), "-cipher", s.Cipher};
  if (s.Suite == caDHE_RSA_AES_128_GCM_SHA256) {
    const std::string dh = tlspeer::ScratchPath() + "/dh2048.pem";
    // Generating 2048-bit parameters is slow, so the file stays in the scratch directory and is
    // made only when it is absent or empty.
    tlstest::RunOracle("test -s '" + dh + "' || openssl dhparam -out '" + dh + "' 2048 2>/dev/null");
    args.insert(args.end(), {"-dhparam", dh});
  }
  OpenSslServer server(s.Kind, args);
  ASSERT_TRUE(server.Started());
  // No root is configured in this test, which is about suites and versions. The certificate
  // decision has tests of its own below.
  Options.TrustServerCertificate = true;
  // The other suites stay offered: the server's choice must be taken.
  Options.CipherAlgorithms = {s.Suite, caECDHE_RSA_AES_256_GCM_SHA384, caRSA_AES_128_GCM_SHA256};
  RawSocket socket(server.Port());
  ASSERT_TRUE(socket.Open());
  auto c = Make(socket);
  c->Connect();
  // The server was started with this one cipher, so any other value would mean the client recorded
  // its own preference rather than the ServerHello's choice.
  EXPECT_EQ(c->SessionInfo().CipherAlgorithm, s.Suite);
  EXPECT_EQ(c->SessionInfo().Protocol, s.Protocol);
  EXPECT_NE(c->RemoteCertificate(), nullptr);
  // The 1024 lines of 1024 bytes take the record counters and both directions' keys well past the
  // first record, which a single short line would not do.
  EchoMegabyte(*c);
}

// The lambda turns the row's Name into the last part of the test name. GoogleTest requires such
// names to be unique and to hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(OpenSsl, ClientHandshakeSuite, ::testing::ValuesIn(kSuites),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// ---------------------------------------------------------------------------
// The certificate decision end to end

struct TrustCase {
  const char* Name;
  bool WrongName;    // the server sends the leaf for wrong.example
  bool TrustRoot;    // the run's root is the anchor
  bool TrustServer;  // TrustServerCertificate
  TKqErrorCode Code;  // seSuccess: the handshake completes
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.Name; }

// Each failing row breaks one thing only: WrongHostName keeps the trusted root, and UnknownRoot
// keeps the right name. The last row has a wrong name and no root at all, and still connects,
// because TrustServerCertificate sets both checks aside.
const TrustCase kTrustCases[] = {
    {"TrustedRoot", false, true, false, seSuccess},
    {"WrongHostName", true, true, false, seInvalidSubjectName},
    {"UnknownRoot", false, false, false, seCertNotTrusted},
    {"TrustServerCertificate", true, false, true, seSuccess},
};

class ClientHandshakeTrust : public ClientHandshake, public ::testing::WithParamInterface<TrustCase> {};

// Connects C to s_server -rev: with Code seSuccess a line crosses;
// otherwise the handshake fails with Code (and Text, when given) and the
// fatal bad_certificate reaches the server.
void ExpectCertificateDecision(TSecureController& C, tlspeer::PeerProcess& Server, TKqErrorCode Code,
                               const char* Text = nullptr) {
  // A completed handshake is not enough: the line has to come back reversed, which shows that both
  // sides hold the same keys.
  if (Code == seSuccess) {
    C.Connect();
    Send(C, "ping\n");
    EXPECT_EQ(ReadExactly(C, 5), "gnip\n");
    return;
  }
  try {
    C.Connect();
    // Reached only when Connect returned although a failure was expected. Only EKqAlertError is
    // caught here, so any other type of exception leaves the function and fails the test.
    ADD_FAILURE() << "connected";
  } catch (const EKqAlertError& e) {
    EXPECT_EQ(e.ErrorCode, Code) << e.Message();
    if (Text) {
      EXPECT_EQ(e.Message(), Text);
    }
  }
  // The server runs with -naccept 1 and exits once this connection has failed. Waiting for that
  // first means its log is complete when the alert text is searched for.
  Server.WaitExit();
  EXPECT_NE(Server.Log().find("bad certificate"), std::string::npos) << Server.Log();
}

TEST_P(ClientHandshakeTrust, OpenSslServerCertificate) {
  const TrustCase& k = GetParam();
  const tlspeer::CertificateSet& certs = tlspeer::Certificates(KeyKind::Rsa);
  const int port = tlspeer::FreePort();
  // The server sends the intermediate through -cert_chain, so a client that holds only the root
  // can build the path. Both certificates are used with the same LeafKey; the rows differ in the
  // certificate sent, not in the key.
  tlspeer::PeerProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept",
                               "1", "-rev", "-tls1_2", "-cert", k.WrongName ? certs.WrongNameChain : certs.LeafChain,
                               "-key", certs.LeafKey, "-cert_chain", certs.IntermediateCert},
                              tlspeer::ScratchPath() + "/trust_" + k.Name + ".log");
  // The port was only picked, not bound, so connecting before the server listens would be refused.
  ASSERT_TRUE(server.WaitListening(port)) << server.Log();
  if (k.TrustRoot) TrustRoot(KeyKind::Rsa);
  // TrustRoot sets the same name, but it is not called in each case. Setting it here keeps the
  // name right for UnknownRoot, which must fail on trust and not on the host.
  Options.ServerHostName = "localhost";
  Options.TrustServerCertificate = k.TrustServer;
  Options.CipherAlgorithms = {caECDHE_RSA_AES_128_GCM_SHA256};
  RawSocket socket(port);
  ASSERT_TRUE(socket.Open());
  auto c = Make(socket);
  ExpectCertificateDecision(*c, server, k.Code);
}

INSTANTIATE_TEST_SUITE_P(OpenSsl, ClientHandshakeTrust, ::testing::ValuesIn(kTrustCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The key usage a leaf needs depends on what its key does in the handshake
// (RFC 5280 4.2.1.3, RFC 5246 7.4.2): RSA key transport enciphers the
// premaster secret, every other suite and TLS 1.3 have the key sign.

struct KeyUsageCase {
  const char* Name;
  // This text goes unchanged into the OpenSSL extension file, so it has to be written in OpenSSL's
  // own keyUsage syntax.
  const char* Usage;  // the leaf's keyUsage extension
  TKqSSLProtocol Protocol;
  TKqSSLCipherAlgorithm Suite;
  TKqErrorCode Code;  // seSuccess: the handshake completes
};

void PrintTo(const KeyUsageCase& c, std::ostream* os) { *os << c.Name; }

// Both usages are tried where they fit and where they don't. A keyEncipherment leaf passes under
// caRSA_AES_128_GCM_SHA256 but fails under ECDHE and TLS 1.3, where its key would sign. A
// digitalSignature leaf shows the reverse.
const KeyUsageCase kKeyUsageCases[] = {
    {"KeyEnciphermentUnderRsaKeyTransport", "keyEncipherment", spTls12, caRSA_AES_128_GCM_SHA256, seSuccess},
    {"KeyEnciphermentUnderEcdheRsa", "keyEncipherment", spTls12, caECDHE_RSA_AES_128_GCM_SHA256,
     seCertKeyUsageNotValid},
    {"KeyEnciphermentUnderTls13", "keyEncipherment", spTls13, caAES_128_GCM_SHA256, seCertKeyUsageNotValid},
    {"DigitalSignatureUnderEcdheRsa", "digitalSignature", spTls12, caECDHE_RSA_AES_128_GCM_SHA256, seSuccess},
    {"DigitalSignatureUnderRsaKeyTransport", "digitalSignature", spTls12, caRSA_AES_128_GCM_SHA256,
     seCertKeyUsageNotValid},
};

class ClientHandshakeKeyUsage : public ClientHandshake, public ::testing::WithParamInterface<KeyUsageCase> {};

TEST_P(ClientHandshakeKeyUsage, OpenSslServerCertificate) {
  const KeyUsageCase& k = GetParam();
  const tlspeer::CertificateSet& certs = tlspeer::Certificates(KeyKind::Rsa);
  // The run's RSA leaf key under a leaf of its own, issued by the run's
  // intermediate with the case's key usage.
  const std::string base = tlspeer::ScratchPath() + "/usage_" + k.Name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The
  // openssl command below can therefore read the complete file.
  std::ofstream(base + ".ext") << "basicConstraints=critical,CA:false\nkeyUsage=critical," << k.Usage
                               << "\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost\n";
  // The request is signed with the existing leaf key and then issued by the intermediate. The new
  // certificate thus fits the key s_server is started with, and its extensions come from the .ext
  // file.
  tlstest::RunOracle("openssl req -new -key '" + certs.LeafKey + "' -subj /CN=localhost -out '" + base +
                     ".csr' && openssl x509 -req -in '" + base + ".csr' -CA '" + certs.IntermediateCert +
                     "' -CAkey '" + certs.IntermediateKey + "' -CAcreateserial -days 30 -extfile '" + base +
                     ".ext' -out '" + base + ".crt' 2>/dev/null");
  const int port = tlspeer::FreePort();
  // The server is held to the case's version, since the same leaf can be valid in one version and
  // refused in another.
  tlspeer::PeerProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept",
                               "1", "-rev", k.Protocol == spTls13 ? "-tls1_3" : "-tls1_2", "-cert", base + ".crt",
                               "-key", certs.LeafKey, "-cert_chain", certs.IntermediateCert},
                              base + ".log");
  ASSERT_TRUE(server.WaitListening(port)) << server.Log();
  // With a trusted root and the right host name, the key usage is the one thing left for the
  // client to object to.
  TrustRoot(KeyKind::Rsa);
  // SetUp enables TLS 1.0 to 1.2 only, so the TLS 1.3 row depends on this line. Offering a single
  // version also keeps each row on the key use it names.
  Options.Protocols = TKqSSLProtocols{k.Protocol};
  Options.CipherAlgorithms = {k.Suite};
  RawSocket socket(port);
  ASSERT_TRUE(socket.Open());
  auto c = Make(socket);
  // The text is compared only when the handshake fails; for the seSuccess rows it has no effect.
  ExpectCertificateDecision(*c, server, k.Code, "The certificate key usage extension is not valid");
  if (k.Code == seSuccess) {
    EXPECT_EQ(c->SessionInfo().CipherAlgorithm, k.Suite);
  }
}

INSTANTIATE_TEST_SUITE_P(OpenSsl, ClientHandshakeKeyUsage, ::testing::ValuesIn(kKeyUsageCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// Versions: what the hello can negotiate, not what is enabled

// TLS 1.3 is enabled but no TLS 1.3 suite is offered: the hello offers TLS
// 1.2 alone (no supported_versions), and s_server, which can do TLS 1.3,
// answers TLS 1.2 with the "DOWNGRD" sentinel in its random, which this
// client takes.
TEST_F(ClientHandshake, Tls12SuitesWithTls13EnabledConnectToATls13Server) {
  // Without a version flag s_server is free to use TLS 1.3, which is what makes it put the
  // downgrade sentinel in a TLS 1.2 answer.
  OpenSslServer server(KeyKind::Rsa, {"-naccept", "1", "-rev"});
  ASSERT_TRUE(server.Started());
  tlspeer::RecordRelay relay(server.Port());
  Options.Protocols = TKqSSLProtocols{spTls12, spTls13};
  Options.TrustServerCertificate = true;
  Options.CipherAlgorithms = {caECDHE_RSA_AES_128_GCM_SHA256, caRSA_AES_128_GCM_SHA256};
  {
    // The inner scope destroys the controller and closes the socket before the relay's records are
    // read below.
    RawSocket socket(relay.Port());
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    c->Connect();
    EXPECT_EQ(c->SessionInfo().Protocol, spTls12);
    Send(*c, "ping\n");
    EXPECT_EQ(ReadExactly(*c, 5), "gnip\n");
  }
  // The second argument selects the direction: true gives the client's handshake bytes, false,
  // further down, the server's.
  const TBytes hello = tlspeer::HandshakeBytes(relay.Records(), true);
  TTLSHelloExtensions offered;
  ASSERT_GT(hello.size(), 6u);
  // Bytes 0 to 3 are the type and the length, so the version is at 4 and 5. TLS 1.3 hellos carry
  // 0x0303 here as well, which is why the absence of supported_versions has to be checked
  // separately.
  EXPECT_EQ(hello[4] << 8 | hello[5], 0x0303);
  {
    THandshakeMessage m(hello, 0);
    m.ReadInt16();
    m.Skip(32);
    // Session id, cipher suites and compression methods are passed over by their length prefixes,
    // which leaves the reader at the extension block.
    m.Skip(m.ReadInt8());
    m.Skip(m.ReadInt16());
    m.Skip(m.ReadInt8());
    TTLSHelloExtensions::ReadExtensions(offered, m, ceServer);
  }
  EXPECT_EQ(offered.Find<TTLSSupportedVersionsExtension>(), nullptr);
  const TBytes answer = tlspeer::HandshakeBytes(relay.Records(), false);
  // Four header bytes, two of version and 32 of random make 38, so the comparison of the random's
  // end below stays within the answer.
  ASSERT_GT(answer.size(), 38u);
  ASSERT_EQ(answer[0], htServerHello);
  // The random starts at offset 6 and the sentinel is its last eight bytes, offsets 30 to 37. The
  // final 1 is the value for TLS 1.2; a server settling for TLS 1.1 or older ends in 0.
  EXPECT_EQ(TBytes(answer.begin() + 6 + 24, answer.begin() + 6 + 32), (TBytes{'D', 'O', 'W', 'N', 'G', 'R', 'D', 1}));
}

// A relay that rewrites s_server's ServerHello version to one no hello
// offers (0x7f7f): the client answers protocol_version (70) with nothing
// of its flight before it, whether its hello offered TLS 1.3 or not.
TEST_F(ClientHandshake, UnofferedServerHelloVersionGetsProtocolVersion) {
  const std::pair<const char*, std::vector<TKqSSLCipherAlgorithm>> cases[] = {
      {"Tls12Suites", {caECDHE_RSA_AES_128_GCM_SHA256}},
      {"Tls13Suite", {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256}},
  };
  for (const auto& [name, suites] : cases) {
    SCOPED_TRACE(name);
    // Each round needs its own server, since -naccept 1 ends it after one connection. The relay is
    // started second because it is given the server's port.
    OpenSslServer server(KeyKind::Rsa, {"-naccept", "1", "-rev"});
    ASSERT_TRUE(server.Started());
    const int port = tlspeer::FreePort();
    tlspeer::PeerProcess relay({"/usr/bin/python3", testing::SourceDir() + "/tests/tls/version_rewrite_relay.py",
                                std::to_string(server.Port()), std::to_string(port), "7f7f"},
                               tlspeer::ScratchPath() + "/version_rewrite_" + name + ".log");
    ASSERT_TRUE(relay.WaitListening(port)) << relay.Log();
    // TLS 1.3 is enabled in both rounds, but only the second lists a TLS 1.3 suite, so only that
    // hello offers the version.
    Options.Protocols = TKqSSLProtocols{spTls12, spTls13};
    Options.TrustServerCertificate = true;
    Options.CipherAlgorithms = suites;
    {
      RawSocket socket(port);
      ASSERT_TRUE(socket.Open());
      auto c = Make(socket);
      try {
        c->Connect();
        ADD_FAILURE() << "connected";
      } catch (const EKqAlertError& e) {
        EXPECT_EQ(e.ErrorCode, seNotAgreeOnProtocol) << e.Message();
      }
    }
    EXPECT_EQ(relay.WaitExit(), 0) << relay.Log();
    // The alert is the first and only record after the ServerHello.
    EXPECT_EQ(relay.Log().find("client record: "), relay.Log().find("client record: 21"));
    // Level 2 is fatal and description 70 is protocol_version.
    EXPECT_NE(relay.Log().find("client alert: 2 70\n"), std::string::npos) << relay.Log();
    // Type 22 is a handshake record and type 20 a ChangeCipherSpec. Either would mean the client
    // had gone on with its flight before it looked at the version.
    EXPECT_EQ(relay.Log().find("client record: 22"), std::string::npos) << relay.Log();
    EXPECT_EQ(relay.Log().find("client record: 20"), std::string::npos) << relay.Log();
  }
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// ---------------------------------------------------------------------------
// Resumption

struct ResumeCase {
  const char* Name;
  // In both rows the server is the same but for -no_ticket, which leaves the session id as the
  // only way to resume.
  bool Ticket;  // session_ticket offered; otherwise the server issues none
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.Name; }

class ClientHandshakeResume : public ClientHandshake, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ClientHandshakeResume, SecondConnectionIsReused) {
  const ResumeCase& k = GetParam();
  // Two connections are accepted, one to create the session and one to resume it. With -www the
  // server reports in its page whether the session was new or reused.
  std::vector<std::string> args{"-naccept", "2", "-www", "-tls1_2"};
  if (!k.Ticket) args.push_back("-no_ticket");
  OpenSslServer server(KeyKind::Rsa, args);
  ASSERT_TRUE(server.Started());
  Options.TrustServerCertificate = true;
  Options.CipherAlgorithms = {caECDHE_RSA_AES_128_GCM_SHA256, caRSA_AES_128_CBC_SHA};
  // The extension goes into the fixture's list, which both connections use, so the second hello
  // can carry the ticket the first one received.
  if (k.Ticket) Hello.Add(std::make_unique<TTLSSessionTicketExtension>());

  // Declared outside the block because Options points at it during the second connection, after
  // the first controller is gone.
  TKqSSLSessionInfo saved;
  {
    RawSocket socket(server.Port());
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    c->Connect();
    // StatusPage reads until the server ends the connection, so this controller is finished with
    // when the page is checked.
    EXPECT_NE(StatusPage(*c).find("New, TLSv1.2"), std::string::npos);
    ASSERT_TRUE(c->SessionInfo().GetValid());
    // In TLS 1.2 the ticket arrives before the server's Finished, so it is already stored when
    // Connect returns.
    EXPECT_EQ(c->SessionInfo().Tickets().Count(), k.Ticket ? 1 : 0);
    // With a ticket coming, the server names no session id.
    if (!k.Ticket) {
      EXPECT_FALSE(c->SessionInfo().SessionId.empty());
    }
    // This must run before the block ends, since the session info is reached through the
    // controller that is destroyed there.
    saved.Assign(&c->SessionInfo());
  }
  // Has to be set before Make, which passes Options to the new controller. Without it the second
  // handshake would be a full one.
  Options.SessionInfo = &saved;
  RawSocket socket(server.Port());
  ASSERT_TRUE(socket.Open());
  auto c = Make(socket);
  c->Connect();
  // The client's own view of the short handshake. The page below gives the server's, and
  // resumption counts only when the two agree.
  EXPECT_TRUE(Layer(*c).Abbreviated);
  const std::string page = StatusPage(*c);
  EXPECT_NE(page.find("Reused, TLSv1.2"), std::string::npos) << page.substr(0, 400);
}

INSTANTIATE_TEST_SUITE_P(OpenSsl, ClientHandshakeResume,
                         ::testing::Values(ResumeCase{"ByTicket", true}, ResumeCase{"BySessionId", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// ---------------------------------------------------------------------------
// Client certificates and renegotiation

TEST_F(ClientHandshake, ClientCertificateIsAcceptedByOpenSsl) {
  // The capital -Verify makes a client certificate mandatory. The client sends its leaf alone, so
  // the -CAfile has to hold the intermediate as well as the root.
  OpenSslServer server(KeyKind::Rsa,
                       {"-naccept", "1", "-rev", "-tls1_2", "-Verify", "1", "-CAfile", ClientCaFile(KeyKind::Rsa)});
  ASSERT_TRUE(server.Started());
  Options.TrustServerCertificate = true;
  Options.CipherAlgorithms = {caECDHE_RSA_AES_128_GCM_SHA256};
  int requests = 0;
  // The callback runs inside Connect while the client prepares its answer. It captures the local
  // counter by reference, which holds because the counter outlives the controller.
  Options.OnCertificateRequest = [&](const TKqDistinguishedNameList* Acceptable, TKqCertificateList& Own) {
    ++requests;
    EXPECT_NE(Acceptable, nullptr);
    Own.Add(tlspeer::LeafWithKey(KeyKind::Rsa), false);
  };
  RawSocket socket(server.Port());
  ASSERT_TRUE(socket.Open());
  auto c = Make(socket);
  c->Connect();
  // Exactly one call is expected: a second one would ask the application for its certificate twice
  // in one handshake.
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(Layer(*c).GetCertificateRequested());
  const std::string ping = "ping\n";
  Send(*c, ping);
  EXPECT_EQ(ReadExactly(*c, 5), "gnip\n");
}

// A TLS 1.2 connection to s_server whose "R" has run: a HelloRequest, and
// a CertificateRequest in the new handshake, answered with an empty
// Certificate. The HelloRequest waits on the socket, unread.
class ClientRenegotiation : public ClientHandshake {
 protected:
  void ConnectAndRequest() {
    // Started without -rev, so s_server takes commands on its input and prints what it receives.
    // WriteInput and WaitForOutput rely on that.
    Server = std::make_unique<OpenSslServer>(KeyKind::Rsa, std::vector<std::string>{"-naccept", "1", "-tls1_2"});
    ASSERT_TRUE(Server->Started());
    Socket = std::make_unique<RawSocket>(Server->Port());
    C = Connected(*Socket);
    // The pointer goes into the fixture's Hello list. The extension found there holds the
    // connection's renegotiation state, so the tests can watch a new handshake through it.
    Info = Hello.Find<TTLSRenegotiationIndicationExtension>();
    // Without the server's secure renegotiation answer the client refuses to renegotiate, and the
    // rest of these tests would have nothing to show.
    ASSERT_TRUE(Info->SecureRenegotiation);
    // A copy of the first handshake's verify data. A second handshake produces a different value,
    // and that change is how its completion is recognised.
    FirstFinished = Info->ClientVerifyData;
    Server->Process().WriteInput("R\n");
    // One command per read of its input: the next line goes once "R" ran,
    // which the HelloRequest waiting on the socket tells.
    ASSERT_TRUE(Socket->WaitReadable());
  }
  // Application data may pass between the flights of the new handshake:
  // lines go on until its Finished has been read (each read handles the
  // handshake records before the line).
  void ReadLinesUntilRenegotiated() {
    // Both conditions matter: the verify data shows that a new handshake took place, and the
    // handshaking flag shows that it is over. The limit of 50 lines turns a renegotiation that
    // never ends into a failed check rather than a hang.
    for (int k = 0; k < 50 && (Info->ClientVerifyData == FirstFinished || Layer(*C).GetHandshaking()); ++k) {
      Server->Process().WriteInput("line\n");
      // The read is what drives the renegotiation: the client handles incoming handshake records
      // only while it is asked for data.
      ASSERT_EQ(ReadExactly(*C, 5), "line\n");
    }
    EXPECT_NE(Info->ClientVerifyData, FirstFinished);
    EXPECT_FALSE(Layer(*C).GetHandshaking());
  }
  // Data flows on both ways.
  void ExchangeAfter() {
    Server->Process().WriteInput("second\n");
    EXPECT_EQ(ReadExactly(*C, 7), "second\n");
    const std::string back = "back\n";
    Send(*C, back);
    // s_server prints decrypted input to its output, so finding the word there proves that the
    // client's new write keys match the server's read keys.
    EXPECT_TRUE(WaitForOutput(Server->Process(), "back")) << Server->Process().Log();
  }

  // Members are destroyed in reverse order: the controller first, then the socket its callbacks
  // point to, then the server. Reordering these declarations could leave the controller with
  // callbacks into a destroyed socket.
  std::unique_ptr<OpenSslServer> Server;
  std::unique_ptr<RawSocket> Socket;
  std::unique_ptr<TSecureController> C;
  // Not owned. It points into Hello, a base class member, which is destroyed after the members
  // declared here.
  TTLSRenegotiationIndicationExtension* Info = nullptr;
  TBytes FirstFinished;
};

TEST_F(ClientRenegotiation, ServerRequestedRenegotiationCompletesAndDataFlowsOn) {
  ConnectAndRequest();
  // The HelloRequest comes before this line; the server's flight before
  // the next one, which it sends once the new handshake is done.
  Server->Process().WriteInput("after\n");
  // This read meets the waiting HelloRequest first, so the client starts its new handshake on the
  // way to the line.
  EXPECT_EQ(ReadExactly(*C, 6), "after\n");
  ReadLinesUntilRenegotiated();
  // The flag is still set once the handshake is over, so it marks a connection that has
  // renegotiated, not one that is doing so.
  EXPECT_TRUE(Info->Renegotiating);
  ExchangeAfter();
}

// The server's HelloRequest crosses our own renegotiating ClientHello: it
// arrives while we negotiate and is ignored (RFC 5246 7.4.1.1); the server
// answers our hello, and that one handshake completes.
TEST_F(ClientRenegotiation, HelloRequestDuringOwnRenegotiationIsIgnored) {
  ConnectAndRequest();
  // The count is taken after the first handshake, so the increase below can only come from the
  // renegotiating hello.
  const int sends = Socket->Sends;
  // Nothing has been read since the HelloRequest arrived, so the client starts on its own account
  // and meets the request only in the reads that follow.
  C->Renegotiate();
  EXPECT_GT(Socket->Sends, sends);
  ReadLinesUntilRenegotiated();
  ExchangeAfter();
  // s_server prints ERROR when a handshake fails. Its absence shows that the server did not take
  // the crossing messages for a protocol error.
  EXPECT_EQ(Server->Process().Log().find("ERROR"), std::string::npos) << Server->Process().Log();
}

TEST_F(ClientHandshake, ExplicitRenegotiationWithoutRfc5746IsRefusedBeforeSending) {
  OpenSslServer server(KeyKind::Rsa, {"-naccept", "1", "-rev", "-tls1_2"});
  ASSERT_TRUE(server.Started());
  // Removed before Connected builds the controller, so the hello goes out without
  // renegotiation_info and secure renegotiation is never agreed on.
  Hello.Remove<TTLSRenegotiationIndicationExtension>();
  RawSocket socket(server.Port());
  auto c = Connected(socket);
  const int sends = socket.Sends;
  ExpectKqCode([&] { c->Renegotiate(); }, seRenegotiationDenied);
  // The refusal must not cost the connection anything: no hello and no alert has gone out, and the
  // echo below still works.
  EXPECT_EQ(socket.Sends, sends);
  // The automatic rekey passes over the connection instead.
  Layer(*c).RequestRekey();
  // Were the request left pending, a later write or read could still try to renegotiate a
  // connection that doesn't allow it.
  EXPECT_FALSE(Layer(*c).GetRekeyPending());
  const std::string ping = "ping\n";
  Send(*c, ping);
  EXPECT_EQ(ReadExactly(*c, 5), "gnip\n");
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// ---------------------------------------------------------------------------
// Scripted server messages: plaintext records fed to a client record layer

TBytes HexBytes(const std::string& Hex) {
  TBytes out;
  // Two digits make one byte, and a single digit left at the end is dropped: "0A1B2" gives 0A 1B.
  // Anything but hex digits at the start of a pair makes std::stoi throw.
  for (size_t i = 0; i + 1 < Hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(Hex.substr(i, 2), nullptr, 16)));
  return out;
}

TBytes Message(uint8_t Type, const TBytes& Body) {
  // A handshake header is the type and a three-byte length, high byte first. A body of 300 bytes
  // gives 00 01 2C.
  TBytes out{Type, static_cast<uint8_t>(Body.size() >> 16), static_cast<uint8_t>(Body.size() >> 8),
             static_cast<uint8_t>(Body.size())};
  out.insert(out.end(), Body.begin(), Body.end());
  return out;
}

struct ServerHelloSpec {
  uint16_t Version = 0x0303;
  uint16_t Suite = 0x002F;  // AES128-SHA
  TBytes RandomTail;        // the last bytes of the random
  TBytes Extensions;        // the block's content
  // False leaves the block out entirely. True with empty Extensions writes a block of length zero,
  // which is a different message.
  bool WithExtensions = false;
};

TBytes ServerHelloBody(const ServerHelloSpec& S) {
  TBytes body{static_cast<uint8_t>(S.Version >> 8), static_cast<uint8_t>(S.Version)};
  TBytes random(32, 0x42);
  // The tail overwrites the end of the 32-byte random, so it must not be longer than that. The
  // eight-byte downgrade markers land on bytes 24 to 31.
  std::copy(S.RandomTail.begin(), S.RandomTail.end(), random.end() - static_cast<long>(S.RandomTail.size()));
  body.insert(body.end(), random.begin(), random.end());
  // A zero length stands for an empty session id; the zero after the suite selects null
  // compression.
  body.push_back(0);
  body.push_back(static_cast<uint8_t>(S.Suite >> 8));
  body.push_back(static_cast<uint8_t>(S.Suite));
  body.push_back(0);
  if (S.WithExtensions) {
    body.push_back(static_cast<uint8_t>(S.Extensions.size() >> 8));
    body.push_back(static_cast<uint8_t>(S.Extensions.size()));
    body.insert(body.end(), S.Extensions.begin(), S.Extensions.end());
  }
  return body;
}

// Drives the record layer directly, without a controller or a socket. Start has to run before
// Feed, since it creates the three objects and the hello that the server's messages are checked
// against.
class ScriptedServer : public ClientHandshake {
 protected:
  void Start(const std::vector<TKqSSLCipherAlgorithm>& Suites = {}) {
    Options.CipherAlgorithms = {caECDHE_RSA_AES_128_GCM_SHA256, caRSA_AES_128_CBC_SHA};
    // An empty list keeps the default pair above, one ECDHE suite and one with RSA key transport,
    // so a script can pick either key exchange through its ServerHello.
    if (!Suites.empty()) Options.CipherAlgorithms = Suites;
    Options.TrustServerCertificate = true;
    Records = std::make_unique<TRecordLayer>(Options, &CreateHandshakeLayer<TClientHandshakeLayer>);
    Incoming = std::make_unique<TRecordMessage>();
    Received = std::make_unique<TReceiveBuffer>(16384);
    // Protocols, suites and extensions must be in place by now: this call starts the handshake
    // with the settings as they are.
    Records->StartHandshake();
  }
  void Feed(const TBytes& Payload, uint8_t Type = 22) {
    // The record header is the type, version 3.3 and a two-byte length. The payload goes out as a
    // single record, so it has to keep to the record size limit.
    TBytes record{Type, 3, 3, static_cast<uint8_t>(Payload.size() >> 8), static_cast<uint8_t>(Payload.size())};
    record.insert(record.end(), Payload.begin(), Payload.end());
    // Room is made before the copy, which writes straight into the buffer at WritePos.
    Incoming->EnsureFree(static_cast<int32_t>(record.size()));
    std::memcpy(Incoming->Data.data() + Incoming->WritePos, record.data(), record.size());
    Incoming->WritePos += static_cast<int32_t>(record.size());
    int32_t needed = 0;
    // Errors are not caught here. A message the client rejects surfaces in the test as the
    // exception this call throws.
    Records->ProcessRecords(*Incoming, *Received, needed);
  }
  static TBytes CertificateMessage() {
    // Static, so openssl runs once however many cases need the certificate. The od and tr steps
    // turn the DER into one unbroken string of hex digits, as HexBytes needs.
    static const TBytes der = HexBytes(tlstest::RunOracle("openssl x509 -in '" +
                                                          tlspeer::Certificates(KeyKind::Rsa).LeafCert +
                                                          "' -outform DER | od -An -v -tx1 | tr -d ' \\n'"));
    const size_t n = der.size();
    // Two nested three-byte lengths: the list's, which counts the certificate's own length field,
    // and the certificate's. For a DER of 1000 bytes they are 1003 and 1000, or 00 03 EB and 00 03
    // E8.
    TBytes body{static_cast<uint8_t>((n + 3) >> 16), static_cast<uint8_t>((n + 3) >> 8), static_cast<uint8_t>(n + 3),
                static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    body.insert(body.end(), der.begin(), der.end());
    return Message(11, body);
  }

  std::unique_ptr<TRecordLayer> Records;
  std::unique_ptr<TRecordMessage> Incoming;
  std::unique_ptr<TReceiveBuffer> Received;
};

struct ScriptCase {
  const char* Name;
  TKqSSLProtocols Protocols;
  ServerHelloSpec Hello;
  // One record for each message keeps the order checks apart from any handling of several messages
  // in a record.
  std::vector<TBytes> After;  // messages after the ServerHello, each in its own record
  TKqErrorCode Code;          // seSuccess: every message is taken
  const char* Text;           // the message expected, or null
  std::vector<TKqSSLCipherAlgorithm> Suites = {};  // empty: ECDHE-RSA-AES128-GCM, AES128-SHA
  const char* Alpn = nullptr;                      // the one application protocol offered
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.Name; }

// Inside the test body the fixture's Hello member hides this function, so it serves the table
// only. Extensions are sent only when With is true.
ServerHelloSpec Hello(uint16_t Suite, TBytes Extensions = {}, bool With = false, TBytes Tail = {},
                      uint16_t Version = 0x0303) {
  ServerHelloSpec s;
  s.Suite = Suite;
  s.Extensions = std::move(Extensions);
  s.WithExtensions = With;
  s.RandomTail = std::move(Tail);
  s.Version = Version;
  return s;
}

// The last byte tells the two sentinels apart: 1 from a server that settled for TLS 1.2, 0 from
// one that went to TLS 1.1 or older.
const TBytes kDowngrade12{'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
const TBytes kDowngrade11{'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};
const TKqSSLProtocols kUpTo12{spTls1, spTls11, spTls12};
const TKqSSLProtocols kUpTo13{spTls12, spTls13};
// A marker the table swaps for the server's certificate message.
const TBytes kCertificate{0xFF};

// A row passes when its first rejected message raises Code, or, for seSuccess, when none is
// rejected. Rows that accept a ServerHello add the certificate message after it, which shows that
// the client moved on to the next step.
std::vector<ScriptCase> ScriptCases() {
  // Extension bytes are written as type, length and body. In UnknownExtensionType, 0x1234 is the
  // 4660 of the expected text. In UnofferedApplicationProtocol, 00 10 is the ALPN type, 00 05 the
  // body's length, 00 03 the list's length, and 02 introduces the two letters of "h2".
  return {
      {"UnofferedSuite", kUpTo12, Hello(0x009D), {}, seVerifyEncAlgFailed, nullptr},
      {"SignatureAlgorithmsInServerHello", kUpTo12, Hello(0x002F, {0x00, 0x0D, 0x00, 0x04, 0x00, 0x02, 0x04, 0x01}, true),
       {}, seUnsupportedExtension, "Unsupported extension: TTLSSignatureAlgorithmsExtension"},
      {"UnknownExtensionType", kUpTo12, Hello(0x002F, {0x12, 0x34, 0x00, 0x00}, true), {}, seUnknownExtensionClass,
       "Unknown extension class type: 4660"},
      {"UnofferedExtension", kUpTo12, Hello(0x002F, {0x00, 0x23, 0x00, 0x00}, true), {}, seUnsupportedExtension,
       "Unsupported extension: TTLSSessionTicketExtension"},
      // The sentinel counts where the hello offered TLS 1.3 (a TLS 1.3 suite
      // with it), not where TLS 1.3 is merely enabled.
      {"DowngradeTo12WithTls13Offered", kUpTo13, Hello(0xC02F, {}, false, kDowngrade12), {}, seIllegalRandomParameter,
       nullptr, {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256}},
      {"Tls12SentinelAcceptedWhenNoTls13SuiteIsOffered", kUpTo13, Hello(0xC02F, {}, false, kDowngrade12),
       {kCertificate}, seSuccess, nullptr},
      // A version the hello did not offer: protocol_version at once, never
      // read as the nearest known one.
      {"NoSuchServerVersion", kUpTo13, Hello(0xC02F, {}, false, {}, 0x7F7F), {}, seNotAgreeOnProtocol, nullptr},
      {"ServerVersionAboveTheOffer", TKqSSLProtocols{spTls1, spTls11}, Hello(0x002F, {}, false, {}, 0x0303), {},
       seNotAgreeOnProtocol, nullptr},
      {"ServerVersionBelowTheOffer", TKqSSLProtocols{spTls12}, Hello(0x002F, {}, false, {}, 0x0301), {},
       seNotAgreeOnProtocol, nullptr},
      {"Tls12AnswerToTls13SuitesOnly", kUpTo13, Hello(0x1301), {}, seNotAgreeOnProtocol, nullptr,
       {caAES_128_GCM_SHA256}},
      // The server's application protocol must be one offered (RFC 7301).
      {"UnofferedApplicationProtocol", kUpTo12,
       Hello(0x002F, {0x00, 0x10, 0x00, 0x05, 0x00, 0x03, 0x02, 'h', '2'}, true), {}, seWrongExtensionData, nullptr,
       {}, "http/1.1"},
      {"TwoApplicationProtocols", kUpTo12,
       Hello(0x002F, {0x00, 0x10, 0x00, 0x0E, 0x00, 0x0C, 0x08, 'h', 't', 't', 'p', '/', '1', '.', '1', 0x02, 'h', '2'},
             true),
       {}, seWrongExtensionData, nullptr, {}, "http/1.1"},
      {"OfferedApplicationProtocol", kUpTo12,
       Hello(0x002F, {0x00, 0x10, 0x00, 0x0B, 0x00, 0x09, 0x08, 'h', 't', 't', 'p', '/', '1', '.', '1'}, true),
       {kCertificate}, seSuccess, nullptr, {}, "http/1.1"},
      {"DowngradeTo11", kUpTo12, Hello(0x002F, {}, false, kDowngrade11, 0x0302), {}, seIllegalRandomParameter, nullptr},
      {"Tls12SentinelAcceptedWithoutTls13", kUpTo12, Hello(0x002F, {}, false, kDowngrade12), {kCertificate}, seSuccess,
       nullptr},
      {"ServerKeyExchangeUnderRsa", kUpTo12, Hello(0x002F), {kCertificate, Message(12, {3, 0, 0x1D, 0})},
       seUnexpectedPacketType, nullptr},
      {"NoServerKeyExchangeUnderEcdhe", kUpTo12, Hello(0xC02F), {kCertificate, Message(14, {})},
       seUnexpectedPacketType, nullptr},
      {"ServerHelloDoneWithBody", kUpTo12, Hello(0x002F), {kCertificate, Message(14, {0})}, seInvalidMessage,
       nullptr},
      // A HelloRequest while negotiating is ignored (RFC 5246 7.4.1.1): the
      // order goes on from the message before it, both ways.
      {"HelloRequestInTheHandshakeIsIgnored", kUpTo12, Hello(0x002F), {Message(0, {}), kCertificate}, seSuccess,
       nullptr},
      {"OrderHoldsAfterAnIgnoredHelloRequest", kUpTo12, Hello(0xC02F), {kCertificate, Message(0, {}), Message(14, {})},
       seUnexpectedPacketType, nullptr},
      {"HelloRequestWithABody", kUpTo12, Hello(0x002F), {Message(0, {0})}, seInvalidMessage, nullptr},
      {"TicketNotNegotiated", kUpTo12, Hello(0x002F), {kCertificate, Message(14, {}), Message(4, {0, 0, 0, 1, 0, 0})},
       seSessionTicketDenied, nullptr},
  };
}

class ScriptedServerCase : public ScriptedServer, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptedServerCase, ClientAnswers) {
  const ScriptCase& k = GetParam();
  Options.Protocols = k.Protocols;
  // Added before Start so that the hello offers it. The rows without a protocol leave the
  // extension out altogether.
  if (k.Alpn) Hello.FindOrAdd<TTLSApplicationLayerProtocolNegotiationExtension>()->Protocols.Add(k.Alpn);
  Start(k.Suites);
  std::vector<TBytes> messages{Message(2, ServerHelloBody(k.Hello))};
  // The marker is a single byte, while a real message has at least its four header bytes, so the
  // two can't be confused.
  for (const TBytes& m : k.After) messages.push_back(m == kCertificate ? CertificateMessage() : m);
  try {
    for (const TBytes& m : messages) Feed(m);
    // Reached only when no message was refused, so a row that expects an error fails here if the
    // client took everything.
    EXPECT_EQ(k.Code, seSuccess) << "every message taken";
  } catch (const EKqError& e) {
    // The code is compared, not the position: which message of the script raised the error is not
    // checked.
    EXPECT_EQ(e.ErrorCode, k.Code) << e.Message();
    if (k.Text) {
      EXPECT_EQ(e.Message(), k.Text);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Script, ScriptedServerCase, ::testing::ValuesIn(ScriptCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// ---------------------------------------------------------------------------
// Legacy suites: gnutls-serv in a network of its own

struct LegacyCase {
  const char* Name;
  // A GnuTLS priority string. It first removes all versions, ciphers and key exchanges and then
  // adds back the few this row needs.
  const char* Priority;  // the server's: one cipher only
  TKqSSLCipherAlgorithm Suite;
};

void PrintTo(const LegacyCase& c, std::ostream* os) { *os << c.Name; }

// Both servers are limited to RSA key transport, so the ECDHE suite the client also offers in the
// second connection can't be chosen.
const LegacyCase kLegacy[] = {
    {"Rc4", "NORMAL:-VERS-ALL:+VERS-TLS1.0:-CIPHER-ALL:+ARCFOUR-128:-KX-ALL:+RSA:+SHA1",
     caRSA_RC4_128_SHA},
    {"TripleDes", "NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.0:-CIPHER-ALL:+3DES-CBC:-KX-ALL:+RSA:+SHA1",
     caRSA_3DES_168_CBC_SHA},
};

class ClientHandshakeLegacy : public ClientHandshake, public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(ClientHandshakeLegacy, OfferedOnlyWhenSetExplicitly) {
  const LegacyCase& k = GetParam();
  const tlspeer::CertificateSet& certs = tlspeer::Certificates(KeyKind::Rsa);
  Options.TrustServerCertificate = true;
  EXPECT_TRUE(tlspeer::RunInPrivateNetwork([&] {
    const int port = tlspeer::FreePort();
    tlspeer::PeerProcess server({"gnutls-serv", "--port", std::to_string(port), "--x509certfile", certs.LeafChain,
                                 "--x509keyfile", certs.LeafKey, "--priority", k.Priority, "--echo"},
                                tlspeer::ScratchPath() + "/legacy_" + k.Name + ".log");
    ASSERT_TRUE(server.WaitListening(port)) << server.Log();
    {
      // Our defaults hold neither RC4 nor 3DES: the server finds no suite.
      OfferDefaultSuites();
      // The block closes this failed connection before the next one opens. The same server process
      // takes both.
      RawSocket socket(port);
      ASSERT_TRUE(socket.Open());
      auto c = Make(socket);
      // Alert 40 is handshake_failure, which the server sends when the two sides share no suite.
      tlstest::ExpectKqError([&] { c->Connect(); }, seFailureAlert, "The other side has sent a failure alert: [40]");
    }
    // Naming the suite is all that changes between the two connections, so the success below comes
    // from the explicit setting.
    Options.CipherAlgorithms = {caECDHE_RSA_AES_128_GCM_SHA256, k.Suite};
    RawSocket socket(port);
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    c->Connect();
    EXPECT_EQ(c->SessionInfo().CipherAlgorithm, k.Suite);
    const std::string line = "legacy line\n";
    Send(*c, line);
    // This server's --echo returns the line as it was sent, not reversed as s_server -rev does.
    EXPECT_EQ(ReadExactly(*c, line.size()), line);
  }));
}

INSTANTIATE_TEST_SUITE_P(Gnutls, ClientHandshakeLegacy, ::testing::ValuesIn(kLegacy),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST_F(ClientHandshake, HelloRequestWithoutSecureRenegotiationIsDenied) {
  const tlspeer::CertificateSet& certs = tlspeer::Certificates(KeyKind::Rsa);
  Options.TrustServerCertificate = true;
  Options.Protocols = TKqSSLProtocols{spTls12};
  Options.CipherAlgorithms = {caECDHE_RSA_AES_128_GCM_SHA256};
  EXPECT_TRUE(tlspeer::RunInPrivateNetwork([&] {
    const int port = tlspeer::FreePort();
    // %DISABLE_SAFE_RENEGOTIATION makes the server leave out the secure renegotiation answer,
    // while the client still offers it as SetUp arranged.
    tlspeer::PeerProcess server({"gnutls-serv", "--port", std::to_string(port), "--x509certfile", certs.LeafChain,
                                 "--x509keyfile", certs.LeafKey, "--priority",
                                 "NORMAL:-VERS-ALL:+VERS-TLS1.2:%DISABLE_SAFE_RENEGOTIATION", "--echo"},
                                tlspeer::ScratchPath() + "/unsafe_renegotiation.log");
    ASSERT_TRUE(server.WaitListening(port)) << server.Log();
    RawSocket socket(port);
    ASSERT_TRUE(socket.Open());
    auto c = Make(socket);
    // The missing answer does not stop the first handshake; it only rules out a later one.
    c->Connect();
    EXPECT_FALSE(Hello.Find<TTLSRenegotiationIndicationExtension>()->SecureRenegotiation);
    // Refused here before a byte goes out.
    const int sends = socket.Sends;
    ExpectKqCode([&] { c->Renegotiate(); }, seRenegotiationDenied);
    EXPECT_EQ(socket.Sends, sends);
    // The echo server answers this line with a HelloRequest.
    const std::string line = "**REHANDSHAKE**\n";
    Send(*c, line);
    // Far more bytes are asked for than the server will echo, so the client keeps reading until
    // the HelloRequest arrives, whether or not the line comes back before it.
    ExpectKqCode([&] { ReadExactly(*c, 1000); }, seRenegotiationDenied);
  }));
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST_F(ClientHandshake, PythonSslServerEchoes) {
  const tlspeer::CertificateSet& certs = tlspeer::Certificates(KeyKind::Rsa);
  const int port = tlspeer::FreePort();
  tlspeer::PeerProcess peer({"/usr/bin/python3", testing::SourceDir() + "/tests/tls/tls12_echo_peer.py",
                             certs.LeafChain, certs.LeafKey, std::to_string(port)},
                            tlspeer::ScratchPath() + "/tls12_echo_peer.log");
  ASSERT_TRUE(peer.WaitListening(port)) << peer.Log();
  // TrustServerCertificate is left alone here, so this peer's chain and host name go through the
  // full check.
  TrustRoot(KeyKind::Rsa);
  OfferDefaultSuites();
  RawSocket socket(port);
  ASSERT_TRUE(socket.Open());
  auto c = Make(socket);
  c->Connect();
  EXPECT_EQ(c->SessionInfo().Protocol, spTls12);
  // SetUp offers extended_master_secret, and a nonzero value shows that the server's agreement was
  // recorded in the session.
  EXPECT_NE(c->SessionInfo().ExtendedMasterSecret, 0u);
  // 65536 bytes are four times the largest TLS record payload, so each Send has to be split and
  // each reply put together from several records.
  std::string block(65536, 0);
  // The bytes repeat only after 256 positions: 7, 38, 69 and so on, with position 8 giving 255 and
  // position 9 wrapping to 30. A shift by less than that, or a lost piece, shows up in the
  // comparison.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
  for (int round = 0; round < 4; ++round) {
    // The whole block is written before any of the echo is read, so the client doesn't depend on
    // taking turns record by record.
    Send(*c, block);
    ASSERT_EQ(ReadExactly(*c, block.size()), block);
  }
}

}  // namespace
}  // namespace tavrin

// Hello extensions against real peers: ClientHellos captured from openssl
// s_client and Python's ssl parse into their classes (and survive
// mutation); a ClientHello written from our list is answered by openssl
// s_server and gnutls-serv with ServerHellos our reader parses. Also checks
// the peer fixture itself: the certificates and the recording relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "crypto/cipher_suites.h"
#include "crypto/sys_random.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_key_share.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls/tls_messages.h"
#include "tls_peer.h"
#include "tls_test_util.h"

namespace tavrin {
namespace {

using namespace tlspeer;

// ---------------------------------------------------------------------------
// Helpers

struct RawExtension {
  // Type and length are both two-byte big-endian fields on the wire; the length itself is not
  // kept, since Body's size carries it.
  uint16_t Code;
  TBytes Body;
};

// The extensions of a hello as plain (type, body) pairs, split without the
// classes under test. Offset is where the extensions block starts.
std::vector<RawExtension> SplitExtensions(const TBytes& Message, size_t Offset) {
  // Offset + 2 steps over the block's own two-byte total length. That total is not read: the loop
  // runs to the end of the message, which works because the extensions are the last part of a
  // ClientHello. The test calls this after ParseClientHello has accepted the same bytes.
  std::vector<RawExtension> out;
  size_t p = Offset + 2;
  while (p + 4 <= Message.size()) {
    // High byte first: the bytes 00 2B give 43.
    const uint16_t code = static_cast<uint16_t>((Message[p] << 8) | Message[p + 1]);
    const size_t length = static_cast<size_t>((Message[p + 2] << 8) | Message[p + 3]);
    out.push_back({code, TBytes(Message.begin() + static_cast<std::ptrdiff_t>(p + 4),
                                Message.begin() + static_cast<std::ptrdiff_t>(p + 4 + length))});
    // Four header bytes plus the body, so an extension with an empty body still moves p on by 4
    // and the loop ends.
    p += 4 + length;
  }
  return out;
}

// Reads a ClientHello up to its extensions, then the extensions (as a
// server reads them); returns where the block starts.
size_t ParseClientHello(const TBytes& Message, TTLSHelloExtensions& List) {
  THandshakeMessage m(Message, 0);
  // Mutated hellos can reach this, since an edit may hit byte 0, the message type. It has to raise
  // the library's error type, because the mutation test catches nothing else.
  if (m.GetMessageType() != htClientHello) throw EKqError(seUnexpectedPacketType);
  // From here the fixed ClientHello order is followed: two version bytes, 32 random bytes, then
  // session id, cipher suites and compression methods. Each of those three is skipped by its own
  // length prefix, which is two bytes wide for the suites and one byte for the others.
  m.ReadInt16();
  m.Skip(32);
  m.Skip(m.ReadInt8());
  m.Skip(m.ReadInt16());
  m.Skip(m.ReadInt8());
  // Taken before ReadExtensions moves the position on. It points at the two-byte total length of
  // the block, which is what SplitExtensions expects as its Offset.
  const size_t block = static_cast<size_t>(m.GetPosition());
  TTLSHelloExtensions::ReadExtensions(List, m, ceServer);
  return block;
}

// Argv with "{port}" replaced by Port.
std::vector<std::string> WithPort(std::vector<std::string> Argv, int Port) {
  for (auto& a : Argv) {
    const size_t at = a.find("{port}");
    if (at != std::string::npos) a.replace(at, 6, std::to_string(Port));
  }
  return Argv;
}

// Runs a client (argv with "{port}" standing for the listener's port)
// against a capture listener; its first handshake message.
TBytes CaptureClientHello(std::vector<std::string> Argv) {
  // Target port 0 selects capture mode. The listener exists before the client starts, as its port
  // goes into the client's arguments, and it is destroyed after the client.
  RecordRelay listener(0);
  // Counts through the whole run, so that each client gets a log of its own: client-1.log,
  // client-2.log and so on.
  static int serial = 0;
  PeerProcess client(WithPort(Argv, listener.Port()), ScratchPath() + "/client-" + std::to_string(++serial) + ".log");
  // An ASSERT cannot be used in a function that returns a value. After a timeout the code
  // therefore goes on and returns an empty message, which the callers check for or trip over by
  // its size.
  EXPECT_TRUE(listener.WaitClientHandshake()) << client.Log();
  // The listener closes the connection after the first message, so the client's handshake cannot
  // succeed; its exit status says nothing and is not looked at.
  client.Stop();
  return listener.FirstClientHandshake();
}

// Only builds the argument list. The port placeholder stays in it until CaptureClientHello or
// MakeSessionFile fills it in, so a list can be made before any listener exists.
std::vector<std::string> SClient(std::vector<std::string> Args) {
  std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:{port}"};
  argv.insert(argv.end(), Args.begin(), Args.end());
  return argv;
}

// Run with python3 -c, so sys.argv[1] is the port. check_hostname has to be turned off before
// verify_mode, as Python refuses CERT_NONE while host name checking is on. The except clause is
// there because the capture listener hangs up in the middle of the handshake.
constexpr const char* kPythonClient = R"PY(import socket, ssl, sys
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["h2", "http/1.1"])
ctx.post_handshake_auth = True
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
try:
    ctx.wrap_socket(s, server_hostname="db.example")
except (ssl.SSLError, OSError):
    pass
)PY";

// A session of s_server for -sess_in, made through the recording relay
// (which the test also checks).
std::string MakeSessionFile() {
  // TLS 1.3 session tickets arrive after the handshake, so the client must go on reading to have a
  // session to save. With -www the server answers an HTTP request with a page, which gives the
  // client something to read until the server closes.
  OpenSslServer server(KeyKind::Rsa, {"-www", "-tls1_3"});
  RecordRelay relay(server.Port());
  const std::string file = ScratchPath() + "/tls13.sess";
  PeerProcess client(WithPort(SClient({"-sess_out", file, "-ign_eof", "-quiet"}), relay.Port()),
                     ScratchPath() + "/sess_out.log");
  client.WriteInput("GET / HTTP/1.0\r\n\r\n");
  // Waiting for the exit comes before reading the records and before returning the file name, as
  // the session file is complete only once the client is done.
  EXPECT_EQ(client.WaitExit(), 0) << client.Log();
  const std::vector<TlsRecord> records = relay.Records();
  // TLS 1.3 through the relay: the ClientHello in a handshake record, the
  // server's flight in the clear up to its ServerHello, then protected.
  EXPECT_GE(records.size(), 4u);
  // The size check above does not stop the function when it fails, so the indexing below needs a
  // guard of its own.
  if (records.size() >= 2) {
    EXPECT_TRUE(records[0].FromClient);
    EXPECT_EQ(records[0].ContentType, 22);
    // The first byte of a handshake message is its type: 1 for a ClientHello, 2 for a ServerHello.
    // Only that byte is examined, so it does not matter that later records are encrypted.
    EXPECT_EQ(HandshakeBytes(records, true)[0], 1);
    EXPECT_EQ(HandshakeBytes(records, false)[0], 2);
  }
  bool protectedData = false;
  // In TLS 1.3 encrypted records carry the outer type 23, application data, even when a handshake
  // message is inside. One such record shows that the connection got past the ServerHello.
  for (const TlsRecord& r : records) protectedData = protectedData || r.ContentType == 23;
  EXPECT_TRUE(protectedData);
  return file;
}

// ---------------------------------------------------------------------------
// The fixture's certificates.

TEST(TlsPeerFixture, CertificatesOfEveryKindVerifyAsIntended) {
  for (KeyKind kind : kAllKeyKinds) {
    SCOPED_TRACE(KeyKindName(kind));
    const CertificateSet& c = Certificates(kind);
    // Only the root is trusted. The intermediate is passed as -untrusted, which lets openssl use
    // it to build the chain but not to end it, so a leaf verifies only if both signatures hold.
    const std::string verify = "openssl verify -CAfile '" + c.RootCert + "' -untrusted '" + c.IntermediateCert + "' ";
    tlstest::RunOracle(verify + "-verify_hostname localhost '" + c.LeafCert + "'");
    tlstest::RunOracle(verify + "-verify_ip 127.0.0.1 '" + c.LeafCert + "'");
    // A failing openssl verify exits with a nonzero status. The "|| true" hides that status and
    // 2>&1 brings the error text into the output, so that the reason can be checked and not just
    // the failure.
    const std::string expired = tlstest::RunOracle(verify + "'" + c.ExpiredCert + "' 2>&1 || true");
    EXPECT_NE(expired.find("certificate has expired"), std::string::npos) << expired;
    const std::string wrong =
        tlstest::RunOracle(verify + "-verify_hostname localhost '" + c.WrongNameCert + "' 2>&1 || true");
    EXPECT_NE(wrong.find("hostname mismatch"), std::string::npos) << wrong;
    // Looks at the one bit that would let other users read the private key; the group bits are not
    // tested here.
    EXPECT_EQ(std::filesystem::status(c.LeafKey).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
  }
}

// ---------------------------------------------------------------------------
// Captured ClientHellos.

struct CaptureCase {
  const char* Name;
  // A function and not a ready list, so that the command is built when the test runs. The
  // OpenSslSessIn case depends on this: its MakeSessionFile starts a server and a client, which
  // must not happen while the tests are being registered.
  std::function<std::vector<std::string>()> Client;
  // Runs after the checks common to all clients. An ASSERT inside it leaves only this function,
  // which is enough since nothing follows the call.
  std::function<void(TTLSHelloExtensions&)> Check;
};

// GoogleTest finds this by argument lookup and shows the case's name in its messages instead of
// the bytes of the struct.
void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.Name; }

class CapturedHelloTest : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CapturedHelloTest, ParsesWithEveryExtensionInItsClass) {
  const CaptureCase& c = GetParam();
  const TBytes hello = CaptureClientHello(c.Client());
  // Empty means that no complete handshake message was captured; there would be nothing to parse.
  ASSERT_FALSE(hello.empty());
  TTLSHelloExtensions list;
  const size_t block = ParseClientHello(hello, list);
  const std::vector<RawExtension> raw = SplitExtensions(hello, block);
  // An ASSERT because the loop uses one index for both lists. It also catches an extension that
  // the parser drops or adds.
  ASSERT_EQ(list.Count(), static_cast<int>(raw.size()));
  for (int i = 0; i < list.Count(); ++i) {
    TTLSHelloExtension& ext = *list.Items(i);
    SCOPED_TRACE(raw[static_cast<size_t>(i)].Code);
    int kind = 0;
    // The expected class comes from the code in the raw bytes, not from the parsed object, so an
    // object built as the wrong class shows up here. kind is only an output the lookup asks for.
    EXPECT_STREQ(ext.ClassName(), TTLSHelloExtensions::ClassByCode(raw[static_cast<size_t>(i)].Code, kind).ClassName());
    EXPECT_EQ(ext.GetExtensionTypeCode(), raw[static_cast<size_t>(i)].Code);
    EXPECT_EQ(ext.Entity, ceServer);
    // A code without a class of its own must keep its body byte for byte, so the data can be
    // compared with the independent split.
    if (ext.GetExtensionType() == etUnknown) {
      EXPECT_EQ(static_cast<TTLSUnknownExtension&>(ext).Data, raw[static_cast<size_t>(i)].Body);
    }
  }
  c.Check(list);
}

// Each name ends up in the test's full name, so it must be unique and made of letters and digits,
// as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Clients, CapturedHelloTest,
    ::testing::Values(
        CaptureCase{"OpenSslTls12", [] { return SClient({"-tls1_2"}); },
                    [](TTLSHelloExtensions& l) {
                      EXPECT_NE(l.Find<TTLSExtendedMasterSecretExtension>(), nullptr);
                      EXPECT_NE(l.Find<TTLSSessionTicketExtension>(), nullptr);
                      // With TLS 1.2 as the highest version, s_client leaves supported_versions
                      // out; finding it would mean another extension was taken for it.
                      EXPECT_EQ(l.Find<TTLSSupportedVersionsExtension>(), nullptr);
                      auto* formats = l.Find<TTLSEllipticCurvePointFormatsExtension>();
                      ASSERT_NE(formats, nullptr);
                      EXPECT_TRUE(formats->PointFormats.Contains(ecpfUncompressed));
                    }},
        CaptureCase{"OpenSslTls13", [] { return SClient({"-tls1_3"}); },
                    [](TTLSHelloExtensions& l) {
                      auto* versions = l.Find<TTLSSupportedVersionsExtension>();
                      ASSERT_NE(versions, nullptr);
                      // Compared as a whole set: -tls1_3 fixes both the lowest and the highest
                      // version, so one entry is all there may be.
                      EXPECT_EQ(versions->Versions, TKqSSLProtocols{spTls13});
                      auto* modes = l.Find<TTLSPskKeyExchangeModesExtension>();
                      ASSERT_NE(modes, nullptr);
                      EXPECT_EQ(modes->Modes, TKqPskKeyExchangeModes{kemPskWithECDHE});
                    }},
        CaptureCase{"OpenSslTls13Shares", [] { return SClient({"-tls1_3", "-groups", "P-256:X25519:ffdhe2048"}); },
                    [](TTLSHelloExtensions& l) {
                      // s_client shares its first group only.
                      auto* shares = l.Find<TTLSKeyShareExtension>();
                      ASSERT_NE(shares, nullptr);
                      ASSERT_EQ(shares->Count(), 1);
                      EXPECT_EQ(shares->GetGroup(0), kex_secp256r1);
                      // An elliptic curve share is read as a point, whereas the finite field share
                      // in the ffdhe2048 case is read through GetPublicValue.
                      EXPECT_NE(shares->GetPeerPoint(0), nullptr);
                      auto* groups = l.Find<TTLSSupportedGroupsExtension>();
                      ASSERT_NE(groups, nullptr);
                      // All three groups are offered although only one has a share. Index 2 being
                      // ffdhe2048 shows that the order of the -groups argument survives parsing.
                      ASSERT_EQ(groups->Count(), 3);
                      EXPECT_EQ(groups->GetGroup(2), kex_ffDHE2048);
                      auto* schemes = l.Find<TTLSSignatureAlgorithmsExtension>();
                      ASSERT_NE(schemes, nullptr);
                      EXPECT_TRUE(schemes->Contains(ssRSA_PSS_RSAE_SHA256));
                      EXPECT_TRUE(schemes->Contains(ssEd25519));
                    }},
        CaptureCase{"OpenSslTls13Ffdhe", [] { return SClient({"-tls1_3", "-groups", "ffdhe2048"}); },
                    [](TTLSHelloExtensions& l) {
                      auto* shares = l.Find<TTLSKeyShareExtension>();
                      ASSERT_NE(shares, nullptr);
                      ASSERT_EQ(shares->Count(), 1);
                      EXPECT_EQ(shares->GetGroup(0), kex_ffDHE2048);
                      ASSERT_NE(shares->GetPublicValue(0), nullptr);
                      // The value is random below a 2048-bit prime, so it may start with some zero
                      // bits. The bound of 1900 leaves room for these; falling short of it by
                      // chance is practically impossible.
                      EXPECT_GT(shares->GetPublicValue(0)->BitCount(), 1900);
                    }},
        CaptureCase{"OpenSslServerName", [] { return SClient({"-servername", "db.example"}); },
                    [](TTLSHelloExtensions& l) {
                      auto* names = l.Find<TTLSServerNameExtension>();
                      ASSERT_NE(names, nullptr);
                      ASSERT_EQ(names->ServerNames.Count(), 1);
                      EXPECT_EQ(names->ServerNames.Strings(0), "db.example");
                    }},
        CaptureCase{"OpenSslMaxFragLen", [] { return SClient({"-maxfraglen", "512"}); },
                    [](TTLSHelloExtensions& l) {
                      auto* mfl = l.Find<TTLSMaxFragmentLengthExtension>();
                      ASSERT_NE(mfl, nullptr);
                      // The wire carries a one-byte code, 1 for 512; the getter is expected to
                      // give the length in bytes.
                      EXPECT_EQ(mfl->GetFragmentLength(), 512);
                    }},
        CaptureCase{"OpenSslSessIn", [] { return SClient({"-tls1_3", "-sess_in", MakeSessionFile()}); },
                    [](TTLSHelloExtensions& l) {
                      // pre_shared_key, last as RFC 8446 wants it.
                      EXPECT_EQ(l.Items(l.Count() - 1)->GetExtensionTypeCode(), 41);
                      // RFC 8446 requires this extension in a hello that has pre_shared_key.
                      EXPECT_NE(l.Find<TTLSPskKeyExchangeModesExtension>(), nullptr);
                    }},
        CaptureCase{"PythonSsl",
                    [] { return std::vector<std::string>{"/usr/bin/python3", "-c", kPythonClient, "{port}"}; },
                    [](TTLSHelloExtensions& l) {
                      auto* versions = l.Find<TTLSSupportedVersionsExtension>();
                      ASSERT_NE(versions, nullptr);
                      // Contains and not equality, because the versions of a default Python
                      // context depend on the installation; only 1.2 and 1.3 are asked for.
                      EXPECT_TRUE(versions->Versions.Contains(spTls13));
                      EXPECT_TRUE(versions->Versions.Contains(spTls12));
                      auto* alpn = l.Find<TTLSApplicationLayerProtocolNegotiationExtension>();
                      ASSERT_NE(alpn, nullptr);
                      ASSERT_EQ(alpn->Protocols.Count(), 2);
                      EXPECT_EQ(alpn->Protocols.Strings(0), "h2");
                      EXPECT_NE(l.Find<TTLSPostHandshakeAuthExtension>(), nullptr);
                      auto* names = l.Find<TTLSServerNameExtension>();
                      ASSERT_NE(names, nullptr);
                      EXPECT_EQ(names->ServerNames.Strings(0), "db.example");
                    }}),
    [](const auto& info) { return std::string(info.param.Name); });

// Mutated hellos either parse or raise the library's own error; nothing
// else escapes and the sanitizers see no fault.
TEST(CapturedHelloMutation, MutatedHellosFailCleanly) {
  const std::vector<TBytes> hellos{CaptureClientHello(SClient({"-tls1_2", "-servername", "db.example"})),
                                   CaptureClientHello(SClient({"-tls1_3", "-maxfraglen", "1024"})),
                                   CaptureClientHello({"/usr/bin/python3", "-c", kPythonClient, "{port}"})};
  // The fixed seed repeats the same sequence of random numbers, but not the same mutated bytes:
  // the hellos are captured anew in each run with fresh random fields.
  std::mt19937 rng(20261227);
  int refused = 0;
  for (const TBytes& hello : hellos) {
    ASSERT_GT(hello.size(), 60u);
    TTLSHelloExtensions probe;
    // The untouched hello has to parse first; this also gives the start of its extensions block
    // for aiming the edits.
    const size_t block = ParseClientHello(hello, probe);
    for (int round = 0; round < 3000; ++round) {
      TBytes m = hello;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        // Mostly inside the extensions, where the lengths are.
        const size_t from = (rng() % 4 != 0) ? block : 0;
        // Picks a position from "from" up to the last byte. Three edits in four start at the
        // block, the rest may hit any byte, header included.
        const size_t at = from + rng() % (m.size() - from);
        // One edit in four flips the top bit, which turns a small length such as 0x01 into 0x81;
        // the others write a random byte, which may happen to equal the old one.
        m[at] = static_cast<uint8_t>(rng() % 4 == 0 ? m[at] ^ 0x80 : rng());
      }
      // One round in five also cuts the message to between 4 bytes and one less than its size: 4
      // to 199 for a hello of 200. The header stays, so it claims more body than there is.
      if (rng() % 5 == 0) m.resize(4 + rng() % (m.size() - 4));
      TTLSHelloExtensions list;
      try {
        ParseClientHello(m, list);
      } catch (const EKqError& e) {
        ++refused;
        // These are the codes that parsing a damaged hello may raise. A parser change that reports
        // another code needs it added here; any other exception type is not caught and fails the
        // test.
        EXPECT_TRUE(e.ErrorCode == seInvalidMessage || e.ErrorCode == seWrongExtensionData ||
                    e.ErrorCode == seExtensionClassDuplicated || e.ErrorCode == seInvalidInputArgs ||
                    e.ErrorCode == seUnexpectedPacketType || e.ErrorCode == seDuplicateKExNamedGroup ||
                    e.ErrorCode == seWrongECPointFormat)
            << KqErrorCodeName(e.ErrorCode);
      }
    }
  }
  // Guards against a loop that proves nothing: if no round were refused, the edits would not be
  // reaching the parser's checks.
  EXPECT_GT(refused, 0);
}

// ---------------------------------------------------------------------------
// Our ClientHello against real servers.

// A TLS 1.2 ClientHello with RSA key exchange, its extensions from List,
// framed in one record.
TBytes BuildClientHelloRecord(TTLSHelloExtensions& List) {
  THandshakeMessage m;
  m.Init(htClientHello);
  // 0x0303 is TLS 1.2. No supported_versions is added, so this field is what tells the server the
  // version.
  m.WriteInt16(0x0303);
  TBytes random = SystemRandomBytes(32);
  m.WriteBytes(random);
  m.WriteBuf8(TBytes());
  // Four suites of two bytes each, written at offsets 0, 2, 4 and 6. All use RSA key exchange, so
  // the hello needs neither groups nor key shares.
  TBytes suites(8);
  const TKqSSLCipherAlgorithm offer[] = {caRSA_AES_128_GCM_SHA256, caRSA_AES_256_GCM_SHA384,
                                         caRSA_AES_128_CBC_SHA256, caRSA_AES_128_CBC_SHA};
  for (int i = 0; i < 4; ++i) TCipherSuites::WriteCipherCode(offer[i], suites, 2 * i);
  m.WriteBuf16(suites);
  // One compression method, null, written as the bytes 01 00.
  m.WriteBuf8(TBytes{0});
  // Comes last in the body, where the extensions belong. The list is not const because writing can
  // add to it: the openssl test finds a padding extension there afterwards.
  TTLSHelloExtensions::WriteExtensions(List, m, ceClient, spTls12);
  // The header holds the body's length, so it can be written only when the body is complete, and
  // HandshakeRecord expects it to be there.
  m.WriteHeader();
  return HandshakeRecord(m);
}

void FillTls12List(TTLSHelloExtensions& List) {
  auto name = std::make_unique<TTLSServerNameExtension>();
  name->ServerNames.Add("localhost");
  List.Add(std::move(name));
  List.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
  List.Add(std::make_unique<TTLSEllipticCurvePointFormatsExtension>());
  // Left without a ticket, this extension tells the server that the client supports tickets and
  // has none to resume with.
  List.Add(std::make_unique<TTLSSessionTicketExtension>());
}

void CheckServerHello(const TBytes& Handshake, TTLSHelloExtensions& server) {
  // An ASSERT here ends only this function; the calling test carries on with whatever the list
  // holds.
  ASSERT_FALSE(Handshake.empty());
  const uint16_t suite = ParseServerHello(Handshake, server);
  // The four suites that BuildClientHelloRecord offers, by their wire codes. A server may choose
  // only from what was offered.
  EXPECT_TRUE(suite == 0x009C || suite == 0x009D || suite == 0x003C || suite == 0x002F) << suite;
  EXPECT_NE(server.Find<TTLSExtendedMasterSecretExtension>(), nullptr);
  for (int i = 0; i < server.Count(); ++i) EXPECT_EQ(server.Items(i)->Entity, ceClient);
}

TEST(OurClientHello, OpenSslServerAnswersAndTracesOurExtensions) {
  // A hello without signature_algorithms means SHA-1 only (RFC 5246
  // 7.4.1.4.1), which openssl's default security level refuses.
  OpenSslServer server(KeyKind::Rsa, {"-tls1_2", "-trace", "-naccept", "1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  ASSERT_TRUE(server.Started());
  TTLSHelloExtensions list;
  FillTls12List(list);
  const TBytes record = BuildClientHelloRecord(list);
  // Padded to 512 bytes (record header aside).
  EXPECT_EQ(record.size(), 5u + 512);
  // FillTls12List does not add padding, so finding it here shows that it came from writing the
  // extensions.
  ASSERT_NE(list.Find<TTLSClientHelloPaddingExtension>(), nullptr);
  const TBytes reply = ExchangeHello(server.Port(), record);
  TTLSHelloExtensions answer;
  CheckServerHello(reply, answer);
  // openssl will issue a ticket: it says so with an empty session_ticket.
  auto* ticket = answer.Find<TTLSSessionTicketExtension>();
  ASSERT_NE(ticket, nullptr);
  EXPECT_TRUE(ticket->Ticket.empty());
  // With -naccept 1 the server ends by itself, which writes out its trace.
  server.Process().WaitExit();
  const std::string trace = server.Process().Log();
  // The searches below start at this position, so text printed before the ClientHello cannot
  // satisfy them.
  const size_t hello = trace.find("ClientHello");
  ASSERT_NE(hello, std::string::npos) << trace;
  for (const char* shown : {"extension_type=server_name(0)", "extension_type=extended_master_secret(23)",
                            "extension_type=ec_point_formats(11)", "extension_type=session_ticket(35)",
                            "extension_type=padding(21)"})
    EXPECT_NE(trace.find(shown, hello), std::string::npos) << shown << "\n" << trace;
  EXPECT_NE(trace.find("localhost", hello), std::string::npos);
}

TEST(OurClientHello, GnutlsServerAnswersInAPrivateNetwork) {
  // Made before the fork, so the child finds the finished set in its copy of the memory and need
  // not run openssl itself.
  const CertificateSet& c = Certificates(KeyKind::Rsa);
  // Test failures in the child do not count in this process, so the returned value has to be
  // checked for them to fail the test.
  EXPECT_TRUE(RunInPrivateNetwork([&] {
    // Chosen inside the body because ports belong to a network namespace: one that is free outside
    // says nothing about the private one.
    const int port = FreePort();
    // "+RSA" makes sure that plain RSA key exchange is enabled, the only kind our hello offers.
    PeerProcess server({"gnutls-serv", "--port", std::to_string(port), "--x509certfile", c.LeafChain,
                        "--x509keyfile", c.LeafKey, "--priority", "NORMAL:+RSA", "--echo"},
                       ScratchPath() + "/gnutls-serv.log");
    ASSERT_TRUE(server.WaitListening(port)) << server.Log();
    TTLSHelloExtensions list;
    FillTls12List(list);
    TTLSHelloExtensions answer;
    CheckServerHello(ExchangeHello(port, BuildClientHelloRecord(list)), answer);
  }));
}

}  // namespace
}  // namespace tavrin

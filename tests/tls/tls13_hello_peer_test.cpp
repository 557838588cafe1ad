// A TLS 1.3 ClientHello written from our extension lists (signature schemes,
// groups and key shares with GREASE) against openssl s_server: it answers
// with a ServerHello whose key share our reader decodes, its trace shows our
// bytes, and with a group we did not share it answers a HelloRetryRequest
// whose group-only key_share our reader takes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "crypto/cipher_suites.h"
#include "crypto/crypto_library.h"
#include "crypto/sys_random.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_key_share.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls_peer.h"
#include "tls_test_util.h"

namespace tavrin {
namespace {

using namespace tlspeer;

// The random of a HelloRetryRequest: SHA-256 of "HelloRetryRequest".
constexpr const char* kHelloRetryRandom = "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c";

class Tls13Hello : public ::testing::Test {
 protected:
  void SetUp() override { CryptoLibraryStart(); }

  // Our client list: GREASE, supported_versions (1.3), supported_groups and
  // key_share for Shares (both with one GREASE value), the default
  // signature schemes, server_name.
  void Fill(const std::vector<TKqKExNamedGroupType>& Shares) {
    List.Add(std::make_unique<TTLSGreaseExtension>());
    auto versions = std::make_unique<TTLSSupportedVersionsExtension>();
    versions->Versions = TKqSSLProtocols{spTls13};
    List.Add(std::move(versions));
    auto groups = std::make_unique<TTLSSupportedGroupsExtension>();
    for (TKqKExNamedGroupType g : {kex_x25519, kex_secp256r1, kex_secp384r1, kex_ffDHE2048}) groups->AddGroup(g);
    groups->Grease = gt4A4A;
    List.Add(std::move(groups));
    auto shares = std::make_unique<TTLSKeyShareExtension>();
    for (TKqKExNamedGroupType g : Shares) shares->AddGroup(g);
    shares->Grease = gt4A4A;
    List.Add(std::move(shares));
    List.Add(TTLSSignatureAlgorithmsExtension::CreateDefault());
    auto name = std::make_unique<TTLSServerNameExtension>();
    name->ServerNames.Add("localhost");
    List.Add(std::move(name));
  }

  TBytes HelloRecord() {
    THandshakeMessage m;
    m.Init(htClientHello);
    m.WriteInt16(0x0303);
    m.WriteBytes(SystemRandomBytes(32));
    m.WriteBuf8(SystemRandomBytes(32));  // the compatibility session id
    TBytes suites(6);
    const TKqSSLCipherAlgorithm offer[] = {caAES_128_GCM_SHA256, caAES_256_GCM_SHA384, caCHACHA20_POLY1305_SHA256};
    for (int i = 0; i < 3; ++i) TCipherSuites::WriteCipherCode(offer[i], suites, 2 * i);
    m.WriteBuf16(suites);
    m.WriteBuf8(TBytes{0});
    TTLSHelloExtensions::WriteExtensions(List, m, ceClient, spTls13);
    m.WriteHeader();
    return HandshakeRecord(m);
  }

  TTLSKeyShareExtension& Shares() { return *List.Find<TTLSKeyShareExtension>(); }

  TTLSHelloExtensions List;
};

std::string UpperHex(const TBytes& Bytes) {
  std::string hex = BytesToHex(Bytes);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// The part of a trace from the line naming Extension up to the next
// extension.
std::string TraceSection(const std::string& Trace, size_t From, const std::string& Extension) {
  const size_t at = Trace.find("extension_type=" + Extension, From);
  if (at == std::string::npos) return "";
  const size_t end = Trace.find("extension_type=", at + 1);
  return Trace.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Each of Parts appears in Text, in this order.
void ExpectInOrder(const std::string& Text, const std::vector<std::string>& Parts) {
  size_t at = 0;
  for (const std::string& part : Parts) {
    at = Text.find(part, at);
    EXPECT_NE(at, std::string::npos) << part << "\n" << Text;
    if (at == std::string::npos) return;
  }
}

// The one share of a server's key_share of Group; null (and a failure)
// when the answer has none or another.
TTLSKeyShareExtension* ServerShare(TTLSHelloExtensions& Answer, TKqKExNamedGroupType Group) {
  auto* share = Answer.Find<TTLSKeyShareExtension>();
  EXPECT_NE(share, nullptr);
  if (!share || share->Count() != 1) return nullptr;
  EXPECT_EQ(share->GetGroup(0), Group);
  return share->GetGroup(0) == Group ? share : nullptr;
}

TEST_F(Tls13Hello, OpenSslAnswersAndTracesOurExtensions) {
  OpenSslServer server(KeyKind::Rsa, {"-tls1_3", "-trace", "-naccept", "1"});
  ASSERT_TRUE(server.Started());
  Fill({kex_x25519, kex_secp256r1, kex_secp384r1, kex_ffDHE2048});
  const TBytes reply = ExchangeHello(server.Port(), HelloRecord());
  ASSERT_FALSE(reply.empty());
  ASSERT_NE(BytesToHex(TBytes(reply.begin() + 6, reply.begin() + 38)), kHelloRetryRandom);
  TTLSHelloExtensions answer;
  const uint16_t suite = ParseServerHello(reply, answer);
  EXPECT_TRUE(suite == 0x1301 || suite == 0x1302 || suite == 0x1303) << suite;
  auto* version = answer.Find<TTLSSupportedVersionsExtension>();
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->SelectedVersion, spTls13);
  // The server took our first share; its own decodes on the same curve.
  auto* share = ServerShare(answer, kex_x25519);
  ASSERT_NE(share, nullptr);
  EXPECT_NE(share->GetPeerPoint(0), nullptr);

  server.Process().WaitExit();
  const std::string trace = server.Process().Log();
  const size_t hello = trace.find("ClientHello");
  ASSERT_NE(hello, std::string::npos) << trace;

  const std::string shares = TraceSection(trace, hello, "key_share(51)");
  ASSERT_FALSE(shares.empty()) << trace;
  TTLSKeyShareExtension& own = Shares();
  for (int i = 0; i < own.Count(); ++i) {
    SCOPED_TRACE(own.GetGroup(i));
    const TBytes value = IsFiniteFieldGroup(own.GetGroup(i)) ? own.GetPublicValue(i)->GetBytesFixed(256) : [&] {
      const TKqECData& ec = own.GetKey(i)->ECData();
      TBytes point;
      ec.ECCryptography->EncodePoint(point, ec.PublicPoint.get());
      return point;
    }();
    EXPECT_NE(shares.find("(len=" + std::to_string(value.size()) + "): " + UpperHex(value)), std::string::npos)
        << shares;
  }

  // Every group and scheme code, in our order.
  const std::string groups = TraceSection(trace, hello, "supported_groups(10)");
  ExpectInOrder(groups, {"(19018)", "(29)", "(23)", "(24)", "(256)"});
  const std::string schemes = TraceSection(trace, hello, "signature_algorithms(13)");
  std::vector<std::string> codes;
  auto defaults = TTLSSignatureAlgorithmsExtension::CreateDefault();
  for (int i = 0; i < defaults->Count(); ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "(0x%04x)", KqSignatureSchemeCodes[defaults->GetScheme(i)]);
    codes.push_back(code);
  }
  ExpectInOrder(schemes, codes);
  EXPECT_EQ(schemes.find("(0x0201)"), std::string::npos);
  EXPECT_EQ(schemes.find("(0x0203)"), std::string::npos);
}

TEST_F(Tls13Hello, GroupWeDidNotShareGetsAHelloRetryRequest) {
  OpenSslServer server(KeyKind::Rsa, {"-tls1_3", "-groups", "P-384", "-naccept", "1"});
  ASSERT_TRUE(server.Started());
  Fill({kex_x25519});
  const TBytes reply = ExchangeHello(server.Port(), HelloRecord());
  ASSERT_GT(reply.size(), 38u);
  EXPECT_EQ(BytesToHex(TBytes(reply.begin() + 6, reply.begin() + 38)), kHelloRetryRandom);
  TTLSHelloExtensions answer;
  ParseServerHello(reply, answer);
  auto* share = ServerShare(answer, kex_secp384r1);
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(share->GetPeerPoint(0), nullptr);
  server.Process().Stop();
}

}  // namespace
}  // namespace tavrin

// Key exchange of both ends: premaster and key-share secrets equal those
// python3-cryptography and libsodium compute from the other side's key
// (tests/tls/key_exchange_oracle.py); ServerKeyExchange messages recorded
// from openssl s_server parse, and altered ones are refused with their
// codes; DH values outside 2 .. p - 2 are refused on both ends and a short
// Z gives the stripped premaster of OpenSSL's client model; the server's
// RSA premaster takes one path for every ciphertext and a bad one fails
// only at Finished; TLS 1.3 shares that confine the secret are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "crypto/cipher_suites.h"
#include "crypto/crypto_library.h"
#include "pki/keys/kq_key.h"
#include "pki/keys/kq_key_crypto.h"
#include "pki/pki_library.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_padding_mode.h"
#include "handshake_stub.h"
#include "source_dir.h"
#include "tls/tls13_protocol.h"
#include "tls/tls_key_exchange.h"
#include "tls/tls_key_share.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls/tls_protocols.h"
#include "tls/tls_record_layer.h"
#include "tls_peer.h"
#include "tls_test_util.h"
#include "vio/receive_buffer.h"

namespace tavrin {
namespace {

using tlspeer::KeyKind;
using tlstest::Body;
using tlstest::WholeMessage;

using tlsstub::FactoryLayer;

// One end of a handshake of Protocol with the suite negotiated, running the
// real protocol service; both ends share the same randoms.
struct End {
  // Options has to be filled before the record layer is built from it. Tests also change Options
  // afterwards, for instance NamedGroups or MinDHEKeyLength, and count on the layer seeing the
  // change.
  End(TKqSSLConnectionEnd Entity, TKqSSLCipherAlgorithm Suite, TKqSSLProtocol Protocol = spTls12) {
    CryptoLibraryStart();
    PkiLibraryStart();
    Options.Protocols = {Protocol};
    Options.Entity = Entity;
    Records = std::make_unique<TRecordLayer>(Options, &CreateHandshakeLayer<FactoryLayer>);
    // 64 bytes: the client random followed by the server random. Both ends get the same pattern,
    // so a signature over the randoms made by one End verifies at another, and equal premasters
    // lead to equal master secrets.
    const TBytes randoms = tlstest::Pattern(64, 0x21);
    std::copy(randoms.begin(), randoms.end(), Layer().Randoms().begin());
    // No hellos are exchanged in these tests, so the negotiated suite is put in place by hand. The
    // key exchange classes read it from here.
    Layer().SessionInfo().CipherAlgorithm = Suite;
  }
  THandshakeLayer& Layer() { return Records->HandshakeLayer(); }
  THandshakeProtocolService& Service() { return *Layer().ProtocolService(); }
  // Hands the certificate over: release gives up the pointer and the list of own certificates
  // takes it in its base class.
  void Own(std::unique_ptr<TKqCertificate> Certificate) {
    Layer().OwnCertificates().Add(std::unique_ptr<TKqStorageItem>(Certificate.release()), false);
  }
  // Sets what a Certificate message would have delivered. Tests that leave this out check the
  // refusal for a missing server certificate.
  void Peer(KeyKind Kind) { Layer().SetRemoteCertificate(TKqCertificatePtr(tlspeer::LeafWithKey(Kind).release())); }
  // Everything written since the last call.
  TBytes Drain() {
    // Nothing written, or a result without a buffer, counts as empty output. The bytes are copied
    // before AdvanceTo marks them as consumed, so the next call returns newer records and no
    // repeats.
    TKqReadResult result;
    if (!Records->PipeReader().TryRead(result) || !result.Buffer) return TBytes();
    TBytes out = result.Buffer->ToArray();
    Records->PipeReader().AdvanceTo(result.Buffer->GetEnd());
    return out;
  }

  // Declared before Records, so it is built first and destroyed last; the record layer is
  // constructed from it.
  TKqSecurityOptions Options;
  std::unique_ptr<TRecordLayer> Records;
};

// Runs the Python script and splits its output at white space. A script that fails prints too few
// words, so callers fetch results with at(), which throws instead of reading past the end.
std::vector<std::string> Oracle(const std::string& Arguments) {
  std::istringstream out(tlstest::RunOracle("/usr/bin/python3 '" + testing::SourceDir() +
                                            "/tests/tls/key_exchange_oracle.py' " + Arguments));
  std::vector<std::string> words;
  for (std::string w; out >> w;) words.push_back(w);
  return words;
}

std::string Hex(const TBytes& Bytes) { return BytesToHex(Bytes); }

// Removes leading zero bytes but keeps the last byte: 00 00 05 becomes 05, and 00 00 becomes 00.
// An empty input stays empty.
TBytes StripZeros(const TBytes& Bytes) {
  size_t i = 0;
  while (i + 1 < Bytes.size() && Bytes[i] == 0) ++i;
  return TBytes(Bytes.begin() + static_cast<std::ptrdiff_t>(i), Bytes.end());
}

// Prefixes the 16-bit big-endian length TLS uses for DH values and RSA ciphertexts: {2} becomes 00
// 01 02. Values longer than 65535 bytes would get a cut length.
TBytes Vector16(const TBytes& Value) {
  TBytes out;
  out.reserve(2 + Value.size());
  out.assign({static_cast<uint8_t>(Value.size() >> 8), static_cast<uint8_t>(Value.size())});
  out.insert(out.end(), Value.begin(), Value.end());
  return out;
}

TBytes Concat(std::initializer_list<TBytes> Parts) {
  TBytes out;
  for (const TBytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TBytes Prime(TKqFiniteFieldGroupType Group) { return GetFFDHEPrime(Group).GetBytes(); }

// A ClientKeyExchange message with Body.
TBytes ClientKeyExchange(const TBytes& Body) { return tlsstub::HandshakeMessageBytes(htClientKeyExchange, Body); }

// Params signed by a server holding the RSA leaf, as a whole message.
TBytes SignedServerKeyExchange(TKqSSLCipherAlgorithm Suite, const TBytes& Params) {
  // A separate End does the signing. Its signature verifies elsewhere because the constructor
  // gives both ends the same randoms, and in TLS 1.2 the signature covers the randoms as well as
  // the parameters.
  End signer(ceServer, Suite);
  signer.Own(tlspeer::LeafWithKey(KeyKind::Rsa));
  THandshakeMessage m;
  m.Init(htServerKeyExchange);
  m.WriteBytes(Params);
  // The parameters must be in the message already, since they are what gets signed; the signature
  // is appended behind them. The header follows last, when the final length is known.
  signer.Service().SignServerKeyExchange(m, signer.Layer().OwnCertificate());
  m.WriteHeader();
  return WholeMessage(m);
}

// Builds curve type 3 (named curve), the 16-bit group code and a point with a one-byte length. For
// X25519 that is 03 00 1D 20 and 32 bytes, so the point starts at index 4 of the body.
TBytes CurveParams(TKqKExNamedGroupType Group, const TBytes& Point) {
  const uint16_t code = KqNamedGroupCodes[Group];
  TBytes p;
  p.reserve(4 + Point.size());
  p.assign({3, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), static_cast<uint8_t>(Point.size())});
  p.insert(p.end(), Point.begin(), Point.end());
  return p;
}

// ---------------------------------------------------------------------------
// The tables

TEST(KeyExchangeKinds, SuiteRangesGiveTheirKinds) {
  const std::pair<TKqSSLCipherAlgorithm, TKqKeyExchangeKind> rows[] = {
      {caAnon_RC4_128_MD5, kekAnonymousDH},        {caAnon_AES_256_CBC_SHA256, kekAnonymousDH},
      {caRSA_RC4_128_MD5, kekRSA},                 {caRSA_AES_256_GCM_SHA384, kekRSA},
      {caDHE_RSA_DES_56_CBC_SHA, kekDHE},          {caDHE_RSA_CHACHA20_POLY1305_SHA256, kekDHE},
      {caECDHE_RSA_RC4_128_SHA, kekECDHE},         {caECDHE_ECDSA_CHACHA20_POLY1305_SHA256, kekECDHE},
      {caAES_128_GCM_SHA256, kekKeyShare},         {caCHACHA20_POLY1305_SHA256, kekKeyShare},
  };
  for (const auto& [suite, kind] : rows) EXPECT_EQ(KeyExchangeKindOf(suite), kind) << static_cast<int>(suite);
  // A value that names no suite is an error of the caller and must not fall into one of the kinds.
  tlstest::ExpectKqCode([] { KeyExchangeKindOf(caNone); }, seInvalidInputArgs);
}

TEST(KeyExchangeGroups, TheServerTakesTheClientsFirstGroupItsOptionsHold) {
  struct Case {
    const char* What;
    std::vector<TKqKExNamedGroupType> Client;  // empty: no supported_groups
    TKqKExNamedGroupTypes Named;
    // The expected return value of the selection. The group beside it is compared just when this
    // is true, so its value in the other rows has no effect.
    bool DHEFound;
    TKqFiniteFieldGroupType DHE;
    bool ECDHEFound;
    TKqKExNamedGroupType ECDHE;
  };
  const TKqKExNamedGroupTypes all{kex_x25519, kex_secp256r1, kex_secp384r1, kex_ffDHE2048, kex_ffDHE3072};
  // The client's order wins inside each family, so the first row gives ffDHE3072 though the
  // options hold ffDHE2048 too. If the client names no group of a family, the server picks one of
  // its own. If it names some and none fits, the selection fails; it does not fall back.
  const Case cases[] = {
      {"client order", {kex_secp384r1, kex_ffDHE3072, kex_x25519, kex_ffDHE2048}, all, true, ffDHE3072, true,
       kex_secp384r1},
      {"only what the options hold", {kex_secp521r1, kex_ffDHE4096, kex_secp256r1, kex_ffDHE2048}, all, true,
       ffDHE2048, true, kex_secp256r1},
      {"no supported_groups", {}, all, true, ffDHE2048, true, kex_x25519},
      {"no family named: the fallback or the options' first", {kex_secp256r1},
       TKqKExNamedGroupTypes{kex_secp256r1, kex_ffDHE3072}, true, ffDHE3072, true, kex_secp256r1},
      {"family named, none acceptable", {kex_secp521r1, kex_ffDHE8192}, all, false, ffDHE2048, false, kex_x25519},
      {"default options hold no finite-field group", {kex_x25519, kex_ffDHE2048},
       TKqSecurityOptions::DefaultNamedGroups(), false, ffDHE2048, true, kex_x25519},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TKqSecurityOptions options;
    options.NamedGroups = c.Named;
    TTLSSupportedGroupsExtension groups;
    for (TKqKExNamedGroupType g : c.Client) groups.AddGroup(g);
    // A null pointer stands for a hello without supported_groups. That differs from a list naming
    // no group of the family, though both lead to the server's own choice.
    const TTLSSupportedGroupsExtension* list = c.Client.empty() ? nullptr : &groups;
    // Starting values that no row expects, so a selection that returns true without setting its
    // output is noticed.
    TKqFiniteFieldGroupType dhe = ffDHE8192;
    TKqKExNamedGroupType curve = kex_sect571k1;
    EXPECT_EQ(TServerKeyExchange::SelectDHEGroup(list, options, dhe), c.DHEFound);
    if (c.DHEFound) {
      EXPECT_EQ(dhe, c.DHE);
    }
    EXPECT_EQ(TServerKeyExchange::SelectECDHEGroup(list, options, curve), c.ECDHEFound);
    if (c.ECDHEFound) {
      EXPECT_EQ(curve, c.ECDHE);
    }
  }
}

TEST(KeyExchangeGroups, OfferedGroupsAreThoseOfSupportedGroups) {
  // A missing hello and a hello without the extension both give the empty set and no error.
  EXPECT_TRUE(OfferedGroups(nullptr).Empty());
  TTLSHelloExtensions hello;
  EXPECT_TRUE(OfferedGroups(&hello).Empty());
  auto groups = std::make_unique<TTLSSupportedGroupsExtension>();
  for (TKqKExNamedGroupType g : {kex_secp521r1, kex_x25519, kex_ffDHE8192}) groups->AddGroup(g);
  hello.Add(std::move(groups));
  // The result is a set, so the order in which the client listed the groups is lost here.
  // Selection by client order has to work on the extension itself.
  EXPECT_EQ(OfferedGroups(&hello), (TKqKExNamedGroupTypes{kex_x25519, kex_secp521r1, kex_ffDHE8192}));
  EXPECT_FALSE(OfferedGroups(&hello).Contains(kex_secp256r1));
}

TEST(KeyExchangeGroups, DHExponentsHaveOneBitLength) {
  // No End is built in this test, so the crypto library has to be started here before random
  // numbers are drawn.
  CryptoLibraryStart();
  for (TKqFiniteFieldGroupType g : {ffDHE2048, ffDHE3072}) {
    // The expected length depends on the size of the prime alone: a BitCount below 2048 gives 511,
    // otherwise 1023.
    const int bits = GetFFDHEPrime(g).BitCount() < 2048 ? 511 : 1023;
    // A plain random number would have its top bit clear about half the time. That 64 draws share
    // one length shows the top bit is set on purpose.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(NewDHPrivateExponent(GetFFDHEPrime(g))->BitCount(), bits);
  }
  auto small = TBigInteger::CreateFromInt(1);
  // Makes 2^1500 + 1. Whether it is prime plays no part, because the exponent's length follows
  // from the bit count alone.
  small->SetBit(1500);
  EXPECT_EQ(NewDHPrivateExponent(*small)->BitCount(), 511);
}

// ---------------------------------------------------------------------------
// Both ends against the oracle

struct GroupCase {
  // Passed unchanged on the oracle's command line, so it has to be spelled as the script expects
  // it.
  const char* Name;  // the oracle's name
  TKqKExNamedGroupType Group;
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.Name; }

const GroupCase kGroups[] = {{"x25519", kex_x25519},       {"P-256", kex_secp256r1},
                             {"P-384", kex_secp384r1},     {"P-521", kex_secp521r1},
                             {"ffdhe2048", kex_ffDHE2048}, {"ffdhe3072", kex_ffDHE3072}};

class OracleAgreementTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(OracleAgreementTest, Tls12PremastersEqualTheOraclesOnBothEnds) {
  const GroupCase& c = GetParam();
  const bool ff = IsFiniteFieldGroup(c.Group);
  // The suite picks the key exchange family and the signature, RSA in both cases. The group inside
  // the family is steered separately through the options and the client's list.
  const TKqSSLCipherAlgorithm suite = ff ? caDHE_RSA_AES_128_GCM_SHA256 : caECDHE_RSA_AES_128_GCM_SHA256;
  TBytes prime;
  if (ff) {
    prime = Prime(FiniteFieldGroupOf(c.Group));
    // The prime must match the oracle's before its length is used as k below. Passing the oracle's
    // text through HexToBytes and back removes differences in letter case.
    ASSERT_EQ(Hex(prime), Hex(HexToBytes(Oracle(std::string("prime ") + c.Name).at(0))));
  }
  const size_t k = prime.size();

  // Our server, the oracle's client.
  {
    End server(ceServer, suite);
    // The default options hold no finite-field group, so the group is added before the server may
    // choose it. The client's list names just this one, which forces the choice.
    server.Options.NamedGroups.Include(c.Group);
    server.Own(tlspeer::LeafWithKey(KeyKind::Rsa));
    TTLSSupportedGroupsExtension groups;
    groups.AddGroup(c.Group);
    TServerKeyExchange kx(server.Layer());
    THandshakeMessage ske;
    ASSERT_TRUE(kx.WriteServerKeyExchange(ske, &groups));
    const TBytes wire = WholeMessage(ske);
    // Our signature holds for a client.
    End client(ceClient, suite);
    client.Peer(KeyKind::Rsa);
    TClientKeyExchange reader(client.Layer());
    THandshakeMessage in(wire, 0);
    // A client End with the same randoms parses the message and checks the signature, so the
    // parameters taken apart below are known to be acceptable to a peer.
    ASSERT_NO_THROW(reader.ReadServerKeyExchange(in, {c.Group}));

    const TBytes body = Body(ske);
    TBytes ours;
    if (ff) {
      // The DHE layout is p with its length (2 + k), g as 00 01 02, then the length and bytes of
      // Ys. Ys therefore starts at 5 + k: for k = 256 the length sits at index 261 and the value
      // at 263.
      ASSERT_EQ(TBytes(body.begin(), body.begin() + 2 + static_cast<std::ptrdiff_t>(k)), Vector16(prime));
      EXPECT_EQ(TBytes(body.begin() + 2 + static_cast<std::ptrdiff_t>(k), body.begin() + 5 + static_cast<std::ptrdiff_t>(k)),
                (TBytes{0, 1, 2}));
      const size_t at = 5 + k;
      const size_t length = static_cast<size_t>(body[at] << 8 | body[at + 1]);
      ours = TBytes(body.begin() + static_cast<std::ptrdiff_t>(at + 2),
                    body.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
      // The server may send Ys without leading zeros, so it is filled up on the left to k bytes
      // before it goes to the oracle.
      ours.insert(ours.begin(), k - ours.size(), 0);
    } else {
      ASSERT_EQ(body[0], 3);
      EXPECT_EQ(body[1] << 8 | body[2], KqNamedGroupCodes[c.Group]);
      // An ECDHE body has its point length at index 3 and the point from index 4 on, as
      // CurveParams lays it out.
      ours = TBytes(body.begin() + 4, body.begin() + 4 + body[3]);
    }
    // The oracle prints its private key first and the public one second. The first goes back to it
    // in the derive call, so the script keeps no state between runs.
    const std::vector<std::string> pair = Oracle(std::string("keypair ") + c.Name);
    const TBytes theirs = HexToBytes(pair.at(1));
    // A ClientKeyExchange carries a DH value behind a 16-bit length but a curve point behind a
    // single length byte.
    TBytes cke = ff ? Vector16(theirs) : Concat({TBytes{static_cast<uint8_t>(theirs.size())}, theirs});
    const TBytes cwire = ClientKeyExchange(cke);
    THandshakeMessage m(cwire, 0);
    kx.ReadClientKeyExchange(m, 0x0303);
    EXPECT_EQ(Hex(kx.PreMasterSecret()),
              Hex(HexToBytes(Oracle(std::string("derive ") + c.Name + " " + pair[0] + " " + Hex(ours)).at(0))));
    // A successful exchange writes nothing to the record layer, in particular no alert.
    EXPECT_TRUE(server.Drain().empty());
  }

  // Our client, the oracle's server.
  {
    const std::vector<std::string> pair = Oracle(std::string("keypair ") + c.Name);
    const TBytes theirs = HexToBytes(pair.at(1));
    // The oracle's public value takes the place of a server's. The message still needs a valid RSA
    // signature, which SignedServerKeyExchange adds.
    const TBytes params = ff ? Concat({Vector16(prime), Vector16({2}), Vector16(theirs)}) : CurveParams(c.Group, theirs);
    const TBytes wire = SignedServerKeyExchange(suite, params);
    End client(ceClient, suite);
    client.Peer(KeyKind::Rsa);
    TClientKeyExchange kx(client.Layer());
    THandshakeMessage in(wire, 0);
    kx.ReadServerKeyExchange(in, {c.Group});
    THandshakeMessage cke;
    // Generates the client's key, computes the shared secret and writes the public value in one
    // call. The premaster can be read afterwards, until DeriveMasterSecret takes it.
    kx.WriteClientKeyExchange(cke);
    const TBytes body = Body(cke);
    TBytes ours;
    if (ff) {
      // Yc always carries the length of p.
      ASSERT_EQ(body.size(), 2 + k);
      // The value is padded to the full length of p, so a public value that happens to start with
      // a zero byte does not shorten the message.
      EXPECT_EQ(static_cast<size_t>(body[0] << 8 | body[1]), k);
      EXPECT_EQ(kx.PreMasterSecret().size(), k);
      ours = TBytes(body.begin() + 2, body.end());
    } else {
      ASSERT_EQ(static_cast<size_t>(body[0]) + 1, body.size());
      ours = TBytes(body.begin() + 1, body.end());
    }
    EXPECT_EQ(Hex(kx.PreMasterSecret()),
              Hex(HexToBytes(Oracle(std::string("derive ") + c.Name + " " + pair[0] + " " + Hex(ours)).at(0))));
    // The master secret takes the premaster, which is gone then.
    kx.DeriveMasterSecret();
    // Deriving the master secret uses the premaster up, so tests that compare it have to do so
    // before that call.
    EXPECT_TRUE(kx.PreMasterSecret().empty());
    EXPECT_EQ(client.Service().GetMasterSecret().size(), 48u);
  }
}

// A key_share as a peer sends it: a ServerHello's entry (Entity ceClient
// reads it) or a ClientHello's list of one entry (ceServer reads it).
std::unique_ptr<TTLSKeyShareExtension> PeerShare(TKqSSLConnectionEnd Reader, TKqKExNamedGroupType Group,
                                                 const TBytes& KeyExchange) {
  const uint16_t code = KqNamedGroupCodes[Group];
  TBytes entry = Concat({TBytes{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)}, Vector16(KeyExchange)});
  // A ClientHello wraps its entries in a list with a 16-bit length; a ServerHello carries one bare
  // entry. The reader's side selects the form.
  const TBytes body = Reader == ceServer ? Vector16(entry) : entry;
  const TBytes wire = tlsstub::HandshakeMessageBytes(htClientHello, body);
  THandshakeMessage m(wire, 0);
  auto share = std::make_unique<TTLSKeyShareExtension>();
  // Has to be set before ReadBody, which parses a list or a single entry depending on it. The
  // handshake type of the carrier message stays the same for both.
  share->Entity = Reader;
  share->ReadBody(m);
  return share;
}

TBytes OwnPublic(const TTLSKeyShareExtension& Own) {
  // DH values are padded to the length of the prime, the form they have in a key_share. Curve
  // points come from the encoder of the group's own key. Just entry 0 is looked at, so callers add
  // a single group.
  if (IsFiniteFieldGroup(Own.GetGroup(0)))
    return Own.GetPublicValue(0)->GetBytesFixed(
        static_cast<int>(Prime(FiniteFieldGroupOf(Own.GetGroup(0))).size()));
  const TKqECData& ec = Own.GetKey(0)->ECData();
  TBytes point;
  ec.ECCryptography->EncodePoint(point, ec.PublicPoint.get());
  return point;
}

TEST_P(OracleAgreementTest, Tls13KeyShareSecretsEqualTheOraclesOnBothEnds) {
  const GroupCase& c = GetParam();
  for (TKqSSLConnectionEnd entity : {ceClient, ceServer}) {
    SCOPED_TRACE(entity == ceClient ? "client" : "server");
    End end(entity, caAES_128_GCM_SHA256, spTls13);
    TTLSKeyShareExtension own;
    own.AddGroup(c.Group);
    const std::vector<std::string> pair = Oracle(std::string("keypair ") + c.Name);
    auto peer = PeerShare(entity, c.Group, HexToBytes(pair.at(1)));
    // The function takes the client's list first and the server's entry second, whichever end
    // calls it. Our own share therefore changes its position with the role.
    const TTLSKeyShareExtension* clientShares = entity == ceClient ? &own : peer.get();
    const TTLSKeyShareExtension* serverShare = entity == ceClient ? peer.get() : &own;
    const TBytes secret = ComputeKeyShareSecret(end.Layer(), clientShares, serverShare);
    const TBytes expected =
        HexToBytes(Oracle(std::string("derive ") + c.Name + " " + pair[0] + " " + Hex(OwnPublic(own))).at(0));
    // TLS 1.3 keeps a finite-field secret at the full length of p, while the oracle prints it
    // without leading zeros. The zeros are stripped for the comparison, and the length is checked
    // on its own. Curve secrets have to match byte for byte.
    if (IsFiniteFieldGroup(c.Group)) {
      EXPECT_EQ(secret.size(), Prime(FiniteFieldGroupOf(c.Group)).size());
      EXPECT_EQ(Hex(StripZeros(secret)), Hex(expected));
    } else {
      EXPECT_EQ(Hex(secret), Hex(expected));
    }

    // The handshake secrets are those of the oracle's secret.
    auto& service = static_cast<TTls13HandshakeProtocol&>(end.Service());
    // The key schedule must be started before handshake secrets can be derived from it; the
    // reference End below follows the same order.
    service.StartKeySchedule();
    DeriveKeyShareHandshakeSecrets(end.Layer(), clientShares, serverShare);
    // A second End with the same suite and randoms receives the secret already proved equal to the
    // oracle's. Equal traffic secrets then show that the one-call function feeds the same value
    // into the schedule.
    End reference(entity, caAES_128_GCM_SHA256, spTls13);
    auto& check = static_cast<TTls13HandshakeProtocol&>(reference.Service());
    check.StartKeySchedule();
    check.DeriveHandshakeSecrets(secret);
    EXPECT_EQ(Hex(service.ClientHandshakeSecret()), Hex(check.ClientHandshakeSecret()));
    EXPECT_EQ(Hex(service.ServerHandshakeSecret()), Hex(check.ServerHandshakeSecret()));
  }
}

INSTANTIATE_TEST_SUITE_P(Groups, OracleAgreementTest, ::testing::ValuesIn(kGroups),
                         [](const ::testing::TestParamInfo<GroupCase>& i) {
                           std::string n = i.param.Name;
                           // gtest allows just letters, digits and underscores in test names, so
                           // P-256 has to become P256.
                           n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                           return n;
                         });

// ---------------------------------------------------------------------------
// ServerKeyExchange messages of openssl s_server

struct RecordedCase {
  const char* Name;
  // The braces mark where RecordFlight puts the quoted path of the output file.
  const char* DHParams;  // the openssl command making the -dhparam file "{}", or null
  const char* Groups;    // s_server -groups, or null
  const char* Cipher;
  TKqSSLCipherAlgorithm Suite;
};

void PrintTo(const RecordedCase& c, std::ostream* os) { *os << c.Name; }

// The DHE rows lower OpenSSL's security level to 0, since its higher levels refuse a 1024-bit DH
// group. The client is started with the same cipher string, so the setting applies to both
// processes.
const RecordedCase kRecorded[] = {
    {"Dhe1024", "dhparam -out {} 1024", nullptr, "DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0",
     caDHE_RSA_AES_128_GCM_SHA256},
    {"Dhe2048", "genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out {}", nullptr,
     "DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0", caDHE_RSA_AES_128_GCM_SHA256},
    {"P256", nullptr, "P-256", "ECDHE-RSA-AES128-GCM-SHA256", caECDHE_RSA_AES_128_GCM_SHA256},
    {"P384", nullptr, "P-384", "ECDHE-RSA-AES128-GCM-SHA256", caECDHE_RSA_AES_128_GCM_SHA256},
    {"X25519", nullptr, "X25519", "ECDHE-RSA-AES128-GCM-SHA256", caECDHE_RSA_AES_128_GCM_SHA256},
};

// The ClientHello, ServerHello and ServerKeyExchange of one TLS 1.2
// session between openssl s_client and s_server through the relay.
struct RecordedFlight {
  TBytes ClientHello, ServerHello, ServerKeyExchange;
};

RecordedFlight RecordFlight(const RecordedCase& c) {
  using namespace tlspeer;
  // With -naccept 1 the server ends after one connection, which is what lets the later wait for
  // its exit return.
  std::vector<std::string> serverArgs{"-naccept", "1", "-rev", "-tls1_2", "-cipher", c.Cipher};
  if (c.DHParams) {
    const std::string file = ScratchPath() + "/" + c.Name + ".dh.pem";
    std::string command = c.DHParams;
    command.replace(command.find("{}"), 2, "'" + file + "'");
    testing::RunCommand("openssl " + command + " 2>/dev/null");
    serverArgs.insert(serverArgs.end(), {"-dhparam", file});
  }
  if (c.Groups) serverArgs.insert(serverArgs.end(), {"-groups", c.Groups});
  RecordedFlight f;
  OpenSslServer server(KeyKind::Rsa, serverArgs);
  EXPECT_TRUE(server.Started()) << server.Process().Log();
  // An ASSERT cannot be used in a function that returns a value. The empty flight goes back
  // instead, and the size checks at the start of the test stop it there.
  if (!server.Started()) return f;
  RecordRelay relay(server.Port());
  PeerProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(relay.Port()), "-tls1_2",
                      "-cipher", c.Cipher, "-quiet", "-ign_eof"},
                     ScratchPath() + "/" + c.Name + ".kx.log");
  // -ign_eof keeps the client alive when its input ends, so the CLOSE line is there to bring the
  // session to its end.
  client.WriteInput("hello\nCLOSE\n");
  EXPECT_EQ(client.WaitExit(), 0) << client.Log();
  server.Process().WaitExit();
  // Read after both processes have exited, when the relay has seen the whole session.
  const std::vector<TlsRecord> records = relay.Records();
  auto messages = [](const TBytes& Bytes, std::initializer_list<uint8_t> Types, std::vector<TBytes*> Into) {
    // Walks handshake messages of 4 header bytes plus a 24-bit length. A message cut off at the
    // end of the bytes ends the walk instead of being read past the buffer.
    for (size_t p = 0; p + 4 <= Bytes.size();) {
      const size_t length = LoadBE24(Bytes.data() + p + 1);
      if (p + 4 + length > Bytes.size()) break;
      size_t slot = 0;
      for (uint8_t t : Types) {
        // Keeps the first message of each wanted type. Types and Into run in parallel, so entry n
        // of one belongs to entry n of the other.
        if (Bytes[p] == t && Into[slot]->empty())
          Into[slot]->assign(Bytes.begin() + static_cast<std::ptrdiff_t>(p),
                             Bytes.begin() + static_cast<std::ptrdiff_t>(p + 4 + length));
        ++slot;
      }
      p += 4 + length;
    }
  };
  // Only the plaintext handshake records, up to each side's ChangeCipherSpec.
  std::vector<TlsRecord> plain;
  // Indexed by FromClient, because each direction switches to encryption at its own time.
  bool ccs[2] = {false, false};
  for (const TlsRecord& r : records) {
    if (r.ContentType == 20) ccs[r.FromClient] = true;
    // Handshake records behind a ChangeCipherSpec are encrypted. Taken along, their bytes would be
    // read as message headers.
    if (r.ContentType == 22 && !ccs[r.FromClient]) plain.push_back(r);
  }
  messages(HandshakeBytes(plain, true), {1}, {&f.ClientHello});
  // Type 2 is the ServerHello and 12 the ServerKeyExchange.
  messages(HandshakeBytes(plain, false), {2, 12}, {&f.ServerHello, &f.ServerKeyExchange});
  return f;
}

// A client that saw the recorded hellos and the server's RSA certificate.
struct RecordedClient {
  RecordedClient(const RecordedFlight& F, TKqSSLCipherAlgorithm Suite) : Client(ceClient, Suite), Kx(Client.Layer()) {
    // The random starts at byte 6, behind 4 header bytes and the 2 version bytes, and is 32 bytes
    // long. These values replace the fixed pattern of End, because the recorded signature covers
    // the session's real randoms.
    std::copy(F.ClientHello.begin() + 6, F.ClientHello.begin() + 38, Client.Layer().Randoms().begin());
    std::copy(F.ServerHello.begin() + 6, F.ServerHello.begin() + 38, Client.Layer().Randoms().begin() + 32);
    Client.Peer(KeyKind::Rsa);
  }
  void Read(const TBytes& Wire, const TKqKExNamedGroupTypes& Offered) {
    THandshakeMessage m(Wire, 0);
    Kx.ReadServerKeyExchange(m, Offered);
  }
  // Declared before Kx, which is built from this End's layer in the initializer list.
  End Client;
  TClientKeyExchange Kx;
};

// Curves alone. The DHE sessions are read with the same set, so DH parameters are not checked
// against it.
const TKqKExNamedGroupTypes kOfferAll{kex_x25519, kex_secp256r1, kex_secp384r1, kex_secp521r1};

class RecordedServerKeyExchangeTest : public ::testing::TestWithParam<RecordedCase> {};

TEST_P(RecordedServerKeyExchangeTest, ParsesVerifiesAndAnswers) {
  const RecordedCase& c = GetParam();
  const RecordedFlight f = RecordFlight(c);
  // The random is copied from bytes 6 to 37 of both hellos, so shorter recordings have to stop the
  // test here.
  ASSERT_GE(f.ClientHello.size(), 38u);
  ASSERT_GE(f.ServerHello.size(), 38u);
  ASSERT_GT(f.ServerKeyExchange.size(), 8u);
  const TBytes& ske = f.ServerKeyExchange;
  const bool dhe = c.DHParams != nullptr;

  if (dhe && std::string(c.Name) == "Dhe1024") {
    {
      // The default minimum refuses it, and the text names that minimum.
      RecordedClient r(f, c.Suite);
      EXPECT_EQ(r.Client.Options.MinDHEKeyLength, 2048u);
      tlstest::ExpectKqError([&] { r.Read(ske, kOfferAll); }, seErrorDiffieHelmanKeyLength,
                             "The Diffie-Helman key length should be at least 2048 bits");
    }
    // With 1024 the 128 bytes of dh_p pass; 127 do not.
    ASSERT_EQ(ske[4] << 8 | ske[5], 128);
    RecordedClient shortPrime(f, c.Suite);
    shortPrime.Client.Options.MinDHEKeyLength = 1024;
    TBytes body(ske.begin() + 4, ske.end());
    // Takes one byte out of p and sets the low length byte to 127, so the message stays well
    // formed. The old signature no longer fits, but the expected code shows that the key length is
    // judged first: 127 bytes are 1016 bits, below the 1024 allowed.
    body.erase(body.begin() + 2);
    body[1] = 127;
    const TBytes cut = tlsstub::HandshakeMessageBytes(htServerKeyExchange, body);
    tlstest::ExpectKqCode([&] { shortPrime.Read(cut, kOfferAll); }, seErrorDiffieHelmanKeyLength);
  }

  RecordedClient r(f, c.Suite);
  if (dhe) r.Client.Options.MinDHEKeyLength = 1024;
  // The signature in this message was made by OpenSSL, so passing here covers the parser, the
  // recorded randoms and the verification together.
  ASSERT_NO_THROW(r.Read(ske, kOfferAll));
  THandshakeMessage cke;
  r.Kx.WriteClientKeyExchange(cke);
  if (dhe) {
    const size_t k = static_cast<size_t>(ske[4] << 8 | ske[5]);
    EXPECT_EQ(Body(cke).size(), 2 + k);
    EXPECT_EQ(r.Kx.PreMasterSecret().size(), k);
    // The remaining checks are about named curves and do not apply to DHE.
    return;
  }
  // A curve premaster is the x coordinate in the curve's field size: 48 bytes for P-384 and 32 for
  // P-256 and X25519.
  EXPECT_EQ(r.Kx.PreMasterSecret().size(), r.Kx.GetGroup() == kex_secp384r1 ? 48u : 32u);

  if (r.Kx.GetGroup() == kex_secp384r1) {
    // A group this client did not offer.
    RecordedClient narrow(f, c.Suite);
    // The same message passed with the full offer above, so the refusal comes from the missing
    // group alone.
    tlstest::ExpectKqCode([&] { narrow.Read(ske, {kex_x25519, kex_secp256r1}); }, seInvalidEllipticCurveName);
  }
  // The offsets in the table below fit the P-256 message with its 65-byte point and no other.
  if (r.Kx.GetGroup() != kex_secp256r1) return;
  struct Change {
    const char* What;
    std::vector<std::pair<size_t, uint8_t>> Bytes;  // index in the whole message, new value
    TKqErrorCode Code;
  };
  // Byte 4 is the curve type, 5 and 6 the group, 7 the point length and 8 the 04 that starts an
  // uncompressed point. Index 8 + 64 is the last byte of Y, so flipping one bit there leaves a
  // well-formed point that is not on the curve. Group 01 00 is ffdhe2048.
  const Change changes[] = {
      {"curve_type explicit_prime", {{4, 1}}, seECurveDomainTypeNotSupported},
      {"point length 33", {{7, 33}}, seInvalidMessage},
      {"point length 66", {{7, 66}}, seInvalidMessage},
      {"a finite-field group", {{5, 1}, {6, 0}}, seInvalidEllipticCurveName},
      {"an unknown group", {{6, 0xFE}}, seInvalidEllipticCurveName},
      {"a point off the curve", {{8 + 64, static_cast<uint8_t>(ske[8 + 64] ^ 1)}}, seWrongECPointFormat},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.What);
    TBytes changed = ske;
    for (const auto& [at, value] : change.Bytes) changed[at] = value;
    // A new client for each change, so that nothing a failed read left behind can influence the
    // next one.
    RecordedClient other(f, c.Suite);
    tlstest::ExpectKqCode([&] { other.Read(changed, kOfferAll); }, change.Code);
  }
  // A changed signature byte is caught by the protocol service.
  RecordedClient other(f, c.Suite);
  TBytes resigned = ske;
  // The last byte belongs to the signature, so the parameters still parse and the failure comes
  // from the verification. Just the exception type is checked, not a particular code.
  resigned.back() ^= 1;
  EXPECT_THROW(other.Read(resigned, kOfferAll), EKqError);
}

INSTANTIATE_TEST_SUITE_P(OpenSsl, RecordedServerKeyExchangeTest, ::testing::ValuesIn(kRecorded),
                         [](const ::testing::TestParamInfo<RecordedCase>& i) { return std::string(i.param.Name); });

TEST(ClientServerKeyExchange, RefusedForSuitesWithoutOneAndWithoutACertificate) {
  const TBytes wire = SignedServerKeyExchange(caECDHE_RSA_AES_128_GCM_SHA256, CurveParams(kex_x25519, TBytes(32, 9)));
  // Static RSA and TLS 1.3 suites have no ServerKeyExchange. The message is correctly signed and a
  // certificate is set, so the suite is the one reason left to refuse it.
  for (TKqSSLCipherAlgorithm suite : {caRSA_AES_128_GCM_SHA256, caAES_128_GCM_SHA256}) {
    End client(ceClient, suite);
    client.Peer(KeyKind::Rsa);
    TClientKeyExchange kx(client.Layer());
    THandshakeMessage m(wire, 0);
    tlstest::ExpectKqCode([&] { kx.ReadServerKeyExchange(m, kOfferAll); }, seErrorServerKeyExchangeNonExportable);
  }
  End client(ceClient, caECDHE_RSA_AES_128_GCM_SHA256);
  TClientKeyExchange kx(client.Layer());
  THandshakeMessage m(wire, 0);
  tlstest::ExpectKqCode([&] { kx.ReadServerKeyExchange(m, kOfferAll); }, seServerCertificateNotReceived);
  THandshakeMessage out;
  End rsa(ceClient, caRSA_AES_128_GCM_SHA256);
  TClientKeyExchange rsaKx(rsa.Layer());
  // An RSA client encrypts the premaster under the server's public key, so without a certificate
  // there is nothing it can write.
  tlstest::ExpectKqCode([&] { rsaKx.WriteClientKeyExchange(out); }, seServerCertificateNotReceived);
}

// ---------------------------------------------------------------------------
// The range of DH values

TEST(DHValueRange, ZeroOneMinusOneAndPAreRefusedOnBothEnds) {
  const TBigInteger& p = GetFFDHEPrime(ffDHE2048);
  const size_t k = Prime(ffDHE2048).size();
  const std::pair<const char*, std::unique_ptr<TBigInteger>> values[] = {
      {"0", TBigInteger::CreateFromInt(0)},
      {"1", TBigInteger::CreateFromInt(1)},
      {"p - 1", p.SubtractInt(1)},
      {"p", TBigInteger::CreateCopy(p)},
  };
  // Any value from 2 to p - 2 would do; 5 is padded to k bytes so that its length is unremarkable.
  const TBytes good = Vector16(TBigInteger::CreateFromInt(5)->GetBytesFixed(static_cast<int>(k)));
  // Anonymous parameters: the checks run without a signature.
  auto anonymous = [](const TBytes& Params) {
    End client(ceClient, caAnon_AES_128_CBC_SHA);
    TClientKeyExchange kx(client.Layer());
    const TBytes wire = tlsstub::HandshakeMessageBytes(htServerKeyExchange, Params);
    THandshakeMessage m(wire, 0);
    kx.ReadServerKeyExchange(m, {});
  };
  // The unchanged parameters have to pass first. Otherwise the refusals below could come from
  // something the cases have in common.
  ASSERT_NO_THROW(anonymous(Concat({Vector16(Prime(ffDHE2048)), Vector16({2}), good})));
  // An anonymous message has no signature behind Ys, so one extra byte is an error in the format
  // and not in a value.
  tlstest::ExpectKqCode([&] { anonymous(Concat({Vector16(Prime(ffDHE2048)), Vector16({2}), good, TBytes{0}})); },
                        seInvalidMessage);
  // p is odd, so p + 1 is even and cannot be a prime of this size.
  const TBytes even = p.AddInt(1)->GetBytes();
  tlstest::ExpectKqCode([&] { anonymous(Concat({Vector16(even), Vector16({2}), good})); },
                        seIllegalKeyShareParameters);
  // A prime too long to work with (10016 bits).
  TBytes huge(1252, 0xFF);
  tlstest::ExpectKqCode([&] { anonymous(Concat({Vector16(huge), Vector16({2}), good})); },
                        seIllegalKeyShareParameters);
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    // The same value is tried once as the generator and once as Ys, because both are bound to the
    // range 2 to p - 2.
    const TBytes v = Vector16(value->GetBytes());
    tlstest::ExpectKqCode([&] { anonymous(Concat({Vector16(Prime(ffDHE2048)), v, good})); },
                          seIllegalKeyShareParameters);
    tlstest::ExpectKqCode([&] { anonymous(Concat({Vector16(Prime(ffDHE2048)), Vector16({2}), v})); },
                          seIllegalKeyShareParameters);
  }

  // The server: Yc out of range is illegal_parameter.
  End server(ceServer, caDHE_RSA_AES_128_GCM_SHA256);
  server.Options.NamedGroups.Include(kex_ffDHE2048);
  server.Own(tlspeer::LeafWithKey(KeyKind::Rsa));
  TServerKeyExchange kx(server.Layer());
  THandshakeMessage ske;
  // A null list means the client sent no supported_groups. The server then takes the one
  // finite-field group its options hold.
  ASSERT_TRUE(kx.WriteServerKeyExchange(ske, nullptr));
  EXPECT_EQ(kx.GetGroup(), kex_ffDHE2048);
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    // Padded to k bytes so that the range is the one thing at fault.
    const TBytes wire = ClientKeyExchange(Vector16(value->GetBytesFixed(static_cast<int>(k))));
    THandshakeMessage m(wire, 0);
    // The server answers with a fatal alert (level 2), number 47, illegal_parameter. The format
    // errors below give 50, decode_error.
    tlstest::ExpectAlertRecord([&] { kx.ReadClientKeyExchange(m, 0x0303); }, [&] { return server.Drain(); }, 2, 47,
                               seIllegalKeyShareParameters);
  }
  const TBytes trailing = ClientKeyExchange(Concat({good, TBytes{0}}));
  THandshakeMessage m(trailing, 0);
  tlstest::ExpectAlertRecord([&] { kx.ReadClientKeyExchange(m, 0x0303); }, [&] { return server.Drain(); }, 2, 50,
                             seInvalidMessage);
  // Announces 256 bytes and delivers one.
  const TBytes cut = ClientKeyExchange({1, 0, 5});
  THandshakeMessage c(cut, 0);
  tlstest::ExpectAlertRecord([&] { kx.ReadClientKeyExchange(c, 0x0303); }, [&] { return server.Drain(); }, 2, 50,
                             seInvalidMessage);

  // A client whose Z has a leading zero byte: the premaster is Z without
  // it, as OpenSSL's client computes it.
  const TBytes body = Body(ske);
  // Behind p (2 + k) and g (3 bytes) come the length and the bytes of Ys, which the oracle needs
  // to find a fitting client key.
  const size_t at = 5 + k;
  const TBytes ys(body.begin() + static_cast<std::ptrdiff_t>(at + 2),
                  body.begin() + static_cast<std::ptrdiff_t>(at + 2 + (body[at] << 8 | body[at + 1])));
  // The oracle returns a client public value and the resulting Z without its leading zeros. A
  // random key would give such a Z about once in 256 tries, so it is searched for and not left to
  // chance.
  const std::vector<std::string> model = Oracle("leadingzero " + Hex(Prime(ffDHE2048)) + " 02 " + Hex(ys));
  ASSERT_EQ(model.size(), 2u);
  const TBytes z = HexToBytes(model[1]);
  // Makes sure the case really occurs; with a Z of full length the comparison below would prove
  // nothing.
  ASSERT_LT(z.size(), k);
  const TBytes wire = ClientKeyExchange(Vector16(HexToBytes(model[0])));
  THandshakeMessage yc(wire, 0);
  // The same exchange object is used after the refused messages above, so a refused value must not
  // have used up the server's key.
  kx.ReadClientKeyExchange(yc, 0x0303);
  EXPECT_EQ(Hex(kx.PreMasterSecret()), Hex(z));
  EXPECT_TRUE(server.Drain().empty());
}

// ---------------------------------------------------------------------------
// The RSA premaster

// A block of the modulus' length encrypted raw under Key.
TBytes RawEncrypt(TKqKey& Key, const TBytes& Block) {
  TBytes cipher;
  // No padding is applied, so Block must have the length of the modulus and a value below it. That
  // gives the tests full control over the decrypted bytes.
  Key.Encrypt(cipher, Block, pmNone);
  return cipher;
}

// 00 02, non-zero filler, 00, Message: a block of k bytes.
TBytes TypeTwoBlock(size_t K, const TBytes& Message, uint8_t Second = 2) {
  // The leading 00 keeps the number below the modulus, and the filler is non-zero so that the
  // first zero after it is the separator. With K = 256 and 48 message bytes the separator is at
  // index 207 and the message starts at 208. Another Second makes the block type wrong and leaves
  // the rest intact.
  TBytes block(K, 0x5A);
  block[0] = 0;
  block[1] = Second;
  block[K - Message.size() - 1] = 0;
  std::copy(Message.begin(), Message.end(), block.end() - static_cast<std::ptrdiff_t>(Message.size()));
  return block;
}

TEST(RSAPremaster, FixedLengthDecryptionReportsByMask) {
  auto leaf = tlspeer::LeafWithKey(KeyKind::Rsa);
  TKqKey& key = *leaf->GetKey();
  // Rounds bits up to whole bytes: 2048 bits give 256.
  const size_t k = static_cast<size_t>(key.GetBitCount() + 7) / 8;
  const TBytes message = tlstest::Pattern(48, 3);
  TBytes cipher;
  key.Encrypt(cipher, message, pmPKCS2);
  struct Case {
    const char* What;
    TBytes Cipher;
    size_t Length;
    uint64_t Mask;
  };
  // The mask is all ones for a sound block of exactly the asked length and zero otherwise. The
  // sound ciphertext is also asked for as 47 bytes, which must fail as a bad block does. A block
  // of FF bytes is above any modulus of k bytes.
  const Case cases[] = {
      {"sound", cipher, 48, ~uint64_t{0}},
      {"another length", cipher, 47, 0},
      {"bad padding", RawEncrypt(key, TypeTwoBlock(k, message, 1)), 48, 0},
      {"a short ciphertext", TBytes(cipher.begin() + 1, cipher.end()), 48, 0},
      {"not below N", TBytes(k, 0xFF), 48, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TBytes data;
    EXPECT_EQ(key.DecryptPKCS2Fixed(data, c.Cipher, c.Length), c.Mask);
    // The output has the asked length even on failure, so a caller can go on with the same amount
    // of data. Its content is compared just when the mask says it is good.
    EXPECT_EQ(data.size(), c.Length);
    if (c.Mask) {
      EXPECT_EQ(data, message);
    }
  }
  TBytes data;
  // The ordinary decryption must accept the same ciphertext and give the same message.
  key.Decrypt(data, cipher, pmPKCS2);
  EXPECT_EQ(data, message);
  auto publicOnly = std::make_unique<TKqCertificate>();
  publicOnly->ImportFromFile(tlspeer::Certificates(KeyKind::Rsa).LeafCert);
  // A key without a private part is reported by an exception and not by the mask. That fact does
  // not depend on the ciphertext, so it need not be hidden.
  tlstest::ExpectKqCode([&] { publicOnly->GetKey()->DecryptPKCS2Fixed(data, cipher, 48); }, seCannotDecryptData);
}

TEST(RSAPremaster, EveryFaultyBlockTakesTheGoodPathAndFailsOnlyAtFinished) {
  struct Case {
    const char* What;
    bool Good;
  };
  // The sound case has to stay first, because its recorded path is what the faulty ones are
  // compared with.
  const Case cases[] = {{"sound", true}, {"bad padding", false}, {"47 bytes", false}, {"wrong version", false}};
  std::vector<std::string> firstPath;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    End server(ceServer, caRSA_AES_128_GCM_SHA256);
    server.Own(tlspeer::LeafWithKey(KeyKind::Rsa));
    End client(ceClient, caRSA_AES_128_GCM_SHA256);
    client.Peer(KeyKind::Rsa);
    TServerKeyExchange sx(server.Layer());
    THandshakeMessage none;
    // An RSA suite sends no ServerKeyExchange, so the call returns false and none stays unsent. It
    // has still checked the server's key, as the test for unsuitable keys shows.
    EXPECT_FALSE(sx.WriteServerKeyExchange(none, nullptr));

    TClientKeyExchange cx(client.Layer());
    THandshakeMessage cke;
    cx.WriteClientKeyExchange(cke);
    TBytes clientPremaster = cx.PreMasterSecret();
    ASSERT_EQ(clientPremaster.size(), 48u);
    EXPECT_EQ(clientPremaster[0], 3);
    EXPECT_EQ(clientPremaster[1], 3);
    TBytes wire = WholeMessage(cke);
    TKqKey& key = *client.Layer().GetRemoteCertificate()->GetKey();
    const size_t k = static_cast<size_t>(key.GetBitCount() + 7) / 8;
    TBytes block;
    // The faulty blocks are built from the client's real premaster, and each has one fault: block
    // type 1, a message one byte short, or version 03 01 in place of 03 03.
    if (std::string(c.What) == "bad padding") block = TypeTwoBlock(k, clientPremaster, 1);
    if (std::string(c.What) == "47 bytes") block = TypeTwoBlock(k, TBytes(clientPremaster.begin() + 1, clientPremaster.end()));
    if (std::string(c.What) == "wrong version") {
      // Changes the client's copy as well. The comparison further down therefore asks whether the
      // server accepted the altered premaster, which it must not.
      clientPremaster[1] = 1;
      block = TypeTwoBlock(k, clientPremaster);
    }
    // The sound case leaves block empty and keeps the message the client wrote itself.
    if (!block.empty()) wire = ClientKeyExchange(Vector16(RawEncrypt(key, block)));

    key_exchange_testing::TRSAPremasterTrace steps;
    key_testing::TPrivateOpTrace powers;
    {
      // Recording lasts to the closing brace, so it covers the server's decryption and nothing the
      // client does before or after.
      key_exchange_testing::TScopedRSAPremasterTrace s(steps);
      key_testing::TScopedPrivateOpTrace p(powers);
      THandshakeMessage m(wire, 0);
      ASSERT_NO_THROW(sx.ReadClientKeyExchange(m, 0x0303));
    }
    EXPECT_TRUE(server.Drain().empty()) << "no alert";
    // Joins the named steps with the size and operation counts of the private powers. Two runs
    // compare equal when they took the same steps and did the same amount of work in the same
    // order.
    std::vector<std::string> path = steps.Steps;
    for (const auto& r : powers.Powers)
      path.push_back(r.Name + " " + std::to_string(r.ExponentBits) + " " + std::to_string(r.Counts.Products) + " " +
                     std::to_string(r.Counts.TableScans) + " " + std::to_string(r.Counts.EntriesRead));
    ASSERT_EQ(powers.Powers.size(), 2u);
    if (firstPath.empty()) firstPath = path;
    EXPECT_EQ(path, firstPath);
    EXPECT_EQ(sx.PreMasterSecret().size(), 48u);
    // Both lengths are 48 in the four cases, so the content alone tells whether the decrypted
    // value or a replacement was kept.
    EXPECT_EQ(sx.PreMasterSecret() == clientPremaster, c.Good);

    // The handshake goes on; the Finished tells.
    sx.DeriveMasterSecret();
    // The client derives its master secret from its own premaster. For a faulty block the server's
    // differs, and the client's Finished cannot verify.
    client.Service().ComputeMasterSecret(clientPremaster);
    THandshakeMessage finished;
    finished.Init(htFinished);
    client.Service().WriteFinished(finished);
    finished.WriteHeader();
    // Both ends read the wire form of the message, so the header has to be complete before the
    // bytes are taken.
    const TBytes fwire = WholeMessage(finished);
    THandshakeMessage in(fwire, 0);
    if (c.Good)
      EXPECT_NO_THROW(server.Service().VerifyFinished(in));
    else
      tlstest::ExpectAlertRecord([&] { server.Service().VerifyFinished(in); }, [&] { return server.Drain(); }, 2, 51,
                                 seHashVerificationNotCorrespond);
  }
  // The stand-in is new each time.
  End server(ceServer, caRSA_AES_128_GCM_SHA256);
  server.Own(tlspeer::LeafWithKey(KeyKind::Rsa));
  // 256 bytes of 01 have the form of a ciphertext but will not decrypt to a proper block. The same
  // bytes are sent twice.
  const TBytes junk = ClientKeyExchange(Vector16(TBytes(256, 1)));
  TBytes seen[2];
  for (TBytes& s : seen) {
    TServerKeyExchange sx(server.Layer());
    THandshakeMessage m(junk, 0);
    sx.ReadClientKeyExchange(m, 0x0303);
    s = sx.PreMasterSecret();
  }
  // Equal ciphertexts must not give equal premasters; a fixed replacement or one computed from the
  // ciphertext alone would repeat here.
  EXPECT_NE(seen[0], seen[1]);
}

TEST(RSAPremaster, Ssl3CarriesTheCiphertextWithoutALength) {
  End server(ceServer, caRSA_AES_128_CBC_SHA, spSsl3);
  server.Own(tlspeer::LeafWithKey(KeyKind::Rsa));
  End client(ceClient, caRSA_AES_128_CBC_SHA, spSsl3);
  client.Peer(KeyKind::Rsa);
  TClientKeyExchange cx(client.Layer());
  THandshakeMessage cke;
  cx.WriteClientKeyExchange(cke);
  const size_t k = static_cast<size_t>(client.Layer().GetRemoteCertificate()->GetKey()->GetBitCount() + 7) / 8;
  // In SSL 3.0 the body is the bare ciphertext of k bytes; the TLS form would be 2 bytes longer.
  EXPECT_EQ(Body(cke).size(), k);
  EXPECT_EQ(cx.PreMasterSecret()[0], 3);
  EXPECT_EQ(cx.PreMasterSecret()[1], 0);
  TServerKeyExchange sx(server.Layer());
  const TBytes wire = WholeMessage(cke);
  THandshakeMessage in(wire, 0);
  // The version passed in has to match the 03 00 at the front of the premaster. Otherwise the
  // server would replace the premaster silently and the comparison would fail.
  sx.ReadClientKeyExchange(in, 0x0300);
  EXPECT_EQ(sx.PreMasterSecret(), cx.PreMasterSecret());
}

TEST(RSAPremaster, ServerWithoutAPrivateRSAKeyRefusesTheSuite) {
  const tlspeer::CertificateSet& rsa = tlspeer::Certificates(KeyKind::Rsa);
  struct Case {
    const char* What;
    std::function<std::unique_ptr<TKqCertificate>()> Certificate;  // null: none
  };
  const Case cases[] = {
      {"no certificate", nullptr},
      {"public key only",
       [&] {
         auto c = std::make_unique<TKqCertificate>();
         c->ImportFromFile(rsa.LeafCert);
         return c;
       }},
      {"an EC key", [] { return tlspeer::LeafWithKey(KeyKind::P256); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    End server(ceServer, caRSA_AES_128_GCM_SHA256);
    // The empty function marks the row without a certificate; calling it would throw.
    if (c.Certificate) server.Own(c.Certificate());
    TServerKeyExchange sx(server.Layer());
    THandshakeMessage none;
    // The refusal comes before the client has sent anything: alert 40, handshake_failure, at the
    // point where the server would write its ServerKeyExchange.
    tlstest::ExpectAlertRecord([&] { sx.WriteServerKeyExchange(none, nullptr); }, [&] { return server.Drain(); }, 2,
                               40, seCertificateMustBePrivate);
    const TBytes wire = ClientKeyExchange(Vector16(TBytes(256, 1)));
    THandshakeMessage m(wire, 0);
    // Reading repeats the check, so skipping the first step does not get past it. The code now
    // tells a missing certificate from an unsuitable one, while the writing step reports both
    // alike.
    tlstest::ExpectAlertRecord([&] { sx.ReadClientKeyExchange(m, 0x0303); }, [&] { return server.Drain(); }, 2, 40,
                               c.Certificate ? seCertificateMustBePrivate : seServerCertificateNotSpecified);
  }
}

// ---------------------------------------------------------------------------
// Shares that confine the secret

// The X25519 point of order 4 (u = 1): its product with any clamped scalar
// is zero.
const TBytes kLowOrderX25519 = [] {
  // X25519 coordinates are little-endian, so setting the first byte makes u = 1.
  TBytes u(32, 0);
  u[0] = 1;
  return u;
}();

TEST(ConfiningShares, LowOrderX25519PointsAreRefusedEverywhere) {
  // TLS 1.2 client: no alert.
  {
    End client(ceClient, caECDHE_RSA_AES_128_GCM_SHA256);
    client.Peer(KeyKind::Rsa);
    TClientKeyExchange kx(client.Layer());
    const TBytes wire =
        SignedServerKeyExchange(caECDHE_RSA_AES_128_GCM_SHA256, CurveParams(kex_x25519, kLowOrderX25519));
    THandshakeMessage m(wire, 0);
    // Reading succeeds, since the message is signed correctly and the point has the right length.
    // The fault shows when the client computes the shared secret, which happens in
    // WriteClientKeyExchange.
    kx.ReadServerKeyExchange(m, {kex_x25519});
    THandshakeMessage cke;
    tlstest::ExpectKqCode([&] { kx.WriteClientKeyExchange(cke); }, seIllegalKeyShareParameters);
    EXPECT_TRUE(client.Drain().empty());
  }
  // TLS 1.2 server.
  {
    End server(ceServer, caECDHE_RSA_AES_128_GCM_SHA256);
    server.Own(tlspeer::LeafWithKey(KeyKind::Rsa));
    TServerKeyExchange kx(server.Layer());
    THandshakeMessage ske;
    ASSERT_TRUE(kx.WriteServerKeyExchange(ske, nullptr));
    EXPECT_EQ(kx.GetGroup(), kex_x25519);
    // The length byte 32 is right, so the format check passes and the server gets as far as
    // computing the product.
    const TBytes low = ClientKeyExchange(Concat({TBytes{32}, kLowOrderX25519}));
    THandshakeMessage m(low, 0);
    tlstest::ExpectAlertRecord([&] { kx.ReadClientKeyExchange(m, 0x0303); }, [&] { return server.Drain(); }, 2, 47,
                               seIllegalKeyShareParameters);
    // Announces a point of 33 bytes and holds two, which is a format error: 50, not 47.
    const TBytes past = ClientKeyExchange({33, 1, 2});
    THandshakeMessage p(past, 0);
    tlstest::ExpectAlertRecord([&] { kx.ReadClientKeyExchange(p, 0x0303); }, [&] { return server.Drain(); }, 2, 50,
                               seInvalidMessage);
  }
  // TLS 1.3, both ends.
  for (TKqSSLConnectionEnd entity : {ceClient, ceServer}) {
    End end(entity, caAES_128_GCM_SHA256, spTls13);
    TTLSKeyShareExtension own;
    own.AddGroup(kex_x25519);
    auto peer = PeerShare(entity, kex_x25519, kLowOrderX25519);
    tlstest::ExpectAlertRecord(
        [&] {
          // The client's list comes first and the server's entry second, so the peer's share
          // changes place with the role.
          if (entity == ceClient)
            ComputeKeyShareSecret(end.Layer(), &own, peer.get());
          else
            ComputeKeyShareSecret(end.Layer(), peer.get(), &own);
        },
        [&] { return end.Drain(); }, 2, 47, seIllegalKeyShareParameters);
  }
}

TEST(ConfiningShares, FiniteFieldSharesOfOneOrMinusOneAreRefused) {
  const TBigInteger& p = GetFFDHEPrime(ffDHE2048);
  const int k = static_cast<int>(Prime(ffDHE2048).size());
  End client(ceClient, caAES_128_GCM_SHA256, spTls13);
  TTLSKeyShareExtension own;
  own.AddGroup(kex_ffDHE2048);
  // Powers of 1 stay 1, and powers of p - 1 are 1 or p - 1, so either share would leave at most
  // two possible secrets.
  for (const auto& y : {TBigInteger::CreateFromInt(1), p.SubtractInt(1)}) {
    // Already the hello parser refuses it.
    tlstest::ExpectKqCode([&] { PeerShare(ceClient, kex_ffDHE2048, y->GetBytesFixed(k)); }, seWrongExtensionData);
    // A value that got past it is refused again.
    auto peer = PeerShare(ceClient, kex_ffDHE2048, TBigInteger::CreateFromInt(2)->GetBytesFixed(k));
    // The parser would refuse the bad value, so a valid share of 2 is read first and its number
    // overwritten in place. This reaches the second check, which reports the parser's code but
    // also sends alert 47.
    peer->GetPublicValue(0)->Assign(y.get());
    tlstest::ExpectAlertRecord([&] { ComputeKeyShareSecret(client.Layer(), &own, peer.get()); },
                               [&] { return client.Drain(); }, 2, 47, seWrongExtensionData);
  }
}

TEST(ConfiningShares, KeyShareListsMustMatch) {
  End client(ceClient, caAES_128_GCM_SHA256, spTls13);
  TTLSKeyShareExtension own;
  own.AddGroup(kex_x25519);
  TTLSKeyShareExtension two;
  two.AddGroup(kex_x25519);
  two.AddGroup(kex_secp256r1);
  TTLSKeyShareExtension p256Key;
  p256Key.AddGroup(kex_secp256r1);
  // A real P-256 point, so the rows that use this share fail on the lists and not on the point.
  auto p256 = PeerShare(ceClient, kex_secp256r1, OwnPublic(p256Key));
  TTLSKeyShareExtension empty;
  struct Case {
    const char* What;
    const TTLSKeyShareExtension* Client;
    const TTLSKeyShareExtension* Server;
  };
  // The last row passes our own share as the server's: it has one entry for the right group but
  // was made here and not received, so it holds no peer value.
  const Case cases[] = {
      {"no client list", nullptr, p256.get()},
      {"no server share", &own, nullptr},
      {"two server entries", &own, &two},
      {"no server entry", &own, &empty},
      {"the client has no entry for the group", &own, p256.get()},
      {"the peer entry holds no value", &own, &own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    tlstest::ExpectAlertRecord([&] { ComputeKeyShareSecret(client.Layer(), c.Client, c.Server); },
                               [&] { return client.Drain(); }, 2, 47, seIllegalKeyShareParameters);
  }
  End tls12(ceClient, caAES_128_GCM_SHA256);
  // Deriving TLS 1.3 secrets on a TLS 1.2 handshake is a mistake of the caller, reported by its
  // own code whatever the shares hold.
  tlstest::ExpectKqCode([&] { DeriveKeyShareHandshakeSecrets(tls12.Layer(), &own, p256.get()); }, seInvalidInputArgs);
}

}  // namespace
}  // namespace tavrin

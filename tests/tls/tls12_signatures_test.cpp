// TLS 1.2 signature schemes (our signatures checked by python3-cryptography,
// tests/tls/signature_oracle.py) and key-logged sessions of openssl s_client
// and s_server recorded by the relay: our key block matches the one
// tests/tls/record_oracle.py derives from the key log, our keys open both
// Finished records, our verify_data equals them, and every recorded
// ServerKeyExchange signature verifies here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "base/rtl_sysutils.h"
#include "crypto/crypto_library.h"
#include "handshake_stub.h"
#include "scratch_dir.h"
#include "pki/pki_library.h"
#include "pki/keys/kq_key.h"
#include "pki/x509/kq_certificate.h"
#include "source_dir.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls/tls_protocols.h"
#include "tls/tls_signature_schemes.h"
#include "tls_peer.h"
#include "tls_test_util.h"

namespace tavrin {
namespace {

using tlspeer::LeafWithKey;

using tlspeer::KeyKind;
using tlsstub::StubChannel;

// Gets a second opinion on a signature: the script receives the leaf certificate path of this key
// kind, the scheme code as four hex digits, and the data and signature in hex. The trimmed output
// is returned, and callers compare it with "OK", so any other output shows up in the test failure.
std::string OracleVerify(KeyKind Kind, uint16_t Code, const TBytes& Data, const TBytes& Signature) {
  char code[8];
  std::snprintf(code, sizeof code, "%04x", Code);
  return Trim(tlstest::RunOracle("/usr/bin/python3 '" + testing::SourceDir() + "/tests/tls/signature_oracle.py' verify '" +
                                 tlspeer::Certificates(Kind).LeafCert + "' " + code + " " + BytesToHex(Data) + " " +
                                 BytesToHex(Signature)));
}

// Byte i is Start + 13 * i cut to eight bits, so Pattern(64, 0x21) begins 21 2e 3b and wraps at
// index 18, where 0x21 + 234 = 267 becomes 0x0b. Being reproducible, the same bytes can be rebuilt
// elsewhere in a test instead of being read back from a service.
TBytes Pattern(size_t Length, uint8_t Start) {
  TBytes b(Length);
  for (size_t i = 0; i < Length; ++i) b[i] = static_cast<uint8_t>(Start + 13 * i);
  return b;
}

// A TLS 1.2 service of one end with a transcript and randoms, and the hello
// list of that end's options.
struct Tls12End {
  // Both ends get the same randoms and transcript, so a message signed by a server end verifies at
  // a separately built client end, and the other way round, without any handshake between them.
  explicit Tls12End(TKqSSLConnectionEnd End) : Channel({spTls12}, End), Svc(Channel.Layer(), End) {
    const TBytes r = Pattern(64, 0x21);
    // The first 32 bytes are the client random and the last 32 the server random, the layout the
    // live test also fills.
    std::copy(r.begin(), r.end(), Channel.Layer().Randoms().begin());
    Channel.Layer().SessionInfo().CipherAlgorithm = caECDHE_RSA_AES_128_GCM_SHA256;
    const TBytes transcript = Pattern(300, 5);
    Svc.AppendTranscript(transcript, 0, static_cast<int32_t>(transcript.size()));
    // The options keep the address of Hello, so a copied or moved Tls12End would still point at
    // the hello list of its source. Build it in place and leave it there.
    Channel.Options.ClientHelloExtensions = &Hello;
  }
  // The ClientHello's signature_algorithms: these schemes.
  void Offer(std::initializer_list<TKqSSLSignatureScheme> Schemes) {
    auto* list = Hello.FindOrAdd<TTLSSignatureAlgorithmsExtension>();
    // Clearing first makes Offer replace the list, so a scheme that is not named in this call is
    // no longer offered.
    list->Clear();
    for (TKqSSLSignatureScheme s : Schemes) list->AddScheme(s);
  }
  // A CertificateRequest's signature_algorithms.
  void PeerLists(const std::vector<uint16_t>& Codes) {
    // The list starts with its length in bytes, not in schemes: four codes give 00 08. The high
    // byte is fixed at zero, which limits Codes to 127 entries.
    TBytes body{0, static_cast<uint8_t>(2 * Codes.size())};
    for (uint16_t c : Codes) {
      body.push_back(static_cast<uint8_t>(c >> 8));
      body.push_back(static_cast<uint8_t>(c));
    }
    const TBytes wire = tlsstub::HandshakeMessageBytes(htCertificateRequest, body);
    // The body holds only the scheme list, without the certificate types and authority names of a
    // full CertificateRequest, so the reader stands directly on the list length.
    THandshakeMessage m(wire, 0);
    Svc.ReadSignatureAlgorithms(m);
  }
  // The 300 must match the length of the pattern appended in the constructor. These are the bytes
  // a CertificateVerify signature of this end covers.
  TBytes Transcript() const { return TBytes(Svc.GetTranscript().begin(), Svc.GetTranscript().begin() + 300); }

  // Declaration order matters: Svc is built from Channel's layer, so Channel comes before it, and
  // Hello comes first so that it outlives the channel whose options point to it.
  TTLSHelloExtensions Hello;
  StubChannel Channel;
  TTls12HandshakeProtocol Svc;
};

// The scheme code and signature of a CertificateVerify or signed
// ServerKeyExchange body from Offset.
std::pair<uint16_t, TBytes> SignedTail(const TBytes& Message, size_t Offset) {
  // The tail is a two-byte scheme code, a two-byte signature length and the signature. The length
  // is skipped without a check and everything up to the end of the message is taken, so the
  // signature must be the last field.
  const uint16_t code = static_cast<uint16_t>(Message[Offset] << 8 | Message[Offset + 1]);
  return {code, TBytes(Message.begin() + static_cast<std::ptrdiff_t>(Offset + 4), Message.end())};
}

// ---------------------------------------------------------------------------
// The table

TEST(SignatureSchemes, EachSchemeFitsOneKindOfKeyAndOnlySha1IsUnacceptable) {
  // The codes stand in the order of the scheme enum, because the loop below collects them by index
  // and the vectors are compared in order. A plain RSA key takes 0x0804 to 0x0806 for PSS, while
  // 0x0809 to 0x080B need an RSASSA-PSS key.
  const std::map<TKqSignatureKeyKind, std::vector<uint16_t>> fits{
      {skRSA, {0x0401, 0x0501, 0x0601, 0x0804, 0x0805, 0x0806, 0x0201}},
      {skRSAPSS, {0x0809, 0x080A, 0x080B}},
      {skECDSA, {0x0403, 0x0503, 0x0603, 0x0203}},
      {skEd25519, {0x0807}},
      {skOther, {}},
  };
  for (const auto& [kind, codes] : fits) {
    std::vector<uint16_t> got;
    for (size_t i = 0; i < kKqSSLSignatureSchemeCount; ++i)
      if (SchemeFitsKey(static_cast<TKqSSLSignatureScheme>(i), kind)) got.push_back(KqSignatureSchemeCodes[i]);
    EXPECT_EQ(got, codes) << static_cast<int>(kind);
  }
  for (size_t i = 0; i < kKqSSLSignatureSchemeCount; ++i) {
    const auto s = static_cast<TKqSSLSignatureScheme>(i);
    // Looking up the code must lead back to the same enum value, which also shows that no two
    // schemes share a code.
    EXPECT_EQ(SignatureSchemeFromCode(KqSignatureSchemeCodes[i]), s);
    EXPECT_EQ(IsAcceptableSignatureScheme(s), s != ssRSA_PKCS1_SHA1 && s != ssECDSA_SHA1);
  }
  EXPECT_EQ(SignatureSchemeFromCode(0x0808), kKqUnknownSignatureScheme);  // ed448
  EXPECT_EQ(SignatureKeyKind(*LeafWithKey(KeyKind::Rsa)), skRSA);
  EXPECT_EQ(SignatureKeyKind(*LeafWithKey(KeyKind::P384)), skECDSA);
  EXPECT_EQ(SignatureKeyKind(*LeafWithKey(KeyKind::Ed25519)), skEd25519);
}

TEST(SignatureSchemes, CertificateRequestListsTheThirteenAcceptableSchemes) {
  Tls12End server(ceServer);
  THandshakeMessage out;
  out.Init(htCertificateRequest);
  server.Svc.WriteSignatureAlgorithms(out);
  // The header carries the body length, so it is written after the body is complete.
  out.WriteHeader();
  // Type 0d, body length 0x1c = 28, list length 0x1a = 26, then 13 codes of two bytes. The two
  // SHA-1 codes 0201 and 0203 are absent.
  EXPECT_EQ(BytesToHex(tlstest::WholeMessage(out)), "0d00001c001a0401050106010403050306030804080508060809080a080b0807");

  Tls12End client(ceClient);
  // 0x0808 is unknown and is dropped, and the second 0x0403 is a duplicate. What remains keeps the
  // peer's order, which later decides the scheme that is signed with.
  client.PeerLists({0x0808, 0x0403, 0x0401, 0x0403});
  EXPECT_EQ(client.Svc.PeerSchemes(), (std::vector<TKqSSLSignatureScheme>{ssECDSA_SECP256r1_SHA256,
                                                                           ssRSA_PKCS1_SHA256}));
  client.PeerLists({});
  EXPECT_EQ(client.Svc.PeerSchemes().size(), 2u) << "an empty list keeps the one before";
  // A list length of 3 cannot hold whole two-byte codes, so the message is refused with the fatal
  // alert 50, decode_error.
  const TBytes odd = tlsstub::HandshakeMessageBytes(htCertificateRequest, {0, 3, 4, 1, 5});
  THandshakeMessage m(odd, 0);
  tlstest::ExpectAlertRecord([&] { client.Svc.ReadSignatureAlgorithms(m); },
                             [&] { return client.Channel.Drain(); }, 2, 50, seInvalidMessage);
}

// ---------------------------------------------------------------------------
// CertificateVerify

struct VerifyCase {
  const char* Name;
  KeyKind Kind;
  // The order is significant: it is the peer's preference, and the first usable entry wins.
  std::vector<uint16_t> PeerList;
  uint16_t Chosen;
};

TEST(SignatureSchemes, CertificateVerifyTakesTheFirstSchemeBothListAndTheKeyCanMake) {
  // In the first row 0x0403 and 0x0807 need other kinds of key, so 0x0401 is taken and 0x0804 is
  // not reached. The P-256 row ends at 0x0503 although that code is named for P-384 in TLS 1.3:
  // here the scheme must fit the kind of key, not its curve.
  const VerifyCase cases[] = {
      {"rsa", KeyKind::Rsa, {0x0403, 0x0807, 0x0401, 0x0804}, 0x0401},
      {"rsa pss", KeyKind::Rsa, {0x0809, 0x0804, 0x0401}, 0x0804},
      {"p-256", KeyKind::P256, {0x0807, 0x0503, 0x0403}, 0x0503},
      // An Ed25519 key never takes an ECDSA scheme, wherever it stands.
      {"ed25519", KeyKind::Ed25519, {0x0403, 0x0503, 0x0807}, 0x0807},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Tls12End client(ceClient);
    client.PeerLists(c.PeerList);
    auto leaf = LeafWithKey(c.Kind);
    THandshakeMessage out;
    out.Init(htCertificateVerify);
    client.Svc.WriteCertificateVerify(out, leaf.get());
    out.WriteHeader();
    const TBytes wire = tlstest::WholeMessage(out);
    // Offset 4 steps over the handshake header, since a CertificateVerify body begins with the
    // scheme code.
    const auto [code, signature] = SignedTail(wire, 4);
    EXPECT_EQ(code, c.Chosen);
    EXPECT_EQ(OracleVerify(c.Kind, code, client.Transcript(), signature), "OK");

    // A fresh server end has the same pattern transcript as the client, so the signature must
    // verify there too.
    Tls12End server(ceServer);
    THandshakeMessage in(wire, 0);
    EXPECT_NO_THROW(server.Svc.VerifyCertificateVerify(in, leaf.get()));
    TBytes changed = wire;
    // The last byte belongs to the signature, so scheme and length stay valid and the refusal can
    // only come from the signature check. Alert 51 is decrypt_error.
    changed.back() ^= 0x01;
    THandshakeMessage bad(changed, 0);
    tlstest::ExpectAlertRecord([&] { server.Svc.VerifyCertificateVerify(bad, leaf.get()); },
                               [&] { return server.Channel.Drain(); }, 2, 51, seHashVerificationNotCorrespond);
  }
}

TEST(SignatureSchemes, CertificateVerifyWithoutACommonSchemeIsUnsupportedCertificate) {
  auto rsa = LeafWithKey(KeyKind::Rsa);
  {
    Tls12End client(ceClient);
    // All three codes are ECDSA schemes, which an RSA key cannot make, so nothing is common and
    // alert 43, unsupported_certificate, goes out.
    client.PeerLists({0x0403, 0x0503, 0x0603});
    THandshakeMessage out;
    out.Init(htCertificateVerify);
    tlstest::ExpectAlertRecord([&] { client.Svc.WriteCertificateVerify(out, rsa.get()); },
                               [&] { return client.Channel.Drain(); }, 2, 43,
                               seCertificateNotCorrespondToCertificateRequest);
  }
  // SHA-1 only when this side offered it itself.
  for (bool offered : {false, true}) {
    Tls12End client(ceClient);
    // The peer lists only 0x0201 in both rounds; this offer is the one difference between refusing
    // to sign and signing with SHA-1.
    if (offered) client.Offer({ssRSA_PKCS1_SHA256, ssRSA_PKCS1_SHA1});
    client.PeerLists({0x0201});
    THandshakeMessage out;
    out.Init(htCertificateVerify);
    if (!offered) {
      tlstest::ExpectAlertRecord([&] { client.Svc.WriteCertificateVerify(out, rsa.get()); },
                                 [&] { return client.Channel.Drain(); }, 2, 43,
                                 seCertificateNotCorrespondToCertificateRequest);
      continue;
    }
    client.Svc.WriteCertificateVerify(out, rsa.get());
    out.WriteHeader();
    EXPECT_EQ(SignedTail(tlstest::WholeMessage(out), 4).first, 0x0201);
  }
  Tls12End client(ceClient);
  THandshakeMessage out;
  out.Init(htCertificateVerify);
  // A null certificate is a mistake of the caller rather than of the peer, and only the error code
  // is checked here, not an alert.
  tlstest::ExpectKqCode([&] { client.Svc.WriteCertificateVerify(out, nullptr); }, seInvalidInputArgs);
}

TEST(SignatureSchemes, ReceivedCertificateVerifyRefusals) {
  auto rsa = LeafWithKey(KeyKind::Rsa);
  Tls12End server(ceServer);
  TBytes sha1Signature;
  // This is a genuine signature over the server's transcript, so the SHA-1 row below is refused
  // for its scheme and not for a bad signature.
  SignWithScheme(*rsa, ssRSA_PKCS1_SHA1, server.Transcript(), sha1Signature);
  // Builds a CertificateVerify by hand, so that a code and a signature which do not belong
  // together can be paired.
  auto body = [](uint16_t Code, const TBytes& Signature) {
    TBytes b;
    b.reserve(4 + Signature.size());
    b.assign({static_cast<uint8_t>(Code >> 8), static_cast<uint8_t>(Code), static_cast<uint8_t>(Signature.size() >> 8),
              static_cast<uint8_t>(Signature.size())});
    b.insert(b.end(), Signature.begin(), Signature.end());
    return tlsstub::HandshakeMessageBytes(htCertificateVerify, b);
  };
  struct Case {
    const char* What;
    TBytes Wire;
    uint8_t Alert;
    TKqErrorCode Code;
  };
  // Each row fails at a different check. The SHA-1 scheme is known and fits the key but was not
  // allowed, hence alert 71, insufficient_security. The last row passes the scheme and length
  // checks and fails only when the SHA-256 signature is verified.
  const Case cases[] = {
      {"sha-1", body(0x0201, sha1Signature), 71, seCertificateNotCorrespondToRequiredSignatureAlgorithms},
      {"unknown scheme", body(0x0808, sha1Signature), 51, seInvalidSignatureSchemeAlgorithm},
      {"ecdsa scheme, rsa key", body(0x0403, sha1Signature), 51,
       seCertificateNotCorrespondToRequiredSignatureAlgorithms},
      {"empty signature", body(0x0401, {}), 50, seInvalidMessage},
      {"sha-256 scheme over a sha-1 signature", body(0x0401, sha1Signature), 51, seHashVerificationNotCorrespond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // One server end takes all rows, so a refusal must leave it able to read the next message and
    // send another alert.
    THandshakeMessage m(c.Wire, 0);
    tlstest::ExpectAlertRecord([&] { server.Svc.VerifyCertificateVerify(m, rsa.get()); },
                               [&] { return server.Channel.Drain(); }, 2, c.Alert, c.Code);
  }
  // The message is the SHA-1 one, which would fail on its scheme, yet the missing certificate is
  // what gets reported: that check comes first.
  THandshakeMessage m(cases[0].Wire, 0);
  tlstest::ExpectKqCode([&] { server.Svc.VerifyCertificateVerify(m, nullptr); }, sePeerCertificateNotReceived);
}

// ---------------------------------------------------------------------------
// ServerKeyExchange

const TBytes kParams = [] {
  // ECDHE parameters in wire form: curve type 3 (named curve), group 0x0017 (secp256r1), point
  // length 65 and the prefix 4 of an uncompressed point. With the 64 coordinate bytes this makes
  // 69 bytes. The coordinates are only a pattern, because signing and verifying treat the
  // parameters as plain bytes.
  TBytes p{3, 0, 23, 65, 4};
  const TBytes point = Pattern(64, 0x40);
  p.insert(p.end(), point.begin(), point.end());
  return p;
}();

TBytes SignedServerKeyExchange(Tls12End& Server, TKqCertificate& Certificate) {
  THandshakeMessage out;
  out.Init(htServerKeyExchange);
  // The parameters must be in the message before signing: SignServerKeyExchange takes them from
  // there and appends scheme, length and signature behind them.
  out.WriteBytes(kParams);
  Server.Svc.SignServerKeyExchange(out, &Certificate);
  out.WriteHeader();
  return tlstest::WholeMessage(out);
}

void VerifyServerKeyExchangeAt(Tls12End& Client, const TBytes& Wire, TKqCertificate* Certificate) {
  THandshakeMessage in(Wire, 0);
  // The verifier takes the parameters to end at the current read position, so the reader has to
  // stand exactly on the scheme code. The skip counts from the body and does not include the four
  // header bytes.
  in.Skip(static_cast<int32_t>(kParams.size()));
  Client.Svc.VerifyServerKeyExchange(in, Certificate);
}

struct ServerSignCase {
  const char* Name;
  KeyKind Kind;
  std::vector<TKqSSLSignatureScheme> ClientOffer;  // empty: no extension
  uint16_t Chosen;
};

TEST(SignatureSchemes, ServerKeyExchangeSignedUnderTheClientsFirstFittingSchemeVerifies) {
  // The client's order decides, but SHA-1 is passed over even when it stands first: in the third
  // row the server goes on to 0x0805. Without the extension the key alone decides, giving 0x0401
  // for RSA and 0x0807 for Ed25519.
  const ServerSignCase cases[] = {
      {"rsa, client offers ecdsa_sha1 and rsa_pkcs1_sha256", KeyKind::Rsa, {ssECDSA_SHA1, ssRSA_PKCS1_SHA256}, 0x0401},
      {"rsa, no signature_algorithms", KeyKind::Rsa, {}, 0x0401},
      {"rsa, pss first", KeyKind::Rsa, {ssRSA_PKCS1_SHA1, ssRSA_PSS_RSAE_SHA384, ssRSA_PKCS1_SHA256}, 0x0805},
      {"p-384", KeyKind::P384, {ssRSA_PKCS1_SHA256, ssECDSA_SECP384r1_SHA384}, 0x0503},
      {"ed25519 never ecdsa", KeyKind::Ed25519, {ssECDSA_SECP256r1_SHA256, ssEd25519}, 0x0807},
      {"ed25519, no signature_algorithms", KeyKind::Ed25519, {}, 0x0807},
  };
  for (const ServerSignCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto leaf = LeafWithKey(c.Kind);
    Tls12End server(ceServer);
    // An empty offer adds no extension at all, which is not the same as an extension with an empty
    // list.
    if (!c.ClientOffer.empty()) {
      // On a server end Hello plays the part of the received ClientHello, while on a client end it
      // is that end's own offer.
      auto* list = server.Hello.FindOrAdd<TTLSSignatureAlgorithmsExtension>();
      list->Clear();
      for (TKqSSLSignatureScheme s : c.ClientOffer) list->AddScheme(s);
    }
    const TBytes wire = SignedServerKeyExchange(server, *leaf);
    const auto [code, signature] = SignedTail(wire, 4 + kParams.size());
    EXPECT_EQ(code, c.Chosen);
    // The signature covers client random, server random and parameters. The pattern repeats the
    // one the constructor stored as randoms, so the oracle checks against bytes that do not come
    // from the service.
    TBytes signedData = Pattern(64, 0x21);
    signedData.insert(signedData.end(), kParams.begin(), kParams.end());
    EXPECT_EQ(OracleVerify(c.Kind, code, signedData, signature), "OK");

    // This client makes no offer of its own, so each chosen scheme must also be in its default
    // list.
    Tls12End client(ceClient);
    EXPECT_NO_THROW(VerifyServerKeyExchangeAt(client, wire, leaf.get()));
  }
}

TEST(SignatureSchemes, ClientRefusesServerKeyExchangeSchemesItDidNotOffer) {
  auto rsa = LeafWithKey(KeyKind::Rsa);
  Tls12End server(ceServer);
  TBytes data = Pattern(64, 0x21);
  data.insert(data.end(), kParams.begin(), kParams.end());
  // Signs directly with a given scheme, since the server service would not choose SHA-1 itself.
  // The signatures are genuine, so a refusal below comes from the offer or the key.
  auto signedWith = [&](TKqSSLSignatureScheme Scheme) {
    TBytes signature;
    SignWithScheme(*rsa, Scheme, data, signature);
    TBytes body = kParams;
    const uint16_t code = KqSignatureSchemeCodes[Scheme];
    body.insert(body.end(), {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
                             static_cast<uint8_t>(signature.size() >> 8), static_cast<uint8_t>(signature.size())});
    body.insert(body.end(), signature.begin(), signature.end());
    return tlsstub::HandshakeMessageBytes(htServerKeyExchange, body);
  };
  const TBytes sha1 = signedWith(ssRSA_PKCS1_SHA1);
  const TBytes pss = signedWith(ssRSA_PSS_RSAE_SHA256);
  {
    Tls12End client(ceClient);  // the default offer: no SHA-1
    tlstest::ExpectAlertRecord([&] { VerifyServerKeyExchangeAt(client, sha1, rsa.get()); },
                               [&] { return client.Channel.Drain(); }, 2, 71,
                               seCertificateNotCorrespondToRequiredSignatureAlgorithms);
    // The same client accepts a good message after refusing one, so the refusal leaves no lasting
    // state that blocks it.
    EXPECT_NO_THROW(VerifyServerKeyExchangeAt(client, pss, rsa.get()));
  }
  {
    Tls12End client(ceClient);
    // This offer replaces the default list, which turns the results round: SHA-1 is accepted, and
    // the PSS message that was good before is refused.
    client.Offer({ssRSA_PKCS1_SHA256, ssRSA_PKCS1_SHA1});
    EXPECT_NO_THROW(VerifyServerKeyExchangeAt(client, sha1, rsa.get()));
    tlstest::ExpectAlertRecord([&] { VerifyServerKeyExchangeAt(client, pss, rsa.get()); },
                               [&] { return client.Channel.Drain(); }, 2, 71,
                               seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  }
  Tls12End client(ceClient);
  auto ecdsa = LeafWithKey(KeyKind::P256);
  // The PSS scheme is in the default offer, so the message passes that check and fails at the
  // signature because the key is ECDSA. Unlike the mismatch in a CertificateVerify above, it is
  // reported as a failed verification.
  tlstest::ExpectAlertRecord([&] { VerifyServerKeyExchangeAt(client, pss, ecdsa.get()); },
                             [&] { return client.Channel.Drain(); }, 2, 51, seHashVerificationNotCorrespond);
  tlstest::ExpectKqCode([&] { VerifyServerKeyExchangeAt(client, pss, nullptr); },
                        seServerCertificateNotReceived);
  tlstest::ExpectKqCode(
      [&] {
        THandshakeMessage out;
        out.Init(htServerKeyExchange);
        server.Svc.SignServerKeyExchange(out, nullptr);
      },
      seServerCertificateNotSpecified);
}

// ---------------------------------------------------------------------------
// Key-logged sessions of openssl through the relay

struct LiveCase {
  const char* Name;
  KeyKind Kind;
  const char* Version;  // s_client / s_server option
  const char* Cipher;
  // Must name the same suite as Cipher: openssl negotiates by the string, while our key derivation
  // follows this value.
  TKqSSLCipherAlgorithm Suite;
  bool Aead;
  // For GCM the 4 is the fixed part of the nonce, the rest travelling with each record; for CBC
  // the 16 is a full AES block.
  int KeyLength, IVLength;
  // The suite hash: PRF of TLS 1.2 and MAC.
  const char* Hash;
  // Zero for AEAD suites, which have no MAC key.
  int MacLength;
  // Whether this side's certificate layer reads the server's key.
  bool CheckServerKeyExchange;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LiveCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.Name; }

// SECLEVEL=0 lets openssl negotiate TLS 1.0 and 1.1, which its higher security levels refuse. Name
// becomes part of the test name and of file names, so keep it unique and to letters and digits.
const LiveCase kLive[] = {
    {"Tls10EcdheRsaCbc", KeyKind::Rsa, "-tls1", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0", caECDHE_RSA_AES_128_CBC_SHA, false, 16, 16, "sha1", 20, true},
    {"Tls11EcdheRsaCbc", KeyKind::Rsa, "-tls1_1", "ECDHE-RSA-AES256-SHA:@SECLEVEL=0", caECDHE_RSA_AES_256_CBC_SHA, false, 32, 16, "sha1", 20, true},
    {"Tls12RsaAes256GcmSha384", KeyKind::Rsa, "-tls1_2", "AES256-GCM-SHA384", caRSA_AES_256_GCM_SHA384, true, 32, 4, "sha384", 0, true},
    {"Tls12EcdheRsa", KeyKind::Rsa, "-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256", caECDHE_RSA_AES_128_GCM_SHA256, true, 16, 4, "sha256", 0, true},
    {"Tls12EcdheEcdsaP256", KeyKind::P256, "-tls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256",
     caECDHE_ECDSA_AES_128_GCM_SHA256, true, 16, 4, "sha256", 0, true},
    {"Tls12EcdheEcdsaP384", KeyKind::P384, "-tls1_2", "ECDHE-ECDSA-AES256-GCM-SHA384",
     caECDHE_ECDSA_AES_256_GCM_SHA384, true, 32, 4, "sha384", 0, true},
    {"Tls12DheRsa", KeyKind::Rsa, "-tls1_2", "DHE-RSA-AES128-GCM-SHA256", caDHE_RSA_AES_128_GCM_SHA256, true, 16, 4, "sha256", 0, true},
    {"Tls12EcdheRsaCbcSha256", KeyKind::Rsa, "-tls1_2", "ECDHE-RSA-AES128-SHA256", caECDHE_RSA_AES_128_CBC_SHA256, false, 16, 16, "sha256", 32,
     true},
    {"Tls12Ed25519", KeyKind::Ed25519, "-tls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256",
     caECDHE_ECDSA_AES_128_GCM_SHA256, true, 16, 4, "sha256", 0, true},
    // The certificate layer builds no key from an RSASSA-PSS public key, so
    // only the keys and the Finished are checked here.
    {"Tls12RsaPss", KeyKind::RsaPss, "-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256",
     caECDHE_RSA_AES_128_GCM_SHA256, true, 16, 4, "sha256", 0, false},
};

struct RecordedMessages {
  // Handshake messages in wire order up to (not including) each Finished.
  TBytes BeforeClientFinished, BeforeServerFinished;
  // Whole records with their five-byte header, because the oracle opens them in wire form.
  TBytes ClientFinishedRecord, ServerFinishedRecord;
  std::vector<TBytes> ServerPlain;
};

// Puts the record header back in front of the fragment: type, version and length, both numbers
// with the high byte first.
TBytes RecordBytes(const tlspeer::TlsRecord& R) {
  TBytes raw{R.ContentType, static_cast<uint8_t>(R.Version >> 8), static_cast<uint8_t>(R.Version),
             static_cast<uint8_t>(R.Fragment.size() >> 8), static_cast<uint8_t>(R.Fragment.size())};
  raw.insert(raw.end(), R.Fragment.begin(), R.Fragment.end());
  return raw;
}

// Expects joined record contents, since one record can hold several messages and one message can
// span records. Each message keeps its four-byte header: 0e 00 00 00 is a complete message with an
// empty body. An incomplete message at the end is dropped silently.
std::vector<TBytes> SplitMessages(const TBytes& Bytes) {
  std::vector<TBytes> out;
  for (size_t p = 0; p + 4 <= Bytes.size();) {
    const size_t length = LoadBE24(Bytes.data() + p + 1);
    if (p + 4 + length > Bytes.size()) break;
    out.emplace_back(Bytes.begin() + static_cast<std::ptrdiff_t>(p),
                     Bytes.begin() + static_cast<std::ptrdiff_t>(p + 4 + length));
    p += 4 + length;
  }
  return out;
}

class LiveTls12Test : public ::testing::TestWithParam<LiveCase> {};

TEST_P(LiveTls12Test, OurKeysOpenTheFinishedOurVerifyDataMatchesAndTheServerSignatureVerifies) {
  using namespace tlspeer;
  const LiveCase& c = GetParam();
  // With -naccept 1 the server ends after one connection, which is what the later WaitExit on it
  // relies on.
  OpenSslServer server(c.Kind, {"-naccept", "1", "-rev", c.Version, "-cipher", c.Cipher});
  ASSERT_TRUE(server.Started()) << server.Process().Log();
  RecordRelay relay(server.Port());
  const std::string keylog = ScratchPath() + "/" + c.Name + ".keylog";
  std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(relay.Port()),
                                c.Version, "-cipher", c.Cipher, "-keylogfile", keylog, "-quiet", "-ign_eof"};
  // CBC records as RFC 5246 builds them (MAC, then encryption).
  if (!c.Aead) argv.push_back("-no_etm");
  PeerProcess client(argv, ScratchPath() + "/" + c.Name + ".live.log");
  // The CLOSE line makes the -rev server end the connection. Because of -ign_eof the client does
  // not quit when its input ends, so the session finishes in a fixed order.
  client.WriteInput("hello\nCLOSE\n");
  ASSERT_EQ(client.WaitExit(), 0) << client.Log();
  server.Process().WaitExit();
  const std::vector<TlsRecord> records = relay.Records();

  // Transcripts in wire order; the first protected handshake record of each
  // side is its Finished.
  RecordedMessages m;
  bool clientCcs = false, serverCcs = false;
  TBytes transcript, serverPlain;
  for (const TlsRecord& r : records) {
    // Protection starts separately for each direction, so the flag of the sender of this record
    // counts, as it stood before the record.
    const bool ccs = r.FromClient ? clientCcs : serverCcs;
    // Content type 20 is ChangeCipherSpec. It is not a handshake message and so stays out of the
    // transcript; content type 22 below is the handshake.
    if (r.ContentType == 20) {
      (r.FromClient ? clientCcs : serverCcs) = true;
      continue;
    }
    if (r.ContentType != 22) continue;
    if (!ccs) {
      transcript.insert(transcript.end(), r.Fragment.begin(), r.Fragment.end());
      if (!r.FromClient) serverPlain.insert(serverPlain.end(), r.Fragment.begin(), r.Fragment.end());
      continue;
    }
    TBytes& slot = r.FromClient ? m.ClientFinishedRecord : m.ServerFinishedRecord;
    // Only the first protected handshake record of a side is its Finished; later ones are ignored.
    if (!slot.empty()) continue;
    slot = RecordBytes(r);
    (r.FromClient ? m.BeforeClientFinished : m.BeforeServerFinished) = transcript;
    if (r.FromClient) transcript.push_back(0);  // marks where the client's Finished goes
  }
  ASSERT_FALSE(m.ClientFinishedRecord.empty());
  ASSERT_FALSE(m.ServerFinishedRecord.empty());
  m.ServerPlain = SplitMessages(serverPlain);
  // This transcript holds the messages of both sides in wire order, so its first one is the
  // ClientHello.
  const std::vector<TBytes> clientPlain = SplitMessages(m.BeforeClientFinished);
  ASSERT_FALSE(clientPlain.empty());
  ASSERT_FALSE(m.ServerPlain.empty());
  const TBytes& clientHello = clientPlain.front();
  const TBytes& serverHello = m.ServerPlain.front();
  ASSERT_EQ(clientHello[0], 1);
  ASSERT_EQ(serverHello[0], 2);
  // The random follows the four-byte header and the two-byte version, so it takes bytes 6 to 37 of
  // either hello.
  const TBytes clientRandom(clientHello.begin() + 6, clientHello.begin() + 38);
  const TBytes serverRandom(serverHello.begin() + 6, serverHello.begin() + 38);
  const TKqSSLCipherAlgorithm suite = c.Suite;

  TBytes masterSecret;
  {
    std::ifstream log(keylog);
    for (std::string line; std::getline(log, line);) {
      std::istringstream words(line);
      std::string label, random, secret;
      if (words >> label >> random >> secret && label == "CLIENT_RANDOM" && HexToBytes(random) == clientRandom)
        masterSecret = HexToBytes(secret);
    }
  }
  // Also fails when no line of the log matched the client random, since the secret is then still
  // empty.
  ASSERT_EQ(masterSecret.size(), 48u);

  const std::string version = std::string(c.Version) == "-tls1" ? "10" : std::string(c.Version) == "-tls1_1" ? "11" : "12";
  const TKqSSLProtocol protocol = version == "10" ? spTls1 : version == "11" ? spTls11 : spTls12;
  StubChannel channel({protocol}, ceClient);
  std::copy(clientRandom.begin(), clientRandom.end(), channel.Layer().Randoms().begin());
  std::copy(serverRandom.begin(), serverRandom.end(), channel.Layer().Randoms().begin() + 32);
  channel.Layer().SessionInfo().CipherAlgorithm = suite;
  std::unique_ptr<THandshakeProtocolService> owner = CreateTlsHandshakeProtocol(channel.Layer(), protocol, nullptr);
  auto& svc = static_cast<TTlsCustomHandshakeProtocol&>(*owner);
  // The logged secret takes the place of a key exchange. It must be set before the key block and
  // the verify data are computed, as both derive from it.
  svc.SetMasterSecret(masterSecret);
  TTlsKeyBlock block;
  svc.ComputeKeyBlock(block);

  // The oracle's key block from the key log.
  const std::string script = "/usr/bin/python3 '" + testing::SourceDir() + "/tests/tls/record_oracle.py'";
  // Per side, the words after side and epoch in the order printed: key, IV and, for CBC suites,
  // the MAC key. Our own lists below must follow this order.
  std::map<std::string, std::vector<std::string>> oracleKeys;
  {
    const std::string command =
        c.Aead ? script + " keys '" + keylog + "' 12 " + c.Hash + " " + std::to_string(c.KeyLength) + " " +
                     std::to_string(c.IVLength) + " " + BytesToHex(clientRandom) + " " + BytesToHex(serverRandom)
               : script + " mtekeys '" + keylog + "' " + version + " " + c.Hash + " " + std::to_string(c.MacLength) +
                     " " + std::to_string(c.KeyLength) + " " + std::to_string(c.IVLength) + " " +
                     BytesToHex(clientRandom) + " " + BytesToHex(serverRandom);
    std::istringstream out(tlstest::RunOracle(command));
    for (std::string line; std::getline(out, line);) {
      std::istringstream words(line);
      std::string side, epoch, w;
      words >> side >> epoch;
      while (words >> w) oracleKeys[side].push_back(w);
    }
  }
  // An empty IV is written as a dash, because an empty word would vanish when the output is split
  // at spaces.
  auto hexOr = [](const TBytes& b) { return b.empty() ? std::string("-") : BytesToHex(b); };
  std::vector<std::string> ourClient{BytesToHex(block.ClientKey), hexOr(block.ClientIV)};
  std::vector<std::string> ourServer{BytesToHex(block.ServerKey), hexOr(block.ServerIV)};
  if (!c.Aead) {
    ourClient.push_back(BytesToHex(block.ClientMACKey));
    ourServer.push_back(BytesToHex(block.ServerMACKey));
  } else {
    EXPECT_TRUE(block.ClientMACKey.empty() && block.ServerMACKey.empty());
  }
  EXPECT_EQ(oracleKeys["client"], ourClient);
  EXPECT_EQ(oracleKeys["server"], ourServer);

  // Our keys open both Finished records in the oracle.
  std::vector<TBytes> finished;
  {
    std::ostringstream lines;
    // The client's record goes first, so finished[0] is the client's message and finished[1] the
    // server's.
    for (bool fromClient : {true, false}) {
      const TBytes& key = fromClient ? block.ClientKey : block.ServerKey;
      const TBytes& iv = fromClient ? block.ClientIV : block.ServerIV;
      const TBytes& record = fromClient ? m.ClientFinishedRecord : m.ServerFinishedRecord;
      // The 0 before the record is its sequence number: a Finished is the first record sent under
      // the new keys.
      if (c.Aead)
        lines << "12 aes " << BytesToHex(key) << ' ' << BytesToHex(iv) << " 0 " << BytesToHex(record) << '\n';
      else
        lines << version << " aes " << BytesToHex(key) << ' ' << BytesToHex(iv) << ' ' << c.Hash << ' '
              << BytesToHex(fromClient ? block.ClientMACKey : block.ServerMACKey) << " 0 " << BytesToHex(record)
              << '\n';
    }
    testing::ScratchDir dir;
    const std::string input = dir.Write("finished.txt", lines.str());
    std::istringstream out(
        tlstest::RunOracle(script + (c.Aead ? " open" : " mteopen") + " < '" + input + "'"));
    for (std::string type, plain; out >> type;) {
      ASSERT_NE(type, "FAIL") << "our keys do not open a Finished record";
      out >> plain;
      EXPECT_EQ(type, "22");
      finished.push_back(HexToBytes(plain));
    }
  }
  ASSERT_EQ(finished.size(), 2u);
  // Four header bytes and 12 bytes of verify_data.
  ASSERT_EQ(finished[0].size(), 16u);
  ASSERT_EQ(finished[1].size(), 16u);

  // Our verify_data equals the client's Finished and accepts the server's.
  svc.AppendTranscript(m.BeforeClientFinished, 0, static_cast<int32_t>(m.BeforeClientFinished.size()));
  EXPECT_EQ(svc.VerifyData(true), TBytes(finished[0].begin() + 4, finished[0].end()));
  // The + 1 steps over the placeholder byte that stood in for the client's Finished while it was
  // still encrypted; the real message is appended instead. The rest can be empty.
  TBytes rest(m.BeforeServerFinished.begin() + static_cast<std::ptrdiff_t>(m.BeforeClientFinished.size()) + 1,
              m.BeforeServerFinished.end());
  svc.AppendTranscript(finished[0], 0, 16);
  svc.AppendTranscript(rest, 0, static_cast<int32_t>(rest.size()));
  THandshakeMessage serverFinished(finished[1], 0);
  EXPECT_NO_THROW(svc.VerifyFinished(serverFinished));
  TBytes wrong = finished[1];
  // Index 9 lies inside the verify data, behind the four header bytes, so the message still parses
  // and only the comparison fails.
  wrong[9] ^= 0x01;
  THandshakeMessage wrongFinished(wrong, 0);
  tlstest::ExpectAlertRecord([&] { svc.VerifyFinished(wrongFinished); }, [&] { return channel.Drain(); }, 2, 51,
                             seHashVerificationNotCorrespond);

  // The recorded ServerKeyExchange signature, under the recorded certificate.
  const TBytes* ske = nullptr;
  const TBytes* certificateMessage = nullptr;
  for (const TBytes& msg : m.ServerPlain) {
    // Handshake type 12 is ServerKeyExchange and 11 is Certificate. The pointers refer into
    // m.ServerPlain, which must not change from here on.
    if (msg[0] == 12) ske = &msg;
    if (msg[0] == 11) certificateMessage = &msg;
  }
  ASSERT_NE(certificateMessage, nullptr);
  // Cipher names without a key exchange prefix, such as AES256-GCM-SHA384, use static RSA. The
  // server then sends no ServerKeyExchange, and the test ends after checking that.
  const bool staticRsa = std::string(c.Cipher).rfind("AES", 0) == 0;
  if (staticRsa) {
    EXPECT_EQ(ske, nullptr);
    return;
  }
  ASSERT_NE(ske, nullptr);
  if (!c.CheckServerKeyExchange) return;
  THandshakeMessage certificates(*certificateMessage, 0);
  // The leaf is taken from this list, which therefore has to stay in scope until the last
  // verification.
  TKqCertificateListPtr list = NewCertificateList();
  svc.ReadCertificate(certificates, *list);
  TKqCertificate* leaf = FirstCertificate(*list);
  ASSERT_NE(leaf, nullptr);
  // The parameters: ECDHE curve type, group and point; DHE p, g and Ys.
  size_t params = 4;
  if (std::string(c.Cipher).rfind("ECDHE", 0) == 0) {
    // Curve type, two group bytes and the length byte make 4, and the byte at index 7 is the point
    // length. A 65-byte point puts the signature part at 4 + 4 + 65 = 73.
    params += 4 + (*ske)[4 + 3];
  } else {
    // Each value has a two-byte length in front. With a 256-byte p the offset moves from 4 to 262,
    // and a one-byte g takes it to 265.
    for (int i = 0; i < 3; ++i) params += 2 + (((*ske)[params] << 8) | (*ske)[params + 1]);
  }
  auto verifyAt = [&](const TBytes& Wire) {
    THandshakeMessage in(Wire, 0);
    // The offset was counted from the start of the message, but Skip counts from the body, hence
    // the 4 less.
    in.Skip(static_cast<int32_t>(params - 4));
    svc.VerifyServerKeyExchange(in, leaf);
  };
  EXPECT_NO_THROW(verifyAt(*ske));
  TBytes changed = *ske;
  // Spoils only the signature, so the recorded message must now fail with decrypt_error, which
  // shows that the success before it was a real check.
  changed.back() ^= 0x01;
  tlstest::ExpectAlertRecord([&] { verifyAt(changed); }, [&] { return channel.Drain(); }, 2, 51,
                             seHashVerificationNotCorrespond);
}

// Uses the case name as the suffix in place of an index, so a single session can be picked with a
// test filter.
INSTANTIATE_TEST_SUITE_P(Sessions, LiveTls12Test, ::testing::ValuesIn(kLive),
                         [](const ::testing::TestParamInfo<LiveCase>& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace tavrin

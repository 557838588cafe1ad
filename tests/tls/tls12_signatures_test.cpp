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

using tlspeer::KeyKind;
using tlsstub::StubChannel;

std::unique_ptr<TKqCertificate> LeafWithKey(KeyKind Kind) {
  // The certificate reader needs the libraries' tables.
  CryptoLibraryStart();
  PkiLibraryStart();
  const tlspeer::CertificateSet& set = tlspeer::Certificates(Kind);
  auto certificate = std::make_unique<TKqCertificate>();
  certificate->ImportFromFile(set.LeafCert);
  TKqKey key;
  key.ImportFromFile(set.LeafKey, "");
  certificate->GetKey()->Assign(&key);
  return certificate;
}

std::string OracleVerify(KeyKind Kind, uint16_t Code, const TBytes& Data, const TBytes& Signature) {
  char code[8];
  std::snprintf(code, sizeof code, "%04x", Code);
  return Trim(tlstest::RunOracle("/usr/bin/python3 '" + testing::SourceDir() + "/tests/tls/signature_oracle.py' verify '" +
                                 tlspeer::Certificates(Kind).LeafCert + "' " + code + " " + BytesToHex(Data) + " " +
                                 BytesToHex(Signature)));
}

TBytes Pattern(size_t Length, uint8_t Start) {
  TBytes b(Length);
  for (size_t i = 0; i < Length; ++i) b[i] = static_cast<uint8_t>(Start + 13 * i);
  return b;
}

TBytes MessageBytes(const THandshakeMessage& M) {
  const TBytes& d = M.GetData();
  return TBytes(d.begin() + M.GetBodyStart() - 4, d.begin() + M.GetBodyEnd());
}

// A TLS 1.2 service of one end with a transcript and randoms, and the hello
// list of that end's options.
struct Tls12End {
  explicit Tls12End(TKqSSLConnectionEnd End) : Channel({spTls12}, End), Svc(Channel.Layer(), End) {
    const TBytes r = Pattern(64, 0x21);
    std::copy(r.begin(), r.end(), Channel.Layer().Randoms().begin());
    Channel.Layer().SessionInfo().CipherAlgorithm = caECDHE_RSA_AES_128_GCM_SHA256;
    const TBytes transcript = Pattern(300, 5);
    Svc.AppendTranscript(transcript, 0, static_cast<int32_t>(transcript.size()));
    Channel.Options.ClientHelloExtensions = &Hello;
  }
  // The ClientHello's signature_algorithms: these schemes.
  void Offer(std::initializer_list<TKqSSLSignatureScheme> Schemes) {
    auto* list = Hello.FindOrAdd<TTLSSignatureAlgorithmsExtension>();
    list->Clear();
    for (TKqSSLSignatureScheme s : Schemes) list->AddScheme(s);
  }
  // A CertificateRequest's signature_algorithms.
  void PeerLists(std::initializer_list<uint16_t> Codes) {
    TBytes body{0, static_cast<uint8_t>(2 * Codes.size())};
    for (uint16_t c : Codes) {
      body.push_back(static_cast<uint8_t>(c >> 8));
      body.push_back(static_cast<uint8_t>(c));
    }
    const TBytes wire = tlsstub::HandshakeMessageBytes(htCertificateRequest, body);
    THandshakeMessage m(wire, 0);
    Svc.ReadSignatureAlgorithms(m);
  }
  TBytes Transcript() const { return TBytes(Svc.GetTranscript().begin(), Svc.GetTranscript().begin() + 300); }

  TTLSHelloExtensions Hello;
  StubChannel Channel;
  TTls12HandshakeProtocol Svc;
};

// The scheme code and signature of a CertificateVerify or signed
// ServerKeyExchange body from Offset.
std::pair<uint16_t, TBytes> SignedTail(const TBytes& Message, size_t Offset) {
  const uint16_t code = static_cast<uint16_t>(Message[Offset] << 8 | Message[Offset + 1]);
  return {code, TBytes(Message.begin() + static_cast<std::ptrdiff_t>(Offset + 4), Message.end())};
}

// ---------------------------------------------------------------------------
// The table

TEST(SignatureSchemes, EachSchemeFitsOneKindOfKeyAndOnlySha1IsUnacceptable) {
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
  out.WriteHeader();
  EXPECT_EQ(BytesToHex(MessageBytes(out)), "0d00001c001a0401050106010403050306030804080508060809080a080b0807");

  Tls12End client(ceClient);
  client.PeerLists({0x0808, 0x0403, 0x0401, 0x0403});
  EXPECT_EQ(client.Svc.PeerSchemes(), (std::vector<TKqSSLSignatureScheme>{ssECDSA_SECP256r1_SHA256,
                                                                           ssRSA_PKCS1_SHA256}));
  client.PeerLists({});
  EXPECT_EQ(client.Svc.PeerSchemes().size(), 2u) << "an empty list keeps the one before";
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
  std::vector<uint16_t> PeerList;
  uint16_t Chosen;
};

TEST(SignatureSchemes, CertificateVerifyTakesTheFirstSchemeBothListAndTheKeyCanMake) {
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
    {
      TBytes body{0, static_cast<uint8_t>(2 * c.PeerList.size())};
      for (uint16_t code : c.PeerList) {
        body.push_back(static_cast<uint8_t>(code >> 8));
        body.push_back(static_cast<uint8_t>(code));
      }
      const TBytes wire = tlsstub::HandshakeMessageBytes(htCertificateRequest, body);
      THandshakeMessage m(wire, 0);
      client.Svc.ReadSignatureAlgorithms(m);
    }
    auto leaf = LeafWithKey(c.Kind);
    THandshakeMessage out;
    out.Init(htCertificateVerify);
    client.Svc.WriteCertificateVerify(out, leaf.get());
    out.WriteHeader();
    const TBytes wire = MessageBytes(out);
    const auto [code, signature] = SignedTail(wire, 4);
    EXPECT_EQ(code, c.Chosen);
    EXPECT_EQ(OracleVerify(c.Kind, code, client.Transcript(), signature), "OK");

    Tls12End server(ceServer);
    THandshakeMessage in(wire, 0);
    EXPECT_NO_THROW(server.Svc.VerifyCertificateVerify(in, leaf.get()));
    TBytes changed = wire;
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
    EXPECT_EQ(SignedTail(MessageBytes(out), 4).first, 0x0201);
  }
  Tls12End client(ceClient);
  THandshakeMessage out;
  out.Init(htCertificateVerify);
  tlstest::ExpectKqCode([&] { client.Svc.WriteCertificateVerify(out, nullptr); }, seInvalidInputArgs);
}

TEST(SignatureSchemes, ReceivedCertificateVerifyRefusals) {
  auto rsa = LeafWithKey(KeyKind::Rsa);
  Tls12End server(ceServer);
  TBytes sha1Signature;
  SignWithScheme(*rsa, ssRSA_PKCS1_SHA1, server.Transcript(), sha1Signature);
  auto body = [](uint16_t Code, const TBytes& Signature) {
    TBytes b{static_cast<uint8_t>(Code >> 8), static_cast<uint8_t>(Code), static_cast<uint8_t>(Signature.size() >> 8),
             static_cast<uint8_t>(Signature.size())};
    b.insert(b.end(), Signature.begin(), Signature.end());
    return tlsstub::HandshakeMessageBytes(htCertificateVerify, b);
  };
  struct Case {
    const char* What;
    TBytes Wire;
    uint8_t Alert;
    TKqErrorCode Code;
  };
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
    THandshakeMessage m(c.Wire, 0);
    tlstest::ExpectAlertRecord([&] { server.Svc.VerifyCertificateVerify(m, rsa.get()); },
                               [&] { return server.Channel.Drain(); }, 2, c.Alert, c.Code);
  }
  THandshakeMessage m(cases[0].Wire, 0);
  tlstest::ExpectKqCode([&] { server.Svc.VerifyCertificateVerify(m, nullptr); }, sePeerCertificateNotReceived);
}

// ---------------------------------------------------------------------------
// ServerKeyExchange

const TBytes kParams = [] {
  TBytes p{3, 0, 23, 65, 4};
  const TBytes point = Pattern(64, 0x40);
  p.insert(p.end(), point.begin(), point.end());
  return p;
}();

TBytes SignedServerKeyExchange(Tls12End& Server, TKqCertificate& Certificate) {
  THandshakeMessage out;
  out.Init(htServerKeyExchange);
  out.WriteBytes(kParams);
  Server.Svc.SignServerKeyExchange(out, &Certificate);
  out.WriteHeader();
  return MessageBytes(out);
}

void VerifyServerKeyExchangeAt(Tls12End& Client, const TBytes& Wire, TKqCertificate* Certificate) {
  THandshakeMessage in(Wire, 0);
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
    if (!c.ClientOffer.empty()) {
      auto* list = server.Hello.FindOrAdd<TTLSSignatureAlgorithmsExtension>();
      list->Clear();
      for (TKqSSLSignatureScheme s : c.ClientOffer) list->AddScheme(s);
    }
    const TBytes wire = SignedServerKeyExchange(server, *leaf);
    const auto [code, signature] = SignedTail(wire, 4 + kParams.size());
    EXPECT_EQ(code, c.Chosen);
    TBytes signedData = Pattern(64, 0x21);
    signedData.insert(signedData.end(), kParams.begin(), kParams.end());
    EXPECT_EQ(OracleVerify(c.Kind, code, signedData, signature), "OK");

    Tls12End client(ceClient);
    EXPECT_NO_THROW(VerifyServerKeyExchangeAt(client, wire, leaf.get()));
  }
}

TEST(SignatureSchemes, ClientRefusesServerKeyExchangeSchemesItDidNotOffer) {
  auto rsa = LeafWithKey(KeyKind::Rsa);
  Tls12End server(ceServer);
  TBytes data = Pattern(64, 0x21);
  data.insert(data.end(), kParams.begin(), kParams.end());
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
    EXPECT_NO_THROW(VerifyServerKeyExchangeAt(client, pss, rsa.get()));
  }
  {
    Tls12End client(ceClient);
    client.Offer({ssRSA_PKCS1_SHA256, ssRSA_PKCS1_SHA1});
    EXPECT_NO_THROW(VerifyServerKeyExchangeAt(client, sha1, rsa.get()));
    tlstest::ExpectAlertRecord([&] { VerifyServerKeyExchangeAt(client, pss, rsa.get()); },
                               [&] { return client.Channel.Drain(); }, 2, 71,
                               seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  }
  Tls12End client(ceClient);
  auto ecdsa = LeafWithKey(KeyKind::P256);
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

}  // namespace
}  // namespace tavrin

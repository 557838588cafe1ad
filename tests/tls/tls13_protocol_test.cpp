// The TLS 1.3 service against the example traces of RFC 8448 (section 3's
// full handshake, section 4's binder, section 5's HelloRetryRequest), the
// HKDF of python cryptography, and the refusals of received messages.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "base/rtl_sysutils.h"
#include "crypto/cipher_factory.h"
#include "crypto/cipher_suites.h"
#include "handshake_stub.h"
#include "pki/keys/kq_key.h"
#include "pki/storage/kq_storage_lists.h"
#include "pki/x509/kq_certificate.h"
#include "source_dir.h"
#include "tls/tls13_protocol.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls/tls_protocols.h"
#include "tls/tls_session.h"
#include "tls/tls_signature_schemes.h"
#include "tls_peer.h"
#include "tls_test_util.h"

namespace tavrin {
namespace {

using tlsstub::StubChannel;

// One section of the traces: the values by actor, step and label.
class Trace {
 public:
  explicit Trace(int Section) {
    const std::string path = testing::SourceDir() + "/../shared/reference/tls13-traces.txt";
    std::ifstream probe(path);
    if (!probe) ADD_FAILURE() << "missing " << path;
    std::istringstream out(tlstest::RunOracle("/usr/bin/python3 '" + testing::SourceDir() +
                                              "/tests/tls/tls13_trace.py' '" + path + "' " + std::to_string(Section)));
    std::string line;
    while (std::getline(out, line)) {
      std::vector<std::string> f;
      std::stringstream s(line);
      std::string part;
      while (std::getline(s, part, '|')) f.push_back(part);
      if (f.size() == 3) f.emplace_back();
      if (f.size() == 4) Rows.push_back(f);
    }
  }
  // The Nth value (from 0) whose step contains Step.
  TBytes Get(const std::string& Actor, const std::string& Step, const std::string& Label, int Nth = 0) const {
    for (const auto& r : Rows)
      if (r[0] == Actor && r[1].find(Step) != std::string::npos && r[2] == Label && Nth-- == 0) return HexToBytes(r[3]);
    ADD_FAILURE() << "no " << Actor << " / " << Step << " / " << Label;
    return {};
  }

 private:
  std::vector<std::vector<std::string>> Rows;
};

// The handshake messages (header and body) of a payload, in order.
std::vector<TBytes> SplitMessages(const TBytes& Payload) {
  std::vector<TBytes> out;
  for (size_t at = 0; at + 4 <= Payload.size();) {
    const size_t length = static_cast<size_t>(Payload[at + 1]) << 16 | Payload[at + 2] << 8 | Payload[at + 3];
    out.emplace_back(Payload.begin() + static_cast<std::ptrdiff_t>(at),
                     Payload.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    at += 4 + length;
  }
  return out;
}

struct Tls13End {
  Tls13End(TKqSSLConnectionEnd End, TKqSSLCipherAlgorithm Suite = caAES_128_GCM_SHA256)
      : Channel({spTls13}, End), Svc(Channel.Layer(), End) {
    Channel.Layer().SessionInfo().CipherAlgorithm = Suite;
  }
  void Add(const TBytes& Message) { Svc.AppendTranscript(Message, 0, static_cast<int32_t>(Message.size())); }
  TBytes Drain() { return Channel.Drain(); }
  StubChannel Channel;
  TTls13HandshakeProtocol Svc;
};

TBytes Written(const std::function<void(THandshakeMessage&)>& Write, TKqHandshakeType Type) {
  THandshakeMessage m;
  m.Init(Type);
  Write(m);
  return tlstest::Body(m);
}

std::string Hex(const TBytes& B) { return BytesToHex(B); }

// ---------------------------------------------------------------------------
// Section 3: the full handshake from the client's side, every secret equal.

TEST(Tls13Trace, SimpleHandshakeSecretsKeysFinishedAndTicketAsTraced) {
  const Trace t(3);
  Tls13End client(ceClient);
  TTls13HandshakeProtocol& s = client.Svc;
  client.Add(t.Get("client", "send handshake record", "payload"));
  client.Add(t.Get("server", "send handshake record", "payload", 0));

  s.StartKeySchedule();
  EXPECT_EQ(Hex(s.ChainSecret()), Hex(t.Get("server", "for handshake \"tls13 derived\"", "expanded")));
  EXPECT_EQ(Hex(HkdfExtract(haSHA2_256, TBytes(), TBytes(32, 0))), Hex(t.Get("server", "extract secret \"early\"", "secret")));
  s.DeriveHandshakeSecrets(t.Get("server", "extract secret \"handshake\"", "IKM"));
  EXPECT_EQ(Hex(s.ClientHandshakeSecret()), Hex(t.Get("server", "c hs traffic", "expanded")));
  EXPECT_EQ(Hex(s.ServerHandshakeSecret()), Hex(t.Get("server", "s hs traffic", "expanded")));
  EXPECT_EQ(Hex(s.ChainSecret()), Hex(t.Get("server", "for master \"tls13 derived\"", "expanded")));

  const TCipherDefinition& suite = KqCipherSuite(caAES_128_GCM_SHA256).Definition;
  {
    const std::unique_ptr<TCipherSuite> keys = s.CreateCipherSuite(suite, kdBoth);
    EXPECT_EQ(Hex(keys->ReadIV), Hex(t.Get("server", "write traffic keys for handshake data", "iv expanded")));
    EXPECT_EQ(Hex(keys->WriteIV), Hex(t.Get("server", "read traffic keys for handshake data", "iv expanded")));
    EXPECT_TRUE(keys->ReadCipher && keys->WriteCipher && !keys->ReadMAC);
    EXPECT_EQ(Hex(HkdfExpandLabel(haSHA2_256, s.ServerHandshakeSecret(), "key", {}, 16)),
              Hex(t.Get("server", "write traffic keys for handshake data", "key expanded")));
  }

  // EncryptedExtensions, Certificate, CertificateVerify, Finished.
  const std::vector<TBytes> flight = SplitMessages(t.Get("server", "send handshake record", "payload", 1));
  ASSERT_EQ(flight.size(), 4u);
  client.Add(flight[0]);
  TKqCertificateListPtr peer = NewCertificateList();
  {
    THandshakeMessage m(flight[1], 0);
    s.ReadCertificate(m, *peer);
  }
  ASSERT_EQ(peer->GetCount(), 1);
  client.Add(flight[1]);
  {
    THandshakeMessage m(flight[2], 0);
    EXPECT_NO_THROW(s.VerifyCertificateVerify(m, peer->GetCertificate(0)));
  }
  client.Add(flight[2]);
  {
    THandshakeMessage m(flight[3], 0);
    EXPECT_NO_THROW(s.VerifyFinished(m));
  }
  EXPECT_TRUE(s.ServerHandshakeSecret().empty());
  client.Add(flight[3]);

  s.DeriveApplicationSecrets();
  EXPECT_EQ(Hex(s.ClientApplicationSecret()), Hex(t.Get("server", "c ap traffic", "expanded")));
  EXPECT_EQ(Hex(s.ServerApplicationSecret()), Hex(t.Get("server", "s ap traffic", "expanded")));
  EXPECT_EQ(Hex(s.ChainSecret()), Hex(t.Get("server", "extract secret \"master\"", "secret")));
  {
    const std::unique_ptr<TCipherSuite> keys = s.CreateCipherSuite(suite, kdRead);
    EXPECT_EQ(Hex(keys->ReadIV), Hex(t.Get("server", "write traffic keys for application data", "iv expanded")));
    EXPECT_FALSE(keys->WriteCipher);
  }

  const TBytes finished = t.Get("client", "construct a Finished", "Finished");
  EXPECT_EQ(Hex(Written([&](THandshakeMessage& m) { s.WriteFinished(m); }, htFinished)),
            Hex(TBytes(finished.begin() + 4, finished.end())));
  EXPECT_TRUE(s.ClientHandshakeSecret().empty());
  client.Add(finished);
  s.DeriveResumptionSecret();
  EXPECT_EQ(Hex(s.ResumptionMasterSecret()), Hex(t.Get("client", "res master", "expanded")));
  EXPECT_TRUE(s.ChainSecret().empty());

  // The ticket, and the PSK its nonce gives.
  const TBytes nst = t.Get("server", "construct a NewSessionTicket", "NewSessionTicket");
  THandshakeMessage m(nst, 0);
  s.ReadNewSessionTicket(m, client.Channel.Layer().SessionInfo());
  TKqSSLSessionInfo& session = client.Channel.Layer().SessionInfo();
  ASSERT_EQ(session.Tickets().Count(), 1);
  const TKqNewSessionTicket& ticket = *session.Tickets().GetItem(0);
  EXPECT_EQ(ticket.Lifetime, 30u);
  EXPECT_EQ(Hex(session.GetMasterSecret()), Hex(s.ResumptionMasterSecret()));
  EXPECT_EQ(Hex(HkdfExpandLabel(haSHA2_256, session.GetMasterSecret(), "resumption", ticket.Nonce, 32)),
            Hex(t.Get("server", "generate resumption secret", "expanded")));
}

TEST(Tls13Trace, ServerCertificateVerifyContentIsPaddingContextZeroAndTranscriptHash) {
  const Trace t(3);
  Tls13End client(ceClient);
  client.Add(t.Get("client", "send handshake record", "payload"));
  client.Add(t.Get("server", "send handshake record", "payload", 0));
  const std::vector<TBytes> flight = SplitMessages(t.Get("server", "send handshake record", "payload", 1));
  client.Add(flight[0]);
  client.Add(flight[1]);
  TKqCertificateListPtr peer = NewCertificateList();
  THandshakeMessage cm(flight[1], 0);
  client.Svc.ReadCertificate(cm, *peer);
  TBytes content(64, 0x20);
  const std::string label = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), label.begin(), label.end());
  content.push_back(0);
  const TBytes th = client.Svc.TranscriptHash();
  content.insert(content.end(), th.begin(), th.end());
  const TBytes& cv = flight[2];
  ASSERT_EQ(cv[4] << 8 | cv[5], 0x0804);
  const TBytes signature(cv.begin() + 8, cv.end());
  EXPECT_TRUE(VerifyWithScheme(*peer->GetCertificate(0), ssRSA_PSS_RSAE_SHA256, content, signature));
  content.back() ^= 1;
  EXPECT_FALSE(VerifyWithScheme(*peer->GetCertificate(0), ssRSA_PSS_RSAE_SHA256, content, signature));
}

// ---------------------------------------------------------------------------
// Section 4: the binder over the ClientHello cut before its binders.

TEST(Tls13Trace, ResumedHandshakeBinderWrittenByTheClientAndAcceptedByTheServer) {
  const Trace t3(3);
  const Trace t4(4);
  // The resumption secret and nonce of section 3's ticket.
  Tls13End first(ceClient);
  const TBytes nst = t3.Get("server", "construct a NewSessionTicket", "NewSessionTicket");
  THandshakeMessage nm(nst, 0);
  first.Svc.ReadNewSessionTicket(nm, first.Channel.Layer().SessionInfo());
  const TBytes resumption = t3.Get("client", "res master", "expanded");
  const TBytes nonce = first.Channel.Layer().SessionInfo().Tickets().GetItem(0)->Nonce;

  const TBytes hello = t4.Get("client", "send handshake record", "payload");
  TBytes blank = hello;
  std::fill(blank.end() - 32, blank.end(), 0);
  Tls13End client(ceClient);
  client.Svc.WritePskBinder(blank, resumption, nonce);
  EXPECT_EQ(Hex(blank), Hex(hello));
  EXPECT_EQ(Hex(client.Svc.BinderKey()), Hex(t4.Get("client", "calculate PSK binder", "PRK")));

  // The server: parse the hello's extensions, accept the ticket as the
  // session of section 3, and find the binder good.
  Tls13End server(ceServer);
  server.Channel.Options.OnDecodeTicket = [&](TObject*, TKqNewSessionTicket& Ticket, TKqSSLSessionInfo& Session,
                                                bool& Valid) {
    // Issued just now, so its age is within any lifetime.
    Ticket.ReceivedTime = TlsUnixTime();
    Ticket.AgeAdd = Ticket.Lifetime;
    Session.SetMasterSecret(resumption);
    Session.TicketNonce = nonce;
    Session.CipherAlgorithm = caAES_128_GCM_SHA256;
    Session.Protocol = spTls13;
    Valid = true;
  };
  THandshakeMessage m(hello, 0);
  m.Skip(34);
  m.Skip(m.ReadInt8());
  m.Skip(m.ReadInt16());
  m.Skip(m.ReadInt8());
  TTLSHelloExtensions extensions;
  TTLSHelloExtensions::ReadExtensions(extensions, m, ceServer);
  TKqSSLSessionInfo resumed;
  int32_t index = 7;
  THandshakeMessage whole(hello, 0);
  server.Svc.SelectResumption(whole, extensions, resumed, index);
  EXPECT_EQ(index, 0);

  // One changed binder byte: that identity is skipped.
  extensions.Find<TTLSPreSharedKeyExtension>()->GetTicket(0)->Binder[5] ^= 1;
  server.Svc.SelectResumption(whole, extensions, resumed, index);
  EXPECT_EQ(index, -1);
  EXPECT_TRUE(server.Svc.ChainSecret().empty());
}

// ---------------------------------------------------------------------------
// Section 5: the transcript after HelloRetryRequest.

TEST(Tls13Trace, HelloRetryRequestRestartsTheTranscriptWithMessageHash) {
  const Trace t(5);
  Tls13End client(ceClient);
  const TBytes hello1 = t.Get("client", "send handshake record", "payload", 0);
  client.Add(hello1);
  client.Svc.SaveClientHelloHash();
  client.Svc.RestartTranscript();
  const TBytes& transcript = client.Svc.GetTranscript();
  ASSERT_GE(client.Svc.GetTranscriptLength(), 36);
  EXPECT_EQ(transcript[0], 254);
  EXPECT_EQ(Hex(TBytes(transcript.begin() + 4, transcript.begin() + 36)),
            Hex(CipherFactory::CreateHash(haSHA2_256)->ComputeHash(hello1)));
  client.Add(t.Get("server", "send handshake record", "payload", 0));  // HelloRetryRequest
  client.Add(t.Get("client", "send handshake record", "payload", 1));
  client.Add(t.Get("server", "send handshake record", "payload", 1));  // ServerHello
  client.Svc.StartKeySchedule();
  client.Svc.DeriveHandshakeSecrets(t.Get("server", "extract secret \"handshake\"", "IKM"));
  EXPECT_EQ(Hex(client.Svc.ClientHandshakeSecret()), Hex(t.Get("server", "c hs traffic", "expanded")));
  EXPECT_EQ(Hex(client.Svc.ServerHandshakeSecret()), Hex(t.Get("server", "s hs traffic", "expanded")));
}

// ---------------------------------------------------------------------------
// SHA-384 and key updates against python cryptography.

std::string PythonExpand(const std::string& Hash, const TBytes& Secret, const std::string& Label, int Length,
                         int Updates) {
  return Trim(tlstest::RunOracle("/usr/bin/python3 '" + testing::SourceDir() + "/tests/tls/tls13_hkdf_oracle.py' " +
                                 Hash + " " + Hex(Secret) + " '" + Label + "' " + std::to_string(Length) + " " +
                                 std::to_string(Updates)));
}

TEST(Tls13KeySchedule, Sha384SuiteDerivesWithSha384AndMatchesPython) {
  Tls13End client(ceClient, caAES_256_GCM_SHA384);
  EXPECT_EQ(client.Svc.HashLength(), 48);
  client.Add(TBytes(100, 7));
  client.Svc.StartKeySchedule();
  EXPECT_EQ(client.Svc.ChainSecret().size(), 48u);
  client.Svc.DeriveHandshakeSecrets(TBytes(32, 9));
  client.Svc.DeriveApplicationSecrets();
  const std::unique_ptr<TCipherSuite> keys =
      client.Svc.CreateCipherSuite(KqCipherSuite(caAES_256_GCM_SHA384).Definition, kdBoth);
  const TBytes secret = client.Svc.ClientApplicationSecret();
  ASSERT_EQ(secret.size(), 48u);
  EXPECT_EQ(keys->WriteIV.size(), 12u);
  EXPECT_EQ(Hex(keys->WriteIV), PythonExpand("384", secret, "iv", 12, 0));
  EXPECT_EQ(Hex(HkdfExpandLabel(haSHA2_384, secret, "key", {}, 32)), PythonExpand("384", secret, "key", 32, 0));

  client.Svc.UpdateClientTrafficSecret();
  client.Svc.UpdateClientTrafficSecret();
  EXPECT_EQ(Hex(client.Svc.ClientApplicationSecret()), PythonExpand("384", secret, "", 0, 2));
  const std::unique_ptr<TCipherSuite> updated =
      client.Svc.CreateCipherSuite(KqCipherSuite(caAES_256_GCM_SHA384).Definition, kdWrite);
  EXPECT_EQ(Hex(updated->WriteIV), PythonExpand("384", secret, "iv", 12, 2));
}

TEST(Tls13KeySchedule, RefusedInputs) {
  Tls13End client(ceClient);
  // A context above 255 bytes (here a ticket nonce) is decode_error with 2,
  // never a wrapped length byte.
  TBytes hello = tlsstub::HandshakeMessageBytes(htClientHello, TBytes(80, 0));
  hello[hello.size() - 33] = 32;
  tlstest::ExpectAlertRecord([&] { client.Svc.WritePskBinder(hello, TBytes(32, 1), TBytes(256, 0)); },
                             [&] { return client.Drain(); }, 2, 50, seInvalidInputArgs);
  EXPECT_EQ(HkdfExpandLabel(haSHA2_256, TBytes(32, 1), "x", TBytes(255, 0), 32).size(), 32u);
  tlstest::ExpectKqCode([] { HkdfExpandLabel(haSHA2_256, TBytes(32, 1), "x", TBytes(256, 0), 32); },
                        seInvalidInputArgs);
  tlstest::ExpectKqCode([] { THMACDeriveKeyBytes(nullptr, TBytes(1, 1), {}); }, seInvalidInputArgs);
  tlstest::ExpectKqCode([] { THMACDeriveKeyBytes(CipherFactory::GetHashClass(haSHA2_256), {}, {}); },
                        seInvalidInputArgs);
  tlstest::ExpectKqCode([] { THMACDeriveKeyBytes(CipherFactory::GetHashClass(haSHA2_256), TBytes(1, 1), {}).GetBytes(-1); },
                        seInvalidInputArgs);
  // A non-AEAD suite has no TLS 1.3 keys.
  tlstest::ExpectKqCode(
      [&] { client.Svc.CreateCipherSuite(KqCipherSuite(caRSA_AES_128_CBC_SHA).Definition, kdBoth); },
      seInvalidInputArgs);
}

}  // namespace
}  // namespace tavrin

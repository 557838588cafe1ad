// The TLS 1.3 service against the example traces of RFC 8448 (section 3's
// full handshake, section 4's binder, section 5's HelloRetryRequest), the
// HKDF of python cryptography, the refusals of received messages, and
// live full and resumed handshakes with openssl s_server and its key log.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/cr_functions.h"
#include "base/rtl_sysutils.h"
#include "crypto/cipher_factory.h"
#include "crypto/cipher_suites.h"
#include "crypto/ec/curve25519.h"
#include "crypto/sys_random.h"
#include "handshake_stub.h"
#include "pki/keys/kq_key.h"
#include "pki/storage/kq_storage_lists.h"
#include "pki/x509/kq_certificate.h"
#include "scratch_dir.h"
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

using tlspeer::LeafWithKey;

using tlsstub::StubChannel;

// One section of the traces: the values by actor, step and label.
class Trace {
 public:
  // Runs a Python script that prints one section as lines of actor, step, label and hex value
  // split by "|". A missing trace file is only a nonfatal failure, so construction carries on, and
  // a later Get that finds no row adds a failure of its own.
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
      // getline yields no field after a final separator, so "server|step|label|" splits into three
      // parts. The fourth is added back here as an empty value. Lines that end up with some other
      // number of fields are dropped.
      if (f.size() == 3) f.emplace_back();
      if (f.size() == 4) Rows.push_back(f);
    }
  }
  // The Nth value (from 0) whose step contains Step.
  TBytes Get(const std::string& Actor, const std::string& Step, const std::string& Label, int Nth = 0) const {
    // Actor and Label must match exactly, Step only in part. Nth is counted down last in the
    // condition, so it moves only on rows that match all three: with Nth 1 the first match
    // compares 1 to 0 and fails, the second compares 0 to 0 and is returned.
    for (const auto& r : Rows)
      if (r[0] == Actor && r[1].find(Step) != std::string::npos && r[2] == Label && Nth-- == 0) return HexToBytes(r[3]);
    ADD_FAILURE() << "no " << Actor << " / " << Step << " / " << Label;
    return {};
  }

 private:
  std::vector<std::vector<std::string>> Rows;
};

// The complete handshake messages (header and body) of a payload, in order.
std::vector<TBytes> SplitMessages(const TBytes& Payload) {
  std::vector<TBytes> out;
  // The loop needs four header bytes before it reads a length, and at grows by a whole message
  // each time, so an empty payload or a tail shorter than a header ends it without reading past
  // the end.
  for (size_t at = 0; at + 4 <= Payload.size();) {
    // The length is the three bytes after the type, high byte first, and does not count the
    // header. A Finished starting 20, 0, 0, 32 has length 32, so the next message starts 36 bytes
    // further on.
    const size_t length = static_cast<size_t>(Payload[at + 1]) << 16 | Payload[at + 2] << 8 | Payload[at + 3];
    // A message whose body has not fully arrived is left out without an error. ReadFlight depends
    // on this: it keeps the raw bytes and splits them again once the next record has been added.
    if (at + 4 + length > Payload.size()) break;
    out.emplace_back(Payload.begin() + static_cast<std::ptrdiff_t>(at),
                     Payload.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    at += 4 + length;
  }
  return out;
}

// One end of a handshake without a network: a stub channel that collects what is sent, and the
// service under test working on its record layer. The suite goes into the session info, so a test
// that wants SHA-384 only has to pass another suite.
struct Tls13End {
  Tls13End(TKqSSLConnectionEnd End, TKqSSLCipherAlgorithm Suite = caAES_128_GCM_SHA256)
      : Channel({spTls13}, End), Svc(Channel.Layer(), End) {
    Channel.Layer().SessionInfo().CipherAlgorithm = Suite;
  }
  // Tests build the transcript by hand with this. Order matters, because each secret, signature
  // and Finished covers exactly the messages added so far: a message is verified first and added
  // afterwards.
  void Add(const TBytes& Message) { Svc.AppendTranscript(Message, 0, static_cast<int32_t>(Message.size())); }
  TBytes Drain() { return Channel.Drain(); }
  // Channel has to be declared before Svc. Members are built in declaration order, and Svc is
  // constructed from Channel.Layer().
  StubChannel Channel;
  TTls13HandshakeProtocol Svc;
};

// The server takes every presented ticket, just issued, as a TLS 1.3
// AES-128-GCM session with these secrets.
void AcceptEveryTicketAs(Tls13End& Server, const TBytes& Resumption, const TBytes& Nonce) {
  // The secret and nonce are captured by value, because the callback stays in the options and runs
  // after this function and its arguments are gone. It ignores the ticket's content, so any
  // identity the server is asked about resolves to this session.
  Server.Channel.Options.OnDecodeTicket = [Resumption, Nonce](TObject*, TKqNewSessionTicket& Ticket,
                                                              TKqSSLSessionInfo& Session, bool& Valid) {
    Ticket.ReceivedTime = TlsUnixTime();
    Ticket.AgeAdd = Ticket.Lifetime;  // an age of 0
    Session.SetMasterSecret(Resumption);
    Session.TicketNonce = Nonce;
    Session.CipherAlgorithm = caAES_128_GCM_SHA256;
    Session.Protocol = spTls13;
    Valid = true;
  };
}

// Gives the body of a message without its four-byte header. Tests can then index fields from 0,
// such as the scheme code in bytes 0 and 1, and wrap the body again with HandshakeMessageBytes
// when a reader needs the whole message.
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
  // The two hellos have to be in the transcript before the handshake secrets are derived, since
  // those cover ClientHello through ServerHello. Payload 0 of the server is the ServerHello,
  // payload 1 its encrypted flight.
  client.Add(t.Get("client", "send handshake record", "payload"));
  client.Add(t.Get("server", "send handshake record", "payload", 0));

  s.StartKeySchedule();
  // ChainSecret is the running secret that salts the next extract. After StartKeySchedule it is
  // already one step past the early secret, so the early secret itself is recomputed on the next
  // line, from an empty salt and 32 zero bytes because no PSK is used.
  EXPECT_EQ(Hex(s.ChainSecret()), Hex(t.Get("server", "for handshake \"tls13 derived\"", "expanded")));
  EXPECT_EQ(Hex(HkdfExtract(haSHA2_256, TBytes(), TBytes(32, 0))), Hex(t.Get("server", "extract secret \"early\"", "secret")));
  s.DeriveHandshakeSecrets(t.Get("server", "extract secret \"handshake\"", "IKM"));
  EXPECT_EQ(Hex(s.ClientHandshakeSecret()), Hex(t.Get("server", "c hs traffic", "expanded")));
  EXPECT_EQ(Hex(s.ServerHandshakeSecret()), Hex(t.Get("server", "s hs traffic", "expanded")));
  // Deriving the handshake secrets also moves the chain on to the salt for the master secret. The
  // calls therefore have to run in schedule order, each one consuming what the last left behind.
  EXPECT_EQ(Hex(s.ChainSecret()), Hex(t.Get("server", "for master \"tls13 derived\"", "expanded")));

  const TCipherDefinition& suite = KqCipherSuite(caAES_128_GCM_SHA256).Definition;
  {
    // The trace names keys from the server's side, so the names cross over: what the server writes
    // with is what this client reads with. An AEAD suite has no separate MAC, hence the check that
    // ReadMAC is null.
    const std::unique_ptr<TCipherSuite> keys = s.CreateCipherSuite(suite, kdBoth);
    EXPECT_EQ(Hex(keys->ReadIV), Hex(t.Get("server", "write traffic keys for handshake data", "iv expanded")));
    EXPECT_EQ(Hex(keys->WriteIV), Hex(t.Get("server", "read traffic keys for handshake data", "iv expanded")));
    EXPECT_TRUE(keys->ReadCipher && keys->WriteCipher && !keys->ReadMAC);
    // The IV can be read off the suite but the key is checked by expanding it again from the
    // traffic secret, with label "key", an empty context and the 16 bytes of an AES-128 key.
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
  // The Certificate is added only after it was read, and before CertificateVerify is checked,
  // because that signature covers the transcript up to and including the Certificate. Adding it
  // later, or adding CertificateVerify too early, would change the hash and the valid signature
  // would be refused.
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
  // Checking the server's Finished uses up its handshake secret. Whoever still needs record keys
  // from that secret has to create them before VerifyFinished.
  EXPECT_TRUE(s.ServerHandshakeSecret().empty());
  client.Add(flight[3]);

  // The application secrets cover the transcript through the server's Finished but not the
  // client's, so this call belongs between adding flight[3] and adding our own Finished.
  s.DeriveApplicationSecrets();
  EXPECT_EQ(Hex(s.ClientApplicationSecret()), Hex(t.Get("server", "c ap traffic", "expanded")));
  EXPECT_EQ(Hex(s.ServerApplicationSecret()), Hex(t.Get("server", "s ap traffic", "expanded")));
  EXPECT_EQ(Hex(s.ChainSecret()), Hex(t.Get("server", "extract secret \"master\"", "secret")));
  {
    // kdRead builds only the receiving half and leaves WriteCipher null. A client needs that split
    // at this point: the server already sends under application keys while the client's Finished
    // still goes out under handshake keys.
    const std::unique_ptr<TCipherSuite> keys = s.CreateCipherSuite(suite, kdRead);
    EXPECT_EQ(Hex(keys->ReadIV), Hex(t.Get("server", "write traffic keys for application data", "iv expanded")));
    EXPECT_FALSE(keys->WriteCipher);
  }

  // The traced Finished carries its four-byte header, while Written returns a bare body. The
  // header is skipped in the comparison but kept when the message joins the transcript.
  const TBytes finished = t.Get("client", "construct a Finished", "Finished");
  EXPECT_EQ(Hex(Written([&](THandshakeMessage& m) { s.WriteFinished(m); }, htFinished)),
            Hex(TBytes(finished.begin() + 4, finished.end())));
  EXPECT_TRUE(s.ClientHandshakeSecret().empty());
  // The resumption secret also covers the client's Finished, so the message has to be added first.
  // Once that secret is derived nothing more comes from the chain, and ChainSecret is empty.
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
  // The session stores the resumption master secret itself, not a ticket's PSK. The PSK is
  // expanded only when needed, from that secret and the ticket's nonce, so several tickets of one
  // session can share the stored secret and still give different PSKs.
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
  // The transcript stops at the Certificate here, because TranscriptHash is read further down and
  // must be the hash the server signed.
  client.Add(flight[1]);
  TKqCertificateListPtr peer = NewCertificateList();
  THandshakeMessage cm(flight[1], 0);
  client.Svc.ReadCertificate(cm, *peer);
  // The signed content is built independently of the service: 64 spaces, the 33 characters of the
  // label, one zero byte and the 32-byte transcript hash, 130 bytes in all.
  TBytes content(64, 0x20);
  const std::string label = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), label.begin(), label.end());
  content.push_back(0);
  const TBytes th = client.Svc.TranscriptHash();
  content.insert(content.end(), th.begin(), th.end());
  const TBytes& cv = flight[2];
  // The message starts with a four-byte header, then two bytes of scheme and two of signature
  // length, so the scheme is at index 4 and the signature at index 8.
  ASSERT_EQ(cv[4] << 8 | cv[5], 0x0804);
  const TBytes signature(cv.begin() + 8, cv.end());
  EXPECT_TRUE(VerifyWithScheme(*peer->GetCertificate(0), ssRSA_PSS_RSAE_SHA256, content, signature));
  // Flipping one bit of the transcript hash has to break the signature. Without this second check,
  // a verifier that accepted everything would pass the test.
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
  // This end has run no key schedule, so only the nonce is taken from its session. The resumption
  // secret comes from the trace instead.
  first.Svc.ReadNewSessionTicket(nm, first.Channel.Layer().SessionInfo());
  const TBytes resumption = t3.Get("client", "res master", "expanded");
  const TBytes nonce = first.Channel.Layer().SessionInfo().Tickets().GetItem(0)->Nonce;

  const TBytes hello = t4.Get("client", "send handshake record", "payload");
  TBytes blank = hello;
  // The binder is the last 32 bytes of the message. Zeroing it leaves every length field as sent,
  // and WritePskBinder then has to restore the traced hello byte for byte.
  std::fill(blank.end() - 32, blank.end(), 0);
  Tls13End client(ceClient);
  client.Svc.WritePskBinder(blank, resumption, nonce);
  EXPECT_EQ(Hex(blank), Hex(hello));
  EXPECT_EQ(Hex(client.Svc.BinderKey()), Hex(t4.Get("client", "calculate PSK binder", "PRK")));

  // The server: parse the hello's extensions, accept the ticket as the
  // session of section 3, and find the binder good.
  Tls13End server(ceServer);
  AcceptEveryTicketAs(server, resumption, nonce);

  THandshakeMessage m(hello, 0);
  // Reading starts after the message header: 34 bytes are the version and the random, then session
  // id, cipher suites and compression methods are skipped by their own length prefixes of one, two
  // and one bytes.
  m.Skip(34);
  m.Skip(m.ReadInt8());
  m.Skip(m.ReadInt16());
  m.Skip(m.ReadInt8());
  TTLSHelloExtensions extensions;
  TTLSHelloExtensions::ReadExtensions(extensions, m, ceServer);
  TKqSSLSessionInfo resumed;
  // A start value that is no valid answer for a hello with one identity, so the 0 expected below
  // can only have been written by SelectResumption.
  int32_t index = 7;
  // SelectResumption gets the raw message next to the parsed extensions, because the binder is
  // computed over the hello's bytes as they were received.
  THandshakeMessage whole(hello, 0);
  server.Svc.SelectResumption(whole, extensions, resumed, index);
  EXPECT_EQ(index, 0);

  // One changed binder byte: the hello is not the ticket holder's, and the
  // handshake ends with decrypt_error (RFC 8446 4.2.11).
  extensions.Find<TTLSPreSharedKeyExtension>()->GetTicket(0)->Binder[5] ^= 1;
  // Empties the channel first, so that the bytes compared below come from the failing call alone.
  server.Channel.Drain();
  tlstest::ExpectKqCode([&] { server.Svc.SelectResumption(whole, extensions, resumed, index); },
                        seHashVerificationNotCorrespond);
  // A whole alert record: type 21, version 3.3, length 2, level 2 for fatal and description 51 for
  // decrypt_error. The refusal also leaves neither a chain secret nor a master secret behind that
  // a caller could go on with.
  EXPECT_EQ(server.Channel.Drain(), tlstest::Bytes({21, 3, 3, 0, 2, 2, 51}));
  EXPECT_TRUE(server.Svc.ChainSecret().empty());
  EXPECT_TRUE(resumed.GetMasterSecret().empty());
}

// ---------------------------------------------------------------------------
// Section 5: the transcript after HelloRetryRequest.

TEST(Tls13Trace, HelloRetryRequestRestartsTheTranscriptWithMessageHash) {
  const Trace t(5);
  Tls13End client(ceClient);
  const TBytes hello1 = t.Get("client", "send handshake record", "payload", 0);
  client.Add(hello1);
  // The hash has to be saved before the restart, which replaces the first hello in the transcript
  // by a message made from that hash.
  client.Svc.SaveClientHelloHash();
  client.Svc.RestartTranscript();
  const TBytes& transcript = client.Svc.GetTranscript();
  // The replacement message is a four-byte header of type 254 (message_hash) followed by the
  // 32-byte SHA-256 of the first hello, 36 bytes together. The HelloRetryRequest, the second hello
  // and the ServerHello are then added behind it in that order.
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
  // Updates says how many key updates are applied to Secret before Label is expanded. An empty
  // label with length 0 asks for the updated secret itself, as the test below does after two
  // updates.
  return Trim(tlstest::RunOracle("/usr/bin/python3 '" + testing::SourceDir() + "/tests/tls/tls13_hkdf_oracle.py' " +
                                 Hash + " " + Hex(Secret) + " '" + Label + "' " + std::to_string(Length) + " " +
                                 std::to_string(Updates)));
}

TEST(Tls13KeySchedule, Sha384SuiteDerivesWithSha384AndMatchesPython) {
  Tls13End client(ceClient, caAES_256_GCM_SHA384);
  EXPECT_EQ(client.Svc.HashLength(), 48);
  // The transcript only enters the schedule through its hash, so filler bytes do as well as real
  // messages. The same holds for the shared secret of nines.
  client.Add(TBytes(100, 7));
  client.Svc.StartKeySchedule();
  EXPECT_EQ(client.Svc.ChainSecret().size(), 48u);
  client.Svc.DeriveHandshakeSecrets(TBytes(32, 9));
  client.Svc.DeriveApplicationSecrets();
  const std::unique_ptr<TCipherSuite> keys =
      client.Svc.CreateCipherSuite(KqCipherSuite(caAES_256_GCM_SHA384).Definition, kdBoth);
  // This has to be a copy: the two updates below replace the service's secret, and Python is given
  // the secret from before them to apply the updates itself.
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
  // The message is 84 bytes, header included, so index 51 is the length byte of a binder filling
  // the last 32 bytes. With that in place, the hello's shape does not get in the way of the
  // refusal of the nonce.
  hello[hello.size() - 33] = 32;
  tlstest::ExpectAlertRecord([&] { client.Svc.WritePskBinder(hello, TBytes(32, 1), TBytes(256, 0)); },
                             [&] { return client.Drain(); }, 2, 50, seInvalidInputArgs);
  // 255 is the longest context a one-byte length can state, so it still has to work. Together with
  // the 256 below it pins the limit from both sides.
  EXPECT_EQ(HkdfExpandLabel(haSHA2_256, TBytes(32, 1), "x", TBytes(255, 0), 32).size(), 32u);
  tlstest::ExpectKqCode([] { HkdfExpandLabel(haSHA2_256, TBytes(32, 1), "x", TBytes(256, 0), 32); },
                        seInvalidInputArgs);
  // The three refusals here are a null hash class, an empty secret and a negative output length.
  // Each has to raise the error before anything is computed.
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


// ---------------------------------------------------------------------------
// CertificateVerify

using tlspeer::KeyKind;

// A server with a transcript, and a client holding the same transcript.
struct Tls13Pair {
  // The filler stands for the messages before the one under test. Both ends need identical bytes,
  // since a signature or Finished made by one is checked against the other's own transcript hash.
  Tls13Pair() {
    for (Tls13End* e : {&Server, &Client}) e->Add(TBytes(120, 0x33));
  }
  Tls13End Server{ceServer};
  Tls13End Client{ceClient};
};

TEST(Tls13CertificateVerify, EachKeySignsUnderItsOwnSchemeAndThePeerVerifies) {
  struct Case {
    KeyKind Kind;
    uint16_t Code;
  };
  // The codes are rsa_pss_rsae_sha256, ecdsa_secp256r1_sha256, ecdsa_secp384r1_sha384 and ed25519.
  // They are what the service picks from the key alone, as no client list is set in this test.
  for (const Case& c : {Case{KeyKind::Rsa, 0x0804}, Case{KeyKind::P256, 0x0403}, Case{KeyKind::P384, 0x0503},
                        Case{KeyKind::Ed25519, 0x0807}}) {
    Tls13Pair p;
    const std::unique_ptr<TKqCertificate> leaf = LeafWithKey(c.Kind);
    const TBytes body =
        Written([&](THandshakeMessage& m) { p.Server.Svc.WriteCertificateVerify(m, leaf.get()); }, htCertificateVerify);
    EXPECT_EQ(body[0] << 8 | body[1], c.Code) << tlspeer::KeyKindName(c.Kind);
    const TBytes wire = tlsstub::HandshakeMessageBytes(htCertificateVerify, body);
    THandshakeMessage m(wire, 0);
    EXPECT_NO_THROW(p.Client.Svc.VerifyCertificateVerify(m, leaf.get())) << tlspeer::KeyKindName(c.Kind);
    // The server's content does not verify as the client's.
    THandshakeMessage again(wire, 0);
    // The signed content names the sender's role. The server verifies a message as coming from a
    // client, so its own signature fails with alert 51 although key, scheme and transcript are all
    // the same.
    tlstest::ExpectAlertRecord([&] { p.Server.Svc.VerifyCertificateVerify(again, leaf.get()); },
                               [&] { return p.Server.Drain(); }, 2, 51, seHashVerificationNotCorrespond);
  }
}

TEST(Tls13CertificateVerify, ServerFollowsTheClientsOrderButNeverPkcs1OrAnotherCurve) {
  Tls13Pair p;
  TTLSHelloExtensions hello;
  auto* list = hello.FindOrAdd<TTLSSignatureAlgorithmsExtension>();
  // The first listed scheme that fits the key wins. The RSA key passes over PKCS#1, the P-256
  // scheme and the PSS scheme for RSA-PSS keys and takes rsa_pss_rsae_sha512 (0x0806). The P-384
  // key passes over the P-256 scheme and takes 0x0503.
  for (TKqSSLSignatureScheme s : {ssRSA_PKCS1_SHA256, ssECDSA_SECP256r1_SHA256, ssRSA_PSS_PSS_SHA256,
                                  ssRSA_PSS_RSAE_SHA512, ssECDSA_SECP384r1_SHA384})
    list->AddScheme(s);
  // The options take only a pointer to the extensions, so hello has to live as long as the server
  // writes signatures with them.
  p.Server.Channel.Options.ClientHelloExtensions = &hello;
  for (auto [kind, code] : {std::pair{KeyKind::Rsa, 0x0806}, std::pair{KeyKind::P384, 0x0503}}) {
    const std::unique_ptr<TKqCertificate> leaf = LeafWithKey(kind);
    const TBytes body =
        Written([&](THandshakeMessage& m) { p.Server.Svc.WriteCertificateVerify(m, leaf.get()); }, htCertificateVerify);
    EXPECT_EQ(body[0] << 8 | body[1], code);
  }
  tlstest::ExpectKqCode([&] { THandshakeMessage m; m.Init(htCertificateVerify); p.Server.Svc.WriteCertificateVerify(m, nullptr); },
                        seInvalidInputArgs);
}

TEST(Tls13CertificateVerify, ClientSignsUnderASchemeOfTheCertificateRequest) {
  Tls13Pair p;
  const TBytes request =
      Written([&](THandshakeMessage& m) { p.Server.Svc.WriteCertificateRequest(m, nullptr); }, htCertificateRequest);
  EXPECT_EQ(request[0], 0);  // no context during the handshake
  // A request listing only rsa_pss_rsae_sha384 and ed25519.
  const TBytes narrow = tlstest::Bytes({0, 0, 10, 0, 13, 0, 6, 0, 4, 0x08, 0x05, 0x08, 0x07});
  // The request reads as an empty context, 10 bytes of extensions, type 13 with 6 bytes of data,
  // and a 4-byte list holding 0x0805 and 0x0807. It names no certificate authorities, so the list
  // returned by ReadCertificateRequest is empty.
  const TBytes wire = tlsstub::HandshakeMessageBytes(htCertificateRequest, narrow);
  THandshakeMessage m(wire, 0);
  EXPECT_EQ(p.Client.Svc.ReadCertificateRequest(m)->GetCount(), 0);
  const std::unique_ptr<TKqCertificate> leaf = LeafWithKey(KeyKind::Rsa);
  const TBytes body =
      Written([&](THandshakeMessage& w) { p.Client.Svc.WriteCertificateVerify(w, leaf.get()); }, htCertificateVerify);
  // An RSA key cannot sign under ed25519, which leaves 0x0805. The service would otherwise choose
  // 0x0804 for this key, so the result shows that the request was followed.
  EXPECT_EQ(body[0] << 8 | body[1], 0x0805);
  const TBytes cv = tlsstub::HandshakeMessageBytes(htCertificateVerify, body);
  THandshakeMessage r(cv, 0);
  EXPECT_NO_THROW(p.Server.Svc.VerifyCertificateVerify(r, leaf.get()));
  // The default request lists what the service writes: parsed back whole.
  const TBytes full = tlsstub::HandshakeMessageBytes(htCertificateRequest, request);
  THandshakeMessage f(full, 0);
  p.Client.Svc.ReadCertificateRequest(f);
  EXPECT_EQ(p.Client.Svc.PeerSchemes().size(), 13u);
}

TEST(Tls13CertificateVerify, ReceivedRefusals) {
  const std::unique_ptr<TKqCertificate> rsa = LeafWithKey(KeyKind::Rsa);
  const std::unique_ptr<TKqCertificate> p256 = LeafWithKey(KeyKind::P256);
  struct Case {
    const char* Name;
    TBytes Body;
    // A borrowed pointer to one of the two certificates above, which have to outlive the case
    // list.
    TKqCertificate* Certificate;
    uint8_t Alert;
    TKqErrorCode Code;
  };
  // A well-formed signature field, two bytes of length 4 and four bytes of data, that is no real
  // signature. Cases using it get past the length checks and fail for the scheme, the key or the
  // signature itself.
  const TBytes sig = TBytes{0, 4, 1, 2, 3, 4};
  auto with = [&](uint16_t Code, const TBytes& Tail) {
    TBytes b;
    b.reserve(2 + Tail.size());
    b.assign({static_cast<uint8_t>(Code >> 8), static_cast<uint8_t>(Code)});
    b.insert(b.end(), Tail.begin(), Tail.end());
    return b;
  };
  // The alert tells the reasons apart: 47 for a known scheme that TLS 1.3 does not allow here, 71
  // for SHA-1, 50 for a body that does not parse, and 51 for an unknown scheme, a key that does
  // not fit it or a signature that does not hold.
  const std::vector<Case> cases{
      {"rsa_pkcs1_sha256 is not a TLS 1.3 scheme", with(0x0401, sig), rsa.get(), 47,
       seCertificateNotCorrespondToRequiredSignatureAlgorithms},
      {"rsa_pkcs1_sha1", with(0x0201, sig), rsa.get(), 71, seInvalidHashAlgorithm},
      {"ecdsa_sha1", with(0x0203, sig), p256.get(), 71, seInvalidHashAlgorithm},
      {"unknown scheme", with(0x0808, sig), rsa.get(), 51, seInvalidSignatureSchemeAlgorithm},
      {"empty signature", with(0x0804, {0, 0}), rsa.get(), 50, seInvalidMessage},
      {"signature length past the body", with(0x0804, {0, 9, 1}), rsa.get(), 50, seInvalidMessage},
      {"scheme of another key", with(0x0403, sig), rsa.get(), 51, seCertificateNotCorrespondToRequiredSignatureAlgorithms},
      {"ECDSA scheme of another curve", with(0x0503, sig), p256.get(), 51,
       seCertificateNotCorrespondToRequiredSignatureAlgorithms},
      {"signature that does not hold", with(0x0804, sig), rsa.get(), 51, seHashVerificationNotCorrespond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets a fresh client, so the alert that is drained belongs to that case and no
    // state from an earlier refusal carries over.
    Tls13End client(ceClient);
    client.Add(TBytes(50, 1));
    const TBytes wire = tlsstub::HandshakeMessageBytes(htCertificateVerify, c.Body);
    THandshakeMessage m(wire, 0);
    tlstest::ExpectAlertRecord([&] { client.Svc.VerifyCertificateVerify(m, c.Certificate); },
                               [&] { return client.Drain(); }, 2, c.Alert, c.Code);
  }
  Tls13End client(ceClient);
  const TBytes wire = tlsstub::HandshakeMessageBytes(htCertificateVerify, with(0x0804, sig));
  THandshakeMessage m(wire, 0);
  tlstest::ExpectKqCode([&] { client.Svc.VerifyCertificateVerify(m, nullptr); }, sePeerCertificateNotReceived);
}

// ---------------------------------------------------------------------------
// Finished and post-handshake authentication

// Both ends through the whole schedule with the same inputs.
void RunSchedule(Tls13Pair& P) {
  // Stops after the handshake secrets. The application secrets cover the server's Finished, so a
  // test that needs that message in its transcript derives them itself later.
  for (Tls13End* e : {&P.Server, &P.Client}) {
    e->Svc.StartKeySchedule();
    e->Svc.DeriveHandshakeSecrets(TBytes(32, 0x44));
  }
}

TEST(Tls13Finished, WrongLengthChangedByteAndPostHandshakeFinishedFromTheApplicationSecret) {
  Tls13Pair p;
  RunSchedule(p);
  const TBytes good = Written([&](THandshakeMessage& m) { p.Server.Svc.WriteFinished(m); }, htFinished);
  ASSERT_EQ(good.size(), 32u);
  for (size_t length : {31u, 33u}) {
    // A second pair with the same inputs has the same secrets, so the Finished written by p would
    // be valid here at its proper length. Only the changed size is under test: 31 drops the last
    // byte, 33 appends a zero, and both are malformed (alert 50).
    Tls13Pair q;
    RunSchedule(q);
    TBytes body = good;
    body.resize(length);
    const TBytes wire = tlsstub::HandshakeMessageBytes(htFinished, body);
    THandshakeMessage m(wire, 0);
    tlstest::ExpectAlertRecord([&] { q.Client.Svc.VerifyFinished(m); }, [&] { return q.Client.Drain(); }, 2, 50,
                               seInvalidMessage);
  }
  {
    Tls13Pair q;
    RunSchedule(q);
    TBytes body = good;
    // The size is right and a single bit differs, so the message parses and only the MAC
    // comparison fails. That gives alert 51 instead of the 50 of a wrong length.
    body[31] ^= 0x80;
    const TBytes wire = tlsstub::HandshakeMessageBytes(htFinished, body);
    THandshakeMessage m(wire, 0);
    tlstest::ExpectAlertRecord([&] { q.Client.Svc.VerifyFinished(m); }, [&] { return q.Client.Drain(); }, 2, 51,
                               seHashVerificationNotCorrespond);
  }
  const TBytes wire = tlsstub::HandshakeMessageBytes(htFinished, good);
  {
    THandshakeMessage m(wire, 0);
    p.Client.Svc.VerifyFinished(m);
  }
  // Both ends add the server's Finished before either derives its application secrets, and the
  // client's Finished before the resumption secret. With the two steps swapped, the derived
  // secrets would no longer cover the messages TLS 1.3 prescribes.
  for (Tls13End* e : {&p.Server, &p.Client}) e->Add(wire);
  for (Tls13End* e : {&p.Server, &p.Client}) e->Svc.DeriveApplicationSecrets();
  const TBytes clientFinished = Written([&](THandshakeMessage& m) { p.Client.Svc.WriteFinished(m); }, htFinished);
  const TBytes cf = tlsstub::HandshakeMessageBytes(htFinished, clientFinished);
  {
    THandshakeMessage m(cf, 0);
    p.Server.Svc.VerifyFinished(m);
  }
  for (Tls13End* e : {&p.Server, &p.Client}) {
    e->Add(cf);
    e->Svc.DeriveResumptionSecret();
  }

  // Post-handshake: a CertificateRequest with a fresh 16-byte context, a
  // Certificate that must echo it, and a Finished keyed from the client's
  // application secret.
  const TBytes request =
      Written([&](THandshakeMessage& m) { p.Server.Svc.WriteCertificateRequest(m, nullptr); }, htCertificateRequest);
  // The first byte is the context length, so the context is bytes 1 to 16. The same call wrote
  // length 0 in the earlier test, where the handshake was not finished.
  ASSERT_EQ(request[0], 16);
  EXPECT_EQ(p.Server.Svc.OwnRequestContext(), TBytes(request.begin() + 1, request.begin() + 17));
  const TBytes requestWire = tlsstub::HandshakeMessageBytes(htCertificateRequest, request);
  {
    THandshakeMessage m(requestWire, 0);
    p.Client.Svc.ReadCertificateRequest(m);
  }
  // The request, and later the Certificate, join both transcripts as well, because the late
  // Finished covers them on top of the whole handshake.
  for (Tls13End* e : {&p.Server, &p.Client}) e->Add(requestWire);
  const std::unique_ptr<TKqCertificate> leaf = LeafWithKey(KeyKind::P256);
  TKqCertificateListPtr own = NewCertificateList();
  own->Add(LeafWithKey(KeyKind::P256), false);
  const TBytes certificate =
      Written([&](THandshakeMessage& m) { p.Client.Svc.WriteCertificate(m, own.get()); }, htCertificate);
  // The first 17 bytes are the length and the context. The client has to send back those of the
  // request so that the server can match the answer to its question.
  EXPECT_EQ(TBytes(certificate.begin(), certificate.begin() + 17), TBytes(request.begin(), request.begin() + 17));
  const TBytes certificateWire = tlsstub::HandshakeMessageBytes(htCertificate, certificate);
  {
    TKqCertificateListPtr got = NewCertificateList();
    THandshakeMessage m(certificateWire, 0);
    p.Server.Svc.ReadCertificate(m, *got);
    ASSERT_EQ(got->GetCount(), 1);
    EXPECT_EQ(got->GetCertificate(0)->GetRawData(), own->GetCertificate(0)->GetRawData());
  }
  {
    TBytes other = certificate;
    // Index 5 lies inside the context, bytes 1 to 16, so the certificate data stays intact and the
    // refusal is due to the context alone.
    other[5] ^= 1;
    const TBytes otherWire = tlsstub::HandshakeMessageBytes(htCertificate, other);
    TKqCertificateListPtr got = NewCertificateList();
    THandshakeMessage m(otherWire, 0);
    tlstest::ExpectAlertRecord([&] { p.Server.Svc.ReadCertificate(m, *got); }, [&] { return p.Server.Drain(); }, 2,
                               50, seInvalidMessage);
  }
  for (Tls13End* e : {&p.Server, &p.Client}) e->Add(certificateWire);
  const TBytes late = Written([&](THandshakeMessage& m) { p.Client.Svc.WriteFinished(m); }, htFinished);
  // The expected value is rebuilt by hand: a key expanded from the client's application secret
  // with label "finished", then an HMAC with it over the transcript hash. During the handshake,
  // WriteFinished uses the handshake secret in its place.
  TBytes key = HkdfExpandLabel(haSHA2_256, p.Client.Svc.ClientApplicationSecret(), "finished", {}, 32);
  EXPECT_EQ(Hex(late), Hex(THMAC(CipherFactory::GetHashClass(haSHA2_256), key).ComputeHash(p.Client.Svc.TranscriptHash())));
  const TBytes lateWire = tlsstub::HandshakeMessageBytes(htFinished, late);
  THandshakeMessage m(lateWire, 0);
  EXPECT_NO_THROW(p.Server.Svc.VerifyFinished(m));
}

// ---------------------------------------------------------------------------
// Tickets and binders

TEST(Tls13Tickets, IssuedTicketIsReadBackAndAnOverlongLifetimeIsClamped) {
  Tls13Pair p;
  RunSchedule(p);
  for (Tls13End* e : {&p.Server, &p.Client}) {
    e->Svc.DeriveApplicationSecrets();
    // No Finished messages are exchanged here. Both ends have the same transcript and inputs, so
    // their resumption secrets still agree, which is enough for tickets.
    e->Svc.DeriveResumptionSecret();
  }
  p.Server.Channel.Options.SessionTicketLifetime = 7200;
  TKqSSLSessionInfo issued;
  issued.CipherAlgorithm = caAES_128_GCM_SHA256;
  issued.Protocol = spTls13;
  const TBytes body =
      Written([&](THandshakeMessage& m) { p.Server.Svc.WriteNewSessionTicket(m, issued); }, htNewSessionTicket);
  // Writing the ticket also fills the session given to it with the resumption master secret. That
  // session is what the server gets back when the ticket is presented.
  EXPECT_EQ(issued.GetMasterSecret(), p.Server.Svc.ResumptionMasterSecret());
  TKqSSLSessionInfo held;
  for (uint32_t lifetime : {7200u, 604801u}) {
    TBytes b = body;
    // The lifetime is the first four bytes of the body, high byte first: 7200 becomes 0, 0, 0x1c,
    // 0x20. The second value is one second more than the seven days TLS 1.3 allows and has to be
    // stored as 604800.
    for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(lifetime >> (24 - 8 * i));
    const TBytes wire = tlsstub::HandshakeMessageBytes(htNewSessionTicket, b);
    THandshakeMessage m(wire, 0);
    p.Client.Svc.ReadNewSessionTicket(m, held);
  }
  // Tickets are appended to the session, so reading the same ticket twice with different lifetimes
  // leaves two entries in the order they arrived.
  ASSERT_EQ(held.Tickets().Count(), 2);
  EXPECT_EQ(held.Tickets().GetItem(0)->Lifetime, 7200u);
  EXPECT_EQ(held.Tickets().GetItem(1)->Lifetime, 604800u);
  EXPECT_EQ(held.GetMasterSecret(), p.Client.Svc.ResumptionMasterSecret());
  // The server opens its own ticket.
  TKqNewSessionTicketExt presented;
  // Only the opaque ticket bytes are handed back, as a client would present them. The session has
  // to come out of those alone.
  presented.Ticket = held.Tickets().GetItem(0)->Ticket;
  TKqSSLSessionInfo decoded;
  EXPECT_TRUE(p.Server.Svc.DecodeTicket(presented, decoded));
  EXPECT_EQ(decoded.GetMasterSecret(), p.Server.Svc.ResumptionMasterSecret());

  // Twelve bytes hold the lifetime, the age value and four more, so the body ends before the
  // ticket is complete. The reader has to report a decode error instead of reading on.
  const TBytes truncated = tlsstub::HandshakeMessageBytes(htNewSessionTicket, TBytes(body.begin(), body.begin() + 12));
  THandshakeMessage m(truncated, 0);
  tlstest::ExpectAlertRecord([&] { p.Client.Svc.ReadNewSessionTicket(m, held); }, [&] { return p.Client.Drain(); }, 2,
                             50, seInvalidMessage);
}

// A ClientHello whose last extension is pre_shared_key with these
// identities and binders (each binder's own length).
TBytes HelloWithPsk(const std::vector<TBytes>& Identities, const std::vector<TBytes>& Binders) {
  TBytes ids, binders;
  // An identity is a two-byte length, its bytes and a four-byte age, zero here. {1, 2, 3}
  // therefore takes 9 bytes in the list.
  for (const TBytes& id : Identities) {
    ids.push_back(static_cast<uint8_t>(id.size() >> 8));
    ids.push_back(static_cast<uint8_t>(id.size()));
    ids.insert(ids.end(), id.begin(), id.end());
    ids.insert(ids.end(), {0, 0, 0, 0});
  }
  for (const TBytes& b : Binders) {
    binders.push_back(static_cast<uint8_t>(b.size()));
    binders.insert(binders.end(), b.begin(), b.end());
  }
  TBytes ext{static_cast<uint8_t>(ids.size() >> 8), static_cast<uint8_t>(ids.size())};
  ext.insert(ext.end(), ids.begin(), ids.end());
  ext.push_back(static_cast<uint8_t>(binders.size() >> 8));
  ext.push_back(static_cast<uint8_t>(binders.size()));
  ext.insert(ext.end(), binders.begin(), binders.end());
  TBytes body{3, 3};
  // After the version come 32 bytes of random, an empty session id, one cipher suite (0x1301) and
  // the null compression method.
  body.insert(body.end(), 32, 0x5a);
  body.insert(body.end(), {0, 0, 2, 0x13, 0x01, 1, 0});
  // The 4 are the type and length of the single extension, number 41. Its binders are the very end
  // of the message, which lets the tests below address them by their distance from the end.
  const size_t total = 4 + ext.size();
  body.insert(body.end(), {static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 41,
                           static_cast<uint8_t>(ext.size() >> 8), static_cast<uint8_t>(ext.size())});
  body.insert(body.end(), ext.begin(), ext.end());
  return tlsstub::HandshakeMessageBytes(htClientHello, body);
}

// The extensions of a ClientHello made by HelloWithPsk, as a server reads them.
void ReadHelloExtensions(const TBytes& Hello, TTLSHelloExtensions& Extensions) {
  THandshakeMessage m(Hello, 0);
  m.Skip(34);
  m.Skip(m.ReadInt8());
  m.Skip(m.ReadInt16());
  m.Skip(m.ReadInt8());
  TTLSHelloExtensions::ReadExtensions(Extensions, m, ceServer);
}

TEST(Tls13Binders, OnlyTheFirstUsableIdentitysBinderIsChecked) {
  const TBytes resumption(32, 0x61), nonce{0, 1};
  Tls13End server(ceServer);
  AcceptEveryTicketAs(server, resumption, nonce);
  // Identities that do not open (here those not starting with 4) are
  // passed over without a look at their binders.
  auto acceptAll = server.Channel.Options.OnDecodeTicket;
  // Wraps the callback saved above, held by value because this assignment replaces the original in
  // the options. Valid is cleared first, so an identity not starting with 4 is refused whatever
  // value came in.
  server.Channel.Options.OnDecodeTicket = [acceptAll](TObject* Sender, TKqNewSessionTicket& Ticket,
                                                      TKqSSLSessionInfo& Session, bool& Valid) {
    Valid = false;
    if (!Ticket.Ticket.empty() && Ticket.Ticket[0] == 4) acceptAll(Sender, Ticket, Session, Valid);
  };

  // The client's binder over this hello, with either identity (both name
  // the same session here), written by the client side.
  TBytes hello = HelloWithPsk({{1, 2, 3}, {4, 5, 6}}, {TBytes(32, 0), TBytes(32, 0)});
  Tls13End client(ceClient);
  // Binders are computed over the hello up to the binder list, so its two-byte length and two
  // entries of 1 + 32 bytes are left out. Of this 139-byte message, the first 71 bytes count.
  const int32_t cut = static_cast<int32_t>(hello.size()) - 2 - 2 * 33;
  const TBytes binder = client.Svc.ComputeBinder(resumption, nonce, hello.data(), cut);
  std::copy(binder.begin(), binder.end(), hello.end() - 32);
  // The second binder is the last 32 bytes. The first ends one length byte before it, so it starts
  // 65 bytes from the end, and the byte changed below, 60 from the end, is its index 5.
  std::copy(binder.begin(), binder.end(), hello.end() - 65);
  hello[hello.size() - 60] ^= 1;  // the first binder
  TTLSHelloExtensions extensions;
  ReadHelloExtensions(hello, extensions);
  TKqSSLSessionInfo resumed;
  // Neither a valid index nor a likely default, so the value found afterwards must come from the
  // call. The result is 1 because the first identity does not open, and its broken binder is never
  // held against the hello.
  int32_t index = -5;
  THandshakeMessage m(hello, 0);
  server.Svc.SelectResumption(m, extensions, resumed, index);
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(server.Svc.BinderKey().empty());

  // With the second binder changed instead, the identity chosen fails.
  hello[hello.size() - 60] ^= 1;
  // The line above restores the first binder, and this one breaks the second, belonging to the
  // identity that opens. Now the handshake has to fail, without moving on to some other identity
  // or a full handshake.
  hello[hello.size() - 5] ^= 1;
  TTLSHelloExtensions changed;
  ReadHelloExtensions(hello, changed);
  THandshakeMessage m3(hello, 0);
  tlstest::ExpectKqCode([&] { server.Svc.SelectResumption(m3, changed, resumed, index); },
                        seHashVerificationNotCorrespond);
  EXPECT_TRUE(resumed.GetMasterSecret().empty());

  // Binders of other lengths move the cut: a short first binder is simply
  // wrong, it does not shift where the hello is cut.
  TBytes shorter = HelloWithPsk({{1, 2, 3}, {4, 5, 6}}, {TBytes(20, 0), TBytes(32, 0)});
  // The first entry is now 1 + 20 bytes, so 2 + 21 + 33 come off the 127-byte message. The cut is
  // again at 71, and the server has to find it from the actual lengths instead of assuming equal
  // ones.
  const int32_t cut2 = static_cast<int32_t>(shorter.size()) - 2 - 21 - 33;
  const TBytes binder2 = client.Svc.ComputeBinder(resumption, nonce, shorter.data(), cut2);
  std::copy(binder2.begin(), binder2.end(), shorter.end() - 32);
  TTLSHelloExtensions ext2;
  ReadHelloExtensions(shorter, ext2);
  THandshakeMessage m2(shorter, 0);
  server.Svc.SelectResumption(m2, ext2, resumed, index);
  EXPECT_EQ(index, 1);
}

TEST(Tls13Binders, TwoBindersForOneIdentityAreRefusedWithinTheMessage) {
  const TBytes hello = HelloWithPsk({{1, 2, 3}}, {TBytes(32, 0), TBytes(32, 0)});
  TTLSHelloExtensions extensions;
  // The differing counts are refused while the extension is parsed, before a ticket is opened or a
  // binder computed.
  tlstest::ExpectKqCode([&] { ReadHelloExtensions(hello, extensions); }, seWrongExtensionData);
  // A binder list that runs past the message.
  TBytes cut = HelloWithPsk({{1, 2, 3}}, {TBytes(32, 0)});
  // This is the binder's length byte, which now claims 200 bytes where 32 follow. The test asks
  // only for an EKqError, since the reader may notice the overrun at more than one level.
  cut[cut.size() - 33] = 200;
  TTLSHelloExtensions other;
  EXPECT_THROW(ReadHelloExtensions(cut, other), EKqError);
}

// ---------------------------------------------------------------------------
// openssl s_server with a key log, driven message by message through a full
// handshake and then one resuming its first ticket. Every secret the log
// holds equals ours, and so do the record keys and IVs python derives from
// the logged secrets; the ones it does not hold (the resumption master
// secret and the tickets' PSKs) equal python cryptography's model of the
// schedule over the same messages, whose exporter secret equals the logged
// one. openssl accepting our Finished, our PSK binder and our close_notify,
// and its CertificateVerify, Finished, tickets and close_notify opening and
// holding under our keys, close the loop. Records are sealed and opened by
// python cryptography.

struct LiveSuite {
  // The name has several uses: with "TLS_" in front it selects the suite in s_server, and it also
  // names the key log file and the test instance. It has to stay valid for all of them.
  const char* Name;
  TKqSSLCipherAlgorithm Suite;
  uint16_t Code;
  const char* Hash;  // for the python scripts
};

void Put16(TBytes& B, size_t V) {
  B.push_back(static_cast<uint8_t>(V >> 8));
  B.push_back(static_cast<uint8_t>(V));
}

// A TLS 1.3 ClientHello offering Suite with one X25519 share of Public.
// With a Ticket it offers psk_dhe_ke and ends with a pre_shared_key naming
// that ticket, its binder BinderLength zeros.
TBytes RawClientHello(uint16_t Suite, const TBytes& Random, const uint8_t Public[32],
                      const TKqNewSessionTicket* Ticket = nullptr, size_t BinderLength = 0) {
  TBytes ext;
  auto extension = [&](uint16_t Type, const TBytes& Data) {
    Put16(ext, Type);
    Put16(ext, Data.size());
    ext.insert(ext.end(), Data.begin(), Data.end());
  };
  extension(43, {2, 3, 4});        // supported_versions: TLS 1.3
  extension(10, {0, 2, 0, 0x1d});  // supported_groups: x25519
  // Offers rsa_pss_rsae_sha256 and ecdsa_secp256r1_sha256. The server runs with an RSA key, so the
  // first is the one it can sign under.
  extension(13, {0, 4, 0x08, 0x04, 0x04, 0x03});
  // The list is 36 bytes long: group 0x001d in two bytes, a two-byte key length of 32 and the key.
  TBytes share{0, 36, 0, 0x1d, 0, 32};
  share.insert(share.end(), Public, Public + 32);
  extension(51, share);
  if (Ticket) {
    extension(45, {1, 1});  // psk_key_exchange_modes: psk_dhe_ke
    TBytes identity;
    Put16(identity, Ticket->Ticket.size());
    identity.insert(identity.end(), Ticket->Ticket.begin(), Ticket->Ticket.end());
    // The age is in milliseconds with the ticket's AgeAdd on top, modulo 2^32. Two seconds after
    // receipt it is 2000 + AgeAdd, and wrapping around is expected, since the server subtracts the
    // same value modulo 2^32.
    const uint32_t age = (TlsUnixTime() - Ticket->ReceivedTime) * 1000u + Ticket->AgeAdd;
    for (int shift = 24; shift >= 0; shift -= 8) identity.push_back(static_cast<uint8_t>(age >> shift));
    TBytes psk;
    Put16(psk, identity.size());
    psk.insert(psk.end(), identity.begin(), identity.end());
    // One entry: a length byte and the binder, so 33 bytes with SHA-256 and 49 with SHA-384. The
    // zeros need the final size, because the length fields before them are part of what the binder
    // covers.
    Put16(psk, 1 + BinderLength);
    psk.push_back(static_cast<uint8_t>(BinderLength));
    psk.insert(psk.end(), BinderLength, 0);
    // pre_shared_key has to be the last extension, so nothing may be added after this call.
    extension(41, psk);
  }
  TBytes body;
  body.reserve(2 + Random.size() + 7 + 2 + ext.size());
  body.assign({3, 3});
  body.insert(body.end(), Random.begin(), Random.end());
  body.insert(body.end(), {0, 0, 2, static_cast<uint8_t>(Suite >> 8), static_cast<uint8_t>(Suite), 1, 0});
  Put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  return tlsstub::HandshakeMessageBytes(htClientHello, body);
}

// The data of a ServerHello's (header and body) extension of Type; false
// when it has none.
bool ServerExtension(const TBytes& Hello, uint16_t Type, TBytes& Data) {
  THandshakeMessage m(Hello, 0);
  m.Skip(34);
  m.Skip(m.ReadInt8());
  m.Skip(3);
  const int32_t end = m.GetPosition() + 2 + m.ReadInt16();
  while (m.GetPosition() + 4 <= end) {
    const uint16_t type = m.ReadInt16();
    const int32_t length = m.ReadInt16();
    if (type == Type) {
      m.ReadBytes(Data, length);
      return true;
    }
    m.Skip(length);
  }
  return false;
}

// The key log's secret of Label for the session of ClientRandom.
std::string Logged(const std::string& Path, const std::string& Label, const TBytes& ClientRandom) {
  std::ifstream in(Path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string label, random, secret;
    // The random has to match too, because the log holds the same labels for both connections of a
    // test. The first matching line is returned.
    if (fields >> label >> random >> secret && label == Label && random == BytesToHex(ClientRandom)) return secret;
  }
  // The first stream is already at its end, so the file is opened again to put the whole log into
  // the failure message.
  std::ifstream again(Path);
  ADD_FAILURE() << "no " << Label << " in " << Path << ":\n" << std::string(std::istreambuf_iterator<char>(again), {});
  return "";
}

// A python script of this folder with Input on its standard input.
std::string RunScript(const std::string& Script, const std::string& Arguments, const std::string& Input) {
  testing::ScratchDir dir;
  const std::string input = dir.Write("input.txt", Input);
  // Arguments reaches the shell as it is, so callers put quotes around paths in it themselves.
  // Input comes from a file, which keeps long transcripts off the command line.
  return tlstest::RunOracle("/usr/bin/python3 '" + testing::SourceDir() + "/tests/tls/" + Script + "' " +
                            Arguments + " < '" + input + "'");
}

// The lines "NAME HEX..." of a script's output, the values by name in order.
std::map<std::string, std::vector<std::string>> Named(const std::string& Output) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream lines(Output);
  std::string line;
  while (std::getline(lines, line)) {
    // Splitting at the last space keeps names that contain spaces whole. A repeated name collects
    // its values in order, so two "psk" lines give the PSKs of the first and the second ticket.
    const size_t space = line.rfind(' ');
    if (space != std::string::npos) out[line.substr(0, space)].push_back(line.substr(space + 1));
  }
  return out;
}

// Kept as hex because the keys travel to the Python script as text and are compared with its text
// output.
struct RecordKeys {
  std::string Key, IV;  // hex
};

// Handshake message types as they go on the wire.
enum WireType : uint8_t {
  kWireTicket = 4,
  kWireExtensions = 8,
  kWireCertificate = 11,
  kWireVerify = 15,
  kWireFinished = 20
};

// One end of a live connection: our service as the client, the records
// carried by python cryptography.
class LiveClient {
 public:
  LiveClient(const LiveSuite& Suite, int Port, const std::string& Keylog)
      : Suite(Suite), Keylog(Keylog), Connection(Port), End(ceClient, Suite.Suite) {}

  TTls13HandshakeProtocol& Svc() { return End.Svc; }
  tlspeer::RecordConnection& Wire() { return Connection; }
  void Add(const TBytes& Message) { End.Add(Message); }
  const char* Aead() const { return Suite.Suite == caCHACHA20_POLY1305_SHA256 ? "chacha" : "aes"; }

  // The record keys of both directions from our current traffic secrets:
  // the IVs as CreateCipherSuite installs them.
  std::pair<RecordKeys, RecordKeys> OwnKeys(const TBytes& ClientSecret, const TBytes& ServerSecret) {
    // The IVs come from the service's current secrets but the keys from the arguments, so callers
    // have to pass exactly the secrets in force at that moment. Mixed epochs would pair a key with
    // the wrong IV, and records would not open.
    const TCipherDefinition& d = KqCipherSuite(Suite.Suite).Definition;
    const std::unique_ptr<TCipherSuite> keys = End.Svc.CreateCipherSuite(d, kdBoth);
    const auto key = [&](const TBytes& Secret) {
      return Hex(HkdfExpandLabel(End.Svc.Hash(), Secret, "key", {}, d.KeySize));
    };
    // The service is the client, so its write IV belongs to the client's keys and its read IV to
    // the server's.
    return {{key(ClientSecret), Hex(keys->WriteIV)}, {key(ServerSecret), Hex(keys->ReadIV)}};
  }
  // Python's record keys of Epoch (1 handshake, 2 application) from the
  // logged secrets equal these.
  void ExpectLoggedKeys(const TBytes& ClientRandom, int Epoch, const RecordKeys& Client, const RecordKeys& Server) {
    const TCipherDefinition& d = KqCipherSuite(Suite.Suite).Definition;
    std::map<std::string, RecordKeys> logged;
    std::istringstream lines(RunScript("record_oracle.py", "keys '" + Keylog + "' 13 sha" + Suite.Hash + " " +
                                                               std::to_string(d.KeySize) + " 12 " + Hex(ClientRandom) +
                                                               " 00",
                                       ""));
    std::string side, epoch, key, iv;
    while (lines >> side >> epoch >> key >> iv)
      if (epoch == std::to_string(Epoch)) logged[side] = {key, iv};
    // Both sides must be in the log for this epoch. For epoch 2 that means calling this only after
    // the server has handled our Finished. A failure here leaves only this helper, so the caller
    // has to check for it.
    ASSERT_EQ(logged.size(), 2u) << "epoch " << Epoch;
    for (const auto& [side, own] : {std::pair{"client", Client}, std::pair{"server", Server}}) {
      EXPECT_EQ(own.Key, logged[side].Key) << side << ' ' << Epoch;
      EXPECT_EQ(own.IV, logged[side].IV) << side << ' ' << Epoch;
    }
  }

  // The next protected record opened under Keys as the record of Sequence
  // (a ChangeCipherSpec skipped): its inner content type and plaintext.
  // A close, a record in the clear or one that does not open fails the test.
  bool ReadProtected(const RecordKeys& Keys, int64_t Sequence, int& Type, TBytes& Plain) {
    tlspeer::TlsRecord r;
    do {
      if (!Connection.Read(r)) {
        ADD_FAILURE() << "the server closed before record " << Sequence;
        return false;
      }
    } while (r.ContentType == 20);
    if (r.ContentType != 23) {
      ADD_FAILURE() << "a record of type " << int(r.ContentType) << ": " << Hex(r.Fragment);
      return false;
    }
    // The five header bytes are put back in front of the fragment, because TLS 1.3 authenticates
    // them together with the ciphertext.
    TBytes record{23, 3, 3};
    Put16(record, r.Fragment.size());
    record.insert(record.end(), r.Fragment.begin(), r.Fragment.end());
    std::istringstream opened(RunScript("record_oracle.py", "open",
                                        std::string("13 ") + Aead() + ' ' + Keys.Key + ' ' + Keys.IV + ' ' +
                                            std::to_string(Sequence) + ' ' + Hex(record) + '\n'));
    std::string hex;
    if (!(opened >> Type >> hex)) {
      ADD_FAILURE() << "record " << Sequence << " does not open";
      return false;
    }
    // The script prints "-" for an empty plaintext, since an empty field would be lost when the
    // line is split at blanks.
    Plain = hex == "-" ? TBytes() : HexToBytes(hex);
    return true;
  }

  // Handshake records read under Keys (their sequence from 0) until Done
  // holds for the messages they carry.
  std::vector<TBytes> ReadFlight(const RecordKeys& Keys, const std::function<bool(const std::vector<TBytes>&)>& Done) {
    TBytes plain;
    std::vector<TBytes> messages;
    // Record numbers start at 0 for each new set of keys, so one call has to cover the records
    // from the first one under Keys. Done is asked before each read, including the first, so
    // nothing is read beyond the flight.
    for (int64_t sequence = 0; !Done(messages); ++sequence) {
      int type = 0;
      TBytes fragment;
      if (!ReadProtected(Keys, sequence, type, fragment)) return messages;
      if (type != 22) {
        ADD_FAILURE() << "record " << sequence << " of type " << type << ": " << Hex(fragment);
        return messages;
      }
      plain.insert(plain.end(), fragment.begin(), fragment.end());
      // All bytes so far are split again, which handles a message spread over two records as well
      // as several messages in one.
      messages = SplitMessages(plain);
    }
    return messages;
  }

  // Plain sealed under Keys as the record of Sequence with inner type Type,
  // and sent.
  bool SendProtected(const RecordKeys& Keys, int64_t Sequence, int Type, const TBytes& Plain) {
    // The caller keeps count of the sequence number: each record under the same keys needs the
    // next one, because it forms the nonce. The script's output is sent unchanged as the complete
    // record.
    const std::string sealed =
        Trim(RunScript("record_oracle.py", "seal",
                       std::string(Aead()) + ' ' + Keys.Key + ' ' + Keys.IV + ' ' + std::to_string(Sequence) + ' ' +
                           std::to_string(Type) + ' ' + Hex(Plain) + '\n'));
    return Connection.Send(HexToBytes(sealed));
  }

 private:
  // Held by reference, so the suite passed to the constructor has to outlive the client. The test
  // passes its own parameter, which does.
  const LiveSuite& Suite;
  std::string Keylog;
  tlspeer::RecordConnection Connection;
  Tls13End End;
};

// A ticket of the full handshake, to resume with.
struct LiveResumption {
  // Refers to an entry of the first handshake's session, which must stay alive and unchanged while
  // the second handshake runs.
  const TKqNewSessionTicket& Ticket;
  TBytes Secret;    // our resumption master secret
  TBytes ModelPsk;  // the model's PSK of that ticket
};

// One handshake, full or resuming; the tickets it gets go to Held, and our
// resumption secret and the model's PSK of the first ticket to Next.
void RunLiveHandshake(const LiveSuite& C, int Port, const std::string& Keylog, const LiveResumption* From,
                      TKqSSLSessionInfo& Held, TBytes& NextSecret, TBytes& NextPsk) {
  LiveClient client(C, Port, Keylog);
  ASSERT_TRUE(client.Wire().Connected());
  TTls13HandshakeProtocol& s = client.Svc();
  uint8_t secret[32], pub[32];
  const TBytes own = SystemRandomBytes(32);
  std::copy(own.begin(), own.end(), secret);
  // The X25519 base point, 9 followed by zeros. Multiplying it by our random secret gives the
  // public share sent in the hello.
  static const uint8_t kBase[32] = {9};
  curve25519::X25519(pub, secret, kBase);
  const TBytes random = SystemRandomBytes(32);
  TBytes hello = RawClientHello(C.Code, random, pub, From ? &From->Ticket : nullptr,
                                static_cast<size_t>(s.HashLength()));
  TBytes binderKey;
  // When resuming, writing the binder starts the key schedule from the ticket's PSK, so
  // StartKeySchedule is called only for a full handshake. Either way the hello must be complete
  // before it is sent and added, as the transcript has to hold its final bytes.
  if (From) {
    s.WritePskBinder(hello, From->Secret, From->Ticket.Nonce);
    binderKey = s.BinderKey();
  } else {
    s.StartKeySchedule();
  }
  THandshakeMessage framed(hello, 0);
  ASSERT_TRUE(client.Wire().Send(tlspeer::HandshakeRecord(framed)));
  client.Add(hello);
  // A second copy of every message, next to the service's own transcript, for the Python model to
  // hash on its own at the end.
  std::vector<TBytes> transcript{hello};

  tlspeer::TlsRecord r;
  ASSERT_TRUE(client.Wire().Read(r)) << "no ServerHello";
  ASSERT_EQ(r.ContentType, 22) << Hex(r.Fragment);
  ASSERT_EQ(SplitMessages(r.Fragment).size(), 1u);
  const TBytes serverHello = r.Fragment;
  client.Add(serverHello);
  transcript.push_back(serverHello);
  TBytes share, selected;
  ASSERT_TRUE(ServerExtension(serverHello, 51, share));
  // Group and key length take two bytes each and the key 32, which is why the shared secret below
  // is computed from offset 4.
  ASSERT_EQ(share.size(), 36u);
  // A resuming ServerHello selects identity 0: openssl took our binder.
  EXPECT_EQ(ServerExtension(serverHello, 41, selected), From != nullptr);
  if (From) {
    EXPECT_EQ(Hex(selected), "0000");
  }
  TBytes shared(32);
  curve25519::X25519(shared.data(), secret, share.data() + 4);
  s.DeriveHandshakeSecrets(shared);
  EXPECT_EQ(Hex(s.ClientHandshakeSecret()), Logged(Keylog, "CLIENT_HANDSHAKE_TRAFFIC_SECRET", random));
  EXPECT_EQ(Hex(s.ServerHandshakeSecret()), Logged(Keylog, "SERVER_HANDSHAKE_TRAFFIC_SECRET", random));
  EXPECT_EQ(s.ClientHandshakeSecret().size(), static_cast<size_t>(s.HashLength()));
  // These keys have to be made now. Verifying the server's Finished and writing our own clear the
  // handshake secrets, but both flights still need records opened and sealed under them.
  const auto [clientHandshake, serverHandshake] = client.OwnKeys(s.ClientHandshakeSecret(), s.ServerHandshakeSecret());
  client.ExpectLoggedKeys(random, 1, clientHandshake, serverHandshake);

  // EncryptedExtensions, Certificate and CertificateVerify (not when
  // resuming) and Finished, checked here in order.
  const std::vector<TBytes> flight = client.ReadFlight(
      serverHandshake, [](const std::vector<TBytes>& M) { return !M.empty() && M.back()[0] == kWireFinished; });
  std::vector<int> types;
  TKqCertificateListPtr chain = NewCertificateList();
  for (const TBytes& m : flight) {
    types.push_back(m[0]);
    THandshakeMessage in(m, 0);
    if (m[0] == kWireCertificate) {
      s.ReadCertificate(in, *chain);
      ASSERT_GE(chain->GetCount(), 1);
    } else if (m[0] == kWireVerify) {
      EXPECT_NO_THROW(s.VerifyCertificateVerify(in, chain->GetCertificate(0)));
    } else if (m[0] == kWireFinished) {
      EXPECT_NO_THROW(s.VerifyFinished(in));
    }
    // Added after the checks above, so that CertificateVerify and Finished are each verified
    // against the messages before them and not against themselves.
    client.Add(m);
    transcript.push_back(m);
  }
  const std::vector<int> resumed{kWireExtensions, kWireFinished},
      full{kWireExtensions, kWireCertificate, kWireVerify, kWireFinished};
  EXPECT_EQ(types, From ? resumed : full);
  // An ASSERT that fails inside a helper such as ExpectLoggedKeys returns from that helper only.
  // This check stops the handshake here as well.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  s.DeriveApplicationSecrets();
  EXPECT_EQ(Hex(s.ServerApplicationSecret()), Logged(Keylog, "SERVER_TRAFFIC_SECRET_0", random));
  const auto [clientApplication, serverApplication] =
      client.OwnKeys(s.ClientApplicationSecret(), s.ServerApplicationSecret());

  // Our Finished under our client handshake keys: openssl completes the
  // handshake, logs the client's application secret and sends its tickets
  // (two after a full handshake, one after a resumed one) under its
  // application keys.
  const TBytes finished = tlsstub::HandshakeMessageBytes(
      htFinished, Written([&](THandshakeMessage& m) { s.WriteFinished(m); }, htFinished));
  // The Finished is the first record sent under the client's handshake keys, so its sequence is 0.
  // Its inner type is 22, and the keys are the saved ones, as the application keys already exist
  // but do not apply to it.
  ASSERT_TRUE(client.SendProtected(clientHandshake, 0, 22, finished));
  client.Add(finished);
  transcript.push_back(finished);
  s.DeriveResumptionSecret();
  const size_t expected = From ? 1 : 2;
  const std::vector<TBytes> tickets =
      client.ReadFlight(serverApplication, [&](const std::vector<TBytes>& M) { return M.size() == expected; });
  ASSERT_EQ(tickets.size(), expected);
  for (const TBytes& t : tickets) {
    ASSERT_EQ(t[0], kWireTicket);
    THandshakeMessage in(t, 0);
    s.ReadNewSessionTicket(in, Held);
  }
  ASSERT_EQ(Held.Tickets().Count(), static_cast<int>(expected));
  // Every ticket carries the max_early_data_size s_server was given.
  for (int i = 0; i < Held.Tickets().Count(); ++i) {
    // The list hands out the base type, and the extensions exist only on the derived one. The cast
    // is checked before use, so a ticket stored without them fails the test instead of crashing
    // it.
    const auto* ticket = dynamic_cast<const TKqNewSessionTicketExt*>(Held.Tickets().GetItem(i));
    ASSERT_NE(ticket, nullptr);
    const auto* early = ticket->Extensions().Find<TTLSEarlyDataExtension>();
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->MaxEarlyDataSize, 4321u);
  }
  EXPECT_EQ(Hex(s.ClientApplicationSecret()), Logged(Keylog, "CLIENT_TRAFFIC_SECRET_0", random));
  client.ExpectLoggedKeys(random, 2, clientApplication, serverApplication);

  // close_notify under our client application keys: openssl opens it and
  // answers with its own, after the tickets.
  ASSERT_TRUE(client.SendProtected(clientApplication, 0, 21, {1, 0}));
  int type = 0;
  TBytes alert;
  // The alert's number follows from the tickets, each taking one record: 0 and 1 after a full
  // handshake, so the alert is record 2, and after a resumed one it is record 1.
  ASSERT_TRUE(client.ReadProtected(serverApplication, static_cast<int64_t>(expected), type, alert));
  EXPECT_EQ(type, 21);
  EXPECT_EQ(Hex(alert), "0100");

  // The model over the same messages, from the same (EC)DHE secret and,
  // when resuming, its own PSK of the ticket.
  std::ostringstream in;
  for (const TBytes& m : transcript) in << "msg " << Hex(m) << '\n';
  for (int i = 0; i < Held.Tickets().Count(); ++i) in << "nonce " << Hex(Held.Tickets().GetItem(i)->Nonce) << '\n';
  const std::string output =
      RunScript("tls13_schedule_oracle.py",
                std::string(C.Hash) + ' ' + Hex(shared) + ' ' + (From ? Hex(From->ModelPsk) : "-"), in.str());
  SCOPED_TRACE(output);
  auto model = Named(output);
  // Asking the map for a name the script did not print gives an empty list, so the sizes are
  // asserted before elements are taken below.
  ASSERT_EQ(model["res"].size(), 1u);
  ASSERT_EQ(model["psk"].size(), expected);
  // The model's client handshake secret and exporter secret are compared with openssl's log first.
  // This ties the model to the real connection before its resumption secret and PSKs, which the
  // log lacks, are used as a reference.
  EXPECT_EQ(model["c_hs"], std::vector<std::string>{Logged(Keylog, "CLIENT_HANDSHAKE_TRAFFIC_SECRET", random)});
  EXPECT_EQ(model["exp"], std::vector<std::string>{Logged(Keylog, "EXPORTER_SECRET", random)});
  if (From) {
    EXPECT_EQ(model["binder"], std::vector<std::string>{Hex(binderKey)});
  }
  EXPECT_EQ(Hex(s.ResumptionMasterSecret()), model["res"][0]);
  EXPECT_EQ(Hex(Held.GetMasterSecret()), model["res"][0]);
  for (int i = 0; i < Held.Tickets().Count(); ++i)
    EXPECT_EQ(Hex(HkdfExpandLabel(s.Hash(), Held.GetMasterSecret(), "resumption", Held.Tickets().GetItem(i)->Nonce,
                                  s.HashLength())),
              model["psk"][static_cast<size_t>(i)]);
  NextSecret = s.ResumptionMasterSecret();
  // The PSK handed on is the model's, not ours, so the model of the resumed handshake does not
  // depend on the service. Index 0 matches the ticket that the caller resumes with.
  NextPsk = HexToBytes(model["psk"][0]);
}

class LiveTls13Test : public ::testing::TestWithParam<LiveSuite> {};

TEST_P(LiveTls13Test, FullAndResumedHandshakesAgreeWithOpenSslsKeyLogAndThePythonSchedule) {
  const LiveSuite& c = GetParam();
  const std::string keylog = tlspeer::ScratchPath() + "/" + c.Name + ".keylog";
  // s_server appends to its key log, so the lines of an earlier run would otherwise stay in the
  // file and in the failure messages.
  std::remove(keylog.c_str());
  tlspeer::OpenSslServer server(KeyKind::Rsa,
                                {"-tls1_3", "-ciphersuites", std::string("TLS_") + c.Name, "-keylogfile", keylog,
                                 "-naccept", "2", "-early_data", "-max_early_data", "4321"});
  ASSERT_TRUE(server.Started());
  TKqSSLSessionInfo held, again;
  TBytes resumption, psk, unused, unusedPsk;
  {
    SCOPED_TRACE("full handshake");
    RunLiveHandshake(c, server.Port(), keylog, nullptr, held, resumption, psk);
  }
  // The first handshake returns early when it fails, possibly with no ticket held. Without this
  // check, GetItem(0) below could be asked for an entry that is not there.
  if (!HasFatalFailure()) {
    SCOPED_TRACE("resumed handshake");
    const LiveResumption from{*held.Tickets().GetItem(0), resumption, psk};
    RunLiveHandshake(c, server.Port(), keylog, &from, again, unused, unusedPsk);
  }
  // Both connections closed cleanly on openssl's side too.
  EXPECT_EQ(server.Process().WaitExit(), 0);
  const std::string log = server.Process().Log();
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

const LiveSuite kLiveSuites[] = {{"AES_128_GCM_SHA256", caAES_128_GCM_SHA256, 0x1301, "256"},
                                 {"AES_256_GCM_SHA384", caAES_256_GCM_SHA384, 0x1302, "384"},
                                 {"CHACHA20_POLY1305_SHA256", caCHACHA20_POLY1305_SHA256, 0x1303, "256"}};
// The suite name becomes the end of the test's name. googletest accepts only letters, digits and
// underscores there, so a new entry in the table has to keep to them.
INSTANTIATE_TEST_SUITE_P(Suites, LiveTls13Test, ::testing::ValuesIn(kLiveSuites),
                         [](const ::testing::TestParamInfo<LiveSuite>& i) { return std::string(i.param.Name); });

}  // namespace
}  // namespace tavrin

// Key exchange and the connection core against real servers: every default
// method, cipher and MAC of OpenSSH's sshd, dropbear's curve25519 with
// chacha20-poly1305, strict key exchange with its reset sequence numbers,
// re-keys by volume and from the server, IGNORE traffic, keep-alive, and
// the key derivation against openssl's SSHKDF.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <thread>
#include <utility>

#include "crypto/bigint/modp_primes.h"
#include "crypto/crypto_library.h"
#include "crypto/kq_utils.h"
#include "pki/keys/kq_key.h"
#include "ssh/ssh_algorithms.h"
#include "ssh/ssh_channel.h"
#include "ssh/ssh_client_setup.h"
#include "ssh/ssh_connection.h"
#include "ssh/ssh_key_exchange.h"
#include "ssh/ssh_session_info.h"
#include "ssh/ssh_test_util.h"
#include "ssh/sshd_fixture.h"

namespace tavrin {
namespace {

using testing::TSshServerProcess;

using testing::ConnectLoopback;

using testing::TAcceptAll;

// One client connection set up as the client component will: its
// algorithm lists, the identification lines, then the first key exchange
// (the steps of Connect, taken one by one).
struct TClient : testing::TSshClientSetup {
  // Conn keeps a raw pointer to Vio. Members are destroyed in reverse order of declaration, so
  // with Vio declared first the connection goes before its transport. Swapping the two fields
  // would leave Conn pointing at a destroyed object.
  std::unique_ptr<testing::TFdVio> Vio;
  std::unique_ptr<TSsh2Connection> Conn;

  // TCP, identification lines, connection object.
  void Open(int Port) {
    const int fd = ConnectLoopback(Port);
    ASSERT_GE(fd, 0);
    Vio = std::make_unique<testing::TFdVio>(fd);
    // The tests that assemble a client by hand (the scripted server, the relay) repeat this order:
    // version string, connection object, identification lines, and only then RunKeyExchange.
    Params.ClientVersion = TSshUtils::GetClientVersion2(false);
    Conn = std::make_unique<TSsh2Connection>(Params, Vio.get());
    OpenOn();
  }
  // The identification lines over the connection's transport.
  void OpenOn() { Conn->ExchangeVersions(); }
  // Returns once the first key exchange has finished. A failed exchange comes out as an exception,
  // which is why callers wrap it in ASSERT_NO_THROW or MessageOf.
  void Connect(int Port) {
    Open(Port);
    Conn->RunKeyExchange();
  }
  // SERVICE_REQUEST "ssh-userauth" under the new keys; the answer must be
  // SERVICE_ACCEPT (an EXT_INFO may come first).
  std::string ServiceRequest() {
    // The payload is the message byte followed by one length-prefixed string. The call reads the
    // answer on the calling thread, so the tests use it before StartSession, after which incoming
    // packets are handled behind the test's back.
    TSSH2DataStream s;
    s.WriteMessageType(SSH_MSG_SERVICE_REQUEST);
    s.WriteAString("ssh-userauth");
    Conn->SendPayload(s.ToBytes());
    for (;;) {
      TSsh2Packet& p = Conn->ReceivePacketSync();
      auto r = CreateFromPacket(p);
      const uint8_t type = r->ReadByte();
      if (type == SSH_MSG_EXT_INFO) continue;
      // An unexpected answer is returned as text instead of raised, so the caller's EXPECT_EQ
      // shows what arrived: a DISCONNECT, message 1, reads "type 1".
      if (type != SSH_MSG_SERVICE_ACCEPT) return "type " + std::to_string(type);
      const TBytes name = r->ReadString();
      return std::string(name.begin(), name.end());
    }
  }
};

// Password authentication (sshd takes re-keys only after it).
bool Authenticate(TClient& Client) {
  // The server takes authentication requests only after it has accepted the "ssh-userauth"
  // service, so that round trip comes first.
  if (Client.ServiceRequest() != "ssh-userauth") return false;
  TSSH2DataStream s;
  s.WriteMessageType(50);  // SSH_MSG_USERAUTH_REQUEST
  s.WriteAString(testing::TSshTestUser::Name);
  s.WriteAString("ssh-connection");
  s.WriteAString("password");
  // FALSE marks a plain login. TRUE would announce a password change, and a second password string
  // would have to follow.
  s.WriteBoolean(false);
  s.WriteAString(testing::TSshTestUser::Password);
  Client.Conn->SendPayload(s.ToBytes());
  for (;;) {
    TSsh2Packet& p = Client.Conn->ReceivePacketSync();
    // The first payload byte is the message type. The banner is optional and may come before the
    // verdict, so it is skipped; any other type than 52, such as 51 for a refused password, makes
    // the login count as failed.
    const uint8_t type = p.Payload()[0];
    if (type == 53) continue;  // banner
    return type == 52;         // SSH_MSG_USERAUTH_SUCCESS
  }
}

// One row of the table below. Name becomes part of the gtest name, so it may hold only letters,
// digits and underscores.
struct TKexCase {
  const char* Name;
  TKqKeyExchangeAlgorithm Kex;
  TKqSymmetricAlgorithm Cipher;
  TKqHMACAlgorithm Mac;
};

// Runs one sshd for a whole suite instead of one per test. gtest treats the TEST_P cases and the
// plain TEST_F on this fixture as two suites, so set-up and tear-down run once for each of them
// and the pointer has to be usable again after the first tear-down.
class SshdKex : public ::testing::TestWithParam<TKexCase> {
 public:
  // A server that could not start still yields an object, so the tests assert Ok() before they ask
  // for the port.
  static void SetUpTestSuite() { sshd_ = new TSshServerProcess(TSshServerProcess::TKind::OpenSSH); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }

 protected:
  static TSshServerProcess* sshd_;
};
TSshServerProcess* SshdKex::sshd_ = nullptr;

// Each default method with each default cipher and MAC once: key exchange,
// then a service request under the new keys, answered by the server.
TEST_P(SshdKex, ServiceRequestUnderNewKeys) {
  ASSERT_TRUE(sshd_->Ok()) << sshd_->Error();
  const TKexCase& c = GetParam();
  TClient client;
  // The client offers just this one method, and likewise one cipher and one MAC, so the
  // negotiation either ends on the row's algorithms or fails. It cannot slip to another default
  // and still pass.
  client.Params.KeyExchangeAlgorithms = CipherFactory::KeyExchangeAlgorithmToSSHName(c.Kex);
  client.SetCiphers(c.Cipher);
  client.SetMac(c.Mac);
  ASSERT_NO_THROW(client.Connect(sshd_->Port())) << sshd_->Log();
  EXPECT_EQ(client.Info.KeyExchangeAlgorithm(), c.Kex);
  EXPECT_EQ(client.Info.CipherClient(), c.Cipher);
  // The validation hook runs once per key exchange, and only the first exchange has taken place
  // here.
  EXPECT_EQ(client.Acceptor.Calls, 1);
  EXPECT_TRUE(client.Conn->StrictKex());
  // The negotiated names alone do not prove the keys. This round trip does: sshd must decrypt and
  // verify the request with the client-to-server keys, and the client must do the same with the
  // reply under the other set.
  EXPECT_EQ(client.ServiceRequest(), "ssh-userauth");
}

// The ChaCha20-Poly1305 and GCM rows carry a MAC because the struct has the field, but these
// ciphers authenticate each packet themselves. The MACs are really exercised by the CTR rows.
INSTANTIATE_TEST_SUITE_P(
    Defaults, SshdKex,
    ::testing::Values(TKexCase{"curve25519_chacha", keCurve25519Sha256, saChacha20Poly1305, hmacSHA2_256_etm},
                      TKexCase{"p521_aes256ctr_etm256", keECDHSha2Nistp521, saAES256_ctr, hmacSHA2_256_etm},
                      TKexCase{"p384_aes192ctr_etm512", keECDHSha2Nistp384, saAES192_ctr, hmacSHA2_512_etm},
                      TKexCase{"p256_aes128ctr_hmac256", keECDHSha2Nistp256, saAES128_ctr, hmacSHA2_256},
                      TKexCase{"gex256_aes256gcm", keDHExchSha256, saAES256_gcm, hmacSHA2_512},
                      TKexCase{"group16_aes128gcm", keDHGroup16Sha512, saAES128_gcm, hmacSHA2_256},
                      TKexCase{"group18_aes128ctr_hmac512", keDHGroup18Sha512, saAES128_ctr, hmacSHA2_512},
                      TKexCase{"group14_256_aes256ctr", keDHGroup14Sha256, saAES256_ctr, hmacSHA2_256}),
    [](const ::testing::TestParamInfo<TKexCase>& i) { return std::string(i.param.Name); });

// Each host-key type sshd holds, checked against the key the validation
// hook saw; a known server key is accepted only when it is that key.
TEST_F(SshdKex, HostKeyTypes) {
  // Being a TEST_F on a parameterised fixture, this test has no parameter, and calling GetParam in
  // it would abort.
  ASSERT_TRUE(sshd_->Ok()) << sshd_->Error();
  // The two RSA names belong to one kind of host key and differ only in the hash of the signature,
  // so the four rounds cover three key types.
  for (const char* name : {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256"}) {
    SCOPED_TRACE(name);
    TClient client;
    client.Params.HostKeyAlgorithms = name;
    ASSERT_NO_THROW(client.Connect(sshd_->Port())) << sshd_->Log();
    EXPECT_EQ(client.Info.HostKeyAlgorithmName(), name);
    EXPECT_EQ(client.ServiceRequest(), "ssh-userauth");
  }
  // A known key of another type is refused.
  TKqKey other;
  // A fresh P-256 key can't match the server's Ed25519 key, either in type or in value, so pinning
  // it must make the connect fail.
  other.GenerateEC(secp256r1, nullptr);
  TClient client;
  client.Params.HostKeyAlgorithms = "ssh-ed25519";
  // Params takes the address of the key, so the key has to outlive the client. It is declared
  // first and therefore destroyed last.
  client.Params.HostKey = &other;
  EXPECT_EQ(testing::MessageOf([&] { client.Connect(sshd_->Port()); }), "Host key not verified");
  // With a pinned key the comparison alone decides: the validation hook is not asked, so it has no
  // chance to accept a key that differs from the pinned one.
  EXPECT_EQ(client.Acceptor.Calls, 0);
}

TEST(SshPeerKex, DropbearCurve25519ChaCha) {
  TSshServerProcess dropbear(TSshServerProcess::TKind::Dropbear);
  ASSERT_TRUE(dropbear.Ok()) << dropbear.Error();
  TClient client;
  client.Params.KeyExchangeAlgorithms = CipherFactory::KeyExchangeAlgorithmToSSHName(keCurve25519Sha256);
  // No MAC is chosen, since this cipher brings its own authentication tag.
  client.SetCiphers(saChacha20Poly1305);
  ASSERT_NO_THROW(client.Connect(dropbear.Port())) << dropbear.Log();
  EXPECT_EQ(client.ServiceRequest(), "ssh-userauth");
}

// Strict key exchange: after NEWKEYS both directions count from 0 again,
// and sshd accepts the packets only so.
TEST(SshPeerKex, StrictKexRestartsSequenceNumbers) {
  TSshServerProcess sshd(TSshServerProcess::TKind::OpenSSH);
  ASSERT_TRUE(sshd.Ok()) << sshd.Error();
  TClient client;
  ASSERT_NO_THROW(client.Connect(sshd.Port())) << sshd.Log();
  ASSERT_TRUE(client.Conn->StrictKex());
  // SequenceNumber is the number the next packet will get. The client has sent at least KEXINIT,
  // the method's first message and NEWKEYS, so without the restart this would read 3 or more. Both
  // checks must stand before ServiceRequest, which moves the counters on.
  EXPECT_EQ(client.Conn->SendPacket().SequenceNumber(), 0u);
  EXPECT_EQ(client.Conn->PacketHandler().ReceivePacket().SequenceNumber(), 0u);
  // The sequence number enters each packet's authentication. If the two sides counted differently,
  // the first packet under the new keys would fail its check and no answer would come.
  EXPECT_EQ(client.ServiceRequest(), "ssh-userauth");
}

// Re-keys: ours at a 1 KiB limit under IGNORE traffic, and the server's
// (RekeyLimit 64K) while we keep sending; the connection stays up, the host
// key is checked in every exchange, and no error is reported.
struct TErrors : TObject {
  // Messages are joined with a semicolon after each, so an empty text means no error was reported,
  // and a comparison with a single message also proves that it came once.
  std::string Text;
  void OnError(TObject*, const Exception& E, TSshConnectionParameters*) { Text += E.Message() + ";"; }
};

// The parameter is the client's own re-key limit in bytes. With 0 the test counts on the server's
// limit alone.
class SshReKey : public ::testing::TestWithParam<int64_t> {};

TEST_P(SshReKey, KeepsTheConnectionUp) {
  const int64_t clientLimit = GetParam();
  TSshServerProcess sshd(TSshServerProcess::TKind::OpenSSH, "RekeyLimit 64K\n");
  ASSERT_TRUE(sshd.Ok()) << sshd.Error();
  TClient client;
  client.Params.RekeyLimit = clientLimit;
  TErrors errors;
  client.Params.OnError = TSshConnectionErrorEvent::Bind<&TErrors::OnError>(&errors);
  ASSERT_NO_THROW(client.Connect(sshd.Port())) << sshd.Log();
  ASSERT_TRUE(Authenticate(client)) << sshd.Log();
  // Up to here the test reads the replies itself. From StartSession on the connection handles
  // incoming packets in the background, and the test only sends and polls its state.
  client.Conn->StartSession();
  const std::string filler(500, 'x');
  // 200 KB in bursts of 5 KB, each waiting for a running exchange.
  for (int burst = 0; burst < 40 && !client.Conn->IsClosed(); ++burst) {
    // Ten fillers of 500 bytes make 5,000 bytes, several times the 1 KiB client limit, so each
    // burst gives the client cause for a new exchange. Over 40 bursts that is 200,000 bytes, about
    // three times the server's 64K.
    for (int i = 0; i < 10; ++i) client.Conn->SendIgnore(filler);
    // sshd decides on its re-key when it sends: a request it answers.
    client.Conn->SendGlobalRequest("keepalive@com", TBytes(), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Waits at most 250 times 10 ms, or 2.5 seconds, for a running exchange. A hung exchange
    // therefore ends in a failed expectation below and not in an endless test.
    for (int i = 0; i < 250 && client.Conn->IsKeyExchangeInProgress(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(client.Conn->IsClosed()) << errors.Text << sshd.Log();
  EXPECT_EQ(errors.Text, "");
  // RekeyCount includes the exchanges the server began, so the difference is the number the client
  // began. The bounds sit far below what the traffic could trigger, because bytes sent while an
  // exchange runs need not start another.
  if (clientLimit > 0)
    EXPECT_GE(client.Conn->RekeyCount() - client.Conn->ServerRekeyCount(), 10);
  else
    EXPECT_GE(client.Conn->ServerRekeyCount(), 2);
  // The first exchange is not a re-key but does check the host key, hence the extra one: 12
  // re-keys go with 13 calls. A re-key that skipped the check would break the equality.
  EXPECT_EQ(client.Acceptor.Calls, client.Conn->RekeyCount() + 1);
}

INSTANTIATE_TEST_SUITE_P(Limits, SshReKey, ::testing::Values(1024, 0),
                         [](const ::testing::TestParamInfo<int64_t>& i) {
                           return i.param > 0 ? std::string("Client1K") : std::string("ServerOnly");
                         });

// Two threads send while re-keys run: IGNOREs on one, want-reply global
// requests (which wait out each exchange) on the other. Nothing fails and
// every request is answered.
TEST(SshPeerKex, TwoSendersDuringReKeys) {
  TSshServerProcess sshd(TSshServerProcess::TKind::OpenSSH);
  ASSERT_TRUE(sshd.Ok()) << sshd.Error();
  TClient client;
  // The two threads send about 90,000 bytes of filler and 20,000 bytes of request data. At a limit
  // of 2,048 bytes this makes exchanges overlap with sends from both of them.
  client.Params.RekeyLimit = 2048;
  TErrors errors;
  client.Params.OnError = TSshConnectionErrorEvent::Bind<&TErrors::OnError>(&errors);
  ASSERT_NO_THROW(client.Connect(sshd.Port())) << sshd.Log();
  ASSERT_TRUE(Authenticate(client)) << sshd.Log();
  client.Conn->StartSession();
  std::thread ignores([&] {
    const std::string filler(300, 'i');
    for (int i = 0; i < 300 && !client.Conn->IsClosed(); ++i) {
      client.Conn->SendIgnore(filler);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread requests([&] {
    const TBytes data(200, 'r');
    for (int i = 0; i < 100 && !client.Conn->IsClosed(); ++i) {
      client.Conn->SendGlobalRequest("probe@tavrin", data, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Both threads use the locals of this test by reference, so they must be joined before the test
  // reads the results or returns.
  ignores.join();
  requests.join();
  // The last replies and a last exchange may still be under way after the joins. The loop gives
  // them up to 3 seconds before the counters are judged.
  for (int i = 0; i < 300 && (client.Conn->IsKeyExchangeInProgress() || client.Conn->PendingRequests() > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(client.Conn->IsClosed()) << errors.Text << sshd.Log();
  EXPECT_EQ(errors.Text, "");
  EXPECT_GE(client.Conn->RekeyCount(), 3);
  // Servers answer global requests they don't know with a failure message, and that counts as an
  // answer. A request left over here would mean that a reply was lost or matched wrongly around a
  // re-key.
  EXPECT_EQ(client.Conn->PendingRequests(), 0);
}

// DeriveKey equals openssl's SSHKDF for each of the six letters.
TEST(SshKeyDerivation, MatchesOpensslSshKdf) {
  TBytes k(33), h(32), session(32);
  // The first byte is 0x91, whose top bit is set. WriteMPInt must then put a zero byte in front to
  // keep the number positive, so the 33 bytes become 34 plus a 4-byte length, 38 in all. This is
  // the case a plain copy of the secret would get wrong.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x91 + i * 7);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 13 + 5);
  // In a first exchange the session id equals the exchange hash. Giving the two different bytes,
  // as after a re-key, would expose an implementation that mixes them up.
  for (size_t i = 0; i < session.size(); ++i) session[i] = static_cast<uint8_t>(0xE0 ^ i);
  TSSH2DataStream s;
  s.WriteMPInt(k);
  // Both DeriveKey and openssl take the secret in its encoded form, length included, since those
  // are the bytes that are hashed.
  const TBytes kMpint = s.ToBytes();
  auto hex = [](const TBytes& b) {
    std::string out;
    char t[3];
    for (uint8_t c : b) {
      snprintf(t, sizeof t, "%02X", c);
      out += t;
    }
    return out;
  };
  for (char letter : std::string("ABCDEF")) {
    // SHA-256 yields 32 bytes a round. 12 cuts the first block short, 32 is exactly one block, 64
    // needs a second, and 100 needs four (3 x 32 = 96 is too few) with the last one cut to 4
    // bytes.
    for (int length : {12, 32, 64, 100}) {
      SCOPED_TRACE(std::string(1, letter) + " " + std::to_string(length));
      const std::string cmd = "openssl kdf -keylen " + std::to_string(length) +
                              " -kdfopt digest:SHA256 -kdfopt hexkey:" + hex(kMpint) + " -kdfopt hexxcghash:" +
                              hex(h) + " -kdfopt hexsession_id:" + hex(session) + " -kdfopt type:" + letter +
                              " SSHKDF 2>&1";
      std::string want = testing::RunCommand(cmd);
      // openssl prints the key as colon-separated hex pairs with a line end, while hex gives bare
      // digits. Because the command joins its error output to the result, a failed openssl call
      // shows up as a mismatch with its message in view.
      want.erase(std::remove(want.begin(), want.end(), ':'), want.end());
      want.erase(std::remove(want.begin(), want.end(), '\n'), want.end());
      EXPECT_EQ(hex(TKeyExchanger::DeriveKey(haSHA2_256, kMpint, h, letter, session, length)), want);
    }
  }
}

TEST(SshNegotiation, ClientOrderWinsAndFailureNamesBothLists) {
  // The server lists AES-128 first, yet the result is the client's first name that the server also
  // has. The server's order has no say.
  EXPECT_EQ(TKeyExchanger::NegotiateAlgorithms("aes256-ctr,aes128-ctr", "AES128-CTR,aes256-ctr", seVerifyEncAlgFailed),
            "aes256-ctr");
  int code = 0;
  EXPECT_EQ(testing::MessageOf(
                [] { TKeyExchanger::NegotiateAlgorithms("aes256-ctr,aes128-ctr", "3des-cbc", seVerifyEncAlgFailed); },
                &code),
            "The negotiation of encryption algorithm is failed (aes256-ctr,aes128-ctr <-> 3des-cbc)");
  EXPECT_EQ(code, seVerifyEncAlgFailed);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A scripted server on the other end of a socket pair: its whole side of
// the conversation is written before the client starts, in clear packets.
class TScriptedServer {
 public:
  // The script can be written before anyone reads because the socket buffer holds these few small
  // packets. The test then needs no server thread, but a script also can't react to what the
  // client sends.
  TScriptedServer() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[0];
    server_ = fds[1];
    Raw("SSH-2.0-Fixture_1.0\r\n");
  }
  ~TScriptedServer() {
    if (server_ >= 0) ::close(server_);
  }
  // Hands the descriptor over to the caller; the destructor closes only the server end. A second
  // call would return -1.
  int TakeClientFd() { return std::exchange(client_, -1); }

  // MSG_NOSIGNAL turns a write to a closed peer into an error the assertion can report, where the
  // default would end the test program with SIGPIPE.
  void Raw(const std::string& Text) { ASSERT_EQ(::send(server_, Text.data(), Text.size(), MSG_NOSIGNAL), (ssize_t)Text.size()); }
  void Packet(const TBytes& Payload) {
    packet_.Build(Payload, 0, static_cast<int32_t>(Payload.size()), random_);
    ASSERT_EQ(::send(server_, packet_.WireData(), static_cast<size_t>(packet_.WireLength()), MSG_NOSIGNAL),
              (ssize_t)packet_.WireLength());
  }
  void KexInit(const std::string& Kex, const std::string& HostKey, const std::string& Cipher = "aes128-ctr") {
    TSSH2DataStream s;
    s.WriteMessageType(SSH_MSG_KEXINIT);
    // The 16-byte cookie is random in a real exchange. A fixed one does here because no script
    // gets as far as a finished exchange.
    s.WriteBuf(TBytes(16, 0x42));
    // The ten name lists in protocol order: key exchange, host key, ciphers in each direction,
    // MACs in each direction, compression in each direction, languages in each direction. The
    // order is all that tells them apart on the wire.
    for (const std::string& list : {Kex, HostKey, Cipher, Cipher, std::string("hmac-sha2-256"),
                                    std::string("hmac-sha2-256"), std::string("none"), std::string("none"),
                                    std::string(), std::string()})
      s.WriteAString(list);
    // FALSE says that no guessed key exchange packet follows; the zero after it is a reserved
    // field.
    s.WriteBoolean(false);
    s.WriteUInt32(0);
    Packet(s.ToBytes());
  }

 private:
  int client_ = -1, server_ = -1;
  TSsh2Packet packet_;
  testing::TPatternRandom random_{TBytes{1, 2, 3}};
};

// Two length-prefixed strings in a row, the outer shape of both a host key blob and a signature:
// an algorithm name and its data.
TBytes StringOf(const std::string& A, const std::string& B) {
  TSSH2DataStream s;
  s.WriteAString(A);
  s.WriteAString(B);
  return s.ToBytes();
}

// One scripted fault and the error it must end in. Script writes the server's side of the talk
// before the client exists.
struct TScriptCase {
  const char* Name;
  std::function<void(TScriptedServer&)> Script;
  std::string Message;  // a prefix of the message the connect fails with
  TKqErrorCode Code;
};

// The key and signature bodies are dummies that no RSA code could use. Cases built on this reply
// therefore depend on the client refusing the message or its f before it turns to the host key.
TBytes DHReply(const TBigInteger& F, bool Trailing = false) {
  TSSH2DataStream s;
  s.WriteMessageType(SSH_MSG_KEXDH_REPLY);
  s.WriteString(StringOf("ssh-rsa", "k"));
  s.WriteBigInteger(F);
  s.WriteString(StringOf("rsa-sha2-512", "sig"));
  // One byte beyond the signature. The fields before it still decode, so only a check that the
  // message is used up can notice it.
  if (Trailing) s.WriteByte(0);
  return s.ToBytes();
}

TBytes GexGroup(const TBigInteger& P, const TBigInteger& G) {
  TSSH2DataStream s;
  s.WriteMessageType(SSH_MSG_KEX_DH_GEX_GROUP);
  s.WriteBigInteger(P);
  s.WriteBigInteger(G);
  return s.ToBytes();
}

const std::string kGroup14 = "diffie-hellman-group14-sha256";
const std::string kFOut = "Server kex \"f\" is out of range";

std::vector<TScriptCase> ScriptCases() {
  // Takes a function that makes the number, not the number itself: std::function needs a copyable
  // target, and a captured unique_ptr is not copyable.
  auto f = [](std::function<std::unique_ptr<TBigInteger>()> Value) {
    return [Value](TScriptedServer& S) {
      S.KexInit(kGroup14, "rsa-sha2-512");
      S.Packet(DHReply(*Value()));
    };
  };
  // The scripts below capture p by reference and run after this function has returned. That works
  // because p is itself a reference to a number living elsewhere; a local copy here would leave
  // them dangling.
  const TBigInteger& p = ModpPrime2048();
  return {
      {"f_zero", f([] { return TBigInteger::CreateFromInt(0); }), kFOut, seServerF_OutOfRange},
      {"f_one", f([] { return TBigInteger::CreateFromInt(1); }), kFOut, seServerF_OutOfRange},
      {"f_p_minus_1", f([&p] { return p.SubtractInt(1); }), kFOut, seServerF_OutOfRange},
      {"f_p", f([&p] { return TBigInteger::CreateCopy(p); }), kFOut, seServerF_OutOfRange},
      {"bytes_after_reply",
       [](TScriptedServer& S) {
         S.KexInit(kGroup14, "rsa-sha2-512");
         // f = 5 lies well inside the range, so the trailing byte is the only thing wrong with
         // this reply.
         S.Packet(DHReply(*TBigInteger::CreateFromInt(5), true));
       },
       "Protocol error: message is invalid", seInvalidMessage},
      {"gex_1024_bit_group",
       [](TScriptedServer& S) {
         S.KexInit("diffie-hellman-group-exchange-sha256", "rsa-sha2-512");
         // The generator 2 is an ordinary one, which leaves the 1024-bit size of the prime as the
         // reason for the refusal.
         S.Packet(GexGroup(ModpPrime1024(), *TBigInteger::CreateFromInt(2)));
       },
       "Protocol error: message is invalid", seInvalidMessage},
      {"gex_generator_p_minus_1",
       [&p](TScriptedServer& S) {
         S.KexInit("diffie-hellman-group-exchange-sha256", "rsa-sha2-512");
         // The prime is the good 2048-bit one. Powers of p - 1 modulo p are only 1 and p - 1, so
         // with this generator the shared secret could take just two values.
         S.Packet(GexGroup(p, *p.SubtractInt(1)));
       },
       "Protocol error: message is invalid", seInvalidMessage},
      {"sha1_signature_after_sha2_agreed",
       [](TScriptedServer& S) {
         S.KexInit("curve25519-sha256", "rsa-sha2-512");
         TSSH2DataStream s;
         s.WriteMessageType(SSH_MSG_KEXDH_REPLY);
         // The key blob is rightly called "ssh-rsa": RSA keys keep that name under the SHA-2
         // signature algorithms too. The fault is in the signature blob below, whose name stands
         // for SHA-1 although rsa-sha2-512 was agreed.
         s.WriteString(StringOf("ssh-rsa", "k"));
         TBytes basePoint(32);
         // Little-endian 9 is the Curve25519 base point, a valid public value, so the exchange
         // gets past the check of the server's key and on to the signature name.
         basePoint[0] = 9;
         s.WriteString(basePoint);
         s.WriteString(StringOf("ssh-rsa", "sig"));
         S.Packet(s.ToBytes());
       },
       "The negotiation of host key algorithm is failed", seVerifyHostKeyFailed},
      {"no_common_cipher", [](TScriptedServer& S) { S.KexInit(kGroup14, "rsa-sha2-512", "3des-cbc,aes128-cbc"); },
       "The negotiation of encryption algorithm is failed (aes256-ctr,aes192-ctr,aes128-ctr,aes256-gcm@openssh.com,"
       "aes128-gcm@openssh.com,chacha20-poly1305@openssh.com <-> 3des-cbc,aes128-cbc)",
       seVerifyEncAlgFailed},
      {"disconnect",
       [](TScriptedServer& S) {
         TSSH2DataStream s;
         s.WriteMessageType(SSH_MSG_DISCONNECT);
         s.WriteUInt32(2);
         s.WriteAString("go away now");
         s.WriteAString("");
         S.Packet(s.ToBytes());
       },
       "Connection was closed by the other side with message: \r\ngo away now", seConnectionClosedWithMessage},
      // A relay slipped an IGNORE in front of a strict server's KEXINIT.
      {"ignore_before_strict_kexinit",
       [](TScriptedServer& S) {
         TSSH2DataStream s;
         s.WriteMessageType(SSH_MSG_IGNORE);
         s.WriteAString("injected");
         S.Packet(s.ToBytes());
         // The server's strict marker travels inside the key exchange list. The client learns of
         // it only from the KEXINIT, after the IGNORE has arrived, so it must judge the earlier
         // packet afterwards.
         S.KexInit(kGroup14 + "," + kStrictKexServer, "rsa-sha2-512");
       },
       "Protocol error: unexpected packet type", seUnexpectedPacketType},
  };
}

class SshScriptedServer : public ::testing::TestWithParam<TScriptCase> {};

TEST_P(SshScriptedServer, ConnectFails) {
  const TScriptCase& c = GetParam();
  TScriptedServer server;
  c.Script(server);
  TClient client;
  const int fd = server.TakeClientFd();
  client.Vio = std::make_unique<testing::TFdVio>(fd);
  client.Params.ClientVersion = TSshUtils::GetClientVersion2(false);
  int code = 0;
  const std::string message = testing::MessageOf(
      [&] {
        // The constructor is inside the checked block with the later steps, so an exception from
        // any of them is caught and compared.
        client.Conn = std::make_unique<TSsh2Connection>(client.Params, client.Vio.get());
        client.OpenOn();
        client.Conn->RunKeyExchange();
      },
      &code);
  // Only the start is compared, as the table holds prefixes; the full text is printed when the
  // comparison fails.
  EXPECT_EQ(message.substr(0, c.Message.size()), c.Message) << message;
  EXPECT_EQ(code, c.Code);
}

INSTANTIATE_TEST_SUITE_P(Faults, SshScriptedServer, ::testing::ValuesIn(ScriptCases()),
                         [](const ::testing::TestParamInfo<TScriptCase>& i) { return std::string(i.param.Name); });

// The same IGNORE in front of a server that is not strict is skipped.
TEST(SshScriptedServerPlain, IgnoreBeforeKexInitWithoutStrictIsSkipped) {
  TScriptedServer server;
  TSSH2DataStream s;
  s.WriteMessageType(SSH_MSG_IGNORE);
  s.WriteAString("x");
  server.Packet(s.ToBytes());
  server.KexInit(kGroup14, "rsa-sha2-512");
  // An f of 0 gives this test a known end. Reaching the range error proves that the client skipped
  // the IGNORE, took the KEXINIT and went on to the reply.
  server.Packet(DHReply(*TBigInteger::CreateFromInt(0)));
  TClient client;
  client.Vio = std::make_unique<testing::TFdVio>(server.TakeClientFd());
  client.Params.ClientVersion = TSshUtils::GetClientVersion2(false);
  EXPECT_EQ(testing::MessageOf([&] {
              client.Conn = std::make_unique<TSsh2Connection>(client.Params, client.Vio.get());
              client.OpenOn();
              client.Conn->RunKeyExchange();
            }),
            kFOut);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A channel that only counts what the connection delivers to it, so the numbering and dispatch can
// be tested without windows or data handling.
class TTestChannel final : public TSshChannel {
 public:
  using TSshChannel::TSshChannel;
  int32_t Send(const TBytes&, int32_t, int32_t) override { return 0; }
  void Close() override { closed_ = true; }
  void AdjustWindow() override {}
  void Release() override {}
  void HandleMessage(uint8_t, TSSHDataReader&) override { ++Messages; }
  int Messages = 0;
};

// A clear packet holding Payload, as the receive side decodes it.
void Feed(TSsh2Connection& Conn, const TBytes& Payload) {
  // Builds the packet with one object and parses its wire bytes with another, then hands it to the
  // connection directly. Nothing passes through the socket, so the effects are visible as soon as
  // Feed returns.
  TSsh2Packet out;
  testing::TPatternRandom random(TBytes{7});
  out.Build(Payload, 0, static_cast<int32_t>(Payload.size()), random);
  TDataPacket data;
  data.Append(out.WireData(), out.WireLength());
  TSsh2Packet in;
  int32_t needed = 0;
  ASSERT_TRUE(in.TryExtract(data, needed));
  Conn.HandlePacket(in);
}

// Number is the channel number on the receiving side, so here it is the LocalNumber of one of our
// channels.
TBytes ChannelData(int32_t Number) {
  TSSH2DataStream s;
  s.WriteMessageType(94);  // SSH_MSG_CHANNEL_DATA
  s.WriteUInt32(static_cast<uint32_t>(Number));
  s.WriteAString("payload");
  return s.ToBytes();
}

// A connection over a socket pair whose other end stays silent.
class SshConnectionCore : public ::testing::Test {
 protected:
  SshConnectionCore() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    vio_ = std::make_unique<testing::TFdVio>(fds[0]);
    peer_ = fds[1];
    conn_ = std::make_unique<TSsh2Connection>(client_.Params, vio_.get());
  }
  ~SshConnectionCore() override {
    // The connection goes first, while its transport and the other end are still open, so it
    // doesn't meet a hang-up during its own tear-down.
    conn_.reset();
    ::close(peer_);
  }
  // Serves for its Params only. Its own Vio and Conn stay empty; the fixture holds the pair the
  // tests use.
  TClient client_;
  std::unique_ptr<testing::TFdVio> vio_;
  std::unique_ptr<TSsh2Connection> conn_;
  int peer_ = -1;
};

TEST_F(SshConnectionCore, ChannelNumbersAndDispatchGuard) {
  TSsh2Connection& conn = *conn_;
  TTestChannel first(&conn, ctSession), second(&conn, ctSession);
  EXPECT_EQ(first.LocalNumber(), 1);
  EXPECT_EQ(second.LocalNumber(), 2);
  Feed(conn, ChannelData(2));
  EXPECT_EQ(second.Messages, 1);
  EXPECT_EQ(conn.GuardHolds(), 0);
  // Unknown numbers are dropped; the guard stays balanced.
  Feed(conn, ChannelData(7));
  // 0 is the number of a channel that was never registered, as with the late one below, so a
  // message for it must find nobody.
  Feed(conn, ChannelData(0));
  EXPECT_EQ(conn.GuardHolds(), 0);
  second.Detach();
  Feed(conn, ChannelData(2));
  EXPECT_EQ(second.Messages, 1);
  TTestChannel third(&conn, ctSession);
  // If number 2 were given out again, data still on its way to the detached channel would land in
  // the new one.
  EXPECT_EQ(third.LocalNumber(), 3);  // never reused
  conn.MarkClosed();
  EXPECT_EQ(conn.ChannelCount(), 0);
  // A closed connection takes no more channels: the object can be built, but it gets number 0 and
  // is not counted.
  TTestChannel late(&conn, ctSession);
  EXPECT_EQ(late.LocalNumber(), 0);
  EXPECT_EQ(conn.ChannelCount(), 0);
}

// Sending on a closed transport is an error, not a silent drop.
TEST_F(SshConnectionCore, SendOnClosedSocketRaises) {
  TSsh2Connection& conn = *conn_;
  conn.Socket()->Close();
  int code = 0;
  EXPECT_EQ(testing::MessageOf([&] { conn.SendPayload(TBytes{SSH_MSG_SERVICE_REQUEST, 0, 0, 0, 0}); }, &code),
            KqErrorMessage(seSocketClosed));
  EXPECT_EQ(code, seSocketClosed);
  EXPECT_EQ(testing::MessageOf([&] { conn.SendIgnore("x"); }, &code), KqErrorMessage(seSocketClosed));
  }

// The common head of the channel messages, type and recipient number; the callback appends what
// the particular type needs.
TBytes ChannelMessage(uint8_t Type, int32_t Number, const std::function<void(TSSH2DataStream&)>& Fields) {
  TSSH2DataStream s;
  s.WriteMessageType(Type);
  s.WriteUInt32(static_cast<uint32_t>(Number));
  Fields(s);
  return s.ToBytes();
}

struct TErrorText : TObject {
  std::string Text;
  void OnError(TObject*, const Exception& E, TSshConnectionParameters*) { Text += E.Message() + ";"; }
};

// The windows of a channel as the peer's messages move them: standard
// error counts like data, the local window refills by the initial window,
// the remote window stops at 2^32 - 1, and a message beyond the window or
// the packet size closes the channel with an error.
TEST_F(SshConnectionCore, ChannelWindows) {
  TErrorText errors;
  client_.Params.InitialWindowSize = 20000;
  client_.Params.MaxPacketSize = 30000;
  client_.Params.OnError = TSshConnectionErrorEvent::Bind<&TErrorText::OnError>(&errors);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  testing::TFdVio vio(fds[0]);
  // The fixture's own connection was built before these window settings and the error event were
  // set, so this test makes another one after them.
  TSsh2Connection conn(client_.Params, &vio);
  TSsh2Channel channel(&conn, ctSession, 7, 10, 32768);
  channel.SetOpened();
  auto data = [&](uint8_t Type, size_t Size) {
    Feed(conn, ChannelMessage(Type, channel.LocalNumber(), [&](TSSH2DataStream& S) {
      // Extended data has one more field than plain data, a type code before the bytes; 1 is
      // standard error.
      if (Type == SSH_MSG_CHANNEL_EXTENDED_DATA) S.WriteUInt32(1);
      S.WriteString(TBytes(Size, 'e'));
    }));
  };
  data(SSH_MSG_CHANNEL_EXTENDED_DATA, 2000);
  // 20000 - 2000 = 18000, which is not below 16385, so no window adjust goes out yet.
  EXPECT_EQ(channel.LocalWindow(), 18000);
  EXPECT_EQ(channel.ExtendedDataReceived(), 2000);
  data(SSH_MSG_CHANNEL_DATA, 5000);
  // 18000 - 5000 = 13000 falls below the mark, and the adjust adds the full initial window, giving
  // 33000. The window may thus stand above its initial size.
  EXPECT_EQ(channel.LocalWindow(), 13000 + 20000);  // one adjust below 16385
  EXPECT_EQ(channel.AdjustsSent(), 1);
  // The 2000 bytes of standard error used up the window but are not part of the readable data.
  EXPECT_EQ(channel.DataLength(), 5000);
  // Two adjusts of 4294967295 each would wrap a 32-bit counter. The window has to stay at the
  // maximum, and the peer's excess is not treated as an error.
  for (int i = 0; i < 2; ++i)
    Feed(conn, ChannelMessage(SSH_MSG_CHANNEL_WINDOW_ADJUST, channel.LocalNumber(),
                              [](TSSH2DataStream& S) { S.WriteUInt32(0xFFFFFFFFu); }));
  EXPECT_EQ(channel.RemoteWindow(), 0xFFFFFFFFu);
  EXPECT_EQ(errors.Text, "");
  // Beyond the packet size announced (30000), though inside the window.
  data(SSH_MSG_CHANNEL_DATA, 30001);
  EXPECT_NE(errors.Text, "");
  EXPECT_TRUE(channel.EndOfData());
  // The oversized message is refused whole: none of its 30001 bytes is added to the data received
  // earlier, which stays readable.
  EXPECT_EQ(channel.DataLength(), 5000);
  EXPECT_EQ(channel.ErrorText(), "Channel data of 30001 bytes exceeds the window or the packet size");
  // A channel closed by this side sends nothing more; its Send reports 0.
  EXPECT_EQ(channel.Send(TBytes(5, 'x'), 0, 5), 0);
  ::close(fds[1]);
}

// Send raises what sending raises: on a connection whose transport is gone
// nothing looks sent.
TEST_F(SshConnectionCore, ChannelSendOnClosedTransportRaises) {
  TSsh2Channel channel(conn_.get(), ctForwardedLocalToRemote, 3, 1000, 1000);
  channel.SetOpened();
  conn_->Socket()->Close();
  int code = 0;
  // A closed channel answers Send with 0, but a lost transport must raise. Otherwise a caller
  // could not tell the two apart, or would take the 10 bytes as sent.
  const std::string message = testing::MessageOf([&] { channel.Send(TBytes(10, 'x'), 0, 10); }, &code);
  EXPECT_EQ(code, seSocketClosed) << message;
}

// MsgIgnoreRate 100: no IGNORE during the first exchange, then one after
// every payload, which sshd takes.
TEST(SshPeerKex, IgnoreRateHundredFollowsEveryPayloadAfterNewKeys) {
  TSshServerProcess sshd(TSshServerProcess::TKind::OpenSSH);
  ASSERT_TRUE(sshd.Ok()) << sshd.Error();
  TClient client;
  client.Params.IgnoreMessageRate = 100;
  ASSERT_NO_THROW(client.Connect(sshd.Port())) << sshd.Log();
  // Identification line, KEXINIT, ECDH init, NEWKEYS.
  EXPECT_EQ(client.Vio->Writes.load(), 4);
  EXPECT_EQ(client.ServiceRequest(), "ssh-userauth");
  // Two more writes: the SERVICE_REQUEST and the IGNORE that follows it.
  EXPECT_EQ(client.Vio->Writes.load(), 6);
  // Numbers restarted at 0 with the new keys, so the two packets took 0 and 1 and the next one is
  // 2. The packets before NEWKEYS don't show in it.
  EXPECT_EQ(client.Conn->SendPacket().SequenceNumber(), 2u);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A relay between the client (a socket pair) and a real server: it passes
// bytes both ways until told to stall, and can slip one clear packet in
// behind the server's identification line.
class TRelay {
 public:
  TRelay(int ServerPort, TBytes Inject = TBytes()) : inject_(std::move(Inject)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[0];
    near_ = fds[1];
    far_ = ConnectLoopback(ServerPort);
    EXPECT_GE(far_, 0);
    // Started last, when the three descriptors are set. The thread member is also declared last,
    // so the flags that Run reads are initialised before it.
    thread_ = std::thread([this] { Run(); });
  }
  ~TRelay() {
    // The thread must have ended before the descriptors are closed, or it could poll a number that
    // has since been given to another file. It looks at the flag at least every 20 ms when idle.
    stop_ = true;
    thread_.join();
    ::close(near_);
    ::close(far_);
  }
  int TakeClientFd() { return std::exchange(client_, -1); }
  // Stops the forwarding but leaves both sockets open, so each side sees a silent peer and not a
  // closed connection. That is the state keep-alive has to detect.
  void Stall() { stalled_ = true; }

 private:
  void Run() {
    bool lineSeen = false;
    while (!stop_) {
      pollfd p[2] = {{near_, POLLIN, 0}, {far_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0 || stalled_) continue;
      char buf[65536];
      // POLLHUP is taken along so that a hang-up leads to the read, whose result of 0 ends the
      // relay.
      if (p[0].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(near_, buf, sizeof buf);
        if (n <= 0) return;
        (void)!::send(far_, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      if (p[1].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(far_, buf, sizeof buf);
        if (n <= 0) return;
        size_t from = 0;
        // Splits the read that contains the first line end: the line goes out, then the injected
        // packet, then the rest. If the server's KEXINIT came in the same read as its line, the
        // packet still lands between them. A read without a line end passes through unchanged and
        // the next one is searched.
        if (!lineSeen && !inject_.empty()) {
          const char* nl = static_cast<const char*>(memchr(buf, '\n', static_cast<size_t>(n)));
          if (nl != nullptr) {
            from = static_cast<size_t>(nl - buf) + 1;
            (void)!::send(near_, buf, from, MSG_NOSIGNAL);
            (void)!::send(near_, inject_.data(), inject_.size(), MSG_NOSIGNAL);
            lineSeen = true;
          }
        }
        (void)!::send(near_, buf + from, static_cast<size_t>(n) - from, MSG_NOSIGNAL);
      }
    }
  }

  TBytes inject_;
  int client_ = -1, near_ = -1, far_ = -1;
  std::atomic<bool> stop_{false}, stalled_{false};
  std::thread thread_;
};

// The packet is built without keys, so these are plain wire bytes, valid only before NEWKEYS. They
// are copied out because the packet object ends with this function.
TBytes ClearIgnorePacket() {
  TSSH2DataStream s;
  s.WriteMessageType(SSH_MSG_IGNORE);
  s.WriteAString("relay");
  const TBytes payload = s.ToBytes();
  TSsh2Packet packet;
  testing::TPatternRandom random(TBytes{5});
  packet.Build(payload, 0, static_cast<int32_t>(payload.size()), random);
  return TBytes(packet.WireData(), packet.WireData() + packet.WireLength());
}

void ConnectThrough(TClient& Client, TRelay& Relay) {
  Client.Vio = std::make_unique<testing::TFdVio>(Relay.TakeClientFd());
  Client.Params.ClientVersion = TSshUtils::GetClientVersion2(false);
  Client.Conn = std::make_unique<TSsh2Connection>(Client.Params, Client.Vio.get());
  Client.OpenOn();
  Client.Conn->RunKeyExchange();
}

// sshd 9.2 is strict: an IGNORE the relay puts in front of its KEXINIT
// (the prefix-truncation attack) ends the connect.
TEST(SshPeerKex, IgnoreInjectedIntoFirstExchangeFailsConnect) {
  TSshServerProcess sshd(TSshServerProcess::TKind::OpenSSH);
  ASSERT_TRUE(sshd.Ok()) << sshd.Error();
  {
    // The control run: the same relay without an injected packet must connect. This ties the
    // failure below to the IGNORE and not to the relay.
    TRelay relay(sshd.Port());
    TClient client;
    ASSERT_NO_THROW(ConnectThrough(client, relay)) << sshd.Log();
    EXPECT_EQ(client.ServiceRequest(), "ssh-userauth");
  }
  TRelay relay(sshd.Port(), ClearIgnorePacket());
  TClient client;
  int code = 0;
  EXPECT_EQ(testing::MessageOf([&] { ConnectThrough(client, relay); }, &code),
            "Protocol error: unexpected packet type");
  EXPECT_EQ(code, seUnexpectedPacketType);
}

// ServerAliveInterval 1, ServerAliveCountMax 3: with the relay stalled the
// fourth tick gives up.
TEST(SshPeerKex, KeepAliveDisconnectsAStalledSession) {
  TSshServerProcess sshd(TSshServerProcess::TKind::OpenSSH);
  ASSERT_TRUE(sshd.Ok()) << sshd.Error();
  TRelay relay(sshd.Port());
  TClient client;
  client.Params.KeepAliveInterval = 1;
  client.Params.KeepAliveCountMax = 3;
  TErrors errors;
  client.Params.OnError = TSshConnectionErrorEvent::Bind<&TErrors::OnError>(&errors);
  ASSERT_NO_THROW(ConnectThrough(client, relay)) << sshd.Log();
  ASSERT_TRUE(Authenticate(client)) << sshd.Log();
  client.Conn->StartSession();
  // Answered ticks keep the counter down.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(client.Conn->IsClosed());
  // One tick may have been sent and not yet answered at this moment, so 1 is allowed. Without the
  // reset by answers the counter would have reached 2 after two of the one-second ticks.
  EXPECT_LE(client.Conn->KeepAliveCounter(), 1);
  relay.Stall();
  // Allows up to 10 seconds, though giving up should take about four ticks of one second from the
  // stall.
  for (int i = 0; i < 100 && !client.Conn->IsClosed(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(client.Conn->IsClosed());
  // The exact text also shows that the time-out is reported once and that closing adds no second
  // error.
  EXPECT_EQ(errors.Text, "Timeout expired, session has not responded;");
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

struct TLegacyCase {
  const char* Name;
  TKqKeyExchangeAlgorithm Kex;
  TKqSymmetricAlgorithm Cipher;
  TKqHMACAlgorithm Mac;
};

class SshAsyncsshLegacy : public ::testing::TestWithParam<TLegacyCase> {};

// The algorithms kept for old peers, set explicitly, against python3-asyncssh.
TEST_P(SshAsyncsshLegacy, ServiceRequestUnderNewKeys) {
  const TLegacyCase& c = GetParam();
  // The same three names go to the script's command line and into the client, so both ends offer
  // one choice each and a mismatch cannot be hidden by a fallback.
  const std::string kex = CipherFactory::KeyExchangeAlgorithmToSSHName(c.Kex);
  const std::string cipher = CipherFactory::SymmetricAlgorithmToSSHName(c.Cipher);
  const std::string mac = CipherFactory::HMACAlgorithmToSSHName(c.Mac);
  const std::string cmd = "/usr/bin/python3 " + testing::SshTestFile("asyncssh_server.py") + " " + kex + " " +
                          cipher + " " + mac;
  FILE* server = ::popen(cmd.c_str(), "r");
  ASSERT_NE(server, nullptr);
  int port = 0;
  // The script picks the port and prints it. fscanf blocks until the number arrives, and if the
  // script ends without printing one, the result is not 1 and the test stops here.
  ASSERT_EQ(fscanf(server, "%d", &port), 1) << cmd;
  {
    TClient client;
    client.Params.LegacyAlgorithms = true;
    client.Params.KeyExchangeAlgorithms = kex;
    client.SetCiphers(c.Cipher);
    client.SetMac(c.Mac);
    ASSERT_NO_THROW(client.Connect(port)) << cmd;
    EXPECT_EQ(client.Info.KeyExchangeAlgorithm(), c.Kex);
    EXPECT_EQ(client.Info.CipherClient(), c.Cipher);
    EXPECT_EQ(client.ServiceRequest(), "ssh-userauth");
  }
  // pclose waits for the script to end and returns its exit status, so the client is scoped to be
  // gone by now. A non-zero status would reveal a failure on the server's side that the client did
  // not notice.
  EXPECT_EQ(::pclose(server), 0);
}

// Each row pairs an old key exchange with an old CBC cipher. The last two use SHA-2 MACs, one of
// them in encrypt-then-MAC form, which changes how a CBC packet is laid out and checked.
INSTANTIATE_TEST_SUITE_P(
    Legacy, SshAsyncsshLegacy,
    ::testing::Values(TLegacyCase{"group1_sha1_3des", keDHGroup1Sha1, saTripleDES_cbc, hmacSHA1},
                      TLegacyCase{"group14_sha1_blowfish", keDHGroup14Sha1, saBlowfish_cbc, hmacSHA1},
                      TLegacyCase{"gex_sha1_cast128", keDHExchSha1, saCast128_cbc, hmacSHA2_256},
                      TLegacyCase{"group14_sha1_3des_etm", keDHGroup14Sha1, saTripleDES_cbc, hmacSHA2_256_etm}),
    [](const ::testing::TestParamInfo<TLegacyCase>& i) { return std::string(i.param.Name); });

}  // namespace
}  // namespace tavrin

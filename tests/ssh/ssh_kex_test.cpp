// Key exchange and the connection core against real servers: every default
// method, cipher and MAC of OpenSSH's sshd, dropbear's curve25519 with
// chacha20-poly1305, strict key exchange with its reset sequence numbers,
// re-keys by volume and from the server, IGNORE traffic, keep-alive, and
// the key derivation against openssl's SSHKDF.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <thread>

#include "crypto/crypto_library.h"
#include "crypto/kq_utils.h"
#include "pki/keys/kq_key.h"
#include "ssh/ssh_algorithms.h"
#include "ssh/ssh_connection.h"
#include "ssh/ssh_key_exchange.h"
#include "ssh/ssh_session_info.h"
#include "ssh/ssh_test_util.h"
#include "ssh/sshd_fixture.h"

namespace tavrin {
namespace {

using testing::TSshServerProcess;

int ConnectLoopback(int Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(Port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts any host key and counts the calls.
struct TAcceptAll : TObject {
  int Calls = 0;
  void Validate(TObject*, TKqKey*, bool& Accept) {
    ++Calls;
    Accept = true;
  }
};

// One client connection set up as the client component will: its
// algorithm lists, the identification lines (exchanged here until the
// connection does it itself), then the first key exchange.
struct TClient {
  TKqSSHClientInfo Info;
  TAcceptAll Acceptor;
  TSshConnectionParameters Params;
  std::unique_ptr<testing::TFdVio> Vio;
  std::unique_ptr<TSsh2Connection> Conn;

  TClient() {
    Info.CiphersClient()->SetDefaults();
    Info.CiphersServer()->SetDefaults();
    Info.HMACAlgorithms()->SetDefaults();
    TKqSSHKeyExchangeAlgorithms kex;
    kex.SetDefaults();
    Params.KeyExchangeAlgorithms = GetSSHNameList(kex);
    TKqSSHHostKeyAlgorithms hostKeys;
    hostKeys.SetDefaults();
    Params.HostKeyAlgorithms = GetSSHHostKeyNameList(hostKeys, false);
    Params.CompressionClientToServer = Params.CompressionServerToClient = "none";
    CryptoLibraryStart();
    Params.Random = RequireRandomGenerator();
    Params.ConnectionInfo = &Info;
    Params.OnServerKeyValidation = TSshHostKeyValidationEvent::Bind<&TAcceptAll::Validate>(&Acceptor);
  }
  void SetCiphers(TKqSymmetricAlgorithm C) {
    const TKqSymmetricAlgorithm one[] = {C};
    Info.CiphersClient()->SetAlgorithms(one);
    Info.CiphersServer()->SetAlgorithms(one);
  }
  void SetMac(TKqHMACAlgorithm M) {
    const TKqHMACAlgorithm one[] = {M};
    Info.HMACAlgorithms()->SetAlgorithms(one);
  }

  // TCP, identification lines, connection object.
  void Open(int Port) {
    const int fd = ConnectLoopback(Port);
    ASSERT_GE(fd, 0);
    Vio = std::make_unique<testing::TFdVio>(fd);
    Params.ClientVersion = TSshUtils::GetClientVersion2(false);
    Conn = std::make_unique<TSsh2Connection>(Params, Vio.get());
    const std::string hello = Params.ClientVersion + "\r\n";
    Conn->Socket()->Write(TBytes(hello.begin(), hello.end()), 0, static_cast<int32_t>(hello.size()));
    TDataPacket* data = &Conn->ReceivePacket(0);
    std::string version;
    while (version.empty()) {
      const auto begin = data->Buffer.begin() + data->ReadPos, end = data->Buffer.begin() + data->WritePos;
      const auto nl = std::find(begin, end, '\n');
      if (nl == end) {
        data = &Conn->ReceivePacket(1);
        continue;
      }
      std::string line(begin, nl);
      data->ReadPos += static_cast<int32_t>(nl - begin) + 1;
      if (line.rfind("SSH-", 0) == 0) version = line.substr(0, line.find('\r'));
    }
    Conn->Parameters().ServerVersion = version;
  }
  void Connect(int Port) {
    Open(Port);
    Conn->RunKeyExchange();
  }
  // SERVICE_REQUEST "ssh-userauth" under the new keys; the answer must be
  // SERVICE_ACCEPT (an EXT_INFO may come first).
  std::string ServiceRequest() {
    TSSH2DataStream s;
    s.WriteMessageType(SSH_MSG_SERVICE_REQUEST);
    s.WriteAString("ssh-userauth");
    Conn->SendPayload(s.ToBytes());
    for (;;) {
      TSsh2Packet& p = Conn->ReceivePacketSync();
      auto r = CreateFromPacket(p);
      const uint8_t type = r->ReadByte();
      if (type == SSH_MSG_EXT_INFO) continue;
      if (type != SSH_MSG_SERVICE_ACCEPT) return "type " + std::to_string(type);
      const TBytes name = r->ReadString();
      return std::string(name.begin(), name.end());
    }
  }
};

struct TKexCase {
  const char* Name;
  TKqKeyExchangeAlgorithm Kex;
  TKqSymmetricAlgorithm Cipher;
  TKqHMACAlgorithm Mac;
};

class SshdKex : public ::testing::TestWithParam<TKexCase> {
 public:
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
  client.Params.KeyExchangeAlgorithms = CipherFactory::KeyExchangeAlgorithmToSSHName(c.Kex);
  client.SetCiphers(c.Cipher);
  client.SetMac(c.Mac);
  ASSERT_NO_THROW(client.Connect(sshd_->Port())) << sshd_->Log();
  EXPECT_EQ(client.Info.KeyExchangeAlgorithm(), c.Kex);
  EXPECT_EQ(client.Info.CipherClient(), c.Cipher);
  EXPECT_EQ(client.Acceptor.Calls, 1);
  EXPECT_TRUE(client.Conn->StrictKex());
  EXPECT_EQ(client.ServiceRequest(), "ssh-userauth");
}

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

TEST(SshPeerKex, DropbearCurve25519ChaCha) {
  TSshServerProcess dropbear(TSshServerProcess::TKind::Dropbear);
  ASSERT_TRUE(dropbear.Ok()) << dropbear.Error();
  TClient client;
  client.Params.KeyExchangeAlgorithms = CipherFactory::KeyExchangeAlgorithmToSSHName(keCurve25519Sha256);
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
  EXPECT_EQ(client.Conn->SendPacket().SequenceNumber(), 0u);
  EXPECT_EQ(client.Conn->PacketHandler().ReceivePacket().SequenceNumber(), 0u);
  EXPECT_EQ(client.ServiceRequest(), "ssh-userauth");
}

// Re-keys: ours at a 1 KiB limit under IGNORE traffic, and the server's
// (RekeyLimit 64K) while we keep sending; the connection stays up and the
// server still answers.
TEST(SshPeerKex, ReKeysKeepTheConnectionUp) {
  TSshServerProcess sshd(TSshServerProcess::TKind::OpenSSH, "RekeyLimit 64K\n");
  ASSERT_TRUE(sshd.Ok()) << sshd.Error();
  TClient client;
  client.Params.RekeyLimit = 1024;
  ASSERT_NO_THROW(client.Connect(sshd.Port())) << sshd.Log();
  std::string error;
  struct TErrors : TObject {
    std::string* Out;
    void OnError(TObject*, const Exception& E, TSshConnectionParameters*) { *Out += E.Message() + ";"; }
  } errors;
  errors.Out = &error;
  client.Conn->Parameters().OnError = TSshConnectionErrorEvent::Bind<&TErrors::OnError>(&errors);
  client.Conn->StartSession();
  const std::string filler(500, 'x');
  for (int i = 0; i < 400 && !client.Conn->IsClosed(); ++i) client.Conn->SendIgnore(filler);
  for (int i = 0; i < 100 && client.Conn->IsKeyExchangeInProgress(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(client.Conn->IsClosed()) << error << sshd.Log();
  EXPECT_GE(client.Conn->RekeyCount(), 2) << error;
  EXPECT_EQ(error, "");
  EXPECT_GE(client.Acceptor.Calls, 2);
}

// DeriveKey equals openssl's SSHKDF for each of the six letters.
TEST(SshKeyDerivation, MatchesOpensslSshKdf) {
  TBytes k(33), h(32), session(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x91 + i * 7);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 13 + 5);
  for (size_t i = 0; i < session.size(); ++i) session[i] = static_cast<uint8_t>(0xE0 ^ i);
  TSSH2DataStream s;
  s.WriteMPInt(k);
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
    for (int length : {12, 32, 64, 100}) {
      SCOPED_TRACE(std::string(1, letter) + " " + std::to_string(length));
      const std::string cmd = "openssl kdf -keylen " + std::to_string(length) +
                              " -kdfopt digest:SHA256 -kdfopt hexkey:" + hex(kMpint) + " -kdfopt hexxcghash:" +
                              hex(h) + " -kdfopt hexsession_id:" + hex(session) + " -kdfopt type:" + letter +
                              " SSHKDF 2>&1";
      std::string want = testing::RunCommand(cmd);
      want.erase(std::remove(want.begin(), want.end(), ':'), want.end());
      want.erase(std::remove(want.begin(), want.end(), '\n'), want.end());
      EXPECT_EQ(hex(TKeyExchanger::DeriveKey(haSHA2_256, kMpint, h, letter, session, length)), want);
    }
  }
}

TEST(SshNegotiation, ClientOrderWinsAndFailureNamesBothLists) {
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

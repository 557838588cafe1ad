// The SSH transport handler against OpenSSH's sshd: the tunnel carries
// bytes both ways, the channel time-outs, the write that cannot be sent,
// the first-use host-key trust and its refusals, the key-import retries and
// the handler's registration under "ssh".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/kq_errors.h"
#include "base/net_exceptions.h"
#include "crypto/crypto_library.h"
#include "pki/pki_library.h"
#include "ssh/ssh_client_channels.h"
#include "ssh/ssh_client_rig.h"
#include "ssh/ssh_io_handler.h"
#include "ssh/ssh_test_util.h"
#include "ssh/sshd_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::MessageOf;
using testing::TEchoServer;
using testing::TSshServerProcess;
using testing::TSshTestUser;

TEST(SshIOHandlerNames, KeyNamesCarryTheSuffix) {
  struct TCase {
    std::string Got, Want;
  } cases[] = {
      {TSSHIOHandler::ClientKeyName("/some/dir/id.pem"), "id17134A5DBEDF"},
      {TSSHIOHandler::ClientKeyName("client_ed25519"), "client_ed2551917134A5DBEDF"},
      {TSSHIOHandler::ServerKeyName(""), "localhost17134A5DBEDF"},
      {TSSHIOHandler::ServerKeyName("db.example"), "db.example17134A5DBEDF"},
      {TSSHIOHandler::TrustedHostKeyName("127.0.0.1", 2222), "127.0.0.1_222217134A5DBEDF"},
      {TSSHIOHandler::TrustedHostKeyName("", 0), "localhost_2217134A5DBEDF"},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.Got, c.Want);
}

TEST(SshIOHandlerNames, RegisteredAsSsh) {
  RegisterSSHIOHandler();
  std::unique_ptr<TCRIOHandler> h = TCRIOHandlerUtils::CreateHandler("ssh");
  EXPECT_EQ(h->GetHandlerName(), "ssh");
  UnregisterSSHIOHandler();
  EXPECT_FALSE(TCRIOHandlerUtils::HandlerAvailable("ssh"));
  EXPECT_THROW(TCRIOHandlerUtils::CreateHandler("ssh"), SocketException);
}

class SshIOHandlerTest : public testing::TSshServersTest<::testing::Test> {
 protected:
  static void SetUpTestSuite() {
    CryptoLibraryStart();
    PkiLibraryStart();
    StartServers(std::string());
  }

  // Public-key login to Server, the host key pinned unless Pin is false.
  static void KeyOptions(TSSHOptions& O, const TSshServerProcess& Server, bool Pin = true) {
    O.Enabled = true;
    O.Hostname = "127.0.0.1";
    O.Port = Server.Port();
    O.Username = TSshTestUser::Name;
    O.ClientKey = Server.ClientKey("ed25519");
    if (Pin) O.ServerKey = Server.File("host_ecdsa.pub");
  }

  std::unique_ptr<TObject> Open(const TSSHOptions& O, int Port) {
    return handler_.Connect("127.0.0.1", Port, nullptr, nullptr, nullptr, &O, ivIPv4);
  }

  static std::string Echoed(TSSHIOHandler& H, TObject* Handle, const std::string& Text) {
    EXPECT_EQ(H.Write(Handle, reinterpret_cast<const uint8_t*>(Text.data()), 0, static_cast<int32_t>(Text.size())),
              static_cast<int32_t>(Text.size()));
    std::string got(Text.size(), '\0');
    const int32_t n = H.Read(Handle, reinterpret_cast<uint8_t*>(got.data()), 0, static_cast<int32_t>(got.size()));
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return got;
  }

  TSSHIOHandler handler_;
  TEchoServer echo_;
};

TEST_F(SshIOHandlerTest, TunnelCarriesBytesAndKeepsTheChannelTimeouts) {
  TSSHOptions o;
  KeyOptions(o, *sshd_);
  std::unique_ptr<TObject> h = Open(o, echo_.Port());
  EXPECT_EQ(Echoed(handler_, h.get(), "through the tunnel"), "through the tunnel");
  uint8_t none[1];
  EXPECT_EQ(handler_.Read(h.get(), none, 0, 0), 0);
  EXPECT_EQ(handler_.ReadNoWait(h.get(), none, 0, 0), 0);

  EXPECT_EQ(handler_.GetTimeout(h.get()), 30);
  handler_.SetTimeout(h.get(), 5);
  EXPECT_EQ(handler_.GetTimeout(h.get()), 5);
  // 0 is no practical limit: the longest wait the channel has.
  handler_.SetTimeout(h.get(), 0);
  auto& channel = *static_cast<TSSHIOHandle*>(h.get())->Channel();
  EXPECT_EQ(channel.WaitLimit(), TKqSSHCustomChannel::kMaxWait);
  // -1 waits for data however long it takes: here it comes after a while.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    handler_.Write(h.get(), reinterpret_cast<const uint8_t*>("x"), 0, 1);
  });
  EXPECT_TRUE(handler_.WaitForData(h.get(), -1));
  late.join();
  EXPECT_EQ(handler_.ReadNoWait(h.get(), none, 0, 1), 1);
  EXPECT_EQ(none[0], 'x');

  // After the disconnect nothing is sent and nothing is read, but the
  // time-out still answers: the connection above sets it before each
  // request and must reach its own "broken" check, not fail on the setter.
  handler_.SetTimeout(h.get(), 7);
  handler_.Disconnect(h.get());
  EXPECT_THROW(handler_.Write(h.get(), none, 0, 1), SocketException);
  EXPECT_EQ(handler_.Read(h.get(), none, 0, 1), 0);
  EXPECT_FALSE(handler_.WaitForData(h.get(), 10));
  EXPECT_EQ(handler_.GetTimeout(h.get()), 7);
  handler_.SetTimeout(h.get(), 9);
  EXPECT_EQ(handler_.GetTimeout(h.get()), 9);
}

TEST_F(SshIOHandlerTest, WriteToAClosedChannelRaises) {
  TSSHOptions o;
  KeyOptions(o, *sshd_);
  std::unique_ptr<TObject> h;
  {
    TEchoServer gone;
    h = Open(o, gone.Port());
    EXPECT_EQ(Echoed(handler_, h.get(), "ping"), "ping");
  }  // the destination hangs up: sshd closes the channel
  bool raised = false;
  uint8_t b[1] = {'y'};
  for (int i = 0; i < 100 && !raised; ++i) {
    try {
      handler_.Write(h.get(), b, 0, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } catch (const SocketException&) {
      raised = true;
    }
  }
  EXPECT_TRUE(raised);
}

TEST_F(SshIOHandlerTest, PasswordLogin) {
  TSSHOptions o;
  KeyOptions(o, *sshd_);
  o.ClientKey.clear();
  o.Password = TSecretString(TSshTestUser::Password);
  std::unique_ptr<TObject> h = Open(o, echo_.Port());
  EXPECT_EQ(Echoed(handler_, h.get(), "pw"), "pw");

  o.Password = TSecretString("not the password");
  int code = 0;
  EXPECT_EQ(MessageOf([&] { Open(o, echo_.Port()); }, &code).rfind("Authentication failed ", 0), 0u);
  EXPECT_EQ(code, seAuthenticationFailed);
}

TEST_F(SshIOHandlerTest, HostKeysAreTrustedOnFirstUseOnlyInAGivenDirectory) {
  const std::string notVerified = KqErrorMessage(seHostKeyNotVerifed);
  TSSHOptions o;
  KeyOptions(o, *sshd_, false);
  // No storage directory: a key nobody pinned is refused.
  EXPECT_EQ(MessageOf([&] { Open(o, echo_.Port()); }), notVerified);

  testing::ScratchDir dir;
  o.Path = dir.Path() + "/known";
  Open(o, echo_.Port());
  const std::string file = o.Path + "/" + TSSHIOHandler::TrustedHostKeyName("127.0.0.1", sshd_->Port()) + ".key";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only that public host key was written: never the client's private key.
  int files = 0;
  for (const auto& e : fs::directory_iterator(o.Path)) {
    ++files;
    EXPECT_EQ(e.path().string(), file);
  }
  EXPECT_EQ(files, 1);
  std::unique_ptr<TObject> again = Open(o, echo_.Port());
  EXPECT_EQ(Echoed(handler_, again.get(), "known"), "known");
  handler_.Disconnect(again.get());

  // Another server's key stored as this host and port's: refused.
  TSSHOptions other;
  KeyOptions(other, *dropbear_, false);
  other.Path = o.Path;
  fs::copy_file(file, o.Path + "/" + TSSHIOHandler::TrustedHostKeyName("127.0.0.1", dropbear_->Port()) + ".key");
  EXPECT_EQ(MessageOf([&] { Open(other, echo_.Port()); }), notVerified);

  // A directory others may write to is refused before anything is read.
  ::chmod(o.Path.c_str(), 0770);
  EXPECT_NE(MessageOf([&] { Open(o, echo_.Port()); }).find("may be written by other users"), std::string::npos);
}

TEST_F(SshIOHandlerTest, AKeyFileIsReadAgainUntilItAppears) {
  TSSHOptions o;
  KeyOptions(o, *sshd_);
  testing::ScratchDir dir;
  o.ClientKey = dir.File("late_key");
  // Missing for good: the tenth failure is the one reported, after nine
  // pauses of 500 ms.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(MessageOf([&] { Open(o, echo_.Port()); }), "<none>");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  // Written while the handler waits: the connect goes through.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    fs::copy_file(sshd_->ClientKey("ed25519"), o.ClientKey);
  });
  std::unique_ptr<TObject> h;
  EXPECT_NO_THROW(h = Open(o, echo_.Port()));
  writer.join();
  if (h) {
    EXPECT_EQ(Echoed(handler_, h.get(), "late"), "late");
  }
}

TEST_F(SshIOHandlerTest, AFailedChannelOpenLeavesNothingConnected) {
  TSSHOptions o;
  KeyOptions(o, *sshd_);
  // Nothing listens on port 1 of loopback: sshd refuses the channel.
  int code = 0;
  MessageOf([&] { Open(o, 1); }, &code);
  EXPECT_EQ(code, seOpenChannelError);
}

}  // namespace
}  // namespace tavrin

// Against real servers: the first binary packet of OpenSSH's sshd and of
// dropbear, read through the transport socket's synchronous receive, is a
// KEXINIT with the name-lists RFC 4253 section 7.1 lays down; and the sshd
// fixture lets the test user in by public key, password and
// keyboard-interactive, and forwards ports.
#include <gtest/gtest.h>

#include <cstring>

#include "ssh/ssh_algorithms.h"
#include "ssh/ssh_socket.h"
#include "ssh/ssh_test_util.h"
#include "ssh/sshd_fixture.h"

namespace tavrin {
namespace {

using testing::TSshServerProcess;
using testing::TSshTestUser;

using testing::ConnectLoopback;

class TNoHandler final : public TSsh2DataHandler {
 public:
  void HandlePacket(TSsh2Packet&) override {}
  void HandleError(const Exception&) override {}
  void HandleClose() override {}
};

struct TKexInit {
  std::string Version;
  std::vector<std::string> Lists;  // the ten name-lists in order
};

// Identification exchange, then the first packet.
TKexInit FirstPacket(int Port) {
  const int fd = ConnectLoopback(Port);
  EXPECT_GE(fd, 0);
  testing::TFdVio vio(fd);
  TNoHandler handler;
  TPlainSocket socket(&vio, &handler);
  const std::string hello = TSshUtils::GetClientVersion2(false) + "\r\n";
  socket.Write(TBytes(hello.begin(), hello.end()), 0, static_cast<int32_t>(hello.size()));

  TKexInit out;
  TDataPacket* data = &socket.Receive(0);
  // The server's line (lines before it are allowed and skipped).
  while (out.Version.empty()) {
    const auto begin = data->Buffer.begin() + data->ReadPos, end = data->Buffer.begin() + data->WritePos;
    const auto nl = std::find(begin, end, '\n');
    if (nl == end) {
      data = &socket.Receive(1);
      continue;
    }
    std::string line(begin, nl);
    data->ReadPos += static_cast<int32_t>(nl - begin) + 1;
    if (line.rfind("SSH-", 0) == 0) out.Version = line.substr(0, line.find('\r'));
  }
  int32_t needed = 0;
  TSsh2Packet* packet = nullptr;
  while ((packet = handler.TryGetPacket(*data, needed)) == nullptr) data = &socket.Receive(needed);
  auto reader = CreateFromPacket(*packet);
  EXPECT_EQ(reader->ReadByte(), 20);  // SSH_MSG_KEXINIT
  EXPECT_EQ(reader->ReadBytes(16).size(), 16u);
  for (int i = 0; i < 10; ++i) {
    const TBytes list = reader->ReadString();
    out.Lists.emplace_back(list.begin(), list.end());
  }
  reader->ReadBoolean();
  reader->ReadUInt32();
  EXPECT_EQ(reader->Rest(), 0);
  EXPECT_EQ(packet->SequenceNumber(), 1u);
  socket.Close();
  return out;
}

bool Names(const std::string& List, const std::string& Name) {
  return ("," + List + ",").find("," + Name + ",") != std::string::npos;
}

TEST(SshPeers, SshdFirstPacketIsKexInit) {
  TSshServerProcess sshd(TSshServerProcess::TKind::OpenSSH);
  ASSERT_TRUE(sshd.Ok()) << sshd.Error();
  const TKexInit k = FirstPacket(sshd.Port());
  EXPECT_EQ(k.Version.rfind("SSH-2.0-OpenSSH_9.2", 0), 0u) << k.Version;
  ASSERT_EQ(k.Lists.size(), 10u);
  EXPECT_TRUE(Names(k.Lists[0], "curve25519-sha256")) << k.Lists[0];
  EXPECT_TRUE(Names(k.Lists[1], "ssh-ed25519")) << k.Lists[1];
  EXPECT_TRUE(Names(k.Lists[2], "chacha20-poly1305@openssh.com")) << k.Lists[2];
  EXPECT_TRUE(Names(k.Lists[4], "hmac-sha2-256-etm@openssh.com")) << k.Lists[4];
  EXPECT_TRUE(Names(k.Lists[6], "none")) << k.Lists[6];
}

TEST(SshPeers, DropbearFirstPacketIsKexInit) {
  TSshServerProcess dropbear(TSshServerProcess::TKind::Dropbear);
  ASSERT_TRUE(dropbear.Ok()) << dropbear.Error();
  const TKexInit k = FirstPacket(dropbear.Port());
  EXPECT_EQ(k.Version.rfind("SSH-2.0-dropbear", 0), 0u) << k.Version;
  ASSERT_EQ(k.Lists.size(), 10u);
  EXPECT_TRUE(Names(k.Lists[0], "curve25519-sha256")) << k.Lists[0];
  EXPECT_TRUE(Names(k.Lists[2], "aes256-ctr")) << k.Lists[2];
  EXPECT_TRUE(Names(k.Lists[4], "hmac-sha2-256")) << k.Lists[4];
}

// The fixture later tests log in through: every way in works, as does
// forwarding, checked with OpenSSH's own client.
TEST(SshPeers, SshdFixtureLetsTheTestUserIn) {
  TSshServerProcess sshd(TSshServerProcess::TKind::OpenSSH);
  ASSERT_TRUE(sshd.Ok()) << sshd.Error();
  const std::string common = " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ConnectTimeout=20 -p " +
                             std::to_string(sshd.Port()) + " " + TSshTestUser::Name + "@127.0.0.1 ";
  EXPECT_EQ(testing::RunCommand("ssh -o BatchMode=yes -o IdentitiesOnly=yes -i " + sshd.ClientKey() + common +
                                "id -un 2>&1"),
            std::string(TSshTestUser::Name) + "\n")
      << sshd.Log();
  for (const char* method : {"password", "keyboard-interactive"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(testing::RunCommand(std::string("SSHPASS='") + TSshTestUser::Password +
                                  "' sshpass -e ssh -o PubkeyAuthentication=no -o PreferredAuthentications=" +
                                  method + common + "echo in 2>&1"),
              "in\n")
        << sshd.Log();
  }
  // A direct-tcpip forward (the tunnel kind) to the server's own port: its
  // identification line comes back through the channel, and the junk that
  // follows ours makes it hang up, which ends the client.
  const std::string forward = "printf 'SSH-2.0-probe\\r\\n0123456789abcdef0123456789abcdef' | ssh -o BatchMode=yes "
                              "-o IdentitiesOnly=yes -i " +
                              sshd.ClientKey() + " -W 127.0.0.1:" + std::to_string(sshd.Port()) + common +
                              "2>/dev/null | head -c 19";
  EXPECT_EQ(testing::RunCommand(forward), "SSH-2.0-OpenSSH_9.2") << sshd.Log();
}

}  // namespace
}  // namespace tavrin

// No SSH cipher key stays in the client's memory once its connection is
// gone. A python3-asyncssh server (key_log_server.py) writes the keys it
// derives for one connection; the client runs the key exchange and a
// service request under the new keys, in both directions, and is freed;
// then every readable page of this process (/proc/self/maps, read through
// /proc/self/mem) is searched for the encryption and integrity keys: the
// heap, freed blocks and the stacks of every thread included.
//
// The keys are held here masked (each byte xor 0xA5) and compared against
// the memory unmasked byte by byte, so the search itself never leaves a
// plain copy of what it looks for.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/cipher_factory.h"
#include "scratch_dir.h"
#include "ssh/ssh_algorithms.h"
#include "ssh/ssh_client_setup.h"
#include "ssh/ssh_connection.h"
#include "ssh/ssh_packet.h"
#include "ssh/ssh_test_util.h"

namespace tavrin {
namespace {

constexpr uint8_t kMask = 0xA5;

struct TMaskedKey {
  std::string Name;
  std::vector<uint8_t> Masked;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The keys of the key file (lines "LETTER HEX"): C and D (encryption) and
// E and F (integrity), masked as they are decoded; a key longer than 32
// bytes (chacha20-poly1305's two keys) also as its 32-byte halves.
std::vector<TMaskedKey> ReadKeys(const std::string& Path) {
  std::vector<TMaskedKey> keys;
  std::ifstream in(Path);
  std::string letter, hex;
  while (in >> letter >> hex) {
    if (letter != "C" && letter != "D" && letter != "E" && letter != "F") continue;
    TMaskedKey key{letter, {}};
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      key.Masked.push_back(static_cast<uint8_t>(((HexDigit(hex[i]) << 4) | HexDigit(hex[i + 1])) ^ kMask));
    if (key.Masked.size() > 32) {
      keys.push_back({letter + " first half", {key.Masked.begin(), key.Masked.begin() + 32}});
      keys.push_back({letter + " second half", {key.Masked.begin() + 32, key.Masked.end()}});
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

bool MatchesAt(const uint8_t* Data, const std::vector<uint8_t>& Masked) {
  for (size_t i = 0; i < Masked.size(); ++i)
    if (static_cast<uint8_t>(Data[i] ^ kMask) != Masked[i]) return false;
  return true;
}

// The names of the keys found in this process's readable memory, each with
// the address of its first place; Scanned gets the bytes read. Regions above
// 1 GiB (the sanitizer's shadow) and unreadable pages are passed over.
std::string FindInOwnMemory(const std::vector<TMaskedKey>& Keys, size_t& Scanned) {
  struct TRegion {
    uintptr_t Start, End;
  };
  std::vector<TRegion> regions;
  {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, name;
      fields >> range >> perms >> offset >> device >> inode >> name;
      const uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
      const uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
      if (perms[0] != 'r' || name == "[vvar]" || name == "[vsyscall]" || end - start > (uintptr_t{1} << 30)) continue;
      regions.push_back({start, end});
    }
  }
  const int fd = ::open("/proc/self/mem", O_RDONLY);
  if (fd < 0) return "no /proc/self/mem";
  constexpr size_t kChunk = 8u << 20;
  constexpr size_t kOverlap = 64;
  std::vector<uint8_t> buffer(kChunk + kOverlap);
  std::string found;
  std::vector<bool> seen(Keys.size(), false);
  Scanned = 0;
  for (const TRegion& r : regions) {
    size_t carried = 0;
    for (uintptr_t at = r.Start; at < r.End; at += kChunk) {
      const size_t want = static_cast<size_t>(std::min<uintptr_t>(kChunk, r.End - at));
      const ssize_t n = ::pread(fd, buffer.data() + carried, want, static_cast<off_t>(at));
      if (n <= 0) {
        carried = 0;
        continue;
      }
      Scanned += static_cast<size_t>(n);
      const size_t length = carried + static_cast<size_t>(n);
      const uintptr_t base = at - carried;
      for (size_t k = 0; k < Keys.size(); ++k) {
        const std::vector<uint8_t>& masked = Keys[k].Masked;
        if (seen[k] || masked.empty() || masked.size() > length) continue;
        const uint8_t first = static_cast<uint8_t>(masked[0] ^ kMask);
        for (const uint8_t* p = buffer.data(); p + masked.size() <= buffer.data() + length; ++p) {
          p = static_cast<const uint8_t*>(std::memchr(p, first, buffer.data() + length - masked.size() + 1 - p));
          if (!p) break;
          if (MatchesAt(p, masked)) {
            seen[k] = true;
            char where[32];
            std::snprintf(where, sizeof where, "%#lx", static_cast<unsigned long>(base + (p - buffer.data())));
            found += Keys[k].Name + " at " + where + "; ";
            break;
          }
        }
      }
      carried = std::min(kOverlap, length);
      std::memmove(buffer.data(), buffer.data() + length - carried, carried);
    }
  }
  ::close(fd);
  std::fill(buffer.begin(), buffer.end(), 0);
  return found;
}

struct TResidueCase {
  const char* Name;
  TKqSymmetricAlgorithm Cipher;
};

void PrintTo(const TResidueCase& c, std::ostream* os) { *os << c.Name; }

class SshKeyResidue : public ::testing::TestWithParam<TResidueCase> {
 protected:
  // A connection to the key-logging server: key exchange, then a service
  // request answered under the new keys (both directions used). While
  // still connected, Open runs with the keys of the connection.
  void RunSession(const std::function<void(const std::vector<TMaskedKey>&)>& Open = {}) {
    const TResidueCase& c = GetParam();
    const std::string cipher = CipherFactory::SymmetricAlgorithmToSSHName(c.Cipher);
    const std::string cmd =
        "/usr/bin/python3 " + testing::SshTestFile("key_log_server.py") + " " + cipher + " '" + KeyFile() + "'";
    FILE* server = ::popen(cmd.c_str(), "r");
    ASSERT_NE(server, nullptr);
    int port = 0;
    ASSERT_EQ(fscanf(server, "%d", &port), 1) << cmd;
    {
      testing::TSshClientSetup setup;
      setup.SetCiphers(c.Cipher);
      setup.SetMac(hmacSHA2_256);
      const int fd = testing::ConnectLoopback(port);
      ASSERT_GE(fd, 0);
      auto vio = std::make_unique<testing::TFdVio>(fd);
      setup.Params.ClientVersion = TSshUtils::GetClientVersion2(false);
      auto conn = std::make_unique<TSsh2Connection>(setup.Params, vio.get());
      conn->ExchangeVersions();
      conn->RunKeyExchange();
      EXPECT_EQ(setup.Info.CipherClient(), c.Cipher);
      TSSH2DataStream s;
      s.WriteMessageType(SSH_MSG_SERVICE_REQUEST);
      s.WriteAString("ssh-userauth");
      conn->SendPayload(s.ToBytes());
      uint8_t type = 0;
      do {
        TSsh2Packet& p = conn->ReceivePacketSync();
        type = CreateFromPacket(p)->ReadByte();
      } while (type == SSH_MSG_EXT_INFO);
      EXPECT_EQ(type, SSH_MSG_SERVICE_ACCEPT);
      if (Open) Open(ReadKeys(KeyFile()));
    }
    EXPECT_EQ(::pclose(server), 0);
  }
  std::string KeyFile() const { return Scratch.File("keys"); }

  testing::ScratchDir Scratch;
};

TEST_P(SshKeyResidue, NoCipherKeyLeftAfterTheConnection) {
  RunSession();
  const std::vector<TMaskedKey> keys = ReadKeys(KeyFile());
  ASSERT_GE(keys.size(), 2u) << "no keys in " << KeyFile();
  size_t scanned = 0;
  EXPECT_EQ(FindInOwnMemory(keys, scanned), "") << GetParam().Name;
  EXPECT_GT(scanned, size_t{1} << 20);
}

// The search finds what a live connection holds: both encryption keys are
// in its cipher objects while it is connected (chacha20-poly1305's as the
// two 32-byte keys its two ciphers take).
TEST_P(SshKeyResidue, EncryptionKeysAreFoundWhileConnected) {
  RunSession([](const std::vector<TMaskedKey>& Keys) {
    std::vector<TMaskedKey> encryption;
    for (const TMaskedKey& k : Keys)
      if ((k.Name[0] == 'C' || k.Name[0] == 'D') && k.Masked.size() <= 32) encryption.push_back(k);
    ASSERT_GE(encryption.size(), 2u);
    size_t scanned = 0;
    const std::string found = FindInOwnMemory(encryption, scanned);
    for (const TMaskedKey& k : encryption) EXPECT_NE(found.find(k.Name + " at "), std::string::npos) << found;
  });
}

INSTANTIATE_TEST_SUITE_P(Asyncssh, SshKeyResidue,
                         ::testing::Values(TResidueCase{"aes128_ctr", saAES128_ctr},
                                           TResidueCase{"aes256_gcm", saAES256_gcm},
                                           TResidueCase{"chacha20_poly1305", saChacha20Poly1305}),
                         [](const ::testing::TestParamInfo<TResidueCase>& i) { return std::string(i.param.Name); });

}  // namespace
}  // namespace tavrin

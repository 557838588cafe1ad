// Algorithm preference lists, their name-lists against what OpenSSH 9.2
// knows (ssh -Q), the legacy switch, the re-key limit parser under a
// decimal-comma locale, the connection parameters and their key slots, the
// identification lines, and the session records.
#include <gtest/gtest.h>

#include <clocale>
#include <set>
#include <sstream>

#include "base/base64.h"
#include "pki/keys/kq_key.h"
#include "ssh/ssh_algorithms.h"
#include "ssh/ssh_connection_parameters.h"
#include "ssh/ssh_session_info.h"
#include "ssh/ssh_test_util.h"

namespace tavrin {
namespace {

using testing::MessageOf;

// The list lives in a unique_ptr. Where a test writes *Defaults<T>() inside a call, that temporary
// lasts until the whole expression ends, so the reference passed on stays valid for the call but
// must not be stored.
template <class TList>
std::unique_ptr<TList> Defaults() {
  auto l = std::make_unique<TList>();
  l->SetDefaults();
  return l;
}

// An empty string gives an empty vector, and a trailing comma adds no item, but a doubled comma
// yields an empty name: "a,,b" gives "a", "" and "b".
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

TEST(SshAlgorithms, DefaultNameLists) {
  EXPECT_EQ(GetSSHNameList(*Defaults<TKqSSHCiphers>()),
            "aes256-ctr,aes192-ctr,aes128-ctr,aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
            "chacha20-poly1305@openssh.com");
  EXPECT_EQ(GetSSHNameList(*Defaults<TKqSSHHMacAlgorithms>()),
            "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512");
  EXPECT_EQ(GetSSHNameList(*Defaults<TKqSSHKeyExchangeAlgorithms>()),
            "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp521,ecdh-sha2-nistp384,"
            "ecdh-sha2-nistp256,diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,"
            "diffie-hellman-group18-sha512,diffie-hellman-group14-sha256");
  const auto hostKeys = Defaults<TKqSSHHostKeyAlgorithms>();
  ASSERT_TRUE(hostKeys);
  EXPECT_EQ(GetSSHHostKeyNameList(*hostKeys, false),
            "rsa-sha2-256,rsa-sha2-512,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,ssh-ed25519");
  // SHA-1 RSA signatures only when legacy algorithms are asked for.
  EXPECT_EQ(GetSSHHostKeyNameList(*hostKeys, true),
            "rsa-sha2-256,rsa-sha2-512,ssh-rsa,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
            "ssh-ed25519");
  // A list on which SetDefaults was never called renders as an empty string; the defaults are not
  // filled in on demand.
  EXPECT_EQ(GetSSHHostKeyNameList(TKqSSHHostKeyAlgorithms(), false), "");
  TSshConnectionParameters params;
  EXPECT_FALSE(params.LegacyAlgorithms);
}

// The check runs one way: each default name must appear in the client's output, while names that
// only the client knows are ignored. It needs an ssh program on the path.
TEST(SshAlgorithms, EveryDefaultNameIsKnownToOpenSsh) {
  const struct {
    const char* Query;
    std::string Names;
  } kLists[] = {
      {"cipher", GetSSHNameList(*Defaults<TKqSSHCiphers>())},
      {"mac", GetSSHNameList(*Defaults<TKqSSHHMacAlgorithms>())},
      {"kex", GetSSHNameList(*Defaults<TKqSSHKeyExchangeAlgorithms>())},
      {"sig", GetSSHHostKeyNameList(*Defaults<TKqSSHHostKeyAlgorithms>(), false)},
  };
  for (const auto& list : kLists) {
    SCOPED_TRACE(list.Query);
    const std::string out = testing::RunCommand(std::string("ssh -Q ") + list.Query);
    std::set<std::string> known;
    std::stringstream in(out);
    for (std::string line; std::getline(in, line);) known.insert(line);
    // ASSERT leaves the test here, so a missing client is reported once with its hint instead of
    // as one failure for each name.
    ASSERT_FALSE(known.empty()) << "ssh -Q gave nothing (openssh-client)";
    for (const std::string& name : Split(list.Names)) EXPECT_TRUE(known.count(name)) << name;
  }
}

TEST(SshAlgorithms, ListsEditAndCompare) {
  TKqSSHCiphers ciphers;
  ciphers.SetDefaults();
  EXPECT_TRUE(ciphers.IsDefault());
  // aes256-ctr is already the first default. The second Add is kept as a duplicate, which is why
  // the front and back names below are equal and why the list no longer counts as default.
  ciphers.Add(saAES256_ctr);
  EXPECT_FALSE(ciphers.IsDefault());
  const auto names = Split(GetSSHNameList(ciphers));
  EXPECT_EQ(names.front(), "aes256-ctr");
  EXPECT_EQ(names.back(), "aes256-ctr");

  // Older algorithms stay settable.
  ciphers.SetAsString(" 3des-cbc , aes128-cbc,blowfish-cbc");
  // SetAsString replaces the seven entries held so far (six defaults and the duplicate) and drops
  // the blanks around names. ASSERT guards the Items(0) access that follows.
  ASSERT_EQ(ciphers.Count(), 3);
  EXPECT_EQ(ciphers.Items(0)->GetAlgorithm(), saTripleDES_cbc);
  TKqSSHHMacAlgorithms macs;
  macs.SetAsString("hmac-sha1,hmac-md5");
  EXPECT_EQ(macs.Items(1)->GetAlgorithm(), hmacMD5);
  TKqSSHKeyExchangeAlgorithms kex;
  kex.SetAsString("diffie-hellman-group1-sha1");
  EXPECT_EQ(kex.Items(0)->GetAlgorithm(), keDHGroup1Sha1);
  TKqSSHHostKeyAlgorithms hostKeys;
  hostKeys.SetAsString("ssh-dss");
  // ssh-dss set by hand is listed even with the legacy flag false, unlike the ssh-rsa entry of the
  // default list.
  EXPECT_EQ(GetSSHHostKeyNameList(hostKeys, false), "ssh-dss");

  int code = 0;
  // MessageOf leaves the code at 0 when nothing is raised and sets -1 for an exception that is not
  // an EKqError, so comparing the code also proves the kind of exception.
  MessageOf([&] { kex.SetAsString("curve448-sha512"); }, &code);
  EXPECT_EQ(code, seInvalidKeyExchangeAlgorithm);

  // Assign copies item by item.
  TKqSSHCiphers copy;
  copy.Assign(&ciphers);
  EXPECT_EQ(copy.GetAsString(), ciphers.GetAsString());
}

TEST(SshUtils, ClientVersions) {
  EXPECT_EQ(TSshUtils::GetClientVersion2(false), "SSH-2.0-Korvex_10.5");
  EXPECT_EQ(TSshUtils::GetClientVersion2(true), "SSH-1.5-Korvex-1.0");
  EXPECT_EQ(TSshUtils::GetClientVersion1(false), TSshUtils::GetClientVersion2(false));
}

// Switches the process to the decimal-comma locale for its lifetime.
class GermanLocale {
 public:
  // A null locale only queries the current one. The name is copied into a string before the
  // switch, because a later setlocale call may overwrite the buffer it returned.
  GermanLocale() : saved_(std::setlocale(LC_ALL, nullptr)) { ok_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr; }
  // The locale belongs to the whole process, so it is put back even when an ASSERT ends the test
  // early; otherwise later tests would run with decimal commas.
  ~GermanLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  // The separator is checked as well as the switch itself, since with a decimal point in force the
  // parser test would pass without proving anything.
  bool Ok() const { return ok_ && std::string(std::localeconv()->decimal_point) == ","; }

 private:
  std::string saved_;
  bool ok_ = false;
};

TEST(SshUtils, RekeyLimitIsReadTheSameInEveryLocale) {
  GermanLocale german;
  ASSERT_TRUE(german.Ok()) << "no de_DE.UTF-8 locale (tools/setup.sh generates it)";
  // Kept is the text after the call, as the parser takes its argument by reference and may rewrite
  // it: "2MB" becomes "2M", while " 3 M" keeps its blanks. A number without a suffix counts in
  // units of 1024 bytes, so "100" gives 102400 and "1.5" gives 1536.
  const struct {
    const char* Text;
    int64_t Bytes;
    const char* Kept;
  } kCases[] = {
      {"2M", 2097152, "2M"},       {"0.5G", 536870912, "0.5G"}, {"100", 102400, "100"},
      {"", 0, ""},                 {"1K", 1024, "1K"},          {" 3 M", 3145728, " 3 M"},
      {"2MB", 2097152, "2M"},      {"0.5K", 512, "0.5K"},       {"1.5", 1536, "1.5"},
      {"0.0009765625K", 1, "0.0009765625K"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Text);
    std::string text = c.Text;
    EXPECT_EQ(TSshUtils::ParseRekeyLimit(text), c.Bytes);
    EXPECT_EQ(text, c.Kept);
  }
  // Ties go to the even neighbour: 0.5 and 1.5 bytes.
  std::string half = "0.00048828125K", threeHalves = "0.00146484375K";
  // The two texts are exactly 1/2048 and 3/2048, so times 1024 they are true ties with no binary
  // rounding error. Rounding halves up would give 1 for the first, and truncating would give 1 for
  // the second.
  EXPECT_EQ(TSshUtils::ParseRekeyLimit(half), 0);
  EXPECT_EQ(TSshUtils::ParseRekeyLimit(threeHalves), 2);
  // The comma is refused although it is the decimal sign of the active locale. 1e400 exceeds the
  // range of a double, and 99999999999G is about 1.07e20 bytes, beyond the int64_t maximum of
  // about 9.2e18.
  for (const char* bad : {"1MG", "1,5M", "M", "abc", "1e400G", "99999999999G"}) {
    SCOPED_TRACE(bad);
    std::string text = bad;
    EXPECT_NE(MessageOf([&] { TSshUtils::ParseRekeyLimit(text); }), "<none>");
  }
}

// A Ready public key of the given type made by ssh-keygen.
std::unique_ptr<TKqKey> KeygenKey(const char* Type, const std::string& Name) {
  testing::ScratchDir dir;
  // The empty passphrase given with -N keeps ssh-keygen from prompting, which would stall an
  // unattended run.
  testing::RunCommand(std::string("ssh-keygen -q -t ") + Type + " -N '' -f " + dir.File("k") + " >/dev/null 2>&1");
  // A .pub line holds the type, the base64 blob and a comment, separated by blanks. Only the
  // second field is wanted, and its line end is trimmed before decoding.
  std::string pub = testing::RunCommand("cut -d' ' -f2 " + dir.File("k.pub"));
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();
  auto key = std::make_unique<TKqKey>();
  key->SetItemName(Name);
  key->ImportSSHPublicKey(TBase64::DecodeText(pub));
  return key;
}

TEST(SshConnectionParameters, KeysByAlgorithm) {
  TSshConnectionParameters params;
  auto ed = KeygenKey("ed25519", "edkey");
  auto rsa = KeygenKey("rsa", "rsakey");
  // Ed25519 keys go into the aaEC slot. The parameters are given raw pointers and hand the same
  // ones back, while the unique_ptrs here keep ownership.
  params.SetKeyByAlgorithm(aaEC, ed.get());
  params.SetKeyByAlgorithm(aaRSA, rsa.get());
  EXPECT_EQ(params.GetKeyByAlgorithm(aaEC), ed.get());
  EXPECT_EQ(params.GetKeyByAlgorithm(aaRSA), rsa.get());
  EXPECT_EQ(params.GetKeyByAlgorithm(aaDSA), nullptr);
  int code = 0;
  // The slot's algorithm must match the key's. The error names the key by the item name set in
  // KeygenKey and the expected algorithm by its SSH name.
  EXPECT_EQ(MessageOf([&] { params.SetKeyByAlgorithm(aaRSA, ed.get()); }, &code), "Algorithm of key edkey is not ssh-rsa");
  EXPECT_EQ(code, seBadKeyAlgorithm);
  EXPECT_EQ(MessageOf([&] { params.SetKeyByAlgorithm(aaDSA, rsa.get()); }), "Algorithm of key rsakey is not ssh-dss");
  // A refused key leaves the slot's previous key in place.
  EXPECT_EQ(params.GetKeyByAlgorithm(aaRSA), rsa.get());
  // A key that is not Ready and has no storage to be read from.
  TKqKey empty;
  EXPECT_NE(MessageOf([&] { params.SetKeyByAlgorithm(aaRSA, &empty); }), "<none>");
  // Null skips the algorithm check and clears the slot.
  params.SetKeyByAlgorithm(aaRSA, nullptr);
  EXPECT_EQ(params.GetKeyByAlgorithm(aaRSA), nullptr);

  // The copy the connection makes.
  params.User = "u";
  params.Password = "pw";
  params.RekeyLimit = 5;
  params.LegacyAlgorithms = true;
  params.HostKeyAlgorithms = "ssh-ed25519";
  TSshConnectionParameters copy;
  // These defaults are read before Assign, so the 5 seen in RekeyLimit afterwards can only have
  // come from the source.
  EXPECT_EQ(copy.InitialWindowSize, 1048576);
  EXPECT_EQ(copy.MaxPacketSize, 131072);
  EXPECT_EQ(copy.RekeyLimit, 1073741824);
  EXPECT_TRUE(copy.SessionRequestsAllowed);
  copy.Assign(&params);
  EXPECT_EQ(copy.User, "u");
  EXPECT_EQ(copy.Password.View(), "pw");
  EXPECT_EQ(copy.RekeyLimit, 5);
  EXPECT_TRUE(copy.LegacyAlgorithms);
  EXPECT_EQ(copy.HostKeyAlgorithms, "ssh-ed25519");
  // Keys are copied as pointers, so both parameter sets refer to one key object.
  EXPECT_EQ(copy.GetKeyByAlgorithm(aaEC), ed.get());
  // Received packets are always authenticated.
  EXPECT_TRUE(copy.GetCheckIncomingMAC());
}

TEST(SshSessionInfo, ClientRecord) {
  TKqSSHClientInfo info;
  for (auto p : {cpAllowLocalForwarding, cpAllowRemoteForwarding, cpAllowShell, cpAllowSFTP})
    EXPECT_TRUE(info.ChannelPermissions().Contains(p));
  EXPECT_EQ(info.CiphersClient()->Count(), 0);
  EXPECT_EQ(info.HMACAlgorithms()->Count(), 0);
  TKqSSHConnectionInfo plain;
  EXPECT_FALSE(plain.ChannelPermissions().Contains(cpAllowShell));

  TKqSSHCiphers ciphers;
  ciphers.SetDefaults();
  TKqSSHConnectionInfoUtils::AssignCiphersClient(info, ciphers);
  EXPECT_TRUE(info.CiphersClient()->IsDefault());
  // Here source and target are the same list. An assignment that emptied its target before reading
  // the source would lose every cipher.
  TKqSSHConnectionInfoUtils::AssignCiphersClient(info, *info.CiphersClient());
  EXPECT_TRUE(info.CiphersClient()->IsDefault());

  TKqSSHConnectionInfoUtils::SetUser(info, "alice");
  TKqSSHConnectionInfoUtils::SetHomePath(info, "/home/alice");
  // The given set replaces the earlier permissions instead of adding to them, so SFTP is gone
  // afterwards.
  TKqSSHConnectionInfoUtils::SetChannelPermissions(info, TKqSSHChannelPermissions{cpAllowShell});
  EXPECT_EQ(info.User(), "alice");
  EXPECT_FALSE(info.ChannelPermissions().Contains(cpAllowSFTP));
  TKqSFTPSessionInfo sftp(&info);
  EXPECT_EQ(sftp.HomePath(), "/home/alice");
  // Without a TCP transport the first read makes an empty description.
  ASSERT_NE(info.TCPConnection(), nullptr);
  // The description is made once and kept; a second read returns the same object.
  EXPECT_EQ(info.TCPConnection(), info.TCPConnection());
}

TEST(SshSessionInfo, TerminalTypeStreamedOnlyWhenNotVt100) {
  TKqTerminalInfo term;
  TStringList lines;
  term.WriteProperties(lines);
  // A type of vt100 leaves no entry at all, whereas Cols is written even at its default of 80.
  EXPECT_EQ(lines.IndexOfName("TerminalType"), -1);
  EXPECT_EQ(lines.Values("Cols"), "80");
  TKqTerminalInfo back;
  back.TerminalType = "xterm";
  // Since vt100 is never written, reading such a list into a record that already holds another
  // type does not bring vt100 back; only a fresh record ends up with it.
  back.ReadProperties(lines);
  EXPECT_EQ(back.TerminalType, "xterm");  // no entry: the field stays
  TKqTerminalInfo fresh;
  fresh.ReadProperties(lines);
  EXPECT_EQ(fresh.TerminalType, "vt100");

  term.TerminalType = "xterm-256color";
  term.Cols = 132;
  TStringList lines2;
  term.WriteProperties(lines2);
  EXPECT_EQ(lines2.Values("TerminalType"), "xterm-256color");
  TKqTerminalInfo read;
  read.ReadProperties(lines2);
  EXPECT_EQ(read.TerminalType, "xterm-256color");
  EXPECT_EQ(read.Cols, 132);
  TKqTerminalInfo copy;
  copy.Assign(&term);
  EXPECT_EQ(copy.TerminalType, "xterm-256color");
  EXPECT_EQ(copy.Rows, 25);
}

}  // namespace
}  // namespace tavrin

// SSH2 private keys against puttygen and python3-cryptography: RSA and DSA
// keys made by ssh-keygen are turned into ssh.com files by puttygen, plain
// and under a passphrase; ours import them with the numbers the oracle reads
// from the source key, and puttygen reads our exports back to the source
// key. The key data of our exports, decrypted by pycryptodome, shows the
// length field and the padding rule (none when aligned). Then wrong
// passphrases, keys the format cannot hold, and structures that are not
// this format or are cut short.
// The text framing of these files belongs to the key import and export
// layer; here a small fixture frames and unframes them.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/kq_errors.h"
#include "crypto/kq_utils.h"
#include "crypto/ssh_data_stream.h"
#include "param_names.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/keys/kq_key.h"
#include "pki/keys/kq_key_support.h"
#include "source_dir.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::SplitLines;
using keytest::HexOf;
using testing::RunCommand;
using testing::ScratchDir;

using Fields = std::map<std::string, std::string>;

const std::string kPassphrase = "k\xc3\xa9y pass";  // UTF-8, a blank
const std::string kComment = "a b  c";
constexpr const char* kBegin = "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----";
constexpr const char* kEnd = "---- END SSH2 ENCRYPTED PRIVATE KEY ----";
constexpr const char* kRSAType = "if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}";

std::string Quoted(const std::string& Text) { return "'" + Text + "'"; }

// "name=value" lines of an oracle command.
Fields Oracle(const std::string& Args) {
  Fields fields;
  const std::string out =
      RunCommand("/usr/bin/python3 " + testing::SourceDir() + "/tests/pki/keyfiles/ssh_key_oracle.py " + Args);
  for (const std::string& line : SplitLines(out))
    if (const size_t eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  return fields;
}

// Our key's numbers under the oracle's names (U is Q^-1 mod P, its iqmp).
Fields KeyNumbers(const TKqKey& Key) {
  Fields n;
  const auto put = [&n](const char* Name, const std::unique_ptr<TBigInteger>& Value) {
    if (Value) n[Name] = HexOf(*Value);
  };
  if (Key.GetAlgorithm() == aaRSA) {
    const TKqRSAData& r = Key.RSAData();
    put("n", r.N), put("e", r.E), put("d", r.D), put("p", r.P), put("q", r.Q), put("u", r.U);
  } else {
    const TKqDSAData& d = Key.DSAData();
    put("p", d.P), put("q", d.Q), put("g", d.G), put("y", d.Y), put("x", d.X);
  }
  return n;
}

// The Base64 body between the BEGIN and END lines, header lines (and their
// backslash continuations) left out.
TBytes Unframe(const std::string& Text) {
  std::string body;
  bool inside = false;
  bool continued = false;
  for (const std::string& line : SplitLines(Text)) {
    if (line == kBegin) {
      inside = true;
    } else if (line == kEnd) {
      break;
    } else if (inside) {
      const bool header = continued || line.find(':') != std::string::npos;
      continued = header && !line.empty() && line.back() == '\\';
      if (!header) body += line;
    }
  }
  EXPECT_TRUE(inside) << Text;
  return TBase64::DecodeText(body);
}

std::string Frame(const TBytes& Body) {
  const std::string text = TBase64::EncodeText(Body);
  std::string out = std::string(kBegin) + "\n";
  for (size_t i = 0; i < text.size(); i += 70) out += text.substr(i, 70) + "\n";
  return out + kEnd + "\n";
}

struct FileCase {
  const char* Name;
  const char* Kind;  // ssh-keygen -t
  bool Encrypted;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.Name; }

const FileCase kFiles[] = {
    {"rsa_plain", "rsa", false},
    {"rsa_passphrase", "rsa", true},
    {"dsa_plain", "dsa", false},
    {"dsa_passphrase", "dsa", true},
};

// One set of keys for the whole suite: ssh-keygen and puttygen run once per
// key and form.
class IETFPrivateKeyFiles : public asn1test::PkiTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<ScratchDir>();
    dir_->Write("pw", kPassphrase);
    for (const char* kind : {"rsa", "dsa"}) {
      const std::string k = kind;
      RunCommand("ssh-keygen -q -t " + k + " -N '' -C " + Quoted(kComment) + " -f " + F(k) + " < /dev/null");
      RunCommand("puttygen " + F(k) + " -O private-sshcom -o " + F(k + ".plain"));
      RunCommand("puttygen " + F(k) + " -O private-sshcom --new-passphrase " + F("pw") + " -o " + F(k + ".enc"));
      numbers_[k] = Oracle("numbers " + F(k));
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string F(const std::string& Name) { return dir_->File(Name); }
  static std::string PuttygenFile(const FileCase& Case) {
    return F(std::string(Case.Kind) + (Case.Encrypted ? ".enc" : ".plain"));
  }
  static std::string Passphrase(const FileCase& Case) { return Case.Encrypted ? kPassphrase : ""; }
  static TBytes Body(const std::string& Path) { return Unframe(RunCommand("cat " + Path)); }
  // The Base64 blob of the source key's .pub line.
  static std::string SourceBlob(const std::string& Kind) {
    const std::string line = RunCommand("cat " + F(Kind + ".pub"));
    const size_t start = line.find(' ') + 1;
    return line.substr(start, line.find(' ', start) - start);
  }
  // The source key, read from puttygen's plain file.
  static void ImportSource(TKqKey& Key, const std::string& Kind) {
    Key.ImportIETFPrivateKey(Body(F(Kind + ".plain")), "");
    ASSERT_TRUE(Key.Ready());
  }

  static std::unique_ptr<ScratchDir> dir_;
  static std::map<std::string, Fields> numbers_;
};

std::unique_ptr<ScratchDir> IETFPrivateKeyFiles::dir_;
std::map<std::string, Fields> IETFPrivateKeyFiles::numbers_;

class IETFPuttygenFile : public IETFPrivateKeyFiles, public ::testing::WithParamInterface<FileCase> {};

TEST_P(IETFPuttygenFile, ImportsWithTheSourceKeysNumbers) {
  const FileCase& c = GetParam();
  ASSERT_FALSE(numbers_[c.Kind].empty());
  TKqKey key;
  key.ImportIETFPrivateKey(Body(PuttygenFile(c)), Passphrase(c));
  ASSERT_TRUE(key.Ready());
  EXPECT_EQ(key.GetAlgorithm(), std::string(c.Kind) == "rsa" ? aaRSA : aaDSA);
  EXPECT_TRUE(key.GetIsPrivate());
  EXPECT_EQ(KeyNumbers(key), numbers_[c.Kind]);
}

// Our export, framed, goes back through puttygen to the source key: its
// public blob, and its private numbers as the oracle reads puttygen's
// OpenSSH rewrite. Our reader gets the same numbers back (P, Q and U
// included), and the oracle's view of the structure shows the length field
// and the padding.
TEST_P(IETFPuttygenFile, OurExportIsReadByPuttygen) {
  const FileCase& c = GetParam();
  const std::string kind = c.Kind;
  TKqKey source;
  ImportSource(source, kind);
  TBytes data;
  source.ExportIETFPrivateKey(data, Passphrase(c));
  const std::string ours = dir_->Write(std::string("ours.") + c.Name, Frame(data));
  dir_->Write(std::string("ours.") + c.Name + ".bin", data);

  const std::string old = c.Encrypted ? " --old-passphrase " + F("pw") : "";
  const std::string line = RunCommand("puttygen " + ours + old + " -O public-openssh");
  EXPECT_NE(line.find(" " + SourceBlob(kind) + " "), std::string::npos) << line;
  const std::string rewritten = ours + ".openssh";
  RunCommand("puttygen " + ours + old + " --new-passphrase /dev/null -O private-openssh-new -o " + rewritten);
  EXPECT_EQ(Oracle("numbers " + rewritten), numbers_[kind]);

  TKqKey back;
  back.ImportIETFPrivateKey(data, Passphrase(c));
  ASSERT_TRUE(back.Ready());
  EXPECT_EQ(KeyNumbers(back), numbers_[kind]);

  // puttygen lays the integers out as we do (key data of its own file: the
  // same bytes up to its random padding).
  const std::string pw = c.Encrypted ? " " + Quoted(kPassphrase) : "";
  Fields view = Oracle("key-data " + ours + ".bin" + pw);
  Fields theirs = Oracle("key-data " + dir_->Write(std::string("theirs.") + c.Name, Body(PuttygenFile(c))) + pw);
  EXPECT_EQ(view["magic"], "3f6ff9eb");
  EXPECT_EQ(view["length"], std::to_string(data.size()));
  EXPECT_EQ(view["cipher"], c.Encrypted ? "3des-cbc" : "none");
  EXPECT_EQ(view["type"], theirs["type"]);
  const TBytes keyData = asn1test::HexBytes(view["data"]);
  ASSERT_GE(keyData.size(), 4u);
  const size_t integers = GetUInt32BE(keyData, 0);
  ASSERT_LE(integers + 4, keyData.size());
  const size_t padding = keyData.size() - 4 - integers;
  EXPECT_EQ(theirs["data"].substr(0, 2 * (integers + 4)), view["data"].substr(0, 2 * (integers + 4)));
  if (c.Encrypted) {
    EXPECT_EQ(keyData.size() % 8, 0u);
    EXPECT_LT(padding, 8u);
    for (size_t i = keyData.size() - padding; i < keyData.size(); ++i) EXPECT_EQ(keyData[i], padding);
  } else {
    EXPECT_EQ(padding, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, IETFPuttygenFile, ::testing::ValuesIn(kFiles),
                         tavrin::testing::NameFromLabel<&FileCase::Name>());

// DSA private values of eight consecutive byte lengths move the key data
// over every remainder modulo 8: only the unaligned ones get padding, and
// the value comes back.
TEST_F(IETFPrivateKeyFiles, PassphraseExportPadsOnlyUnalignedKeyData) {
  TKqKey key;
  ImportSource(key, "dsa");
  bool sawAligned = false;
  for (int bytes = 1; bytes <= 8; ++bytes) {
    SCOPED_TRACE(bytes);
    key.DSAData().X = TBigInteger::CreateFromBytes(TBytes(static_cast<size_t>(bytes), 0x5A));
    TBytes plain;
    TBytes encrypted;
    key.ExportIETFPrivateKey(plain, "");
    key.ExportIETFPrivateKey(encrypted, kPassphrase);
    const std::string name = "x" + std::to_string(bytes);
    Fields plainView = Oracle("key-data " + dir_->Write(name + ".plain", plain));
    Fields encView = Oracle("key-data " + dir_->Write(name + ".enc", encrypted) + " " + Quoted(kPassphrase));
    const size_t size = plainView["data"].size() / 2;
    const bool aligned = size % 8 == 0;
    sawAligned = sawAligned || aligned;
    EXPECT_EQ(encView["data"].size() / 2, (size + 7) / 8 * 8);
    // The integers, and so the length field, are the same either way.
    EXPECT_EQ(encView["data"].substr(0, plainView["data"].size()), plainView["data"]);

    TKqKey back;
    back.ImportIETFPrivateKey(encrypted, kPassphrase);
    ASSERT_TRUE(back.Ready());
    EXPECT_EQ(HexOf(*back.DSAData().X), HexOf(*key.DSAData().X));
  }
  EXPECT_TRUE(sawAligned);
}

TEST_F(IETFPrivateKeyFiles, WrongPassphraseFailsLoudly) {
  const std::vector<std::string> wrong = {"", "k", kPassphrase + " ", "K\xc3\xa9y pass", "key pass", "wrong",
                                          std::string(64, 'p'), "k\xc3\xa9y pas"};
  for (const char* kind : {"rsa", "dsa"}) {
    const TBytes body = Body(F(std::string(kind) + ".enc"));
    for (const std::string& pw : wrong) {
      SCOPED_TRACE(std::string(kind) + " '" + pw + "'");
      TKqKey key;
      try {
        key.ImportIETFPrivateKey(body, pw);
        ADD_FAILURE() << "imported";
      } catch (const EKqError& e) {
        EXPECT_TRUE(e.ErrorCode == seUnexpectedEOP || e.ErrorCode == seBrokenKey) << e.what();
      }
      EXPECT_FALSE(key.Ready());
    }
  }
}

TEST_F(IETFPrivateKeyFiles, ExportRefusesKeysTheFormatCannotHold) {
  TBytes data;
  TKqKey p256;
  keytest::FillP256(p256, 7, true);
  ExpectKqError(seNotCompatibleFormatWithECKey, [&] { p256.ExportIETFPrivateKey(data, ""); }, "P-256");
  TKqKey ed25519;
  keytest::FillCurve25519(ed25519, 3, true);
  ExpectKqError(seNotCompatibleFormatWithECKey, [&] { ed25519.ExportIETFPrivateKey(data, kPassphrase); }, "Ed25519");
  TKqKey rsaPublic;
  keytest::FillRSA(rsaPublic, false);
  ExpectKqError(seKeyNotPrivate, [&] { rsaPublic.ExportIETFPrivateKey(data, ""); }, "public RSA");
  TKqKey empty;
  ExpectKqError(seKeyNotReady, [&] { empty.ExportIETFPrivateKey(data, ""); }, "not ready");
  EXPECT_TRUE(data.empty());
}

// The outer structure with its fields given; the total length is right.
TBytes Structure(uint32_t Magic, const std::string& Type, const std::string& Cipher, const TBytes& KeyData) {
  TSSH2DataStream out;
  out.WriteUInt32(Magic);
  out.WriteUInt32(static_cast<uint32_t>(4 + 4 + 4 + Type.size() + 4 + Cipher.size() + 4 + KeyData.size()));
  out.WriteAString(Type);
  out.WriteAString(Cipher);
  out.WriteString(KeyData);
  return out.ToBytes();
}

TEST_F(IETFPrivateKeyFiles, ForeignOrShortStructures) {
  TKqKey source;
  ImportSource(source, "rsa");
  TBytes plain;
  source.ExportIETFPrivateKey(plain, "");
  TSSH2DataReader reader(plain);
  reader.ReadBytes(8);
  reader.ReadString();
  reader.ReadString();
  const TBytes keyData = reader.ReadString();
  ASSERT_EQ(Structure(0x3F6FF9EB, kRSAType, "none", keyData), plain);

  // Not this format: the key stays not Ready, no error.
  const struct {
    const char* Name;
    TBytes Data;
  } kForeign[] = {
      {"magic", Structure(0x3F6FF9EC, kRSAType, "none", keyData)},
      {"type in upper case",
       Structure(0x3F6FF9EB, "IF-MODN{SIGN{RSA-PKCS1-SHA1},ENCRYPT{RSA-PKCS1V2-OAEP}}", "none", keyData)},
      {"type without its encryption part", Structure(0x3F6FF9EB, "if-modn{sign{rsa-pkcs1-sha1}}", "none", keyData)},
      {"cipher aes256-cbc", Structure(0x3F6FF9EB, kRSAType, "aes256-cbc", keyData)},
      {"cipher in upper case", Structure(0x3F6FF9EB, kRSAType, "NONE", keyData)},
      {"3des-cbc over a partial block",
       Structure(0x3F6FF9EB, kRSAType, "3des-cbc", TBytes(keyData.begin(), keyData.begin() + 12))},
  };
  for (const auto& f : kForeign) {
    SCOPED_TRACE(f.Name);
    TKqKey key;
    key.ImportIETFPrivateKey(f.Data, kPassphrase);
    EXPECT_FALSE(key.Ready());
  }

  // Cut inside the header, inside the key data string, and a key data
  // string whose integers stop short.
  const TBytes shortIntegers(keyData.begin(), keyData.begin() + static_cast<std::ptrdiff_t>(keyData.size() / 2));
  const std::vector<TBytes> kShort = {
      TBytes(plain.begin(), plain.begin() + 3),
      TBytes(plain.begin(), plain.begin() + 20),
      TBytes(plain.begin(), plain.end() - 1),
      Structure(0x3F6FF9EB, kRSAType, "none", shortIntegers),
  };
  for (size_t i = 0; i < kShort.size(); ++i) {
    SCOPED_TRACE(i);
    TKqKey key;
    ExpectKqError(seUnexpectedEOP, [&] { key.ImportIETFPrivateKey(kShort[i], ""); }, "short");
    EXPECT_FALSE(key.Ready());
  }
}

}  // namespace
}  // namespace tavrin

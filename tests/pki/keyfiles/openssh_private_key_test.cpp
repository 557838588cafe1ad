// OpenSSH private key files against ssh-keygen and python3-cryptography:
// Ed25519, ECDSA and RSA keys made by ssh-keygen, plain and re-encrypted by
// it under every cipher OpenSSH offers for key files, import with the
// numbers the oracle reads from the plain file. Our Ed25519 exports are read
// by ssh-keygen and the oracle, and by our own reader under every cipher of
// the table. Fixtures rebuilt from ssh-keygen's files show that the public
// halves are checked against the private key, that tags are checked, and
// the error of each kind of refused file, bcrypt rounds above the limit
// among them. A failed import leaves the key without material.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "crypto/ec/ec_x25519.h"
#include "crypto/ssh_data_stream.h"
#include "param_names.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/keyfiles/kq_block_padding.h"
#include "pki/keyfiles/kq_pem.h"
#include "pki/keys/key_derivation.h"
#include "pki/keys/kq_key.h"
#include "pki/keys/kq_key_support.h"
#include "source_dir.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::ReadFileBytes;
using asn1test::SplitLines;
using keytest::HexOf;
using testing::RunCommand;
using testing::ScratchDir;

using Numbers = std::map<std::string, std::string>;

const std::string kPassphrase = "p\xc3\xa4ss phrase";  // UTF-8, a blank
const std::string kComment = "their comment";
constexpr const char* kKinds[] = {"ed25519", "ecdsa", "rsa"};
// The ciphers ssh-keygen -Z offers for key files.
constexpr const char* kOpenSSHCiphers[] = {
    "aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc", "aes192-cbc", "aes256-cbc", "3des-cbc",
    "aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"};

std::string Quoted(const std::string& Text) { return "'" + Text + "'"; }

std::string TextOf(const TBytes& Bytes) { return std::string(Bytes.begin(), Bytes.end()); }
TBytes BytesOf(const std::string& Text) { return TBytes(Text.begin(), Text.end()); }

Numbers Oracle(const std::string& Path, const std::string& Password = "") {
  Numbers numbers;
  const std::string out = RunCommand("cd " + testing::SourceDir() +
                                     "/tests/pki/keyfiles && /usr/bin/python3 openssh_private_key_oracle.py numbers " +
                                     Path + (Password.empty() ? "" : " " + Quoted(Password)));
  for (const std::string& line : SplitLines(out))
    if (const size_t eq = line.find('='); eq != std::string::npos) numbers[line.substr(0, eq)] = line.substr(eq + 1);
  return numbers;
}

// Our key's numbers under the oracle's names.
Numbers KeyNumbers(const TKqKey& Key) {
  Numbers n;
  if (Key.GetAlgorithm() == aaRSA) {
    const TKqRSAData& r = Key.RSAData();
    const auto put = [&n](const char* Name, const std::unique_ptr<TBigInteger>& Value) {
      if (Value) n[Name] = HexOf(*Value);
    };
    put("n", r.N), put("e", r.E), put("d", r.D), put("p", r.P), put("q", r.Q), put("u", r.U);
    return n;
  }
  const TKqECData& ec = Key.ECData();
  if (!ec.ECCryptography || !ec.PublicPoint) return n;
  TBytes point;
  ec.ECCryptography->EncodePoint(point, ec.PublicPoint.get());
  if (const auto* seed = dynamic_cast<const T32BytesField*>(ec.PrivateKey.get())) {
    n["private"] = BytesToHex(seed->GetBytes());
    n["public"] = BytesToHex(point);
  } else if (const auto* d = dynamic_cast<const TBigInteger*>(ec.PrivateKey.get())) {
    n["curve"] = ec.ECName == secp256r1 ? "secp256r1" : "another curve";
    n["d"] = HexOf(*d);
    n["point"] = BytesToHex(point);
  }
  return n;
}

// The Base64 body of an "OPENSSH PRIVATE KEY" block.
TBytes Unframe(const std::string& Text) {
  std::string body;
  bool inside = false;
  for (const std::string& line : SplitLines(Text)) {
    if (line == TKqPEM::BeginLine(TKqPEM::OpenSSHPrivateKey))
      inside = true;
    else if (line == TKqPEM::EndLine(TKqPEM::OpenSSHPrivateKey))
      break;
    else if (inside)
      body += line;
  }
  EXPECT_TRUE(inside) << Text;
  return TBase64::DecodeText(body);
}

std::string Frame(TKqKey& Key, TBytes Data) {
  TMemoryStream out;
  Key.WritePEMBlock(out, TKqPEM::OpenSSHPrivateKey, Data, "", "", saAES256_ctr);
  return TextOf(out.ToBytes());
}

// The fields of an openssh-key-v1 structure, taken apart and put together
// again to build fixtures.
struct OpenSSHFile {
  TBytes Magic;
  std::string Cipher;
  std::string KDF;
  TBytes Options;
  uint32_t Count = 0;
  TBytes Blob;
  TBytes Section;
  TBytes Rest;  // the AEAD tag

  static OpenSSHFile Parse(const TBytes& Data) {
    TSSH2DataReader r(Data);
    OpenSSHFile f;
    f.Magic = r.ReadBytes(15);
    f.Cipher = TextOf(r.ReadString());
    f.KDF = TextOf(r.ReadString());
    f.Options = r.ReadString();
    f.Count = r.ReadUInt32();
    f.Blob = r.ReadString();
    f.Section = r.ReadString();
    f.Rest = r.ReadRest();
    return f;
  }
  TBytes Build() const {
    TSSH2DataStream out;
    out.WriteBuf(Magic);
    out.WriteAString(Cipher);
    out.WriteAString(KDF);
    out.WriteString(Options);
    out.WriteUInt32(Count);
    out.WriteString(Blob);
    out.WriteString(Section);
    out.WriteBuf(Rest);
    return out.ToBytes();
  }
};

// A plain private section: the check values and the strings after them (the
// type, the key fields, which are all strings or mpints, and the comment).
struct PlainSection {
  uint32_t Check1 = 0;
  uint32_t Check2 = 0;
  std::vector<TBytes> Fields;
  TBytes Padding;

  static PlainSection Parse(const TBytes& Data) {
    TSSH2DataReader r(Data);
    PlainSection s;
    s.Check1 = r.ReadUInt32();
    s.Check2 = r.ReadUInt32();
    s.Fields.push_back(r.ReadString());
    const std::string type = TextOf(s.Fields[0]);
    const size_t more = type == "ssh-rsa" ? 7 : type == "ssh-ed25519" ? 3 : type == "ssh-dss" ? 6 : 4;
    for (size_t i = 0; i < more; ++i) s.Fields.push_back(r.ReadString());
    s.Padding = r.ReadRest();
    return s;
  }
  // Padded to 8 again, as OpenSSH pads a plain section.
  TBytes Build() const {
    TSSH2DataStream out;
    out.WriteUInt32(Check1);
    out.WriteUInt32(Check2);
    for (const TBytes& field : Fields) out.WriteString(field);
    for (uint8_t i = 1; out.Count() % 8 != 0; ++i) out.WriteByte(i);
    return out.ToBytes();
  }
};

// One set of keys for the whole suite: two of each kind from ssh-keygen
// ("ed25519", "ed25519.2", ...), each kind also re-encrypted under every
// cipher ("ed25519.aes128-ctr", ...), a DSA key, and the oracle's numbers
// of the first key of each kind.
class OpenSSHPrivateKeyFiles : public asn1test::PkiTest {
 public:
  static std::string F(const std::string& Name) { return dir_->File(Name); }
  static TBytes Body(const std::string& Name) { return Unframe(TextOf(ReadFileBytes(F(Name)))); }

 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<ScratchDir>();
    for (const std::string kind : kKinds) {
      for (const std::string& name : {kind, kind + ".2"})
        RunCommand("ssh-keygen -q -t " + kind + " -N '' -C " + Quoted(kComment) + " -f " + F(name) + " < /dev/null");
      numbers_[kind] = Oracle(F(kind));
      for (const std::string cipher : kOpenSSHCiphers) {
        const std::string copy = F(kind + "." + cipher);
        RunCommand("cp " + F(kind) + " " + copy + " && ssh-keygen -q -p -P '' -N " + Quoted(kPassphrase) +
                   " -a 16 -Z " + cipher + " -f " + copy);
      }
    }
    RunCommand("ssh-keygen -q -t dsa -N '' -f " + F("dsa") + " < /dev/null");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // Our import of a file of the suite (through the key file dispatcher).
  static void ImportFile(TKqKey& Key, const std::string& Name, const std::string& Passphrase) {
    std::string comment = "stale";
    Key.ImportFromFile(F(Name), Passphrase, comment);
    EXPECT_EQ(comment, "");  // the block has no comment header
  }
  // ssh-keygen's reading of our export: its public line.
  static std::string KeygenPublicLine(const std::string& Path, const std::string& Passphrase) {
    return RunCommand("ssh-keygen -y -P " + Quoted(Passphrase) + " -f " + Path);
  }
  static std::string OurPublicLine(TKqKey& Key, const std::string& Comment) {
    TBytes blob;
    Key.ExportSSHPublicKey(blob);
    TMemoryStream out;
    Key.WriteOpenSSHPublicKeyLine(out, blob, Comment);
    return TextOf(out.ToBytes());
  }

  static std::unique_ptr<ScratchDir> dir_;
  static std::map<std::string, Numbers> numbers_;
};

std::unique_ptr<ScratchDir> OpenSSHPrivateKeyFiles::dir_;
std::map<std::string, Numbers> OpenSSHPrivateKeyFiles::numbers_;

// --- ssh-keygen's files ------------------------------------------------------

struct KeygenCase {
  std::string Name;  // the file: kind, or kind.cipher
  std::string Kind;
  bool Encrypted;
};

void PrintTo(const KeygenCase& c, std::ostream* os) { *os << c.Name; }

std::vector<KeygenCase> KeygenCases() {
  std::vector<KeygenCase> cases;
  for (const std::string kind : kKinds) {
    cases.push_back({kind, kind, false});
    for (const std::string cipher : kOpenSSHCiphers) cases.push_back({kind + "." + cipher, kind, true});
  }
  return cases;
}

class OpenSSHKeygenFile : public OpenSSHPrivateKeyFiles, public ::testing::WithParamInterface<KeygenCase> {};

// Each file reads as the plain key the oracle reads; an encrypted one
// refuses a wrong passphrase (167) and an empty one (233), and the key is
// left without material.
TEST_P(OpenSSHKeygenFile, ImportsAsTheOracleReadsThePlainKey) {
  const KeygenCase& c = GetParam();
  ASSERT_FALSE(numbers_[c.Kind].empty());
  TKqKey key;
  ImportFile(key, c.Name, c.Encrypted ? kPassphrase : "");
  ASSERT_TRUE(key.Ready());
  EXPECT_TRUE(key.GetIsPrivate());
  EXPECT_EQ(key.GetAlgorithm(), c.Kind == "rsa" ? aaRSA : aaEC);
  EXPECT_EQ(KeyNumbers(key), numbers_[c.Kind]);
  if (c.Kind == "ed25519") {
    EXPECT_EQ(static_cast<const TKqECCryptographyX25519&>(*key.ECData().ECCryptography).Mode, phHash);
  }
  if (!c.Encrypted) return;

  ExpectKqError(seWrongDataFormat, [&] { ImportFile(key, c.Name, kPassphrase + " "); }, "wrong passphrase");
  EXPECT_FALSE(key.Ready());
  EXPECT_TRUE(KeyNumbers(key).empty());
  ExpectKqError(sePasswordNotSpecified, [&] { ImportFile(key, c.Name, ""); }, "empty passphrase");
  EXPECT_FALSE(key.Ready());
}

INSTANTIATE_TEST_SUITE_P(Files, OpenSSHKeygenFile, ::testing::ValuesIn(KeygenCases()),
                         tavrin::testing::NameFromLabel<&KeygenCase::Name>());

TEST_F(OpenSSHPrivateKeyFiles, DSAFileIsRefused) {
  TKqKey key;
  ExpectKqError(seWrongDataFormat, [&] { ImportFile(key, "dsa", ""); }, "ssh-dss");
  EXPECT_FALSE(key.Ready());
}

// --- Fixtures rebuilt from ssh-keygen's files ---------------------------------

using FileEdit = std::function<void(OpenSSHFile&)>;
using SectionEdit = std::function<void(PlainSection&)>;

struct FixtureCase {
  const char* Name;
  const char* Source;  // a file of the suite
  FileEdit Edit;
  TKqErrorCode Code;  // seSuccess: reads as the source's key
};

void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.Name; }

// An edit of the plain private section.
FileEdit OnSection(SectionEdit Edit) {
  return [Edit](OpenSSHFile& f) {
    PlainSection s = PlainSection::Parse(f.Section);
    Edit(s);
    f.Section = s.Build();
  };
}

OpenSSHFile SecondKeyOf(const std::string& Kind);

// The outer blob (when Blob) and the section fields Fields taken from the
// kind's second key; Ed25519's private string (field 2) keeps its seed and
// takes the other public key as its second half.
FileEdit FromOtherKey(std::string Kind, bool Blob, std::vector<size_t> Fields) {
  return [=](OpenSSHFile& f) {
    const OpenSSHFile other = SecondKeyOf(Kind);
    if (Blob) f.Blob = other.Blob;
    const PlainSection theirs = PlainSection::Parse(other.Section);
    OnSection([&](PlainSection& s) {
      for (const size_t i : Fields) {
        if (Kind == "ed25519" && i == 2)
          std::copy(theirs.Fields[1].begin(), theirs.Fields[1].end(), s.Fields[2].begin() + 32);
        else
          s.Fields[i] = theirs.Fields[i];
      }
    })(f);
  };
}

const FixtureCase kFixtures[] = {
    {"ed25519_public_string_of_another_key", "ed25519", FromOtherKey("ed25519", false, {1}), seWrongDataFormat},
    {"ed25519_private_string_ending_in_another_public_key", "ed25519", FromOtherKey("ed25519", false, {2}),
     seWrongDataFormat},
    {"ed25519_outer_blob_of_another_key", "ed25519", FromOtherKey("ed25519", true, {}), seWrongDataFormat},
    // Every public half agrees with the others but not with the seed.
    {"ed25519_public_halves_of_another_key", "ed25519", FromOtherKey("ed25519", true, {1, 2}), seWrongDataFormat},
    {"ed25519_public_string_of_31_bytes", "ed25519", OnSection([](PlainSection& s) { s.Fields[1].pop_back(); }),
     seWrongDataFormat},
    {"ed25519_private_string_of_63_bytes", "ed25519", OnSection([](PlainSection& s) { s.Fields[2].pop_back(); }),
     seWrongDataFormat},
    {"ecdsa_point_of_another_key", "ecdsa", FromOtherKey("ecdsa", false, {2}), seWrongDataFormat},
    {"ecdsa_outer_blob_of_another_key", "ecdsa", FromOtherKey("ecdsa", true, {}), seWrongDataFormat},
    // The point and the blob agree, but the point is not d·G.
    {"ecdsa_point_and_blob_of_another_key", "ecdsa", FromOtherKey("ecdsa", true, {2}), seWrongDataFormat},
    {"ecdsa_unknown_curve", "ecdsa", OnSection([](PlainSection& s) { s.Fields[1] = BytesOf("nistp999"); }),
     seUnknownEllipticCurveId},
    {"rsa_outer_blob_of_another_key", "rsa", FromOtherKey("rsa", true, {}), seWrongDataFormat},
    // The blob agrees with the section's N and E, which are not P·Q's.
    {"rsa_modulus_and_blob_of_another_key", "rsa", FromOtherKey("rsa", true, {1, 2}), seWrongDataFormat},
    {"check_values_differ", "ed25519", OnSection([](PlainSection& s) { s.Check2 ^= 1; }), seWrongDataFormat},
    {"two_keys", "ed25519", FileEdit([](OpenSSHFile& f) { f.Count = 2; }), seWrongDataFormat},
    {"another_magic", "ed25519", FileEdit([](OpenSSHFile& f) { f.Magic[13] = '2'; }), seWrongDataFormat},
    {"kdf_none_with_a_cipher_name_reads_unencrypted", "ecdsa",
     FileEdit([](OpenSSHFile& f) { f.Cipher = "aes256-ctr"; }), seSuccess},
    {"unknown_kdf", "ed25519", FileEdit([](OpenSSHFile& f) { f.KDF = "scrypt"; }), seUnsupportedKeyEncryption},
    {"unknown_cipher", "ed25519.aes256-ctr", FileEdit([](OpenSSHFile& f) { f.Cipher = "aes512-ctr"; }),
     seInvalidCipherAlgorithm},
    {"gcm_tag_tampered", "rsa.aes256-gcm@openssh.com", FileEdit([](OpenSSHFile& f) { f.Rest.back() ^= 0x80; }),
     seWrongDataFormat},
    {"gcm_section_tampered", "ecdsa.aes128-gcm@openssh.com",
     FileEdit([](OpenSSHFile& f) { f.Section[f.Section.size() - 1] ^= 1; }), seWrongDataFormat},
    {"gcm_tag_missing", "ed25519.aes256-gcm@openssh.com", FileEdit([](OpenSSHFile& f) { f.Rest.clear(); }),
     seUnexpectedEOP},
    {"chacha20_poly1305_tag_tampered", "ed25519.chacha20-poly1305@openssh.com",
     FileEdit([](OpenSSHFile& f) { f.Rest.front() ^= 1; }), seWrongDataFormat},
    {"chacha20_poly1305_section_tampered", "rsa.chacha20-poly1305@openssh.com",
     FileEdit([](OpenSSHFile& f) { f.Section[20] ^= 1; }), seWrongDataFormat},
    {"cbc_section_not_whole_blocks", "rsa.aes256-cbc", FileEdit([](OpenSSHFile& f) { f.Section.pop_back(); }),
     seWrongDataFormat},
    {"gcm_empty_section", "ed25519.aes256-gcm@openssh.com", FileEdit([](OpenSSHFile& f) { f.Section.clear(); }),
     seWrongDataFormat},
    {"cbc_empty_section", "ed25519.aes128-cbc", FileEdit([](OpenSSHFile& f) { f.Section.clear(); }), seUnexpectedEOP},
    {"section_cut_short", "rsa", FileEdit([](OpenSSHFile& f) { f.Section.resize(f.Section.size() / 2); }),
     seUnexpectedEOP},
};

class OpenSSHFixture : public OpenSSHPrivateKeyFiles, public ::testing::WithParamInterface<FixtureCase> {};

OpenSSHFile SecondKeyOf(const std::string& Kind) { return OpenSSHFile::Parse(OpenSSHFixture::Body(Kind + ".2")); }

TEST_P(OpenSSHFixture, ReadsOrFailsWithItsCode) {
  const FixtureCase& c = GetParam();
  OpenSSHFile file = OpenSSHFile::Parse(Body(c.Source));
  c.Edit(file);
  const TBytes data = file.Build();
  TKqKey key;
  if (c.Code == seSuccess) {
    key.ImportOpenSSHPrivateKey(data, kPassphrase);
    ASSERT_TRUE(key.Ready());
    EXPECT_EQ(KeyNumbers(key), numbers_[std::string(c.Source).substr(0, std::string(c.Source).find('.'))]);
    return;
  }
  ExpectKqError(c.Code, [&] { key.ImportOpenSSHPrivateKey(data, kPassphrase); }, c.Name);
  EXPECT_FALSE(key.Ready());
  EXPECT_TRUE(KeyNumbers(key).empty());
  // Framed, through the dispatcher: the same code.
  const std::string path = dir_->Write(std::string("fixture.") + c.Name, Frame(key, data));
  ExpectKqError(c.Code, [&] { key.ImportFromFile(path, kPassphrase); }, std::string(c.Name) + " framed");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OpenSSHFixture, ::testing::ValuesIn(kFixtures),
                         tavrin::testing::NameFromLabel<&FixtureCase::Name>());

// The bcrypt rounds a file asks for are held to the limit before one is
// run: 2^31 (and 2^31 - 1, which would be run otherwise) are refused at
// once with a message naming them. The limit is a setting; ssh-keygen's
// default rounds fit the default one.
TEST_F(OpenSSHPrivateKeyFiles, BcryptRoundsAboveTheLimitAreRefusedAtOnce) {
  const std::string defaults = F("default_rounds");
  RunCommand("ssh-keygen -q -t ed25519 -N " + Quoted(kPassphrase) + " -f " + defaults + " < /dev/null");
  {
    TKqKey key;
    ImportFile(key, "default_rounds", kPassphrase);
    EXPECT_TRUE(key.Ready());
  }
  for (const uint32_t rounds : {0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(rounds);
    OpenSSHFile file = OpenSSHFile::Parse(Body("default_rounds"));
    ASSERT_GE(file.Options.size(), 4u);
    for (int i = 0; i < 4; ++i) file.Options[file.Options.size() - 4 + i] = static_cast<uint8_t>(rounds >> (24 - 8 * i));
    TKqKey key;
    const auto start = std::chrono::steady_clock::now();
    try {
      key.ImportOpenSSHPrivateKey(file.Build(), kPassphrase);
      ADD_FAILURE() << "imported";
    } catch (const EKqError& e) {
      EXPECT_EQ(e.ErrorCode, seUnsupportedBCryptParameters);
      EXPECT_NE(std::string(e.what()).find("bcrypt rounds " + std::to_string(rounds) + " is above the limit of 10000"),
                std::string::npos)
          << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(key.Ready());
  }
  // Under a limit below ssh-keygen's 16 rounds its file is refused; put
  // back, it imports.
  const TKqKeyFileWorkLimits saved = KeyFileWorkLimits();
  TKqKeyFileWorkLimits tight = saved;
  tight.MaxBcryptRounds = 8;
  SetKeyFileWorkLimits(tight);
  TKqKey key;
  ExpectKqError(seUnsupportedBCryptParameters, [&] { ImportFile(key, "default_rounds", kPassphrase); }, "limit 8");
  SetKeyFileWorkLimits(saved);
  ImportFile(key, "default_rounds", kPassphrase);
  EXPECT_TRUE(key.Ready());
}

// --- Our exports ---------------------------------------------------------------

struct ExportCase {
  const char* Name;
  const char* SSHName;  // empty: no passphrase
  TKqSymmetricAlgorithm Cipher;
  bool ReadByKeygen;  // a cipher OpenSSH offers for key files
};

void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.Name; }

const ExportCase kExports[] = {
    {"plain", "none", saAES256_ctr, true},
    {"aes128_ctr", "aes128-ctr", saAES128_ctr, true},
    {"aes192_ctr", "aes192-ctr", saAES192_ctr, true},
    {"aes256_ctr", "aes256-ctr", saAES256_ctr, true},
    {"aes256_gcm", "aes256-gcm@openssh.com", saAES256_gcm, true},
    {"aes128_gcm", "aes128-gcm@openssh.com", saAES128_gcm, true},
    {"aes128_cbc", "aes128-cbc", saAES128_cbc, true},
    {"aes256_cbc", "aes256-cbc", saAES256_cbc, true},
    {"3des_cbc", "3des-cbc", saTripleDES_cbc, true},
    {"chacha20_poly1305", "chacha20-poly1305@openssh.com", saChacha20Poly1305, true},
    {"blowfish_cbc", "blowfish-cbc", saBlowfish_cbc, false},
    {"blowfish_ctr", "blowfish-ctr", saBlowfish_ctr, false},
    {"cast128_cbc", "cast128-cbc", saCast128_cbc, false},
    {"3des_ctr", "3des-ctr", saTripleDES_ctr, false},
};

class OpenSSHExport : public OpenSSHPrivateKeyFiles, public ::testing::WithParamInterface<ExportCase> {};

// ssh-keygen's Ed25519 key, exported by us: ssh-keygen reads it to the same
// public line with our comment, the oracle (for the ciphers it knows) to
// the same numbers, our reader to an equal key; the file names the cipher
// and carries 16 salt bytes and 16 rounds.
TEST_P(OpenSSHExport, IsReadBackBySshKeygenTheOracleAndUs) {
  const ExportCase& c = GetParam();
  const bool encrypted = std::string(c.SSHName) != "none";
  const std::string passphrase = encrypted ? kPassphrase : "";
  TKqKey source;
  ImportFile(source, "ed25519", "");
  ASSERT_TRUE(source.Ready());
  TBytes data;
  source.ExportOpenSSHPrivateKey(data, passphrase, c.Cipher);
  const std::string path = dir_->Write(std::string("ours.") + c.Name, Frame(source, data));
  // ssh-keygen refuses private key files others may read.
  RunCommand("chmod 600 " + path);

  const OpenSSHFile file = OpenSSHFile::Parse(data);
  EXPECT_EQ(file.Cipher, c.SSHName);
  EXPECT_EQ(file.KDF, encrypted ? "bcrypt" : "none");
  if (encrypted) {
    TSSH2DataReader options(file.Options);
    EXPECT_EQ(options.ReadString().size(), 16u);
    EXPECT_EQ(options.ReadUInt32(), 16u);
    EXPECT_EQ(options.Rest(), 0);
  } else {
    EXPECT_TRUE(file.Options.empty());
  }

  if (c.ReadByKeygen) {
    EXPECT_EQ(KeygenPublicLine(path, passphrase), OurPublicLine(source, "eddsa-key"));
  }
  if (c.Cipher == saAES256_ctr) {
    EXPECT_EQ(Oracle(path, passphrase), numbers_["ed25519"]);
  }

  TKqKey back;
  ImportFile(back, std::string("ours.") + c.Name, passphrase);
  ASSERT_TRUE(back.Ready());
  EXPECT_TRUE(back.Equals(&source));
  if (encrypted) ExpectKqError(seWrongDataFormat, [&] { back.ImportOpenSSHPrivateKey(data, "x"); }, "wrong");
}

INSTANTIATE_TEST_SUITE_P(Ciphers, OpenSSHExport, ::testing::ValuesIn(kExports),
                         tavrin::testing::NameFromLabel<&ExportCase::Name>());

// The plain structure field by field: one key, its blob, the doubled check
// value, seed and public key, the fixed comment and the counting padding
// up to a multiple of 16.
TEST_F(OpenSSHPrivateKeyFiles, PlainExportLayout) {
  TKqKey key;
  keytest::FillCurve25519(key, 7, true);
  TBytes data;
  key.ExportOpenSSHPrivateKey(data, "", saAES256_ctr);
  const OpenSSHFile file = OpenSSHFile::Parse(data);
  EXPECT_EQ(TextOf(file.Magic), std::string("openssh-key-v1", 15));
  EXPECT_EQ(file.Count, 1u);
  TBytes blob;
  key.ExportSSHPublicKey(blob);
  EXPECT_EQ(file.Blob, blob);
  EXPECT_TRUE(file.Rest.empty());
  EXPECT_EQ(file.Section.size() % 16, 0u);

  const PlainSection s = PlainSection::Parse(file.Section);
  EXPECT_EQ(s.Check1, s.Check2);
  EXPECT_EQ(TextOf(s.Fields[0]), "ssh-ed25519");
  TBytes point;
  key.ECData().ECCryptography->EncodePoint(point, key.ECData().PublicPoint.get());
  EXPECT_EQ(s.Fields[1], point);
  TBytes seedAndPublic;
  seedAndPublic.reserve(32 + point.size());
  seedAndPublic.assign(32, 7);
  seedAndPublic.insert(seedAndPublic.end(), point.begin(), point.end());
  EXPECT_EQ(s.Fields[2], seedAndPublic);
  EXPECT_EQ(TextOf(s.Fields[3]), "eddsa-key");
  ASSERT_FALSE(s.Padding.empty());
  for (size_t i = 0; i < s.Padding.size(); ++i) EXPECT_EQ(s.Padding[i], i + 1);

  // The check value is drawn for each export.
  TBytes again;
  key.ExportOpenSSHPrivateKey(again, "", saAES256_ctr);
  EXPECT_NE(PlainSection::Parse(OpenSSHFile::Parse(again).Section).Check1, s.Check1);
}

// The counting padding always adds 1 to 16 bytes; an aligned section gets
// the bytes 1 to 16.
TEST(OpenSSHPadding, CountsUpToTheBlock) {
  for (const size_t size : {0u, 1u, 15u, 16u, 140u, 144u}) {
    TBytes data(size, 0xEE);
    TKqBlockPadding::PadCounting(data, 16);
    const size_t added = 16 - size % 16;
    ASSERT_EQ(data.size(), size + added) << size;
    for (size_t i = 0; i < added; ++i) EXPECT_EQ(data[size + i], i + 1) << size;
  }
}

TEST_F(OpenSSHPrivateKeyFiles, ExportRefusesKeysItCannotWrite) {
  TKqKey x25519;
  keytest::FillCurve25519(x25519, 3, true, true);
  TKqKey publicOnly;
  keytest::FillCurve25519(publicOnly, 3, false);
  TKqKey empty;
  TKqKey ed;
  keytest::FillCurve25519(ed, 3, true);
  TBytes data;
  ExpectKqError(seNotCompatibleFormatWithECKey, [&] { x25519.ExportOpenSSHPrivateKey(data, "", saAES256_ctr); },
                "X25519");
  ExpectKqError(seKeyNotPrivate, [&] { publicOnly.ExportOpenSSHPrivateKey(data, "", saAES256_ctr); }, "public");
  ExpectKqError(seKeyNotReady, [&] { empty.ExportOpenSSHPrivateKey(data, "", saAES256_ctr); }, "not ready");
  const auto noSSHName = static_cast<TKqSymmetricAlgorithm>(99);
  ExpectKqError(seInvalidCipherAlgorithm, [&] { ed.ExportOpenSSHPrivateKey(data, "pw", noSSHName); }, "cipher");
  EXPECT_TRUE(data.empty());

  TKqKey rsa;
  keytest::FillRSA(rsa, true);
  TKqKey p256;
  keytest::FillP256(p256, 12345, true);
  for (TKqKey* key : {&rsa, &p256}) {
    try {
      key->ExportOpenSSHPrivateKey(data, "", saAES256_ctr);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(dynamic_cast<const EKqError*>(&e), nullptr);
      EXPECT_STREQ(e.what(), "Internal Error");
    }
  }
}

// A private curve25519 key's PKCS#1-style export is this file, encrypted
// under the cipher given.
TEST_F(OpenSSHPrivateKeyFiles, EdwardsKeysPKCS1ExportIsThisFile) {
  TKqKey key;
  keytest::FillCurve25519(key, 5, true);
  TBytes data;
  key.ExportPKCS1(data, false, kPassphrase, saAES256_gcm);
  EXPECT_EQ(OpenSSHFile::Parse(data).Cipher, "aes256-gcm@openssh.com");
  TKqKey back;
  back.ImportOpenSSHPrivateKey(data, kPassphrase);
  ASSERT_TRUE(back.Ready());
  EXPECT_TRUE(back.Equals(&key));
}

}  // namespace
}  // namespace tavrin

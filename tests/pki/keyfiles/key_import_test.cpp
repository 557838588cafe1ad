// The import of key files of any format, against openssl, ssh-keygen,
// puttygen and python3-cryptography: files of every label, traditional and
// PKCS#8 encryption, SSH2 files and one-line keys made at test time import
// through ImportFromFile with the numbers the oracle reads from the same
// (or the source) file. Our encrypted PEM blocks open in openssl for all
// seven ciphers over data lengths on and off the block boundary. Then the
// detection and framing edges, wrong passphrases, the size cap, and the
// writer's refusals. RSASSA-PSS keys sign under PSS alone, within their
// restriction (openssl verifies), and are written back only as PKCS#8.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "base/rtl_streams.h"
#include "crypto/cipher_factory.h"
#include "crypto/ec/ec_x25519.h"
#include "param_names.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/keyfiles/kq_pem.h"
#include "pki/keys/kq_key.h"
#include "pki/keys/kq_key_support.h"
#include "pki/x509/kq_padding_mode.h"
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

const std::string kPassphrase = "k\xc3\xa9y pass";  // UTF-8, a blank
const std::string kComment = "a b  c";

std::string Quoted(const std::string& Text) { return "'" + Text + "'"; }

std::string Hex(const TBytes& Bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : Bytes) s += {kDigits[b >> 4], kDigits[b & 15]};
  return s;
}

Numbers OracleNumbers(const std::string& Path, const std::string& Password = "") {
  Numbers numbers;
  const std::string out = RunCommand("/usr/bin/python3 " + testing::SourceDir() +
                                     "/tests/pki/keyfiles/key_import_oracle.py numbers " + Path +
                                     (Password.empty() ? "" : " " + Quoted(Password)));
  for (const std::string& line : SplitLines(out))
    if (const size_t eq = line.find('='); eq != std::string::npos) numbers[line.substr(0, eq)] = line.substr(eq + 1);
  return numbers;
}

// Our key's numbers under the oracle's names.
Numbers KeyNumbers(const TKqKey& Key) {
  Numbers n;
  const auto put = [&n](const char* Name, const std::unique_ptr<TBigInteger>& Value) {
    if (Value) n[Name] = HexOf(*Value);
  };
  switch (Key.GetAlgorithm()) {
    case aaRSA: {
      const TKqRSAData& r = Key.RSAData();
      put("n", r.N), put("e", r.E), put("d", r.D), put("p", r.P), put("q", r.Q), put("u", r.U);
      break;
    }
    case aaDSA: {
      const TKqDSAData& d = Key.DSAData();
      put("p", d.P), put("q", d.Q), put("g", d.G), put("y", d.Y), put("x", d.X);
      break;
    }
    case aaEC: {
      const TKqECData& ec = Key.ECData();
      if (const auto* engine = dynamic_cast<const TKqECCryptographyX25519*>(ec.ECCryptography.get())) {
        n["kind"] = engine->Mode == phHash ? "ed25519" : "x25519";
        TBytes point;
        engine->EncodePoint(point, ec.PublicPoint.get());
        n["public"] = Hex(point);
        if (const auto* secret = dynamic_cast<const T32BytesField*>(ec.PrivateKey.get()))
          n["private"] = Hex(secret->GetBytes());
      } else {
        const auto& point = dynamic_cast<const TKqECPointBI&>(*ec.PublicPoint);
        n["x"] = HexOf(*point.X);
        n["y"] = HexOf(*point.Y);
        if (const auto* d = dynamic_cast<const TBigInteger*>(ec.PrivateKey.get())) n["d"] = HexOf(*d);
      }
      break;
    }
  }
  return n;
}

std::unique_ptr<TMemoryStream> StreamOf(const std::string& Text) {
  auto stream = std::make_unique<TMemoryStream>();
  stream->WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
  stream->SetPosition(0);
  return stream;
}

// Imports Text; the key must fail with Code and be left empty.
void ExpectImportFails(TKqErrorCode Code, const std::string& Text, const std::string& Passphrase,
                       const std::string& What) {
  TKqKey key;
  keytest::FillRSA(key, true);
  const auto stream = StreamOf(Text);
  std::string comment = "stale";
  ExpectKqError(Code, [&] { key.Import(*stream, Passphrase, comment); }, What);
  EXPECT_FALSE(key.Ready()) << What;
  EXPECT_EQ(key.RSAData().N, nullptr) << What;
  EXPECT_TRUE(comment.empty()) << What;
}

std::string ImportedComment(TKqKey& Key, const std::string& Text, const std::string& Passphrase = "") {
  const auto stream = StreamOf(Text);
  std::string comment;
  Key.Import(*stream, Passphrase, comment);
  EXPECT_TRUE(Key.Ready());
  return comment;
}

// ---------------------------------------------------------------------------
// Files of every format

struct FileCase {
  const char* Name;
  const char* File;        // imported by us
  const char* OracleFile;  // read by the oracle (the source key for SSH2 files)
  bool Encrypted;
  bool Public;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.Name; }

const FileCase kFiles[] = {
    {"rsa_pkcs8", "rsa.pem", "rsa.pem", false, false},
    {"dsa_pkcs8", "dsa.pem", "dsa.pem", false, false},
    {"ec_pkcs8", "ec.pem", "ec.pem", false, false},
    {"ed25519_pkcs8", "ed25519.pem", "ed25519.pem", false, false},
    {"x25519_pkcs8", "x25519.pem", "x25519.pem", false, false},
    {"rsa_spki", "rsa.pub.pem", "rsa.pub.pem", false, true},
    {"dsa_spki", "dsa.pub.pem", "dsa.pub.pem", false, true},
    {"ec_spki", "ec.pub.pem", "ec.pub.pem", false, true},
    {"ed25519_spki", "ed25519.pub.pem", "ed25519.pub.pem", false, true},
    {"x25519_spki", "x25519.pub.pem", "x25519.pub.pem", false, true},
    {"rsa_traditional", "rsa.trad", "rsa.trad", false, false},
    {"rsa_pkcs1_public", "rsa.p1pub", "rsa.p1pub", false, true},
    {"dsa_traditional", "dsa.trad", "dsa.trad", false, false},
    {"ec_traditional", "ec.trad", "ec.trad", false, false},
    {"ec_parameters_then_key", "ecparam.pem", "ecparam.pem", false, false},
    {"rsa_pkcs8_aes256", "rsa.p8enc", "rsa.p8enc", true, false},
    {"rsapss_pkcs8", "rsapss.pem", "rsapss.pem", false, false},
    {"rsapss_restricted_pkcs8", "rsapss_sha256.pem", "rsapss_sha256.pem", false, false},
    {"rsapss_restricted_pkcs8_aes256", "rsapss_sha256.p8enc", "rsapss_sha256.p8enc", true, false},
    {"rsa_aes128", "rsa.aes128", "rsa.aes128", true, false},
    {"rsa_aes256", "rsa.aes256", "rsa.aes256", true, false},
    {"rsa_des3", "rsa.des3", "rsa.des3", true, false},
    {"ec_aes192", "ec.aes192", "ec.aes192", true, false},
    {"ssh2_public_rsa", "ossh_rsa.rfc", "ossh_rsa.pub", false, true},
    {"ssh2_public_ecdsa", "ossh_ecdsa.rfc", "ossh_ecdsa.pub", false, true},
    {"ssh2_public_ed25519", "ossh_ed25519.rfc", "ossh_ed25519.pub", false, true},
    {"ssh2_private_rsa", "ossh_rsa.sshcom", "ossh_rsa", false, false},
    {"ssh2_private_dsa_passphrase", "ossh_dsa.sshcom_enc", "ossh_dsa", true, false},
    {"pub_line_rsa", "ossh_rsa.pub", "ossh_rsa.pub", false, true},
    {"pub_line_ecdsa", "ossh_ecdsa.pub", "ossh_ecdsa.pub", false, true},
    {"pub_line_ed25519", "ossh_ed25519.pub", "ossh_ed25519.pub", false, true},
};

// One directory of files for the whole suite.
class KeyImportFiles : public asn1test::PkiTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<ScratchDir>();
    dir_->Write("pw", kPassphrase);
    const std::string pass = " -passout pass:" + Quoted(kPassphrase);
    const auto openssl = [](const std::string& Args) { RunCommand("openssl " + Args + " 2>/dev/null"); };
    openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + F("rsa.pem"));
    openssl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out " + F("dsaparam.pem"));
    openssl("genpkey -paramfile " + F("dsaparam.pem") + " -out " + F("dsa.pem"));
    openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + F("ec.pem"));
    openssl("genpkey -algorithm ED25519 -out " + F("ed25519.pem"));
    openssl("genpkey -algorithm X25519 -out " + F("x25519.pem"));
    // RSASSA-PSS keys: one for any PSS signature, one held to SHA-256 with a
    // salt of at least 32 bytes.
    openssl("genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out " + F("rsapss.pem"));
    openssl("genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_pss_keygen_md:sha256"
            " -pkeyopt rsa_pss_keygen_mgf1_md:sha256 -pkeyopt rsa_pss_keygen_saltlen:32 -out " +
            F("rsapss_sha256.pem"));
    for (const char* k : {"rsa", "dsa", "ec", "ed25519", "x25519"})
      openssl("pkey -in " + F(std::string(k) + ".pem") + " -pubout -out " + F(std::string(k) + ".pub.pem"));
    for (const char* k : {"rsa", "dsa", "ec"})
      openssl("pkey -in " + F(std::string(k) + ".pem") + " -traditional -out " + F(std::string(k) + ".trad"));
    openssl("rsa -in " + F("rsa.pem") + " -RSAPublicKey_out -out " + F("rsa.p1pub"));
    openssl("ecparam -name prime256v1 -genkey -out " + F("ecparam.pem"));
    openssl("pkcs8 -topk8 -v2 aes-256-cbc -in " + F("rsa.pem") + pass + " -out " + F("rsa.p8enc"));
    openssl("pkcs8 -topk8 -v2 aes-256-cbc -in " + F("rsapss_sha256.pem") + pass + " -out " +
            F("rsapss_sha256.p8enc"));
    for (const char* c : {"aes128", "aes256", "des3"})
      openssl("rsa -in " + F("rsa.pem") + " -traditional -" + c + pass + " -out " + F(std::string("rsa.") + c));
    openssl("ec -in " + F("ec.pem") + " -aes192" + pass + " -out " + F("ec.aes192"));
    openssl("req -x509 -key " + F("rsa.pem") + " -subj /CN=k -days 1 -out " + F("k.crt"));
    openssl("x509 -in " + F("k.crt") + " -outform DER -out " + F("k.der"));

    for (const char* k : {"rsa", "dsa", "ecdsa", "ed25519"}) {
      const std::string f = F(std::string("ossh_") + k);
      RunCommand(std::string("ssh-keygen -q -t ") + k + " -N '' -C " + Quoted(kComment) + " -f " + f + " < /dev/null");
      RunCommand("ssh-keygen -e -m RFC4716 -f " + f + ".pub > " + f + ".rfc");
    }
    RunCommand("puttygen " + F("ossh_rsa") + " -O private-sshcom -o " + F("ossh_rsa.sshcom"));
    RunCommand("puttygen " + F("ossh_dsa") + " -O private-sshcom --new-passphrase " + F("pw") + " -o " +
               F("ossh_dsa.sshcom_enc"));
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string F(const std::string& Name) { return dir_->File(Name); }
  static std::string Text(const std::string& Name) {
    const TBytes b = ReadFileBytes(F(Name));
    return std::string(b.begin(), b.end());
  }
  // The value of the first "Comment: " header of a file, as written.
  static std::string CommentHeader(const std::string& Name) {
    for (const std::string& line : SplitLines(Text(Name)))
      if (line.rfind("Comment: ", 0) == 0) return line.substr(9);
    return "";
  }

  static std::unique_ptr<ScratchDir> dir_;
};

std::unique_ptr<ScratchDir> KeyImportFiles::dir_;

class KeyImportFile : public KeyImportFiles, public ::testing::WithParamInterface<FileCase> {};

TEST_P(KeyImportFile, ImportsWithTheOraclesNumbers) {
  const FileCase& c = GetParam();
  const std::string pw = c.Encrypted ? kPassphrase : "";
  const Numbers oracle = OracleNumbers(F(c.OracleFile), c.Encrypted && c.OracleFile == std::string(c.File) ? pw : "");
  ASSERT_FALSE(oracle.empty());
  TKqKey key;
  std::string comment;
  key.ImportFromFile(F(c.File), pw, comment);
  ASSERT_TRUE(key.Ready());
  EXPECT_EQ(key.GetIsPrivate(), !c.Public);
  EXPECT_EQ(KeyNumbers(key), oracle);

  const std::string file = c.File;
  if (file.ends_with(".pub"))
    EXPECT_EQ(comment, kComment);
  else if (file.ends_with(".rfc") || file.find(".sshcom") != std::string::npos)
    EXPECT_EQ(comment, CommentHeader(c.File));
  else
    EXPECT_EQ(comment, "");
}

INSTANTIATE_TEST_SUITE_P(Files, KeyImportFile, ::testing::ValuesIn(kFiles),
                         tavrin::testing::NameFromLabel<&FileCase::Name>());

// The files of the suite read as bag attributes in front of the key, as
// openssl pkcs12 prints them.
TEST_F(KeyImportFiles, BagAttributesBeforeTheBlockAreSkipped) {
  const std::string p12 = F("k.p12");
  RunCommand("openssl pkcs12 -export -inkey " + F("rsa.pem") + " -in " + F("k.crt") + " -passout pass:x -out " + p12);
  RunCommand("openssl pkcs12 -in " + p12 + " -nocerts -nodes -passin pass:x -out " + F("bag.pem") + " 2>/dev/null");
  ASSERT_EQ(Text("bag.pem").rfind("Bag Attributes", 0), 0u) << Text("bag.pem");
  TKqKey key;
  key.ImportFromFile(F("bag.pem"), "");
  ASSERT_TRUE(key.Ready());
  EXPECT_EQ(KeyNumbers(key), OracleNumbers(F("rsa.pem")));
}

// Every encrypted file, under passphrases that are wrong, empty or close.
TEST_F(KeyImportFiles, WrongPassphraseNeverGivesAKey) {
  const std::vector<std::string> wrong = {"", "k", kPassphrase + " ", "K\xc3\xa9y pass", "wrong",
                                          std::string(64, 'p')};
  for (const FileCase& c : kFiles) {
    if (!c.Encrypted) continue;
    const std::string text = Text(c.File);
    for (const std::string& pw : wrong) {
      SCOPED_TRACE(std::string(c.Name) + " '" + pw + "'");
      TKqKey key;
      const auto stream = StreamOf(text);
      try {
        key.Import(*stream, pw);
        ADD_FAILURE() << "imported";
      } catch (const EKqError& e) {
        EXPECT_TRUE(e.ErrorCode == seBrokenKey || e.ErrorCode == seWrongDataFormat ||
                    e.ErrorCode == seUnexpectedEOP)
            << e.ErrorCode << " " << e.what();
      }
      EXPECT_FALSE(key.Ready());
    }
  }
}

// ---------------------------------------------------------------------------
// Our traditional encryption, read by openssl

struct CipherCase {
  const char* Name;
  TKqSymmetricAlgorithm Cipher;
};

void PrintTo(const CipherCase& c, std::ostream* os) { *os << c.Name; }

const CipherCase kCiphers[] = {
    {"DES_EDE3_CBC", saTripleDES_cbc}, {"AES_128_CBC", saAES128_cbc}, {"AES_192_CBC", saAES192_cbc},
    {"AES_256_CBC", saAES256_cbc},     {"AES_128_CTR", saAES128_ctr}, {"AES_192_CTR", saAES192_ctr},
    {"AES_256_CTR", saAES256_ctr},
};

class EncryptedPEMWriter : public KeyImportFiles, public ::testing::WithParamInterface<CipherCase> {};

// DSA private values of sixteen consecutive byte lengths move the DER over
// every remainder modulo the block size; openssl decrypts each block to our
// DER, and our reader reads it back.
TEST_P(EncryptedPEMWriter, OpensInOpenSSLOnAndOffTheBlockBoundary) {
  const CipherCase& c = GetParam();
  const std::string name = TKqPEM::CipherName(c.Cipher).data();
  const int32_t block = CipherFactory::GetBlockSize(c.Cipher);
  const bool padded = TKqPEM::CipherIsPadded(c.Cipher);
  TKqKey key;
  keytest::FillDSA(key, true);
  bool sawAligned = false;
  bool sawUnaligned = false;
  for (int bytes = 1; bytes <= 16; ++bytes) {
    SCOPED_TRACE(bytes);
    key.DSAData().X = TBigInteger::CreateFromBytes(TBytes(static_cast<size_t>(bytes), 0x5A));
    TBytes plain;
    key.ExportPKCS1(plain, false, "");
    const bool aligned = plain.size() % static_cast<size_t>(block) == 0;
    (aligned ? sawAligned : sawUnaligned) = true;

    TBytes data = plain;
    TMemoryStream out;
    key.WritePEMBlock(out, TKqPEM::DSAPrivateKey, data, "", kPassphrase, c.Cipher);
    const TBytes written = out.ToBytes();
    const std::string text(written.begin(), written.end());
    const std::vector<std::string> lines = SplitLines(text);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "-----BEGIN DSA PRIVATE KEY-----");
    EXPECT_EQ(lines[1], "Proc-Type: 4,ENCRYPTED");
    EXPECT_EQ(lines[2].substr(0, 10 + name.size() + 1), "DEK-Info: " + name + ",");
    EXPECT_EQ(lines[2].size(), 10 + name.size() + 1 + 2 * static_cast<size_t>(CipherFactory::GetIVSize(c.Cipher)));
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines.back(), "-----END DSA PRIVATE KEY-----");
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // Always 1 to block-size bytes of padding for CBC, none for CTR.
    const size_t blockBytes = static_cast<size_t>(block);
    const size_t expected = padded ? (plain.size() / blockBytes + 1) * blockBytes : plain.size();
    EXPECT_EQ(data.size(), expected);

    const std::string file = dir_->Write("ours." + name + "." + std::to_string(bytes), text);
    const std::string opened = RunCommand("openssl pkey -in " + file + " -passin pass:" + Quoted(kPassphrase) +
                                          " -outform DER | od -An -v -tx1 | tr -d ' \\n'");
    EXPECT_EQ(opened, Hex(plain));

    TKqKey back;
    back.ImportFromFile(file, kPassphrase);
    ASSERT_TRUE(back.Ready());
    EXPECT_EQ(HexOf(*back.DSAData().X), HexOf(*key.DSAData().X));
  }
  EXPECT_TRUE(sawAligned && sawUnaligned);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, EncryptedPEMWriter, ::testing::ValuesIn(kCiphers),
                         tavrin::testing::NameFromLabel<&CipherCase::Name>());

// ---------------------------------------------------------------------------
// Layout of the blocks we write, and what the writer refuses

// A 100-character comment on an SSH2 public key block wraps with "\" at
// 64 characters; ssh-keygen reads the block to the same key, and our reader
// gives the comment back whole.
TEST_F(KeyImportFiles, CommentWrapsAndReadsBack) {
  TKqKey source;
  source.ImportFromFile(F("ossh_ed25519.pub"), "");
  TBytes blob;
  source.ExportSSHPublicKey(blob);
  const std::string comment = std::string(50, 'c') + " " + std::string(49, 'd');
  TMemoryStream out;
  source.WritePEMBlock(out, TKqPEM::SSH2PublicKey, blob, comment, "", saAES128_cbc);
  const TBytes written = out.ToBytes();
  const std::string text(written.begin(), written.end());
  const std::vector<std::string> lines = SplitLines(text);
  ASSERT_GE(lines.size(), 5u);
  const std::string header = "Comment: " + comment;
  EXPECT_EQ(lines[0], "---- BEGIN SSH2 PUBLIC KEY ----");
  EXPECT_EQ(lines[1], header.substr(0, 63) + "\\");
  EXPECT_EQ(lines[2], header.substr(63));
  EXPECT_EQ(lines.back(), "---- END SSH2 PUBLIC KEY ----");
  for (size_t i = 3; i + 1 < lines.size(); ++i) EXPECT_LE(lines[i].size(), 64u);

  const std::string file = dir_->Write("ours.rfc", text);
  EXPECT_EQ(RunCommand("ssh-keygen -i -m RFC4716 -f " + file), "ssh-ed25519 " + TBase64::EncodeText(blob) + "\n");
  TKqKey back;
  EXPECT_EQ(ImportedComment(back, text), comment);
  EXPECT_TRUE(back.Equals(&source));
}

TEST_F(KeyImportFiles, LinesOfSSH2PrivateKeyFilesAreSeventyCharacters) {
  TKqKey key;
  key.ImportFromFile(F("ossh_rsa.sshcom"), "");
  TBytes data;
  key.ExportIETFPrivateKey(data, "");
  const std::string comment(61, 'x');  // with "Comment: ", exactly 70
  TMemoryStream out;
  key.WritePEMBlock(out, TKqPEM::SSH2EncryptedPrivateKey, data, comment, "", saAES128_cbc);
  const TBytes written = out.ToBytes();
  const std::string text(written.begin(), written.end());
  const std::vector<std::string> lines = SplitLines(text);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[1], "Comment: " + comment.substr(0, 60) + "\\");
  EXPECT_EQ(lines[2], "x");
  EXPECT_EQ(lines[3].size(), 70u);
  const std::string file = dir_->Write("ours.sshcom", text);
  const std::string line = RunCommand("puttygen " + file + " -O public-openssh");
  const std::string pub = Text("ossh_rsa.pub");
  const auto typeAndBlob = [](const std::string& Line) { return Line.substr(0, Line.find(' ', Line.find(' ') + 1)); };
  EXPECT_EQ(typeAndBlob(line), typeAndBlob(pub));
  TKqKey back;
  EXPECT_EQ(ImportedComment(back, text), comment);
  EXPECT_TRUE(back.Equals(&key));
}

// ---------------------------------------------------------------------------
// RSASSA-PSS keys: what they sign, checked by openssl, and how they are written

// A PSS signature of Data by Key under Hash, MGF1 with Mask and Salt bytes
// of salt, or the error code the key gave instead.
TKqErrorCode SignPss(TKqKey& Key, const TBytes& Data, TKqHashAlgorithm Hash, TKqHashAlgorithm Mask, int32_t Salt,
                     TBytes& Signature) {
  TKqPSSParams pss;
  pss.HashAlgorithm = Hash;
  pss.MaskGenHashAlgorithm = Mask;
  pss.SaltLength = Salt;
  try {
    Key.SetPSSParams(&pss);
    Key.Sign(Signature, Data, Hash, pmPSS);
    return seSuccess;
  } catch (const EKqError& e) {
    return e.ErrorCode;
  }
}

TEST_F(KeyImportFiles, RsaPssKeysMakePssSignaturesOnly) {
  const TBytes data = {'s', 'i', 'g', 'n', 'e', 'd'};
  dir_->Write("signed", std::string(data.begin(), data.end()));
  const struct {
    const char* File;
    TKqHashAlgorithm Hash, Mask;
    int32_t Salt;
    bool Allowed;
  } kCases[] = {
      {"rsapss.pem", haSHA2_256, haSHA2_256, 32, true},
      {"rsapss.pem", haSHA2_384, haSHA2_384, 48, true},
      {"rsapss.pem", haSHA1, haSHA1, 20, true},
      {"rsapss_sha256.pem", haSHA2_256, haSHA2_256, 32, true},
      {"rsapss_sha256.pem", haSHA2_256, haSHA2_256, 64, true},
      // Outside the restriction: another hash, another mask hash, a shorter salt.
      {"rsapss_sha256.pem", haSHA2_384, haSHA2_384, 48, false},
      {"rsapss_sha256.pem", haSHA2_256, haSHA1, 32, false},
      {"rsapss_sha256.pem", haSHA2_256, haSHA2_256, 20, false},
  };
  const auto name = [](TKqHashAlgorithm Hash) {
    return Hash == haSHA1 ? "sha1" : Hash == haSHA2_256 ? "sha256" : "sha384";
  };
  for (const auto& c : kCases) {
    const std::string what = std::string(c.File) + " " + name(c.Hash) + "/" + name(c.Mask) + "/" +
                             std::to_string(c.Salt);
    TKqKey key;
    key.ImportFromFile(F(c.File), "");
    ASSERT_TRUE(key.GetIsRSASSAPSS()) << what;
    TBytes signature;
    const TKqErrorCode code = SignPss(key, data, c.Hash, c.Mask, c.Salt, signature);
    if (!c.Allowed) {
      EXPECT_EQ(code, seImproperPaddingMode) << what;
      continue;
    }
    ASSERT_EQ(code, seSuccess) << what;
    dir_->Write("signature", std::string(signature.begin(), signature.end()));
    // openssl holds the key to its restriction as well.
    const std::string out = RunCommand(std::string("openssl dgst -") + name(c.Hash) +
                                       " -sigopt rsa_padding_mode:pss -sigopt rsa_mgf1_md:" + name(c.Mask) +
                                       " -sigopt rsa_pss_saltlen:" + std::to_string(c.Salt) + " -prverify " +
                                       F(c.File) + " -signature " + F("signature") + " " + F("signed"));
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << what << ": " << out;
  }

  // Neither PKCS#1 v1.5 signatures nor encryption, and a copy keeps that.
  TKqKey key;
  key.ImportFromFile(F("rsapss.pem"), "");
  TKqKey copy;
  copy.Assign(&key);
  for (TKqKey* k : {&key, &copy}) {
    TBytes out;
    ExpectKqError(seImproperPaddingMode, [&] { k->Sign(out, data, haSHA2_256, pmPKCS1); }, "PKCS#1 signature");
    ExpectKqError(seImproperPaddingMode, [&] { k->Encrypt(out, data, pmPKCS2); }, "encryption");
    ExpectKqError(seImproperPaddingMode, [&] { k->Encrypt(out, data, pmOAEP); }, "OAEP encryption");
  }
  // The same numbers as a plain RSA key make a PKCS#1 signature that the
  // PSS key does not take.
  TKqKey plain;
  plain.ImportFromFile(F("rsapss.pem"), "");
  plain.RSAData().PSSOnly = false;
  TBytes pkcs1;
  plain.Sign(pkcs1, data, haSHA2_256, pmPKCS1);
  EXPECT_TRUE(plain.Verify(data, pkcs1, haSHA2_256, pmPKCS1));
  EXPECT_FALSE(key.Verify(data, pkcs1, haSHA2_256, pmPKCS1));
}

TEST_F(KeyImportFiles, RsaPssKeysAreWrittenAsPkcs8Only) {
  for (const char* file : {"rsapss.pem", "rsapss_sha256.pem"}) {
    SCOPED_TRACE(file);
    TKqKey key;
    key.ImportFromFile(F(file), "");
    const std::string written = F(std::string(file) + ".out");
    key.ExportToFile(written, false, "", saAES256_cbc, kfPKCS8, "");
    // openssl reads back the kind and restriction it wrote itself.
    const auto described = [](const std::string& Path) {
      std::string shown;
      for (const std::string& line : SplitLines(RunCommand("openssl pkey -text -noout -in " + Path)))
        if (line.find("PSS") != std::string::npos || line.find("Hash") != std::string::npos ||
            line.find("Mask") != std::string::npos || line.find("Salt") != std::string::npos)
          shown += line + "\n";
      return shown;
    };
    const std::string ours = described(written);
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, described(F(file)));
    TKqKey back;
    back.ImportFromFile(written, "");
    EXPECT_TRUE(back.GetIsRSASSAPSS());
    EXPECT_TRUE(back.Equals(&key));
    EXPECT_EQ(back.RSAData().PSSRestriction != nullptr, key.RSAData().PSSRestriction != nullptr);

    // No other private form could say what the key is for.
    for (TKqKeyFormat format : {kfDefault, kfPKCS1, kfIETF}) {
      TMemoryStream out;
      ExpectKqError(seWrongDataFormat, [&] { key.ExportTo(out, false, "", saAES256_cbc, format, ""); },
                    "private export");
      EXPECT_EQ(out.Size(), 0);
    }
    TMemoryStream encrypted;
    key.ExportTo(encrypted, false, kPassphrase, saAES256_cbc, kfPKCS8enc, "");
    EXPECT_GT(encrypted.Size(), 0);
  }
}

class KeyPEMWriter : public asn1test::PkiTest {};

TEST_F(KeyPEMWriter, RefusesBeforeWritingAnything) {
  TKqKey key;
  keytest::FillRSA(key, true);
  TBytes data;
  key.ExportPKCS1(data, false, "");
  const struct {
    const char* Name;
    std::string Comment;
    std::string Passphrase;
    TKqSymmetricAlgorithm Cipher;
    TKqErrorCode Code;
  } kCases[] = {
      {"comment with LF", "a\nb", "", saAES128_cbc, seInvalidInputArgs},
      {"comment with CR", "a\rb", "", saAES128_cbc, seInvalidInputArgs},
      {"comment ending in a backslash", "a\\", "", saAES128_cbc, seInvalidInputArgs},
      {"Blowfish", "", kPassphrase, saBlowfish_cbc, seCipherNotSupported},
      {"3DES in CTR mode", "", kPassphrase, saTripleDES_ctr, seCipherNotSupported},
      {"AES-GCM", "", kPassphrase, saAES256_gcm, seCipherNotSupported},
  };
  for (const auto& c : kCases) {
    TBytes copy = data;
    TMemoryStream out;
    ExpectKqError(c.Code, [&] { key.WritePEMBlock(out, TKqPEM::RSAPrivateKey, copy, c.Comment, c.Passphrase, c.Cipher); },
                  c.Name);
    EXPECT_EQ(out.Size(), 0) << c.Name;
    EXPECT_EQ(copy, data) << c.Name;
  }
  TMemoryStream out;
  ExpectKqError(seCipherNotSupported, [&] { TKqKey::WriteEncryptedPEMHeader(out, kPassphrase, saBlowfish_cbc, data); },
                "header");
  EXPECT_EQ(out.Size(), 0);
}

// ---------------------------------------------------------------------------
// Detection and framing edges, on texts built from the suite's files

TEST_F(KeyImportFiles, EmptyStreamOrStreamAtItsEnd) {
  TKqKey key;
  TMemoryStream empty;
  try {
    key.Import(empty, "");
    ADD_FAILURE() << "imported";
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, seBrokenKey);
    EXPECT_EQ(std::string(e.what()), "Key is broken: Stream.Position = Stream.Size");
  }
  const auto atEnd = StreamOf(Text("rsa.pem"));
  atEnd->Seek(0, soEnd);
  ExpectKqError(seBrokenKey, [&] { key.Import(*atEnd, ""); }, "at its end");
  EXPECT_FALSE(key.Ready());
}

// Only the text from "-----BEGIN " on counts, so an import from the middle
// of a stream reads the key there; the rest of the stream is not touched.
TEST_F(KeyImportFiles, ImportStartsAtTheStreamPosition) {
  const std::string prefix = "not a key\n";
  const auto stream = StreamOf(prefix + Text("ossh_ed25519.pub"));
  stream->SetPosition(static_cast<int64_t>(prefix.size()));
  TKqKey key;
  std::string comment;
  key.Import(*stream, "", comment);
  EXPECT_EQ(comment, kComment);
  EXPECT_EQ(KeyNumbers(key), OracleNumbers(F("ossh_ed25519.pub")));
}

TEST_F(KeyImportFiles, DetectionAndFramingEdges) {
  const std::string pkcs8 = Text("rsa.pem");
  const std::string rfc = Text("ossh_ed25519.rfc");
  const std::string line = Text("ossh_ed25519.pub");
  const auto replaced = [](std::string Text, const std::string& From, const std::string& To) {
    const size_t at = Text.find(From);
    EXPECT_NE(at, std::string::npos) << From;
    return Text.replace(at, From.size(), To);
  };

  // Accepted.
  const struct {
    const char* Name;
    std::string Text;
  } kAccepted[] = {
      {"END in lower case", replaced(pkcs8, "-----END PRIVATE KEY-----", "-----end private key-----")},
      {"END followed by text", replaced(pkcs8, "-----END PRIVATE KEY-----", "-----END PRIVATE KEY----- trailing")},
      {"END with blanks around", replaced(pkcs8, "-----END PRIVATE KEY-----", "  -----END PRIVATE KEY-----\t")},
      {"CR LF line ends", [&] {
         std::string t;
         for (const std::string& l : SplitLines(pkcs8)) t += l + "\r\n";
         return t;
       }()},
      {"CR line ends", [&] {
         std::string t;
         for (const std::string& l : SplitLines(pkcs8)) t += l + "\r";
         return t;
       }()},
      {"text before the block", "some notes\nmore: notes\n" + pkcs8},
      {"an unknown header", replaced(pkcs8, "-----\n", "-----\nX-Note: whatever\n")},
      {"one-line key type in upper case", "SSH-ED25519" + line.substr(11)},
      {"no line end at all", line.substr(0, line.size() - 1)},
  };
  for (const auto& c : kAccepted) {
    SCOPED_TRACE(c.Name);
    TKqKey key;
    const auto stream = StreamOf(c.Text);
    key.Import(*stream, "");
    EXPECT_TRUE(key.Ready());
  }

  // Refused with 144, the key left empty.
  const struct {
    const char* Name;
    std::string Text;
  } kBroken[] = {
      {"BEGIN in lower case", replaced(pkcs8, "-----BEGIN PRIVATE KEY-----", "-----begin private key-----")},
      {"BEGIN with a trailing blank", replaced(pkcs8, "-----BEGIN PRIVATE KEY-----", "-----BEGIN PRIVATE KEY----- ")},
      {"BEGIN of an unknown label", replaced(pkcs8, "-----BEGIN PRIVATE KEY-----", "-----BEGIN X509 KEY-----")},
      {"no END line", pkcs8.substr(0, pkcs8.find("-----END"))},
      {"END of another label", replaced(pkcs8, "-----END PRIVATE KEY-----", "-----END PUBLIC KEY-----")},
      {"text before a one-line key", "# my key\n" + line},
      {"text before a PuTTY header", "note\nPuTTY-User-Key-File-3: ssh-ed25519\n"},
      {"PuTTY key file", "PuTTY-User-Key-File-2: ssh-rsa\nEncryption: none\n"},
      {"text that is not DER", "hello\n"},
      {"DER that is no key", std::string("\x30\x03\x02\x01\x01", 5)},
      {"a certificate", Text("k.der")},
      {"bytes that are not DER", std::string("\x30\x82\xff\xff\x01", 5)},
      {"EC PARAMETERS alone", Text("ecparam.pem").substr(0, Text("ecparam.pem").find("-----BEGIN EC PRIVATE"))},
      {"EC PARAMETERS before another block",
       replaced(Text("ecparam.pem"), "-----BEGIN EC PRIVATE KEY-----", "-----BEGIN PRIVATE KEY-----")},
      {"EC PARAMETERS with text between the blocks",
       replaced(Text("ecparam.pem"), "-----BEGIN EC PRIVATE KEY-----", "\n-----BEGIN EC PRIVATE KEY-----")},
      {"SSH2 block without its END", rfc.substr(0, rfc.find("---- END"))},
  };
  for (const auto& c : kBroken) ExpectImportFails(seBrokenKey, c.Text, "", c.Name);
}

// A key without its own domain takes the one of the "EC PARAMETERS" block
// before it; alone it has none.
TEST_F(KeyImportFiles, ECParametersGiveTheDomainOfAKeyWithout) {
  RunCommand("/usr/bin/python3 " + testing::SourceDir() +
             "/tests/pki/keyfiles/key_import_oracle.py sec1-without-parameters " + F("ec.pem") + " " + F("bare.pem"));
  const std::string ecparam = Text("ecparam.pem");
  const std::string parameters = ecparam.substr(0, ecparam.find("-----BEGIN EC PRIVATE KEY-----"));
  ASSERT_NE(parameters.find("-----END EC PARAMETERS-----"), std::string::npos);
  TKqKey key;
  ImportedComment(key, parameters + Text("bare.pem"));
  EXPECT_EQ(KeyNumbers(key), OracleNumbers(F("ec.pem")));
  ExpectImportFails(seUnknownECParametersFormat, Text("bare.pem"), "", "alone");
}

TEST_F(KeyImportFiles, CommentHeaders) {
  const std::string rfc = Text("ossh_ed25519.rfc");
  const std::string header = "Comment: " + CommentHeader("ossh_ed25519.rfc");
  const struct {
    const char* Name;
    std::string Header;
    std::string Comment;
  } kCases[] = {
      {"continued", "Comment: first \\\n part\\\nlast", "first  partlast"},
      {"lower-case name, blanks trimmed", "comment:   spaced out   ", "spaced out"},
      {"empty continuation ends the header", "Comment: one\\\n", "one"},
      {"other headers skipped", "Subject: me\nComment: two\nx-private: y", "two"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TKqKey key;
    const size_t at = rfc.find(header);
    ASSERT_NE(at, std::string::npos);
    std::string text = rfc;
    text.replace(at, header.size(), c.Header);
    EXPECT_EQ(ImportedComment(key, text), c.Comment);
  }
}

TEST_F(KeyImportFiles, EncryptionHeaderEdges) {
  const std::string file = Text("rsa.aes128");
  const std::vector<std::string> lines = SplitLines(file);
  ASSERT_EQ(lines[1], "Proc-Type: 4,ENCRYPTED");
  ASSERT_EQ(lines[2].rfind("DEK-Info: AES-128-CBC,", 0), 0u);
  const std::string iv = lines[2].substr(22);
  const auto withDEKInfo = [&](const std::string& Line) {
    std::string t = file;
    return t.replace(t.find(lines[2]), lines[2].size(), Line);
  };
  // The IV in lower case, with blanks after it, still reads.
  std::string lower = iv;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  TKqKey key;
  ImportedComment(key, withDEKInfo("DEK-Info: AES-128-CBC," + lower + "  "), kPassphrase);
  EXPECT_EQ(KeyNumbers(key), OracleNumbers(F("rsa.pem")));

  ExpectImportFails(seBrokenKey, withDEKInfo("DEK-Info: AES-128-CBC " + iv), kPassphrase, "no comma");
  ExpectImportFails(seCipherNotSupported, withDEKInfo("DEK-Info: AES-128-OFB," + iv), kPassphrase, "unknown");
  ExpectImportFails(seCipherNotSupported, withDEKInfo("DEK-Info: aes-128-cbc," + iv), kPassphrase, "case");
  ExpectImportFails(seCipherNotSupported, withDEKInfo("Dek-Info: AES-128-CBC," + iv), kPassphrase, "no DEK-Info");
  ExpectImportFails(seBrokenKey, withDEKInfo("DEK-Info: AES-128-CBC," + iv.substr(0, 30)), kPassphrase, "short IV");
  ExpectImportFails(seBrokenKey, withDEKInfo("DEK-Info: AES-128-CBC,"), kPassphrase, "no IV");
  // The encrypted body cut by one Base64 group is no longer whole blocks.
  std::string cut = file;
  const size_t end = cut.find("\n-----END");
  cut.erase(end - 4, 4);
  ExpectImportFails(seBrokenKey, cut, kPassphrase, "partial block");

  TKqKey bad;
  const auto stream = StreamOf(withDEKInfo("DEK-Info: AES-128-CBC,zz" + iv.substr(2)));
  EXPECT_THROW(bad.Import(*stream, kPassphrase), EConvertError);
  EXPECT_FALSE(bad.Ready());
}

// Content past 10 MiB is not read: a key followed by more than that imports,
// a block whose END lies beyond it does not.
TEST_F(KeyImportFiles, ReadsAtMostTenMebibytes) {
  const std::string pkcs8 = Text("rsa.pem");
  const std::string filler(static_cast<size_t>(TKqKey::ImportSizeLimit), 'A');
  const std::string after = dir_->Write("big_after.pem", pkcs8 + filler);
  TKqKey key;
  key.ImportFromFile(after, "");
  EXPECT_TRUE(key.Ready());

  const size_t bodyStart = pkcs8.find('\n') + 1;
  std::string filling;
  while (filling.size() <= static_cast<size_t>(TKqKey::ImportSizeLimit)) filling += std::string(1023, 'A') + "\n";
  std::string padded = pkcs8;
  padded.insert(bodyStart, filling);
  const std::string beyond = dir_->Write("big_beyond.pem", padded);
  ExpectKqError(seBrokenKey, [&] { key.ImportFromFile(beyond, ""); }, "END beyond the cap");
  EXPECT_FALSE(key.Ready());
}

// Imports into one key run one after the other under its lock: the key ends
// as one whole key of those imported, never a mix.
TEST_F(KeyImportFiles, ThreadsImportingIntoOneKeyNeverMixTheirKeys) {
  const std::string texts[] = {Text("rsa.pem"), Text("ec.pem"), Text("ossh_dsa.sshcom_enc")};
  TKqKey singles[3];
  for (int i = 0; i < 3; ++i) ImportedComment(singles[i], texts[i], kPassphrase);
  TKqKey shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) shared.Import(*StreamOf(texts[t]), kPassphrase);
    });
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(shared.Ready());
  int equal = 0;
  for (TKqKey& single : singles) equal += shared.Equals(&single) ? 1 : 0;
  EXPECT_EQ(equal, 1);
}

TEST_F(KeyImportFiles, MissingFileRaisesTheStreamError) {
  TKqKey key;
  EXPECT_THROW(key.ImportFromFile(F("no such file"), ""), EStreamError);
}

}  // namespace
}  // namespace tavrin

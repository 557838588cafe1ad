// Key export in every format against the peers that read each one: RSA,
// DSA, P-256 and Ed25519 keys exported in every allowed cell of format and
// mode are read by openssl (DER, PKCS#8 plain and encrypted, traditional
// PEM, RSA and SubjectPublicKeyInfo public keys), ssh-keygen (one-line keys, RFC 4716 files, OpenSSH private keys) and
// puttygen (SSH2 private key files), and by our own import as an equal key.
// The combinations that are not possible fail with their own code before
// anything is written; the texts the formats fix (the one-line layout, the
// DEK-Info header, comment wrapping, line lengths) are checked as they
// stand. Files are replaced whole, owner-only for private keys, and a
// failed export leaves the old file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "base/rtl_streams.h"
#include "param_names.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/keyfiles/kq_pem.h"
#include "pki/keys/kq_key.h"
#include "pki/keys/kq_key_support.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::ReadFileBytes;
using asn1test::SplitLines;
using testing::RunCommand;
using testing::ScratchDir;

const std::string kPassphrase = "export pass";
const std::string kComment = "a comment";

std::string TextOf(const TBytes& Bytes) { return std::string(Bytes.begin(), Bytes.end()); }
std::string Quoted(const std::string& Text) { return "'" + Text + "'"; }

enum class KeyKind { RSA, DSA, P256, Ed25519, X25519 };

struct KeyRow {
  const char* Name;
  KeyKind Kind;
};

constexpr KeyRow kKeys[] = {
    {"rsa", KeyKind::RSA}, {"dsa", KeyKind::DSA}, {"p256", KeyKind::P256}, {"ed25519", KeyKind::Ed25519}};

void Fill(TKqKey& Key, KeyKind Kind, bool Private) {
  switch (Kind) {
    case KeyKind::RSA:
      keytest::FillRSA(Key, Private);
      return;
    case KeyKind::DSA:
      keytest::FillDSA(Key, Private);
      return;
    case KeyKind::P256:
      keytest::FillP256(Key, 0x1234567, Private);
      return;
    case KeyKind::Ed25519:
      keytest::FillCurve25519(Key, 0x42, Private);
      return;
    case KeyKind::X25519:
      keytest::FillCurve25519(Key, 0x42, Private, true);
      return;
  }
}

std::string Export(TKqKey& Key, bool PublicOnly, const std::string& Passphrase, TKqSymmetricAlgorithm Cipher,
                   TKqKeyFormat Format, const std::string& Comment) {
  TMemoryStream out;
  Key.ExportTo(out, PublicOnly, Passphrase, Cipher, Format, Comment);
  return TextOf(out.ToBytes());
}

void ImportText(TKqKey& Key, const std::string& Text, const std::string& Passphrase) {
  TMemoryStream in;
  in.WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
  in.SetPosition(0);
  Key.Import(in, Passphrase);
}

// The second field of a one-line public key (the Base64 blob).
std::string BlobField(const std::string& Line) {
  const size_t start = Line.find(' ') + 1;
  return Line.substr(start, Line.find_first_of(" \n", start) - start);
}

// --- The check matrix -----------------------------------------------------------

struct CheckCase {
  const char* Name;
  KeyKind Kind;
  bool PrivateKey;  // the key has its private part
  bool PublicOnly;
  TKqKeyFormat Format;
  const char* Passphrase;
  TKqSymmetricAlgorithm Cipher;
  const char* Comment;
  TKqErrorCode Code;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.Name; }

const CheckCase kChecks[] = {
    // The order of the checks decides between two faults.
    {"public_der_with_passphrase", KeyKind::RSA, true, true, kfDER, "pw", saAES256_cbc, "",
     seNotCompatibleFormatWithPublicKeyOnly},
    {"private_export_of_public_key_with_comment", KeyKind::RSA, false, false, kfPKCS1, "", saAES256_cbc, "c",
     seKeyNotPrivate},
    {"public_pkcs8", KeyKind::DSA, true, true, kfPKCS8, "", saAES256_cbc, "", seNotCompatibleFormatWithPublicKeyOnly},
    {"public_pkcs8enc", KeyKind::P256, true, true, kfPKCS8enc, "", saAES256_cbc, "",
     seNotCompatibleFormatWithPublicKeyOnly},
    {"public_default_with_passphrase", KeyKind::RSA, true, true, kfDefault, "pw", saAES256_cbc, "",
     seNotCompatibleFormatWithPassphrase},
    {"public_pkcs1_with_passphrase", KeyKind::DSA, true, true, kfPKCS1, "pw", saAES256_cbc, "",
     seNotCompatibleFormatWithPassphrase},
    {"public_ietf_with_passphrase", KeyKind::Ed25519, true, true, kfIETF, "pw", saTripleDES_cbc, "",
     seNotCompatibleFormatWithPassphrase},
    {"der_with_passphrase", KeyKind::RSA, true, false, kfDER, "pw", saAES256_cbc, "",
     seNotCompatibleFormatWithPassphrase},
    {"pkcs8_with_passphrase", KeyKind::Ed25519, true, false, kfPKCS8, "pw", saAES256_cbc, "",
     seNotCompatibleFormatWithPassphrase},
    {"private_pkcs1_with_comment", KeyKind::RSA, true, false, kfPKCS1, "", saAES256_cbc, "c",
     seNotCompatibleFormatWithComment},
    {"private_default_with_comment", KeyKind::Ed25519, true, false, kfDefault, "", saAES256_cbc, "c",
     seNotCompatibleFormatWithComment},
    {"private_pkcs8enc_with_comment", KeyKind::DSA, true, false, kfPKCS8enc, "pw", saAES256_cbc, "c",
     seNotCompatibleFormatWithComment},
    {"private_der_with_comment", KeyKind::P256, true, false, kfDER, "", saAES256_cbc, "c",
     seNotCompatibleFormatWithComment},
    {"ietf_of_p256_key", KeyKind::P256, true, false, kfIETF, "", saTripleDES_cbc, "", seNotCompatibleFormatWithECKey},
    {"ietf_of_ed25519_key", KeyKind::Ed25519, true, false, kfIETF, "", saTripleDES_cbc, "",
     seNotCompatibleFormatWithECKey},
    {"ietf_with_passphrase_and_aes", KeyKind::RSA, true, false, kfIETF, "pw", saAES256_cbc, "", seCipherNotSupported},
    {"traditional_pem_with_blowfish", KeyKind::RSA, true, false, kfPKCS1, "pw", saBlowfish_cbc, "",
     seCipherNotSupported},
    {"pkcs8enc_with_aes128_ctr", KeyKind::RSA, true, false, kfPKCS8enc, "pw", saAES128_ctr, "", seCipherNotSupported},
    {"ed25519_with_a_cipher_without_ssh_name", KeyKind::Ed25519, true, false, kfPKCS1, "pw",
     static_cast<TKqSymmetricAlgorithm>(99), "", seInvalidCipherAlgorithm},
    {"x25519_one_line", KeyKind::X25519, true, true, kfDefault, "", saAES256_cbc, "", seNotCompatibleFormatWithECKey},
    {"x25519_ietf_public", KeyKind::X25519, true, true, kfIETF, "", saAES256_cbc, "", seNotCompatibleFormatWithECKey},
    {"x25519_openssh_private", KeyKind::X25519, true, false, kfPKCS1, "", saAES256_cbc, "",
     seNotCompatibleFormatWithECKey},
};

class KeyExportChecks : public asn1test::PkiTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(KeyExportChecks, FailWithTheirCodeAndWriteNothing) {
  const CheckCase& c = GetParam();
  TKqKey key;
  Fill(key, c.Kind, c.PrivateKey);
  TMemoryStream out;
  ExpectKqError(
      c.Code, [&] { key.ExportTo(out, c.PublicOnly, c.Passphrase, c.Cipher, c.Format, c.Comment); }, c.Name);
  EXPECT_EQ(out.Size(), 0);
}

INSTANTIATE_TEST_SUITE_P(Matrix, KeyExportChecks, ::testing::ValuesIn(kChecks),
                         tavrin::testing::NameFromLabel<&CheckCase::Name>());

TEST_F(KeyExportChecks, KeyNotReadyIsRefusedFirst) {
  TKqKey key;
  TMemoryStream out;
  ExpectKqError(
      seKeyNotReady, [&] { key.ExportTo(out, true, "pw", saAES256_cbc, kfDER, "c"); }, "not ready");
  EXPECT_EQ(out.Size(), 0);
}

// --- Every allowed cell, read by its peer and by us -------------------------------

enum class Peer {
  OpenSSL,
  OpenSSLDER,
  OpenSSLPublic,
  SshKeygenPrivate,
  Puttygen,
  SshKeygenLine,
  SshKeygenRFC4716,
  None,
};

struct CellCase {
  const char* Name;
  bool PublicOnly;
  TKqKeyFormat Format;
  const char* Passphrase;
  TKqSymmetricAlgorithm Cipher;
  const char* Comment;
  bool Curve25519;  // the cell is for Ed25519 keys (true) or the others
  bool EC;          // P-256 takes it too
  Peer Reader;
};

constexpr const char* kPw = "export pass";

const CellCase kCells[] = {
    {"der", false, kfDER, "", saAES256_cbc, "", true, true, Peer::OpenSSLDER},
    {"pkcs8", false, kfPKCS8, "", saAES256_cbc, "", true, true, Peer::OpenSSL},
    {"pkcs8enc", false, kfPKCS8enc, kPw, saAES256_cbc, "", true, true, Peer::OpenSSL},
    {"pkcs8enc_3des", false, kfPKCS8enc, kPw, saTripleDES_cbc, "", true, true, Peer::OpenSSL},
    // Encrypted under the empty password, as asked.
    {"pkcs8enc_empty_passphrase", false, kfPKCS8enc, "", saAES128_cbc, "", true, true, Peer::OpenSSL},
    {"pkcs1", false, kfPKCS1, "", saAES256_cbc, "", false, true, Peer::OpenSSL},
    {"default_private", false, kfDefault, "", saAES256_cbc, "", false, true, Peer::OpenSSL},
    {"pkcs1_aes128_cbc", false, kfPKCS1, kPw, saAES128_cbc, "", false, true, Peer::OpenSSL},
    {"pkcs1_3des", false, kfPKCS1, kPw, saTripleDES_cbc, "", false, true, Peer::OpenSSL},
    {"openssh", false, kfPKCS1, "", saAES256_cbc, "", true, false, Peer::SshKeygenPrivate},
    {"openssh_aes256_ctr", false, kfDefault, kPw, saAES256_ctr, "", true, false, Peer::SshKeygenPrivate},
    {"openssh_chacha20_poly1305", false, kfPKCS1, kPw, saChacha20Poly1305, "", true, false, Peer::SshKeygenPrivate},
    {"ietf_private", false, kfIETF, "", saAES256_cbc, kComment.c_str(), false, false, Peer::Puttygen},
    {"ietf_private_3des", false, kfIETF, kPw, saTripleDES_cbc, "", false, false, Peer::Puttygen},
    {"one_line", true, kfDefault, "", saAES256_cbc, kComment.c_str(), true, true, Peer::SshKeygenLine},
    {"one_line_without_comment", true, kfDefault, "", saAES256_cbc, "", true, true, Peer::SshKeygenLine},
    {"ietf_public", true, kfIETF, "", saAES256_cbc, kComment.c_str(), true, true, Peer::SshKeygenRFC4716},
    {"pkcs1_public", true, kfPKCS1, "", saAES256_cbc, "", true, true, Peer::OpenSSLPublic},
    {"pkcs1_public_with_comment", true, kfPKCS1, "", saAES256_cbc, kComment.c_str(), true, true, Peer::None},
};

struct Cell {
  KeyRow Key;
  CellCase Case;
  std::string Name;
};

void PrintTo(const Cell& c, std::ostream* os) { *os << c.Name; }

std::vector<Cell> Cells() {
  std::vector<Cell> cells;
  for (const KeyRow& key : kKeys) {
    const bool curve25519 = key.Kind == KeyKind::Ed25519;
    const bool ec = key.Kind == KeyKind::P256;
    for (const CellCase& c : kCells) {
      const bool applies = curve25519 ? c.Curve25519 : ec ? c.EC : c.Reader != Peer::SshKeygenPrivate;
      if (applies) cells.push_back({key, c, std::string(key.Name) + "_" + c.Name});
    }
  }
  return cells;
}

class KeyExportCells : public asn1test::PkiTest, public ::testing::WithParamInterface<Cell> {
 protected:
  static void SetUpTestSuite() { dir_ = std::make_unique<ScratchDir>(); }
  static void TearDownTestSuite() { dir_.reset(); }
  static std::unique_ptr<ScratchDir> dir_;
};

std::unique_ptr<ScratchDir> KeyExportCells::dir_;

// The public key of a private key file as openssl reads it, in PEM.
std::string OpenSSLPublicKey(const std::string& Path, bool DER, const std::string& Passphrase) {
  const std::string out = RunCommand("openssl pkey -check -in " + Path + (DER ? " -inform DER" : "") +
                                     " -passin pass:" + Quoted(Passphrase) + " -pubout");
  EXPECT_NE(out.find("Key is valid"), std::string::npos) << out;
  return out.substr(std::min(out.find("-----BEGIN"), out.size()));
}

TEST_P(KeyExportCells, IsReadByItsPeerAndByUsAsAnEqualKey) {
  const Cell& cell = GetParam();
  const CellCase& c = cell.Case;
  TKqKey source;
  Fill(source, cell.Key.Kind, true);
  const std::string text = Export(source, c.PublicOnly, c.Passphrase, c.Cipher, c.Format, c.Comment);
  const std::string path = dir_->Write(cell.Name, text);
  RunCommand("chmod 600 " + path);  // ssh-keygen reads no private key others may read

  TBytes blob;
  source.ExportSSHPublicKey(blob);
  const std::string blobText = TBase64::EncodeText(blob);
  switch (c.Reader) {
    case Peer::OpenSSL:
    case Peer::OpenSSLDER: {
      TKqKey fromPeer;
      ImportText(fromPeer, OpenSSLPublicKey(path, c.Reader == Peer::OpenSSLDER, c.Passphrase), "");
      EXPECT_TRUE(fromPeer.Equals(&source));
      break;
    }
    case Peer::OpenSSLPublic: {
      // A DSA public key has no PKCS#1 form openssl reads.
      if (cell.Key.Kind == KeyKind::DSA) break;
      const std::string in = cell.Key.Kind == KeyKind::RSA ? "openssl rsa -RSAPublicKey_in" : "openssl pkey -pubin";
      TKqKey fromPeer;
      ImportText(fromPeer, RunCommand(in + " -in " + path + " -pubout"), "");
      EXPECT_TRUE(fromPeer.Equals(&source));
      break;
    }
    case Peer::SshKeygenPrivate:
      EXPECT_EQ(BlobField(RunCommand("ssh-keygen -y -P " + Quoted(c.Passphrase) + " -f " + path)), blobText);
      break;
    case Peer::Puttygen: {
      const std::string pwFile = dir_->Write(cell.Name + ".pw", std::string(c.Passphrase));
      const std::string old = *c.Passphrase ? " --old-passphrase " + pwFile : "";
      EXPECT_EQ(BlobField(RunCommand("puttygen " + path + old + " -O public-openssh")), blobText);
      break;
    }
    case Peer::SshKeygenLine: {
      TBytes digest;
      source.GetFingerprint(haSHA2_256, digest);
      std::string fingerprint = TBase64::EncodeText(digest);
      fingerprint.erase(fingerprint.find_last_not_of('=') + 1);
      const std::string listed = RunCommand("ssh-keygen -l -E sha256 -f " + path);
      EXPECT_NE(listed.find(" SHA256:" + fingerprint + " "), std::string::npos) << listed;
      break;
    }
    case Peer::SshKeygenRFC4716:
      EXPECT_EQ(BlobField(RunCommand("ssh-keygen -i -m RFC4716 -f " + path)), blobText);
      break;
    case Peer::None:
      break;
  }

  TKqKey back;
  std::string comment;
  back.ImportFromFile(path, c.Passphrase, comment);
  ASSERT_TRUE(back.Ready());
  EXPECT_EQ(back.GetIsPrivate(), !c.PublicOnly);
  EXPECT_TRUE(back.Equals(&source));
  EXPECT_EQ(comment, c.Comment);
}

INSTANTIATE_TEST_SUITE_P(Formats, KeyExportCells, ::testing::ValuesIn(Cells()),
                         tavrin::testing::NameFromLabel<&Cell::Name>());

// --- The texts the formats fix -------------------------------------------------------

class KeyExportTexts : public asn1test::PkiTest {};

TEST_F(KeyExportTexts, OneLinePublicKeyLayout) {
  TKqKey key;
  Fill(key, KeyKind::RSA, false);
  TBytes blob;
  key.ExportSSHPublicKey(blob);
  const std::string base64 = TBase64::EncodeText(blob);
  EXPECT_EQ(Export(key, true, "", saAES256_cbc, kfDefault, kComment), "ssh-rsa " + base64 + " " + kComment + "\n");
  EXPECT_EQ(Export(key, true, "", saAES256_cbc, kfDefault, ""), "ssh-rsa " + base64 + " \n");
}

TEST_F(KeyExportTexts, TraditionalPEMNamesItsCipher) {
  TKqKey key;
  Fill(key, KeyKind::RSA, true);
  const struct {
    TKqSymmetricAlgorithm Cipher;
    const char* Name;
  } ciphers[] = {{saAES256_cbc, "AES-256-CBC"}, {saAES128_ctr, "AES-128-CTR"}};
  for (const auto& c : ciphers) {
    const std::vector<std::string> lines = SplitLines(Export(key, false, kPassphrase, c.Cipher, kfPKCS1, ""));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "-----BEGIN RSA PRIVATE KEY-----");
    EXPECT_EQ(lines[1], "Proc-Type: 4,ENCRYPTED");
    const std::string prefix = std::string("DEK-Info: ") + c.Name + ",";
    ASSERT_EQ(lines[2].substr(0, prefix.size()), prefix);
    const std::string iv = lines[2].substr(prefix.size());
    EXPECT_EQ(iv.size(), 32u);
    EXPECT_EQ(iv.find_first_not_of("0123456789abcdef"), std::string::npos) << iv;
    EXPECT_EQ(lines[3], "");
  }
}

// Ed25519: PKCS#1 means the OpenSSH block, encrypted inside (no PEM
// headers); PKCS#8 the RFC 8410 identifier. An X25519 key keeps its own.
TEST_F(KeyExportTexts, Curve25519KeysBlocksAndIdentifiers) {
  TKqKey ed;
  Fill(ed, KeyKind::Ed25519, true);
  const std::string openssh = Export(ed, false, kPassphrase, saAES256_ctr, kfPKCS1, "");
  const std::vector<std::string> lines = SplitLines(openssh);
  EXPECT_EQ(lines[0], "-----BEGIN OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(openssh.find("Proc-Type"), std::string::npos);

  const struct {
    KeyKind Kind;
    const char* Identifier;  // the DER of the OBJECT IDENTIFIER
  } kinds[] = {{KeyKind::Ed25519, "\x06\x03\x2b\x65\x70"}, {KeyKind::X25519, "\x06\x03\x2b\x65\x6e"}};
  for (const auto& k : kinds) {
    TKqKey key;
    Fill(key, k.Kind, true);
    const std::string der = Export(key, false, "", saAES256_cbc, kfDER, "");
    EXPECT_NE(der.find(k.Identifier), std::string::npos);
    const std::string pem = Export(key, false, "", saAES256_cbc, kfPKCS8, "");
    EXPECT_EQ(SplitLines(pem)[0], "-----BEGIN PRIVATE KEY-----");
    TKqKey back;
    ImportText(back, pem, "");
    EXPECT_TRUE(back.Equals(&key));
  }
}

// "Comment: " headers longer than a line wrap at 69 characters and a
// backslash; SSH2 private key files have 70-character Base64 lines.
TEST_F(KeyExportTexts, IETFCommentWrappingAndLineLength) {
  TKqKey key;
  Fill(key, KeyKind::DSA, true);
  const struct {
    size_t CommentLength;
    std::vector<size_t> HeaderLines;  // lengths, the backslash counted
  } cases[] = {{100, {70, 40}}, {61, {70, 1}}, {60, {69}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.CommentLength);
    std::string comment;
    for (size_t i = 0; i < c.CommentLength; ++i) comment += static_cast<char>('a' + i % 26);
    const std::vector<std::string> lines = SplitLines(Export(key, false, "", saAES256_cbc, kfIETF, comment));
    ASSERT_GT(lines.size(), c.HeaderLines.size() + 2);
    EXPECT_EQ(lines[0], "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----");
    std::string joined;
    for (size_t i = 0; i < c.HeaderLines.size(); ++i) {
      const std::string& line = lines[1 + i];
      EXPECT_EQ(line.size(), c.HeaderLines[i]) << line;
      const bool last = i + 1 == c.HeaderLines.size();
      EXPECT_EQ(!line.empty() && line.back() == '\\', !last) << line;
      joined += last ? line : line.substr(0, line.size() - 1);
    }
    EXPECT_EQ(joined, "Comment: " + comment);
    ASSERT_EQ(lines.back(), "---- END SSH2 ENCRYPTED PRIVATE KEY ----");
    const size_t firstBody = 1 + c.HeaderLines.size();
    const size_t last = lines.size() - 2;
    ASSERT_GT(last, firstBody);
    for (size_t i = firstBody; i < last; ++i) EXPECT_EQ(lines[i].size(), 70u) << i;
    EXPECT_LE(lines[last].size(), 70u);
  }
}

TEST_F(KeyExportTexts, ReaderBeyondTheTableIsRefused) {
  TKqKey key;
  ExpectKqError(
      seWrongDataFormat,
      [&] {
        key.ImportByExFormat(TBytes{0x30, 0x00}, static_cast<TKqKeyExFormat>(kefPVK + 1), aaRSA, false);
      },
      "beyond kefPVK");
  EXPECT_FALSE(key.Ready());
}

// --- Files -------------------------------------------------------------------------

class KeyExportFiles : public asn1test::PkiTest {
 protected:
  ScratchDir dir_;

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
      names.push_back(entry.path().filename().string());
    return names;
  }
  static std::string Mode(const std::string& Path) { return RunCommand("stat -c %a " + Path); }
};

// A private key file is owner-only and a public one readable; either
// replaces an older file whole, and its bytes are those of ExportTo.
TEST_F(KeyExportFiles, ModesAndReplacement) {
  TKqKey key;
  Fill(key, KeyKind::RSA, true);
  const std::string path = dir_.Write("key", std::string("older and longer content than any key line would be"));
  ::chmod(path.c_str(), 0644);
  key.ExportToFile(path, false, kPassphrase, saAES256_cbc, kfPKCS8enc, "");
  EXPECT_EQ(Mode(path), "600\n");
  TKqKey back;
  back.ImportFromFile(path, kPassphrase);
  EXPECT_TRUE(back.Equals(&key));

  key.ExportToFile(path, true, "", saAES256_cbc, kfDefault, kComment);
  EXPECT_EQ(Mode(path), "644\n");
  EXPECT_EQ(TextOf(ReadFileBytes(path)), Export(key, true, "", saAES256_cbc, kfDefault, kComment));
  EXPECT_EQ(Names(), std::vector<std::string>{"key"});
}

// Refused exports, among them ones whose first line the stream form would
// already have written, leave no file and an older one as it was; a file
// that cannot be created is a stream error.
TEST_F(KeyExportFiles, FailedExportLeavesNothingBehind) {
  TKqKey key;
  Fill(key, KeyKind::RSA, true);
  const std::string fresh = dir_.File("fresh");
  ExpectKqError(
      seCipherNotSupported, [&] { key.ExportToFile(fresh, false, "pw", saBlowfish_cbc, kfPKCS1, ""); }, "blowfish");
  EXPECT_TRUE(Names().empty());

  const std::string old = "the older file";
  const std::string path = dir_.Write("key", old);
  ExpectKqError(
      seCipherNotSupported, [&] { key.ExportToFile(path, false, "pw", saBlowfish_cbc, kfPKCS1, ""); }, "blowfish");
  ExpectKqError(
      seNotCompatibleFormatWithComment, [&] { key.ExportToFile(path, false, "", saAES256_cbc, kfPKCS1, "c"); },
      "comment");
  EXPECT_EQ(TextOf(ReadFileBytes(path)), old);
  EXPECT_EQ(Names(), std::vector<std::string>{"key"});

  EXPECT_THROW(key.ExportToFile(dir_.File("missing/key"), false, "", saAES256_cbc, kfPKCS1, ""), EStreamError);
  EXPECT_EQ(Names(), std::vector<std::string>{"key"});
}

}  // namespace
}  // namespace tavrin

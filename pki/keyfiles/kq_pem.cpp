// PEM framing of key files in both directions: the label lines, the body
// reader with its headers and comment, traditional PEM encryption
// ("Proc-Type: 4,ENCRYPTED" / "DEK-Info: ", key = OpenSSL's EVP_BytesToKey
// with MD5 over passphrase and IV, one round), and the block writer.
// Invariants:
//  - CBC data is padded with 1 to block-size bytes (a whole block when
//    aligned) and the reader checks and removes that padding in constant
//    time, so our files open in OpenSSL and a bad padding reads as a wrong
//    passphrase (144); CTR data carries no padding, as OpenSSL has it;
//  - the Base64 body, the derived key and the plaintext pass only through
//    buffers that are wiped before they are released;
//  - the writer checks everything that can refuse before its first byte.
#include "pki/keyfiles/kq_pem.h"

#include <algorithm>
#include <string>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "base/secure_wipe.h"
#include "crypto/cipher_factory.h"
#include "crypto/random/kq_random.h"
#include "pki/keyfiles/kq_block_padding.h"
#include "pki/keys/key_derivation.h"
#include "pki/keys/kq_key.h"

namespace tavrin {

namespace {

struct TCipherRow {
  const char* Name;
  TKqSymmetricAlgorithm Cipher;
  bool Padded;
};

constexpr TCipherRow kCiphers[] = {
    {"DES-EDE3-CBC", saTripleDES_cbc, true}, {"AES-128-CBC", saAES128_cbc, true},
    {"AES-192-CBC", saAES192_cbc, true},     {"AES-256-CBC", saAES256_cbc, true},
    {"AES-128-CTR", saAES128_ctr, false},    {"AES-192-CTR", saAES192_ctr, false},
    {"AES-256-CTR", saAES256_ctr, false},
};

constexpr std::string_view kProcType = "Proc-Type: 4,ENCRYPTED";
constexpr std::string_view kDEKInfo = "DEK-Info: ";
constexpr std::string_view kCommentHeader = "Comment:";
constexpr int kBodyLine = 1;  // line 0 is the BEGIN line
constexpr int kProcTypeLine = 1;
constexpr int kDEKInfoLine = 2;
constexpr size_t kFewestEncryptedLines = 4;

const TCipherRow* RowOf(TKqSymmetricAlgorithm Cipher) {
  for (const TCipherRow& row : kCiphers)
    if (row.Cipher == Cipher) return &row;
  return nullptr;
}

bool IsSSH2Label(std::string_view Label) { return Label.substr(0, 5) == "SSH2 "; }

std::string Framed(std::string_view Word, std::string_view Label) {
  const std::string_view fence = IsSSH2Label(Label) ? "----" : "-----";
  const std::string_view gap = IsSSH2Label(Label) ? " " : "";
  std::string line(fence);
  line.append(gap).append(Word).append(" ").append(Label).append(gap).append(fence);
  return line;
}

// Characters of code 32 and below removed at both ends.
std::string_view Trimmed(std::string_view Text) {
  while (!Text.empty() && static_cast<unsigned char>(Text.front()) <= 32) Text.remove_prefix(1);
  while (!Text.empty() && static_cast<unsigned char>(Text.back()) <= 32) Text.remove_suffix(1);
  return Text;
}

bool StartsTextAscii(std::string_view Text, std::string_view Prefix) {
  return SameTextAscii(Text.substr(0, Prefix.size()), Prefix);
}

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  const char c = LowerAscii(C);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The IV text of a "DEK-Info" header: one byte per hexadecimal pair, either
// case; a trailing odd character is ignored.
TBytes ParseIV(std::string_view Text) {
  TBytes iv(Text.size() / 2);
  for (size_t k = 0; k < iv.size(); ++k) {
    const int hi = HexDigit(Text[2 * k]);
    const int lo = HexDigit(Text[2 * k + 1]);
    if (hi < 0 || lo < 0)
      throw EConvertError("\"" + std::string(Text.substr(2 * k, 2)) + "\" is an invalid integer");
    iv[k] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return iv;
}

// The cipher of a traditional PEM block, keyed from Passphrase and IV.
TSymmetricAlgorithmPtr CreatePEMCipher(TKqSymmetricAlgorithm Cipher, const std::string& Passphrase, const TBytes& IV) {
  TBytes key;
  TWipeBytesOnExit wipe(key);
  TKqKeyDerivationProcessor::PBKDF1(key, haMD5, Passphrase, IV, CipherFactory::GetKeySize(Cipher), 1, false);
  return CipherFactory::CreateCipher(Cipher, key, IV);
}

void WriteText(TStream& Stream, std::string_view Text) {
  Stream.WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
}

const TCipherRow& RequireRow(TKqSymmetricAlgorithm Cipher) {
  const TCipherRow* row = RowOf(Cipher);
  if (!row) throw EKqError(seCipherNotSupported);
  return *row;
}

}  // namespace

// ---------------------------------------------------------------------------
// Labels, ciphers and lines

std::string TKqPEM::BeginLine(std::string_view Label) { return Framed("BEGIN", Label); }

std::string TKqPEM::EndLine(std::string_view Label) { return Framed("END", Label); }

int TKqPEM::LineLength(std::string_view Label) { return Label == SSH2EncryptedPrivateKey ? 70 : 64; }

std::string_view TKqPEM::CipherName(TKqSymmetricAlgorithm Cipher) {
  const TCipherRow* row = RowOf(Cipher);
  return row ? row->Name : std::string_view();
}

bool TKqPEM::CipherByName(std::string_view Name, TKqSymmetricAlgorithm& Cipher) {
  for (const TCipherRow& row : kCiphers)
    if (Name == row.Name) {
      Cipher = row.Cipher;
      return true;
    }
  return false;
}

bool TKqPEM::CipherIsPadded(TKqSymmetricAlgorithm Cipher) {
  const TCipherRow* row = RowOf(Cipher);
  return row && row->Padded;
}

std::vector<std::string_view> TKqPEM::SplitLines(std::string_view Text) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < Text.size()) {
    const size_t end = Text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      lines.push_back(Text.substr(i));
      break;
    }
    lines.push_back(Text.substr(i, end - i));
    i = end + 1;
    if (Text[end] == '\r' && i < Text.size() && Text[i] == '\n') ++i;
  }
  return lines;
}

// ---------------------------------------------------------------------------
// Reading

void TKqKey::ReadPEMBody(TBytes& Data, TKqTextLines Lines, std::string_view EndLine, std::string& Comment) {
  Comment.clear();
  size_t capacity = 0;
  for (const std::string_view line : Lines) capacity += line.size();
  // Reserved whole, so the Base64 of a plain private key is never left in
  // a released, unwiped buffer.
  TBytes body;
  TWipeBytesOnExit wipeBody(body);
  body.reserve(capacity);
  bool ended = false;
  for (size_t i = kBodyLine; i < Lines.size(); ++i) {
    const std::string_view line = Trimmed(Lines[i]);
    if (StartsTextAscii(line, EndLine)) {
      ended = true;
      break;
    }
    if (line.find(':') == std::string_view::npos) {
      body.insert(body.end(), line.begin(), line.end());
      continue;
    }
    std::string header;
    std::string_view part = line;
    while (!part.empty() && part.back() == '\\' && i + 1 < Lines.size()) {
      header.append(part.substr(0, part.size() - 1));
      part = Lines[++i];
    }
    if (!part.empty() && part.back() == '\\') part.remove_suffix(1);
    header.append(part);
    if (StartsTextAscii(header, kCommentHeader))
      Comment = std::string(Trimmed(std::string_view(header).substr(kCommentHeader.size())));
  }
  if (!ended) RaiseBrokenKey();
  TBytes decoded = TBase64::Decode(body);
  WipeBytes(Data);
  Data.swap(decoded);
}

void TKqKey::ReadEncryptedPEMBody(TBytes& Data, TKqTextLines Lines, const std::string& Passphrase,
                                  std::string_view EndLine, std::string& Comment) {
  if (Lines.size() < kFewestEncryptedLines || Lines[kProcTypeLine].substr(0, kProcType.size()) != kProcType) {
    ReadPEMBody(Data, Lines, EndLine, Comment);
    return;
  }
  const std::string_view dekInfo = Lines[kDEKInfoLine];
  std::string_view name;
  TBytes iv;
  if (dekInfo.substr(0, kDEKInfo.size()) == kDEKInfo) {
    const size_t comma = dekInfo.find(',');
    if (comma == std::string_view::npos) RaiseBrokenKey();
    name = dekInfo.substr(kDEKInfo.size(), comma - kDEKInfo.size());
    iv = ParseIV(Trimmed(dekInfo.substr(comma + 1)));
  }
  TKqSymmetricAlgorithm cipher;
  if (!TKqPEM::CipherByName(name, cipher)) throw EKqError(seCipherNotSupported);
  // A short IV would be completed with zeros by the cipher: such a block
  // was not written by any encoder.
  if (iv.size() != static_cast<size_t>(CipherFactory::GetIVSize(cipher))) RaiseBrokenKey();
  const TSymmetricAlgorithmPtr decryptor = CreatePEMCipher(cipher, Passphrase, iv);

  TBytes data;
  TWipeBytesOnExit wipeData(data);
  ReadPEMBody(data, Lines, EndLine, Comment);
  const int32_t blockSize = CipherFactory::GetBlockSize(cipher);
  const bool padded = TKqPEM::CipherIsPadded(cipher);
  if (padded && (data.empty() || data.size() % static_cast<size_t>(blockSize) != 0)) RaiseBrokenKey();
  decryptor->Decrypt(data.data(), static_cast<int32_t>(data.size()));
  if (padded && !TKqBlockPadding::Unpad(data, blockSize)) RaiseBrokenKey();
  WipeBytes(Data);
  Data.swap(data);
}

// ---------------------------------------------------------------------------
// Writing

void TKqKey::WriteEncryptedPEMHeader(TStream& Stream, const std::string& Passphrase, TKqSymmetricAlgorithm Cipher,
                                     TBytes& Data) {
  const TCipherRow& row = RequireRow(Cipher);
  const TIntfPtr<IKqRandom> random = RequireRandomGenerator();
  const int32_t ivSize = CipherFactory::GetIVSize(Cipher);
  TBytes iv(static_cast<size_t>(ivSize));
  random->RandomRange(iv, 0, ivSize);
  const TSymmetricAlgorithmPtr encryptor = CreatePEMCipher(Cipher, Passphrase, iv);

  std::string header(kProcType);
  header.append("\n").append(kDEKInfo).append(row.Name).append(",").append(BytesToHex(iv)).append("\n\n");
  WriteText(Stream, header);
  if (row.Padded) TKqBlockPadding::Pad(Data, CipherFactory::GetBlockSize(Cipher));
  encryptor->Encrypt(Data.data(), static_cast<int32_t>(Data.size()));
}

void TKqKey::WritePEMBlock(TStream& Stream, std::string_view Label, TBytes& Data, const std::string& Comment,
                           const std::string& Passphrase, TKqSymmetricAlgorithm Cipher) {
  if (Comment.find_first_of("\r\n") != std::string::npos || (!Comment.empty() && Comment.back() == '\\'))
    throw EKqError(seInvalidInputArgs);
  if (!Passphrase.empty()) {
    RequireRow(Cipher);
    RequireRandomGenerator();
  }
  const int lineLength = TKqPEM::LineLength(Label);
  WriteText(Stream, TKqPEM::BeginLine(Label) + "\n");
  if (!Passphrase.empty()) WriteEncryptedPEMHeader(Stream, Passphrase, Cipher, Data);
  if (!Comment.empty()) {
    const std::string header = "Comment: " + Comment;
    WriteLines(Stream, TBytes(header.begin(), header.end()), lineLength, true);
  }
  TBytes text = TBase64::Encode(Data);
  TWipeBytesOnExit wipeText(text);
  WriteLines(Stream, text, lineLength, false);
  WriteText(Stream, TKqPEM::EndLine(Label) + "\n");
}

}  // namespace tavrin

// The export of a key in the file format its caller picks: the checks on
// the combination of key, mode, format, passphrase and comment, the choice
// of structure and PEM label by format and algorithm, and the framing (bare
// DER, a PEM block, an IETF file or a one-line public key). The structures
// themselves are the format files' own.
// Invariants:
//  - every check runs, and the whole output is built in memory, before the
//    first byte reaches the caller's stream, so a refused export writes
//    nothing; the built text is wiped once it has been copied;
//  - a key file on disk is only ever replaced whole: the export goes to a
//    new file with an unpredictable name beside it (owner-only for private
//    keys), which is renamed over the target after its last byte is
//    written, and removed on any failure.
#include <sys/types.h>

#include <string>

#include "base/kq_errors.h"
#include "base/replace_file.h"
#include "base/rtl_exception.h"
#include "base/rtl_streams.h"
#include "base/secure_wipe.h"
#include "crypto/ec/ec_x25519.h"
#include "pki/keyfiles/kq_pem.h"
#include "pki/keys/kq_key.h"

namespace tavrin {

namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPublicFileMode = 0644;

// The text an export builds, wiped when it goes: it may be a private key.
class TExportBuffer {
 public:
  TExportBuffer() = default;
  TExportBuffer(const TExportBuffer&) = delete;
  TExportBuffer& operator=(const TExportBuffer&) = delete;
  ~TExportBuffer() { Wipe(); }

  // Room for Bytes at once, so that writing never moves (and so never
  // leaves behind) a copy of the text.
  void Reserve(size_t Bytes) {
    Wipe();
    stream_.SetSize(static_cast<int64_t>(Bytes));
    stream_.SetPosition(0);
  }
  TMemoryStream& Stream() noexcept { return stream_; }
  const uint8_t* Data() const noexcept { return stream_.Memory(); }
  // The bytes written so far.
  size_t Size() { return static_cast<size_t>(stream_.GetPosition()); }

 private:
  void Wipe() noexcept {
    if (stream_.Size() > 0) SecureZero(stream_.Memory(), static_cast<size_t>(stream_.Size()));
  }

  TMemoryStream stream_;
};

// Enough for the PEM text of Data: Base64 with its line ends, the BEGIN,
// END and encryption lines, and a comment header wrapped in any way.
size_t PEMTextBound(const TBytes& Data, const std::string& Comment) {
  return Data.size() * 2 + Comment.size() * 2 + 512;
}

bool IsCurve25519(const TKqECData& EC) {
  return dynamic_cast<const TKqECCryptographyX25519*>(EC.ECCryptography.get()) != nullptr;
}

// The label of the PKCS#1-style block of the key (or of its public part).
const char* PKCS1Label(TKqAsymmetricAlgorithm Algorithm, const TKqECData& EC, bool PublicOnly) {
  switch (Algorithm) {
    case aaDSA:
      return PublicOnly ? TKqPEM::DSAPublicKey : TKqPEM::DSAPrivateKey;
    case aaRSA:
      return PublicOnly ? TKqPEM::RSAPublicKey : TKqPEM::RSAPrivateKey;
    case aaEC:
      break;
  }
  if (PublicOnly) return TKqPEM::PublicKey;
  return IsCurve25519(EC) ? TKqPEM::OpenSSHPrivateKey : TKqPEM::ECPrivateKey;
}

}  // namespace

void TKqKey::ExportTo(TStream& Stream, bool PublicOnly, const std::string& Passphrase,
                      TKqSymmetricAlgorithm Cipher, TKqKeyFormat Format, const std::string& Comment) {
  if (!Ready()) throw EKqError(seKeyNotReady);
  const bool hasPassphrase = !Passphrase.empty();
  if (PublicOnly) {
    if (Format != kfDefault && Format != kfIETF && Format != kfPKCS1)
      throw EKqError(seNotCompatibleFormatWithPublicKeyOnly);
    if (hasPassphrase) throw EKqError(seNotCompatibleFormatWithPassphrase);
  } else if (!GetIsPrivate()) {
    throw EKqError(seKeyNotPrivate);
  }
  if (hasPassphrase && (Format == kfDER || Format == kfPKCS8)) throw EKqError(seNotCompatibleFormatWithPassphrase);
  if (!PublicOnly && !Comment.empty() && Format != kfIETF) throw EKqError(seNotCompatibleFormatWithComment);
  // Only PKCS#8 names an RSASSA-PSS key for what it is: any other private
  // form would read back as a key for every RSA use.
  if (!PublicOnly && GetIsRSASSAPSS() && Format != kfDER && Format != kfPKCS8 && Format != kfPKCS8enc)
    throw EKqError(seWrongDataFormat);

  std::lock_guard guard(ItemLock());
  TBytes data;
  TWipeBytesOnExit wipeData(data);
  TExportBuffer out;
  const char* label = nullptr;
  // The passphrase of traditional PEM encryption; the other formats
  // encrypt inside their structure.
  std::string pemPassphrase;
  switch (Format) {
    case kfDER:
    case kfPKCS8:
      ExportPKCS8(data);
      label = TKqPEM::PrivateKey;
      break;
    case kfPKCS8enc:
      ExportEncryptedPKCS8(data, Passphrase, Cipher);
      label = TKqPEM::EncryptedPrivateKey;
      break;
    case kfIETF:
      if (PublicOnly) {
        WriteSSHPublicKeyBlob(data);
        label = TKqPEM::SSH2PublicKey;
        break;
      }
      if (algorithm_ == aaEC) throw EKqError(seNotCompatibleFormatWithECKey);
      if (hasPassphrase && Cipher != saTripleDES_cbc) throw EKqError(seCipherNotSupported);
      ExportIETFPrivateKey(data, Passphrase);
      label = TKqPEM::SSH2EncryptedPrivateKey;
      break;
    case kfDefault:
      if (PublicOnly) {
        WriteSSHPublicKeyBlob(data);
        out.Reserve(PEMTextBound(data, Comment));
        WriteOpenSSHPublicKeyLine(out.Stream(), data, Comment);
        break;
      }
      [[fallthrough]];
    case kfPKCS1:
      ExportPKCS1(data, PublicOnly, Passphrase, Cipher);
      label = PKCS1Label(algorithm_, ec_, PublicOnly);
      if (!PublicOnly && label != TKqPEM::OpenSSHPrivateKey) pemPassphrase = Passphrase;
      break;
    default:
      throw EKqError(seWrongDataFormat);
  }
  if (Format == kfDER) {
    Stream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    return;
  }
  if (label) {
    out.Reserve(PEMTextBound(data, Comment));
    WritePEMBlock(out.Stream(), label, data, Comment, pemPassphrase, Cipher);
  }
  Stream.WriteBuffer(out.Data(), static_cast<int64_t>(out.Size()));
}

void TKqKey::ExportToFile(const std::string& FileName, bool PublicOnly, const std::string& Passphrase,
                          TKqSymmetricAlgorithm Cipher, TKqKeyFormat Format, const std::string& Comment) {
  TExportBuffer out;
  // The bound of a PEM file of a large RSA key; a longer export grows it.
  out.Reserve(16384 + Comment.size() * 2);
  ExportTo(out.Stream(), PublicOnly, Passphrase, Cipher, Format, Comment);
  ReplaceFile(FileName, out.Data(), out.Size(), PublicOnly ? kPublicFileMode : kPrivateFileMode);
}

}  // namespace tavrin

// OpenSSH's private key format ("openssh-key-v1", the body of an "OPENSSH
// PRIVATE KEY" block), big-endian SSH wire types throughout:
//   "openssh-key-v1" and a zero byte, string cipher, string KDF,
//   string KDF options (bcrypt: string salt, uint32 rounds), uint32 1,
//   string public key blob, string private section [, AEAD tag]
// and the private section, encrypted whole when the KDF is "bcrypt":
//   uint32 check, uint32 check, string type, key fields, string comment,
//   padding 1, 2, 3, ... to whole blocks.
// The derived bytes are the named cipher's key followed by its IV, so each
// cipher gets its own sizes; the AEAD ciphers append their 16-byte tag after
// the section, outside its length.
// Invariants:
//  - nothing of a file reaches the key until every field has been read and
//    the private key matches every public half the file carries; a refused
//    file leaves the key without material and not Ready;
//  - an AEAD tag is compared in constant time before the section is
//    decrypted, so a forged file yields no plaintext;
//  - the derived key and IV, the decrypted section and every buffer that
//    held private values are wiped before they are released.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/cipher/chacha20_poly1305.h"
#include "crypto/cipher_factory.h"
#include "crypto/cipher_suites.h"
#include "crypto/ec/curve25519.h"
#include "crypto/ec/ec_curve_table.h"
#include "crypto/ec/ec_x25519.h"
#include "crypto/kq_utils.h"
#include "crypto/random/kq_random.h"
#include "crypto/ssh_data_stream.h"
#include "pki/keyfiles/kq_block_padding.h"
#include "pki/keyfiles/kq_ssh_key_blob.h"
#include "pki/keys/key_derivation.h"
#include "pki/keys/kq_key.h"

namespace tavrin {

namespace {

constexpr char kMagic[] = "openssh-key-v1";  // the terminating zero is part of it
constexpr size_t kMagicSize = sizeof(kMagic);
constexpr const char* kNone = "none";
constexpr const char* kBcrypt = "bcrypt";
constexpr const char* kRSAType = "ssh-rsa";
constexpr const char* kEd25519Type = "ssh-ed25519";
constexpr std::string_view kECDSAPrefix = "ecdsa-sha2-";
constexpr const char* kExportComment = "eddsa-key";
constexpr int32_t kExportBlock = 16;
constexpr int32_t kExportSaltSize = 16;
constexpr uint32_t kExportRounds = 16;
constexpr int32_t kTagSize = 16;
constexpr size_t kEd25519Size = curve25519::kKeySize;

[[noreturn]] void RaiseWrongFormat() { throw EKqError(seWrongDataFormat); }

std::string ReadText(TSSHDataReader& Reader) {
  const TBytes bytes = Reader.ReadString();
  return std::string(bytes.begin(), bytes.end());
}

bool StartsWithIgnoringCase(std::string_view Text, std::string_view Prefix) {
  return Text.size() >= Prefix.size() && SameTextAscii(Text.substr(0, Prefix.size()), Prefix);
}

// The named cipher as this format keys it: the derived bytes are KeySize
// key bytes, then IVSize IV bytes; the section is whole Block-byte blocks,
// and an AEAD cipher's tag follows it.
class TSectionCipher {
 public:
  explicit TSectionCipher(TKqSymmetricAlgorithm Algorithm) : algorithm_(Algorithm) {
    if (Algorithm == saChacha20Poly1305) {
      // OpenSSH's two-key construction: the payload key, then the length
      // key (which a key file, having no length to hide, never uses); the
      // nonce is the packet number 0.
      keySize_ = 64;
      ivSize_ = 0;
      block_ = 8;
      tagSize_ = kTagSize;
      return;
    }
    keySize_ = CipherFactory::GetKeySize(Algorithm);
    ivSize_ = CipherFactory::GetIVSize(Algorithm);
    block_ = CipherFactory::GetBlockSize(Algorithm);
    tagSize_ = IsGCM() ? kTagSize : 0;
  }

  int32_t TagSize() const noexcept { return tagSize_; }
  int32_t Block() const noexcept { return block_; }

  // Keys the cipher from bcrypt_pbkdf over Passphrase.
  void Derive(const std::string& Passphrase, const TBytes& Salt, uint32_t Rounds) {
    TBytes derived;
    TWipeBytesOnExit wipeDerived(derived);
    TKqKeyDerivationProcessor::BcryptPBKDF(derived, Passphrase, Salt, static_cast<int32_t>(Rounds),
                                           keySize_ + ivSize_);
    const bool chacha = algorithm_ == saChacha20Poly1305;
    TBytes key(derived.begin(), derived.begin() + (chacha ? 32 : keySize_));
    TWipeBytesOnExit wipeKey(key);
    if (chacha)
      iv_.assign(12, 0);
    else
      iv_.assign(derived.begin() + keySize_, derived.end());
    cipher_ = CipherFactory::CreateCipher(algorithm_, key, iv_);
    if (chacha) {
      auto* engine = dynamic_cast<TCipher_Chacha20Poly1305*>(cipher_.get());
      if (!engine) throw EKqError(seInvalidCipherAlgorithm);
      engine->RawPoly1305Padding = true;
    }
  }

  // Encrypts Section in place; Tag gets the AEAD tag (empty for the others).
  void Encrypt(TBytes& Section, TBytes& Tag) {
    uint8_t* data = Section.data();
    const auto count = static_cast<int32_t>(Section.size());
    Tag.clear();
    if (algorithm_ == saChacha20Poly1305) {
      // Block 0 keys Poly1305; the payload starts at block 1.
      cipher_->IncrementCounter();
      cipher_->Encrypt(data, count);
      cipher_->ComputeAuthTag(Tag, data, 0, count);
    } else {
      cipher_->Encrypt(data, count);
      if (IsGCM()) cipher_->GetTag(Tag);
    }
  }

  // Checks Tag (AEAD ciphers), then decrypts Section in place; a tag that
  // does not hold raises 167 with the section still encrypted.
  void Decrypt(TBytes& Section, const TBytes& Tag) {
    uint8_t* data = Section.data();
    const auto count = static_cast<int32_t>(Section.size());
    if (tagSize_ > 0) {
      TBytes computed;
      TWipeBytesOnExit wipeComputed(computed);
      // Leaves a ChaCha20 counter at block 1, where the payload starts.
      cipher_->ComputeAuthTag(computed, data, 0, count);
      if (computed.size() != Tag.size() || SecureCompare(computed.data(), Tag.data(), Tag.size()) != 0)
        RaiseWrongFormat();
      if (IsGCM()) {
        cipher_->SetIV(iv_);
        cipher_->SetExpectedTag(Tag, 0, static_cast<int32_t>(Tag.size()));
      }
    }
    cipher_->Decrypt(data, count);
  }

  ~TSectionCipher() { WipeBytes(iv_); }
  TSectionCipher(const TSectionCipher&) = delete;
  TSectionCipher& operator=(const TSectionCipher&) = delete;

 private:
  bool IsGCM() const noexcept { return algorithm_ == saAES256_gcm || algorithm_ == saAES128_gcm; }

  TKqSymmetricAlgorithm algorithm_;
  int32_t keySize_ = 0;
  int32_t ivSize_ = 0;
  int32_t block_ = 0;
  int32_t tagSize_ = 0;
  TBytes iv_;
  TSymmetricAlgorithmPtr cipher_;
};

// The material of the private section, gathered before it reaches the key.
struct TSectionKey {
  TKqAsymmetricAlgorithm Algorithm = aaRSA;
  TKqRSAData RSA;
  TKqECData EC;
};

void ReadRSAFields(TSSHDataReader& Reader, TSectionKey& Key) {
  Key.Algorithm = aaRSA;
  Key.RSA.N = Reader.ReadBigInteger();
  Key.RSA.E = Reader.ReadBigInteger();
  Key.RSA.D = Reader.ReadBigInteger();
  Key.RSA.U = Reader.ReadBigInteger();
  Key.RSA.P = Reader.ReadBigInteger();
  Key.RSA.Q = Reader.ReadBigInteger();
}

// The public string and the seed followed by the public key again; both
// copies of the public key must be the seed's own.
void ReadEd25519Fields(TSSHDataReader& Reader, TSectionKey& Key) {
  const TBytes publicKey = Reader.ReadString();
  if (publicKey.size() != kEd25519Size) RaiseWrongFormat();
  TBytes privateKey = Reader.ReadString();
  TWipeBytesOnExit wipePrivate(privateKey);
  if (privateKey.size() != 2 * kEd25519Size) RaiseWrongFormat();
  auto engine = std::make_unique<TKqECCryptographyX25519>();
  engine->Mode = phHash;
  std::unique_ptr<T32BytesField> seed = T32BytesField::CreateFromBytes(privateKey);
  const std::unique_ptr<TKqECPointX25519> own = engine->ComputePublicKey(*seed);
  if (std::memcmp(own->Value.data(), publicKey.data(), kEd25519Size) != 0 ||
      std::memcmp(privateKey.data() + kEd25519Size, publicKey.data(), kEd25519Size) != 0)
    RaiseWrongFormat();
  Key.Algorithm = aaEC;
  Key.EC.ECName = x25519;
  Key.EC.PublicPoint = engine->DecodePoint(publicKey, 0, static_cast<int>(publicKey.size()));
  Key.EC.ECCryptography = std::move(engine);
  Key.EC.PrivateKey = std::move(seed);
}

// The curve, the point and the private value; the point must be d·G.
void ReadECDSAFields(TSSHDataReader& Reader, TSectionKey& Key) {
  const TKqECName curve = TCipherSuites::SSHNameToECName(ReadText(Reader));
  // curve25519 has no "ecdsa" form.
  if (curve == x25519) throw EKqError(seUnknownEllipticCurveId);
  const TKqECParameters& row = KqECParameters(curve);
  std::unique_ptr<TKqCustomECCryptography> engine = row.CryptographyClass->CreateWithParams(row);
  const TBytes point = Reader.ReadString();
  std::unique_ptr<TKqCustomECPoint> publicPoint = engine->DecodePoint(point, 0, static_cast<int>(point.size()));
  std::unique_ptr<TBigInteger> d = Reader.ReadBigInteger();
  auto* weierstrass = dynamic_cast<TKqECCryptographyBI*>(engine.get());
  if (!weierstrass) throw EKqError(seUnknownEllipticCurveId);
  if (!weierstrass->MulPoint(weierstrass->G.get(), d.get())->IsEqual(publicPoint.get())) RaiseWrongFormat();
  Key.Algorithm = aaEC;
  Key.EC.ECName = curve;
  Key.EC.ECCryptography = std::move(engine);
  Key.EC.PublicPoint = std::move(publicPoint);
  Key.EC.PrivateKey = std::move(d);
}

// The key the (decrypted) section holds; the comment and padding after its
// key fields are not needed.
void ReadSection(const TBytes& Section, TSectionKey& Key) {
  TSSH2DataReader reader(Section);
  const uint32_t check1 = reader.ReadUInt32();
  const uint32_t check2 = reader.ReadUInt32();
  // Where a wrong passphrase shows for the ciphers without a tag.
  if (check1 != check2) RaiseWrongFormat();
  const std::string type = ReadText(reader);
  if (SameTextAscii(type, kRSAType))
    ReadRSAFields(reader, Key);
  else if (SameTextAscii(type, kEd25519Type))
    ReadEd25519Fields(reader, Key);
  else if (StartsWithIgnoringCase(type, kECDSAPrefix))
    ReadECDSAFields(reader, Key);
  else
    RaiseWrongFormat();  // "ssh-dss" among them
}

}  // namespace

void TKqKey::ImportOpenSSHPrivateKey(const TBytes& Data, const std::string& Passphrase) {
  TSSH2DataReader reader(Data);
  const TBytes magic = reader.ReadBytes(static_cast<int>(kMagicSize));
  if (magic.back() != 0 ||
      !SameTextAscii(std::string_view(reinterpret_cast<const char*>(magic.data()), kMagicSize - 1), kMagic))
    RaiseWrongFormat();
  const std::string cipherName = ReadText(reader);
  const std::string kdfName = ReadText(reader);
  const TBytes kdfOptions = reader.ReadString();
  if (reader.ReadUInt32() != 1) RaiseWrongFormat();
  const TBytes publicBlob = reader.ReadString();
  TBytes section = reader.ReadString();
  TWipeBytesOnExit wipeSection(section);

  if (SameTextAscii(kdfName, kBcrypt)) {
    if (Passphrase.empty()) throw EKqError(sePasswordNotSpecified);
    TSectionCipher cipher(CipherFactory::SSHNameToSymmetricAlgorithm(cipherName));
    const TBytes tag = reader.ReadBytes(cipher.TagSize());
    if (section.size() % static_cast<size_t>(cipher.Block()) != 0) RaiseWrongFormat();
    TSSH2DataReader options(kdfOptions);
    const TBytes salt = options.ReadString();
    const uint32_t rounds = options.ReadUInt32();
    CheckKeyFileWork("bcrypt rounds", rounds, KeyFileWorkLimits().MaxBcryptRounds, seUnsupportedBCryptParameters);
    cipher.Derive(Passphrase, salt, rounds);
    cipher.Decrypt(section, tag);
  } else if (!SameTextAscii(kdfName, kNone)) {
    throw EKqError(seUnsupportedKeyEncryption);
  }

  TSectionKey key;
  ReadSection(section, key);
  try {
    SetAlgorithm(key.Algorithm);
    dsa_ = TKqDSAData();
    rsa_ = std::move(key.RSA);
    ec_ = std::move(key.EC);
    if (key.Algorithm == aaRSA) {
      CompleteRSAPrivateKey();
      if (rsa_.P->Multiply(*rsa_.Q)->Compare(*rsa_.N) != 0) RaiseWrongFormat();
    }
    // The outer blob is the public key an agent or a server is shown: it
    // must be this key's, written the one way a blob is written.
    TBytes ownBlob;
    TKqSSHKeyBlob::Write(*this, ownBlob);
    if (ownBlob != publicBlob) RaiseWrongFormat();
  } catch (...) {
    ReleaseMaterial();
    throw;
  }
  MarkReady();
}

void TKqKey::ExportOpenSSHPrivateKey(TBytes& Data, const std::string& Passphrase,
                                     TKqSymmetricAlgorithm Cipher) const {
  if (!Ready()) throw EKqError(seKeyNotReady);
  const auto* engine = algorithm_ == aaEC ? dynamic_cast<const TKqECCryptographyX25519*>(ec_.ECCryptography.get())
                                          : nullptr;
  if (!engine) throw Exception(KqErrorMessage(seInternalError));
  // The file names its key "ssh-ed25519", which an X25519 key is not.
  if (engine->Mode != phHash) throw EKqError(seNotCompatibleFormatWithECKey);
  const auto* seed = dynamic_cast<const T32BytesField*>(ec_.PrivateKey.get());
  if (!seed) throw EKqError(seKeyNotPrivate);
  const bool encrypted = !Passphrase.empty();
  const std::string cipherName = encrypted ? CipherFactory::SymmetricAlgorithmToSSHName(Cipher) : kNone;
  const TIntfPtr<IKqRandom> random = RequireRandomGenerator();

  TBytes publicBlob;
  WriteSSHPublicKeyBlob(publicBlob);
  TBytes publicKey;
  engine->EncodePoint(publicKey, ec_.PublicPoint.get());

  TBytes section;
  TWipeBytesOnExit wipeSection(section);
  {
    uint32_t check = 0;
    random->Random(&check, sizeof check);
    TBytes privateKey = seed->GetBytes();
    TWipeBytesOnExit wipePrivate(privateKey);
    privateKey.insert(privateKey.end(), publicKey.begin(), publicKey.end());
    TSSH2DataStream out;
    out.WriteUInt32(check);
    out.WriteUInt32(check);
    out.WriteAString(kEd25519Type);
    out.WriteString(publicKey);
    out.WriteString(privateKey);
    out.WriteAString(kExportComment);
    TBytes written = out.ToBytes();
    TWipeBytesOnExit wipeWritten(written);
    section.reserve(written.size() + kExportBlock);
    section.assign(written.begin(), written.end());
    SecureZero(&check, sizeof check);
  }
  TKqBlockPadding::PadCounting(section, kExportBlock);

  TSSH2DataStream options;
  TBytes tag;
  if (encrypted) {
    TBytes salt(kExportSaltSize);
    random->RandomRange(salt, 0, kExportSaltSize);
    options.WriteString(salt);
    options.WriteUInt32(kExportRounds);
    TSectionCipher cipher(Cipher);
    cipher.Derive(Passphrase, salt, kExportRounds);
    cipher.Encrypt(section, tag);
  }

  TSSH2DataStream out;
  out.WriteBuf(TBytes(kMagic, kMagic + kMagicSize));
  out.WriteAString(cipherName);
  out.WriteAString(encrypted ? kBcrypt : kNone);
  out.WriteString(options.ToBytes());
  out.WriteUInt32(1);
  out.WriteString(publicBlob);
  out.WriteString(section);
  out.WriteBuf(tag);
  Data = out.ToBytes();
}

}  // namespace tavrin

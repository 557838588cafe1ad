// The private key files of the PuTTY SSH client, format versions 2 and 3:
// "Name: value" header lines, the SSH public key blob and the private blob
// as Base64 line blocks ("Public-Lines: n", "Private-Lines: n"), and
// "Private-MAC", an HMAC over the key type, the encryption name, the comment
// and both blobs, each preceded by its 4-byte big-endian length:
//   version 2: AES key SHA-1(00000000 || pw) || SHA-1(00000001 || pw)[0..12),
//              zero IV; HMAC-SHA-1 keyed by
//              SHA-1("putty-private-key-file-mac-key" [|| pw when encrypted]);
//   version 3: Argon2i, d or id of pw gives 80 bytes: cipher key [0..32),
//              IV [32..48), MAC key [48..80); HMAC-SHA-256, under an empty
//              key when unencrypted.
// Private blobs (SSH wire types, trailing padding ignored): DSA mpint X; RSA
// mpint D, P, Q, U = Q^-1 mod P; ECDSA mpint d; Ed25519 string whose first 32
// bytes are the seed. The public blob decides the key type, whatever the
// header names: the MAC covers both, so the header cannot lie unnoticed.
// Invariants:
//  - this reader gives private keys only: a file without a private blob is
//    refused (a truncated file must not pass for a key);
//  - nothing of the private blob is read before its MAC has been checked,
//    in constant time, and the private half must then match the public
//    blob (N = P * Q, Y = G^X mod P, the point d * G, the Ed25519 public key
//    of the seed), so a file whose halves disagree never loads;
//  - the key is Ready only once all of that holds; every derived key, copy
//    of the passphrase and the decrypted blob (and its Base64 text) is wiped
//    before it is released.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/rtl_sysutils.h"
#include "base/secure_wipe.h"
#include "crypto/bigint/big_integer.h"
#include "crypto/cipher_factory.h"
#include "crypto/ec/ec_x25519.h"
#include "crypto/kq_utils.h"
#include "crypto/ssh_data_stream.h"
#include "pki/keys/argon2.h"
#include "pki/keys/key_derivation.h"
#include "pki/keys/kq_key.h"

namespace tavrin {

namespace {

constexpr std::string_view kVersion3Header = "PuTTY-User-Key-File-3";
constexpr std::string_view kVersion2Header = "PuTTY-User-Key-File-2";
constexpr std::string_view kNoEncryption = "none";
constexpr std::string_view kMACKeyText = "putty-private-key-file-mac-key";
constexpr int32_t kArgon2Output = 80;
constexpr size_t kCipherKeySize = 32;
constexpr size_t kIVSize = 16;
constexpr size_t kVersion3MACKeySize = 32;

// The headers as read. The key type and encryption texts are kept as
// written, since the MAC covers them byte for byte.
struct TPuTTYKeyFile {
  int Version = 0;
  std::string KeyType;
  bool HasEncryption = false;
  std::string Encryption;
  std::string Comment;
  std::string KeyDerivation;
  // As written, to be held to the limits before they are narrowed.
  int64_t Argon2Memory = 0;
  int64_t Argon2Passes = 0;
  int32_t Argon2Parallelism = 0;
  TBytes Argon2Salt;
  TBytes PublicBlob;
  bool HasPrivateBlob = false;
  TBytes PrivateBlob;
  TBytes PrivateMAC;

  TPuTTYKeyFile() = default;
  TPuTTYKeyFile(const TPuTTYKeyFile&) = delete;
  TPuTTYKeyFile& operator=(const TPuTTYKeyFile&) = delete;
  ~TPuTTYKeyFile() { WipeBytes(PrivateBlob); }

  bool Encrypted() const { return !HasEncryption || !SameTextAscii(Encryption, kNoEncryption); }
};

bool IsKnownKeyType(std::string_view Name) {
  return SameTextAscii(Name, "ssh-dss") || SameTextAscii(Name, "ssh-rsa") || SameTextAscii(Name, "ssh-ed25519") ||
         SameTextAscii(Name.substr(0, 5), "ecdsa");
}

int32_t DecimalOr(const std::string& Value, int32_t Fallback) {
  int32_t n = 0;
  return TryStrToInt(Value, n) ? n : Fallback;
}

// The Count lines after Lines[At], joined untrimmed and Base64-decoded; At
// moves to the last of them. A count below 1 or beyond the file is 144.
TBytes ReadLineBlock(TKqTextLines Lines, size_t& At, const std::string& Count) {
  const int32_t n = DecimalOr(Count, -1);
  if (n < 1 || static_cast<size_t>(n) > Lines.size() - At - 1) TKqKey::RaiseBrokenKey();
  std::string text;
  for (size_t i = At + 1; i <= At + static_cast<size_t>(n); ++i) text.append(Lines[i]);
  At += static_cast<size_t>(n);
  TBytes blob = TBase64::DecodeText(text);
  WipeString(text);  // an unencrypted private blob is the key itself
  return blob;
}

void ReadHeaders(TKqTextLines Lines, TPuTTYKeyFile& File) {
  for (size_t i = 0; i < Lines.size(); ++i) {
    const std::string line = Trim(std::string(Lines[i]));
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    if (SameTextAscii(name, kVersion3Header) || SameTextAscii(name, kVersion2Header)) {
      if (!IsKnownKeyType(value))
        throw EKqError::CreateFmt(KqErrorMessage(seUnknownAlgorithm), {value}, seUnknownAlgorithm);
      File.Version = SameTextAscii(name, kVersion3Header) ? 3 : 2;
      File.KeyType = value;
    } else if (SameTextAscii(name, "Public-Lines")) {
      File.PublicBlob = ReadLineBlock(Lines, i, value);
    } else if (SameTextAscii(name, "Private-Lines")) {
      WipeBytes(File.PrivateBlob);
      File.PrivateBlob = ReadLineBlock(Lines, i, value);
      File.HasPrivateBlob = true;
    } else if (SameTextAscii(name, "Private-MAC")) {
      File.PrivateMAC = HexToBytes(value);
    } else if (SameTextAscii(name, "Encryption")) {
      File.HasEncryption = true;
      File.Encryption = value;
    } else if (SameTextAscii(name, "Comment")) {
      File.Comment = value;
    } else if (SameTextAscii(name, "Key-Derivation")) {
      File.KeyDerivation = value;
    } else if (SameTextAscii(name, "Argon2-Memory")) {
      if (!TryStrToInt64(value, File.Argon2Memory)) File.Argon2Memory = 0;
    } else if (SameTextAscii(name, "Argon2-Passes")) {
      if (!TryStrToInt64(value, File.Argon2Passes)) File.Argon2Passes = 0;
    } else if (SameTextAscii(name, "Argon2-Parallelism")) {
      File.Argon2Parallelism = DecimalOr(value, 0);
    } else if (SameTextAscii(name, "Argon2-Salt")) {
      File.Argon2Salt = HexToBytes(value);
    }
  }
}

// Hash of Prefix || Passphrase, without joining them into another buffer.
TBytes DigestOf(TKqHashAlgorithm Algorithm, const TBytes& Prefix, const std::string& Passphrase) {
  const std::unique_ptr<THashAlgorithm> hash = CipherFactory::CreateHash(Algorithm);
  hash->TransformBlock(Prefix.data(), 0, static_cast<int64_t>(Prefix.size()));
  return hash->ComputeHashRange(reinterpret_cast<const uint8_t*>(Passphrase.data()), 0,
                                static_cast<int64_t>(Passphrase.size()));
}

std::unique_ptr<TArgon2> CreateArgon2(const std::string& Name) {
  if (SameTextAscii(Name, "Argon2i")) return std::make_unique<TArgon2i>(kArgon2Output);
  if (SameTextAscii(Name, "Argon2d")) return std::make_unique<TArgon2d>(kArgon2Output);
  if (SameTextAscii(Name, "Argon2id")) return std::make_unique<TArgon2id>(kArgon2Output);
  throw EKqError(seUnsupportedKeyEncryption);
}

// The cipher key, IV and MAC key of an encrypted file.
void DeriveKeys(const TPuTTYKeyFile& File, const std::string& Passphrase, TBytes& CipherKey, TBytes& IV,
                TBytes& MACKey) {
  if (File.Version == 3) {
    const TKqKeyFileWorkLimits limits = KeyFileWorkLimits();
    // The engine takes 32-bit values, whatever a limit allows.
    CheckKeyFileWork("Argon2-Memory (KiB)", File.Argon2Memory, std::min<int64_t>(limits.MaxArgon2MemoryKiB, INT32_MAX),
                     seUnsupportedKeyEncryption);
    CheckKeyFileWork("Argon2-Passes", File.Argon2Passes, std::min<int64_t>(limits.MaxArgon2Passes, INT32_MAX),
                     seUnsupportedKeyEncryption);
    const std::unique_ptr<TArgon2> argon2 = CreateArgon2(File.KeyDerivation);
    argon2->DegreeOfParallelism = File.Argon2Parallelism;
    argon2->MemorySize = static_cast<int32_t>(File.Argon2Memory);
    argon2->Iterations = static_cast<int32_t>(File.Argon2Passes);
    argon2->Salt = File.Argon2Salt;
    TBytes password(Passphrase.begin(), Passphrase.end());
    TWipeBytesOnExit wipePassword(password);
    TBytes output;
    TWipeBytesOnExit wipeOutput(output);
    argon2->Hash(output, password);
    const auto cut = [&](size_t From, size_t Count) {
      return TBytes(output.begin() + static_cast<ptrdiff_t>(From),
                    output.begin() + static_cast<ptrdiff_t>(From + Count));
    };
    CipherKey = cut(0, kCipherKeySize);
    IV = cut(kCipherKeySize, kIVSize);
    MACKey = cut(kCipherKeySize + kIVSize, kVersion3MACKeySize);
    return;
  }
  TBytes first = DigestOf(haSHA1, TBytes{0, 0, 0, 0}, Passphrase);
  TWipeBytesOnExit wipeFirst(first);
  TBytes second = DigestOf(haSHA1, TBytes{0, 0, 0, 1}, Passphrase);
  TWipeBytesOnExit wipeSecond(second);
  CipherKey.reserve(kCipherKeySize);
  CipherKey.assign(first.begin(), first.end());
  CipherKey.insert(CipherKey.end(), second.begin(),
                   second.begin() + static_cast<ptrdiff_t>(kCipherKeySize - first.size()));
  IV.assign(kIVSize, 0);
  MACKey = DigestOf(haSHA1, TBytes(kMACKeyText.begin(), kMACKeyText.end()), Passphrase);
}

void DecryptPrivateBlob(TPuTTYKeyFile& File, TBytes& CipherKey, const TBytes& IV) {
  const TSymmetricAlgorithmPtr cipher =
      CipherFactory::CreateCipher(CipherFactory::SSHNameToSymmetricAlgorithm(File.Encryption), CipherKey, IV);
  WipeBytes(CipherKey);
  cipher->Decrypt(File.PrivateBlob.data(), static_cast<int32_t>(File.PrivateBlob.size()));
}

void CheckMAC(const TPuTTYKeyFile& File, const TBytes& MACKey) {
  TSSH2DataStream input;
  input.WriteAString(File.KeyType);
  input.WriteAString(File.Encryption);
  input.WriteAString(File.Comment);
  input.WriteString(File.PublicBlob);
  input.WriteString(File.PrivateBlob);
  TBytes data = input.ToBytes();
  TWipeBytesOnExit wipeData(data);
  const TKqHMACAlgorithm algorithm = File.Version == 3 ? hmacSHA2_256 : hmacSHA1;
  const TBytes mac = CipherFactory::CreateHMAC(algorithm, MACKey)->ComputeHash(data);
  if (mac.size() != File.PrivateMAC.size() || SecureCompare(mac.data(), File.PrivateMAC.data(), mac.size()) != 0)
    TKqKey::RaiseBrokenKey();
}

// d * G must be the public point; a d the engine refuses (0, a multiple of
// the order) cannot be this key either.
void CheckWeierstrassPrivateValue(const TKqECData& EC, const TBigInteger& D) {
  const auto& engine = dynamic_cast<const TKqECCryptographyBI&>(*EC.ECCryptography);
  if (D.IsZero()) TKqKey::RaiseBrokenKey();
  std::unique_ptr<TKqCustomECPoint> point;
  try {
    point = engine.MulPoint(engine.G.get(), &D);
  } catch (const EKqError& e) {
    if (e.ErrorCode == sePointInfinitive) TKqKey::RaiseBrokenKey();
    throw;
  }
  if (!point->IsEqual(EC.PublicPoint.get())) TKqKey::RaiseBrokenKey();
}

}  // namespace

void TKqKey::ImportPuTTYKey(TKqTextLines Lines, const std::string& Passphrase, std::string& Comment) {
  Comment.clear();
  TPuTTYKeyFile file;
  ReadHeaders(Lines, file);
  if (file.Version == 0 || file.PublicBlob.empty()) RaiseBrokenKey();
  ReadSSHPublicKeyBlob(file.PublicBlob);
  if (!Ready()) RaiseBrokenKey();
  // Ready again only with the private half checked against this one.
  SetReadyFlag(false);
  if (!file.HasPrivateBlob) RaiseBrokenKey();

  TBytes macKey;
  TWipeBytesOnExit wipeMACKey(macKey);
  if (file.Encrypted()) {
    if (Passphrase.empty()) throw EKqError(sePasswordNotSpecified);
    TBytes cipherKey;
    TWipeBytesOnExit wipeCipherKey(cipherKey);
    TBytes iv;
    TWipeBytesOnExit wipeIV(iv);
    DeriveKeys(file, Passphrase, cipherKey, iv, macKey);
    DecryptPrivateBlob(file, cipherKey, iv);
  } else if (file.Version == 2) {
    macKey = DigestOf(haSHA1, TBytes(kMACKeyText.begin(), kMACKeyText.end()), std::string());
  }
  CheckMAC(file, macKey);

  TSSH2DataReader reader(file.PrivateBlob);
  switch (algorithm_) {
    case aaDSA: {
      dsa_.X = reader.ReadBigInteger();
      const std::unique_ptr<TBigInteger> y = dsa_.G->ModPow(*dsa_.X, *dsa_.P);
      if (!y->IsEqual(dsa_.Y.get())) RaiseBrokenKey();
      break;
    }
    case aaRSA: {
      rsa_.D = reader.ReadBigInteger();
      rsa_.P = reader.ReadBigInteger();
      rsa_.Q = reader.ReadBigInteger();
      rsa_.U = reader.ReadBigInteger();
      CompleteRSAPrivateKey();
      if (!rsa_.P->Multiply(*rsa_.Q)->IsEqual(rsa_.N.get())) RaiseBrokenKey();
      break;
    }
    case aaEC: {
      if (const auto* curve25519 = dynamic_cast<const TKqECCryptographyX25519*>(ec_.ECCryptography.get())) {
        TBytes seed = reader.ReadString();
        TWipeBytesOnExit wipeSeed(seed);
        std::unique_ptr<T32BytesField> secret = T32BytesField::CreateFromBytes(seed);
        if (!curve25519->ComputePublicKey(*secret)->IsEqual(ec_.PublicPoint.get())) RaiseBrokenKey();
        ec_.PrivateKey = std::move(secret);
      } else {
        std::unique_ptr<TBigInteger> d = reader.ReadBigInteger();
        CheckWeierstrassPrivateValue(ec_, *d);
        ec_.PrivateKey = std::move(d);
      }
      break;
    }
  }
  Comment = file.Comment;
  MarkReady();
}

}  // namespace tavrin

// Field value encryption: TCREncryptor turns a plain value into the stored
// form that databases hold and back, and TCREncryptorUtils hands out its
// operations as methods bound to it (what record sets and parameter
// descriptions call).
//
// The stored form (databases hold it, so it never changes): the 16-byte tag
// C5 44 E5 29 2C 9C 42 A5 B9 4F E2 79 12 70 29 01, an 8-byte IV in the clear,
// then in CBC over the rest (IV = the 8 bytes zero-padded to the block) a
// 4-byte check value, the plain length as 32-bit little-endian, the plain
// bytes and random padding up to a whole number of blocks, and with
// ehTagAndHash the unkeyed hash of the plain bytes in the clear after the
// cipher text. Text types carry it as upper-case hexadecimal; ehNone stores
// the plain value encrypted in place with an all-zero IV and nothing else.
//
// Invariants: the password and the key material live only in memory and are
// wiped when replaced or freed; no message carries them. IVs and padding are
// drawn from the operating system's random source. Hash values are compared
// in constant time. A value without the tag is plain and passes unchanged.
#pragma once

#include <cstdint>
#include <memory>

#include "access/param_desc.h"
#include "base/rtl_classes.h"
#include "base/rtl_exception.h"
#include "base/rtl_intf.h"
#include "base/rtl_types.h"
#include "base/secret_string.h"

namespace tavrin {

class TSymmetricAlgorithm;
class THashAlgorithm;
class TBlob;

enum TCREncDataHeader : uint8_t { ehTagAndHash, ehTag, ehNone };
enum TCREncryptionAlgorithm : uint8_t { eaTripleDES, eaBlowfish, eaAES128, eaAES192, eaAES256, eaCast128, eaRC4 };
// Scoped: the secure library's hash enumeration already uses these names.
enum class TCRHashAlgorithm : uint8_t { haSHA1, haMD5, haSHA2_256, haSHA2_512 };
enum TCRInvalidHashAction : uint8_t { ihFail, ihSkipData, ihIgnoreError };
enum TCRDecryptedDataType : uint8_t { ddtDecrypted, ddtNonEncrypted, ddtError };

// The value decryptor bound to an encryptor: Data is the value's buffer (the
// blob object for data type 31), decrypted in place; Length in and out.
using TDecryptionMethod =
    TMethod<void(void* Data, uint16_t DataType, uint32_t& Length, TCRDecryptedDataType& DecryptedDataType)>;
// The stored form of Length bytes; Length becomes its size.
using TBytesEncryptionMethod = TMethod<TBytes(const uint8_t* Data, uint32_t& Length)>;

// "Encrypted data is corrupt"
TAVRIN_DECLARE_EXCEPTION(EInvalidEncData, Exception)
// "Encrypted data is corrupt - Invalid hash"
TAVRIN_DECLARE_EXCEPTION(EInvalidHash, Exception)

inline constexpr const char* SInvalidKey = "Key is invalid. Set Key or Password first";
inline constexpr const char* SEncryptionNotSupported = "Data type can't be encrypted: %s";
inline constexpr const char* SInvalidEncDataSize = "Invalid encrypted data size";
inline constexpr const char* SInvalidEncDataText = "Encrypted data is corrupt";
inline constexpr const char* SInvalidHash = "Encrypted data is corrupt - Invalid hash";

// The plain exception "Data type can't be encrypted: " + What.
[[noreturn]] void RaiseEncryptionNotSupported(const std::string& What);

class TCREncryptor : public TObject {
 public:
  TAVRIN_CLASS(TCREncryptor, TObject)

  TCREncryptor();
  ~TCREncryptor() override;
  TCREncryptor(const TCREncryptor&) = delete;
  TCREncryptor& operator=(const TCREncryptor&) = delete;

  TCREncDataHeader GetDataHeader() const noexcept { return DataHeader; }
  void SetDataHeader(TCREncDataHeader Value) noexcept { DataHeader = Value; }
  TCREncryptionAlgorithm GetEncryptionAlgorithm() const noexcept { return EncryptionAlgorithm; }
  // A change drops the cipher; the next operation makes a new one.
  void SetEncryptionAlgorithm(TCREncryptionAlgorithm Value);
  TCRHashAlgorithm GetHashAlgorithm() const noexcept { return HashAlgorithm; }
  void SetHashAlgorithm(TCRHashAlgorithm Value) noexcept { HashAlgorithm = Value; }
  TCRInvalidHashAction GetInvalidHashAction() const noexcept { return InvalidHashAction; }
  void SetInvalidHashAction(TCRInvalidHashAction Value) noexcept { InvalidHashAction = Value; }

  const TSecretString& GetPassword() const noexcept { return Password; }
  // Nothing for the same text; otherwise the key given directly is dropped,
  // the key material derived from the new password and the cipher keyed.
  // An empty password without a key fails with "Key is invalid. Set Key or
  // Password first" and stays empty.
  void SetPassword(const TSecretString& Value);
  // Count bytes from Offset become the cipher key; the password is dropped.
  void SetKey(const TBytes& Bytes, int32_t Offset, int32_t Count);
  void SetKey(const TBytes& Bytes, int32_t Count) { SetKey(Bytes, 0, Count); }

  // The stored form of Length bytes at Data (null only with Length 0);
  // Length becomes the stored length.
  void EncryptBuffer(TBytes& Result, const uint8_t* Data, uint32_t& Length);
  TBytes EncryptBytes(const uint8_t* Data, uint32_t& Length);
  // The stored form carried for DataType (1, 3, 27, 32, 33); Length becomes
  // the carried length (characters for 3, bytes otherwise).
  Variant EncryptValue(const uint8_t* Data, uint16_t DataType, uint32_t& Length);
  // Decrypts in place; Length in and out. A value without the tag is left
  // as it is (ddtNonEncrypted). Data type 31: Data is the TBlob, decrypted
  // piece by piece.
  void DecryptValue(void* Data, uint16_t DataType, uint32_t& Length, TCRDecryptedDataType& DecryptedDataType);

  // Copies of Bytes with every byte complemented.
  virtual TBytes ScrambleBytes(const TBytes& Bytes) const;
  virtual TBytes UnscrambleBytes(const TBytes& Bytes) const;

 protected:
  void DeriveKeyMaterial();
  void PrepareCipher();

 private:
  int32_t BlockSize() const;
  int32_t HashSize() const;
  void DropCipher() noexcept;
  void SetStoredIV(const uint8_t* IV8);
  void DecryptBlob(TBlob& Blob, uint32_t& Length, TCRDecryptedDataType& DecryptedDataType);
  void DecryptBlobPlain(TBlob& Blob, uint32_t& Length);
  void DecryptPieces(TBlob& Blob, int32_t Start, int32_t Count);
  // The hash check after a decryption; false: skip the data.
  bool HashMatches(const uint8_t* Computed, const uint8_t* Stored);

  TCREncDataHeader DataHeader = ehTagAndHash;
  TCREncryptionAlgorithm EncryptionAlgorithm = eaBlowfish;
  TCRHashAlgorithm HashAlgorithm = TCRHashAlgorithm::haSHA1;
  TCRInvalidHashAction InvalidHashAction = ihFail;
  TIntfPtr<TSymmetricAlgorithm> Cipher;
  std::unique_ptr<THashAlgorithm> SHA1Hash;
  std::unique_ptr<THashAlgorithm> MD5Hash;
  std::unique_ptr<THashAlgorithm> SHA256Hash;
  std::unique_ptr<THashAlgorithm> SHA512Hash;
  THashAlgorithm* CurrentHash = nullptr;
  TSecretString Password;
  TBytes KeyMaterial;
  TBytes Key;
  // The first decrypted block and the decoded tag; wiped after each use.
  uint8_t Scratch[64] = {};
};

class TCREncryptorUtils {
 public:
  TCREncryptorUtils() = delete;
  static TBytesEncryptionMethod GetBytesEncryptionMethod(TCREncryptor* Encryptor);
  static TEncryptionMethod GetEncryptionMethod(TCREncryptor* Encryptor);
  static TDecryptionMethod GetDecryptionMethod(TCREncryptor* Encryptor);
};

}  // namespace tavrin

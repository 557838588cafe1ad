// TKqCMSContentCipher: the symmetric cipher that encrypts the content of an
// enveloped-data message, and the algorithm factory's tables of the content
// ciphers (object identifiers, key and block sizes). The message classes
// reach the ciphers only through here.
// Invariants: one CBC chain runs from call to call, so content given in
// pieces is encrypted as one run; the key schedule is wiped when the cipher
// goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/kq_base_utils.h"
#include "base/rtl_types.h"

namespace tavrin {

class TKqCMSContentCipher {
 public:
  // CipherFactory::CreateCipher (Algorithm, Key, IV), with its errors.
  TKqCMSContentCipher(TKqSymmetricAlgorithm Algorithm, const TBytes& Key, const TBytes& IV);
  ~TKqCMSContentCipher();
  TKqCMSContentCipher(const TKqCMSContentCipher&) = delete;
  TKqCMSContentCipher& operator=(const TKqCMSContentCipher&) = delete;

  // In place, whole blocks, any count.
  void Encrypt(uint8_t* Data, size_t Count);
  void Decrypt(uint8_t* Data, size_t Count);
  int32_t GetBlockSize() const noexcept;

  // The AES-CBC and DES-EDE3-CBC members and their identifiers; anything
  // else: EKqError 165.
  static TKqSymmetricAlgorithm AlgorithmOfOID(const std::string& OID);
  static std::string OIDOfAlgorithm(TKqSymmetricAlgorithm Algorithm);
  static int32_t KeySize(TKqSymmetricAlgorithm Algorithm);
  static int32_t BlockSize(TKqSymmetricAlgorithm Algorithm);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace tavrin

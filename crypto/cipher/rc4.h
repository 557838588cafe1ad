// RC4 stream cipher, for PKCS#12 password-based encryption and old TLS
// suites only (RFC 7465 forbids it in TLS offers; that policy belongs to the
// TLS layer). Used in cmECB, where the tail rule continues the key stream.
//
// Invariants: KeySchedule holds the working permutation S (bytes 0..255) and
// S as it stood right after key setup (bytes 256..511); I and J are the
// generator's indices, SavedI and SavedJ their values after key setup.
// ResetFeedback restarts the key stream; plain Encrypt/Decrypt continue it.
#pragma once

#include <cstdint>

#include "crypto/cipher/symmetric_algorithm.h"

namespace tavrin {

class TCipher_RC4 : public TSymmetricAlgorithm {
 public:
  TAVRIN_CIPHER_CLASS(TCipher_RC4, TSymmetricAlgorithm)
  TCipher_RC4() : TSymmetricAlgorithm(StaticClassType()) {}
  static void GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  // XORs the next Count (0: 32) key stream bytes into Data from byte
  // 4 * WordIndex on.
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override {
    EncryptBlock(Data, WordIndex, Count);
  }
  void ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) override;
  void ResetFeedback() override;
  int32_t GetInputBlockSize() const override { return 1; }

 protected:
  ~TCipher_RC4() override;

  uint8_t I = 0;
  uint8_t J = 0;
  uint8_t SavedI = 0;
  uint8_t SavedJ = 0;
};

}  // namespace tavrin

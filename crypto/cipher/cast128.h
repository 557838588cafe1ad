// CAST-128 (RFC 2144): 64-bit blocks read and written as two big-endian
// 32-bit words, keys of 5 to 16 bytes zero-padded to 16.
//
// Invariants: KeySchedule holds the 16 masking keys Km followed by the 16
// rotation keys Kr (low 5 bits kept), 32-bit words in host order. Rounds is
// 12 for keys of at most 10 bytes and 16 otherwise, set by ScheduleKey. The
// S-box lookups are secret-indexed and the block is 64 bits: legacy files
// and suites only.
#pragma once

#include <cstdint>

#include "crypto/cipher/symmetric_algorithm.h"

namespace tavrin {

class TCipher_Cast128 : public TSymmetricAlgorithm {
 public:
  TAVRIN_CIPHER_CLASS(TCipher_Cast128, TSymmetricAlgorithm)
  TCipher_Cast128() : TSymmetricAlgorithm(StaticClassType()) {}
  static void GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) override;

  int32_t GetRounds() const noexcept { return Rounds; }

 protected:
  ~TCipher_Cast128() override = default;

  int32_t Rounds = 16;
};

}  // namespace tavrin

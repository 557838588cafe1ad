// RC2 (RFC 2268) with blocks read as four little-endian 16-bit words.
//
// Invariants: KeySchedule holds the 64 expanded key words K[0..63]
// (host order). EffectiveKeyBits is the T1 of the key expansion; 0 means
// "8 x the length of the next key", which it then keeps for every later key
// until SetEffectiveKeyBits changes it. S-box lookups are secret-indexed and
// the block is 64 bits: legacy files only.
#pragma once

#include <cstdint>

#include "crypto/cipher/symmetric_algorithm.h"

namespace tavrin {

class TCipher_RC2 : public TSymmetricAlgorithm {
 public:
  TAVRIN_CIPHER_CLASS(TCipher_RC2, TSymmetricAlgorithm)
  TCipher_RC2() : TSymmetricAlgorithm(StaticClassType()) {}
  static void GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) override;

  int32_t GetEffectiveKeyBits() const noexcept { return EffectiveKeyBits; }
  // Sets T1 for the next key (1..1024; 0 goes back to "from the key length").
  // It takes effect at the next SetKey; a scheduled key is not changed.
  void SetEffectiveKeyBits(int32_t Value);

 protected:
  ~TCipher_RC2() override = default;

  int32_t EffectiveKeyBits = 0;
};

}  // namespace tavrin

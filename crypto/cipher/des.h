// DES (FIPS 46-3) and triple DES in EDE form (SP 800-67).
//
// Invariants: a DES schedule is 16 encryption subkeys followed by the 16
// decryption subkeys (the same in reverse), each subkey eight 6-bit chunks in
// eight bytes: 256 bytes. Triple DES holds six 128-byte subkey sets in the order
// E(K1), D(K2), E(K3) (EncryptBlock) then D(K3), E(K2), D(K1) (DecryptBlock);
// a 16-byte key means K3 = K1. Key parity bits are ignored. The base wipes
// the schedule. S-box lookups are secret-indexed and the block is 64 bits:
// these ciphers serve legacy files and suites only.
#pragma once

#include <cstdint>

#include "crypto/cipher/symmetric_algorithm.h"

namespace tavrin {

class TCipher_1DES : public TSymmetricAlgorithm {
 public:
  TAVRIN_CIPHER_CLASS(TCipher_1DES, TSymmetricAlgorithm)
  TCipher_1DES() : TSymmetricAlgorithm(StaticClassType()) {}
  static void GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) override;

 protected:
  explicit TCipher_1DES(const TSymmetricAlgorithmClass& cls) : TSymmetricAlgorithm(cls) {}
  ~TCipher_1DES() override = default;

  // Writes the 128-byte encryption and the 128-byte decryption subkeys of
  // the 8-byte Key at Dest.
  static void BuildSchedule(const uint8_t* Key, uint8_t* Dest);
  // The 16 rounds with the 128 bytes of subkeys at Subkeys, on the block
  // after the initial permutation (left, right halves).
  static void Rounds(const uint8_t* Subkeys, uint32_t& L, uint32_t& R);
  static void Crypt(const uint8_t* Subkeys, uint8_t* Block);
};

class TCipher_3DES : public TCipher_1DES {
 public:
  TAVRIN_CIPHER_CLASS(TCipher_3DES, TCipher_1DES)
  TCipher_3DES() : TCipher_1DES(StaticClassType()) {}
  static void GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) override;

 protected:
  ~TCipher_3DES() override = default;
};

}  // namespace tavrin

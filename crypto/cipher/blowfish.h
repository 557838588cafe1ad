// Blowfish (16 rounds) in two word orders: TCipher_Blowfish reads a block as
// two big-endian 32-bit words, TCipher_BlowfishLE as two little-endian words;
// both build the same schedule. The little-endian class also offers the two
// key-expansion steps of bcrypt (ExpandKey, ExpandKeyWithSalt).
//
// Invariants: KeySchedule holds the four S-boxes (4 x 256 words) followed by
// the P-array (18 words), each word in host order; the base wipes it.
// The S-box lookups are indexed by secret data and the block is 64 bits, so
// the cipher serves legacy files and suites only.
#pragma once

#include <cstdint>

#include "crypto/cipher/symmetric_algorithm.h"

namespace tavrin {

class TCipher_Blowfish : public TSymmetricAlgorithm {
 public:
  TAVRIN_CIPHER_CLASS(TCipher_Blowfish, TSymmetricAlgorithm)
  TCipher_Blowfish() : TSymmetricAlgorithm(StaticClassType()) {}
  static void GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) override;

 protected:
  explicit TCipher_Blowfish(const TSymmetricAlgorithmClass& cls) : TSymmetricAlgorithm(cls) {}
  ~TCipher_Blowfish() override = default;

  // Loads the pi digits into the S-boxes and the P-array.
  void LoadInitialTables();
  // P[i] ^= the big-endian words of Data taken cyclically (nothing for
  // empty Data).
  void XorKeyIntoP(const uint8_t* Data, size_t Length);
  // Encrypts (L, R) chained from (0, 0) into P[0..17] and then the S-boxes.
  void StirTables();
  void EncryptWords(uint32_t& L, uint32_t& R) const;
  void DecryptWords(uint32_t& L, uint32_t& R) const;
};

// Same cipher and schedule; blocks are two little-endian words.
class TCipher_BlowfishLE : public TCipher_Blowfish {
 public:
  TAVRIN_CIPHER_CLASS(TCipher_BlowfishLE, TCipher_Blowfish)
  TCipher_BlowfishLE() : TCipher_Blowfish(StaticClassType()) {}
  static void GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes) {
    TCipher_Blowfish::GetAlgorithmInfo(BlockSize, KeyScheduleSize, KeySizes);
  }
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) override;

  // bcrypt's expansion without salt: P ^= cyclic key words, then the chained
  // encryptions from (0, 0) refill P and the S-boxes. The tables are not
  // reloaded, so repeated calls keep stirring the current state.
  void ExpandKey(const TBytes& Data);
  // bcrypt's expansion with salt. Salt must be a non-empty multiple of 4
  // bytes ("Invalid Initialization Vector"). Without an earlier key the pi
  // tables are loaded first and the call ends by marking the cipher keyed.
  void ExpandKeyWithSalt(const TBytes& Key, const TBytes& Salt);

 protected:
  ~TCipher_BlowfishLE() override = default;
};

}  // namespace tavrin

// TCipher_Rijndael: AES (FIPS 197) with 16-, 24- and 32-byte keys, and the
// GHASH authenticator of AES-GCM (SP 800-38D) behind the framework's hooks.
//
// Two engines give identical results: AES-NI with PCLMULQDQ when the CPU has
// them, else a constant-time portable one (bitsliced AES, mask-based
// carry-less multiply). Neither indexes a table by key or data.
//
// Invariants:
//  - KeySchedule holds the encryption round keys, then the decryption round
//    keys of the equivalent inverse cipher, 240 bytes each.
//  - In cmGCM, IncrementCounter steps only the last 32 bits of the counter
//    block (inc32); in the other modes it is the framework's.
//  - A GCM nonce of 12 bytes gives J0 = nonce || 00000001; any other length
//    (1..16) gives the GHASH-derived J0, which StartAuth restores for every
//    operation on that nonce.
//  - AuthTable holds H^1..H^8 (entries 0..7) for aggregated GHASH and, on
//    the AES-NI engine, their twisted forms (8..15, see aes_impl.h); it and
//    AuthAccumulator are wiped with the key and on destruction.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "crypto/cipher/aes_impl.h"
#include "crypto/cipher/symmetric_algorithm.h"

namespace tavrin {

class TCipher_Rijndael : public TSymmetricAlgorithm {
 public:
  TAVRIN_CIPHER_CLASS(TCipher_Rijndael, TSymmetricAlgorithm)
  TCipher_Rijndael() : TSymmetricAlgorithm(StaticClassType()) {}

  static void GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  void ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) override;
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;

  void InitAuthTable() override;
  void StartAuth() override;
  void UpdateAuth(const uint8_t* Data, int32_t Count) override;
  void FinishAuth(int32_t DataLength) override;
  void SetIVRange(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  void IncrementCounter() override;
  void IncrementInvocationCounter() override;

  int32_t GetRounds() const noexcept { return Rounds; }
  // True when this object's key runs on AES-NI / PCLMULQDQ.
  bool UsesAesNi() const noexcept { return use_ni_; }

 protected:
  ~TCipher_Rijndael() override;
  void TransformRun(TBlockRun Run, uint8_t* Data, int32_t Blocks) override;
  void TransformRunFrom(TBlockRun Run, const uint8_t* Source, uint8_t* Data, int32_t Blocks) override;

  int32_t Rounds = 0;
  std::unique_ptr<aes_detail::TGhashElement> AuthAccumulator;
  std::array<aes_detail::TGhashElement, 16> AuthTable{};

 private:
  const uint8_t* EncKeys() const { return KeySchedule.data(); }
  const uint8_t* DecKeys() const { return KeySchedule.data() + 240; }
  void EncryptBlocksRaw(uint8_t* Data, size_t Blocks);
  void GhashBlocks(const uint8_t* Data, size_t Blocks);
  void EnsureAuthTable();
  void WipeOwnSecrets() noexcept;

  bool use_ni_ = false;
  bool auth_ready_ = false;
  // The J0 of a nonce that is not 12 bytes long, kept for StartAuth.
  bool derived_j0_ = false;
  uint8_t j0_[16] = {};
  std::unique_ptr<aes_detail::TBitslicedKeys> sliced_;
};

namespace aes_testing {
// True when the CPU has AES-NI, PCLMULQDQ, SSSE3 and SSE4.1.
bool AesNiAvailable();
// Test-only: keys scheduled while set run on the portable engine (false
// restores the CPU-based choice).
void ForcePortableAes(bool force);
}  // namespace aes_testing

}  // namespace tavrin

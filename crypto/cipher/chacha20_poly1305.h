// ChaCha20 with the Poly1305 authenticator. The base's 64-byte IV buffer is
// the ChaCha20 state (sixteen little-endian words: constants, key, block
// counter in word 12, nonce in words 13-15); KeySchedule is unused.
//  - cmGCM gives the AEAD: block 0 yields the one-time Poly1305 key, data is
//    encrypted from block 1, the tag covers AAD, padding, ciphertext, padding
//    and the length block.
//  - cmCTR with ComputeAuthTag and RawPoly1305Padding gives the packet
//    construction of SSH: Poly1305 over any length, no length block, counter
//    left at 1 for the payload pass.
// Invariants: the Poly1305 state is wiped by the destructor and at every
// StartAuth; the reduction and the final addition do not branch on secrets.
#pragma once

#include <cstdint>

#include "crypto/cipher/symmetric_algorithm.h"

namespace tavrin {

// Poly1305 state in 44-bit limbs (products in 128 bits): accumulator h,
// clamped r, r^2..r^4 for the four-block steps (with the multiples of their
// upper limbs that fold back), and the final addend s as
// two 64-bit halves.
struct TPoly1305Data {
  uint64_t h[3];
  uint64_t r[3];
  uint64_t rPow[3][3];  // r^2, r^3, r^4 mod 2^130 - 5, limbs below 2^44
  uint64_t r20[4][2];   // 20 times limbs 1 and 2 of r, r^2, r^3, r^4
  uint64_t s[2];
};

class TCipher_Chacha20Poly1305 : public TSymmetricAlgorithm {
 public:
  TAVRIN_CIPHER_CLASS(TCipher_Chacha20Poly1305, TSymmetricAlgorithm)
  TCipher_Chacha20Poly1305() : TSymmetricAlgorithm(StaticClassType()) {}
  static void GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override {
    EncryptBlock(Data, WordIndex, Count);
  }
  void ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) override;
  void StartAuth() override;
  void UpdateAuth(const uint8_t* Data, int32_t Count) override;
  void FinishAuth(int32_t DataLength) override;
  // At least 12 bytes: the first 12 become the nonce, the counter becomes 0.
  void SetIVRange(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  // Block counter + 1 modulo 2^32.
  void IncrementCounter() override;

  // True: Poly1305 over a message of any length and no length block (SSH).
  bool RawPoly1305Padding = false;

  // Test switch: false keeps the bulk runs on the portable code.
  static void SetVectorCodeAllowed(bool Allowed) noexcept;
  static bool VectorCodeAvailable() noexcept;

 protected:
  ~TCipher_Chacha20Poly1305() override;
  void TransformRun(TBlockRun Run, uint8_t* Data, int32_t Blocks) override;
  // Every use (the AEAD and the SSH construction) takes a nonce.
  bool NeedsNonce() const noexcept override { return true; }
  // r := clamp(Key[0..15]), s := Key[16..31], h := 0.
  void PolyInit(const uint8_t* Key);

 private:
  // Poly1305 over whole 16-byte blocks; hibit adds 2^128 to each.
  void PolyBlocks(const uint8_t* Data, size_t Length, uint64_t HiBit);
  // The AEAD's whole blocks: encrypt then authenticate, or authenticate
  // then decrypt, from the current counter (which advances by Blocks).
  void AeadRun(bool Encrypting, uint8_t* Data, int32_t Blocks);
  // Data ^= key stream of Blocks blocks from the current counter; the counter
  // advances by Blocks.
  void XorStream(uint8_t* Data, int32_t Blocks);

  TPoly1305Data Poly{};
};

}  // namespace tavrin

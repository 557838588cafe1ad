// Internal interface between TCipher_Rijndael and its two engines: the
// constant-time portable one (aes_ct.cpp: bitsliced AES, GHASH with a
// mask-based carry-less multiply) and the AES-NI / PCLMULQDQ one (aes_ni.cpp).
//
// Round keys are 16 bytes each in state byte order (FIPS 197 w[] big-endian),
// Rounds + 1 of them. Decryption keys are those of the equivalent inverse
// cipher in the order they are applied. GHASH field elements are held as two
// 64-bit halves of the block read big-endian (hi = bytes 0..7); in memory lo
// comes first, which is the byte-reversed block an SSE register expects.
// Nothing here indexes memory by secret data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::aes_detail {

struct TGhashElement {
  uint64_t lo = 0;
  uint64_t hi = 0;
};

// How counter blocks advance: the whole block but its first byte (CTR) or
// the last 32 bits only (GCM's inc32).
enum class TCounterStep : uint8_t { Block, Inc32 };

// --- portable (aes_ct.cpp) ---------------------------------------------------
// Expands a 16/24/32-byte key; returns Rounds. ek and dk hold 240 bytes each.
int ExpandKey(const uint8_t* key, int keyLength, uint8_t* ek, uint8_t* dk);

// Round keys in bitsliced form: 8 words per round key.
struct TBitslicedKeys {
  uint64_t enc[15][8];
  uint64_t dec[15][8];
};
void BitsliceKeys(const uint8_t* ek, const uint8_t* dk, int rounds, TBitslicedKeys& out);
// Encrypts / decrypts n (1..4) blocks at in into out (may be the same place).
void CtEncrypt(const TBitslicedKeys& k, int rounds, const uint8_t* in, uint8_t* out, size_t n);
void CtDecrypt(const TBitslicedKeys& k, int rounds, const uint8_t* in, uint8_t* out, size_t n);

TGhashElement LoadElement(const uint8_t* block16);
void StoreElement(const TGhashElement& e, uint8_t* block16);
// x * y in GF(2^128) as GCM defines it.
TGhashElement GfMul(const TGhashElement& x, const TGhashElement& y);
// acc := (acc ^ block) * H for each of the blocks.
void CtGhash(const TGhashElement& h, TGhashElement& acc, const uint8_t* data, size_t blocks);

// Adds 1 to a counter block by the given rule.
void StepCounter(uint8_t* counter, TCounterStep step);

// --- AES-NI / PCLMULQDQ (aes_ni.cpp) ----------------------------------------
bool CpuHasAesNi();
void NiEncryptBlocks(const uint8_t* ek, int rounds, uint8_t* data, size_t blocks);
void NiDecryptBlocks(const uint8_t* dk, int rounds, uint8_t* data, size_t blocks);
void NiCbcEncrypt(const uint8_t* ek, int rounds, uint8_t* data, size_t blocks, uint8_t* feedback);
void NiCbcDecrypt(const uint8_t* dk, int rounds, uint8_t* data, size_t blocks, uint8_t* feedback);
// Counter mode: out = in ^ E(counter), counter advanced after each block.
// in and out are the same place or do not overlap.
void NiCtr(const uint8_t* ek, int rounds, const uint8_t* in, uint8_t* out, size_t blocks,
           uint8_t* counter, TCounterStep step);
// GCM runs, in and out as for NiCtr: inc32 before each block, GHASH over the
// ciphertext with the twisted powers H^1..H^8 in powers[0..7].
void NiGcm(const uint8_t* ek, int rounds, const TGhashElement* powers, TGhashElement& acc,
           const uint8_t* in, uint8_t* out, size_t blocks, uint8_t* counter, bool encrypt);
void NiGhash(const TGhashElement* powers, TGhashElement& acc, const uint8_t* data, size_t blocks);
// twisted[i] := powers[i] / x in GF(2^128), the form the two functions above
// take.
void NiTwist(const TGhashElement* powers, TGhashElement* twisted, size_t n);

}  // namespace tavrin::aes_detail

// SHA-1 (FIPS 180-4): the portable kernel and the class, which runs the
// SHA-extension kernel when the CPU has it (hash_cpu.cpp).
#include "crypto/hash/hash_kernels.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/kq_utils.h"

namespace tavrin {

namespace hash_internal {

// Folds whole 64-byte blocks into the five-word state. Each block is read as sixteen big-endian
// words, stretched to eighty, and mixed through eighty rounds on copies that are then added back,
// so one block's result is the next one's input. The class methods pass state_ to Sha1Blocks,
// singly or in runs; padding is not done here.
void Sha1Portable(uint32_t state[5], const uint8_t* blocks, size_t count) {
  uint32_t w[80];
  for (; count > 0; --count, blocks += 64) {
    for (int i = 0; i < 16; ++i) w[i] = GetUInt32BE(blocks, 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = RotateLeft32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) { f = (b & c) | (~b & d); k = 0x5a827999u; }
      else if (i < 40) { f = b ^ c ^ d; k = 0x6ed9eba1u; }
      else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8f1bbcdcu; }
      else { f = b ^ c ^ d; k = 0xca62c1d6u; }
      uint32_t t = RotateLeft32(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = RotateLeft32(b, 30);
      b = a;
      a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
  // The schedule begins with the message words themselves. One wipe after the loop is enough
  // because each block reuses the same array.
  SecureZero(w, sizeof w);
}

}  // namespace hash_internal

void THash_SHA1::Initialize() { THash_MD4::Initialize(); }

void THash_SHA1::Transform(const uint8_t* block) { hash_internal::Sha1Blocks(state_, block, 1); }

void THash_SHA1::TransformBlocks(const uint8_t* blocks, size_t count) {
  hash_internal::Sha1Blocks(state_, blocks, count);
}

}  // namespace tavrin

// SHA-224 and SHA-256 (FIPS 180-4): round constants, the portable kernel and
// the classes; the SHA-extension kernel is in sha_ni.cpp.
#include "crypto/hash/hash_kernels.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/kq_utils.h"

namespace tavrin {

namespace hash_internal {

// Compresses 64-byte blocks into eight 32-bit words, for SHA-256 and SHA-224 alike. The two
// Initialize methods choose the starting words, and Transform and TransformBlocks pass state_ to
// Sha256Blocks. This table is also read by the SHA-extension kernel, four constants at a time, so
// its order must match the round numbers.
alignas(16) const uint32_t kSha256K[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u};

namespace {
// n must stay within 1 to 31, as 0 would shift by 32, which is undefined. The callers here pass
// constants from 2 to 25.
inline uint32_t Ror(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
}  // namespace

void Sha256Portable(uint32_t state[8], const uint8_t* blocks, size_t count) {
  uint32_t w[64];
  for (; count > 0; --count, blocks += 64) {
    for (int i = 0; i < 16; ++i) w[i] = GetUInt32BE(blocks, 4 * i);
    // Each new word needs only earlier ones, so the array fills in ascending order: w[16] comes
    // from w[0], w[1], w[9] and w[14].
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = Ror(w[i - 15], 7) ^ Ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = Ror(w[i - 2], 17) ^ Ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // Eight rounds per pass with the working variables renamed instead of
    // moved.
#define TAVRIN_SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                          \
  do {                                                                                        \
    uint32_t t1 = h + (Ror(e, 6) ^ Ror(e, 11) ^ Ror(e, 25)) + (g ^ (e & (f ^ g))) + kSha256K[i] + w[i]; \
    d += t1;                                                                                  \
    h = t1 + (Ror(a, 2) ^ Ror(a, 13) ^ Ror(a, 22)) + ((a & b) | (c & (a | b)));               \
  } while (0)
    // A round writes only two variables: d becomes the new e and h the new a. The next call
    // therefore passes h in the a position, and after eight calls every name is back in its own
    // role. The argument order of these lines carries the algorithm, so they cannot be reordered.
    for (int i = 0; i < 64; i += 8) {
      TAVRIN_SHA256_ROUND(a, b, c, d, e, f, g, h, i + 0);
      TAVRIN_SHA256_ROUND(h, a, b, c, d, e, f, g, i + 1);
      TAVRIN_SHA256_ROUND(g, h, a, b, c, d, e, f, i + 2);
      TAVRIN_SHA256_ROUND(f, g, h, a, b, c, d, e, i + 3);
      TAVRIN_SHA256_ROUND(e, f, g, h, a, b, c, d, i + 4);
      TAVRIN_SHA256_ROUND(d, e, f, g, h, a, b, c, i + 5);
      TAVRIN_SHA256_ROUND(c, d, e, f, g, h, a, b, i + 6);
      TAVRIN_SHA256_ROUND(b, c, d, e, f, g, h, a, i + 7);
    }
#undef TAVRIN_SHA256_ROUND
    // 64 is a multiple of eight, so the names line up with the state words again here.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
  // Holds message words and values derived from them, hence the wipe.
  SecureZero(w, sizeof w);
}

}  // namespace hash_internal

void THash_SHA2_256::Initialize() {
  // The base call goes first, so that the words written below are the ones that remain in state_.
  THash_MD4::Initialize();
  static constexpr uint32_t kIv[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                      0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
  for (int i = 0; i < 8; ++i) state_[i] = kIv[i];
}

void THash_SHA2_256::Transform(const uint8_t* block) { hash_internal::Sha256Blocks(state_, block, 1); }

void THash_SHA2_256::TransformBlocks(const uint8_t* blocks, size_t count) {
  hash_internal::Sha256Blocks(state_, blocks, count);
}

void THash_SHA2_224::Initialize() {
  THash_MD4::Initialize();
  // All eight words matter although a SHA-224 digest shows only seven: the eighth still feeds the
  // rounds.
  static constexpr uint32_t kIv[8] = {0xc1059ed8u, 0x367cd507u, 0x3070dd17u, 0xf70e5939u,
                                      0xffc00b31u, 0x68581511u, 0x64f98fa7u, 0xbefa4fa4u};
  for (int i = 0; i < 8; ++i) state_[i] = kIv[i];
}

}  // namespace tavrin

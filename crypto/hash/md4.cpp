// MD4 (RFC 1320), MD5 (RFC 1321) and the buffering and padding that the SHA
// classes share with them. The byte counter is 64 bits wide; the length field
// is the bit count mod 2^64, as the standards define it.
#include <cstring>

#include "crypto/hash/kq_hash.h"
#include "crypto/kq_utils.h"

namespace tavrin {

// Buffers a message into 64-byte blocks, pads it and compresses it with MD4 or MD5, leaving hooks
// for the SHA classes. HashCore passes whole blocks to TransformBlocks, which by default calls the
// virtual Transform for each one. HashFinal runs Pad, which puts the bit length in the last block,
// and then writes out the state words in the byte order of the family. The parts share count_,
// whose value mod 64 is the fill of buffer_, and state_. HashFinal does not reset them, so
// Initialize must run before the next message.
THash_MD4::THash_MD4() { THash_MD4::Initialize(); }

THash_MD4::~THash_MD4() {
  SecureZero(buffer_, sizeof buffer_);
  SecureZero(state_, sizeof state_);
}

void THash_MD4::Initialize() {
  count_ = 0;
  SecureZero(buffer_, sizeof buffer_);
  SecureZero(state_, sizeof state_);
  state_[0] = 0x67452301u;
  state_[1] = 0xefcdab89u;
  state_[2] = 0x98badcfeu;
  state_[3] = 0x10325476u;
  state_[4] = 0xc3d2e1f0u;  // SHA-1's fifth word
}

void THash_MD4::TransformBlocks(const uint8_t* blocks, size_t count) {
  for (size_t i = 0; i < count; ++i) Transform(blocks + 64 * i);
}

void THash_MD4::HashCore(const uint8_t* buffer, size_t offset, int64_t count) {
  if (buffer == nullptr || count <= 0) return;
  const uint8_t* p = buffer + offset;
  size_t n = static_cast<size_t>(count);
  // Must be read before count_ is advanced. With 50 bytes waiting and 200 new ones, 14 fill the
  // buffer, 128 go directly as two blocks and 58 are kept, matching 250 % 64.
  size_t used = static_cast<size_t>(count_ % 64);
  count_ += n;
  if (used != 0) {
    size_t take = n < 64 - used ? n : 64 - used;
    std::memcpy(buffer_ + used, p, take);
    p += take;
    n -= take;
    if (used + take < 64) return;
    TransformBlocks(buffer_, 1);
  }
  if (n >= 64) {
    // One call for the whole run lets a class with a multi-block kernel take it in a single pass.
    TransformBlocks(p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  if (n != 0) std::memcpy(buffer_, p, n);
}

void THash_MD4::PadWith(bool bigEndianLength) {
  size_t used = static_cast<size_t>(count_ % 64);
  // HashCore never leaves a full buffer, so used is at most 63 and the 0x80 marker fits.
  buffer_[used++] = 0x80;
  // The length needs bytes 56 to 63. A 55-byte tail plus the marker ends exactly at 56 and fits in
  // one block; a 56-byte tail reaches 57, so this block is zero-filled and compressed, and the
  // length goes into a second one.
  if (used > 56) {
    std::memset(buffer_ + used, 0, 64 - used);
    TransformBlocks(buffer_, 1);
    used = 0;
  }
  std::memset(buffer_ + used, 0, 56 - used);
  const uint64_t bits = count_ << 3;
  if (bigEndianLength) PutUInt64BE(bits, buffer_, 56);
  else PutUInt64LE(bits, buffer_, 56);
  TransformBlocks(buffer_, 1);
}

void THash_MD4::Pad() { PadWith(false); }

TBytes THash_MD4::HashFinal() {
  Pad();
  TBytes out(static_cast<size_t>(HashSize()));
  // Lowest byte of each word first: byte 5 is bits 8 to 15 of state_[1]. HashSize is virtual, so
  // it sets how many words are used.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(state_[i / 4] >> (8 * (i % 4)));
  return out;
}

namespace {

// n must be 1 to 31, because a shift by 32 would be undefined.
inline uint32_t Rol(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

void THash_MD4::Transform(const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = GetUInt32LE(block, 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  // F picks y where a bit of x is set and z elsewhere; G is the bitwise majority of the three.
  auto F = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
  auto G = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
  auto H = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
  static constexpr unsigned s1[4] = {3, 7, 11, 19};
  static constexpr unsigned s2[4] = {3, 5, 9, 13};
  static constexpr unsigned s3[4] = {3, 9, 11, 15};
  static constexpr int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  // Each index is the step number with its four bits reversed, e.g. step 3 (0011) reads word 12
  // (1100).
  static constexpr int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (int i = 0; i < 16; ++i) {
    uint32_t t = Rol(a + F(b, c, d) + x[i], s1[i % 4]);
    // The four values move round by one place per step, so after 16 steps each is back in its own
    // variable.
    a = d; d = c; c = b; b = t;
  }
  for (int i = 0; i < 16; ++i) {
    uint32_t t = Rol(a + G(b, c, d) + x[o2[i]] + 0x5a827999u, s2[i % 4]);
    a = d; d = c; c = b; b = t;
  }
  for (int i = 0; i < 16; ++i) {
    uint32_t t = Rol(a + H(b, c, d) + x[o3[i]] + 0x6ed9eba1u, s3[i % 4]);
    a = d; d = c; c = b; b = t;
  }
  // Adding the old state, instead of replacing it, keeps the compression from being run backwards.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  SecureZero(x, sizeof x);
}

namespace {

constexpr uint32_t kMd5T[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u, 0xfd469501u,
    0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u, 0xa679438eu, 0x49b40821u,
    0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u,
    0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu, 0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au,
    0xfffa3942u, 0x8771f681u, 0x6d9d6122u, 0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u,
    0x289b7ec6u, 0xeaa127fau, 0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u,
    0xf4292244u, 0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u};

constexpr unsigned kMd5S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Message word and rotation of step i (RFC 1321).
constexpr int Md5Index(int i) {
  // For example, step 17 reads word (5 * 17 + 1) % 16 = 6 and step 33 reads word (3 * 33 + 5) % 16
  // = 8. i must stay within 0 to 63.
  return i < 16 ? i : i < 32 ? (5 * i + 1) % 16 : i < 48 ? (3 * i + 5) % 16 : (7 * i) % 16;
}
constexpr unsigned Md5Shift(int i) { return kMd5S[i / 16][i % 4]; }

}  // namespace

void THash_MD5::Transform(const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = GetUInt32LE(block, 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  // Four rounds of 16 steps, fully unrolled so that message indices, shifts
  // and constants are immediates.
#define TAVRIN_MD5_STEP(f, a, b, c, d, i)                                     \
  a = b + Rol(a + f(b, c, d) + kMd5T[i] + x[Md5Index(i)], Md5Shift(i))
// Same result as (x & y) | (~x & z) with one operation fewer; G is the same selection with z
// choosing between x and y.
#define TAVRIN_MD5_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define TAVRIN_MD5_G(x, y, z) ((((x) ^ (y)) & (z)) ^ (y))
#define TAVRIN_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define TAVRIN_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// The names rotate instead of the values: each step writes only its first argument, and after four
// steps the order is a, b, c, d again.
#define TAVRIN_MD5_ROUND(f, base)                       \
  TAVRIN_MD5_STEP(f, a, b, c, d, base + 0);             \
  TAVRIN_MD5_STEP(f, d, a, b, c, base + 1);             \
  TAVRIN_MD5_STEP(f, c, d, a, b, base + 2);             \
  TAVRIN_MD5_STEP(f, b, c, d, a, base + 3);             \
  TAVRIN_MD5_STEP(f, a, b, c, d, base + 4);             \
  TAVRIN_MD5_STEP(f, d, a, b, c, base + 5);             \
  TAVRIN_MD5_STEP(f, c, d, a, b, base + 6);             \
  TAVRIN_MD5_STEP(f, b, c, d, a, base + 7);             \
  TAVRIN_MD5_STEP(f, a, b, c, d, base + 8);             \
  TAVRIN_MD5_STEP(f, d, a, b, c, base + 9);             \
  TAVRIN_MD5_STEP(f, c, d, a, b, base + 10);            \
  TAVRIN_MD5_STEP(f, b, c, d, a, base + 11);            \
  TAVRIN_MD5_STEP(f, a, b, c, d, base + 12);            \
  TAVRIN_MD5_STEP(f, d, a, b, c, base + 13);            \
  TAVRIN_MD5_STEP(f, c, d, a, b, base + 14);            \
  TAVRIN_MD5_STEP(f, b, c, d, a, base + 15)
  TAVRIN_MD5_ROUND(TAVRIN_MD5_F, 0);
  TAVRIN_MD5_ROUND(TAVRIN_MD5_G, 16);
  TAVRIN_MD5_ROUND(TAVRIN_MD5_H, 32);
  TAVRIN_MD5_ROUND(TAVRIN_MD5_I, 48);
#undef TAVRIN_MD5_ROUND
#undef TAVRIN_MD5_I
#undef TAVRIN_MD5_H
#undef TAVRIN_MD5_G
#undef TAVRIN_MD5_F
#undef TAVRIN_MD5_STEP
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  }

void THash_SHA::Pad() { PadWith(true); }

TBytes THash_SHA::HashFinal() {
  Pad();
  TBytes out(static_cast<size_t>(HashSize()));
  // Highest byte first, the reverse of MD4: byte 5 is state_[1] >> 16. A 28-byte HashSize simply
  // leaves out the eighth word.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(state_[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

}  // namespace tavrin

// BLAKE2b (RFC 7693). A full block is compressed only once more input follows
// it, so the last block of the message (partial, full, or the key block alone)
// always gets the final flag. The byte counter counts the key block too.
#include <cstring>

#include "crypto/crypto_errors.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/kq_utils.h"

namespace tavrin {

namespace {

constexpr uint64_t kIv[8] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull,
                             0xa54ff53a5f1d36f1ull, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
                             0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

// Row r gives the order in which round r takes the 16 message words. BLAKE2b has ten permutations
// for twelve rounds, so the last two rows repeat the first two.
constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

// n must be 1 to 63, since a shift by 64 is undefined in C++. G uses 32, 24, 16 and 63.
inline uint64_t Ror(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

// Mixes two message words into four state words. Additions wrap modulo 2^64, and each step uses
// the result of the one before, so the order is fixed.
inline void G(uint64_t v[16], int a, int b, int c, int d, uint64_t x, uint64_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = Ror(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = Ror(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = Ror(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = Ror(v[b] ^ v[c], 63);
}

}  // namespace

THash_Blake2b::THash_Blake2b() {
  // Must come before Initialize, which copies h_ from iv_.
  std::memcpy(iv_, kIv, sizeof iv_);
  THash_Blake2b::Initialize();
}

THash_Blake2b::~THash_Blake2b() {
  SecureZero(buffer_, sizeof buffer_);
  SecureZero(h_, sizeof h_);
}

// Also drops a key set earlier, so SetKey has to be called again for each keyed message.
void THash_Blake2b::Initialize() {
  SecureZero(buffer_, sizeof buffer_);
  count_ = 0;
  buffered_ = 0;
  std::memcpy(h_, iv_, sizeof h_);
  // The parameter word: digest length in the low byte, key length 0 for now, fanout 1 and depth 1.
  // A 64-byte digest gives 0x01010040.
  h_[0] ^= 0x01010000ull ^ static_cast<uint64_t>(digest_size_);
}

void THash_Blake2b::SetDigestSize(int size) {
  if (size < 1 || size > 64) RaiseInvalidInputArgs();
  digest_size_ = size;
  // The digest size is part of the starting state, so the hash restarts and any key or input so
  // far is lost. Call this before SetKey.
  Initialize();
}

void THash_Blake2b::SetKey(const TBytes& key) {
  if (key.empty()) return;
  // A key leaves buffered_ nonzero, so a second SetKey also raises until Initialize runs.
  if (key.size() > 64 || count_ != 0 || buffered_ != 0) RaiseInvalidInputArgs();
  // Puts the key length into the second byte of the parameter word, which Initialize left at 0; a
  // 32-byte key XORs in 0x2000.
  h_[0] ^= static_cast<uint64_t>(key.size()) << 8;
  std::memset(buffer_, 0, sizeof buffer_);
  std::memcpy(buffer_, key.data(), key.size());
  buffered_ = sizeof buffer_;
}

// count_ must already include the bytes of this block, because it is mixed into v[12]; callers add
// to it first.
void THash_Blake2b::Compress(const uint8_t* block, bool last) {
  uint64_t m[16];
  uint64_t v[16];
  for (int i = 0; i < 16; ++i) m[i] = GetUInt64LE(block, 8 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = iv_[i];
  }
  v[12] ^= count_;  // low word of the offset counter; the high word stays 0
  if (last) v[14] = ~v[14];
  for (int r = 0; r < 12; ++r) {
    const uint8_t* s = kSigma[r];
    G(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    G(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    G(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    G(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    G(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    G(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    G(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    G(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
  SecureZero(m, sizeof m);
  SecureZero(v, sizeof v);
}

void THash_Blake2b::HashCore(const uint8_t* buffer, size_t offset, int64_t count) {
  if (buffer == nullptr || count <= 0) return;
  const uint8_t* p = buffer + offset;
  size_t n = static_cast<size_t>(count);
  if (buffered_ != 0) {
    // After SetKey the buffer is full and fill is 0, so the first input goes straight on to
    // compress the key block.
    size_t fill = sizeof buffer_ - buffered_;
    // An exact fit stays buffered: with 100 bytes held, 28 more only fill the block, while 29
    // compress it and leave 1.
    if (n <= fill) {
      std::memcpy(buffer_ + buffered_, p, n);
      buffered_ += n;
      return;
    }
    std::memcpy(buffer_ + buffered_, p, fill);
    p += fill;
    n -= fill;
    count_ += sizeof buffer_;
    Compress(buffer_, false);
    buffered_ = 0;
  }
  // More input follows each of these blocks; the last block stays buffered.
  for (; n > sizeof buffer_; n -= sizeof buffer_, p += sizeof buffer_) {
    count_ += sizeof buffer_;
    Compress(p, false);
  }
  // n is 1 to 128 here, never 0, so HashFinal has a real last block to flag.
  std::memcpy(buffer_, p, n);
  buffered_ = n;
}

TBytes THash_Blake2b::HashFinal() {
  // Only real bytes are counted, not the zero padding: a 3-byte unkeyed message ends with a count
  // of 3.
  count_ += buffered_;
  std::memset(buffer_ + buffered_, 0, sizeof buffer_ - buffered_);
  Compress(buffer_, true);
  TBytes out(static_cast<size_t>(digest_size_));
  // Writes the state words in little-endian order; byte 9, for example, is h_[1] shifted right by
  // 8. The state stays finalized, so the next message needs Initialize first.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(h_[i / 8] >> (8 * (i % 8)));
  return out;
}

}  // namespace tavrin

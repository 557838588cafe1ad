// MD2 (RFC 1319): 16-byte blocks, a 48-byte state and a 16-byte checksum.
// The checksum is updated with C[j] ^= S[M[j] ^ L] (the RFC's corrected
// form); the final checksum block goes through the state only.
#include <cstring>

#include "crypto/hash/kq_hash.h"
#include "crypto/kq_utils.h"

namespace tavrin {

namespace {

// Permutation of 0..255 built from the digits of pi (RFC 1319).
constexpr uint8_t kS[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,
    98,  167, 5,   243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202,
    30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,  138, 23,  229, 18,
    190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122,
    169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,
    128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151, 3,
    255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198,
    79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241,
    69,  157, 112, 89,  100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,
    27,  96,  37,  173, 174, 176, 185, 246, 28,  70,  97,  105, 52,  64,  126, 15,
    85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,
    106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,
    120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,
    242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,
    49,  68,  80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20};

}  // namespace

THash_MD2::THash_MD2() { Initialize(); }

THash_MD2::~THash_MD2() {
  SecureZero(buffer_, sizeof buffer_);
  SecureZero(checksum_, sizeof checksum_);
  SecureZero(state_, sizeof state_);
}

void THash_MD2::Initialize() {
  count_ = 0;
  SecureZero(buffer_, sizeof buffer_);
  SecureZero(checksum_, sizeof checksum_);
  SecureZero(state_, sizeof state_);
}

// Fills x with three 16-byte parts: the running state, the block and the XOR of the two. Only the
// first 16 bytes of state_ carry over into the next call, and they are also what HashFinal
// returns.
void THash_MD2::CompressState(const uint8_t* block) {
  // Work on a local copy: the 18 x 48 chained look-ups are the whole cost.
  uint8_t x[48];
  std::memcpy(x, state_, 16);
  std::memcpy(x + 16, block, 16);
  for (int j = 0; j < 16; ++j) x[32 + j] = static_cast<uint8_t>(x[16 + j] ^ x[j]);
  uint8_t t = 0;
  for (unsigned round = 0; round < 18; ++round) {
#pragma GCC unroll 48
    // t is both the byte just written and the index of the next look-up, so the bytes must be
    // processed in order.
    for (int k = 0; k < 48; ++k) t = x[k] = static_cast<uint8_t>(x[k] ^ kS[t]);
    // t runs on into the next round, and the sum wraps mod 256.
    t = static_cast<uint8_t>(t + round);
  }
  std::memcpy(state_, x, sizeof x);
  SecureZero(x, sizeof x);
}

// The chain starts from the last checksum byte of the previous block (zero after Initialize), so
// the result depends on block order as well as content.
void THash_MD2::UpdateChecksum(const uint8_t* block) {
  uint8_t l = checksum_[15];
  for (int j = 0; j < 16; ++j) {
    checksum_[j] = static_cast<uint8_t>(checksum_[j] ^ kS[block[j] ^ l]);
    l = checksum_[j];
  }
}

void THash_MD2::HashCore(const uint8_t* buffer, size_t offset, int64_t count) {
  if (buffer == nullptr || count <= 0) return;
  const uint8_t* p = buffer + offset;
  size_t n = static_cast<size_t>(count);
  // Taken before count_ grows: the counter mod 16 is the number of bytes waiting in buffer_. With
  // 5 waiting and 30 new ones, 11 complete the buffered block, 16 are compressed in place and 3
  // are kept; count_ is then 35, and 35 % 16 = 3.
  size_t used = static_cast<size_t>(count_ % 16);
  count_ += n;
  if (used != 0) {
    size_t take = n < 16 - used ? n : 16 - used;
    std::memcpy(buffer_ + used, p, take);
    p += take;
    n -= take;
    // Still no full block, so the input has been used up and stays buffered.
    if (used + take < 16) return;
    CompressState(buffer_);
    UpdateChecksum(buffer_);
  }
  for (; n >= 16; n -= 16, p += 16) {
    CompressState(p);
    UpdateChecksum(p);
  }
  if (n != 0) std::memcpy(buffer_, p, n);
}

TBytes THash_MD2::HashFinal() {
  size_t used = static_cast<size_t>(count_ % 16);
  // Padding is always added, 1 to 16 bytes each holding the pad length: 13 waiting bytes get three
  // bytes of 3, and an empty buffer gets a whole block of 16s.
  uint8_t pad = static_cast<uint8_t>(16 - used);
  std::memset(buffer_ + used, pad, pad);
  CompressState(buffer_);
  UpdateChecksum(buffer_);
  // The checksum must already cover the padding block when it is compressed. The object then needs
  // Initialize before another message.
  CompressState(checksum_);
  return TBytes(state_, state_ + 16);
}

}  // namespace tavrin

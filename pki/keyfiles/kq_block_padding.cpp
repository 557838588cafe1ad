// PKCS#5/#7 block padding and OpenSSH's counting padding; see
// kq_block_padding.h. Unpad decides with masks over the last block, never
// with a branch or an index taken from the pad byte, until the verdict is
// known.
#include "pki/keyfiles/kq_block_padding.h"

#include <cstddef>

#include "base/kq_errors.h"
#include "base/secure_wipe.h"

namespace tavrin {

namespace {

void CheckBlockSize(int32_t BlockSize) {
  if (BlockSize < 1 || BlockSize > 255) throw EKqError(seInvalidInputArgs);
}

// All ones when A < B, else 0 (A and B below 2^31).
uint32_t LessMask(uint32_t A, uint32_t B) noexcept { return 0u - ((A - B) >> 31); }

// The padding's length (1 to BlockSize), with room made for it: growing in
// place would give the old buffer back unwiped, and the data is mostly a
// private key.
uint8_t MakeRoom(TBytes& Data, int32_t BlockSize) {
  CheckBlockSize(BlockSize);
  const auto count =
      static_cast<uint8_t>(static_cast<size_t>(BlockSize) - Data.size() % static_cast<size_t>(BlockSize));
  if (Data.capacity() - Data.size() < count) {
    TBytes grown;
    grown.reserve(Data.size() + count);
    grown.assign(Data.begin(), Data.end());
    WipeBytes(Data);
    Data.swap(grown);
  }
  return count;
}

}  // namespace

void TKqBlockPadding::Pad(TBytes& Data, int32_t BlockSize) {
  const uint8_t count = MakeRoom(Data, BlockSize);
  for (unsigned i = 0; i < count; ++i) Data.push_back(count);
}

void TKqBlockPadding::PadCounting(TBytes& Data, int32_t BlockSize) {
  const uint8_t count = MakeRoom(Data, BlockSize);
  for (unsigned i = 1; i <= count; ++i) Data.push_back(static_cast<uint8_t>(i));
}

bool TKqBlockPadding::Unpad(TBytes& Data, int32_t BlockSize) {
  CheckBlockSize(BlockSize);
  const size_t size = Data.size();
  const auto block = static_cast<size_t>(BlockSize);
  if (size == 0 || size % block != 0) return false;
  const uint8_t* last = Data.data() + size - block;
  const uint32_t count = last[block - 1];
  // count in 1..BlockSize.
  uint32_t bad = ~LessMask(0, count) | LessMask(static_cast<uint32_t>(BlockSize), count);
  for (size_t i = 0; i < block; ++i) {
    // Byte i of the block lies in the padding when block - i <= count.
    const uint32_t inPad = ~LessMask(count, static_cast<uint32_t>(block - i));
    bad |= inPad & (0u - static_cast<uint32_t>((last[i] ^ count) != 0));
  }
  if ((bad & 1u) != 0) return false;
  Data.resize(size - count);
  return true;
}

}  // namespace tavrin

// Out-of-line word and buffer helpers (see kq_utils.h). SecureCompare keeps its
// accumulator behind an empty asm barrier so the optimiser can neither learn
// its value nor turn the loop into an early-exit search; the masked table
// lookup reads every entry whatever the index.
#include "crypto/kq_utils.h"

#include <cstring>

namespace tavrin {

void ByteSwap32Array(const uint32_t* source, uint32_t* destination, size_t count) {
  for (size_t i = 0; i < count; ++i) destination[i] = ByteSwap32(source[i]);
}

void ByteSwap64Array(const uint64_t* source, uint64_t* destination, size_t count) {
  for (size_t i = 0; i < count; ++i) destination[i] = ByteSwap64(source[i]);
}

void ReverseBytes(uint8_t* buffer, size_t offset, size_t count) {
  if (count < 2) return;
  uint8_t* lo = buffer + offset;
  uint8_t* hi = lo + count - 1;
  while (lo < hi) {
    uint8_t t = *lo;
    *lo++ = *hi;
    *hi-- = t;
  }
}

void ReverseBytes(TBytes& buffer, size_t offset, size_t count) {
  assert(offset <= buffer.size() && buffer.size() - offset >= count);
  ReverseBytes(buffer.data(), offset, count);
}

void XorBlock(uint32_t* target, size_t wordOffset, const uint8_t* source, size_t count) {
  if (target == nullptr || source == nullptr) return;
  uint32_t* w = target + wordOffset;
  size_t words = count / 4;
  for (size_t i = 0; i < words; ++i) {
    uint32_t s;
    std::memcpy(&s, source + 4 * i, 4);  // native order: the same as XOR byte by byte
    w[i] ^= s;
  }
  auto* tail = reinterpret_cast<uint8_t*>(w + words);
  for (size_t i = 0; i < count % 4; ++i) tail[i] ^= source[4 * words + i];
}

uint32_t StirBytes(uint32_t state, uint8_t* buffer, size_t count) {
  if (buffer == nullptr) return state;
  for (size_t i = 0; i < count; ++i) {
    state = (state ^ buffer[i]) * 134775813u + 1u;
    buffer[i] = static_cast<uint8_t>(state >> 24);
  }
  return state;
}

uint32_t StirBytesWrapper(uint32_t state, uint8_t* buffer, size_t count) {
  return StirBytes(state, buffer, count);
}

int32_t CompareMem(const void* a, const void* b, size_t count) {
  auto* pa = static_cast<const uint8_t*>(a);
  auto* pb = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < count; ++i) {
    if (pa[i] != pb[i]) return static_cast<int32_t>(pb[i]) - static_cast<int32_t>(pa[i]);
  }
  return 0;
}

int32_t CompareMemSigned(const void* a, const void* b, size_t count) {
  return CompareMem(a, b, count);
}

int32_t SecureCompare(const void* a, const void* b, size_t count) {
  auto* pa = static_cast<const uint8_t*>(a);
  auto* pb = static_cast<const uint8_t*>(b);
  uint32_t acc = 0;
  for (size_t i = 0; i < count; ++i) {
    acc |= static_cast<uint32_t>(pa[i] ^ pb[i]);
    // Value barrier: the compiler must assume acc may be anything here, so it
    // cannot stop once acc is known to be non-zero.
    __asm__ __volatile__("" : "+r"(acc));
  }
  return static_cast<int32_t>(acc);
}

void CtSelectWords64(uint64_t mask, uint64_t* out, const uint64_t* a, const uint64_t* b, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = CtSelect64(mask, a[i], b[i]);
}

void CtTableLookup64(uint64_t* out, const uint64_t* table, size_t entries, size_t width, size_t index) {
  for (size_t j = 0; j < width; ++j) out[j] = 0;
  for (size_t i = 0; i < entries; ++i) {
    const uint64_t mask = CtEqMask64(i, index);
    const uint64_t* entry = table + i * width;
    for (size_t j = 0; j < width; ++j) out[j] |= entry[j] & mask;
  }
}

}  // namespace tavrin

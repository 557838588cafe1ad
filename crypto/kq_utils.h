// Word and byte-buffer helpers shared by the ciphers, hashes and key formats:
// rotation, byte order, XOR into a block, the random generator's stirring step,
// comparisons and explicit big/little-endian word access.
//
// None of these checks ranges in release builds: callers guarantee that every
// range lies inside its buffer (debug builds assert it where the buffer size is
// known). SecureCompare is the only comparison to use for MACs, tags and other
// secrets; CompareMem and memcmp stop at the first difference. The Ct*
// helpers are the one home of masked selection and table lookup on secrets.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/byte_conv.h"
#include "base/rtl_types.h"
#include "base/secure_wipe.h"

namespace tavrin {

inline uint32_t RotateLeft32(uint32_t x, unsigned n) {
  n &= 31;
  return (x << n) | (x >> ((32 - n) & 31));
}

// The low four bits of x in reverse order; higher bits are dropped.
inline uint8_t ReverseNibbleBits(uint32_t x) {
  return static_cast<uint8_t>(((x & 1) << 3) | ((x & 2) << 1) | ((x & 4) >> 1) | ((x & 8) >> 3));
}

inline uint32_t ByteSwap32(uint32_t x) { return __builtin_bswap32(x); }
inline uint64_t ByteSwap64(uint64_t x) { return __builtin_bswap64(x); }

// destination[i] := byte-swapped source[i]; source and destination may be the
// same array (but must not overlap otherwise).
void ByteSwap32Array(const uint32_t* source, uint32_t* destination, size_t count);
void ByteSwap64Array(const uint64_t* source, uint64_t* destination, size_t count);

// Reverses the count bytes from offset in place.
void ReverseBytes(uint8_t* buffer, size_t offset, size_t count);
void ReverseBytes(TBytes& buffer, size_t offset, size_t count);

// XORs count source bytes into the bytes of target from byte 4 * wordOffset
// on: whole words first, then the count mod 4 tail bytes. A null target does
// nothing.
void XorBlock(uint32_t* target, size_t wordOffset, const uint8_t* source, size_t count);

// For each byte: state := ((state ^ byte) * 134775813 + 1) mod 2^32, then the
// byte := state >> 24. Returns the final state; a null buffer changes nothing.
uint32_t StirBytes(uint32_t state, uint8_t* buffer, size_t count);
uint32_t StirBytesWrapper(uint32_t state, uint8_t* buffer, size_t count);

// 0 when equal, else b[i] - a[i] (unsigned bytes) at the first difference.
int32_t CompareMem(const void* a, const void* b, size_t count);
int32_t CompareMemSigned(const void* a, const void* b, size_t count);

// OR of a[i] ^ b[i] over all count bytes: 0 exactly when equal. Reads every
// byte whatever the contents, so its time depends on count only.
int32_t SecureCompare(const void* a, const void* b, size_t count);

// Constant-time masks and selection, for choices that depend on a secret: no
// branch and no address that depends on the secret. A mask is all ones
// (true) or zero (false); the empty asm hides its value from the optimiser,
// which could otherwise turn a masked choice back into a branch.
inline uint64_t CtValueBarrier64(uint64_t x) {
  __asm__("" : "+r"(x));
  return x;
}
// All ones when x is zero, else zero.
inline uint64_t CtIsZeroMask64(uint64_t x) { return CtValueBarrier64(0 - (((x | (0 - x)) >> 63) ^ 1)); }
inline uint64_t CtEqMask64(uint64_t a, uint64_t b) { return CtIsZeroMask64(a ^ b); }
// All ones when a < b (unsigned, any 64-bit values), else zero.
inline uint64_t CtLtMask64(uint64_t a, uint64_t b) {
  return CtValueBarrier64(0 - ((a ^ ((a ^ b) | ((a - b) ^ b))) >> 63));
}
// All ones when a >= b, else zero.
inline uint64_t CtGeMask64(uint64_t a, uint64_t b) { return ~CtLtMask64(a, b); }
// mask ? a : b.
inline uint64_t CtSelect64(uint64_t mask, uint64_t a, uint64_t b) { return (a & mask) | (b & ~mask); }
// out[i] := mask ? a[i] : b[i] for count words; out may be a or b.
void CtSelectWords64(uint64_t mask, uint64_t* out, const uint64_t* a, const uint64_t* b, size_t count);
// out[0..width) := entry `index` of a table of `entries` entries of `width`
// words each, reading every word of every entry (index must be below
// entries; out must not overlap the table).
void CtTableLookup64(uint64_t* out, const uint64_t* table, size_t entries, size_t width, size_t index);
// The same with the width W fixed at compile time: the sum stays in
// registers and the loop vectorises, which a run-time width does not allow
// (the hot lookups of the fixed-width curve code).
template <size_t W>
[[gnu::always_inline]] inline void CtTableLookup64(uint64_t* out, const uint64_t* table, size_t entries,
                                                   size_t index) noexcept {
  uint64_t acc[W] = {};
  for (size_t i = 0; i < entries; ++i) {
    const uint64_t mask = CtEqMask64(i, index);
    for (size_t j = 0; j < W; ++j) acc[j] |= table[i * W + j] & mask;
  }
  for (size_t j = 0; j < W; ++j) out[j] = acc[j];
}

// Explicit-endian word access at a byte offset: forwarders to base's
// LoadLE/LoadBE/StoreLE/StoreBE (one unaligned load or store each, swapped
// where the host order differs).
inline uint32_t GetUInt32LE(const uint8_t* p, size_t offset) { return LoadLE<uint32_t>(p + offset); }
inline void PutUInt32LE(uint32_t v, uint8_t* p, size_t offset) { StoreLE<uint32_t>(p + offset, v); }
inline uint32_t GetUInt32BE(const uint8_t* p, size_t offset) { return LoadBE<uint32_t>(p + offset); }
inline void PutUInt32BE(uint32_t v, uint8_t* p, size_t offset) { StoreBE<uint32_t>(p + offset, v); }
inline uint64_t GetUInt64BE(const uint8_t* p, size_t offset) { return LoadBE<uint64_t>(p + offset); }
inline void PutUInt64BE(uint64_t v, uint8_t* p, size_t offset) { StoreBE<uint64_t>(p + offset, v); }

// Byte-array forms: the same rules, with the range asserted in debug builds.
inline uint32_t GetUInt32LE(const TBytes& b, size_t offset) {
  assert(offset <= b.size() && b.size() - offset >= 4);
  return GetUInt32LE(b.data(), offset);
}
inline void PutUInt32LE(uint32_t v, TBytes& b, size_t offset) {
  assert(offset <= b.size() && b.size() - offset >= 4);
  PutUInt32LE(v, b.data(), offset);
}
inline uint32_t GetUInt32BE(const TBytes& b, size_t offset) {
  assert(offset <= b.size() && b.size() - offset >= 4);
  return GetUInt32BE(b.data(), offset);
}
inline void PutUInt32BE(uint32_t v, TBytes& b, size_t offset) {
  assert(offset <= b.size() && b.size() - offset >= 4);
  PutUInt32BE(v, b.data(), offset);
}
inline uint64_t GetUInt64BE(const TBytes& b, size_t offset) {
  assert(offset <= b.size() && b.size() - offset >= 8);
  return GetUInt64BE(b.data(), offset);
}
inline void PutUInt64BE(uint64_t v, TBytes& b, size_t offset) {
  assert(offset <= b.size() && b.size() - offset >= 8);
  PutUInt64BE(v, b.data(), offset);
}

// Little-endian 64-bit access used by BLAKE2b and the MD4 family's length.
inline uint64_t GetUInt64LE(const uint8_t* p, size_t offset) { return LoadLE<uint64_t>(p + offset); }
inline void PutUInt64LE(uint64_t v, uint8_t* p, size_t offset) { StoreLE<uint64_t>(p + offset, v); }

// SecureZero (key material and hash state before release) is base's, in
// base/secure_wipe.h, included above.

}  // namespace tavrin

// Internal: the block compression kernels behind the hash classes, and the
// choice between the SHA-extension and the portable SHA-1/SHA-256 kernels.
// Each kernel compresses count consecutive 64-byte blocks into the state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::hash_internal {

extern const uint32_t kSha256K[64];

void Sha1Portable(uint32_t state[5], const uint8_t* blocks, size_t count);
void Sha256Portable(uint32_t state[8], const uint8_t* blocks, size_t count);
// Built for the SHA extensions; call only when UseShaExtensions() is true.
void Sha1ShaNi(uint32_t state[5], const uint8_t* blocks, size_t count);
void Sha256ShaNi(uint32_t state[8], const uint8_t* blocks, size_t count);

bool UseShaExtensions();
// The test switch: true keeps every SHA-2 size on its portable kernel.
bool PortableShaForced();

inline void Sha1Blocks(uint32_t state[5], const uint8_t* blocks, size_t count) {
  if (UseShaExtensions()) Sha1ShaNi(state, blocks, count);
  else Sha1Portable(state, blocks, count);
}
inline void Sha256Blocks(uint32_t state[8], const uint8_t* blocks, size_t count) {
  if (UseShaExtensions()) Sha256ShaNi(state, blocks, count);
  else Sha256Portable(state, blocks, count);
}

}  // namespace tavrin::hash_internal

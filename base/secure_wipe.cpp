// The wiping routines of secure_wipe.h. The empty asm with a memory clobber
// after memset tells the compiler the zeros are read, so a store to memory
// that is about to be freed is not removed as dead.
#include "base/secure_wipe.h"

#include <cstring>

namespace tavrin {

void SecureZero(void* p, size_t count) noexcept {
  if (p == nullptr || count == 0) return;
  std::memset(p, 0, count);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

void WipeString(std::string& Secret) noexcept {
  // Growing to the capacity never reallocates, so it cannot throw.
  Secret.resize(Secret.capacity());
  SecureZero(Secret.data(), Secret.size());
  Secret.clear();
}

void WipeBytes(TBytes& Secret) noexcept {
  Secret.resize(Secret.capacity());
  SecureZero(Secret.data(), Secret.size());
  Secret.clear();
}

void AssignSecret(std::string& Dest, const std::string& Source) {
  if (&Dest == &Source) return;
  WipeString(Dest);
  Dest = Source;
}

}  // namespace tavrin

// Wiping of secrets (passwords, tokens, key material) before their memory is
// given back: the one routine the optimiser cannot drop, and the string and
// byte-array forms built on it. A wiped string or array is left empty; its
// whole capacity, not only its length, is overwritten, so text a shorter
// value replaced is gone too.
#pragma once

#include <cstddef>
#include <string>

#include "base/rtl_types.h"

namespace tavrin {

// Overwrites count bytes with zeros in a way the optimiser cannot drop; a
// null pointer or a zero count does nothing.
void SecureZero(void* p, size_t count) noexcept;

void WipeString(std::string& Secret) noexcept;
void WipeBytes(TBytes& Secret) noexcept;

// Dest := Source, Dest's old characters wiped first (nothing when both are
// the same string).
void AssignSecret(std::string& Dest, const std::string& Source);

// Wipes a byte array holding a temporary secret when the scope ends, also
// on an exception.
class TWipeBytesOnExit {
 public:
  explicit TWipeBytesOnExit(TBytes& Bytes) noexcept : b_(Bytes) {}
  ~TWipeBytesOnExit() { WipeBytes(b_); }
  TWipeBytesOnExit(const TWipeBytesOnExit&) = delete;
  TWipeBytesOnExit& operator=(const TWipeBytesOnExit&) = delete;

 private:
  TBytes& b_;
};

}  // namespace tavrin

// The block padding of PKCS#5 and PKCS#7 (RFC 8018 section 6.1.1, RFC 5652
// section 6.3), the one routine every encrypted key file and container of
// the library pads and unpads with, and the counting padding of OpenSSH's
// private key files (the bytes 1, 2, 3, ...).
// Invariants: padding always adds 1 to BlockSize bytes, each holding the
// count (or its own position), so a length that is already a multiple of
// the block size gets a whole block; unpadding examines the whole last block in constant time and
// tells a bad padding only by its result, so decrypted secrets leak nothing
// through which byte was wrong.
#pragma once

#include <cstdint>

#include "base/rtl_types.h"

namespace tavrin {

class TKqBlockPadding {
 public:
  TKqBlockPadding() = delete;

  // Appends the padding (BlockSize 1 to 255, else EKqError 2). When the
  // array has to grow, its old buffer is wiped before it is released.
  static void Pad(TBytes& Data, int32_t BlockSize);
  // The same amount of padding as Pad, its bytes 1, 2, ..., count.
  static void PadCounting(TBytes& Data, int32_t BlockSize);
  // Removes a valid padding and answers true; false, with Data unchanged,
  // for a length that is not a positive multiple of BlockSize or a padding
  // that is not BlockSize-bounded and uniform (BlockSize 1 to 255, else
  // EKqError 2).
  static bool Unpad(TBytes& Data, int32_t BlockSize);
};

}  // namespace tavrin

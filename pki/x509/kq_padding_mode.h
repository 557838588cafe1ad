// The padding of public-key operations, shared by keys, certificates and
// CMS. The members' order is part of the interface (stored settings and the
// callers' tables index by it).
#pragma once

#include <cstdint>

namespace tavrin {

enum TKqPaddingMode : uint8_t {
  pmPKCS1,  // PKCS#1 v1.5 signature padding
  pmPKCS2,  // PKCS#1 v1.5 encryption padding
  pmOAEP,   // RSAES-OAEP encryption
  pmPSS,    // RSASSA-PSS signatures
  pmNone,   // no padding: DSA, ECDSA and Edwards-curve signatures, raw RSA
};

}  // namespace tavrin

// The two RSA padding modes the SSH code signs and verifies with, by value.
// pki/x509/kq_padding_mode.h cannot meet the cipher headers in one source
// (both name a pmNone); its members' order is fixed, so the two are spelt
// here once for every SSH source.
#pragma once

#include "pki/keys/kq_key.h"

namespace tavrin {

inline constexpr TKqPaddingMode kSshPaddingPKCS1 = static_cast<TKqPaddingMode>(0);
inline constexpr TKqPaddingMode kSshPaddingNone = static_cast<TKqPaddingMode>(4);

}  // namespace tavrin

// The hash services of the public-key operations, reached through the
// algorithm factory: kq_key_crypto.cpp reaches the factory only through
// these.
#pragma once

#include <cstdint>
#include <memory>

#include "base/kq_base_utils.h"
#include "base/rtl_types.h"

namespace tavrin {

class THashAlgorithm;

namespace key_hashing {

// CipherFactory::CreateHash, GetHashSize, and CreateHash (...)->ComputeHash.
std::unique_ptr<THashAlgorithm> CreateHash(TKqHashAlgorithm Algorithm);
int32_t HashSize(TKqHashAlgorithm Algorithm);
TBytes HashOf(TKqHashAlgorithm Algorithm, const TBytes& Data);

}  // namespace key_hashing
}  // namespace tavrin

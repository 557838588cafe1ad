// Forwarders to the algorithm factory for the public-key operations (see
// kq_key_hashing.h for why they are a unit of their own).
#include "pki/keys/kq_key_hashing.h"

#include "crypto/cipher_factory.h"
#include "crypto/hash/hash_algorithm.h"

namespace tavrin::key_hashing {

std::unique_ptr<THashAlgorithm> CreateHash(TKqHashAlgorithm Algorithm) { return CipherFactory::CreateHash(Algorithm); }

int32_t HashSize(TKqHashAlgorithm Algorithm) { return CipherFactory::GetHashSize(Algorithm); }

TBytes HashOf(TKqHashAlgorithm Algorithm, const TBytes& Data) { return CreateHash(Algorithm)->ComputeHash(Data); }

}  // namespace tavrin::key_hashing

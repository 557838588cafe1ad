// See kq_cms_algorithms.h.
#include "pki/cms/kq_cms_algorithms.h"

#include "crypto/cipher_factory.h"

namespace tavrin::cms_algorithms {

TKqHashAlgorithm HashOfOID(const std::string& OID) { return CipherFactory::OIDToHashAlgorithm(OID); }

std::string OIDOfHash(TKqHashAlgorithm Algorithm) { return CipherFactory::HashAlgorithmToOID(Algorithm); }

TKqSignatureAlgorithm SignatureOfOID(const std::string& OID) { return CipherFactory::OIDToSignatureAlgorithm(OID); }

std::string OIDOfSignature(TKqSignatureAlgorithm Algorithm) {
  return CipherFactory::SignatureAlgorithmToOID(Algorithm);
}

TKqHashAlgorithm HashOfSignature(TKqSignatureAlgorithm Algorithm) noexcept {
  return CipherFactory::SignatureToHashAlgorithm(Algorithm);
}

}  // namespace tavrin::cms_algorithms

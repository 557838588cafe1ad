// See kq_cms_algorithms.h.
#include "pki/cms/kq_cms_algorithms.h"

#include "base/kq_errors.h"
#include "crypto/cipher_factory.h"

namespace tavrin::cms_algorithms {

// Translates between algorithm identifiers and OIDs by handing each request to CipherFactory, so
// both sides share one mapping. The exception is ECDSAOIDOfHash, which holds its own table from
// hash to ECDSA signature OID. Nothing here keeps state.
TKqHashAlgorithm HashOfOID(const std::string& OID) { return CipherFactory::OIDToHashAlgorithm(OID); }

std::string OIDOfHash(TKqHashAlgorithm Algorithm) { return CipherFactory::HashAlgorithmToOID(Algorithm); }

TKqSignatureAlgorithm SignatureOfOID(const std::string& OID) { return CipherFactory::OIDToSignatureAlgorithm(OID); }

std::string OIDOfSignature(TKqSignatureAlgorithm Algorithm) {
  return CipherFactory::SignatureAlgorithmToOID(Algorithm);
}

TKqHashAlgorithm HashOfSignature(TKqSignatureAlgorithm Algorithm) noexcept {
  return CipherFactory::SignatureToHashAlgorithm(Algorithm);
}

std::string ECDSAOIDOfHash(TKqHashAlgorithm Algorithm) {
  switch (Algorithm) {
    case haSHA1:
      return "1.2.840.10045.4.1";
    case haSHA2_224:
      return "1.2.840.10045.4.3.1";
    case haSHA2_256:
      return "1.2.840.10045.4.3.2";
    case haSHA2_384:
      return "1.2.840.10045.4.3.3";
    case haSHA2_512:
      return "1.2.840.10045.4.3.4";
    // Any hash without an ECDSA OID above throws, so callers never get an empty OID to encode.
    default:
      throw EKqError(seUnknownSignatureAlgorithm);
  }
}

}  // namespace tavrin::cms_algorithms

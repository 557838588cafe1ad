// The algorithm factory's object identifier tables as the message classes
// use them, with the message layer's errors.
#pragma once

#include <string>

#include "base/kq_base_utils.h"

namespace tavrin::cms_algorithms {

// CipherFactory::OIDToHashAlgorithm, HashAlgorithmToOID,
// OIDToSignatureAlgorithm, SignatureAlgorithmToOID and
// SignatureToHashAlgorithm, with their errors.
TKqHashAlgorithm HashOfOID(const std::string& OID);
std::string OIDOfHash(TKqHashAlgorithm Algorithm);
TKqSignatureAlgorithm SignatureOfOID(const std::string& OID);
std::string OIDOfSignature(TKqSignatureAlgorithm Algorithm);
TKqHashAlgorithm HashOfSignature(TKqSignatureAlgorithm Algorithm) noexcept;
// The ECDSA signature OID of a digest (ecdsa-with-SHA1 ... SHA512), which the
// factory only reads; EKqError 19 for a digest without one.
std::string ECDSAOIDOfHash(TKqHashAlgorithm Algorithm);

}  // namespace tavrin::cms_algorithms

// The algorithm factory's object identifier tables as the message classes
// use them. They live in a unit of their own because the factory's header
// and the key layer's padding modes cannot meet in one translation unit.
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

}  // namespace tavrin::cms_algorithms

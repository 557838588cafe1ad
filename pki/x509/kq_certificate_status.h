// The problems a certificate or revocation-list check can find, and the set
// of them a check reports. A check only ever adds members; an empty set
// means nothing was found. The set's word is 16 bits, bit n standing for the
// member of ordinal n, so the order of the members is part of the interface.
#pragma once

#include <cstdint>

#include "base/kq_small_set.h"

namespace tavrin {

enum TKqCertificateStatus : uint8_t {
  csValid,
  csOtherError,
  csExpired,
  csInsecureSignature,
  csForbiddenSignature,
  csInvalidPolicies,
  csUnknownCriticalExtension,
  csCRLNotFound,
  csCRLIsNotValid,
  csCertificateIsRevoked,
  csInvalidBasicConstraints,
  csInvalidKeyUsage,
  csIssuerNotEqualSubject,
  csInvalidSubjectName,
  csUntrustedRoot,
  csInvalidSignature,
};

class TKqCertificateStatusSet : public TKqSmallSet<TKqCertificateStatus, uint16_t> {
 public:
  using TKqSmallSet::TKqSmallSet;
  // From the plain set the base operations return (FromBits).
  constexpr TKqCertificateStatusSet(TKqSmallSet Set) noexcept : TKqSmallSet(Set) {}
};

}  // namespace tavrin

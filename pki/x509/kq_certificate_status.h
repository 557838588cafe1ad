// The problems a certificate or revocation-list check can find, the set of
// them a check reports, and the handler through which revocation checking
// asks the caller for revocation lists. A check only ever adds members; an
// empty set means nothing was found. The set's word is 16 bits, bit n
// standing for the member of ordinal n, so the order of the members is part
// of the interface.
#pragma once

#include <cstdint>
#include <functional>

#include "base/kq_small_set.h"
#include "base/rtl_classes.h"

namespace tavrin {

class TKqCRL;
class TKqGeneralNames;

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

static_assert(TKqCertificateStatusSet::Bit(csExpired) == 0x0004 &&
                  TKqCertificateStatusSet::Bit(csInvalidSignature) == 0x8000,
              "bit n of the set's word stands for the member of ordinal n");

// The handler revocation checking asks for the list of a distribution point
// (Sender: the certificate being checked). It leaves CRL null when it has
// none; with Update it is asked for a newer list than the one it gave
// before. The list stays the handler's: the check never frees it. The
// handler runs on the checking thread and may block (downloads).
using TKqObtainCRLEvent = std::function<void(TObject* Sender, const TKqGeneralNames* DistributionPointName,
                                             bool Update, TKqCRL*& CRL)>;

}  // namespace tavrin

// TKqCertificateChain: whether a certificate chain can be relied on, and
// every reason why not, as a status set. The chain runs from the end-entity
// certificate to its root; each certificate is checked against the next
// (TKqCertificate::VerifyWithIssuer), the path length limits of the issuers
// are counted over the chain, and the root must be self-signed and, byte for
// byte, one of the trusted certificates.
// Invariants: problems are bits, never exceptions, and bits only
// accumulate; a check writes nothing onto the certificates it reads, so
// several threads may verify chains that share certificates (and revocation
// lists) at once. Revocation lists come from the caller's handler alone:
// nothing here touches the network.
#pragma once

#include <span>

#include "pki/storage/kq_storage_lists.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_certificate_status.h"

namespace tavrin {

class TKqCertificateChain {
 public:
  TKqCertificateChain() = delete;

  // Status is overwritten: {csUntrustedRoot} at the start, then every bit
  // found along CertificateList (end-entity certificate first, then its
  // issuer, the issuer's issuer, ...); csUntrustedRoot goes only when the
  // last certificate is self-signed and has the DER bytes of one of
  // TrustedCertificates (which may be empty). Empty set: a valid chain to a
  // trusted root. An empty CertificateList gives exactly {csUntrustedRoot};
  // a null entry in either list raises EKqError 2.
  static void Verify(const TKqObtainCRLEvent& OnObtainCRL, std::span<TKqCertificate* const> CertificateList,
                     std::span<TKqCertificate* const> TrustedCertificates, TKqCertificateStatusSet& Status);
  // The same over the certificates of storage lists (TrustedCertificates
  // may be null).
  static void Verify(const TKqObtainCRLEvent& OnObtainCRL, TKqCertificateList& CertificateList,
                     TKqCertificateList* TrustedCertificates, TKqCertificateStatusSet& Status);
};

}  // namespace tavrin

// Whether a TLS peer's certificate list can be trusted: the received
// certificates put into issuer order, the path completed from the system
// trust store, the configured CA certificate or the configured storage, the
// chain checked as a whole (pki/x509/kq_certificate_chain.h), then what TLS
// adds: the host name (RFC 6125), key usage and extended key usage. The
// result is a status set; TLSCertificateStatusToReport turns it into the
// one error a handshake reports, taking the Ignore options into account.
// Invariants: nothing here frees, reorders or writes onto the caller's
// certificates; only a root taken from a trust store or the configured CA
// certificate can make a chain trusted, never one the peer sent; a server
// certificate is always checked against a host name, so a check without one
// fails (csInvalidSubjectName).
#pragma once

#include <span>
#include <string>

#include "base/kq_errors.h"
#include "pki/storage/kq_storage_lists.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_certificate_status.h"
#include "tls/tls_settings.h"

namespace tavrin {

// What the leaf's key does in the handshake, which its key-usage extension
// must allow (RFC 5280 4.2.1.3): sign (ECDHE and DHE ServerKeyExchange,
// TLS 1.3, CertificateVerify) or carry the premaster secret (RSA key
// transport, RFC 5246 7.4.2).
enum class TKqLeafKeyUse { Signs, EnciphersKeys };

class TKqTLSCertificateChain {
 public:
  TKqTLSCertificateChain() = delete;

  // List: the received certificates, leaf first; they stay the caller's.
  // An empty List raises EKqError seCertificateNotExists (178), a null
  // entry seInvalidInputArgs. Options.Entity tells whose certificate it
  // is: a client checks a server's (serverAuth, against
  // Options.ServerHostName), a server a client's (clientAuth, no name).
  // A key-usage extension that does not allow Use adds csInvalidKeyUsage.
  // OnServerCertificateValidation, when set, has the last word on the set.
  static TKqCertificateStatusSet VerifyChain(std::span<TKqCertificate* const> List, TKqSecurityOptions& Options,
                                             TKqLeafKeyUse Use = TKqLeafKeyUse::Signs);
  static TKqCertificateStatusSet VerifyChain(TKqCertificateList& List, TKqSecurityOptions& Options,
                                             TKqLeafKeyUse Use = TKqLeafKeyUse::Signs);

  // RFC 6125 matching of one DNS name of a certificate: labels compared
  // without regard to ASCII case, "*" only as the whole left-most label,
  // standing for exactly one label and followed by at least two. No other
  // character is special. An IP address as Host matches no DNS name.
  static bool MatchHostName(const std::string& Host, const std::string& Pattern);

  // Whether the leaf names Host: an IP address only among its iPAddress
  // entries; a DNS name among its dNSName entries, or, when it has none,
  // its subject's common name. An empty Host names nothing.
  static bool CertificateMatchesHost(TKqCertificate& Leaf, const std::string& Host);
};

// The error code that reports one status bit (182 to 196); seCertificateNotValid
// for csValid, which is never reported.
TKqErrorCode CertificateStatusErrorCode(TKqCertificateStatus Status) noexcept;
// The bits Options' Ignore flags let pass: IgnoreServerCertificateValidity
// csOtherError and csExpired, IgnoreServerCertificateConstraints
// csInvalidBasicConstraints and csInvalidKeyUsage,
// IgnoreServerCertificateInsecurity csInsecureSignature.
TKqCertificateStatusSet IgnoredCertificateStatus(const TKqSecurityOptions& Options) noexcept;
// The highest bit of Status (bit 15 down to bit 1) the options do not let
// pass; false when there is none.
bool TLSCertificateStatusToReport(TKqCertificateStatusSet Status, const TKqSecurityOptions& Options,
                                  TKqCertificateStatus& Reported) noexcept;

}  // namespace tavrin

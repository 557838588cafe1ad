// The expected-subject check a TLS transport handler runs on a server
// certificate, apart from the chain and host-name checks the TLS client
// makes: the certificate's subject must hold exactly the configured
// attribute=value items.
#pragma once

#include <string>

#include "pki/x509/kq_certificate_status.h"
#include "tls/tls_settings.h"

namespace tavrin {

class TKqCertificate;

// The expected-subject check of a server certificate. Expected lists
// attribute=value items split by ","; the certificate's subject text (its
// names split by ";") must hold exactly the same items, in any order,
// compared case-sensitively, "ST=" counting as "S=". An empty Expected
// changes nothing; no certificate adds csInvalidSubjectName, no list
// csUnknownCriticalExtension. It only ever adds members to Errors.
void CheckServerCertificateSubject(const std::string& Expected, TKqCertificate* RemoteCertificate,
                                   TKqCertificateList* CertificateList, TKqCertificateStatusSet& Errors);

}  // namespace tavrin

// A stand-in TLS engine for the TDS tests, built on the system OpenSSL and
// plugged into the TDS client's engine slot. It honours the offer (versions
// and cipher order by IANA code), the need-verify event, the trusted-root
// chain check, self-signed trust, the host-name check and the pinned
// certificate. Test code only: never linked into the libraries.
#pragma once

#include <string>

namespace tavrin::tdstest {

// Installs the engine (TLS 1.0-1.2; no TLS 1.3 support is reported).
void InstallStandInTLSEngine();
void UninstallTLSEngine();
// An extra trusted root (PEM file) besides the system store; empty: none.
void SetStandInTrustedCA(const std::string& PemFile);

}  // namespace tavrin::tdstest

// The TLS offer the TDS client makes inside PRELOGIN: protocol versions and
// cipher suites in preference order (AEAD with ECDHE first, static RSA
// last; no SSL 3.0, 3DES or RC4). The protocol's TLS operations live in
// tds_tls.cpp as members of TTDS7Protocol.
#pragma once

#include <vector>

#include "tds/tds_security_options.h"

namespace tavrin {

const std::vector<TKqSSLCipherAlgorithm>& TDSCipherOffer();
// TLS 1.0-1.2, and 1.3 when the engine supports it.
TKqSSLProtocols TDSProtocolOffer(TKqSSLProtocols EngineSupported) noexcept;

}  // namespace tavrin

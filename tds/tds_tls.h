// The TLS offer the TDS client makes inside PRELOGIN: protocol versions,
// cipher suites in preference order (TLS 1.3 and ChaCha20 first, then
// forward-secret AEAD, CBC, static RSA last; no SSL 3.0, 3DES, RC4, DES or
// anonymous suite) and key-exchange groups. The protocol's TLS operations live in
// tds_tls.cpp as members of TTDS7Protocol.
#pragma once

#include <vector>

#include "tds/tds_security_options.h"

namespace tavrin {

const std::vector<TKqSSLCipherAlgorithm>& TDSCipherOffer();
// x25519, secp256r1, secp384r1.
const std::vector<TKqKExNamedGroupType>& TDSGroupOffer();
// TLS 1.0-1.2, and 1.3 when the engine supports it.
TKqSSLProtocols TDSProtocolOffer(TKqSSLProtocols EngineSupported) noexcept;

}  // namespace tavrin

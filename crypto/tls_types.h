// The TLS enumerations shared by the cipher-suite tables, the TLS engine and
// the TDS client's TLS seam: cipher suites, signature schemes, protocol
// versions (with their one-byte set), key-exchange named groups and the
// elliptic-curve domain types, plus the wire codes of the signature schemes.
// Invariants: every enumeration is one byte with members numbered from 0 in
// the order below, so each indexes its table directly; the first 26 named
// groups follow TKqECName, so one index serves both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/kq_small_set.h"

namespace tavrin {

enum TKqSSLCipherAlgorithm : uint8_t {
  caNone,
  caAnon_RC4_128_MD5,
  caAnon_3DES_168_CBC_SHA,
  caAnon_AES_128_CBC_SHA,
  caAnon_AES_256_CBC_SHA,
  caAnon_AES_128_CBC_SHA256,
  caAnon_AES_256_CBC_SHA256,
  caRSA_RC4_128_MD5,
  caRSA_RC4_128_SHA,
  caRSA_DES_56_CBC_SHA,
  caRSA_3DES_168_CBC_SHA,
  caRSA_AES_128_CBC_SHA,
  caRSA_AES_256_CBC_SHA,
  caRSA_AES_128_CBC_SHA256,
  caRSA_AES_256_CBC_SHA256,
  caRSA_AES_128_GCM_SHA256,
  caRSA_AES_256_GCM_SHA384,
  caDHE_RSA_DES_56_CBC_SHA,
  caDHE_RSA_3DES_168_CBC_SHA,
  caDHE_RSA_AES_128_CBC_SHA,
  caDHE_RSA_AES_256_CBC_SHA,
  caDHE_RSA_AES_128_CBC_SHA256,
  caDHE_RSA_AES_256_CBC_SHA256,
  caDHE_RSA_AES_128_GCM_SHA256,
  caDHE_RSA_AES_256_GCM_SHA384,
  caDHE_RSA_CHACHA20_POLY1305_SHA256,
  caECDHE_RSA_RC4_128_SHA,
  caECDHE_RSA_3DES_168_CBC_SHA,
  caECDHE_RSA_AES_128_CBC_SHA,
  caECDHE_RSA_AES_256_CBC_SHA,
  caECDHE_RSA_AES_128_CBC_SHA256,
  caECDHE_RSA_AES_256_CBC_SHA384,
  caECDHE_RSA_AES_128_GCM_SHA256,
  caECDHE_RSA_AES_256_GCM_SHA384,
  caECDHE_RSA_CHACHA20_POLY1305_SHA256,
  caECDHE_ECDSA_RC4_128_SHA,
  caECDHE_ECDSA_3DES_168_CBC_SHA,
  caECDHE_ECDSA_AES_128_CBC_SHA,
  caECDHE_ECDSA_AES_256_CBC_SHA,
  caECDHE_ECDSA_AES_128_CBC_SHA256,
  caECDHE_ECDSA_AES_256_CBC_SHA384,
  caECDHE_ECDSA_AES_128_GCM_SHA256,
  caECDHE_ECDSA_AES_256_GCM_SHA384,
  caECDHE_ECDSA_CHACHA20_POLY1305_SHA256,
  caAES_128_GCM_SHA256,
  caAES_256_GCM_SHA384,
  caCHACHA20_POLY1305_SHA256
};
inline constexpr size_t kKqSSLCipherAlgorithmCount = static_cast<size_t>(caCHACHA20_POLY1305_SHA256) + 1;

enum TKqSSLSignatureScheme : uint8_t {
  ssRSA_PKCS1_SHA256,
  ssRSA_PKCS1_SHA384,
  ssRSA_PKCS1_SHA512,
  ssECDSA_SECP256r1_SHA256,
  ssECDSA_SECP384r1_SHA384,
  ssECDSA_SECP521r1_SHA512,
  ssRSA_PSS_RSAE_SHA256,
  ssRSA_PSS_RSAE_SHA384,
  ssRSA_PSS_RSAE_SHA512,
  ssRSA_PSS_PSS_SHA256,
  ssRSA_PSS_PSS_SHA384,
  ssRSA_PSS_PSS_SHA512,
  ssEd25519,
  ssRSA_PKCS1_SHA1,
  ssECDSA_SHA1
};
inline constexpr size_t kKqSSLSignatureSchemeCount = static_cast<size_t>(ssECDSA_SHA1) + 1;
// What a signature-scheme lookup gives for a code it does not know; no member
// has this value.
inline constexpr TKqSSLSignatureScheme kKqUnknownSignatureScheme = static_cast<TKqSSLSignatureScheme>(255);

// The two-byte SignatureScheme values (RFC 8446), indexed by
// TKqSSLSignatureScheme.
inline constexpr std::array<uint16_t, kKqSSLSignatureSchemeCount> KqSignatureSchemeCodes{
    0x0401, 0x0501, 0x0601, 0x0403, 0x0503, 0x0603, 0x0804, 0x0805,
    0x0806, 0x0809, 0x080A, 0x080B, 0x0807, 0x0201, 0x0203};

enum TKqSSLProtocol : uint8_t { spSsl3, spTls1, spTls11, spTls12, spTls13 };
using TKqSSLProtocols = TKqSmallSet<TKqSSLProtocol>;

enum TKqKExNamedGroupType : uint8_t {
  kex_x25519,
  kex_secp160r1,
  kex_secp160r2,
  kex_secp160k1,
  kex_secp192r1,
  kex_secp192k1,
  kex_secp224r1,
  kex_secp224k1,
  kex_secp256r1,
  kex_secp256k1,
  kex_secp384r1,
  kex_secp521r1,
  kex_sect163r1,
  kex_sect163r2,
  kex_sect163k1,
  kex_sect193r1,
  kex_sect193r2,
  kex_sect233r1,
  kex_sect233k1,
  kex_sect239k1,
  kex_sect283r1,
  kex_sect283k1,
  kex_sect409r1,
  kex_sect409k1,
  kex_sect571r1,
  kex_sect571k1,
  kex_ffDHE2048,
  kex_ffDHE3072,
  kex_ffDHE4096,
  kex_ffDHE6144,
  kex_ffDHE8192
};
inline constexpr size_t kKqKExNamedGroupCount = static_cast<size_t>(kex_ffDHE8192) + 1;

enum TKqECurveDomainType : uint8_t { ecdtExplicitPrime, ecdtExplicitChar2, ecdtNamedCurve };
inline constexpr size_t kKqECurveDomainTypeCount = static_cast<size_t>(ecdtNamedCurve) + 1;

}  // namespace tavrin

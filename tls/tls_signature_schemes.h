// The signature schemes as TLS 1.2 and 1.3 sign with them: for each
// TKqSSLSignatureScheme the digest, the kind of key that makes it and the
// padding, the kind of a certificate's key, and signing and verifying
// under a scheme (PSS with MGF1 over the scheme's digest and a salt of the
// digest's size).
// Invariants: a scheme fits exactly one kind of key (rsa_pkcs1 and
// rsa_pss_rsae an rsaEncryption key, rsa_pss_pss an RSASSA-PSS key, the
// ECDSA schemes an ECDSA key of any curve, ed25519 an Ed25519 key), so no
// scheme is ever used with a key of another kind; the SHA-1 schemes are
// never acceptable unless a list names them.
#pragma once

#include <cstdint>
#include <vector>

#include "base/kq_base_utils.h"
#include "base/rtl_types.h"
#include "crypto/tls_types.h"
#include "pki/x509/kq_padding_mode.h"

namespace tavrin {

class TTLSHelloExtensions;

class TKqCertificate;

enum TKqSignatureKeyKind : uint8_t { skRSA, skRSAPSS, skECDSA, skEd25519, skOther };

struct TKqSignatureSchemeRow {
  TKqHashAlgorithm Digest;
  TKqSignatureKeyKind Key;
  TKqPaddingMode Padding;
};

// EKqError seInvalidInputArgs for a value outside the enumeration.
const TKqSignatureSchemeRow& SignatureSchemeRow(TKqSSLSignatureScheme Scheme);
// kKqUnknownSignatureScheme for a code no scheme has.
TKqSSLSignatureScheme SignatureSchemeFromCode(uint16_t Code) noexcept;
// Every scheme but the two SHA-1 ones.
bool IsAcceptableSignatureScheme(TKqSSLSignatureScheme Scheme) noexcept;
// The kind of the certificate's public key: an RSA key is an RSASSA-PSS
// key when the certificate names it so, else an rsaEncryption key; an EC
// key on Curve25519 is Ed25519.
TKqSignatureKeyKind SignatureKeyKind(TKqCertificate& Certificate);
bool SchemeFitsKey(TKqSSLSignatureScheme Scheme, TKqSignatureKeyKind Kind) noexcept;

// Signature over Data (hashed with the scheme's digest; Ed25519 signs Data
// itself) with the certificate's private key.
void SignWithScheme(TKqCertificate& Certificate, TKqSSLSignatureScheme Scheme, const TBytes& Data,
                    TBytes& Signature);
// False for a signature that does not hold (or cannot be read).
bool VerifyWithScheme(TKqCertificate& Certificate, TKqSSLSignatureScheme Scheme, const TBytes& Data,
                      const TBytes& Signature);

// The schemes of a ClientHello's signature_algorithms extension, in its
// order; none without a hello or the extension.
std::vector<TKqSSLSignatureScheme> OfferedSignatureSchemes(const TTLSHelloExtensions* Hello);

}  // namespace tavrin

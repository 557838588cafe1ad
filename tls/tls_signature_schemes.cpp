// The signature-scheme table and scheme-driven signing.
#include "tls/tls_signature_schemes.h"

#include <algorithm>
#include <array>

#include "base/kq_errors.h"
#include "pki/keys/kq_key.h"
#include "pki/keys/kq_key_hashing.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_rsa_params.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_negotiated_extensions.h"

namespace tavrin {

namespace {

// Indexed by the scheme's ordinal, so the rows must keep the order of TKqSSLSignatureScheme and of
// KqSignatureSchemeCodes. Ed25519 carries haNone because the algorithm hashes the message itself.
constexpr std::array<TKqSignatureSchemeRow, kKqSSLSignatureSchemeCount> kRows{{
    {haSHA2_256, skRSA, pmPKCS1},     // rsa_pkcs1_sha256
    {haSHA2_384, skRSA, pmPKCS1},     // rsa_pkcs1_sha384
    {haSHA2_512, skRSA, pmPKCS1},     // rsa_pkcs1_sha512
    {haSHA2_256, skECDSA, pmNone},    // ecdsa_secp256r1_sha256
    {haSHA2_384, skECDSA, pmNone},    // ecdsa_secp384r1_sha384
    {haSHA2_512, skECDSA, pmNone},    // ecdsa_secp521r1_sha512
    {haSHA2_256, skRSA, pmPSS},       // rsa_pss_rsae_sha256
    {haSHA2_384, skRSA, pmPSS},       // rsa_pss_rsae_sha384
    {haSHA2_512, skRSA, pmPSS},       // rsa_pss_rsae_sha512
    {haSHA2_256, skRSAPSS, pmPSS},    // rsa_pss_pss_sha256
    {haSHA2_384, skRSAPSS, pmPSS},    // rsa_pss_pss_sha384
    {haSHA2_512, skRSAPSS, pmPSS},    // rsa_pss_pss_sha512
    {haNone, skEd25519, pmNone},      // ed25519
    {haSHA1, skRSA, pmPKCS1},         // rsa_pkcs1_sha1
    {haSHA1, skECDSA, pmNone},        // ecdsa_sha1
}};

// MGF1 over the scheme's digest and a salt as long as the digest (RFC 8446
// 4.2.3).
void SetPssParams(TKqPSSParams& Params, TKqHashAlgorithm Digest) {
  // For haSHA2_256 this gives a salt of 32 bytes.
  Params.HashAlgorithm = Digest;
  Params.MaskGenHashAlgorithm = Digest;
  Params.SaltLength = key_hashing::HashSize(Digest);
}

}  // namespace

const TKqSignatureSchemeRow& SignatureSchemeRow(TKqSSLSignatureScheme Scheme) {
  const size_t i = static_cast<size_t>(Scheme);
  // An ordinal past the table throws here, while IsAcceptableSignatureScheme and SchemeFitsKey
  // return false for it.
  if (i >= kRows.size()) throw EKqError(seInvalidInputArgs);
  return kRows[i];
}

TKqSSLSignatureScheme SignatureSchemeFromCode(uint16_t Code) noexcept {
  const auto at = std::find(KqSignatureSchemeCodes.begin(), KqSignatureSchemeCodes.end(), Code);
  if (at == KqSignatureSchemeCodes.end()) return kKqUnknownSignatureScheme;
  // The position in the code list is the enumeration value, so the cast is the whole conversion.
  return static_cast<TKqSSLSignatureScheme>(at - KqSignatureSchemeCodes.begin());
}

bool IsAcceptableSignatureScheme(TKqSSLSignatureScheme Scheme) noexcept {
  // The SHA-1 rows can still be looked up with SignatureSchemeRow; this test is what excludes
  // them. The range check comes first because it guards the index.
  return static_cast<size_t>(Scheme) < kRows.size() && kRows[Scheme].Digest != haSHA1;
}

TKqSignatureKeyKind SignatureKeyKind(TKqCertificate& Certificate) {
  TKqKey* key = Certificate.GetKey();
  if (!key) return skOther;
  switch (key->GetAlgorithm()) {
    case aaRSA:
      // Both kinds have an aaRSA key; the certificate tells whether it is bound to PSS. A plain
      // RSA key fits rsa_pss_rsae_sha256 but not rsa_pss_pss_sha256.
      return Certificate.GetKeyIsRSASSAPSS() ? skRSAPSS : skRSA;
    case aaEC:
      // Ed25519 keys also come under aaEC and are recognised by the curve name x25519.
      return key->ECData().ECName == x25519 ? skEd25519 : skECDSA;
    default:
      return skOther;
  }
}

bool SchemeFitsKey(TKqSSLSignatureScheme Scheme, TKqSignatureKeyKind Kind) noexcept {
  return static_cast<size_t>(Scheme) < kRows.size() && kRows[Scheme].Key == Kind;
}

void SignWithScheme(TKqCertificate& Certificate, TKqSSLSignatureScheme Scheme, const TBytes& Data,
                    TBytes& Signature) {
  const TKqSignatureSchemeRow& row = SignatureSchemeRow(Scheme);
  TKqKey* key = Certificate.GetKey();
  if (!key) throw EKqError(seCannotSignData);
  if (row.Padding == pmPSS) {
    TKqPSSParams pss;
    SetPssParams(pss, row.Digest);
    if (!Certificate.KeyAllowsSignature(pmPSS, &pss)) throw EKqError(seCannotSignData);
    // Sign takes no PSS argument here, so the parameters are set on the key first, after the
    // certificate has agreed to them. This acts on the key object itself, unlike VerifyWithScheme,
    // which passes them to Verify.
    key->SetPSSParams(&pss);
  }
  key->Sign(Signature, Data, row.Digest, row.Padding);
}

bool VerifyWithScheme(TKqCertificate& Certificate, TKqSSLSignatureScheme Scheme, const TBytes& Data,
                      const TBytes& Signature) {
  // Stands outside the try block, so an ordinal past the table still throws instead of counting as
  // a failed verification. A missing key gives false.
  const TKqSignatureSchemeRow& row = SignatureSchemeRow(Scheme);
  TKqKey* key = Certificate.GetKey();
  if (!key) return false;
  // Only EKqError becomes false; other exceptions, such as a failed allocation, reach the caller.
  try {
    if (row.Padding == pmPSS) {
      TKqPSSParams pss;
      SetPssParams(pss, row.Digest);
      return Certificate.KeyAllowsSignature(pmPSS, &pss) && key->Verify(Data, Signature, row.Digest, row.Padding, &pss);
    }
    return key->Verify(Data, Signature, row.Digest, row.Padding);
  } catch (const EKqError&) {
    // A signature of the wrong size or form is one that does not hold.
    return false;
  }
}

std::vector<TKqSSLSignatureScheme> OfferedSignatureSchemes(const TTLSHelloExtensions* Hello) {
  std::vector<TKqSSLSignatureScheme> out;
  // A null Hello and a hello without the extension both give an empty result; otherwise the
  // schemes keep the order of the extension.
  const auto* list = Hello ? Hello->Find<TTLSSignatureAlgorithmsExtension>() : nullptr;
  if (list)
    for (int i = 0; i < list->Count(); ++i) out.push_back(list->GetScheme(i));
  return out;
}

}  // namespace tavrin

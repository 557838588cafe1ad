// Algorithm identifiers and signature algorithm identifiers (see
// kq_algorithm_identifier.h).
#include "pki/x509/kq_algorithm_identifier.h"

#include <string_view>

#include "base/kq_errors.h"
#include "pki/asn1/asn1_lexems.h"

namespace tavrin {

namespace {

// The OID that reads from its parameters which RSA-PSS settings it uses.
constexpr std::string_view kRSASSAPSS = "1.2.840.113549.1.1.10";

struct TSignatureRow {
  std::string_view OID;
  TKqHashAlgorithm Hash;
  TKqPaddingMode Padding;
  TKqSignatureKeyType Key;
};

// Compared exactly; the first matching row holds.
constexpr TSignatureRow kSignatures[] = {
    {"1.3.101.112", haNone, pmNone, sktEd25519},             // Ed25519
    {"1.3.101.110", haNone, pmNone, sktNone},                // X25519
    {"1.2.840.113549.1.1.5", haSHA1, pmPKCS1, sktRSA},       // sha1WithRSAEncryption
    {"1.2.840.10040.4.3", haSHA1, pmNone, sktDSA},           // DSA with SHA-1
    {"1.2.840.10045.4.1", haSHA1, pmNone, sktECDSA},         // ECDSA with SHA-1
    {kRSASSAPSS, haSHA1, pmPSS, sktRSA},                     // RSASSA-PSS
    {"1.2.840.113549.1.1.11", haSHA2_256, pmPKCS1, sktRSA},  // sha256WithRSAEncryption
    {"2.16.840.1.101.3.4.3.2", haSHA2_256, pmNone, sktDSA},  // DSA with SHA-256
    {"1.2.840.10045.4.3.2", haSHA2_256, pmNone, sktECDSA},   // ECDSA with SHA-256
    {"1.2.840.113549.1.1.14", haSHA2_224, pmPKCS1, sktRSA},  // sha224WithRSAEncryption
    {"2.16.840.1.101.3.4.3.1", haSHA2_224, pmNone, sktDSA},  // DSA with SHA-224
    {"1.2.840.10045.4.3.1", haSHA2_224, pmNone, sktECDSA},   // ECDSA with SHA-224
    {"1.2.840.113549.1.1.13", haSHA2_512, pmPKCS1, sktRSA},  // sha512WithRSAEncryption
    {"1.2.840.10045.4.3.4", haSHA2_512, pmNone, sktECDSA},   // ECDSA with SHA-512
    {"1.2.840.113549.1.1.12", haSHA2_384, pmPKCS1, sktRSA},  // sha384WithRSAEncryption
    {"1.2.840.10045.4.3.3", haSHA2_384, pmNone, sktECDSA},   // ECDSA with SHA-384
    {"1.2.840.113549.1.1.4", haMD5, pmPKCS1, sktRSA},        // md5WithRSAEncryption
    {"1.2.840.113549.1.1.3", haMD4, pmPKCS1, sktRSA},        // md4WithRSAEncryption
    {"1.2.840.113549.1.1.2", haMD2, pmPKCS1, sktRSA},        // md2WithRSAEncryption
};

// Lifts the read-only flag of an identifier for one scope and puts it back
// when the scope ends, by return or by exception.
class TReadOnlyLift {
 public:
  explicit TReadOnlyLift(TKqASN1AlgorithmIdentifier& Id) : id_(Id), saved_(Id.GetReadOnly()) { id_.SetReadOnly(false); }
  ~TReadOnlyLift() { id_.SetReadOnly(saved_); }
  TReadOnlyLift(const TReadOnlyLift&) = delete;
  TReadOnlyLift& operator=(const TReadOnlyLift&) = delete;

 private:
  TKqASN1AlgorithmIdentifier& id_;
  bool saved_;
};

}  // namespace

// ---------------------------------------------------------------------------
// TKqASN1AlgorithmIdentifier

std::unique_ptr<TKqPersistent> TKqASN1AlgorithmIdentifier::Clone() const {
  auto copy = std::make_unique<TKqASN1AlgorithmIdentifier>();
  copy->Assign(this);
  return copy;
}

void TKqASN1AlgorithmIdentifier::Assign(const TKqPersistent* Source) {
  CheckReadOnly();
  if (!Source || !Source->InheritsFrom(TKqASN1AlgorithmIdentifier::StaticClassInfo())) RaiseAssignError(this, Source);
  if (Source == this) return;
  const auto* src = static_cast<const TKqASN1AlgorithmIdentifier*>(Source);
  Algorithm->Assign(src->Algorithm.get());
  Parameters = src->Parameters;
  Changed();
}

void TKqASN1AlgorithmIdentifier::Clear() {
  CheckReadOnly();
  Algorithm->SetValue(std::string());
  Parameters.clear();
  Changed();
}

void TKqASN1AlgorithmIdentifier::SetRSAEncryption() {
  CheckReadOnly();
  Algorithm->SetValue("1.2.840.113549.1.1.1");
  Parameters = {0x05, 0x00};
  Changed();
}

void TKqASN1AlgorithmIdentifier::SetAlgorithm(const TKqOId& OId) {
  CheckReadOnly();
  Algorithm->Assign(&OId);
  Changed();
}

void TKqASN1AlgorithmIdentifier::SetParameters(const TBytes& Bytes) {
  CheckReadOnly();
  Parameters = Bytes;
  Changed();
}

void TKqASN1AlgorithmIdentifier::ReadFromLexem(TKqLexemInfo& Element) {
  TReadOnlyLift lift(*this);
  // Both values are read before either is stored, so an element that
  // cannot be read leaves the identifier as it was.
  std::string oid = Element.GetLexem("Algorithm")->GetAsOID();
  TKqLexemInfo* params = Element.GetLexem("Parameters");
  TBytes bytes = params->GetIsNull() ? TBytes() : params->GetEncodedData();
  Algorithm->SetValue(oid);
  Parameters = std::move(bytes);
  Changed();
}

void TKqASN1AlgorithmIdentifier::WriteToLexem(TKqLexemInfo& Element) const {
  Element.FindLexem("Algorithm")->SetAsOID(Algorithm->GetValue());
  if (!Parameters.empty()) Element.FindLexem("Parameters")->SetEncodedData(Parameters);
}

void TKqASN1AlgorithmIdentifier::SetReadOnly(bool Flag) noexcept {
  ReadOnly = Flag;
  Algorithm->SetReadOnly(Flag);
}

void TKqASN1AlgorithmIdentifier::CheckReadOnly() const {
  if (ReadOnly) throw EKqError(seChangingReadOnlyObject);
}

// ---------------------------------------------------------------------------
// TKqSignatureAlgorithmIdentifier

void TKqSignatureAlgorithmIdentifier::Changed() {
  const std::string& oid = GetAlgorithm().GetValue();
  const TSignatureRow* row = nullptr;
  for (const TSignatureRow& r : kSignatures) {
    if (r.OID == oid) {
      row = &r;
      break;
    }
  }
  // Until the new settings are known, nothing of the previous algorithm
  // may remain to describe this one.
  HashAlgorithm = haNone;
  PaddingMode = pmNone;
  KeyType = sktNone;
  PSSParams->SetDefaults();
  if (!row) throw EKqError(seUnknownHashAlgorithm);
  // RSASSA-PSS without parameters uses the default settings (RFC 8017,
  // A.2.3), as every other padding does.
  if (row->Padding == pmPSS && !GetParameters().empty()) PSSParams->Decode(GetParameters());
  HashAlgorithm = row->Hash;
  PaddingMode = row->Padding;
  KeyType = row->Key;
}

}  // namespace tavrin

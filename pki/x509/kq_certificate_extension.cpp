// The extension base class and the display names of key usage flags and
// revocation reasons (see kq_certificate_extension.h).
#include "pki/x509/kq_certificate_extension.h"

#include "base/cr_functions.h"
#include "pki/asn1/oid_registry.h"

namespace tavrin {

namespace {

// The nine key usage names in flag order, then the ten reason names in
// reason order. Constant data: nothing to build at start or free at stop.
constexpr const char* kDisplayNames[] = {
    "Digital Signature",
    "Non-Repudiation",
    "Key Encipherment",
    "Data Encipherment",
    "Key Agreement",
    "Certificate Signing",
    "CRL Signing",
    "Encipher Only",
    "Decipher Only",
    "Key Compromise",
    "CA Compromise",
    "Affiliation Changed",
    "Superseded",
    "Cessation Of Operation",
    "Certificate Hold",
    "Privilege Withdrawn",
    "AA Compromise",
    "Remove From CRL",
    "Unspecified",
};
constexpr int kKeyUsageCount = kfDecipherOnly + 1;
constexpr int kReasonCount = crUnspecified + 1;
static_assert(std::size(kDisplayNames) == kKeyUsageCount + kReasonCount);

template <class E>
std::string SetText(TKqSmallSet<E, uint16_t> Set, int Count, const char* (*Name)(E) noexcept) {
  std::string out;
  for (int i = 0; i < Count; ++i) {
    const E member = static_cast<E>(i);
    if (!Set.Contains(member)) continue;
    if (!out.empty()) out += ", ";
    out += Name(member);
  }
  return out;
}

}  // namespace

const char* KeyUsageFlagName(TKqKeyUsageFlag Flag) noexcept {
  return Flag < kKeyUsageCount ? kDisplayNames[Flag] : "";
}

const char* CRLReasonName(TKqCRLReason Reason) noexcept {
  return Reason < kReasonCount ? kDisplayNames[kKeyUsageCount + Reason] : "";
}

std::string KeyUsageText(TKqKeyUsage Usage) { return SetText(Usage, kKeyUsageCount, &KeyUsageFlagName); }

std::string CRLReasonsText(TKqCRLReasons Reasons) { return SetText(Reasons, kReasonCount, &CRLReasonName); }

std::string OIdDisplayName(const std::string& Dotted) {
  std::string name = Dotted.empty() ? std::string() : OIDToName(Dotted);
  return name.empty() ? Dotted : name;
}

// ---------------------------------------------------------------------------
// TKqCertificateExtension

TKqCertificateExtension::TKqCertificateExtension(const std::string& OIdText, bool Critical, const TBytes& Value)
    : OId(std::make_unique<TKqOId>(OIdText)), Critical(Critical), Value(Value) {}

std::unique_ptr<TKqPersistent> TKqCertificateExtension::Clone() const {
  return GetClass().Create(OId->GetValue(), Critical, Value);
}

void TKqCertificateExtension::Assign(const TKqPersistent* Source) {
  if (!Source || !Source->InheritsFrom(TKqCertificateExtension::StaticClassInfo())) RaiseAssignError(this, Source);
  if (Source == this) return;
  const auto* src = static_cast<const TKqCertificateExtension*>(Source);
  // Decode may read OId (the old and new forms of one extension), so the
  // copy goes in first and is taken back when the value does not decode.
  std::unique_ptr<TKqPersistent> oldOId = OId->Clone();
  const bool oldCritical = Critical;
  TBytes oldValue = Value;
  OId->Assign(src->OId.get());
  Critical = src->Critical;
  Value = src->Value;
  try {
    Decode(Value);
  } catch (...) {
    OId->Assign(oldOId.get());
    Critical = oldCritical;
    Value = std::move(oldValue);
    throw;
  }
}

std::string TKqCertificateExtension::ToString() const { return BytesToHex(Value); }

}  // namespace tavrin

// Revoked entries: copying, and the lazy decode of their extensions (see
// kq_revoked_certificate.h).
#include "pki/x509/kq_revoked_certificate.h"

#include "base/kq_errors.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/x509/kq_asn_utils.h"

namespace tavrin {

TKqRevokedCertificate::TKqRevokedCertificate(std::string Serial, TDateTime Date, TBytes RawExtensions)
    : SerialNumber(std::move(Serial)), RevocationDate(Date), rawExtensions_(std::move(RawExtensions)) {}

// Goes through Assign, so cloning an entry with undecoded extensions decodes them in the original
// and can raise the same errors.
std::unique_ptr<TKqPersistent> TKqRevokedCertificate::Clone() const {
  auto copy = std::make_unique<TKqRevokedCertificate>();
  copy->Assign(this);
  return copy;
}

void TKqRevokedCertificate::Assign(const TKqPersistent* Source) {
  const auto* source = dynamic_cast<const TKqRevokedCertificate*>(Source);
  if (!source) RaiseAssignError(this, Source);
  if (source == this) return;
  // Decoding and copying come before the first field is written, so malformed source extensions
  // leave this entry unchanged.
  TKqExtensions* extensions = source->GetCrlEntryExtensions();
  auto copy = std::make_unique<TKqExtensions>();
  copy->Assign(extensions);
  SerialNumber = source->SerialNumber;
  RevocationDate = source->RevocationDate;
  extensions_ = std::move(copy);
  // Bytes left here would make the next GetCrlEntryExtensions decode them and replace the list
  // just copied.
  rawExtensions_.clear();
}

TKqExtensions* TKqRevokedCertificate::GetCrlEntryExtensions() const {
  if (!rawExtensions_.empty()) {
    TKqASN1Compiler tree;
    bool fits = false;
    try {
      // Parse can fail by returning false or by raising EKqError; both end in the same error
      // below.
      fits = tree.Parse(asn1_EXTENSIONS_DESC, rawExtensions_);
    } catch (const EKqError&) {
      fits = false;  // not DER at all
    }
    if (!fits) throw EKqError(seWrongDataFormat);
    // Filled as a local list, so if ReadExtensions raises, the raw bytes remain and the next call
    // tries again.
    auto extensions = std::make_unique<TKqExtensions>();
    TKqASNUtils::ReadExtensions(*extensions, tree.GetRoot());
    extensions_ = std::move(extensions);
    rawExtensions_.clear();
  }
  return extensions_.get();
}

}  // namespace tavrin

// Information access items and extensions (see kq_info_access.h).
#include "pki/x509/kq_info_access.h"

#include <vector>

namespace tavrin {

// Decodes the authority and subject information access extensions and renders them as text. Both
// classes follow one path: the constructor passes the stored value to Decode, which parses it with
// its own ASN.1 description and gives the resulting array to the shared list reader. That reader
// turns each entry into a method identifier and a location, and the list's text routine receives
// the word "Authority" or "Subject" from the extension.
std::unique_ptr<TKqPersistent> TKqInfoAccess::Clone() const {
  auto copy = std::make_unique<TKqInfoAccess>();
  copy->Assign(this);
  return copy;
}

void TKqInfoAccess::Assign(const TKqPersistent* Source) {
  if (!Source || !Source->InheritsFrom(TKqInfoAccess::StaticClassInfo())) RaiseAssignError(this, Source);
  if (Source == this) return;
  const auto* src = static_cast<const TKqInfoAccess*>(Source);
  // Raises if this item's own identifier is read-only, before the location is touched.
  AccessMethod->Assign(src->AccessMethod.get());
  AccessLocation->Assign(src->AccessLocation.get());
}

void TKqInfoAccessList::ReadFromLexem(TKqLexemInfo& Element) {
  std::vector<std::unique_ptr<TKqInfoAccess>> read;
  for (int i = 0; i < Element.GetItemCount(); ++i) {
    TKqLexemInfo* item = Element.GetItem(i);
    auto access = std::make_unique<TKqInfoAccess>();
    access->GetAccessMethod().SetValue(item->GetLexem("AccessMethod")->GetAsOID());
    access->GetAccessLocation().ReadFromLexem(*item->GetLexem("AccessLocation"));
    read.push_back(std::move(access));
  }
  Clear();
  for (auto& access : read) Add(std::move(access));
}

std::string TKqInfoAccessList::ToString(const std::string& Kind) const {
  std::string out;
  for (int i = 0; i < GetCount(); ++i) {
    const TKqInfoAccess& a = *GetInfoAccess(i);
    if (i) out += std::string("; ") + KqExtensionLineBreak;
    // Numbers start at 1, so the second authority entry opens with "[2]Authority Info Access ".
    // GetName falls back to the dotted value, so a method 1.2.3 without a registered name prints
    // as "1.2.3 (1.2.3)".
    out += "[" + std::to_string(i + 1) + "]" + Kind + " Info Access " + KqExtensionLineBreak + "Access Method=" +
           a.GetAccessMethod().GetName() + " (" + a.GetAccessMethod().GetValue() + "); " + KqExtensionLineBreak +
           "Alternative Name: " + a.GetAccessLocation().ToString();
  }
  return out;
}

TKqCertAuthorityInfoAccessExtension::TKqCertAuthorityInfoAccessExtension(const std::string& OIdText, bool Critical,
                                                                         const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  // Decode is virtual, and while the base constructor runs a call would not reach this override,
  // so the class calls it itself once its members exist.
  Decode(GetValue());
}

void TKqCertAuthorityInfoAccessExtension::Decode(const TBytes& Value) {
  DecodeWith(asn1_AUTHORITY_INFO_ACCESS_EXTENSION_DESC, Value,
             [&](TKqASN1Compiler& c) { AccessDescriptions->ReadFromLexem(*c.GetItem("AuthorityInfoAccess")); });
}

TKqCertSubjectInfoAccessExtension::TKqCertSubjectInfoAccessExtension(const std::string& OIdText, bool Critical,
                                                                     const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  // Dispatch stops at this class during construction; a subclass with its own Decode would have to
  // call it from its own constructor.
  Decode(GetValue());
}

void TKqCertSubjectInfoAccessExtension::Decode(const TBytes& Value) {
  DecodeWith(asn1_SUBJECT_INFO_ACCESS_EXTENSION_DESC, Value,
             [&](TKqASN1Compiler& c) { AccessDescriptions->ReadFromLexem(*c.GetItem("SubjectInfoAccess")); });
}

}  // namespace tavrin

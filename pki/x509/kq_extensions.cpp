// The extension list and its table of classes (see kq_extensions.h).
#include "pki/x509/kq_extensions.h"

#include "pki/x509/kq_cert_extensions.h"
#include "pki/x509/kq_info_access.h"
#include "pki/x509/kq_policy_extensions.h"

namespace tavrin {

namespace {

// Turns the parsed extension sequence of a certificate or revocation list into typed objects and
// finds them again by class. A static table pairs dotted identifiers with class accessors; reading
// looks up the identifier of an item there and asks the class it gets to create the extension from
// identifier, critical flag and raw value. A later search compares class identity, so an extension
// is found under the class the table chose for it.
struct TExtensionClassRow {
  const char* OId;
  const TKqCertificateExtensionClass& (*Class)();
};

// Compared exactly, first match wins. Identifiers without a row (the
// revocation extensions and timestamp lists among them until their classes
// exist) stay generic extensions with their raw value.
constexpr TExtensionClassRow kExtensionClasses[] = {
    {"2.5.29.10", &TKqCertBasicConstraintsExtension::Class},
    {"2.5.29.19", &TKqCertBasicConstraintsExtension::Class},
    {"2.5.29.15", &TKqCertKeyUsageExtension::Class},
    {"2.5.29.37", &TKqCertExtendedKeyUsageExtension::Class},
    {"2.5.29.14", &TKqCertSubjectKeyIdExtension::Class},
    {"2.5.29.35", &TKqCertAuthorityKeyIdExtension::Class},
    {"2.5.29.1", &TKqCertAuthorityKeyIdExtension::Class},
    {"2.5.29.17", &TKqCertSubjectAlternativeNameExtension::Class},
    {"2.5.29.18", &TKqCertIssuerAlternativeNameExtension::Class},
    {"2.5.29.9", &TKqCertSubjectDirectoryAttributesExtension::Class},
    {"2.5.29.32", &TKqCertPoliciesExtension::Class},
    {"2.5.29.33", &TKqCertPolicyMappingsExtension::Class},
    {"1.3.6.1.5.5.7.1.1", &TKqCertAuthorityInfoAccessExtension::Class},
    {"1.3.6.1.5.5.7.1.11", &TKqCertSubjectInfoAccessExtension::Class},
};

}  // namespace

const TKqCertificateExtensionClass& TKqExtensions::ClassForOId(const std::string& OIdText) {
  for (const TExtensionClassRow& row : kExtensionClasses)
    if (OIdText == row.OId) return row.Class();
  return TKqCertificateExtension::Class();
}

void TKqExtensions::ReadFromElement(TKqLexemInfo* Element) {
  Clear();
  if (!Element) return;
  for (int i = 0; i < Element->GetItemCount(); ++i) {
    TKqLexemInfo* item = Element->GetItem(i);
    const std::string oid = item->GetLexem("ExtnID")->GetAsOID();
    const TKqLexemInfo* critical = item->GetLexem("Critical");
    // An absent flag counts as false; the null test comes first so that GetAsBoolean is asked only
    // of an element that is present.
    const bool isCritical = !critical->GetIsNull() && critical->GetAsBoolean();
    Add(ClassForOId(oid).Create(oid, isCritical, item->GetLexem("ExtnValue")->GetAsBytes()));
  }
}

TKqCertificateExtension* TKqExtensions::FindExtension(const TKqCertificateExtensionClass& ExtensionClass) const {
  // Class-info addresses are compared, which relies on one such object per class. Find<T> casts
  // the result to T unchecked and depends on this exact match.
  for (int i = 0; i < GetCount(); ++i)
    if (&GetExtension(i)->ClassInfo() == &ExtensionClass.ClassInfo()) return GetExtension(i);
  return nullptr;
}

}  // namespace tavrin

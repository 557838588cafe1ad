// Key and holder extensions (see kq_cert_extensions.h).
#include "pki/x509/kq_cert_extensions.h"

#include <limits>

#include "base/cr_functions.h"

namespace tavrin {

namespace {

const char* const kOldBasicConstraints = "2.5.29.10";
const char* const kAuthorityKeyId = "2.5.29.35";

}  // namespace

// ---------------------------------------------------------------------------
// Basic constraints

TKqCertBasicConstraintsExtension::TKqCertBasicConstraintsExtension(const std::string& OIdText, bool Critical,
                                                                   const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  // Decode has to be called here and not in the base constructor: while the base is being built, a
  // virtual call would not reach this class and its fields would not exist yet. The other
  // extension constructors follow the same pattern.
  Decode(GetValue());
}

void TKqCertBasicConstraintsExtension::Decode(const TBytes& Value) {
  // The results are gathered in locals and stored after DecodeWith returns, so an exception in
  // between leaves the fields describing the previous value.
  const bool oldForm = GetOId().GetValue() == kOldBasicConstraints;
  bool ca = false, hasLen = false;
  int32_t len = 0;
  DecodeWith(oldForm ? asn1_BASIC_CONSTRAINTS_EXTENSION_DESC : asn1_BASIC_CONSTRAINTS2_EXTENSION_DESC, Value,
             [&](TKqASN1Compiler& c) {
               if (oldForm) {
                 const TBytes bits = c.GetItem("SubjectType")->GetAsBytes();
                 // The CA flag is the first bit of the string: a first octet of 80 gives a CA,
                 // while 40 or an empty string gives an end entity.
                 ca = !bits.empty() && (bits[0] & 0x80) != 0;
               } else {
                 const TKqLexemInfo* flag = c.GetItem("CA");
                 // An absent flag counts as false.
                 ca = !flag->GetIsNull() && flag->GetAsBoolean();
               }
               const TKqLexemInfo* l = c.GetItem("Len");
               // This return leaves just the lambda. The fields are still stored below, with no
               // constraint and a length of 0.
               if (l->GetIsNull()) return;
               // A path length is a count: a negative or huge one is no
               // constraint this field could hold (GetAsInteger reads the
               // octets unsigned, so the sign bit is looked at here).
               const TBytes octets = l->GetAsBytes();
               // For example, the content 80 is -128 and is refused, while 00 80 is 128 and passes
               // because the leading 00 keeps the sign bit clear.
               if (!octets.empty() && (octets[0] & 0x80) != 0) throw EKqError(seWrongExtensionData);
               const int64_t v = l->GetAsInteger();
               // The content 7F FF FF FF is the largest length accepted. 00 80 00 00 00 passes the
               // sign test but is 2^31 and is refused here, before the cast could change its
               // value.
               if (v > std::numeric_limits<int32_t>::max()) throw EKqError(seWrongExtensionData);
               hasLen = true;
               len = static_cast<int32_t>(v);
             });
  CA = ca;
  // The separate flag tells a length of 0 from no constraint: ToString prints "0" for the first
  // and "None" for the second.
  HasPathLenConstraint = hasLen;
  PathLenConstraint = len;
}

std::string TKqCertBasicConstraintsExtension::ToString() const {
  return std::string("Subject Type=") + (CA ? "CA" : "End Entity") + "; Path Length Constraint=" +
         (HasPathLenConstraint ? std::to_string(PathLenConstraint) : std::string("None"));
}

// ---------------------------------------------------------------------------
// Key usage

TKqCertKeyUsageExtension::TKqCertKeyUsageExtension(const std::string& OIdText, bool Critical, const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  Decode(GetValue());
}

void TKqCertKeyUsageExtension::Decode(const TBytes& Value) {
  TKqKeyUsage usage;
  DecodeWith(asn1_KEY_USAGE_EXTENSION_DESC, Value, [&](TKqASN1Compiler& c) {
    const TBytes bits = c.GetItem("Data")->GetAsBytes();
    // Flag i is bit i counted from the top of the first octet, so the enum's order must match the
    // bit order of the extension. For an octet 06, i = 5 tests mask 04 and i = 6 tests mask 02,
    // and both flags are set.
    for (int i = 0; i <= kfDecipherOnly; ++i) {
      const size_t octet = static_cast<size_t>(i / 8);
      // DER drops trailing zero bits, so the string may be shorter than the flags. A missing octet
      // means clear flags, not an error.
      if (octet < bits.size() && (bits[octet] & (0x80 >> (i % 8))) != 0) usage.Include(static_cast<TKqKeyUsageFlag>(i));
    }
  });
  KeyUsage = usage;
}

std::string TKqCertKeyUsageExtension::ToString() const { return KeyUsageText(KeyUsage); }

// ---------------------------------------------------------------------------
// Extended key usage

TKqCertExtendedKeyUsageExtension::TKqCertExtendedKeyUsageExtension(const std::string& OIdText, bool Critical,
                                                                   const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  Decode(GetValue());
}

void TKqCertExtendedKeyUsageExtension::Decode(const TBytes& Value) {
  TKqOIds purposes;
  DecodeWith(asn1_EXTENDED_KEY_USAGE_EXTENSION_DESC, Value, [&](TKqASN1Compiler& c) {
    TKqLexemInfo* usage = c.GetItem("Usage");
    for (int i = 0; i < usage->GetItemCount(); ++i)
      purposes.Add(std::make_unique<TKqOId>(usage->GetItem(i)->GetLexem("ID")->GetAsOID()));
  });
  // The contents of the list are replaced, not the list object, so a reference from GetKeyPurposes
  // stays valid and shows the new purposes.
  KeyPurposes->Assign(&purposes);
}

std::string TKqCertExtendedKeyUsageExtension::ToString() const {
  std::string out;
  for (int i = 0; i < KeyPurposes->GetCount(); ++i) {
    const TKqOId& p = *KeyPurposes->GetOId(i);
    if (i) out += ", ";
    // An OID the registry does not know appears twice, as in "1.2.3 (1.2.3)".
    out += p.GetName() + " (" + p.GetValue() + ")";
  }
  return out;
}

// ---------------------------------------------------------------------------
// Subject key identifier

TKqCertSubjectKeyIdExtension::TKqCertSubjectKeyIdExtension(const std::string& OIdText, bool Critical,
                                                           const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  Decode(GetValue());
}

void TKqCertSubjectKeyIdExtension::Decode(const TBytes& Value) {
  // The octets 0A FF become "0aff". The text is built in a local so that a failed decode keeps the
  // old identifier.
  std::string id;
  DecodeWith(asn1_SUBJECT_KEY_ID_EXTENSION_DESC, Value,
             [&](TKqASN1Compiler& c) { id = BytesToHex(c.GetItem("Data")->GetAsBytes()); });
  KeyIdentifier = std::move(id);
}

// ---------------------------------------------------------------------------
// Authority key identifier

TKqCertAuthorityKeyIdExtension::TKqCertAuthorityKeyIdExtension(const std::string& OIdText, bool Critical,
                                                               const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  Decode(GetValue());
}

void TKqCertAuthorityKeyIdExtension::Decode(const TBytes& Value) {
  // Both forms share the item names "KeyID", "Issuer" and "SerialNumber". They differ in the
  // template and in how the issuer is read.
  const bool newForm = GetOId().GetValue() == kAuthorityKeyId;
  std::string keyId, serial;
  TKqGeneralNames issuer;
  DecodeWith(newForm ? asn1_AUTHORITY_KEY_ID_EXTENSION_DESC : asn1_AUTHORITY_KEY_ID_EXTENSION_DESC2, Value,
             [&](TKqASN1Compiler& c) {
               const TKqLexemInfo* id = c.GetItem("KeyID");
               if (!id->GetIsNull()) keyId = BytesToHex(id->GetAsBytes());
               const TKqLexemInfo* number = c.GetItem("SerialNumber");
               // The serial number is kept as text because it can be longer than any built-in
               // integer: X.509 allows 20 octets.
               if (!number->GetIsNull()) serial = number->GetAsString();
               TKqLexemInfo* names = c.GetItem("Issuer");
               if (newForm) {
                 issuer.ReadFromLexem(names);
                 return;
               }
               // The old form lists directory names, which the general-name reader does not handle
               // here, so each one is read as a distinguished name and wrapped by hand.
               for (int i = 0; i < names->GetItemCount(); ++i) {
                 TKqDistinguishedName dn;
                 dn.ReadFromLexem(names->GetItem(i)->GetLexem("DirectoryName"));
                 auto name = std::make_unique<TKqGeneralName>();
                 name->SetDirectoryName(&dn);
                 // Value is set explicitly from the name's text, as no reader of general names has
                 // filled it on this path.
                 name->Value = dn.ToString();
                 issuer.Add(std::move(name));
               }
             });
  // The list goes first because its copying may throw. The two string moves after it cannot, so a
  // failure here leaves both strings unchanged.
  CertIssuer->Assign(&issuer);
  KeyIdentifier = std::move(keyId);
  SerialNumber = std::move(serial);
}

std::string TKqCertAuthorityKeyIdExtension::ToString() const {
  // The "KeyID=" label is written even when the identifier is absent; the issuer and serial number
  // parts are left out entirely. With identifier 0a1b, serial 01 and no issuer the text is
  // "KeyID=0a1b; ", a line break, then "Certificate SerialNumber=01".
  std::string out = "KeyID=" + KeyIdentifier;
  if (CertIssuer->GetCount() > 0)
    out += std::string("; ") + KqExtensionLineBreak + "Certificate Issuer: " + KqExtensionLineBreak +
           CertIssuer->ToString();
  if (!SerialNumber.empty())
    out += std::string("; ") + KqExtensionLineBreak + "Certificate SerialNumber=" + SerialNumber;
  return out;
}

// ---------------------------------------------------------------------------
// Alternative names

TKqCertAlternativeNameExtension::TKqCertAlternativeNameExtension(const std::string& OIdText, bool Critical,
                                                                 const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  // The subject and issuer subclasses inherit this constructor and add no fields, so this class's
  // Decode does all their reading.
  Decode(GetValue());
}

void TKqCertAlternativeNameExtension::Decode(const TBytes& Value) {
  TKqGeneralNames names;
  DecodeWith(asn1_ALTERNATIVE_NAME_EXTENSION_DESC, Value,
             [&](TKqASN1Compiler& c) { names.ReadFromLexem(c.GetItem("GeneralNames")); });
  // The local list is complete by now, and its names replace the old ones in the same GeneralNames
  // object.
  GeneralNames->Assign(&names);
}

// ---------------------------------------------------------------------------
// Subject directory attributes

TKqCertSubjectDirectoryAttributesExtension::TKqCertSubjectDirectoryAttributesExtension(const std::string& OIdText,
                                                                                       bool Critical,
                                                                                       const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  Decode(GetValue());
}

// This decoder writes straight to its field, with no local copy. That holds while the read is the
// lambda's single step; a further step that can throw would need a local list, as in the other
// decoders.
void TKqCertSubjectDirectoryAttributesExtension::Decode(const TBytes& Value) {
  // The list's reader replaces its items only when all of them were read.
  DecodeWith(asn1_SUBJECT_DIRECTORY_ATTRIBUTES_EXTENSION_DESC, Value,
             [&](TKqASN1Compiler& c) { Attributes->ReadFromLexem(*c.GetItem("Attributes")); });
}

std::string TKqCertSubjectDirectoryAttributesExtension::ToString() const {
  std::string out;
  for (int i = 0; i < Attributes->GetCount(); ++i) {
    const TKqPKCS7Attribute& a = *Attributes->GetAttribute(i);
    if (i) out += std::string("; ") + KqExtensionLineBreak;
    // The name and colon come before the values, so an attribute without values still shows as
    // "name: ". Two values a and b give "name: a, b".
    out += a.GetOId().GetName() + ": ";
    for (int j = 0; j < a.GetValueCount(); ++j) {
      if (j) out += ", ";
      out += a.GetValue(j)->GetValueAsString();
    }
  }
  return out;
}

}  // namespace tavrin

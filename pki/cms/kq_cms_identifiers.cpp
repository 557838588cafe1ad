// Subject identifiers and originators (see kq_cms_identifiers.h). The two
// share the issuer-and-serial and subject-key-identifier alternatives, read
// and written by the helpers below.
#include "pki/cms/kq_cms_identifiers.h"

#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/x509/kq_certificate.h"

namespace tavrin {

namespace {

// Names are compared without regard to case when a message is read. Two of them do double duty:
// kSubjectKeyIdentifier names both a CHOICE alternative and a field inside "KeyId", and kPublicKey
// names both an alternative and the key field inside it.
constexpr const char* kIssuerAndSerialNumber = "IssuerAndSerialNumber";
constexpr const char* kSubjectKeyIdentifier = "SubjectKeyIdentifier";
constexpr const char* kKeyId = "KeyId";
constexpr const char* kPublicKey = "PublicKey";

// What a certificate says about the names it goes by, all read before any
// of it is stored, so an Init that fails changes nothing. Issuer belongs to
// the certificate.
struct TCertificateNames {
  const TKqDistinguishedName* Issuer = nullptr;
  std::string SerialNumber;
  std::string SubjectKeyIdentifier;
};

// The key identifier is read for every type but required only when NeedsKeyIdentifier is set. An
// issuer-and-serial Init therefore also stores it when the certificate has one, and an empty text
// otherwise.
TCertificateNames ReadCertificateNames(TKqCertificate* Certificate, bool NeedsKeyIdentifier) {
  if (!Certificate) throw EKqError(seInvalidInputArgs);
  TCertificateNames names;
  names.Issuer = Certificate->GetIssuerName();
  names.SerialNumber = Certificate->GetSerialNumber();
  names.SubjectKeyIdentifier = Certificate->GetSubjectKeyIdentifier();
  if (NeedsKeyIdentifier && names.SubjectKeyIdentifier.empty()) throw EKqError(seNullSubjectKeyIdentifier);
  return names;
}

void StoreCertificateNames(TCertificateNames&& Names, TKqDistinguishedName& Issuer, std::string& SerialNumber,
                           std::string& KeyIdentifier) {
  // Names only borrows the issuer, so it goes through Assign, while the two texts are owned by
  // Names and can be moved out.
  Issuer.Assign(Names.Issuer);
  SerialNumber = std::move(Names.SerialNumber);
  KeyIdentifier = std::move(Names.SubjectKeyIdentifier);
}

// The selected alternative of a CHOICE element (an alternative itself
// stands for itself).
TKqLexemInfo& SelectedAlternative(TKqLexemInfo* Element) {
  // Both ReadFromLexem methods come through here before they clear a field, so a null Element
  // raises an error and leaves the object as it was.
  if (!Element) throw EKqError(seInvalidInputArgs);
  return *Element->GetActualLexem();
}

// Key identifiers read from a message are lower-case hex, two digits an
// octet, as certificates report theirs.
std::string KeyIdentifierText(const TKqLexemInfo& Octets) { return BytesToHex(Octets.GetAsBytes()); }

// The alternatives both kinds of identifier have.
enum class TSharedAlternative { IssuerAndSerialNumber, SubjectKeyIdentifier, None };

// Empties the three name fields, then fills them from Alternative when it is
// one of the shared alternatives.
TSharedAlternative ReadSharedAlternative(TKqLexemInfo& Alternative, TKqDistinguishedName& Issuer,
                                         std::string& SerialNumber, std::string& KeyIdentifier) {
  // Clearing comes before the name is looked at, so the None result also hands back empty fields,
  // and a serial number from an earlier read cannot survive beside a new key identifier.
  SerialNumber.clear();
  KeyIdentifier.clear();
  Issuer.Clear();
  if (SameTextAscii(Alternative.Name, kIssuerAndSerialNumber)) {
    Issuer.ReadFromLexem(Alternative.FindLexem("Issuer"));
    SerialNumber = Alternative.GetLexem("SerialNumber")->GetAsString();
    return TSharedAlternative::IssuerAndSerialNumber;
  }
  if (SameTextAscii(Alternative.Name, kSubjectKeyIdentifier)) {
    // Here the alternative is itself the octet string, so its own bytes are taken. In "KeyId" the
    // identifier is one field among others and has to be looked up first.
    KeyIdentifier = KeyIdentifierText(Alternative);
    return TSharedAlternative::SubjectKeyIdentifier;
  }
  return TSharedAlternative::None;
}

// The reverse of the first branch of ReadSharedAlternative: the serial number goes in as the same
// text that GetAsString gave, which is what lets a message be read and encoded again unchanged.
TBytes EncodeIssuerAndSerialNumber(const TKqDistinguishedName& Issuer, const std::string& SerialNumber) {
  TKqASN1Compiler c;
  c.Compile(asn1_ISSUER_AND_SERIAL_NUMBER_DESC);
  // A name without RDNs encodes to nothing, but the issuer is still a Name:
  // an empty SEQUENCE keeps the structure readable.
  TBytes issuer = Issuer.Encode();
  // 0x30 is the DER tag of a SEQUENCE and 0x00 its length, so these two octets are a complete
  // encoding with no content.
  if (issuer.empty()) issuer = {0x30, 0x00};
  c.GetItem("Issuer")->SetEncodedData(issuer);
  c.GetItem("SerialNumber")->SetAsString(SerialNumber);
  return c.Build();
}

TBytes EncodeSubjectKeyIdentifier(const std::string& KeyIdentifier) {
  TKqASN1Compiler c;
  c.Compile(asn1_SUBJECT_KEY_IDENTIFIER_DESC);
  // The description has the identifier as its root element, hence GetRoot and not GetItem with a
  // field name.
  c.GetRoot()->SetAsString(KeyIdentifier);
  return c.Build();
}

// Ends the functions whose switch covers the known types and has no default. Being noreturn, it
// lets them finish without a return value. The message carries the routine, the field and the
// ordinal found.
[[noreturn]] void RaiseInvalidType(const char* Routine, const char* Field, unsigned Ordinal) {
  throw Exception(KqFormat(SInternalErrorInvalidValue, {Routine, Field, std::to_string(Ordinal)}));
}

}  // namespace

// ---------------------------------------------------------------------------
// TKqCMSSubjectIdentifier

void TKqCMSSubjectIdentifier::CheckReadOnly() const {
  if (ReadOnly) throw EKqError(seChangingReadOnlyObject);
}

void TKqCMSSubjectIdentifier::Init(TKqCMSSubjectIdentifierType IdentifierType, TKqCertificate* Certificate) {
  CheckReadOnly();
  // Everything that can be refused is refused here, before the first field is written. For
  // example, sitKeyIdentifier with a certificate that lacks the identifier throws inside this
  // call, and the old type, issuer and serial number remain.
  TCertificateNames names = ReadCertificateNames(
      Certificate, IdentifierType == sitSubjectKeyIdentifier || IdentifierType == sitKeyIdentifier);
  SubjectIdentifierType = IdentifierType;
  StoreCertificateNames(std::move(names), *Issuer, SerialNumber, SubjectKeyIdentifier);
}

void TKqCMSSubjectIdentifier::Assign(const TKqCMSSubjectIdentifier* Source) {
  CheckReadOnly();
  if (!Source) throw EKqError(seInvalidInputArgs);
  // The read-only and null checks come first, so a read-only object refuses even an assignment
  // from itself. The ReadOnly flag is not among the fields copied below: the target keeps its own.
  if (Source == this) return;
  Issuer->Assign(Source->Issuer.get());
  SubjectIdentifierType = Source->SubjectIdentifierType;
  SerialNumber = Source->SerialNumber;
  SubjectKeyIdentifier = Source->SubjectKeyIdentifier;
  Date = Source->Date;
}

void TKqCMSSubjectIdentifier::SetSubjectIdentifierType(TKqCMSSubjectIdentifierType Value) {
  CheckReadOnly();
  SubjectIdentifierType = Value;
}

void TKqCMSSubjectIdentifier::SetSerialNumber(const std::string& Value) {
  CheckReadOnly();
  SerialNumber = Value;
}

void TKqCMSSubjectIdentifier::SetSubjectKeyIdentifier(const std::string& Value) {
  CheckReadOnly();
  SubjectKeyIdentifier = Value;
}

void TKqCMSSubjectIdentifier::SetDate(TDateTime Value) {
  CheckReadOnly();
  Date = Value;
}

bool TKqCMSSubjectIdentifier::CheckCertificateMatching(TKqCertificate* Certificate) const {
  if (!Certificate) throw EKqError(seInvalidInputArgs);
  switch (SubjectIdentifierType) {
    case sitIssuerAndSerialNumber:
      // Both parts must agree, since a serial number is unique only within one issuer. The serial
      // comparison is exact: "0A1B" does not match "0a1b", whereas the key identifier comparison
      // below would accept that pair.
      return Issuer->Equals(Certificate->GetIssuerName()) && Certificate->GetSerialNumber() == SerialNumber;
    case sitSubjectKeyIdentifier:
    case sitKeyIdentifier:
      // An empty identifier names no certificate; it must not match every
      // certificate that lacks the extension. Key identifiers are public
      // names, not secrets: a plain comparison.
      return !SubjectKeyIdentifier.empty() &&
             SameTextAscii(Certificate->GetSubjectKeyIdentifier(), SubjectKeyIdentifier);
  }
  RaiseInvalidType("TKqCMSSubjectIdentifier.CheckCertificateMatching", "FSubjectIdentifierType",
                   SubjectIdentifierType);
}

void TKqCMSSubjectIdentifier::ReadFromLexem(TKqLexemInfo* Element) {
  TKqLexemInfo& alternative = SelectedAlternative(Element);
  // ReadSharedAlternative knows only the fields both classes have, so Date is reset here.
  // Otherwise a date from an earlier "KeyId" would outlive the reading of another alternative.
  Date = 0;
  switch (ReadSharedAlternative(alternative, *Issuer, SerialNumber, SubjectKeyIdentifier)) {
    case TSharedAlternative::IssuerAndSerialNumber:
      SubjectIdentifierType = sitIssuerAndSerialNumber;
      return;
    case TSharedAlternative::SubjectKeyIdentifier:
      SubjectIdentifierType = sitSubjectKeyIdentifier;
      return;
    case TSharedAlternative::None:
      break;
  }
  // "KeyId" is the one alternative this class has beyond the shared ones. By now the name fields
  // and Date are already empty, so the refusal leaves no old values in them.
  if (!SameTextAscii(alternative.Name, kKeyId)) throw EKqError(seWrongDataFormat);
  SubjectIdentifierType = sitKeyIdentifier;
  SubjectKeyIdentifier = KeyIdentifierText(*alternative.GetLexem(kSubjectKeyIdentifier));
  const TKqLexemInfo* date = alternative.GetLexem("Date");
  // A missing date becomes 0, and Encode omits the field for 0, so an identifier read without a
  // date is written without one.
  Date = date->GetIsNull() ? 0 : date->GetAsDateTime();
}

TBytes TKqCMSSubjectIdentifier::Encode() const {
  switch (SubjectIdentifierType) {
    case sitIssuerAndSerialNumber:
      return EncodeIssuerAndSerialNumber(*Issuer, SerialNumber);
    case sitSubjectKeyIdentifier:
      return EncodeSubjectKeyIdentifier(SubjectKeyIdentifier);
    case sitKeyIdentifier: {
      TKqASN1Compiler c;
      c.Compile(asn1_RECIPIENT_KEY_IDENTIFIER_DESC);
      c.GetItem(kSubjectKeyIdentifier)->SetAsString(SubjectKeyIdentifier);
      if (Date != 0) c.GetItem("Date")->SetAsDateTime(Date);
      return c.Build();
    }
  }
  RaiseInvalidType("TKqCMSSubjectIdentifier.Encode", "FSubjectIdentifierType", SubjectIdentifierType);
}

// ---------------------------------------------------------------------------
// TKqCMSOriginatorIdentifierOrKey

void TKqCMSOriginatorIdentifierOrKey::Init(TKqCMSOriginatorIdentifierOrKeyType IdentifierType,
                                           TKqCertificate* Certificate) {
  // Checked before the certificate is touched, so asking for a public key is refused even when
  // Certificate is null.
  if (IdentifierType == oitPublicKeyInfo) throw EKqError(seInvalidInputArgs);
  TCertificateNames names = ReadCertificateNames(Certificate, IdentifierType == oitSubjectKeyIdentifier);
  // The parameter hides the member of the same name, so this-> is needed to reach the field.
  this->IdentifierType = IdentifierType;
  // Algorithm and PublicKey may still hold values from an earlier read. They do no harm, because
  // Encode looks only at the fields that belong to the current type.
  StoreCertificateNames(std::move(names), *Issuer, SerialNumber, SubjectKeyIdentifier);
}

void TKqCMSOriginatorIdentifierOrKey::Assign(const TKqCMSOriginatorIdentifierOrKey* Source) {
  if (!Source) throw EKqError(seInvalidInputArgs);
  if (Source == this) return;
  // Issuer and Algorithm are assigned through their pointers, so each object goes on owning its
  // own instances and the references given out by GetIssuer and GetAlgorithm stay valid.
  Issuer->Assign(Source->Issuer.get());
  Algorithm->Assign(Source->Algorithm.get());
  IdentifierType = Source->IdentifierType;
  SerialNumber = Source->SerialNumber;
  SubjectKeyIdentifier = Source->SubjectKeyIdentifier;
  PublicKey = Source->PublicKey;
}

void TKqCMSOriginatorIdentifierOrKey::ReadFromLexem(TKqLexemInfo* Element) {
  TKqLexemInfo& alternative = SelectedAlternative(Element);
  // These two fields are unknown to ReadSharedAlternative and are emptied here, so an originator
  // read as a name carries no key from an earlier message.
  Algorithm->Clear();
  PublicKey.clear();
  switch (ReadSharedAlternative(alternative, *Issuer, SerialNumber, SubjectKeyIdentifier)) {
    case TSharedAlternative::IssuerAndSerialNumber:
      IdentifierType = oitIssuerAndSerialNumber;
      return;
    case TSharedAlternative::SubjectKeyIdentifier:
      IdentifierType = oitSubjectKeyIdentifier;
      return;
    case TSharedAlternative::None:
      break;
  }
  if (!SameTextAscii(alternative.Name, kPublicKey)) throw EKqError(seWrongDataFormat);
  IdentifierType = oitPublicKeyInfo;
  Algorithm->ReadFromLexem(*alternative.FindLexem("Algorithm"));
  // The field inside the alternative has the same name as the alternative itself, so this looks up
  // a child of "PublicKey" that is also called "PublicKey".
  PublicKey = alternative.GetLexem(kPublicKey)->GetAsBytes();
}

TBytes TKqCMSOriginatorIdentifierOrKey::Encode() const {
  switch (IdentifierType) {
    case oitIssuerAndSerialNumber:
      return EncodeIssuerAndSerialNumber(*Issuer, SerialNumber);
    case oitSubjectKeyIdentifier:
      return EncodeSubjectKeyIdentifier(SubjectKeyIdentifier);
    case oitPublicKeyInfo: {
      TKqASN1Compiler c;
      c.Compile(asn1_PUBLIC_KEY_DESC);
      // The algorithm fills its own part of the compiled structure, as it read its own part in
      // ReadFromLexem. The key bits are set separately, and Build then encodes both.
      Algorithm->WriteToLexem(*c.GetItem("Algorithm"));
      c.GetItem(kPublicKey)->SetAsBytes(PublicKey);
      return c.Build();
    }
  }
  RaiseInvalidType("TKqCMSOriginatorIdentifierOrKey.Encode", "FIdentifierType", IdentifierType);
}

}  // namespace tavrin

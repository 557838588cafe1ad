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

TCertificateNames ReadCertificateNames(TKqCertificate* Certificate, bool NeedsKeyIdentifier) {
  if (!Certificate) throw EKqError(seInvalidInputArgs);
  TCertificateNames names;
  names.Issuer = Certificate->GetIssuerName();
  names.SerialNumber = Certificate->GetSerialNumber();
  names.SubjectKeyIdentifier = Certificate->GetSubjectKeyIdentifier();
  if (NeedsKeyIdentifier && names.SubjectKeyIdentifier.empty()) throw EKqError(seNullSubjectKeyIdentifier);
  return names;
}

// The selected alternative of a CHOICE element (an alternative itself
// stands for itself).
TKqLexemInfo& SelectedAlternative(TKqLexemInfo* Element) {
  if (!Element) throw EKqError(seInvalidInputArgs);
  return *Element->GetActualLexem();
}

void ReadIssuerAndSerialNumber(TKqLexemInfo& Alternative, TKqDistinguishedName& Issuer, std::string& SerialNumber) {
  Issuer.ReadFromLexem(Alternative.FindLexem("Issuer"));
  SerialNumber = Alternative.GetLexem("SerialNumber")->GetAsString();
}

// Key identifiers read from a message are lower-case hex, two digits an
// octet, as certificates report theirs.
std::string KeyIdentifierText(const TKqLexemInfo& Octets) { return BytesToHex(Octets.GetAsBytes()); }

TBytes EncodeIssuerAndSerialNumber(const TKqDistinguishedName& Issuer, const std::string& SerialNumber) {
  TKqASN1Compiler c;
  c.Compile(asn1_ISSUER_AND_SERIAL_NUMBER_DESC);
  // A name without RDNs encodes to nothing, but the issuer is still a Name:
  // an empty SEQUENCE keeps the structure readable.
  TBytes issuer = Issuer.Encode();
  if (issuer.empty()) issuer = {0x30, 0x00};
  c.GetItem("Issuer")->SetEncodedData(issuer);
  c.GetItem("SerialNumber")->SetAsString(SerialNumber);
  return c.Build();
}

TBytes EncodeSubjectKeyIdentifier(const std::string& KeyIdentifier) {
  TKqASN1Compiler c;
  c.Compile(asn1_SUBJECT_KEY_IDENTIFIER_DESC);
  c.GetRoot()->SetAsString(KeyIdentifier);
  return c.Build();
}

[[noreturn]] void RaiseInvalidType(const char* Routine, const char* Field, unsigned Ordinal) {
  throw Exception(KqFormat("Internal error in %s.\r\nInvalid %s: %s", {Routine, Field, std::to_string(Ordinal)}));
}

}  // namespace

// ---------------------------------------------------------------------------
// TKqCMSSubjectIdentifier

void TKqCMSSubjectIdentifier::CheckReadOnly() const {
  if (ReadOnly) throw EKqError(seChangingReadOnlyObject);
}

void TKqCMSSubjectIdentifier::Init(TKqCMSSubjectIdentifierType IdentifierType, TKqCertificate* Certificate) {
  CheckReadOnly();
  TCertificateNames names = ReadCertificateNames(
      Certificate, IdentifierType == sitSubjectKeyIdentifier || IdentifierType == sitKeyIdentifier);
  SubjectIdentifierType = IdentifierType;
  Issuer->Assign(names.Issuer);
  SerialNumber = std::move(names.SerialNumber);
  SubjectKeyIdentifier = std::move(names.SubjectKeyIdentifier);
}

void TKqCMSSubjectIdentifier::Assign(const TKqCMSSubjectIdentifier* Source) {
  CheckReadOnly();
  if (!Source) throw EKqError(seInvalidInputArgs);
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
  SerialNumber.clear();
  SubjectKeyIdentifier.clear();
  Date = 0;
  Issuer->Clear();
  if (SameTextAscii(alternative.Name, kIssuerAndSerialNumber)) {
    SubjectIdentifierType = sitIssuerAndSerialNumber;
    ReadIssuerAndSerialNumber(alternative, *Issuer, SerialNumber);
  } else if (SameTextAscii(alternative.Name, kSubjectKeyIdentifier)) {
    SubjectIdentifierType = sitSubjectKeyIdentifier;
    SubjectKeyIdentifier = KeyIdentifierText(alternative);
  } else if (SameTextAscii(alternative.Name, kKeyId)) {
    SubjectIdentifierType = sitKeyIdentifier;
    SubjectKeyIdentifier = KeyIdentifierText(*alternative.GetLexem(kSubjectKeyIdentifier));
    const TKqLexemInfo* date = alternative.GetLexem("Date");
    Date = date->GetIsNull() ? 0 : date->GetAsDateTime();
  } else {
    throw EKqError(seWrongDataFormat);
  }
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
  if (IdentifierType == oitPublicKeyInfo) throw EKqError(seInvalidInputArgs);
  TCertificateNames names = ReadCertificateNames(Certificate, IdentifierType == oitSubjectKeyIdentifier);
  this->IdentifierType = IdentifierType;
  Issuer->Assign(names.Issuer);
  SerialNumber = std::move(names.SerialNumber);
  SubjectKeyIdentifier = std::move(names.SubjectKeyIdentifier);
}

void TKqCMSOriginatorIdentifierOrKey::Assign(const TKqCMSOriginatorIdentifierOrKey* Source) {
  if (!Source) throw EKqError(seInvalidInputArgs);
  if (Source == this) return;
  Issuer->Assign(Source->Issuer.get());
  Algorithm->Assign(Source->Algorithm.get());
  IdentifierType = Source->IdentifierType;
  SerialNumber = Source->SerialNumber;
  SubjectKeyIdentifier = Source->SubjectKeyIdentifier;
  PublicKey = Source->PublicKey;
}

void TKqCMSOriginatorIdentifierOrKey::ReadFromLexem(TKqLexemInfo* Element) {
  TKqLexemInfo& alternative = SelectedAlternative(Element);
  SerialNumber.clear();
  SubjectKeyIdentifier.clear();
  Algorithm->Clear();
  PublicKey.clear();
  Issuer->Clear();
  if (SameTextAscii(alternative.Name, kIssuerAndSerialNumber)) {
    IdentifierType = oitIssuerAndSerialNumber;
    ReadIssuerAndSerialNumber(alternative, *Issuer, SerialNumber);
  } else if (SameTextAscii(alternative.Name, kSubjectKeyIdentifier)) {
    IdentifierType = oitSubjectKeyIdentifier;
    SubjectKeyIdentifier = KeyIdentifierText(alternative);
  } else if (SameTextAscii(alternative.Name, kPublicKey)) {
    IdentifierType = oitPublicKeyInfo;
    Algorithm->ReadFromLexem(*alternative.FindLexem("Algorithm"));
    PublicKey = alternative.GetLexem(kPublicKey)->GetAsBytes();
  } else {
    throw EKqError(seWrongDataFormat);
  }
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
      TKqLexemInfo* algorithm = c.GetItem("Algorithm");
      algorithm->FindLexem("Algorithm")->SetAsOID(Algorithm->GetAlgorithm().GetValue());
      if (!Algorithm->GetParameters().empty())
        algorithm->FindLexem("Parameters")->SetEncodedData(Algorithm->GetParameters());
      c.GetItem(kPublicKey)->SetAsBytes(PublicKey);
      return c.Build();
    }
  }
  RaiseInvalidType("TKqCMSOriginatorIdentifierOrKey.Encode", "FIdentifierType", IdentifierType);
}

}  // namespace tavrin

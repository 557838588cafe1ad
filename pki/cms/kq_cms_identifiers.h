// How a message names a certificate: TKqCMSSubjectIdentifier (the signer
// identifier of a SignerInfo, the recipient identifier of a key-transport
// recipient, the RecipientKeyIdentifier of a key-agreement recipient) and
// TKqCMSOriginatorIdentifierOrKey (the originator of a key-agreement
// recipient, which may also be a bare public key).
// Invariants:
//  - serial numbers are the upper-case hex text of the INTEGER's content
//    octets, as certificates report theirs, and compare exactly; key
//    identifiers are hex text and compare without regard to case (an empty
//    one matches no certificate);
//  - Encode gives the DER of the selected CHOICE alternative, which callers
//    place as a complete encoding into the enclosing structure; reading and
//    encoding again gives the bytes read;
//  - a read-only subject identifier refuses Init, Assign and the setters
//    with EKqError 219 and is left as it was; an Init that fails changes
//    nothing;
//  - ReadFromLexem empties the object before reading, so a failed read
//    leaves it empty, never half of the old and half of the new.
// Certificates handed in are only read, never kept.
#pragma once

#include <memory>
#include <string>

#include "base/rtl_classes.h"
#include "base/rtl_datetime.h"
#include "base/rtl_types.h"
#include "pki/asn1/asn1_lexems.h"
#include "pki/cms/kq_cms_types.h"
#include "pki/x509/kq_algorithm_identifier.h"
#include "pki/x509/kq_distinguished_name.h"

namespace tavrin {

class TKqCertificate;

class TKqCMSSubjectIdentifier : public TObject {
 public:
  TAVRIN_CLASS(TKqCMSSubjectIdentifier, TObject)

  TKqCMSSubjectIdentifier() = default;
  TKqCMSSubjectIdentifier(const TKqCMSSubjectIdentifier&) = delete;
  TKqCMSSubjectIdentifier& operator=(const TKqCMSSubjectIdentifier&) = delete;

  // Type, issuer, serial number and key identifier (empty when the
  // certificate has none) from Certificate; Date stays. A null certificate
  // raises EKqError 2; a key-identifier type for a certificate without a
  // subject key identifier raises 243.
  void Init(TKqCMSSubjectIdentifierType IdentifierType, TKqCertificate* Certificate);
  // Issuer and serial number, whatever the certificate's extensions.
  void Init(TKqCertificate* Certificate) { Init(sitIssuerAndSerialNumber, Certificate); }
  // Type, issuer, serial number, key identifier and date of Source (a null
  // Source raises EKqError 2).
  void Assign(const TKqCMSSubjectIdentifier* Source);

  bool GetReadOnly() const noexcept { return ReadOnly; }
  void SetReadOnly(bool Value) noexcept { ReadOnly = Value; }
  // EKqError 219 while read-only.
  void CheckReadOnly() const;

  // Whether Certificate is the one this identifier names (a null one raises
  // EKqError 2). A type outside the enumeration raises a plain Exception.
  bool CheckCertificateMatching(TKqCertificate* Certificate) const;
  // Reads the CHOICE element Element (or its selected alternative) of a
  // parsed tree: "IssuerAndSerialNumber", "SubjectKeyIdentifier" or
  // "KeyId"; any other alternative raises EKqError 167, a null Element 2.
  // The read-only flag is not looked at: the owner calls this to fill it.
  void ReadFromLexem(TKqLexemInfo* Element);
  // The DER of the alternative of the type; Date is written only when it is
  // not 0, OtherKeyAttribute never.
  TBytes Encode() const;

  TKqCMSSubjectIdentifierType GetSubjectIdentifierType() const noexcept { return SubjectIdentifierType; }
  const TKqDistinguishedName& GetIssuer() const noexcept { return *Issuer; }
  const std::string& GetSerialNumber() const noexcept { return SerialNumber; }
  const std::string& GetSubjectKeyIdentifier() const noexcept { return SubjectKeyIdentifier; }
  // The date of a RecipientKeyIdentifier; 0 when it has none.
  TDateTime GetDate() const noexcept { return Date; }

  // The fields one at a time; each raises EKqError 219 while read-only. A
  // serial number is upper-case hex of the INTEGER's content octets, a key
  // identifier hex in either case.
  void SetSubjectIdentifierType(TKqCMSSubjectIdentifierType Value);
  void SetSerialNumber(const std::string& Value);
  void SetSubjectKeyIdentifier(const std::string& Value);
  void SetDate(TDateTime Value);

 private:
  TKqCMSSubjectIdentifierType SubjectIdentifierType = sitIssuerAndSerialNumber;
  std::unique_ptr<TKqDistinguishedName> Issuer = std::make_unique<TKqDistinguishedName>();
  std::string SerialNumber;
  std::string SubjectKeyIdentifier;
  TDateTime Date = 0;
  bool ReadOnly = false;
};

class TKqCMSOriginatorIdentifierOrKey : public TObject {
 public:
  TAVRIN_CLASS(TKqCMSOriginatorIdentifierOrKey, TObject)

  TKqCMSOriginatorIdentifierOrKey() = default;
  TKqCMSOriginatorIdentifierOrKey(const TKqCMSOriginatorIdentifierOrKey&) = delete;
  TKqCMSOriginatorIdentifierOrKey& operator=(const TKqCMSOriginatorIdentifierOrKey&) = delete;

  // Type, issuer, serial number and key identifier from Certificate (the
  // algorithm and public key stay). A null certificate or oitPublicKeyInfo,
  // which no certificate can fill, raises EKqError 2; oitSubjectKeyIdentifier
  // for a certificate without a subject key identifier raises 243.
  void Init(TKqCMSOriginatorIdentifierOrKeyType IdentifierType, TKqCertificate* Certificate);
  void Init(TKqCertificate* Certificate) { Init(oitIssuerAndSerialNumber, Certificate); }
  // All six fields of Source (a null Source raises EKqError 2).
  void Assign(const TKqCMSOriginatorIdentifierOrKey* Source);

  // Reads the "Originator" CHOICE (or its selected alternative):
  // "IssuerAndSerialNumber", "SubjectKeyIdentifier" or "PublicKey"; any
  // other alternative raises EKqError 167, a null Element 2.
  void ReadFromLexem(TKqLexemInfo* Element);
  // The DER of the alternative of the type.
  TBytes Encode() const;

  TKqCMSOriginatorIdentifierOrKeyType GetIdentifierType() const noexcept { return IdentifierType; }
  const TKqDistinguishedName& GetIssuer() const noexcept { return *Issuer; }
  const std::string& GetSerialNumber() const noexcept { return SerialNumber; }
  const std::string& GetSubjectKeyIdentifier() const noexcept { return SubjectKeyIdentifier; }
  // The algorithm of the originator's public key.
  const TKqASN1AlgorithmIdentifier& GetAlgorithm() const noexcept { return *Algorithm; }
  // The key bits, without the BIT STRING's unused-bits octet.
  const TBytes& GetPublicKey() const noexcept { return PublicKey; }

 private:
  TKqCMSOriginatorIdentifierOrKeyType IdentifierType = oitIssuerAndSerialNumber;
  std::unique_ptr<TKqDistinguishedName> Issuer = std::make_unique<TKqDistinguishedName>();
  std::string SerialNumber;
  std::string SubjectKeyIdentifier;
  std::unique_ptr<TKqASN1AlgorithmIdentifier> Algorithm = std::make_unique<TKqASN1AlgorithmIdentifier>();
  TBytes PublicKey;
};

}  // namespace tavrin

// Recipients of an enveloped message: TKqCMSRecipient (the certificate a
// caller encrypts for, and how the message will name it) and the recipient
// info family of the four kinds a message may carry: key transport, key
// agreement, key-encryption key and password, with their owning list.
// Only key-transport infos are made here to encrypt for; infos of the other
// kinds are read from messages, kept, copied and written back as they were.
// Invariants:
//  - RecipientInfoType is fixed by the class (ritUnknown in the base);
//  - Encode gives the DER of the info's CHOICE alternative, context tag
//    included for "kari" [1], "kekri" [2] and "pwri" [3] (all IMPLICIT, as
//    RFC 5652 writes them; the originator [0] and "ukm" [1] stay explicit);
//    reading an info and encoding it again gives the bytes read;
//  - ReadFromLexem takes one item of "RecipientInfos" and refuses an item
//    of another kind (EKqError 250) before changing anything.
// Certificates are never owned.
#pragma once

#include <memory>
#include <string>

#include "base/kq_collections.h"
#include "base/rtl_classes.h"
#include "base/rtl_datetime.h"
#include "base/rtl_types.h"
#include "pki/cms/kq_cms_identifiers.h"
#include "pki/cms/kq_cms_types.h"
#include "pki/x509/kq_algorithm_identifier.h"
#include "pki/x509/kq_persistent_list.h"

namespace tavrin {

class TKqCertificate;
class TKqLexemInfo;
class TKqCMSRecipientInfo;

class TKqCMSRecipient : public TObject {
 public:
  TAVRIN_CLASS(TKqCMSRecipient, TObject)

  // No certificate, sitIssuerAndSerialNumber.
  TKqCMSRecipient() = default;
  // Null certificates give EKqError 2.
  TKqCMSRecipient(TKqCMSSubjectIdentifierType IdentifierType, TKqCertificate* Certificate);
  explicit TKqCMSRecipient(TKqCertificate* Certificate);

  void SetRecipient(TKqCMSSubjectIdentifierType IdentifierType, TKqCertificate* Certificate);
  // The identifier type becomes sitIssuerAndSerialNumber.
  void SetCertificate(TKqCertificate* Certificate);

  TKqCertificate* GetCertificate() const noexcept { return Certificate; }
  TKqCMSSubjectIdentifierType GetIdentifierType() const noexcept { return IdentifierType; }

 private:
  TKqCertificate* Certificate = nullptr;
  TKqCMSSubjectIdentifierType IdentifierType = sitIssuerAndSerialNumber;
};

// The class reference of recipient infos: Create is the virtual
// constructor Clone goes through.
using TKqCMSRecipientInfoClass = TClassRef<TKqCMSRecipientInfo>;

class TKqCMSRecipientInfo : public TKqPersistent {
 public:
  TAVRIN_CLASS(TKqCMSRecipientInfo, TKqPersistent)

  TKqCMSRecipientInfo(const TKqCMSRecipientInfo&) = delete;
  TKqCMSRecipientInfo& operator=(const TKqCMSRecipientInfo&) = delete;

  virtual const TKqCMSRecipientInfoClass& GetClass() const = 0;
  // An info of the same class with equal fields.
  std::unique_ptr<TKqPersistent> Clone() const override;
  // Source must be a recipient info (else EKqError 6): the common fields,
  // then a subclass's own when Source is of its class.
  void Assign(const TKqPersistent* Source) override;
  // The base has none: EKqError 250.
  virtual int GetVersion() const;
  virtual void ReadFromLexem(TKqLexemInfo* Element) = 0;
  virtual TBytes Encode() const = 0;

  TKqCMSRecipientInfoType GetRecipientInfoType() const noexcept { return RecipientInfoType; }
  TKqASN1AlgorithmIdentifier& GetKeyEncryptionAlgorithm() const noexcept { return *KeyEncryptionAlgorithm; }
  const TBytes& GetEncryptedKey() const noexcept { return EncryptedKey; }
  void SetEncryptedKey(const TBytes& Key) { EncryptedKey = Key; }

 protected:
  explicit TKqCMSRecipientInfo(TKqCMSRecipientInfoType Type) noexcept : RecipientInfoType(Type) {}
  // The selected alternative of Element's "RecipientInfo" CHOICE, which must
  // be named Choice (EKqError 250 otherwise, 2 for no element).
  static TKqLexemInfo& Alternative(TKqLexemInfo* Element, const char* Choice);
  // Reads "KeyEncryptionAlgorithm" and "EncryptedKey" of an alternative.
  void ReadKeyFields(TKqLexemInfo& Alternative);
  // Writes "Version", "KeyEncryptionAlgorithm" and "EncryptedKey".
  void WriteCommonFields(TKqLexemInfo& Root) const;

 private:
  const TKqCMSRecipientInfoType RecipientInfoType;
  std::unique_ptr<TKqASN1AlgorithmIdentifier> KeyEncryptionAlgorithm = std::make_unique<TKqASN1AlgorithmIdentifier>();
  TBytes EncryptedKey;
};

// Declares the class reference of a concrete recipient info.
#define TAVRIN_CMS_RECIPIENT_INFO_CLASS(Name)                                   \
  TAVRIN_CLASS(Name, TKqCMSRecipientInfo)                                       \
  static const TKqCMSRecipientInfoClass& Class() {                              \
    return TKqCMSRecipientInfoClass::Of<Name>();                                \
  }                                                                             \
  const TKqCMSRecipientInfoClass& GetClass() const override { return Class(); }

class TKqCMSKeyTransRecipientInfo : public TKqCMSRecipientInfo {
 public:
  TAVRIN_CMS_RECIPIENT_INFO_CLASS(TKqCMSKeyTransRecipientInfo)

  TKqCMSKeyTransRecipientInfo() noexcept : TKqCMSRecipientInfo(ritKeyTransport) {}

  // The recipient's certificate named as it asks (EKqError 243 for a key
  // identifier the certificate lacks), rsaEncryption with NULL parameters,
  // the encrypted key given or empty. A null recipient gives EKqError 2.
  void Init(const TKqCMSRecipient* Recipient);
  void Init(const TKqCMSRecipient* Recipient, const TBytes& EncryptedKey);

  void Assign(const TKqPersistent* Source) override;
  // 0 by issuer and serial number, 2 by subject key identifier;
  // sitKeyIdentifier gives EKqError 249.
  int GetVersion() const override;
  void ReadFromLexem(TKqLexemInfo* Element) override;
  TBytes Encode() const override;

  TKqCMSSubjectIdentifier& GetRecipientIdentifier() const noexcept { return *RecipientIdentifier; }

 private:
  std::unique_ptr<TKqCMSSubjectIdentifier> RecipientIdentifier = std::make_unique<TKqCMSSubjectIdentifier>();
};

class TKqCMSKeyAgreeRecipientInfo : public TKqCMSRecipientInfo {
 public:
  TAVRIN_CMS_RECIPIENT_INFO_CLASS(TKqCMSKeyAgreeRecipientInfo)

  TKqCMSKeyAgreeRecipientInfo() noexcept : TKqCMSRecipientInfo(ritKeyAgreement) {}

  void Assign(const TKqPersistent* Source) override;
  int GetVersion() const override { return 3; }
  // More than one recipient encrypted key gives EKqError 167; with none,
  // RecipientKeyId and EncryptedKey stay empty.
  void ReadFromLexem(TKqLexemInfo* Element) override;
  // One recipient encrypted key; "Ukm" only when there is one.
  TBytes Encode() const override;

  TKqCMSSubjectIdentifier& GetRecipientKeyId() const noexcept { return *RecipientKeyId; }
  TKqCMSOriginatorIdentifierOrKey& GetOriginator() const noexcept { return *Originator; }
  const TBytes& GetUkm() const noexcept { return Ukm; }
  void SetUkm(const TBytes& Value) { Ukm = Value; }

 private:
  std::unique_ptr<TKqCMSSubjectIdentifier> RecipientKeyId = std::make_unique<TKqCMSSubjectIdentifier>();
  std::unique_ptr<TKqCMSOriginatorIdentifierOrKey> Originator = std::make_unique<TKqCMSOriginatorIdentifierOrKey>();
  TBytes Ukm;
};

class TKqCMSKEKRecipientInfo : public TKqCMSRecipientInfo {
 public:
  TAVRIN_CMS_RECIPIENT_INFO_CLASS(TKqCMSKEKRecipientInfo)

  TKqCMSKEKRecipientInfo() noexcept : TKqCMSRecipientInfo(ritKEK) {}

  void Assign(const TKqPersistent* Source) override;
  int GetVersion() const override { return 4; }
  // "OtherKeyAttribute" is not read.
  void ReadFromLexem(TKqLexemInfo* Element) override;
  // "Date" only when it is not 0.
  TBytes Encode() const override;

  const TBytes& GetKeyIdentifier() const noexcept { return KeyIdentifier; }
  void SetKeyIdentifier(const TBytes& Value) { KeyIdentifier = Value; }
  TDateTime GetDate() const noexcept { return Date; }
  void SetDate(TDateTime Value) noexcept { Date = Value; }

 private:
  TBytes KeyIdentifier;
  TDateTime Date = 0;
};

class TKqCMSPasswordRecipientInfo : public TKqCMSRecipientInfo {
 public:
  TAVRIN_CMS_RECIPIENT_INFO_CLASS(TKqCMSPasswordRecipientInfo)

  TKqCMSPasswordRecipientInfo() noexcept : TKqCMSRecipientInfo(ritPassword) {}

  void Assign(const TKqPersistent* Source) override;
  int GetVersion() const override { return 0; }
  // The key derivation algorithm is cleared when the message has none.
  void ReadFromLexem(TKqLexemInfo* Element) override;
  TBytes Encode() const override;

  TKqASN1AlgorithmIdentifier& GetKeyDerivationAlgorithm() const noexcept { return *KeyDerivationAlgorithm; }

 private:
  std::unique_ptr<TKqASN1AlgorithmIdentifier> KeyDerivationAlgorithm = std::make_unique<TKqASN1AlgorithmIdentifier>();
};

class TKqCMSRecipientInfos : public TKqTypedPersistentList<TKqCMSRecipientInfo> {
 public:
  TAVRIN_CLASS(TKqCMSRecipientInfos, TKqPersistentObjectList)

  TKqCMSRecipientInfo* GetItem(int Index) const { return Item(Index); }
  void SetItem(int Index, std::unique_ptr<TKqCMSRecipientInfo>&& Info) { SetTypedItem(Index, std::move(Info)); }
};

}  // namespace tavrin

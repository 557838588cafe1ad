// Recipient infos: reading one item of "RecipientInfos", writing each kind
// through its own template, versions, and copies through the virtual
// constructor.
#include "pki/cms/kq_cms_recipient_info.h"

#include "base/ascii.h"
#include "base/kq_errors.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_lexems.h"
#include "pki/asn1/asn1_templates.h"

namespace tavrin {

namespace {

// An absent optional element reads as empty bytes, the same value for which the key agreement
// Encode leaves "Ukm" out, so absence survives reading and writing back.
TBytes OptionalBytes(const TKqLexemInfo* Element) { return Element->GetIsNull() ? TBytes() : Element->GetAsBytes(); }

}  // namespace

// ---------------------------------------------------------------------------
// TKqCMSRecipient

TKqCMSRecipient::TKqCMSRecipient(TKqCMSSubjectIdentifierType IdentifierType, TKqCertificate* Certificate) {
  SetRecipient(IdentifierType, Certificate);
}

TKqCMSRecipient::TKqCMSRecipient(TKqCertificate* Certificate) { SetCertificate(Certificate); }

// The constructors that take a certificate and SetCertificate all come through here, so the null
// check covers each of them. It runs before either field is stored: a refused call leaves the
// earlier certificate and identifier type in place. Only the pointer is kept, so the certificate
// must outlive its use here.
void TKqCMSRecipient::SetRecipient(TKqCMSSubjectIdentifierType Type, TKqCertificate* Value) {
  if (!Value) throw EKqError(seInvalidInputArgs);
  Certificate = Value;
  IdentifierType = Type;
}

void TKqCMSRecipient::SetCertificate(TKqCertificate* Value) { SetRecipient(sitIssuerAndSerialNumber, Value); }

// ---------------------------------------------------------------------------
// TKqCMSRecipientInfo

std::unique_ptr<TKqPersistent> TKqCMSRecipientInfo::Clone() const {
  // GetClass is virtual, so Create makes an object of the real class, whose constructor fixes the
  // type. The virtual Assign then copies the common fields and the subclass's own, since both
  // objects are of one class.
  std::unique_ptr<TKqCMSRecipientInfo> copy = GetClass().Create();
  copy->Assign(this);
  return copy;
}

void TKqCMSRecipientInfo::Assign(const TKqPersistent* Source) {
  // The subclass overrides call this method first and then use Source without a null check of
  // their own. They depend on the error raised here for a null or foreign source.
  if (!Source || !Source->InheritsFrom(TKqCMSRecipientInfo::StaticClassInfo())) RaiseAssignError(this, Source);
  if (Source == this) return;
  const auto* src = static_cast<const TKqCMSRecipientInfo*>(Source);
  // The type belongs to the class; an info of another kind gives only the
  // fields every kind has.
  KeyEncryptionAlgorithm->Assign(src->KeyEncryptionAlgorithm.get());
  EncryptedKey = src->EncryptedKey;
}

// WriteCommonFields calls this through the virtual table, so a kind that uses it must override
// GetVersion or its Encode fails.
int TKqCMSRecipientInfo::GetVersion() const { throw EKqError(seInvalidRecipientInfo); }

TKqLexemInfo& TKqCMSRecipientInfo::Alternative(TKqLexemInfo* Element, const char* Choice) {
  if (!Element) throw EKqError(seInvalidInputArgs);
  // The "RecipientInfo" element is a CHOICE, and the kind is known from the name of the
  // alternative actually present. Each ReadFromLexem calls this before it touches a member, which
  // is why an item of another kind leaves the info unchanged.
  TKqLexemInfo* alternative = Element->FindLexem("RecipientInfo")->GetActualLexem();
  if (!SameTextAscii(alternative->Name, Choice)) throw EKqError(seInvalidRecipientInfo);
  return *alternative;
}

// Serves the kinds that hold the encrypted key directly in their alternative. Key agreement keeps
// it one level deeper, inside an item of "RecipientEncryptedKeys", and reads it itself.
void TKqCMSRecipientInfo::ReadKeyFields(TKqLexemInfo& Alt) {
  KeyEncryptionAlgorithm->ReadFromLexem(*Alt.FindLexem("KeyEncryptionAlgorithm"));
  EncryptedKey = Alt.FindLexem("EncryptedKey")->GetAsBytes();
}

void TKqCMSRecipientInfo::WriteCommonFields(TKqLexemInfo& Root) const {
  Root.FindLexem("Version")->SetAsInteger(GetVersion());
  KeyEncryptionAlgorithm->WriteToLexem(*Root.FindLexem("KeyEncryptionAlgorithm"));
  Root.FindLexem("EncryptedKey")->SetAsBytes(EncryptedKey);
}

// ---------------------------------------------------------------------------
// Key transport

void TKqCMSKeyTransRecipientInfo::Init(const TKqCMSRecipient* Recipient) { Init(Recipient, TBytes()); }

void TKqCMSKeyTransRecipientInfo::Init(const TKqCMSRecipient* Recipient, const TBytes& Key) {
  if (!Recipient) throw EKqError(seInvalidInputArgs);
  // The identifier goes first because this step can fail, for instance when the certificate has no
  // key identifier. The algorithm and the encrypted key are then still the old ones.
  RecipientIdentifier->Init(Recipient->GetIdentifierType(), Recipient->GetCertificate());
  GetKeyEncryptionAlgorithm().SetRSAEncryption();
  SetEncryptedKey(Key);
}

void TKqCMSKeyTransRecipientInfo::Assign(const TKqPersistent* Source) {
  TKqCMSRecipientInfo::Assign(Source);
  // A source of another kind has no identifier of this form to give, so the present one stays
  // while the common fields have already been replaced.
  if (Source->InheritsFrom(StaticClassInfo()) && Source != this)
    RecipientIdentifier->Assign(static_cast<const TKqCMSKeyTransRecipientInfo*>(Source)->RecipientIdentifier.get());
}

int TKqCMSKeyTransRecipientInfo::GetVersion() const {
  // The version is derived from the identifier each time and not stored from a message. After Init
  // with sitSubjectKeyIdentifier, for example, Encode writes 2; switching the identifier to issuer
  // and serial number makes it 0.
  switch (RecipientIdentifier->GetSubjectIdentifierType()) {
    case sitIssuerAndSerialNumber:
      return 0;
    case sitSubjectKeyIdentifier:
      return 2;
    case sitKeyIdentifier:
      break;
  }
  throw EKqError(seInvalidIdentifierType);
}

void TKqCMSKeyTransRecipientInfo::ReadFromLexem(TKqLexemInfo* Element) {
  TKqLexemInfo& alt = Alternative(Element, "ktri");
  RecipientIdentifier->ReadFromLexem(alt.FindLexem("RecipientIdentifier"));
  ReadKeyFields(alt);
}

TBytes TKqCMSKeyTransRecipientInfo::Encode() const {
  TKqASN1Compiler c;
  c.Compile(asn1_KEY_TRANS_RECIPIENT_INFO_DESC);
  TKqLexemInfo& root = *c.GetRoot();
  // The version is worked out in this call, so an unsupported identifier type stops the encoding
  // here, before any bytes are built.
  WriteCommonFields(root);
  // The identifier encodes itself, and its finished DER is put into the template as a whole.
  root.FindLexem("RecipientIdentifier")->SetEncodedData(RecipientIdentifier->Encode());
  return c.Build();
}

// ---------------------------------------------------------------------------
// Key agreement

void TKqCMSKeyAgreeRecipientInfo::Assign(const TKqPersistent* Source) {
  TKqCMSRecipientInfo::Assign(Source);
  if (!Source->InheritsFrom(StaticClassInfo()) || Source == this) return;
  const auto* src = static_cast<const TKqCMSKeyAgreeRecipientInfo*>(Source);
  RecipientKeyId->Assign(src->RecipientKeyId.get());
  Originator->Assign(src->Originator.get());
  Ukm = src->Ukm;
}

void TKqCMSKeyAgreeRecipientInfo::ReadFromLexem(TKqLexemInfo* Element) {
  TKqLexemInfo& alt = Alternative(Element, "kari");
  TKqLexemInfo* keys = alt.FindLexem("RecipientEncryptedKeys");
  // Checked before the first member is assigned, so a message with two or more keys is refused
  // with the info as it was.
  if (keys->GetItemCount() > 1) throw EKqError(seWrongDataFormat);
  Originator->ReadFromLexem(alt.FindLexem("Originator"));
  Ukm = OptionalBytes(alt.FindLexem("Ukm"));
  GetKeyEncryptionAlgorithm().ReadFromLexem(*alt.FindLexem("KeyEncryptionAlgorithm"));
  if (keys->GetItemCount() == 1) {
    TKqLexemInfo* key = keys->GetItem(0);
    RecipientKeyId->ReadFromLexem(key->FindLexem("Rid"));
    SetEncryptedKey(key->FindLexem("EncryptedKey")->GetAsBytes());
  } else {
    // With no key in the message, the values of an earlier read or Assign must go, or the info
    // would pair this message's originator with another one's recipient and key.
    TKqCMSSubjectIdentifier empty;
    RecipientKeyId->Assign(&empty);
    SetEncryptedKey(TBytes());
  }
}

TBytes TKqCMSKeyAgreeRecipientInfo::Encode() const {
  TKqASN1Compiler c;
  c.Compile(asn1_KEY_AGREE_RECIPIENT_INFO_DESC);
  TKqLexemInfo& root = *c.GetRoot();
  // The common fields are written one by one because this template has no "EncryptedKey" at the
  // top level, which WriteCommonFields would look for.
  root.FindLexem("Version")->SetAsInteger(GetVersion());
  root.FindLexem("Originator")->SetEncodedData(Originator->Encode());
  // An absent ukm stays absent: writing an empty one would change a
  // message read from a sender that sent none.
  if (!Ukm.empty()) root.FindLexem("Ukm")->SetAsBytes(Ukm);
  GetKeyEncryptionAlgorithm().WriteToLexem(*root.FindLexem("KeyEncryptionAlgorithm"));
  TKqLexemInfo* keys = root.FindLexem("RecipientEncryptedKeys");
  // The list item has to exist before its "Rid" and "EncryptedKey" can be looked up and filled.
  keys->SetItemCount(1);
  TKqLexemInfo* key = keys->GetItem(0);
  key->FindLexem("Rid")->SetEncodedData(RecipientKeyId->Encode());
  key->FindLexem("EncryptedKey")->SetAsBytes(GetEncryptedKey());
  return c.Build();
}

// ---------------------------------------------------------------------------
// Key-encryption key

void TKqCMSKEKRecipientInfo::Assign(const TKqPersistent* Source) {
  TKqCMSRecipientInfo::Assign(Source);
  if (!Source->InheritsFrom(StaticClassInfo()) || Source == this) return;
  const auto* src = static_cast<const TKqCMSKEKRecipientInfo*>(Source);
  KeyIdentifier = src->KeyIdentifier;
  Date = src->Date;
}

void TKqCMSKEKRecipientInfo::ReadFromLexem(TKqLexemInfo* Element) {
  TKqLexemInfo& alt = Alternative(Element, "kekri");
  TKqLexemInfo* identifier = alt.FindLexem("KEKIdentifier");
  KeyIdentifier = identifier->FindLexem("KeyIdentifier")->GetAsBytes();
  const TKqLexemInfo* date = identifier->FindLexem("Date");
  // 0 stands for "no date". Encode tests for the same value, so an info read without a date is
  // written without one, and a date left from an earlier read is overwritten.
  Date = date->GetIsNull() ? 0 : date->GetAsDateTime();
  ReadKeyFields(alt);
}

TBytes TKqCMSKEKRecipientInfo::Encode() const {
  TKqASN1Compiler c;
  c.Compile(asn1_KEK_RECIPIENT_INFO_DESC);
  TKqLexemInfo& root = *c.GetRoot();
  WriteCommonFields(root);
  TKqLexemInfo* identifier = root.FindLexem("KEKIdentifier");
  identifier->FindLexem("KeyIdentifier")->SetAsBytes(KeyIdentifier);
  if (Date != 0) identifier->FindLexem("Date")->SetAsDateTime(Date);
  return c.Build();
}

// ---------------------------------------------------------------------------
// Password

void TKqCMSPasswordRecipientInfo::Assign(const TKqPersistent* Source) {
  TKqCMSRecipientInfo::Assign(Source);
  if (!Source->InheritsFrom(StaticClassInfo()) || Source == this) return;
  KeyDerivationAlgorithm->Assign(static_cast<const TKqCMSPasswordRecipientInfo*>(Source)->KeyDerivationAlgorithm.get());
}

void TKqCMSPasswordRecipientInfo::ReadFromLexem(TKqLexemInfo* Element) {
  TKqLexemInfo& alt = Alternative(Element, "pwri");
  TKqLexemInfo* derivation = alt.FindLexem("KeyDerivationAlgorithm");
  // Clearing matters when the info is reused: an algorithm kept from an earlier message would
  // otherwise be written out by Encode as if this one had carried it.
  if (derivation->GetIsNull())
    KeyDerivationAlgorithm->Clear();
  else
    KeyDerivationAlgorithm->ReadFromLexem(*derivation);
  ReadKeyFields(alt);
}

TBytes TKqCMSPasswordRecipientInfo::Encode() const {
  TKqASN1Compiler c;
  c.Compile(asn1_PASSWORD_RECIPIENT_INFO_DESC);
  TKqLexemInfo& root = *c.GetRoot();
  WriteCommonFields(root);
  // An empty object identifier marks the algorithm as absent, the state ReadFromLexem leaves
  // through Clear, and the optional element is then omitted.
  if (!KeyDerivationAlgorithm->GetAlgorithm().GetValue().empty())
    KeyDerivationAlgorithm->WriteToLexem(*root.FindLexem("KeyDerivationAlgorithm"));
  return c.Build();
}

}  // namespace tavrin

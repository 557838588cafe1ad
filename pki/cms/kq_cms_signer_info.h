// The signers of signed data. TKqCMSSignerInfo is what a caller fills to
// describe one signer: the certificate, the digest and signature
// algorithms, the attributes to sign and which standard attributes are added
// without being asked for. TKqCMSSignature is the signer info of one
// message: it also holds the content (bytes, or a range of a caller's
// stream) and the signature value, and signs, verifies, reads and writes a
// SignerInfo. TKqCMSSignatures is their owning list.
// Invariants:
//  - a read-only signer info refuses its setters with EKqError 219, and so
//    do its DigestAlgorithm, Sid and SignatureAlgorithm; the attribute lists
//    and the attribute accessors are not locked;
//  - a TKqCMSSignature is read-only from its construction on; Clone gives a
//    read-only copy and ReadFromLexem restores the flag on every path;
//  - certificates, the certificate list and content streams are never
//    owned: their owners keep them alive while a signer info refers to them;
//  - signing and verifying never change the certificate or its key (RSASSA-
//    PSS settings of a signature are passed to the key for that one call);
//  - Verify passes only when the signature holds under the certificate's key
//    and the content is there; with signed attributes their message digest
//    must also equal the content's digest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/kq_base_utils.h"
#include "base/kq_collections.h"
#include "base/rtl_classes.h"
#include "base/rtl_datetime.h"
#include "base/rtl_stream.h"
#include "base/rtl_types.h"
#include "pki/asn1/asn1_lexems.h"
#include "pki/cms/kq_cms_attributes.h"
#include "pki/cms/kq_cms_identifiers.h"
#include "pki/cms/kq_cms_types.h"
#include "pki/x509/kq_algorithm_identifier.h"
#include "pki/x509/kq_padding_mode.h"
#include "pki/x509/kq_persistent_list.h"
#include "pki/x509/kq_rsa_params.h"

namespace tavrin {

class TKqCertificate;
template <class TCertificateItem>
class TKqCertificateListOf;
using TKqCertificateList = TKqCertificateListOf<TKqCertificate>;

class TKqCMSSignerInfo : public TKqPersistent {
 public:
  TAVRIN_CLASS(TKqCMSSignerInfo, TKqPersistent)

  // SHA-256 without parameters, rsaEncryption with NULL, no certificate,
  // content type, message digest and signing time included.
  TKqCMSSignerInfo();
  // The same, with Certificate and a Sid of SidType made from it (a null
  // certificate raises EKqError 2, a key-identifier type for a certificate
  // without a subject key identifier 243).
  TKqCMSSignerInfo(TKqCMSSubjectIdentifierType SidType, TKqCertificate* Certificate);
  // Issuer and serial number.
  explicit TKqCMSSignerInfo(TKqCertificate* Certificate);
  TKqCMSSignerInfo(const TKqCMSSignerInfo&) = delete;
  TKqCMSSignerInfo& operator=(const TKqCMSSignerInfo&) = delete;
  ~TKqCMSSignerInfo() override;

  // A new TKqCMSSignerInfo assigned from this one.
  std::unique_ptr<TKqPersistent> Clone() const override;
  // Digest algorithm, Sid, both attribute lists, signature algorithm,
  // certificate, included attributes and S/MIME capabilities of another
  // signer info (any other class raises EKqError 6); the certificate list
  // is not copied. A read-only destination refuses with 219, unchanged.
  void Assign(const TKqPersistent* Source) override;

  bool GetReadOnly() const noexcept { return ReadOnly; }
  // The flag of the signer info and of its three identifier objects.
  virtual void SetReadOnly(bool Value);
  // EKqError 219 while read-only.
  void CheckReadOnly() const;

  TKqCertificate* GetCertificate() const noexcept { return Certificate; }
  // Certificate := Certificate; a certificate also sets Sid to its issuer
  // and serial number.
  void SetCertificate(TKqCertificate* Value);
  // The certificates a read signature's signer is looked up in; set by the
  // reader of a message, even on a read-only signature.
  TKqCertificateList* GetCertificateList() const noexcept { return CertificateList; }
  void SetCertificateList(TKqCertificateList* Value) noexcept { CertificateList = Value; }

  const TKqASN1AlgorithmIdentifier& GetDigestAlgorithmIdentifier() const noexcept { return *DigestAlgorithm; }
  const TKqASN1AlgorithmIdentifier& GetSignatureAlgorithmIdentifier() const noexcept { return *SignatureAlgorithm; }
  const TKqCMSSubjectIdentifier& GetSid() const noexcept { return *Sid; }
  // Copies of the identifiers (null raises EKqError 6 for the algorithms, 2
  // for the Sid).
  void SetDigestAlgorithmIdentifier(const TKqASN1AlgorithmIdentifier* Identifier);
  void SetSignatureAlgorithmIdentifier(const TKqASN1AlgorithmIdentifier* Identifier);
  void SetSid(const TKqCMSSubjectIdentifier* Identifier);

  TKqCMSSignedAttributes& GetSignedAttributes() noexcept { return *SignedAttributes; }
  const TKqCMSSignedAttributes& GetSignedAttributes() const noexcept { return *SignedAttributes; }
  TKqCMSUnsignedAttributes& GetUnsignedAttributes() noexcept { return *UnsignedAttributes; }
  const TKqCMSUnsignedAttributes& GetUnsignedAttributes() const noexcept { return *UnsignedAttributes; }
  const TKqCMSSMIMEAttributes& GetSMIMEAttributes() const noexcept { return *SMIMEAttributes; }

  // The hash of the digest algorithm's OID (the algorithm factory's errors,
  // EKqError 18 for an unknown or empty one). Setting it changes the OID
  // only.
  TKqHashAlgorithm GetHashAlgorithm() const;
  void SetHashAlgorithm(TKqHashAlgorithm Value);
  // The same for the signature algorithm (EKqError 19 when unknown).
  TKqSignatureAlgorithm GetSignatureAlgorithm() const;
  void SetSignatureAlgorithm(TKqSignatureAlgorithm Value);
  // 1 for an issuer-and-serial Sid, 3 for a subject key identifier, else
  // EKqError 249.
  int GetVersion() const;

  // The digest of Bytes with GetHashAlgorithm's hash.
  TBytes ComputeDigest(const TBytes& Bytes) const;
  // The digest of Count bytes from Stream's position, or of the whole
  // stream from position 0 when Count is 0 or less; read in pieces of at
  // most 65,536 bytes (a stream that ends early raises its error). A null
  // stream raises EKqError 2.
  TBytes ComputeDigest(TStream* Stream, int64_t Count) const;
  // Compares the message-digest attribute with the digest of the data: no
  // stored digest raises EKqError 258, a different one 259.
  void VerifyMessageDigest(const TBytes& Bytes) const;
  void VerifyMessageDigest(TStream* Stream, int64_t Count) const;

  TKqCMSIncludedAttributes GetIncludedAttributes() const noexcept { return IncludedAttributes; }
  // Stores the set and adds or removes the standard attributes whose
  // membership changed (the signing time then is now, in UTC).
  void SetIncludedAttributes(TKqCMSIncludedAttributes Value);
  // The first signed attribute of exactly that OID text, or null.
  TKqPKCS7Attribute* FindSignedAttribute(const std::string& OID) const;

  // The standard signed attributes, one value each. Setting an empty OID,
  // empty bytes or time 0 removes the attribute and its member of
  // IncludedAttributes; anything else includes the member and replaces the
  // attribute's values (a new attribute goes at the end). The getters give
  // the first value, or empty / 0.
  std::string GetContentTypeAttribute() const;
  void SetContentTypeAttribute(const std::string& OID);
  TBytes GetMessageDigestAttribute() const;
  void SetMessageDigestAttribute(const TBytes& Digest);
  TDateTime GetSigningTimeAttribute() const;
  // Seconds precision, written as UTCTime (years 1950 to 2049).
  void SetSigningTimeAttribute(TDateTime Time);

 protected:
  std::unique_ptr<TKqASN1AlgorithmIdentifier> DigestAlgorithm;
  std::unique_ptr<TKqCMSSubjectIdentifier> Sid;
  std::unique_ptr<TKqCMSSignedAttributes> SignedAttributes;
  std::unique_ptr<TKqCMSUnsignedAttributes> UnsignedAttributes;
  std::unique_ptr<TKqASN1AlgorithmIdentifier> SignatureAlgorithm;
  TKqCertificate* Certificate = nullptr;
  TKqCertificateList* CertificateList = nullptr;
  TKqCMSIncludedAttributes IncludedAttributes{ciaContentType, ciaMessageDigest, ciaSigningTime};
  std::unique_ptr<TKqCMSSMIMEAttributes> SMIMEAttributes;
  bool ReadOnly = false;

  // Includes Member, then empties the attribute of OID or appends a new one.
  TKqPKCS7Attribute& ResetStandardAttribute(const char* OID, TKqCMSIncludedAttribute Member);
  // Excludes Member and deletes the attribute of OID when there is one.
  void RemoveStandardAttribute(const char* OID, TKqCMSIncludedAttribute Member);
  // Compares Digest with the stored message digest (258, 259).
  void CompareMessageDigest(const TBytes& Digest) const;

 private:
  // The first value of the attribute of OID, or null.
  const TKqASN1Attribute* FirstValue(const char* OID) const;
};

// How a signature is made or checked: the hash, the padding and, for
// RSASSA-PSS, the settings of this signature.
struct TKqCMSSignatureScheme {
  TKqHashAlgorithm Hash = haNone;
  TKqPaddingMode Padding = pmPKCS1;
  std::unique_ptr<TKqPSSParams> PSS = std::make_unique<TKqPSSParams>();
};

class TKqCMSSignature : public TKqCMSSignerInfo {
 public:
  TAVRIN_CLASS(TKqCMSSignature, TKqCMSSignerInfo)

  // Read-only from here on.
  TKqCMSSignature();

  // A read-only copy: unlocked, assigned, locked again.
  std::unique_ptr<TKqPersistent> Clone() const override;
  // The signer info part, and from another signature also its content and
  // signature value.
  void Assign(const TKqPersistent* Source) override;

  // The content the signature covers: bytes, or Count bytes of Stream from
  // Position. Either form replaces the other; the message reader gives
  // content to read-only signatures too.
  void SetContent(const TBytes& Bytes);
  void SetContentStream(TStream* Stream, int64_t Position, int64_t Count);
  void ClearContent();
  const TBytes& GetContent() const noexcept { return Content; }
  const TKqStreamInfo& GetContentStream() const noexcept { return ContentStream; }

  // The certificate a verification uses, in place of the one the reader
  // found; the Sid stays as read. Allowed on a read-only signature.
  void ReplaceCertificate(TKqCertificate* Value) noexcept { Certificate = Value; }

  const TBytes& GetSignature() const noexcept { return Signature; }
  // EKqError 219 while read-only.
  void SetSignature(const TBytes& Value);

  // The digest the signature covers: of the content when ContentOnly or
  // without signed attributes (no content raises EKqError 247), else of the
  // signed attributes' encoding with its first byte made the SET OF tag.
  TBytes ComputeSignatureDigest(bool ContentOnly) const;
  // Hash, padding and PSS settings for the certificate's key (a certificate
  // must be set: EKqError 178): RSASSA-PSS takes the parameters of the
  // signature algorithm, or the key's own settings when it has none; other
  // algorithms the hash they name, or the digest algorithm's.
  TKqCMSSignatureScheme GetHashAndPadding() const;
  // Adds the included standard attributes that are missing (content type
  // id-data, the content's digest, now in UTC) and deletes the others.
  void PrepareSignedAttributes();
  // Signs the content (EKqError 219 while read-only, 178 without
  // certificate, 255 for a key other than EC below 1024 bits).
  void Sign();
  // Raises unless the signature holds: 178 without certificate, 248 without
  // signature value, 247 without content, 258 / 259 when signed attributes
  // lack the content's digest or hold another one, 257 when the key rejects
  // the signature.
  void Verify() const;
  // Reads one SignerInfo element (an item of "SignerInfos"), then looks its
  // certificate up in CertificateList when one is set.
  void ReadFromLexem(TKqLexemInfo* Element);
  // The DER of the SignerInfo.
  TBytes Encode() const;

 private:
  TBytes Content;
  TKqStreamInfo ContentStream;
  TBytes Signature;
};

class TKqCMSSignatures : public TKqTypedPersistentList<TKqCMSSignature> {
 public:
  TAVRIN_CLASS(TKqCMSSignatures, TKqPersistentObjectList)

  TKqCMSSignature* GetItem(int Index) const { return Item(Index); }
  void SetItem(int Index, std::unique_ptr<TKqCMSSignature>&& Signature) { SetTypedItem(Index, std::move(Signature)); }
};

}  // namespace tavrin

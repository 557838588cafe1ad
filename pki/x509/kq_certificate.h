// TKqCertificate: one X.509 certificate (versions 1 to 3) held as a storage
// item. It keeps the DER bytes as last set, parses them once into an element
// tree and builds what callers ask for (names, extensions, signature
// algorithm, public key) from that tree on first use. TKqCertificateList,
// the storage's list of certificates ("crt"), is declared with the other
// typed lists in pki/storage/kq_storage_lists.h.
// Invariants:
//  - the parsed tree exists exactly while the certificate is Ready; every
//    lazy member is built from it and released with it (FreeData);
//  - the raw bytes survive FreeData, so a rejected import keeps what was
//    offered;
//  - the key may gain the private part that matches the certificate's public
//    key and nothing else: any other change is undone (KeyChanged);
//  - checking a signature writes nothing onto the issuer or its key, and
//    checking a certificate against its issuer (VerifyWithIssuer, defined
//    with the chain check in kq_certificate_chain.cpp) writes nothing onto
//    either: what a revocation check finds stays in that check, so
//    connections may share certificates while they verify.
// Locks: the tree, being read through one stream, is touched only under the
// item lock, as is every lazy construction. A signature check gathers what it
// needs under the certificate's lock and verifies under the issuer key's.
// Objects handed out (names, extensions, key) live until the data is
// released; callers must not release it while they use them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "base/rtl_classes.h"
#include "base/rtl_datetime.h"
#include "base/rtl_stream.h"
#include "base/rtl_types.h"
#include "pki/keys/kq_key.h"
#include "pki/storage/kq_storage_item.h"
#include "pki/storage/kq_storage_lists.h"
#include "pki/x509/kq_algorithm_identifier.h"
#include "pki/x509/kq_certificate_status.h"
#include "pki/x509/kq_distinguished_name.h"
#include "pki/x509/kq_extensions.h"
#include "pki/x509/kq_padding_mode.h"

namespace tavrin {

class TKqASN1Compiler;
class TKqCertCRLDistributionPointsExtension;

enum TKqCertificateEncoding : uint8_t {
  cfCER,  // the DER bytes
  cfPEM,  // Base64 text between marker lines
};

// The framing certificates and revocation lists share. ReadPEMOrDER takes,
// from the stream's position, the first PEM block of the first of Labels
// found (Base64-decoded; the stream then stands just behind its end marker,
// so several items read in turn), or else the rest of the stream as DER
// (Label empty). A BEGIN line without its END raises EKqError 236.
// WritePEMOrDER writes Der as it is, or as a "-----BEGIN <Label>-----"
// block of 64-character lines, each ended by LF, through Item's line buffer.
TBytes ReadPEMOrDER(TStream& Stream, std::initializer_list<const char*> Labels, std::string& Label);
void WritePEMOrDER(TKqStorageItem& Item, TStream& Stream, const TBytes& Der, TKqCertificateEncoding Encoding,
                   const std::string& Label);

// Called with the context handle when it is replaced or the data released.
using TKqCertificateContextRelease = TMethod<void(void* Context)>;

class TKqCertificate : public TKqStorageItem, public IKqKeyDependent {
 public:
  TAVRIN_STORAGE_ITEM_CLASS(TKqCertificate, TKqStorageItem)

  // Not Ready; with a list, the list owns the certificate.
  explicit TKqCertificate(TKqStorageList* List = nullptr);
  ~TKqCertificate() override;

  // --- Storage item ---------------------------------------------------------
  // Source must be a TKqCertificate (EKqError 5): its DER bytes are loaded
  // and its Ready flag taken.
  void AssignItem(const TKqStorageItem* Source) override;
  // Under the item lock: the context is released, every parsed and lazy
  // member freed, the self-signed state forgotten. The raw bytes stay.
  void FreeData() override;
  // Same DER bytes, and both keys agree on holding a private part.
  bool Equals(TKqStorageItem* Item) override;

  // --- Loading and saving ---------------------------------------------------
  // Releases the previous data, keeps the context pair and a copy of Data,
  // and parses it: empty or unparsable bytes raise EKqError 210 and leave
  // the certificate not Ready (the raw bytes keep what was offered).
  void SetRawData(void* Context, TKqCertificateContextRelease ContextRelease, const TBytes& Data);
  // Releases the old handle through the old method (when both are set) and
  // keeps the new pair.
  void SetContext(void* Context, TKqCertificateContextRelease ContextRelease);
  void* GetContext() const;
  // The DER bytes as stored; no readiness check.
  TBytes GetRawData() const;
  // PEM ("CERTIFICATE", "X509 CERTIFICATE", then "TRUSTED CERTIFICATE") or
  // DER from the stream's position. After a PEM block the stream stands
  // just behind its end marker, so several certificates read in turn; DER
  // takes the rest of the stream. Saved to its storage afterwards.
  void ImportFromStream(TStream& Stream);
  // The password is accepted and not used: certificates are not encrypted.
  void ImportFromFile(const std::string& FileName, const std::string& Password = std::string());
  // A certificate that is not Ready raises EKqError 179 (nothing is
  // loaded). PEM goes in 64-character lines, each ended by LF.
  void ExportToStream(TStream& Stream, TKqCertificateEncoding Encoding);
  void ExportToFile(const std::string& FileName, TKqCertificateEncoding Encoding);

  // --- Content (each makes the certificate Ready first) -------------------
  TKqDistinguishedName* GetIssuerName();
  TKqDistinguishedName* GetSubjectName();
  // The common name, else the organizational unit, else the organization,
  // else the e-mail address, else the first attribute; empty for a name
  // without attributes.
  std::string GetIssuerDisplayName();
  std::string GetSubjectDisplayName();
  // The UTC times written in the certificate, unconverted.
  TDateTime GetNotBefore();
  TDateTime GetNotAfter();
  // The INTEGER's content octets in upper-case hexadecimal, a leading zero
  // octet included.
  std::string GetSerialNumber();
  // 1 to 3 (1 when the version is absent).
  int GetVersion();
  TKqSignatureAlgorithmIdentifier* GetSignatureAlgorithm();
  // The signature bits without the unused-bits octet.
  TBytes GetSignatureValue();
  // Empty for a certificate without extensions.
  TKqExtensions* GetExtensions();
  // The first CRL distribution points extension, or null; for revocation
  // checking.
  TKqCertCRLDistributionPointsExtension* GetCRLDistributionPoints();
  // Lower-case hexadecimal of the first subject key identifier, else empty.
  std::string GetSubjectKeyIdentifier();
  // The public key from SubjectPublicKeyInfo (RSA, RSASSA-PSS, DSA, EC,
  // X25519, Ed25519; another algorithm raises EKqError 15). A key that
  // failed to build is built again on the next call.
  TKqKey* GetKey();
  // Whether the key is an RSASSA-PSS key (RFC 4055): an RSA key that makes
  // PSS signatures only.
  bool GetKeyIsRSASSAPSS();
  // Whether the key allows a signature of Used: any key but an RSASSA-PSS
  // one does; that one needs PSS, and when its parameters restrict it, the
  // same hash and mask function and a salt no shorter than theirs.
  bool KeyAllowsSignature(TKqPaddingMode Padding, const TKqPSSParams* Used);
  // The kind of signature the key makes (sktNone for an X25519 key).
  TKqSignatureKeyType GetKeySignatureType();
  // Issuer and subject names equal and the certificate's signature holds
  // under its own key; computed once, any failure counting as false.
  bool GetIsSelfSigned();
  // Issuer and subject names equal (the signature unchecked): such a
  // certificate does not lengthen a path for path length limits.
  bool GetIsSelfIssued() { return GetIssuerName()->Equals(GetSubjectName()); }
  // Whether Issuer's key (Issuer must be given: EKqError 2) signed this
  // certificate, with the hash, padding and RSASSA-PSS settings of this
  // certificate's signature algorithm for this check alone.
  bool VerifySignature(TKqCertificate* Issuer);
  // Adds to Status what is wrong with this certificate as issued by Issuer
  // (null: the last certificate of a chain): validity against now (UTC),
  // names, the issuer's basic constraints, key usage and policies, the
  // strength of the signature algorithm, the signature, revocation through
  // the lists OnObtainCRL gives (unset: no revocation checking) and critical
  // extensions nobody here understands. Never removes a bit; problems are
  // bits, while certificates or extensions that do not decode raise.
  void VerifyWithIssuer(const TKqObtainCRLEvent& OnObtainCRL, TKqCertificate* Issuer, TKqCertificateStatusSet& Status);
  // Whether Issuer's key (Issuer must be given: EKqError 2) made the
  // signature of a signed structure Owner holds: the encoding of
  // SignedElement in Tree and the bits of its "SignatureValue", read under
  // Owner's lock, checked the way Algorithm names (hash, padding and
  // RSASSA-PSS settings for this check alone; DSA signatures in their X.509
  // form). A signature algorithm of another key kind than Issuer's answers
  // false. Certificates and revocation lists check their signatures here.
  static bool VerifySignedBy(TKqCertificate* Issuer, TKqStorageItem& Owner,
                             const std::unique_ptr<TKqASN1Compiler>& Tree, const char* SignedElement,
                             const TKqSignatureAlgorithmIdentifier& Algorithm);
  // The display-name rule of GetIssuerDisplayName, for any name.
  static std::string DisplayNameOf(const TKqDistinguishedName& Name);

  // --- Operations of the certificate's key ----------------------------------
  void Sign(TBytes& Signature, const TBytes& Data, TKqHashAlgorithm HashAlgorithm, TKqPaddingMode Padding);
  void SignHash(TBytes& Signature, const TBytes& Digest, TKqHashAlgorithm HashAlgorithm, TKqPaddingMode Padding);
  bool Verify(const TBytes& Data, const TBytes& Signature, TKqHashAlgorithm HashAlgorithm, TKqPaddingMode Padding);
  bool VerifyHash(const TBytes& Digest, const TBytes& Signature, TKqHashAlgorithm HashAlgorithm,
                  TKqPaddingMode Padding);
  // PKCS#1 v1.5 encryption padding.
  void Encrypt(TBytes& Cipher, const TBytes& Data);
  void Decrypt(TBytes& Data, const TBytes& Cipher);

  // The digest of the DER bytes; as text, lower-case hex pairs joined by ":".
  TBytes GetFingerprint(TKqHashAlgorithm HashAlgorithm);
  std::string GetFingerprintString(TKqHashAlgorithm HashAlgorithm);

  TKqCertificateList* GetCertificateList() const;
  [[nodiscard]] std::unique_ptr<TKqStorageItem> SetCertificateList(TKqCertificateList* List) {
    return SetStorageList(List);
  }

  // Run by the key after its data changed: the key may have gained the
  // private part that matches the certificate; any other change raises
  // EKqError 212 "Certificate key cannot be changed" and is undone.
  void KeyChanged() override;

 private:
  // Under the item lock after the readiness check: Read (tree) for the
  // parsed certificate.
  template <class Reader>
  auto ReadTree(Reader&& Read);
  // The name in Slot, read from Element on first use.
  TKqDistinguishedName* LazyName(std::unique_ptr<TKqDistinguishedName>& Slot, const char* Element);
  void ReleaseContext();

  std::unique_ptr<TKqASN1Compiler> parsed_;
  TBytes rawData_;
  void* context_ = nullptr;
  std::unique_ptr<TKqDistinguishedName> issuerName_;
  std::unique_ptr<TKqDistinguishedName> subjectName_;
  std::unique_ptr<TKqExtensions> extensions_;
  TKqCertCRLDistributionPointsExtension* crlDistributionPoints_ = nullptr;
  bool crlDistributionPointsLooked_ = false;
  std::unique_ptr<TKqKey> key_;
  std::unique_ptr<TKqKey> savedKey_;
  // Set with the key: an RSASSA-PSS key, and the parameters restricting it
  // (null when it names none).
  bool keyIsPss_ = false;
  std::unique_ptr<TKqPSSParams> keyPssRestriction_;
  TKqSignatureKeyType keySignatureType_ = sktNone;
  std::unique_ptr<TKqSignatureAlgorithmIdentifier> signatureAlgorithm_;
  TKqCertificateContextRelease contextRelease_;
  int32_t selfSigned_ = -1;
};

}  // namespace tavrin

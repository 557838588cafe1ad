// TKqCMSProcessor: signed and enveloped messages as one-call operations on
// byte arrays, streams and files (encrypt, decrypt, sign, verify, sign then
// encrypt, decrypt then verify), and the conversion between the transfer
// forms PEM, S/MIME body and DER. It works with one certificate, given
// directly or named in a storage: the recipient when encrypting, the signer
// when signing, the private key that decrypts and the public key that
// verifies.
// Invariants:
//  - one processor serves one call at a time; every call re-initialises the
//    messages it uses and drops their content (and any key) on every way
//    out, so nothing refers to a caller's stream or file after the call;
//  - a signer is always named by issuer and serial number and signs with
//    DigestAlgorithm; the inner message of sign-then-encrypt is DER with its
//    content, inside enveloped data of content type signed data;
//  - DigestAlgorithm and EncryptionAlgorithm only ever hold values that have
//    an object identifier;
//  - a file an operation writes (target or work file) is created owner-only
//    and appears under its name only when the operation succeeds; a failed
//    operation leaves no file it made and keeps a file it would replace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/free_notification.h"
#include "base/kq_base_utils.h"
#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "base/rtl_types.h"
#include "pki/cms/kq_cms_types.h"

namespace tavrin {

class TKqCertificate;
class TKqCMSContentInfo;
class TKqCMSEnvelopedData;
class TKqCMSRecipient;
class TKqCMSSignedData;
class TKqCMSSignerInfo;
class TKqOId;
class TKqStorage;

class TKqCMSProcessor : public TPersistent, public TFreeNotificationReceiver {
 public:
  TAVRIN_CLASS(TKqCMSProcessor, TPersistent)

  // What Notification is told about a component it refers to.
  enum TOperation : uint8_t { opInsert, opRemove };

  // The pieces in which the stream conversions read their source.
  static constexpr size_t EncodePieceSize = 64512;
  static constexpr size_t CopyPieceSize = 65536;

  // SHA-256, AES-192-CBC, no storage and no certificate.
  TKqCMSProcessor();
  TKqCMSProcessor(const TKqCMSProcessor&) = delete;
  TKqCMSProcessor& operator=(const TKqCMSProcessor&) = delete;
  ~TKqCMSProcessor() override;

  // --- Settings --------------------------------------------------------------
  TKqStorage* GetStorage() const noexcept { return Storage; }
  // The storage is not owned: the processor registers for its free
  // notification, and a destroyed storage leaves Storage none.
  void SetStorage(TKqStorage* Value);
  const std::string& GetCertificateName() const noexcept { return CertificateName; }
  // A different name clears Certificate.
  void SetCertificateName(const std::string& Value);
  TKqCertificate* GetCertificateProperty() const noexcept { return Certificate; }
  // Not owned. A different certificate clears CertificateName.
  void SetCertificate(TKqCertificate* Value) noexcept;
  TKqHashAlgorithm GetDigestAlgorithm() const noexcept { return DigestAlgorithm; }
  // A digest without an object identifier gives EKqError 18 (haNone) and
  // leaves the setting as it was.
  void SetDigestAlgorithm(TKqHashAlgorithm Value);
  TKqSymmetricAlgorithm GetEncryptionAlgorithm() const noexcept { return EncryptionAlgorithm; }
  // Only AES-128/192/256-CBC and triple DES CBC; anything else gives
  // EKqError 165 and leaves the setting as it was.
  void SetEncryptionAlgorithm(TKqSymmetricAlgorithm Value);

  // Storage removed: Storage becomes none.
  virtual void Notification(TObject* Component, TOperation Operation) noexcept;
  // The storage is being destroyed.
  void FreeNotification(TFreeNotifier* Sender) noexcept override;

  // Certificate when set; else the certificate named CertificateName in
  // Storage. No storage: EKqError 145; no such certificate: 245.
  TKqCertificate* GetCertificate() const;

  // --- Transfer forms (no certificate needed) -------------------------------
  // ceDER: Data itself; the text forms: header, Base64 lines, footer.
  static TBytes EncodeBytes(const TBytes& Data, TKqCMSEncoding Encoding);
  // The same from Source's position to its end, written to Target.
  static void EncodeStream(TStream* Source, TStream* Target, TKqCMSEncoding Encoding);
  // The DER of a message in any form (DER is returned as it is).
  static TBytes DecodeBytes(const TBytes& Data);
  // The DER of the message from Source's position, written to Target: the
  // text forms decoded, DER copied.
  static void DecodeStream(TStream* Source, TStream* Target);

  // --- Messages ------------------------------------------------------------------
  // Enveloped data for the certificate, content encrypted with
  // EncryptionAlgorithm. Streams: from Source's position to its end.
  TBytes Encrypt(const TBytes& Data, TKqCMSEncoding Encoding);
  void EncryptStream(TStream* Source, TStream* Target, TKqCMSEncoding Encoding);
  void EncryptFile(const std::string& SourceName, const std::string& TargetName, TKqCMSEncoding Encoding);

  // The content of an enveloped message in any form, decrypted with the
  // certificate's private key. DecryptStream writes it at Target's
  // position, leaves Target ending behind it and puts the position back
  // where it was.
  TBytes Decrypt(const TBytes& Data);
  void DecryptStream(TStream* Source, TStream* Target);
  void DecryptFile(const std::string& SourceName, const std::string& TargetName);

  // Signed data by the certificate's private key, with the content or
  // detached; the message carries the certificate.
  TBytes Sign(const TBytes& Data, bool IncludeContent, TKqCMSEncoding Encoding);
  void SignStream(TStream* Source, TStream* Target, bool IncludeContent, TKqCMSEncoding Encoding);
  void SignFile(const std::string& SourceName, const std::string& TargetName, bool IncludeContent,
                TKqCMSEncoding Encoding);

  // Verifies the certificate's signature of a signed message in any form,
  // over the message's content or, for a detached message, over the content
  // given (a stream from its position to its end, a file whole). A detached
  // message without its content: EKqError 247; a content that differs: 259;
  // a bad signature: 257; no signature by the certificate: 256. The work
  // stream or file receives the decoded DER of a text message (a temporary
  // stream when none is given).
  void Verify(const TBytes& Data);
  void Verify(const TBytes& Data, const TBytes& Content);
  void VerifyStream(TStream* Source, TStream* Work = nullptr, TStream* Content = nullptr);
  void VerifyFile(const std::string& SourceName, const std::string& WorkName = std::string(),
                  const std::string& ContentName = std::string());

  // Signs (DER, content included), then encrypts the signed message for the
  // certificate. The work stream or file receives the inner signed message.
  TBytes SignAndEncrypt(const TBytes& Data, TKqCMSEncoding Encoding);
  void SignAndEncryptStream(TStream* Source, TStream* Target, TStream* Work, TKqCMSEncoding Encoding);
  void SignAndEncryptFile(const std::string& SourceName, const std::string& TargetName, const std::string& WorkName,
                          TKqCMSEncoding Encoding);

  // Decrypts, then verifies the signed message inside and gives its content.
  // Enveloped content that is not signed data: EKqError 167. The work
  // stream or file receives the decrypted inner message.
  TBytes DecryptAndVerify(const TBytes& Data);
  void DecryptAndVerifyStream(TStream* Source, TStream* Target, TStream* Work = nullptr);
  void DecryptAndVerifyFile(const std::string& SourceName, const std::string& TargetName,
                            const std::string& WorkName = std::string());

 protected:
  // Another processor receives Storage, CertificateName, Certificate,
  // DigestAlgorithm and EncryptionAlgorithm.
  void AssignTo(TPersistent& Dest) const override;

 private:
  // Enveloped data of Content (a content info) for the certificate, in
  // Encoding, written to Target.
  void EncryptContent(const TKqCMSContentInfo& Content, TStream* Target, TKqCMSEncoding Encoding);
  // DecryptStream without dropping the message afterwards.
  void DecryptInto(TStream* Source, TStream* Target);
  // Signs the content SignedData holds for the certificate.
  void AddSigner();
  // Reads a signed message from Source (decoded into Work first when it is
  // text) and verifies it, over Content when it is given.
  void DecodeAndVerify(TStream* Source, TStream* Work, TStream* Content);
  // Throws EKqError 167 unless the decrypted content is signed data.
  void CheckSignedContent() const;
  // Drops the messages' content, key and certificates after a call.
  void DropMessages() noexcept;
  // Runs Body, then DropMessages, on every way out.
  template <class TBody>
  void Run(TBody&& Body) {
    try {
      Body();
    } catch (...) {
      DropMessages();
      throw;
    }
    DropMessages();
  }

  TKqStorage* Storage = nullptr;
  std::string CertificateName;
  TKqHashAlgorithm DigestAlgorithm = haSHA2_256;
  TKqSymmetricAlgorithm EncryptionAlgorithm = saAES192_cbc;
  TKqCertificate* Certificate = nullptr;
  std::unique_ptr<TKqOId> SignedContentType;
  std::unique_ptr<TKqCMSEnvelopedData> EnvelopedData;
  std::unique_ptr<TKqCMSRecipient> Recipient;
  std::unique_ptr<TKqCMSSignedData> SignedData;
  std::unique_ptr<TKqCMSSignerInfo> SignerInfo;
};

}  // namespace tavrin

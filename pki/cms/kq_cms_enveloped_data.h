// TKqCMSEnvelopedData: a complete enveloped-data message (content type
// 1.2.840.113549.1.7.3): content encrypted in CBC mode (AES-128/192/256 or
// triple DES) under a random content-encryption key, and that key encrypted
// for each recipient with the RSA key of the recipient's certificate
// (key transport, RSAES-PKCS1-v1_5). It encrypts content held in memory or
// in a stream, writes the message in any transfer form of TKqCMSData, reads
// messages from bytes or streams and decrypts with one recipient's
// certificate and private key.
// Invariants:
//  - ContentEncryptionAlgorithm and ContentInfo are read-only except while
//    this class changes them;
//  - every recipient added before a write shares one key and IV; the key
//    exists only between the first AddRecipient and the write that follows
//    (or ClearKeys), is wiped when it goes, and a decryption derives its own
//    key for the one call and wipes it;
//  - a recipient info that is held wraps the key that is held: recipients
//    cannot be added to a message whose key is gone (written or read) until
//    Init makes it again;
//  - content from a stream is never held whole: it is encrypted in pieces of
//    64,512 bytes and decrypted in pieces of 65,536 bytes;
//  - every failure of a decryption that could tell a wrong key from a wrong
//    padding (the key's PKCS#1 decoding, a key of the wrong length, the
//    content's padding) raises the one error 146, and the content padding
//    is checked in constant time.
// Streams handed in are never owned; a message read from a stream, or made
// from one, refers to it until it is read or made again.
#pragma once

#include <cstdint>
#include <memory>

#include "base/kq_base_utils.h"
#include "base/rtl_stream.h"
#include "base/rtl_types.h"
#include "crypto/cipher/symmetric_algorithm.h"
#include "pki/cms/kq_cms_attributes.h"
#include "pki/cms/kq_cms_content_info.h"
#include "pki/cms/kq_cms_data.h"
#include "pki/cms/kq_cms_recipient_info.h"
#include "pki/x509/kq_algorithm_identifier.h"

namespace tavrin {

class TKqASN1Compiler;
class TKqCertificate;

class TKqCMSEnvelopedData : public TKqCMSData {
 public:
  TAVRIN_CLASS(TKqCMSEnvelopedData, TKqCMSData)

  // The piece in which decryption reads a stream.
  static constexpr size_t DecryptPieceSize = 65536;

  // An empty message, locked; triple DES without parameters.
  TKqCMSEnvelopedData();
  // ClearKeys first.
  ~TKqCMSEnvelopedData() override;

  // Locks or unlocks ContentEncryptionAlgorithm and ContentInfo.
  void SetReadOnly(bool Value) noexcept;
  // The key overwritten with zeros and emptied; the IV emptied.
  void ClearKeys() noexcept;
  // ClearKeys, no content-encryption algorithm, no recipient infos; the
  // unprotected attributes stay.
  void Reset();

  // A new message of a copy of ContentInfo, encrypted with a copy of
  // AlgorithmIdentifier (whose parameters, when they are an OCTET STRING,
  // give the IV). Earlier recipients are dropped. Null arguments give
  // EKqError 2.
  void Init(const TKqCMSContentInfo* ContentInfo, const TKqASN1AlgorithmIdentifier* AlgorithmIdentifier);
  // The algorithm's OID without parameters; an algorithm without one gives
  // EKqError 165 and changes nothing.
  void Init(const TKqCMSContentInfo* ContentInfo, TKqSymmetricAlgorithm Algorithm);
  // id-data content: the bytes, or Stream from its position to its end (the
  // stream must stay alive and unchanged until the message is written).
  void Init(const TBytes& Bytes, TKqSymmetricAlgorithm Algorithm);
  void Init(TStream* Stream, TKqSymmetricAlgorithm Algorithm);

  // The algorithm of ContentEncryptionAlgorithm's OID (EKqError 165 for
  // one outside AES-128/192/256-CBC and DES-EDE3-CBC).
  TKqSymmetricAlgorithm GetContentEncryptionAlgorithm() const;

  // Encrypts the content-encryption key (made, with the IV, by the first
  // recipient) for Recipient's certificate. A recipient already present
  // with its key is not added again. Null recipient or certificate:
  // EKqError 2; an RSA or DSA key below 1,024 bits: 255; the key's own
  // refusals (DSA 163, EC 164); a message that holds recipients but no key:
  // 253. No random generator: the plain exception "Internal Error".
  void AddRecipient(const TKqCMSRecipient* Recipient);
  // The first key-transport info naming Certificate. Null: EKqError 2;
  // none: 256.
  TKqCMSKeyTransRecipientInfo* FindRecipientInfo(TKqCertificate* Certificate) const;
  // The length of the encrypted content: the content and 1 to block-size
  // bytes of padding.
  int64_t GetEncryptedSize() const;

  // The plain content, decrypted with Certificate's private key.
  TBytes Decrypt(TKqCertificate* Certificate);
  // The plain content written at Stream's position, Stream then ending
  // behind it. Stream may be the stream the message was read from: the
  // content then replaces the message in place when Stream's position is
  // not inside the encrypted content (EKqError 2 there, since the writes
  // would overtake the reads).
  void DecryptToStream(TKqCertificate* Certificate, TStream* Stream);

  // Reads a DER message: empty bytes or a null stream give EKqError 2, DER
  // that is not enveloped data 167 (the message unchanged), another content
  // type 262, another certificate kind 246, another recipient kind 250.
  // From a stream, the encrypted content stays a range of the stream.
  void Decode(const TBytes& Bytes);
  void Decode(TStream* Stream);

  // Encrypts the content and writes the message in TransferEncoding; the
  // key is wiped afterwards. Null stream: EKqError 2; no key (no recipient
  // added since the last write or read): 253.
  void SaveToStream(TStream* Stream);
  TBytes EncodeToBytes();

  const TKqASN1AlgorithmIdentifier& GetContentEncryptionAlgorithmIdentifier() const noexcept {
    return *ContentEncryptionAlgorithm;
  }
  const TKqCMSContentInfo& GetContentInfo() const noexcept { return *ContentInfo; }
  TKqCMSRecipientInfos& GetRecipientInfos() const noexcept { return *RecipientInfos; }
  TKqCMSUnsignedAttributes& GetUnprotectedAttributes() const noexcept { return *UnprotectedAttributes; }
  const TBytes& GetContentEncryptionKey() const noexcept { return ContentEncryptionKey; }
  const TBytes& GetIV() const noexcept { return IV; }

 protected:
  const char* SMIMEType() const override { return "enveloped-data"; }

 private:
  // The first key-transport info naming Certificate (with that identifier
  // type, when one is given), or null.
  TKqCMSKeyTransRecipientInfo* FindKeyTransport(TKqCertificate* Certificate,
                                                const TKqCMSSubjectIdentifierType* Type) const;
  // Makes the key and IV when there is no key yet.
  void PrepareKey();
  // The found recipient's key unwrapped into a cipher ready to decrypt,
  // with the checks every decryption shares.
  TSymmetricAlgorithmPtr PrepareDecryption(TKqCertificate* Certificate);
  void ReadMessage(TKqASN1Compiler& Compiler, bool FromStream);
  void EncryptContent(TSymmetricAlgorithm& Cipher, TKqCMSStreamedOutput& Output) const;
  int64_t ContentLength() const noexcept;

  std::unique_ptr<TKqASN1AlgorithmIdentifier> ContentEncryptionAlgorithm =
      std::make_unique<TKqASN1AlgorithmIdentifier>();
  std::unique_ptr<TKqCMSContentInfo> ContentInfo = std::make_unique<TKqCMSContentInfo>();
  std::unique_ptr<TKqCMSRecipientInfos> RecipientInfos = std::make_unique<TKqCMSRecipientInfos>();
  std::unique_ptr<TKqCMSUnsignedAttributes> UnprotectedAttributes = std::make_unique<TKqCMSUnsignedAttributes>();
  TBytes ContentEncryptionKey;
  TBytes IV;
};

}  // namespace tavrin
